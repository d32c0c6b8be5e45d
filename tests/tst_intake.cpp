// Job intake through the real program: standard input and input files, the stream scan for the
// extern id, and failed copies. Jobs run with -extern_id_test -debug so that they stop after the
// intake with the id in their log and leave the job file on disk; all jobs run at once.

#include "jobrun.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRegularExpression>
#include <QtTest>

#include <map>

using TestSupport::ProgramRun;

namespace {

// The jobs start all at once: on a loaded machine, under the sanitizers, one may take a minute.
const int s_iJobTimeoutMs = 120000;

enum class Input { Stdin, StdinDirectory, File };

struct Case
{
    QByteArray job;                 // what the port monitor sends
    Input input = Input::Stdin;
    QStringList extraArguments;     // besides -tempdir, -debug, -extern_id_test
    bool bFullDisk = false;         // the temporary directory is a 64 KiB file system
    int expectedExit = 1;
    QString expectedId;             // checked when the exit code is 1
    bool bInputRemains = true;
};

struct Running : TestSupport::JobRun
{
    Case spec;
    QString inputFile;
    QString warning;                // a regular expression: what a job without input logs as its reason
};

QByteArray postScript(const QByteArray &p_qbaBody)
{
    return "%!PS\n" + p_qbaBody + "\nshowpage\n";
}

// PostScript comment lines up to p_iSize bytes in all, ending in a new line.
QByteArray padding(int p_iSize)
{
    QByteArray bytes(p_iSize, 'x');
    bytes[0] = '%';
    for (int i = 80; i < p_iSize; i += 80) {
        bytes[i - 1] = '\n';
        bytes[i] = '%';
    }
    bytes[p_iSize - 1] = '\n';
    return bytes;
}

QByteArray binaryBytes(int p_iSize)
{
    QByteArray bytes(p_iSize, '\0');
    quint32 state = 12345;
    for (char &byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = char(state >> 24);
    }
    return bytes;
}

QByteArray sha1Of(const QString &p_qsPath)
{
    QFile file(p_qsPath);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(&file);
    return hash.result();
}

QString jobFileIn(const QString &p_qsDir)
{
    const QStringList jobs = QDir(p_qsDir).entryList({ "spoolgrab_*.ps" });
    return jobs.size() == 1 ? p_qsDir + QLatin1Char('/') + jobs.first() : QString();
}

} // namespace

class TestIntake : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void jobs_data();
    void jobs();
    void largeJobIsCopiedWhole();
    void nonBlockingStdinIsWaitedFor();

private:
    std::map<QString, Running> m_running;
    TestSupport::JobRun m_nonBlocking;
    TestSupport::JobRun m_large;
    QString m_qsLargeInput;
};

