#ifndef SPOOLGRAB_OUTPUTSEARCH_H
#define SPOOLGRAB_OUTPUTSEARCH_H

class ExternIdTextScan;
class QProcess;

// Reads the standard output of a started process as it comes and hands it to the scan, until the
// scan's result is settled (the process is then ended at once: the rest of its output could not
// change the result), the process ends by itself, or p_iTimeoutMs have passed (the process is
// then killed). Returns false only after the time-out. Only the scan keeps what was read.
bool scanProcessOutput(QProcess &p_process, ExternIdTextScan &p_scan, int p_iTimeoutMs);

#endif
