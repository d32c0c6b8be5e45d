/*
 * Drives a started process and an ExternIdTextScan together: each pass drains what standard output
 * holds into the scan, then stops when the scan is complete, when the process has ended, or when
 * the one deadline shared by every wait has run out.
 */
#include "outputsearch.h"

#include "externidtext.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QProcess>

namespace {

void scanAvailable(QProcess &p_process, ExternIdTextScan &p_scan)
{
    const QByteArray qbaText = p_process.readAllStandardOutput();
    p_scan.addText(qbaText.constData(), qbaText.size());
}

void stop(QProcess &p_process)
{
    p_process.kill();
    p_process.waitForFinished(-1);
}

} // namespace

bool scanProcessOutput(QProcess &p_process, ExternIdTextScan &p_scan, int p_iTimeoutMs)
{
    const QDeadlineTimer deadline(p_iTimeoutMs);
    for (;;) {
        scanAvailable(p_process, p_scan);
        if (p_scan.isComplete()) {
            qDebug() << "scanProcessOutput(): result settled after" << p_scan.textSize() << "bytes, the program is ended";
            stop(p_process);
            return true;
        }
        if (p_process.state() == QProcess::NotRunning) {
            // The process can end after the last drain with output still buffered, so it is read
            // once more before returning.
            scanAvailable(p_process, p_scan);
            return true;
        }
        if (deadline.hasExpired()) {
            stop(p_process);
            return false;
        }
        // False when the process ended, the time ran out or the output was closed early.
        if (!p_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))
            && p_process.state() != QProcess::NotRunning && !deadline.hasExpired())
            p_process.waitForFinished(int(qMax<qint64>(1, deadline.remainingTime())));
    }
}
