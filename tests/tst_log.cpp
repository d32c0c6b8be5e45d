// The process-wide log: header, line layout, level mask, thread ids, backups and the fall-back.

#include "log.h"

#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

namespace {

// Splitting on newline leaves an empty last element when the file ends in a line break.
QStringList linesOf(const QString &p_qsPath)
{
    return QString::fromLocal8Bit(TestSupport::readFile(p_qsPath)).split(QLatin1Char('\n'));
}

// Lines after the header's empty line.
QStringList messageLines(const QString &p_qsPath)
{
    // The header ends at the first empty line. Filtering on "." drops empty lines, including the
    // one after the last break.
    const QStringList lines = linesOf(p_qsPath);
    const int empty = lines.indexOf(QString());
    return lines.mid(empty + 1).filter(QRegularExpression(QStringLiteral(".")));
}

// One message at each of the four levels that levelMask checks.
void logOneOfEach()
{
    qDebug() << "debug line";
    qInfo() << "info line";
    qWarning() << "warning line";
    qCritical() << "critical line";
}

// Child modes: the test runs itself to see what a process writes on standard error or before it ends.
int runChild(const QString &p_qsMode, const QString &p_qsPath)
{
    // qFatal ends the child, so this branch never returns; fatalIsWritten then looks for the line
    // in the file.
    if (p_qsMode == QLatin1String("--child-fatal")) {
        openLogFile(p_qsPath, false);
        qFatal("fatal line");
    }
    // Puts the result of openLogFile into the message, so the parent sees both where the line went
    // and whether the file opened.
    if (p_qsMode == QLatin1String("--child-stderr")) {
        const bool bOpened = openLogFile(p_qsPath, false);
        qWarning() << "to standard error" << bOpened;
        return 0;
    }
    // Any other mode exits with 2.
    return 2;
}

} // namespace

class TestLog : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void header();
    void levelMask_data();
    void levelMask();
    void threadId();
    void proxyPasswordMasked_data();
    void proxyPasswordMasked();
    void backupAndAppend();
    void fatalIsWritten();
    void fallBackToStandardError();

private:
    // One temporary directory serves the whole run and is removed with the test object; each test
    // writes its own file name in it.
    QTemporaryDir m_dir;
};

void TestLog::init()
{
    // init runs before every test function and data row. It resets the globals that tests change:
    // the full mask, no thread id, no backups, and the program and version that the header test
    // expects.
    g_logLevelMask = 7;
    g_bLogThreadId = false;
    g_bLogBackup = false;
    g_qsProgram = QStringLiteral("spoolgrab");
    g_qsVersion = QStringLiteral("2.4.0");
}

void TestLog::header()
{
    // Logged before any file is open, so it must not reach the file.
    qDebug() << "before the log file";
    const QString path = m_dir.filePath(QStringLiteral("header.log"));
    QVERIFY(openLogFile(path, false));
    qDebug() << "first message";

    const QStringList lines = linesOf(path);
    const QStringList prefixes { "Date: ", "System: ", "Architecture: ", "PID: ", "ByteOrder: LittleEndian",
                                 "Program: spoolgrab", "Computer: ", "Username: ", "Executable: ", "Version: 2.4.0",
                                 "Built with Qt version: " QT_VERSION_STR, "Runtime Qt version: ", "Build date: ",
                                 "Build architecture: " };
    // More than fifteen lines: the fourteen header lines, the empty line after them, and more.
    QVERIFY(lines.size() > prefixes.size() + 1);
    for (int i = 0; i < prefixes.size(); ++i)
        QVERIFY2(lines.at(i).startsWith(prefixes.at(i)), qPrintable(lines.at(i)));
    // The fourth header line carries this process's id in decimal.
    QCOMPARE(lines.at(3), QStringLiteral("PID: %1").arg(QCoreApplication::applicationPid()));
    QCOMPARE(lines.at(prefixes.size()), QString());
    QVERIFY(!lines.join('\n').contains(QLatin1String("SW Type")));
    QVERIFY(!lines.join('\n').contains(QLatin1String("before the log file")));
    // The thirteenth line's date has the shape of __DATE__ and __TIME__: a three-letter month, a
    // day padded with a space, the year, then the time.
    QVERIFY(QRegularExpression(QStringLiteral("^Build date: [A-Z][a-z]{2} [ 0-9]\\d \\d{4} \\d\\d:\\d\\d:\\d\\d$"))
                    .match(lines.at(12))
                    .hasMatch());
    QCOMPARE(messageLines(path).size(), 1);
    // A message line reads "hh:mm:ss.zzz - [Level] text".
    QVERIFY(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} - \\[Debug\\] first message$"))
                    .match(messageLines(path).first())
                    .hasMatch());
}

