/*
 * Builds failure outcomes, logging each message unquoted as a warning.
 */
#include "joboutcome.h"

#include <QDebug>

JobOutcome JobOutcome::failure(ExitCode p_exitCode, const QString &p_qsMessage)
{
    qWarning().noquote() << p_qsMessage;
    return JobOutcome(p_exitCode, p_qsMessage);
}
