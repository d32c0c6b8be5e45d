#ifndef COMMON4_SYSUTILS_H
#define COMMON4_SYSUTILS_H

#include <QByteArray>
#include <QString>

// The three-line description of the calling thread's last system error.
QString formatLastError(const QString &p_qsApi, QString *p_pqsMessage = nullptr);
// The three lines of an error report: the API, the error code and its message text.
QString formatErrorReport(const QString &p_qsApi, quint32 p_iCode, const QString &p_qsMessage);
// The whole file; ok is false when it cannot be opened or was read short.
QByteArray fileReadAll(const QString &p_qsPath, bool *p_pbOk = nullptr);
// Accented Latin letters become their base letters, other units from U+0100 up become "_".
QString transliterateToAscii(const QString &p_qsText);
// Resolves the optional system functions that are still unresolved.
void resolveSystemFunctions();

#endif
