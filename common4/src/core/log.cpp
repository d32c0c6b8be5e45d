/*
 * Routes Qt messages into one process-wide log. The handler filters each message by level,
 * prefixes the time and an optional thread id, masks proxy passwords, and passes the line to
 * writeLogLine. writeLogLine writes it to the open log file, or to standard error when none is
 * open, and then to each extra stream. openLogFile swaps the file under the same mutex, writes a
 * header describing the machine and program, and installs the handler. The g_ settings are read as
 * each message is written, while the program, version, software type and build date only reach
 * headers written after they are set.
 */
#include "log.h"

#include "platform/windows.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMutex>
#include <QMutexLocker>
#include <QSysInfo>
#include <QTextCodec>
#include <QTextStream>
#include <QThread>

#include <cstdio>

// The default of 7 sets all three bits, so debug, warning, critical and fatal messages are all
// written.
int g_logLevelMask = 7;
bool g_bLogThreadId = false;
bool g_bLogBackup = false;
QString g_qsLineEnd = QStringLiteral("\n");
QList<QTextStream *> g_logStreams;
QString g_qsProgram;
QString g_qsVersion;
QString g_qsBuildDate;
QString g_qsSwType;

namespace {

// Held by writeLogLine for a whole line and by openLogFile while it replaces the file, so a reopen
// never lands in the middle of a line.
QMutex s_logMutex;
// Created by the first open that has a path and reused by every later open; it is never deleted.
QFile *s_pLogFile = nullptr;

// An empty tag makes the handler drop the message, and fatal shares bit 4 with critical. Example:
// a mask of 5 keeps debug, critical and fatal and drops warnings; info passes under any mask.
QString levelTag(QtMsgType p_type)
{
    switch (p_type) {
    case QtDebugMsg:
        return (g_logLevelMask & 1) ? QStringLiteral("[Debug] ") : QString();
    case QtWarningMsg:
        return (g_logLevelMask & 2) ? QStringLiteral("[Warning] ") : QString();
    case QtCriticalMsg:
        return (g_logLevelMask & 4) ? QStringLiteral("[Critical] ") : QString();
    case QtFatalMsg:
        return (g_logLevelMask & 4) ? QStringLiteral("[Fatal] ") : QString();
    case QtInfoMsg:
        return QStringLiteral("[Info] ");
    }
    return QString();
}

QString logonUserName()
{
    // 257 leaves room for a 256-character name plus the terminator; on success size counts the
    // terminator, hence the size - 1 below.
    WCHAR buffer[257];
    DWORD size = 257;
    if (!GetUserNameW(buffer, &size))
        return QString();
    return QString::fromUtf16(buffer, int(size) - 1);
}

QString buildDate()
{
    if (!g_qsBuildDate.isEmpty())
        return g_qsBuildDate;
    // __DATE__ and __TIME__ give this file's compile time, used only when no build date was set.
    return QStringLiteral(__DATE__ " " __TIME__);
}

void backupExistingFile(const QString &p_qsPath)
{
    const QFileInfo info(p_qsPath);
    if (!info.exists())
        return;
    // baseName stops at the first dot, so "logs/app.log" becomes "logs/app.backup.<stamp>.log";
    // the milliseconds in the stamp keep backups made in the same second apart.
    const QString backup = info.absolutePath() + QLatin1Char('/') + info.baseName() + QStringLiteral(".backup.")
            + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-hh-mm-ss-zzz")) + QStringLiteral(".log");
    QFile::rename(p_qsPath, backup);
}

void writeHeader(QFile *p_pFile)
{
    // Writes straight to the file rather than through writeLogLine, because openLogFile calls this
    // while it holds s_logMutex. Qt::endl flushes each header line.
    QTextStream out(p_pFile);
    if (QTextCodec *codec = QTextCodec::codecForLocale())
        out.setCodec(codec);
    auto line = [&out](const QString &p_qsText) { out << p_qsText << Qt::endl; };

    line(QStringLiteral("Date: ") + QLocale::system().toString(QDate::currentDate(), QLocale::ShortFormat));
    line(QStringLiteral("System: ") + QSysInfo::prettyProductName());
    line(QStringLiteral("Architecture: ") + QSysInfo::currentCpuArchitecture());
    line(QStringLiteral("PID: ") + QString::number(QCoreApplication::applicationPid()));
    line(QStringLiteral("ByteOrder: LittleEndian"));
    if (!g_qsSwType.isEmpty())
        line(QStringLiteral("SW Type: ") + g_qsSwType);
    if (!g_qsProgram.isEmpty())
        line(QStringLiteral("Program: ") + g_qsProgram);
    else if (QCoreApplication::instance() && !QCoreApplication::applicationName().isEmpty())
        line(QStringLiteral("Application: ") + QCoreApplication::applicationName());
    line(QStringLiteral("Computer: ") + QSysInfo::machineHostName());
    line(QStringLiteral("Username: ") + logonUserName());
    if (QCoreApplication::instance())
        line(QStringLiteral("Executable: ") + QDir::toNativeSeparators(QCoreApplication::applicationFilePath()));
    if (!g_qsVersion.isEmpty())
        line(QStringLiteral("Version: ") + g_qsVersion);
    line(QStringLiteral("Built with Qt version: ") + QStringLiteral(QT_VERSION_STR));
    line(QStringLiteral("Runtime Qt version: ") + QString::fromLatin1(qVersion()));
    line(QStringLiteral("Build date: ") + buildDate());
    line(QStringLiteral("Build architecture: ") + QSysInfo::buildCpuArchitecture());
    // The blank line separates the header from the first logged message.
    line(QString());
}

} // namespace

