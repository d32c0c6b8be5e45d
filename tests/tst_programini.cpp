// The program ini: spoolgrab run as the port monitor starts it, with -ini naming the file (or not),
// checked through its log; and the job object's hold on the settings it reads.

#include "inisettings.h"
#include "kovsymetriccrypt.h"
#include "options.h"
#include "spoolgrab.h"

#include "settingssupport.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <future>
#include <map>

using TestSupport::ProgramRun;

// Runs copies of spoolgrab as separate processes and checks their logs for how the ini file is
// found and read. It also checks, inside this process, that Spoolgrab objects leave the shared
// IniSettings store intact. initTestCase must run first, because it builds the private
// installation that binDir() points into and the working directory with its decoys. readIni_data
// starts each program run on its own thread through addRun, so the runs overlap. readIni then
// waits on each run's future and matches the log. releasesOnlyItsOwnStore works against
// IniSettings::instance() in this process.
class TestProgramIni : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void readIni_data();
    void readIni();
    void releasesOnlyItsOwnStore();

private:
    // Every program path in these tests goes through this bin directory inside m_install, which
    // holds the copied executable and its ini files.
    QString binDir() const { return m_install.filePath(QStringLiteral("bin")); }
    // Runs the program from the working directory with the arguments; returns its log.
    QString runJob(const QStringList &p_qslArguments);
    void addRun(const char *p_pName, const QStringList &p_qslArguments, const QStringList &p_qslExpected,
                const QStringList &p_qslUnexpected);

    QTemporaryDir m_install;
    // Working directory of every run. It holds a decoy conf/program.ini and a directory named
    // directory.ini.
    QTemporaryDir m_work;
    // One future per run name, started in readIni_data. It is declared after the two directories,
    // so it is destroyed before them. A std::async future waits for its run when destroyed, so no
    // run outlives the files it uses.
    std::map<QString, std::future<QString>> m_runs;
    // Logs already taken from their futures. get() leaves a future invalid, so a second row for
    // the same run must read its log from here.
    std::map<QString, QString> m_logs;
};

// The program copied into an installation of its own, so that files beside the executable are
// the test's; the working directory holds a decoy of the same relative name.
void TestProgramIni::initTestCase()
{
    // mkpath creates bin and bin/conf in one call.
    QVERIFY(QDir().mkpath(binDir() + QStringLiteral("/conf")));
    const QString qsProgram = binDir() + QStringLiteral("/spoolgrab");
    QVERIFY(QFile::copy(TestSupport::spoolgrabBinary(), qsProgram));
    // Makes sure the owner may execute the copy before any run starts it.
    QVERIFY(QFile::setPermissions(qsProgram, QFile::permissions(qsProgram) | QFile::ExeOwner));

    // The default ini, which is expected to be read when no -ini argument is given.
    QVERIFY(TestSupport::writeFile(binDir() + QStringLiteral("/spoolgrab.ini"), "gsPath=/usr/bin/gs\n"));
    // Enciphered with the class's default key. Its second line is visible only after deciphering
    // and pulls in extra.ini from bin/conf.
    const QByteArray qbaEnciphered = TestSupport::opensslBlowfish("gsPath=/usr/bin/gs\n#include(extra.ini)\n",
                                                                  KOVSymetricCrypt::defaultKey(), false);
    // An empty result stops the test here rather than in the run rows.
    QVERIFY(!qbaEnciphered.isEmpty());
    QVERIFY(TestSupport::writeFile(binDir() + QStringLiteral("/conf/program.ini"), qbaEnciphered));
    QVERIFY(TestSupport::writeFile(binDir() + QStringLiteral("/conf/extra.ini"), "x=1\n"));
    QVERIFY(QDir(m_work.path()).mkpath(QStringLiteral("conf")));
    // Decoy at the same relative path under the working directory. The enciphered row must not
    // mention it, which shows that a relative -ini name resolves beside the executable.
    QVERIFY(TestSupport::writeFile(m_work.filePath(QStringLiteral("conf/program.ini")), "decoy=1\n"));
    // A directory placed where an ini file is expected, for the row that names it.
    QVERIFY(QDir(m_work.path()).mkpath(QStringLiteral("directory.ini")));
}

QString TestProgramIni::runJob(const QStringList &p_qslArguments)
{
    // Each run gets its own temporary directory, passed as -tempdir, where the program writes
    // spoolgrab.log. The directory is removed when this returns, after the log has been read.
    QTemporaryDir tempDir;
    // The program runs with m_work as its working directory and is allowed 60000 ms.
    const ProgramRun run = TestSupport::runProgram(binDir() + QStringLiteral("/spoolgrab"),
                                                   QStringList { "-tempdir", tempDir.path() } + p_qslArguments,
                                                   TestSupport::jobEnvironment(), "%!PS\n", 60000, nullptr, m_work.path());
    // A marker text in place of the log makes every expected text fail to match, and the failure
    // message shows the marker.
    if (!run.finished)
        return QStringLiteral("(did not finish)");
    return QString::fromLocal8Bit(TestSupport::readFile(tempDir.filePath(QStringLiteral("spoolgrab.log"))));
}

void TestProgramIni::addRun(const char *p_pName, const QStringList &p_qslArguments, const QStringList &p_qslExpected,
                            const QStringList &p_qslUnexpected)
{
    const QString qsName = QString::fromLatin1(p_pName);
    // Every job waits for its tray message; they all run at once, started with the first row.
    if (!m_runs.count(qsName))
        m_runs[qsName] = std::async(std::launch::async, [this, p_qslArguments] { return runJob(p_qslArguments); });
    // The row carries the run name, which readIni uses to find the future.
    QTest::newRow(p_pName) << qsName << p_qslExpected << p_qslUnexpected;
}

