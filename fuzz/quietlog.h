#ifndef QUIETLOG_H
#define QUIETLOG_H

// The code under test logs on every path; a fuzzer runs it millions of times and wants none of it.

#include <QLoggingCategory>
#include <QtGlobal>

inline void dropMessages(QtMsgType, const QMessageLogContext &, const QString &) { }

inline void silenceMessages()
{
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    qInstallMessageHandler(dropMessages);
}

#endif // QUIETLOG_H
