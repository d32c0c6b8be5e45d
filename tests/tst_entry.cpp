// The program's entry, run as the port monitor starts it: command line, boxes, temporary directory,
// log file and exit codes.

#include "testsupport.h"

#include <QDir>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <future>

using TestSupport::ProgramRun;

namespace {

// The sample print job through the program, with Ghostscript from the system.
ProgramRun runSampleJob(const QStringList &p_qslArguments, const QProcessEnvironment &p_environment,
                        const QString &p_qsWorkingDirectory = QString())
{
    // Starts the program as a job would be started and checks its boxes, how it behaves without a
    // display or tray, what it does with an unusable temporary directory, and its log files. The
    // runs that need a visible window use an Xvfb display started once in initTestCase(); the
    // others set QT_QPA_PLATFORM or leave out any display. Each test makes its own temporary
    // directories and judges a run by its exit code, its standard streams and the files left
    // behind. This helper reads the sample job from the samples directory and fixes Ghostscript at
    // /usr/bin/gs ahead of the caller's arguments.
    return TestSupport::runProgram(TestSupport::spoolgrabBinary(),
                                   QStringList { "-gspath", "/usr/bin/gs" } + p_qslArguments, p_environment,
                                   TestSupport::readFile(QStringLiteral(TESTS_SOURCE_DIR "/../samples/job.ps")), 60000,
                                   nullptr, p_qsWorkingDirectory);
}

// What stands in the root directory under the names the job and Qt would give their files there.
QMap<QString, QDateTime> rootEntriesOfAJob()
{
    // Maps each match to its modification time, so comparing the maps from before and after a job
    // catches both new entries and entries rewritten in place.
    QMap<QString, QDateTime> entries;
    // Hidden and System are included so that dot entries and special files with these names are
    // seen too; runtime-* matches the directory Qt makes when XDG_RUNTIME_DIR is unset.
    const QFileInfoList found = QDir(QStringLiteral("/")).entryInfoList({ "spoolgrab*", "runtime-*" },
                                                                      QDir::AllEntries | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : found)
        entries.insert(entry.fileName(), entry.lastModified());
    return entries;
}

} // namespace

// Only boxes() applies the Xvfb environment; every other test decides about the display through
// its own environment.
class TestEntry : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void boxes_data();
    void boxes();
    void headlessBoxes_data();
    void headlessBoxes();
    void failuresWithoutTray_data();
    void failuresWithoutTray();
    void noDisplayAtAll();
    void promptWithoutDisplay_data();
    void promptWithoutDisplay();
    void unusableSystemTempDir_data();
    void unusableSystemTempDir();
    void logFiles();

private:
    TestSupport::XvfbDisplay m_display;
};

void TestEntry::initTestCase()
{
    // Started once for all tests; the headless tests do not use it.
    QVERIFY2(m_display.start(), "Xvfb did not start");
}

void TestEntry::boxes_data()
{
    // The window name is a regular expression matched against window titles.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("windowName");
    QTest::addColumn<int>("exitCode");

    // Anchored only at the end, so any title that ends in the program name matches.
    const QString usage = QStringLiteral("spoolgrab$");
    // Help, an unknown option, a stray argument and a missing parameter all show the usage box and
    // exit with 1; -help wins over -version wherever it stands, while -version alone or among
    // valid options shows the version box and exits with 0.
    QTest::newRow("help") << QStringList { "-help" } << usage << 1;
    QTest::newRow("h with slash") << QStringList { "/h" } << usage << 1;
    QTest::newRow("unknown option") << QStringList { "-nosuchoption" } << usage << 1;
    QTest::newRow("stray argument") << QStringList { "job.ps" } << usage << 1;
    QTest::newRow("missing parameter") << QStringList { "-debug", "-format" } << usage << 1;
    QTest::newRow("help beats version") << QStringList { "-version", "-help" } << usage << 1;
    QTest::newRow("version") << QStringList { "-version" } << QStringLiteral("^O programu$") << 0;
    QTest::newRow("version with options") << QStringList { "-format", "pdf", "-version", "-debug" }
                                          << QStringLiteral("^O programu$") << 0;
}