void TestIntake::initTestCase()
{
    const QByteArray pattern = "ID(";
    std::map<QString, Case> cases;
    cases["stdin, id in the first chunk"] = { postScript("(ID(4711)) show"), Input::Stdin,
                                              { "-extern_id_pattern", "ID(" }, false, 1, "4711", true };
    // The pattern ends 4 bytes before the 8192-byte boundary; the id goes on in the next chunk.
    cases["stdin, id across chunks"] = { padding(8192 - 7) + "ID(4711)\n" + padding(100), Input::Stdin,
                                         { "-extern_id_pattern", "ID(" }, false, 1, "4711", true };
    // The job file is written in blocks of 128 KiB; the id goes on after the first block.
    cases["stdin, id across a write block"] = { padding((1 << 17) - 4) + "ID(4711)\n" + binaryBytes(3 << 20), Input::Stdin,
                                                { "-extern_id_pattern", "ID(" }, false, 1, "4711", true };
    cases["stdin, pattern across chunks is not found"] = { padding(8192 - 2) + "ID(4711)\n", Input::Stdin,
                                                           { "-extern_id_pattern", "ID(" }, false, 1, "", true };
    cases["stdin, pattern holding )"] = { postScript("(a)b 12 (rest) show"), Input::Stdin,
                                          { "-extern_id_pattern", "a)b " }, false, 1, "12 (rest) show\nshowpage\n", true };
    cases["stdin, binary bytes"] = { binaryBytes(100000) + "ID(7)", Input::Stdin, { "-extern_id_pattern", "ID(" },
                                     false, 1, "7", true };
    // A job cancelled in the driver: nothing to convert or deliver.
    cases["stdin, empty"] = { QByteArray(), Input::Stdin, {}, false, 3, "", true };
    cases["file, empty"] = { QByteArray(), Input::File, {}, false, 3, "", true };
    cases["file, empty, pattern"] = { QByteArray(), Input::File, { "-extern_id_pattern", "ID(" }, false, 3, "", true };
    // A user name too long for a file name: the job file cannot be made in the temporary directory.
    cases["stdin, job file cannot be made"] = { postScript("(ID(1)) show"), Input::Stdin, {}, false, 3, "", true };
    cases["file, job file cannot be made"] = { postScript("(ID(1)) show"), Input::File, {}, false, 3, "", true };
    cases["file, pattern, job file cannot be made"] = { postScript("(ID(1)) show"), Input::File,
                                                        { "-extern_id_pattern", "ID(" }, false, 3, "", true };
    cases["file, pattern, clearin"] = { binaryBytes(40000) + padding(16384) + "ID(99)", Input::File,
                                        { "-extern_id_pattern", "ID(", "-clearin" }, false, 1, "99", false };
    cases["file, id across 16384 chunks"] = { padding(16384 - 5) + "ID(123)", Input::File,
                                              { "-extern_id_pattern", "ID(" }, false, 1, "123", true };
    cases["file, copy"] = { binaryBytes(50000), Input::File, {}, false, 1, "", true };
    cases["file, move"] = { binaryBytes(50000), Input::File, { "-clearin" }, false, 1, "", false };
    cases["file missing"] = { QByteArray(), Input::File, { "-extern_id_pattern", "ID(" }, false, 3, "", false };
    cases["stdin read error"] = { QByteArray(), Input::StdinDirectory, {}, false, 3, "", true };
    cases["stdin, disk full"] = { binaryBytes(1 << 20), Input::Stdin, { "-extern_id_pattern", "ID(" }, true, 3, "",
                                  true };
    cases["file, disk full, clearin"] = { binaryBytes(1 << 20), Input::File,
                                          { "-extern_id_pattern", "ID(", "-clearin" }, true, 3, "", true };
    cases["file, disk full, copy"] = { binaryBytes(1 << 20), Input::File, {}, true, 3, "", true };
    // The job file lies on another file system than the input: the move is a copy.
    cases["file, disk full, move"] = { binaryBytes(1 << 20), Input::File, { "-clearin" }, true, 3, "", true };

    // What each job without input logs as its reason: what failed, and why.
    const QString empty = QStringLiteral("::main\\(\\): the print job is empty");
    const QString noSpace = QStringLiteral("No space left on device");
    const QString jobFile = QStringLiteral("\"[^\"]+_u+\\.ps\"");
    const std::map<QString, QString> warnings {
        { "stdin, empty", empty },
        { "file, empty", empty },
        { "file, empty, pattern", empty },
        { "stdin, job file cannot be made", "fopen_s failed " + jobFile + " \"File name too long\"" },
        { "file, job file cannot be made", "cannot open " + jobFile + " \".*File name too long\"" },
        { "file, pattern, job file cannot be made", "cannot open " + jobFile + " \".*File name too long\"" },
        { "file missing", "::main\\(\\): input file does not exist!!!" },
        { "stdin read error", "Spoolgrab::dumpStdin\\(\\): read failed: \"Is a directory\"" },
        { "stdin, disk full", "Spoolgrab::dumpStdin\\(\\): write failed: \"" + noSpace },
        { "file, disk full, clearin", "Spoolgrab::readInputFile: copy failed: \"" + noSpace },
        { "file, disk full, copy", "Spoolgrab::readInputFile: copy failed: \"" + noSpace },
        { "file, disk full, move", "Spoolgrab::readInputFile: rename failed:" },
    };

    for (auto &entry : cases) {
        Running &running = m_running[entry.first];
        running.spec = entry.second;
        running.warning = warnings.count(entry.first) ? warnings.at(entry.first) : QString();
        // Such a user makes every file name of the job too long; without -debug the log keeps its short name.
        const bool bLongUser = entry.first.endsWith(QLatin1String("job file cannot be made"));
        QVERIFY(running.makeTempDir(QStringLiteral("temp dir")));
        const Case &spec = running.spec;
        // Test mode logs every chunk: not on a file system that is meant to fill up with the job.
        QStringList arguments;
        if (!bLongUser)
            arguments << "-debug";
        if (!spec.bFullDisk)
            arguments << "-extern_id_test";
        arguments << spec.extraArguments;
        if (spec.input == Input::File) {
            running.inputFile = running.dir->filePath(QStringLiteral("input job.ps"));
            if (entry.first != "file missing")
                QVERIFY(TestSupport::writeFile(running.inputFile, spec.job));
            arguments << "-in" << running.inputFile;
        }
        const QProcessEnvironment environment = TestSupport::jobEnvironment(
                { "REDMON_USER=" + (bLongUser ? QString(300, QLatin1Char('u')) : QStringLiteral("Ana")) });
        const QByteArray job = spec.input == Input::Stdin ? spec.job : QByteArray();
        if (spec.bFullDisk) {
            running.startOnSmallDisk(64, arguments, environment, job, s_iJobTimeoutMs);
        } else if (spec.input == Input::StdinDirectory) {
            const QStringList qslArguments = QStringList { "-tempdir", running.tempDir } + arguments;
            const QString stdinPath = running.dir->path();
            running.start([=] {
                return TestSupport::runProgramWithInputFile(TestSupport::spoolgrabBinary(), qslArguments, environment,
                                                            stdinPath, s_iJobTimeoutMs);
            });
        } else {
            running.start(arguments, environment, job, s_iJobTimeoutMs);
        }
    }

    // A parent that hands over a non-blocking pipe and writes the job only later.
    QVERIFY(m_nonBlocking.makeTempDir(QStringLiteral("temp")));
    const QString qsNonBlockingInput = m_nonBlocking.dir->filePath(QStringLiteral("job.ps"));
    QVERIFY(TestSupport::writeFile(qsNonBlockingInput, padding(20000) + "(ID(nb-1)) show\n" + padding(30000)));
    const QStringList qslNonBlocking { QStringLiteral(TESTS_SOURCE_DIR "/peers/nonblocking_stdin.py"), qsNonBlockingInput,
                                       TestSupport::spoolgrabBinary(), "-tempdir", m_nonBlocking.tempDir, "-debug",
                                       "-extern_id_test", "-extern_id_pattern", "ID(" };
    m_nonBlocking.start([=] {
        return TestSupport::runProgram(QStringLiteral("/usr/bin/python3"), qslNonBlocking,
                                       TestSupport::jobEnvironment({ "REDMON_USER=Ana" }), QByteArray(), 60000);
    });

    // Several hundred megabytes through standard input, with the id at the very end.
    QVERIFY(m_large.makeTempDir(QStringLiteral("temp")));
    m_qsLargeInput = m_large.dir->filePath(QStringLiteral("large.ps"));
    {
        QFile large(m_qsLargeInput);
        QVERIFY(large.open(QIODevice::WriteOnly));
        const QByteArray block = binaryBytes(1 << 20);
        for (int i = 0; i < 300; ++i)
            QCOMPARE(large.write(block), qint64(block.size()));
        large.write("ID(large-1)");
    }
    const QString largeTemp = m_large.tempDir;
    const QString input = m_qsLargeInput;
    m_large.start([=] {
        return TestSupport::runProgramWithInputFile(
                TestSupport::spoolgrabBinary(),
                { "-tempdir", largeTemp, "-debug", "-ini", "missing.ini", "-extern_id_required", "-extern_id_pattern", "ID(" },
                TestSupport::jobEnvironment({ "REDMON_USER=Ana" }), input, 120000);
    });
}

