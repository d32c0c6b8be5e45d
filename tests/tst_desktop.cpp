// Delivery by opening and the tray, on a real X server: a recording opener stands first on PATH,
// the save dialog and the tray balloon are driven with xdotool as a person would.

#include "testsupport.h"

#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

using TestSupport::ProgramRun;

namespace {

// Runs the program end to end on an Xvfb display, with a PostScript job on its standard input, and
// checks what it delivers by opening, through a save dialog and through its tray message. init()
// gives each test a fresh directory. runJob() puts the test's peers directory first on PATH, so
// the opener it finds there appends each opened URL to opened.txt, which opened() reads back.
// Dialogs and balloons are found and driven with xdotool from the callback that runJob() passes on
// for the time the program is running. The one-page job below is what every run here prints.
const QByteArray s_qbaJob = "%!PS\n/Helvetica findfont 24 scalefont setfont 72 720 moveto (Opened) show showpage\n";

} // namespace

// QtTest runs the private slots in the order they are declared and calls init() before each test
// function and data row; m_display and the Ghostscript path last for the whole case.
class TestDesktop : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void openHandsOverALastingFile();
    void saveDialog_data();
    void saveDialog();
    void clickOnTrayMessageQuits();

private:
    ProgramRun runJob(const QStringList &p_qslArguments, const std::function<void()> &p_whileRunning = nullptr);
    QStringList opened() const;
    qulonglong waitForBalloon(int p_iTimeoutMs) const;

    TestSupport::XvfbDisplay m_display;
    QString m_qsGs;
    // Replaced by init() before every test function and data row, so each run starts with an empty
    // temp directory and no record file.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestDesktop::initTestCase()
{
    // Every job gets this Ghostscript through -gspath; the tray test puts a second -gspath after
    // it and expects the conversion to fail.
    m_qsGs = QStandardPaths::findExecutable(QStringLiteral("gs"));
    QVERIFY(!m_qsGs.isEmpty());
    QVERIFY2(m_display.start(), "Xvfb did not start");
}

void TestDesktop::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    // The program is pointed at this subdirectory with -tempdir, so the tests list only the job's
    // files there and not opened.txt.
    QVERIFY(QDir().mkpath(m_dir->filePath("temp")));
}

ProgramRun TestDesktop::runJob(const QStringList &p_qslArguments, const std::function<void()> &p_whileRunning)
{
    // REDMON_USER supplies the user name that ends the output file name, as the glob in
    // openHandsOverALastingFile expects.
    QProcessEnvironment environment = m_display.environment(TestSupport::jobEnvironment({ "REDMON_USER=Ana" }));
    // The peers directory goes first so that its opener, not the system's, receives the open
    // request.
    environment.insert("PATH", QStringLiteral(TESTS_SOURCE_DIR "/peers:") + environment.value("PATH"));
    // XDG_OPEN_RECORD names the file the recording opener appends to; opened() parses it.
    environment.insert("XDG_OPEN_RECORD", m_dir->filePath("opened.txt"));
    // XDG_RUNTIME_DIR points into m_dir, so the run does not use the test user's own runtime
    // directory.
    environment.insert("XDG_RUNTIME_DIR", m_dir->path());
    const QStringList arguments = QStringList { "-tempdir", m_dir->filePath("temp"), "-gspath", m_qsGs } + p_qslArguments;
    // 60 s limit; the callback is passed on to be run while the program is up, and m_dir is the
    // working directory.
    return TestSupport::runProgram(TestSupport::spoolgrabBinary(), arguments, environment, s_qbaJob, 60000,
                                   p_whileRunning, m_dir->path());
}

QStringList TestDesktop::opened() const
{
    // Empty lines are dropped, so a record that ends in a newline gives exactly one entry per
    // open.
    return QString::fromLocal8Bit(TestSupport::readFile(m_dir->filePath("opened.txt"))).split('\n', Qt::SkipEmptyParts);
}