// The box is closed as a person would: focus it and press Return.
void TestEntry::boxes()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, windowName);
    QFETCH(int, exitCode);

    // TMPDIR points the system temporary directory here, so a log opened by mistake is caught by
    // the last check.
    QTemporaryDir tempDir;
    QProcessEnvironment environment = m_display.environment(TestSupport::jobEnvironment());
    environment.insert(QStringLiteral("TMPDIR"), tempDir.path());
    qulonglong window = 0;
    // No job on standard input: these runs must end at the box.
    const ProgramRun run = TestSupport::runProgram(TestSupport::spoolgrabBinary(), arguments, environment, QByteArray(),
                                                   60000, [&] {
                                                       // Waits up to 45 s, inside the 60 s limit of the
                                                       // run.
                                                       window = m_display.waitForWindow(windowName, 45000);
                                                       if (window)
                                                           m_display.pressKeys(window, { "Return" });
                                                   });
    QVERIFY2(window != 0, "no box appeared");
    QVERIFY2(run.finished, "the box did not close");
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(QDir(tempDir.path()).entryList({ "*.log" }).isEmpty(), "a command-line error must not open a log file");
}

// Where no window can be shown, a box would hold the process until it is killed: its text goes
// to a standard stream instead and the process ends at once with the box's exit code.
void TestEntry::headlessBoxes_data()
{
    // Each row gives a platform plugin on which no window can be shown, the arguments, and the
    // text expected on each stream.
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("standardError");
    QTest::addColumn<QString>("standardOutput");

    // The usage text starts with the path of the binary as it was run, so the expected text is
    // built from the same path.
    const QString usage = TestSupport::spoolgrabBinary() + " <options>\nOptions:\n";
    QTest::newRow("unknown option, offscreen") << "offscreen" << QStringList { "-bogus" } << 1
                                               << "Unknown option '-bogus'\n\nUsage: " + usage << QString();
    QTest::newRow("help, minimal") << "minimal" << QStringList { "-help" } << 1 << "Usage: " + usage << QString();
    QTest::newRow("stray argument, offscreen")
            << "offscreen" << QStringList { "job.ps" } << 1
            << "Unknown option job.ps (options start with prefix -, -- or /)\n\nUsage: " + usage << QString();
    // The version text goes to standard output; for this row stderr only must not contain usage
    // text.
    QTest::newRow("version, offscreen") << "offscreen" << QStringList { "-version" } << 0 << QString()
                                        << "Spool Grab, verzija 2.4.0\n";
}

void TestEntry::headlessBoxes()
{
    QFETCH(QString, platform);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, standardError);
    QFETCH(QString, standardOutput);

    QTemporaryDir tempDir;
    // The Xvfb environment is not applied; the platform plugin alone decides that no window can be
    // shown.
    QProcessEnvironment environment = TestSupport::jobEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    environment.insert(QStringLiteral("TMPDIR"), tempDir.path());
    // The limit is 20 s, but the run must also take under 5 s, far less than any box waiting for a
    // click.
    const ProgramRun run = TestSupport::runProgram(TestSupport::spoolgrabBinary(), arguments, environment, QByteArray(),
                                                   20000);
    QVERIFY2(run.finished, "the process waited for a box nobody can see");
    QVERIFY2(run.elapsedMs < 5000, qPrintable(QString::number(run.elapsedMs)));
    QCOMPARE(run.exitCode, exitCode);
    const QString qsError = QString::fromLocal8Bit(run.standardError);
    // An empty expected stderr only means that no usage text may appear there.
    if (standardError.isEmpty())
        QVERIFY2(!qsError.contains(QLatin1String("Usage: ")), qPrintable(qsError));
    else
        QVERIFY2(qsError.contains(standardError), qPrintable(qsError));
    // Standard output is compared in full only for the rows that give it.
    if (!standardOutput.isEmpty())
        QCOMPARE(QString::fromLocal8Bit(run.standardOutput), standardOutput);
    QVERIFY2(QDir(tempDir.path()).entryList({ "*.log" }).isEmpty(), "a command-line error must not open a log file");
}