void writeLogLine(const QString &p_qsLine)
{
    QMutexLocker locker(&s_logMutex);
    const QByteArray bytes = p_qsLine.toLocal8Bit();
    if (s_pLogFile && s_pLogFile->isOpen()) {
        s_pLogFile->write(bytes);
        s_pLogFile->flush();
    } else {
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
        std::fflush(stderr);
    }
    // Each extra stream gets the same line after the file or standard error, and is flushed at
    // once.
    const QList<QTextStream *> streams = g_logStreams;
    for (QTextStream *stream : streams) {
        *stream << p_qsLine;
        stream->flush();
    }
}

// Example: "a?proxyPassword=abc&x" has the key at 2 and the value at 16. The scan stops at '&'
// (index 19), the three characters become "******", and the next search starts at 22. An empty
// value still gets the mask inserted.
QString maskLogSecrets(const QString &p_qsText)
{
    static const QLatin1String s_key("proxyPassword=");
    static const QLatin1String s_mask("******");
    static const QString s_qsValueEnds = QStringLiteral("&#'\" \t\r\n");
    int iFrom = p_qsText.indexOf(s_key);
    if (iFrom < 0)
        return p_qsText;
    QString qsText = p_qsText;
    while (iFrom >= 0) {
        const int iValue = iFrom + s_key.size();
        int iEnd = iValue;
        while (iEnd < qsText.size() && !s_qsValueEnds.contains(qsText.at(iEnd)))
            ++iEnd;
        qsText.replace(iValue, iEnd - iValue, s_mask);
        // The search resumes after the inserted mask, so the mask itself is never scanned again.
        iFrom = qsText.indexOf(s_key, iValue + s_mask.size());
    }
    return qsText;
}

void logMessageHandler(QtMsgType p_type, const QMessageLogContext &, const QString &p_qsMessage)
{
    const QString tag = levelTag(p_type);
    if (tag.isEmpty())
        return;
    QString line = QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz - "));
    if (g_bLogThreadId)
        line += QStringLiteral("%1 ").arg(quintptr(QThread::currentThreadId()), 16, 16, QLatin1Char('_'));
    line += tag + maskLogSecrets(p_qsMessage) + g_qsLineEnd;
    writeLogLine(line);
}

// With an empty path, any open file is closed and the result is true, so later lines go to
// standard error. When the open fails, the result is false and lines also go to standard error.
// The handler is installed in every case.
bool openLogFile(const QString &p_qsPath, bool p_bAppend)
{
    bool bOpened = true;
    {
        QMutexLocker locker(&s_logMutex);
        if (s_pLogFile && s_pLogFile->isOpen()) {
            s_pLogFile->flush();
            s_pLogFile->close();
        }
        if (!p_qsPath.isEmpty()) {
            if (g_bLogBackup)
                backupExistingFile(p_qsPath);
            if (!s_pLogFile)
                s_pLogFile = new QFile;
            s_pLogFile->setFileName(QDir::toNativeSeparators(p_qsPath));
            // Append keeps the earlier content. With g_bLogBackup set, the old file was already
            // renamed, so appending starts a new file.
            const QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Text
                    | (p_bAppend ? QIODevice::Append : QIODevice::Truncate);
            bOpened = s_pLogFile->open(mode);
            if (bOpened)
                writeHeader(s_pLogFile);
        }
    }
    qInstallMessageHandler(logMessageHandler);
    return bOpened;
}
