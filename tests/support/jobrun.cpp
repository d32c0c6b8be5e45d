/*
 * Runs the program under test in the background and inspects what it leaves in its temporary
 * directory. makeTempDir must come first, because the start methods pass tempDir to the program.
 * Each start wraps a runProgram call in a std::async task and stores its shared future in run, so
 * several jobs proceed at once and are awaited later. files, path and the log readers look in
 * tempDir, and eventLoopMs reads timestamps from the job's debug log.
 */
#include "jobrun.h"

#include <QDir>
#include <QTemporaryDir>

namespace TestSupport {

bool JobRun::makeTempDir(const QString &p_qsFolder)
{
    // Through the shared_ptr, the directory lives as long as any copy of the JobRun does.
    dir = std::make_shared<QTemporaryDir>();
    if (!dir->isValid())
        return false;
    tempDir = p_qsFolder.isEmpty() ? dir->path() : dir->filePath(p_qsFolder);
    return QDir().mkpath(tempDir);
}

void JobRun::start(const QStringList &p_qslArguments, const QProcessEnvironment &p_environment,
                   const QByteArray &p_qbaInput, int p_iTimeoutMs)
{
    // -tempdir always comes ahead of the caller's arguments.
    const QStringList qslArguments = QStringList { QStringLiteral("-tempdir"), tempDir } + p_qslArguments;
    start([=] { return runProgram(spoolgrabBinary(), qslArguments, p_environment, p_qbaInput, p_iTimeoutMs); });
}

void JobRun::startOnSmallDisk(int p_iKiB, const QStringList &p_qslArguments, const QProcessEnvironment &p_environment,
                              const QByteArray &p_qbaInput, int p_iTimeoutMs)
{
    const QString qsSmall = tempDir + QStringLiteral(".small");
    QDir().mkpath(qsSmall);
    // Run by sh -c under unshare -m: mounts a tmpfs of the given size on $small in a private mount
    // namespace, runs the remaining arguments, copies all they left into $after and exits with
    // their code; 99 means the mount failed. p_iKiB 64 gives size=64k.
    const QString qsScript = QStringLiteral("small=\"$1\"; after=\"$2\"; shift 2; "
                                            "mount -t tmpfs -o size=%1k tmpfs \"$small\" || exit 99; "
                                            "\"$@\"; rc=$?; cp -a \"$small\"/. \"$after\"/; exit $rc")
                                     .arg(p_iKiB);
    // "sh" becomes $0, the small directory $1 and tempDir $2; after shift 2, "$@" holds the
    // program and its arguments.
    const QStringList qslArguments = QStringList { "-m", "sh", "-c", qsScript, "sh", qsSmall, tempDir,
                                                   spoolgrabBinary(), "-tempdir", qsSmall }
            + p_qslArguments;
    start([=] { return runProgram(QStringLiteral("unshare"), qslArguments, p_environment, p_qbaInput, p_iTimeoutMs); });
}

void JobRun::start(const std::function<ProgramRun()> &p_run)
{
    // std::launch::async starts a new thread now instead of deferring the work to the first get().
    run = std::async(std::launch::async, p_run).share();
}

QStringList JobRun::files(const QString &p_qsPattern) const
{
    return QDir(tempDir).entryList({ p_qsPattern }, QDir::Files);
}

QString JobRun::path(const QString &p_qsPattern) const
{
    // When nothing matches, value(0) is empty and the result is tempDir followed by a slash.
    return tempDir + QLatin1Char('/') + files(p_qsPattern).value(0);
}

QString JobRun::log(const QString &p_qsPattern) const
{
    return QString::fromLocal8Bit(logBytes(p_qsPattern));
}

QString JobRun::logUtf8(const QString &p_qsPattern) const
{
    return QString::fromUtf8(logBytes(p_qsPattern));
}

qint64 JobRun::eventLoopMs() const
{
    const QString qsLog = log();
    const auto timeOf = [&qsLog](const QString &p_qsLine) {
        // Takes the last occurrence of the line, and the 12 characters before " - [Debug] " as its
        // time, such as "10:15:02.345"; an index below 12 leaves no room and gives an invalid
        // time.
        const int iAt = qsLog.lastIndexOf(QStringLiteral(" - [Debug] ") + p_qsLine);
        return iAt < 12 ? QTime() : QTime::fromString(qsLog.mid(iAt - 12, 12), QStringLiteral("hh:mm:ss.zzz"));
    };
    const QTime begin = timeOf(QStringLiteral("Spoolgrab::runApp(): millisecondsTimeoutHint"));
    const QTime end = timeOf(QStringLiteral("Spoolgrab::runApp(): end"));
    if (!begin.isValid() || !end.isValid())
        return -1;
    const int iDayMs = 24 * 3600 * 1000;
    // Adding a day before the remainder covers a loop across midnight: 23:59:59.900 to
    // 00:00:00.100 gives -86399800 + 86400000 = 200 ms.
    return (begin.msecsTo(end) + iDayMs) % iDayMs;
}

QByteArray JobRun::logBytes(const QString &p_qsPattern) const
{
    const QString qsName = files(p_qsPattern).value(0);
    // With no match, nothing is read and the bytes are empty.
    return qsName.isEmpty() ? QByteArray() : readFile(tempDir + QLatin1Char('/') + qsName);
}

} // namespace TestSupport