void TestDesktop::openHandsOverALastingFile()
{
    // -open hands the PDF to the opener; without -promptfilename the output keeps its generated
    // name in temp.
    const ProgramRun run = runJob({ "-format", "pdf", "-open" });
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    const QStringList outputs = QDir(m_dir->filePath("temp")).entryList({ "spoolgrab_*_Ana.pdf" });
    QCOMPARE(outputs.size(), 1);
    const QString output = m_dir->filePath("temp/" + outputs.first());
    // The single entry must be the file URL of that output followed by " exists", as the recording
    // opener writes it.
    QCOMPARE(opened(), QStringList { "file://" + output + " exists" });
    // The viewer opens it after the program has ended: the document is still there.
    QCOMPARE(TestSupport::readFile(output).left(5), QByteArray("%PDF-"));
    // The PostScript spool file must be gone while the PDF stays.
    QVERIFY(QDir(m_dir->filePath("temp")).entryList({ "*.ps" }).isEmpty());
}

void TestDesktop::saveDialog_data()
{
    // Four rows: a new name, a name that already holds a file so the replace question must be
    // answered, TIFF written under a .pdf name, and cancelling the dialog.
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("existing");
    QTest::addColumn<bool>("cancel");

    QTest::newRow("confirm a new name") << "pdf" << false << false;
    QTest::newRow("confirm replacing a file") << "pdf" << true << false;
    QTest::newRow("tiff under a pdf name") << "tiff" << false << false;
    QTest::newRow("cancel") << "pdf" << false << true;
}

void TestDesktop::saveDialog()
{
    QFETCH(QString, format);
    QFETCH(bool, existing);
    QFETCH(bool, cancel);

    // The same path serves every row; the "existing" row writes a file there first so that saving
    // has to ask before replacing it.
    const QString chosen = m_dir->filePath("chosen.pdf");
    if (existing)
        QVERIFY(TestSupport::writeFile(chosen, "old document"));
    QString proposed;
    bool bDialogSeen = false;
    const ProgramRun run = runJob({ "-format", format, "-open", "-promptfilename" }, [&] {
        // A result of 0 means no dialog within 30 s; the callback then does nothing, and the
        // bDialogSeen check reports the program's exit and stderr instead.
        const qulonglong dialog = m_display.waitForWindow("^KOV Printer$", 30000);
        if (!dialog)
            return;
        bDialogSeen = true;
        if (cancel) {
            m_display.pressKeys(dialog, { "Escape" });
            return;
        }
        // Select the proposed name first so that the typed path replaces it rather than being
        // added to it.
        m_display.pressKeys(dialog, { "ctrl+a" });
        m_display.typeText(dialog, chosen);
        m_display.pressKeys(dialog, { "Return" });
        if (existing) {
            // The replace question has the same title as the dialog, so the dialog's own window is
            // excluded to find the new one.
            const qulonglong question = m_display.waitForWindow("^KOV Printer$", 10000, { dialog });
            if (question)
                m_display.pressKeys(question, { "alt+y" });
        }
    });
    // The message carries the exit code, the timing and the last 3000 bytes of stderr, to explain
    // why no dialog was found.
    QVERIFY2(bDialogSeen, qPrintable(QStringLiteral("no dialog; exit code %1, finished %2, after %3 ms: %4")
                                             .arg(run.exitCode)
                                             .arg(run.finished)
                                             .arg(run.elapsedMs)
                                             .arg(QString::fromLocal8Bit(run.standardError.right(3000)))));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    // The temporary files are gone as after any success; only the chosen copy stays.
    QCOMPARE(QDir(m_dir->filePath("temp")).entryList(QDir::Files), QStringList { "spoolgrab.log" });
    if (cancel) {
        // Cancelling delivers nothing: nothing is opened and nothing is written at the chosen
        // path.
        QVERIFY(opened().isEmpty());
        QVERIFY(!QFile::exists(chosen));
        return;
    }
    QCOMPARE(opened(), QStringList { "file://" + chosen + " exists" });
    const QByteArray magic = TestSupport::readFile(chosen).left(4);
    // The tiff row shows that the content follows -format and not the .pdf name that was typed; a
    // TIFF may begin with either of the two accepted headers.
    if (format == "pdf")
        QCOMPARE(magic, QByteArray("%PDF"));
    else
        QVERIFY(magic == QByteArray("II*\0", 4) || magic == QByteArray("MM\0*", 4));
}