// Without a system tray nobody sees a tray message: it goes to standard error, and the process
// ends at once with the failure's exit code instead of holding the spooler for 10 seconds.
void TestEntry::failuresWithoutTray_data()
{
    // Rows: a relative -tempdir that does not exist, a Ghostscript path that does not exist, and
    // an empty job, which has an exit code of its own, 3.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("job");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("missing temporary directory")
            << QStringList { "-tempdir", "no/such/dir" } << QByteArray("%!PS\n") << 1
            << QStringLiteral("Mapa za začasne datoteke ne obstaja ali ni nastavljena!");
    QTest::newRow("conversion fails") << QStringList { "-gspath", "/no/such/gs" } << QByteArray("%!PS\n") << 1
                                      << QStringLiteral("Napaka pri pretvorbi!");
    QTest::newRow("empty job") << QStringList {} << QByteArray() << 3 << QStringLiteral("Ni vhodne datoteke!");
}

void TestEntry::failuresWithoutTray()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, job);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    QTemporaryDir tempDir;
    // LC_ALL=C.UTF-8 makes the non-ASCII messages come out as UTF-8, which the checks decode; no
    // Xvfb environment is applied, so there is no tray.
    QProcessEnvironment environment = TestSupport::jobEnvironment({ "LC_ALL=C.UTF-8" });
    environment.insert(QStringLiteral("TMPDIR"), tempDir.path());
    // tempDir is also the working directory, so the relative "no/such/dir" is looked for inside
    // it.
    const ProgramRun run = TestSupport::runProgram(TestSupport::spoolgrabBinary(), arguments, environment, job, 60000,
                                                   nullptr, tempDir.path());
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, exitCode);
    // The message must end a line on stderr.
    QVERIFY2(QString::fromUtf8(run.standardError).contains(message + QLatin1Char('\n')),
             run.standardError.right(2000).constData());
    // Under 9 s, less than the 10 s a tray message would keep the process.
    QVERIFY2(run.elapsedMs < 9000, "a message nobody can see kept the process");
    const QString log = QString::fromUtf8(TestSupport::readFile(tempDir.filePath(QStringLiteral("spoolgrab.log"))));
    // The log is checked only when one was written; it must then show that no tray was found, the
    // warning, and a timeout hint of 0.
    if (!log.isEmpty()) {
        QVERIFY(log.contains(QLatin1String("::main(): SystemTrayAvailable false")));
        QVERIFY(log.contains(QStringLiteral("[Warning] ") + message));
        QVERIFY2(log.contains(QLatin1String("Spoolgrab::runApp(): millisecondsTimeoutHint 0\n")), qPrintable(log));
    }
    // At most the log may remain in tempDir; the job's temporary files are removed after a
    // failure.
    const QStringList left = QDir(tempDir.path()).entryList(QDir::Files);
    QVERIFY2(left.isEmpty() || left == QStringList { "spoolgrab.log" }, qPrintable(left.join(' ')));
}

// A print spooler's backend has no display at all: the job runs as under the offscreen platform.
void TestEntry::noDisplayAtAll()
{
    QTemporaryDir tempDir;
    QProcessEnvironment environment = TestSupport::jobEnvironment();
    // With these removed and no Xvfb environment applied, the run gets no display setting of its
    // own.
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    const ProgramRun run = runSampleJob({ "-tempdir", tempDir.path(), "-format", "pdf", "-open" }, environment);
    QVERIFY(run.finished);
    // On failure the tail of stderr becomes the message.
    QVERIFY2(run.exitCode == 0, run.standardError.right(2000).constData());
    // Exactly one PDF, starting with the PDF header, must be left in tempDir.
    const QStringList outputs = QDir(tempDir.path()).entryList({ "spoolgrab_*.pdf" });
    QCOMPARE(outputs.size(), 1);
    QCOMPARE(TestSupport::readFile(tempDir.filePath(outputs.first())).left(5), QByteArray("%PDF-"));
}

