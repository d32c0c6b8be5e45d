#ifndef COMMON4_LOG_H
#define COMMON4_LOG_H

#include <QList>
#include <QString>
#include <QtGlobal>

class QTextStream;

// Process-wide log: one handler writes every message as a time-stamped line into the log file
// (or standard error when no file is open) and into the extra streams.
extern int g_logLevelMask;            // 1 debug, 2 warning, 4 critical and fatal; info always passes
extern bool g_bLogThreadId;           // every line carries the writing thread's id
extern bool g_bLogBackup;             // opening renames an existing log file to a backup name first
extern QString g_qsLineEnd;           // appended to every line
extern QList<QTextStream *> g_logStreams;
extern QString g_qsProgram;
extern QString g_qsVersion;
extern QString g_qsBuildDate;
extern QString g_qsSwType;

bool openLogFile(const QString &p_qsPath, bool p_bAppend);
void logMessageHandler(QtMsgType p_type, const QMessageLogContext &p_context, const QString &p_qsMessage);
void writeLogLine(const QString &p_qsLine);
// The text with the value of every "proxyPassword=" (a connection URL's enciphered proxy
// password) shown as "******". The handler applies it to every line, also to the framework's own.
QString maskLogSecrets(const QString &p_qsText);

#endif