// The balloon is the larger of the program's windows (the tray icon is the other one).
qulonglong TestDesktop::waitForBalloon(int p_iTimeoutMs) const
{
    QElapsedTimer timer;
    timer.start();
    QList<qulonglong> small;
    // Polls in 500 ms steps until the deadline; each window found too small joins the exclusion
    // list, so every later wait looks only for windows not seen before.
    while (timer.elapsed() < p_iTimeoutMs) {
        // --class matches the window class, not its title.
        const qulonglong window = m_display.waitForWindow("^spoolgrab$", 500, small, "--class");
        if (!window)
            continue;
        const QRegularExpressionMatch size = QRegularExpression("Geometry: (\\d+)x(\\d+)")
                                                     .match(QString::fromLatin1(m_display.xdotool(
                                                             { "getwindowgeometry", QString::number(window) })));
        // Only the width is read: more than 100 pixels counts as the balloon, and a geometry that
        // does not parse also marks the window as small.
        if (size.hasMatch() && size.captured(1).toInt() > 100)
            return window;
        small << window;
    }
    // 0 means no balloon appeared within the timeout.
    return 0;
}

void TestDesktop::clickOnTrayMessageQuits()
{
    // trayer provides a system tray on the bare Xvfb display; the log check below needs the
    // program to have found one.
    QVERIFY2(m_display.startClient("trayer", {}), "trayer did not start");
    // A fixed pause, so the tray is up before the job starts.
    QThread::msleep(1000);
    qulonglong balloon = 0;
    QElapsedTimer sinceClick;
    // A missing Ghostscript makes the conversion fail, which the program reports in a tray balloon
    // before ending with exit code 1.
    const ProgramRun run = runJob({ "-gspath", "/no/such/gs", "-open" }, [&] {
        balloon = waitForBalloon(20000);
        if (balloon) {
            // Clicks at 40,40 inside the balloon; sinceClick then measures how long the process
            // lives after the click.
            m_display.xdotool({ "mousemove", "--window", QString::number(balloon), "40", "40", "click", "1" });
            sinceClick.start();
        }
    });
    QVERIFY2(balloon, "no tray message appeared");
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    const QTime ended = QTime::currentTime();
    // The process must end within 6 s of the click.
    QVERIFY2(sinceClick.elapsed() < 6000, qPrintable(QString::number(sinceClick.elapsed())));
    const QString log = QString::fromLocal8Bit(TestSupport::readFile(m_dir->filePath("temp/spoolgrab.log")));
    // The message would keep the process for 10 seconds after the event loop started; the click
    // ended it well before.
    const QRegularExpressionMatch loop =
            QRegularExpression("(\\d\\d:\\d\\d:\\d\\d\\.\\d{3}) - \\[Debug\\] Spoolgrab::runApp\\(\\): millisecondsTimeoutHint 10000")
                    .match(log);
    QVERIFY(loop.hasMatch());
    // The time logged when the event loop started with its 10000 ms hint must lie less than 9 s
    // before the end; for example 12:00:01.000 to 12:00:04.500 is 3500 ms, so the click, not the
    // timeout, ended the run.
    QVERIFY2(QTime::fromString(loop.captured(1), "hh:mm:ss.zzz").msecsTo(ended) < 9000, qPrintable(loop.captured(1)));
    // The log confirms that a tray was available and that the warning was the conversion failure.
    QVERIFY(log.contains("::main(): SystemTrayAvailable true"));
    QVERIFY(log.contains("[Warning] Napaka pri pretvorbi!"));
}

QTEST_GUILESS_MAIN(TestDesktop)
#include "tst_desktop.moc"