void TestLog::levelMask_data()
{
    QTest::addColumn<int>("mask");
    QTest::addColumn<QStringList>("tags");

    // Bit 1 keeps debug, bit 2 warnings and bit 4 critical, while info is written under every
    // mask, even 0. Mask 5 = 1 + 4 gives debug and critical.
    QTest::newRow("all") << 7 << QStringList { "[Debug] debug line", "[Info] info line", "[Warning] warning line",
                                               "[Critical] critical line" };
    QTest::newRow("warnings") << 2 << QStringList { "[Info] info line", "[Warning] warning line" };
    QTest::newRow("debug and critical") << 5 << QStringList { "[Debug] debug line", "[Info] info line",
                                                              "[Critical] critical line" };
    QTest::newRow("none") << 0 << QStringList { "[Info] info line" };
}

void TestLog::levelMask()
{
    QFETCH(int, mask);
    QFETCH(QStringList, tags);

    const QString path = m_dir.filePath(QStringLiteral("mask.log"));
    // Opening without append starts the file afresh, so each row sees only its own lines.
    QVERIFY(openLogFile(path, false));
    // The mask is set after the open and still governs the messages that follow.
    g_logLevelMask = mask;
    logOneOfEach();
    QStringList written = messageLines(path);
    for (QString &line : written)
        line = line.mid(int(qstrlen("hh:mm:ss.zzz - ")));
    QCOMPARE(written, tags);
}

void TestLog::proxyPasswordMasked_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("written");
    // The value after proxyPassword=, up to the next & or #, becomes six asterisks whatever its
    // length, even when it is empty. Every occurrence is masked.
    QTest::newRow("a name in quotes") << "connection 'kovfw://u@h/db?proxy=true&proxyPassword=bc29ee&x=1' is in use"
                                      << "connection 'kovfw://u@h/db?proxy=true&proxyPassword=******&x=1' is in use";
    QTest::newRow("last item, twice") << "a?proxyPassword=00ff b?proxyPassword=11"
                                      << "a?proxyPassword=****** b?proxyPassword=******";
    QTest::newRow("empty value") << "x?proxyPassword=#frag" << "x?proxyPassword=******#frag";
    // Only the exact name followed by = is masked; a longer name or a different letter case stays
    // as it is.
    QTest::newRow("nothing to mask") << "proxyPasswordEncrypted and proxypassword=1"
                                     << "proxyPasswordEncrypted and proxypassword=1";
}

// Connection names carry the enciphered proxy password, also in the framework's own warnings.
void TestLog::proxyPasswordMasked()
{
    QFETCH(QString, message);
    QFETCH(QString, written);
    QCOMPARE(maskLogSecrets(message), written);
    const QString path = m_dir.filePath(QStringLiteral("mask-secrets.log"));
    QVERIFY(openLogFile(path, false));
    // noquote keeps qWarning from adding quotes, so the line carries the message as passed.
    qWarning().noquote() << message;
    QCOMPARE(messageLines(path).value(0).mid(int(qstrlen("hh:mm:ss.zzz - "))), "[Warning] " + written);
}

