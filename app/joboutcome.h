#ifndef SPOOLGRAB_JOBOUTCOME_H
#define SPOOLGRAB_JOBOUTCOME_H

#include <QString>

// The process exit codes of a job.
enum ExitCode { ExitSuccess = 0, ExitFailure = 1, ExitNoInput = 3 };

// What a step of the job ends with: the job goes on, or it ends with a tray message and an exit
// code. Spoolgrab::finish turns it into both.
class JobOutcome
{
public:
    static JobOutcome success() { return JobOutcome(ExitSuccess, QString()); }
    // Logs the message as a warning, as every failure of the job is logged.
    static JobOutcome failure(ExitCode p_exitCode, const QString &p_qsMessage);
    // A failure whose message was logged where it was raised.
    static JobOutcome failureLogged(const QString &p_qsMessage) { return JobOutcome(ExitFailure, p_qsMessage); }

    bool succeeded() const { return m_exitCode == ExitSuccess; }
    ExitCode exitCode() const { return m_exitCode; }
    QString message() const { return m_qsMessage; }

private:
    JobOutcome(ExitCode p_exitCode, const QString &p_qsMessage) : m_exitCode(p_exitCode), m_qsMessage(p_qsMessage) {}

    ExitCode m_exitCode;
    QString m_qsMessage;
};

#endif