void TestIntake::jobs_data()
{
    TestSupport::addJobRows(m_running);
}

void TestIntake::jobs()
{
    QFETCH(QString, name);
    Running &running = m_running.at(name);
    const Case &spec = running.spec;
    const ProgramRun run = running.run.get();
    QVERIFY2(run.finished, qPrintable(QStringLiteral("killed after %1 ms").arg(run.elapsedMs)));
    QCOMPARE(run.exitCode, spec.expectedExit);

    const QString log = running.log();
    QVERIFY2(log.contains(QLatin1String("::main(): ok=")), qPrintable(log.right(2000)));
    if (spec.expectedExit == 1) {
        QVERIFY2(log.contains(QStringLiteral("[Warning] TEST: '%1'\n").arg(spec.expectedId)), qPrintable(log.right(2000)));
        const QString jobFile = jobFileIn(running.tempDir);
        QVERIFY(!jobFile.isEmpty());
        QVERIFY2(jobFile.endsWith(QLatin1String("_Ana.ps")), qPrintable(jobFile));
        QCOMPARE(TestSupport::readFile(jobFile), spec.job);
    } else {
        QVERIFY2(log.contains(QLatin1String("[Warning] Ni vhodne datoteke!")), qPrintable(log.right(2000)));
        QVERIFY2(log.contains(QRegularExpression(running.warning)), qPrintable(log.right(2000)));
        // An input that exists is not called missing.
        if (name != "file missing")
            QVERIFY2(!log.contains(QLatin1String("input file does not exist")), qPrintable(log.right(2000)));
        QVERIFY2(!log.contains(QLatin1String("Spoolgrab::convertps()")), "a job without input is converted");
        // An empty job file stays with -debug, as every job file does.
        const QString jobFile = jobFileIn(running.tempDir);
        QVERIFY2(jobFile.isEmpty() || (name.contains("empty") && QFileInfo(jobFile).size() == 0),
                 "a truncated job file is left behind");
    }
    if (spec.input == Input::File && name != "file missing") {
        QCOMPARE(QFile::exists(running.inputFile), spec.bInputRemains);
        if (spec.bInputRemains)
            QCOMPARE(TestSupport::readFile(running.inputFile), spec.job);
    }
}