// The save dialog of -promptfilename cannot be shown either: the job ends at once as failed, and
// its files go as after any failure.
void TestEntry::promptWithoutDisplay_data()
{
    // The two platform plugins under which no window can be shown.
    QTest::addColumn<QString>("platform");

    QTest::newRow("offscreen") << QStringLiteral("offscreen");
    QTest::newRow("minimal") << QStringLiteral("minimal");
}

void TestEntry::promptWithoutDisplay()
{
    QFETCH(QString, platform);

    QTemporaryDir tempDir;
    // A separate working directory shows that the job writes nothing into its current directory
    // either.
    QTemporaryDir workingDir;
    QProcessEnvironment environment = TestSupport::jobEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    const ProgramRun run = runSampleJob({ "-tempdir", tempDir.path(), "-format", "pdf", "-open", "-promptfilename" },
                                        environment, workingDir.path());
    QVERIFY2(run.finished, "the job waited for a dialog nobody can see");
    QCOMPARE(run.exitCode, 1);
    // The job must say on stderr why it cannot ask for the file name.
    QVERIFY2(run.standardError.contains("The file name cannot be asked for without a display (-promptfilename)\n"),
             run.standardError.right(2000).constData());
    // Only the log remains: the spool file and any output were removed, as after any failure.
    QCOMPARE(QDir(tempDir.path()).entryList(QDir::Files), QStringList { "spoolgrab.log" });
    QVERIFY(QDir(workingDir.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
}

// A TMPDIR that names no directory is a missing temporary directory, as a -tempdir that names none:
// the framework reports it as "", which would be the root directory for the job's files and the
// working directory for the check. Nothing may be made anywhere, nor delivered.
void TestEntry::unusableSystemTempDir_data()
{
    QTest::addColumn<QString>("tmpDir");

    QTest::newRow("missing directory") << QStringLiteral("no-such-dir");
    QTest::newRow("a file") << QStringLiteral("a-file");
}

void TestEntry::unusableSystemTempDir()
{
    QFETCH(QString, tmpDir);

    // outside holds the file used by the "a file" row; the other row names a path inside it that
    // does not exist.
    QTemporaryDir outside;
    QVERIFY(TestSupport::writeFile(outside.filePath(QStringLiteral("a-file")), "not a directory"));
    QTemporaryDir workingDir;
    // A local TCP listener is the place a delivery would go: the job is given its port and must
    // never connect.
    QTcpServer client;
    QVERIFY(client.listen(QHostAddress::LocalHost));
    QProcessEnvironment environment =
            TestSupport::jobEnvironment({ "LC_ALL=C.UTF-8", "REDMON_MACHINE=\\\\127.0.0.1" });
    environment.insert(QStringLiteral("TMPDIR"), outside.filePath(tmpDir));
    // Without XDG_RUNTIME_DIR Qt would make a runtime-* directory in the temporary directory,
    // which rootEntriesOfAJob() watches for.
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    // Taken before the run, so entries already in the root directory do not count against the job.
    const QMap<QString, QDateTime> rootBefore = rootEntriesOfAJob();

    const ProgramRun run = runSampleJob({ "-format", "pdf", "-port", QString::number(client.serverPort()) },
                                        environment, workingDir.path());
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(QString::fromUtf8(run.standardError)
                     .contains(QStringLiteral("Mapa za začasne datoteke ne obstaja ali ni nastavljena!\n")),
             run.standardError.right(2000).constData());
    // The working directory must stay empty, hidden entries included; the message lists whatever
    // was made there.
    QVERIFY2(QDir(workingDir.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             qPrintable(QDir(workingDir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(' ')));
    // The root directory must hold the same matching entries with the same modification times as
    // before.
    QCOMPARE(rootEntriesOfAJob(), rootBefore);
    // outside must still hold only the file it started with.
    QCOMPARE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList { "a-file" });
    // Waits 200 ms for a connection; none may come.
    QVERIFY2(!client.waitForNewConnection(200), "the job was delivered");
}

// Without -tempdir the system's temporary directory takes the log; with -debug every job has its own.
void TestEntry::logFiles()
{
    QTemporaryDir systemTemp;
    QTemporaryDir optionTemp;
    // REDMON_USER holds two spaces in a row; two other variables have names the log must mask,
    // while REDMON_DOCNAME is logged as it is.
    QProcessEnvironment environment = TestSupport::jobEnvironment(
            { "REDMON_USER=Jan  Novak", "REDMON_MACHINE=\\\\PC1", "REDMON_SESSIONID=7", "REDMON_DOCNAME=Doc 1",
              "KOV_DB_PASSWORD=hunter2-secret", "MY_Token=tok-value" });
    environment.insert(QStringLiteral("TMPDIR"), systemTemp.path());

    // The two jobs run at once on separate threads; the lambdas capture environment and the
    // directories by reference, which outlive the get() calls below.
    auto plain = std::async(std::launch::async, [&] {
        // No -tempdir, so this log goes to the directory named by TMPDIR.
        return TestSupport::runProgram(TestSupport::spoolgrabBinary(), {}, environment, "%!PS\n", 60000);
    });
    auto debug = std::async(std::launch::async, [&] {
        return TestSupport::runProgram(TestSupport::spoolgrabBinary(), { "-debug", "-tempdir", optionTemp.path() },
                                       environment, "%!PS\n", 60000);
    });
    // get() waits until each run has ended.
    QVERIFY(plain.get().finished);
    QVERIFY(debug.get().finished);

    const QString plainLog = systemTemp.filePath(QStringLiteral("spoolgrab.log"));
    QVERIFY(QFile::exists(plainLog));
    const QString text = QString::fromLocal8Bit(TestSupport::readFile(plainLog));
    // The log opens with a header of name-value lines giving the start time, the program, its
    // version and its executable.
    QVERIFY(text.startsWith(QLatin1String("Date: ")));
    QVERIFY(text.contains(QLatin1String("\nProgram: spoolgrab\n")));
    QVERIFY(text.contains(QLatin1String("\nVersion: 2.4.0\n")));
    // On Linux the native separators leave the path as it is.
    QVERIFY(text.contains(QLatin1String("\nExecutable: ") + QDir::toNativeSeparators(TestSupport::spoolgrabBinary())));
    // The debug entry shows the temporary directory taken from TMPDIR.
    QVERIFY(text.contains(QStringLiteral("[Debug] ::main(): g_qsTempDir \"%1\"").arg(systemTemp.path())));
    // Masked values become six asterisks, and the cleartext must appear nowhere in the log.
    QVERIFY(text.contains(QLatin1String("\"KOV_DB_PASSWORD=******\"")));
    QVERIFY(text.contains(QLatin1String("\"MY_Token=******\"")));
    QVERIFY(text.contains(QLatin1String("\"REDMON_DOCNAME=Doc 1\"")));
    QVERIFY(!text.contains(QLatin1String("hunter2")));
    QVERIFY(!text.contains(QLatin1String("tok-value")));

    // The header ends at the first blank line; every later non-empty line must start with a time
    // stamp to the millisecond and one of four levels, for example "10:15:02.123 - [Debug] ".
    const QStringList body = text.mid(text.indexOf(QLatin1String("\n\n")) + 2).split('\n', Qt::SkipEmptyParts);
    QVERIFY(!body.isEmpty());
    const QRegularExpression layout(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} - \\[(Debug|Warning|Critical|Info)\\] "));
    for (const QString &line : body)
        QVERIFY2(layout.match(line).hasMatch(), qPrintable(line));

    // Exactly one log, under a name of its own, in the directory given by -tempdir.
    const QStringList debugLogs = QDir(optionTemp.path()).entryList({ "*.log" });
    QCOMPARE(debugLogs.size(), 1);
    // The name holds 17 digits, then a number, then the user name with its two spaces turned into
    // a single underscore.
    QVERIFY2(QRegularExpression(QStringLiteral("^spoolgrab_\\d{17}_\\d+_Jan_Novak\\.log$")).match(debugLogs.first()).hasMatch(),
             qPrintable(debugLogs.first()));
    // With -debug no shared spoolgrab.log is written in that directory.
    QVERIFY(!QFile::exists(optionTemp.filePath(QStringLiteral("spoolgrab.log"))));
}

QTEST_GUILESS_MAIN(TestEntry)
#include "tst_entry.moc"
