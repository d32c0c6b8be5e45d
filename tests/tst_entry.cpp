// The program's entry, run as the port monitor starts it: command line, boxes, temporary directory,
// log file and exit codes.

#include "testsupport.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <future>

using TestSupport::ProgramRun;

class TestEntry : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void boxes_data();
    void boxes();
    void missingTempDir();
    void logFiles();

private:
    TestSupport::XvfbDisplay m_display;
};

void TestEntry::initTestCase()
{
    QVERIFY2(m_display.start(), "Xvfb did not start");
}

void TestEntry::boxes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("windowName");
    QTest::addColumn<int>("exitCode");

    const QString usage = QStringLiteral("spoolgrab$");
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

    QTemporaryDir tempDir;
    QProcessEnvironment environment = m_display.environment(TestSupport::jobEnvironment());
    environment.insert(QStringLiteral("TMPDIR"), tempDir.path());
    qulonglong window = 0;
    const ProgramRun run = TestSupport::runProgram(TestSupport::spoolgrabBinary(), arguments, environment, QByteArray(),
                                                   60000, [&] {
                                                       window = m_display.waitForWindow(windowName, 45000);
                                                       if (window)
                                                           m_display.pressKeys(window, { "Return" });
                                                   });
    QVERIFY2(window != 0, "no box appeared");
    QVERIFY2(run.finished, "the box did not close");
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(QDir(tempDir.path()).entryList({ "*.log" }).isEmpty(), "a command-line error must not open a log file");
}

void TestEntry::missingTempDir()
{
    QTemporaryDir tempDir;
    const QString missing = tempDir.filePath(QStringLiteral("no/such/dir"));
    const ProgramRun run = TestSupport::runProgram(TestSupport::spoolgrabBinary(), { "-tempdir", missing },
                                                   TestSupport::jobEnvironment(), "%!PS\n", 30000);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.elapsedMs >= 9500, "the tray message is shown for 10 seconds");
    QVERIFY(QDir(tempDir.path()).entryList(QDir::Files).isEmpty());
}

// Without -tempdir the system's temporary directory takes the log; with -debug every job has its own.
void TestEntry::logFiles()
{
    QTemporaryDir systemTemp;
    QTemporaryDir optionTemp;
    QProcessEnvironment environment = TestSupport::jobEnvironment(
            { "REDMON_USER=Jan  Novak", "REDMON_MACHINE=\\\\PC1", "REDMON_SESSIONID=7", "REDMON_DOCNAME=Doc 1",
              "KOV_DB_PASSWORD=hunter2-secret", "MY_Token=tok-value" });
    environment.insert(QStringLiteral("TMPDIR"), systemTemp.path());

    auto plain = std::async(std::launch::async, [&] {
        return TestSupport::runProgram(TestSupport::spoolgrabBinary(), {}, environment, "%!PS\n", 60000);
    });
    auto debug = std::async(std::launch::async, [&] {
        return TestSupport::runProgram(TestSupport::spoolgrabBinary(), { "-debug", "-tempdir", optionTemp.path() },
                                       environment, "%!PS\n", 60000);
    });
    QVERIFY(plain.get().finished);
    QVERIFY(debug.get().finished);

    const QString plainLog = systemTemp.filePath(QStringLiteral("spoolgrab.log"));
    QVERIFY(QFile::exists(plainLog));
    const QString text = QString::fromLocal8Bit(TestSupport::readFile(plainLog));
    QVERIFY(text.startsWith(QLatin1String("Date: ")));
    QVERIFY(text.contains(QLatin1String("\nProgram: spoolgrab\n")));
    QVERIFY(text.contains(QLatin1String("\nVersion: 2.4.0\n")));
    QVERIFY(text.contains(QLatin1String("\nExecutable: ") + QDir::toNativeSeparators(TestSupport::spoolgrabBinary())));
    QVERIFY(text.contains(QStringLiteral("[Debug] ::main(): g_qsTempDir \"%1\"").arg(systemTemp.path())));
    QVERIFY(text.contains(QLatin1String("\"KOV_DB_PASSWORD=******\"")));
    QVERIFY(text.contains(QLatin1String("\"MY_Token=******\"")));
    QVERIFY(text.contains(QLatin1String("\"REDMON_DOCNAME=Doc 1\"")));
    QVERIFY(!text.contains(QLatin1String("hunter2")));
    QVERIFY(!text.contains(QLatin1String("tok-value")));

    const QStringList body = text.mid(text.indexOf(QLatin1String("\n\n")) + 2).split('\n', Qt::SkipEmptyParts);
    QVERIFY(!body.isEmpty());
    const QRegularExpression layout(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} - \\[(Debug|Warning|Critical|Info)\\] "));
    for (const QString &line : body)
        QVERIFY2(layout.match(line).hasMatch(), qPrintable(line));

    const QStringList debugLogs = QDir(optionTemp.path()).entryList({ "*.log" });
    QCOMPARE(debugLogs.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^spoolgrab_\\d{17}_\\d+_Jan_Novak\\.log$")).match(debugLogs.first()).hasMatch(),
             qPrintable(debugLogs.first()));
    QVERIFY(!QFile::exists(optionTemp.filePath(QStringLiteral("spoolgrab.log"))));
}

QTEST_GUILESS_MAIN(TestEntry)
#include "tst_entry.moc"