void TestIntake::largeJobIsCopiedWhole()
{
    const ProgramRun run = m_large.run.get();
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    const QString log = m_large.log();
    // The id was found (no "Ne najdem id dokumenta!"); the job then fails for want of Ghostscript.
    QVERIFY2(log.contains(QLatin1String("[Warning] Napaka pri pretvorbi!")), qPrintable(log.right(2000)));
    QCOMPARE(sha1Of(jobFileIn(m_large.tempDir)), sha1Of(m_qsLargeInput));
}

// The first reads find no data: the job is waited for, not dropped.
void TestIntake::nonBlockingStdinIsWaitedFor()
{
    const ProgramRun run = m_nonBlocking.run.get();
    QVERIFY(run.finished);
    const QString log = m_nonBlocking.log();
    QVERIFY2(run.exitCode == 1, qPrintable(log.right(2000)));
    QVERIFY2(log.contains(QLatin1String("[Warning] TEST: 'nb-1'\n")), qPrintable(log.right(2000)));
    QCOMPARE(TestSupport::readFile(jobFileIn(m_nonBlocking.tempDir)),
             TestSupport::readFile(m_nonBlocking.dir->filePath(QStringLiteral("job.ps"))));
}

QTEST_GUILESS_MAIN(TestIntake)
#include "tst_intake.moc"