void TestLog::threadId()
{
    const QString path = m_dir.filePath(QStringLiteral("thread.log"));
    QVERIFY(openLogFile(path, false));
    g_bLogThreadId = true;
    qDebug() << "from main";
    // The worker is waited for, so both lines are in the file before it is read.
    QThread *worker = QThread::create([] { qDebug() << "from worker"; });
    worker->start();
    worker->wait();
    delete worker;

    const QStringList lines = messageLines(path);
    QCOMPARE(lines.size(), 2);
    // The id is written in lowercase hex and padded on the left with underscores to 16 characters:
    // "7f3a" becomes twelve underscores followed by "7f3a".
    const QString mainId = QString::number(quintptr(QThread::currentThreadId()), 16);
    const QString expected = QString(16 - mainId.size(), QLatin1Char('_')) + mainId + QStringLiteral(" [Debug] from main");
    QCOMPARE(lines.at(0).mid(15), expected);
    const QRegularExpression layout(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} - _*[0-9a-f]+ \\[Debug\\] from worker$"));
    QVERIFY2(layout.match(lines.at(1)).hasMatch(), qPrintable(lines.at(1)));
    // " [Debug]" starts right after the 16-character id column on the worker's line as well, so
    // every thread's id is padded the same way.
    QCOMPARE(lines.at(1).indexOf(QLatin1String(" [Debug]")), 15 + 16);
    QVERIFY(lines.at(1).mid(15, 16) != lines.at(0).mid(15, 16));
}

void TestLog::backupAndAppend()
{
    // A backup takes the name up to the first dot, "backup", then ".backup.", a timestamp down to
    // milliseconds, and ".log".
    const QString path = m_dir.filePath(QStringLiteral("backup.run.log"));
    QVERIFY(openLogFile(path, false));
    qDebug() << "first run";
    // true appends to the existing file, keeping the first run.
    QVERIFY(openLogFile(path, true));
    qDebug() << "appended run";
    QCOMPARE(messageLines(path).filter(QStringLiteral("run")).size(), 2);

    g_bLogBackup = true;
    // With backups on, a non-appending open moves the old file away: the backup holds both earlier
    // runs, and the new file holds only the new line.
    QVERIFY(openLogFile(path, false));
    qDebug() << "after backup";
    const QStringList backups = QDir(m_dir.path()).entryList({ "backup.backup.*.log" });
    QCOMPARE(backups.size(), 1);
    QVERIFY(QRegularExpression(QStringLiteral("^backup\\.backup\\.\\d{4}-\\d\\d-\\d\\d-\\d\\d-\\d\\d-\\d\\d-\\d{3}\\.log$"))
                    .match(backups.first())
                    .hasMatch());
    QCOMPARE(messageLines(m_dir.filePath(backups.first())).filter(QStringLiteral("run")).size(), 2);
    QCOMPARE(messageLines(path).size(), 1);
}

void TestLog::fatalIsWritten()
{
    const QString path = m_dir.filePath(QStringLiteral("fatal.log"));
    // Runs this test program itself with two arguments, which main hands to runChild.
    const TestSupport::ProgramRun run = TestSupport::runProgram(
            QCoreApplication::applicationFilePath(), { "--child-fatal", path }, QProcessEnvironment::systemEnvironment());
    QVERIFY(run.finished);
    QVERIFY(run.exitCode != 0);
    // The fatal message must be in the file before the process ends.
    QVERIFY(messageLines(path).last().endsWith(QLatin1String(" - [Fatal] fatal line")));
}

void TestLog::fallBackToStandardError()
{
    // The directory doesn't exist, so the log file can't be opened.
    const QString path = m_dir.filePath(QStringLiteral("missing/dir/x.log"));
    const TestSupport::ProgramRun run = TestSupport::runProgram(
            QCoreApplication::applicationFilePath(), { "--child-stderr", path }, QProcessEnvironment::systemEnvironment());
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    // Standard error holds exactly one line in the usual layout, and that line shows openLogFile
    // returned false.
    const QRegularExpression layout(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} - \\[Warning\\] to standard error false\n$"));
    QVERIFY2(layout.match(QString::fromLocal8Bit(run.standardError)).hasMatch(), run.standardError.constData());
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Any run with exactly two arguments is treated as a child. An unknown mode ends with 2
    // without running any test.
    if (argc == 3)
        return runChild(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]));
    TestLog test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_log.moc"