void TestProgramIni::readIni_data()
{
    QTest::addColumn<QString>("run");
    QTest::addColumn<QStringList>("expected");    // texts the log holds, in this order
    QTest::addColumn<QStringList>("unexpected");

    const QString bin = binDir();
    const QString failed = QStringLiteral("Spoolgrab::readIni(): failed to read ini file");
    // The log lines for a file that cannot be read, in order: the path, the open and read
    // failures, the job's warning, and then main going on to the base file name, so an unreadable
    // ini does not stop the run.
    const auto unreadable = [&](const QString &p_qsPath) {
        return QStringList {
            QStringLiteral("[Debug] Spoolgrab::readIni(): ini file \"%1\"").arg(p_qsPath),
            QStringLiteral("[Warning] IniSettings::readFile(): file \"%1\" could not be opened! 5").arg(p_qsPath),
            QStringLiteral("[Warning] IniSettings::readFromFile(): failed to read from \"%1\"").arg(p_qsPath),
            QStringLiteral("[Warning] %1 \"%2\"").arg(failed, p_qsPath),
            QStringLiteral("::main(): qsBaseFileName="),
        };
    };

    addRun("default name beside the executable", {},
           { QStringLiteral("[Debug] Spoolgrab::readIni(): ini file \"%1/spoolgrab.ini\"").arg(bin),
             QStringLiteral("[Debug] IniSettings::readFromFile(): begin file= \"%1/spoolgrab.ini\" skip includes? false").arg(bin),
             QStringLiteral("[Debug] IniSettings::readFromFile(): end true"),
             QStringLiteral("::main(): qsBaseFileName=") },
           { failed });
    // The include line exists only in the deciphered text: the cipher hooks are in place.
    addRun("relative enciphered ini beside the executable", { "-ini", "conf/program.ini" },
           { QStringLiteral("[Debug] Spoolgrab::readIni(): ini file \"%1/conf/program.ini\"").arg(bin),
             QStringLiteral("[Debug] IniSettings::readFromFile(): begin file= \"%1/conf/extra.ini\" skip includes? false").arg(bin),
             QStringLiteral("[Debug] IniSettings::readFromFile(): end true"),
             QStringLiteral("[Debug] IniSettings::readFromFile(): end true") },
           { failed, m_work.filePath(QStringLiteral("conf/program.ini")) });
    // A relative name is resolved against the executable's directory, so the missing file is
    // looked for in bin.
    addRun("missing ini", { "-ini", "missing.ini" }, unreadable(bin + QStringLiteral("/missing.ini")), {});
    addRun("ini that is a directory", { "-ini", m_work.filePath(QStringLiteral("directory.ini")) },
           unreadable(m_work.filePath(QStringLiteral("directory.ini"))), {});
}

void TestProgramIni::readIni()
{
    QFETCH(QString, run);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, unexpected);

    auto it = m_runs.find(run);
    QVERIFY(it != m_runs.end());
    // valid() is false once get() has run, so only the first row of a run waits for it and stores
    // the log.
    if (it->second.valid())
        m_logs[run] = it->second.get();
    const QString qsLog = m_logs[run];
    // Searches in order: iFrom moves past each text found, so a text only counts if it follows the
    // one before. In the enciphered row both "end true" lines must appear, the second after the
    // first.
    int iFrom = 0;
    for (const QString &text : expected) {
        const int iAt = qsLog.indexOf(text, iFrom);
        QVERIFY2(iAt >= 0, qPrintable(QStringLiteral("not in the log (in order): %1\n%2").arg(text, qsLog)));
        iFrom = iAt + text.size();
    }
    // None of the unexpected texts may appear anywhere in the log.
    for (const QString &text : unexpected)
        QVERIFY2(!qsLog.contains(text), qPrintable(text));
}

// The process-wide store outlives every job object that borrowed it.
void TestProgramIni::releasesOnlyItsOwnStore()
{
    QTemporaryDir directory;
    const QString qsIni = directory.filePath(QStringLiteral("program.ini"));
    QVERIFY(TestSupport::writeFile(qsIni, "gsPath=/opt/gs\n"));

    JobOptions options;
    // Jobs constructed in this process read the ini named by qsIniFile.
    options.qsIniFile = qsIni;
    // Two job objects in turn, each reading twice. Destroying one must not take the settings away
    // from IniSettings::instance().
    for (int i = 0; i < 2; ++i) {
        Spoolgrab spoolgrab(options);
        QVERIFY(spoolgrab.readIni());
        QVERIFY(spoolgrab.readIni());
    }
    // The store still holds the value after both objects are gone.
    QCOMPARE(IniSettings::instance()->value(QStringLiteral("gsPath")), QStringLiteral("/opt/gs"));

    // A failing read neither fills nor clears the shared store, so the earlier value stays.
    options.qsIniFile = directory.filePath(QStringLiteral("missing.ini"));
    {
        Spoolgrab spoolgrab(options);
        QVERIFY(!spoolgrab.readIni());
    }
    QCOMPARE(IniSettings::instance()->value(QStringLiteral("gsPath")), QStringLiteral("/opt/gs"));
}

QTEST_MAIN(TestProgramIni)
#include "tst_programini.moc"
