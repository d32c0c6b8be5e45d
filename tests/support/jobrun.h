#ifndef TESTS_SUPPORT_JOBRUN_H
#define TESTS_SUPPORT_JOBRUN_H

#include "testsupport.h"

#include <QString>
#include <QStringList>
#include <QTest>

#include <functional>
#include <future>
#include <memory>

class QTemporaryDir;

namespace TestSupport {

// A print job through the real program, run in the background in a directory of its own: tests
// start all their jobs at once (a failing job keeps its tray message for 10 seconds) and look at
// each one later.
struct JobRun
{
    std::shared_ptr<QTemporaryDir> dir;   // the job's own temporary directory, when it has one
    QString tempDir;                      // what the job gets as -tempdir
    std::shared_future<ProgramRun> run;

    // Gives the job a new temporary directory; its -tempdir is the folder p_qsFolder made in it,
    // or the directory itself. False when a directory could not be made.
    bool makeTempDir(const QString &p_qsFolder = QString());

    // Starts spoolgrab with "-tempdir <tempDir>" and the arguments, p_qbaInput on its standard
    // input.
    void start(const QStringList &p_qslArguments, const QProcessEnvironment &p_environment,
               const QByteArray &p_qbaInput, int p_iTimeoutMs);
    // The same with -tempdir on a file system of p_iKiB KiB of its own (a tmpfs in a private mount
    // namespace, gone with the run); the files the job left there are copied into tempDir
    // afterwards. Exit code 99: the file system could not be mounted.
    void startOnSmallDisk(int p_iKiB, const QStringList &p_qslArguments, const QProcessEnvironment &p_environment,
                          const QByteArray &p_qbaInput, int p_iTimeoutMs);
    // Starts a run of another kind (another program, input from a file).
    void start(const std::function<ProgramRun()> &p_run);

    // The files in tempDir that match the pattern, and the path of the first one (tempDir and a
    // slash when none does).
    QStringList files(const QString &p_qsPattern) const;
    QString path(const QString &p_qsPattern) const;
    // The job's log file, the first that matches the pattern; empty when there is none. log()
    // reads it in the test's locale, which the job inherits; logUtf8() serves jobs started with
    // a UTF-8 locale of their own.
    QString log(const QString &p_qsPattern = QStringLiteral("*.log")) const;
    QString logUtf8(const QString &p_qsPattern = QStringLiteral("*.log")) const;
    // How long the job's final event loop ran, by the times of the log lines that begin and end
    // it: about 0 ms when the job quits at once, 10 s when a tray message keeps it, however long
    // the job's work took on a loaded machine. -1 when the log shows no ended loop.
    qint64 eventLoopMs() const;
    // The job's final event loop ended at once (within 5 s), as after a success.
    bool quitAtOnce() const
    {
        const qint64 iMs = eventLoopMs();
        return iMs >= 0 && iMs < 5000;
    }

private:
    QByteArray logBytes(const QString &p_qsPattern) const;
};

// The data column "name" with a row for each job of a map from names, for one test function that
// checks every job.
template <typename Jobs>
void addJobRows(const Jobs &p_jobs)
{
    QTest::addColumn<QString>("name");
    for (const auto &entry : p_jobs)
        QTest::newRow(qPrintable(entry.first)) << entry.first;
}

} // namespace TestSupport

#endif
