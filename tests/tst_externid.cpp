// The extern-id search through the real program with real Ghostscript: the id in the stream, by
// the text extraction (ps2ascii.ps), in the text of the PDF, the document name, encoded numbers,
// and the outcomes with -extern_id_required and -extern_id_test. Ghostscript runs through a
// wrapper that records each run, so that the test sees which searches ran. All jobs run at once.

#include "jobrun.h"
#include "testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <map>

using TestSupport::ProgramRun;

namespace {

// A one-page job in Helvetica; the body draws from 72 700. Hex strings keep text out of the
// stream scan, which only sees the bytes of the job.
QByteArray postScript(const QByteArray &p_qbaBody)
{
    // Runs each extern-id case as its own job, starts them all at once in initTestCase(), and
    // checks one case per row in jobs(). A Case gives the job, its arguments and environment, and
    // the expected exit code, found id, tray message and Ghostscript runs; Running ties a case to
    // its JobRun and to the file where a wrapper script appends each Ghostscript command line,
    // which recordedRuns() turns into short names. Two further tests run ps2ascii.ps straight
    // under Ghostscript to check which strings it prints and that a job cannot redefine a system
    // operator. postScript() wraps a body into a one-page job.
    return "%!PS\n/Helvetica findfont 12 scalefont setfont\n72 700 moveto\n" + p_qbaBody + "\nshowpage\n";
}

QByteArray hex(const QByteArray &p_qbaText)
{
    // Writes the text as a PostScript hex string, so for example "ID:" becomes <49443a> and never
    // appears as plain bytes in the job.
    return "<" + p_qbaText.toHex() + ">";
}

// Ends the current page and starts the next one at the same position, for ids that stand on a
// later page.
const QByteArray s_qbaNextPage = "\nshowpage\n72 700 moveto\n";

// The libfaketime preload library, used to stop the wall clock for one case; that case fails when
// the library is not there.
const QString s_qsFakeTime = QStringLiteral("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1");

// The expected outcome of one job; makeCase() sets every field except the ini and clock flags,
// which initTestCase() sets afterwards.
struct Case
{
    QByteArray job;
    QStringList arguments;          // besides -tempdir and -gspath
    QStringList environment;        // besides LC_ALL and REDMON_USER
    int exitCode = 1;
    QString id;                     // the id that the search ends with
    QString message;                // the tray message, empty on success
    QStringList runs;               // Ghostscript runs in order: ps2ascii, pdfwrite, tiffpack
    // True where the log must show the PDF text search beginning.
    bool bPdfSearch = false;
    QString gsPath;                 // default: the recording wrapper
    bool bGsFromIni = false;        // the wrapper named by the program ini instead of -gspath
    bool bFrozenClock = false;      // the wall clock stands still: every file name has one time stamp
};

Case makeCase(const QByteArray &p_qbaJob, const QStringList &p_qslArguments, const QStringList &p_qslEnvironment,
              int p_iExitCode, const QString &p_qsId, const QString &p_qsMessage, const QStringList &p_qslRuns,
              bool p_bPdfSearch = false, const QString &p_qsGsPath = QString())
{
    Case wanted;
    wanted.job = p_qbaJob;
    wanted.arguments = p_qslArguments;
    wanted.environment = p_qslEnvironment;
    wanted.exitCode = p_iExitCode;
    wanted.id = p_qsId;
    wanted.message = p_qsMessage;
    wanted.runs = p_qslRuns;
    wanted.bPdfSearch = p_bPdfSearch;
    wanted.gsPath = p_qsGsPath;
    return wanted;
}

// A JobRun together with its case and the wrapper's record file, kept in m_running under the case
// name.
struct Running : TestSupport::JobRun
{
    Case wanted;
    QString runsFile;
};

// Blank lines are dropped; a line that matches none of the three markers is kept whole, so an
// unexpected run shows up in the comparison.
QStringList recordedRuns(const QString &p_qsFile)
{
    QStringList runs;
    const QList<QByteArray> lines = TestSupport::readFile(p_qsFile).split('\n');
    for (const QByteArray &line : lines) {
        if (line.contains("ps2ascii.ps"))
            runs << "ps2ascii";
        else if (line.contains("-sDEVICE=pdfwrite"))
            runs << "pdfwrite";
        else if (line.contains("-sDEVICE=tiffpack"))
            runs << "tiffpack";
        else if (!line.isEmpty())
            runs << QString::fromLocal8Bit(line);
    }
    return runs;
}

// Runs the system gs with ps2ascii.ps on the job, without the program; GS_LIB is set to the
// script's directory so Ghostscript finds it by its bare name. It waits at most 30 s and returns
// standard output only.
QString gsOutput(const QString &p_qsPs2Ascii, const QString &p_qsJob)
{
    QProcess gs;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("GS_LIB"), QFileInfo(p_qsPs2Ascii).absolutePath());
    gs.setProcessEnvironment(environment);
    gs.start(QStringLiteral("gs"), { "-q", "-dNODISPLAY", "-dSAFER", "-dDELAYBIND", "-dWRITESYSTEMDICT", "-dSIMPLE",
                                     "ps2ascii.ps", p_qsJob, "-c", "quit" });
    gs.waitForFinished(30000);
    return QString::fromLatin1(gs.readAllStandardOutput());
}

} // namespace

class TestExternId : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void jobs_data();
    void jobs();
    void ps2AsciiPrintsShownStrings();
    void ps2AsciiLeavesSystemdictClosed();

private:
    // Holds the wrapper script and the jobs of the two ps2ascii tests.
    QTemporaryDir m_dir;
    QString m_qsRecorder;
    // Keyed by case name, so the rows come in sorted order; each job is collected through
    // running.run.get() in jobs().
    std::map<QString, Running> m_running;
};

void TestExternId::initTestCase()
{
    const QString gs = QStandardPaths::findExecutable(QStringLiteral("gs"));
    QVERIFY2(!gs.isEmpty(), "Ghostscript is not installed");
    m_qsRecorder = m_dir.filePath(QStringLiteral("gs-recorder"));
    // The wrapper appends all its arguments as one line to the file named by GS_RECORD, then execs
    // the real Ghostscript with the same arguments.
    QVERIFY(TestSupport::writeFile(m_qsRecorder, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$GS_RECORD\"\nexec '"
                                                         + gs.toLocal8Bit() + "' \"$@\"\n"));
    // Owner read, write and execute only, so it can be run through -gspath.
    QVERIFY(QFile::setPermissions(m_qsRecorder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    const QStringList pattern { "-extern_id_pattern", "ID:" };
    const QStringList open { "-format", "pdf", "-open" };
    const QStringList test { "-extern_id_test" };
    // "ID:" and the number go to separate show calls in hex: by these cases' expectations neither
    // the stream scan nor the text extraction settles the id, and only the PDF search finds it.
    const QByteArray inPdfOnly = hex("ID:") + " show " + hex("67890") + " show";
    // The whole id in one hex string: hidden from the stream scan, found by the text extraction.
    const QByteArray byExtraction = hex("ID:54321") + " show";
    const QByteArray noId = "(no id here) show";
    std::map<QString, Case> cases;

    // A hit in the stream: no Ghostscript search runs, only the pdfwrite conversion.
    cases["stream"] = makeCase(postScript("(ID:12345) show"), pattern + open, {}, 0, "12345", "", { "pdfwrite" });
    // With -extern_id_test the job converts nothing and ends with exit code 1, with the id quoted
    // in its message.
    cases["stream, test"] = makeCase(postScript("(ID:12345) show"), pattern + test, {}, 1, "12345", "TEST: '12345'", {});
    cases["text extraction"] = makeCase(postScript(byExtraction), pattern + open, {}, 0, "54321", "", { "ps2ascii", "pdfwrite" });
    cases["text extraction, test"] = makeCase(postScript(byExtraction), pattern + test, {}, 1, "54321", "TEST: '54321'",
                                       { "ps2ascii" });
    // The search PDF becomes the output: Ghostscript makes one PDF only.
    cases["pdf"] = makeCase(postScript(inPdfOnly), pattern + open, {}, 0, "67890", "", { "ps2ascii", "pdfwrite" }, true);
    // The search PDF goes with the other temporary files; the TIFF output is handed to the viewer.
    cases["pdf, tiff"] = makeCase(postScript(inPdfOnly), pattern + QStringList { "-open" }, {}, 0, "67890", "",
                           { "ps2ascii", "pdfwrite", "tiffpack" }, true);
    // Search PDF and output are named in the same millisecond: still two files.
    cases["pdf, tiff, same time stamp"] = makeCase(postScript(inPdfOnly), pattern + QStringList { "-open", "-debug" },
                                                   {}, 0, "67890", "", { "ps2ascii", "pdfwrite", "tiffpack" }, true);
    // makeCase() has no parameter for the clock, so the flag is set here.
    cases["pdf, tiff, same time stamp"].bFrozenClock = true;
    // The text extraction runs the Ghostscript of the conversion, here the program ini's.
    cases["text extraction, program from the ini"] = makeCase(postScript(byExtraction), pattern + test, {}, 1, "54321",
                                                              "TEST: '54321'", { "ps2ascii" });
    cases["text extraction, program from the ini"].bGsFromIni = true;
    cases["pdf, second page"] = makeCase(postScript(noId + s_qbaNextPage + hex("ID:") + " show " + hex("2468") + " show"),
                                  pattern + test, {}, 1, "2468", "TEST: '2468'", { "ps2ascii", "pdfwrite" }, true);
    // The first item with the pattern ends the search, even with nothing after the pattern.
    cases["pdf, blank after the pattern"] = makeCase(postScript(hex("ID: 999") + " show" + s_qbaNextPage + inPdfOnly),
                                              pattern + test, {}, 1, "", "TEST: ''", { "ps2ascii", "pdfwrite" }, true);
    cases["document name"] = makeCase(postScript("(ID:12345) show"), pattern + test + QStringList { "-extern_id_docname" },
                               { "REDMON_DOCNAME=Račun 2024/17" }, 1, "Račun 2024/17", "TEST: 'Račun 2024/17'", {});
    cases["document name, no pattern"] = makeCase(postScript(noId), test + QStringList { "-extern_id_docname" },
                                           { "REDMON_DOCNAME=DOC-77" }, 1, "DOC-77", "TEST: 'DOC-77'", {});
    // An empty document name falls back to the pattern search, which finds the id by text
    // extraction.
    cases["empty document name"] = makeCase(postScript(byExtraction), pattern + test + QStringList { "-extern_id_docname" },
                                     { "REDMON_DOCNAME=" }, 1, "54321", "TEST: '54321'", { "ps2ascii" });
    // The expected id follows the -extern_id_encodednumbers option for this job; the stream scan
    // finds it, so no Ghostscript run is expected.
    cases["encoded numbers"] = makeCase(postScript("(ID:BAJabcJ) show"),
                                 pattern + test + QStringList { "-extern_id_encodednumbers" }, {}, 1, "109abc9",
                                 "TEST: '109abc9'", {});
    cases["encoded numbers, pdf"] = makeCase(postScript(hex("ID:") + " show " + hex("CDEx") + " show"),
                                      pattern + test + QStringList { "-extern_id_encodednumbers" }, {}, 1, "234x",
                                      "TEST: '234x'", { "ps2ascii", "pdfwrite" }, true);
    // -extern_id_required fails the job with a message when no search finds an id, after every
    // search has run.
    cases["required, missing"] = makeCase(postScript(noId), pattern + open + QStringList { "-extern_id_required" }, {}, 1, "",
                                   "Ne najdem id dokumenta!", { "ps2ascii", "pdfwrite" }, true);
    cases["required, in the pdf"] = makeCase(postScript(inPdfOnly), pattern + open + QStringList { "-extern_id_required" }, {},
                                      0, "67890", "", { "ps2ascii", "pdfwrite" }, true);
    // Every search runs and none finds anything; the test message quotes the empty id.
    cases["test, no id"] = makeCase(postScript(noId), pattern + test, {}, 1, "", "TEST: ''", { "ps2ascii", "pdfwrite" }, true);
    // The text searches end the id at ")" as the stream scan does.
    const QStringList docId { "-extern_id_pattern", "DOCID(" };
    cases["text extraction, id ends at )"] = makeCase(postScript(hex("DOCID(4711) rest") + " show"), docId + test, {}, 1,
                                                      "4711", "TEST: '4711'", { "ps2ascii" });
    cases["pdf, id ends at )"] = makeCase(postScript(hex("DOC") + " show " + hex("ID(4711)x") + " show"), docId + test,
                                          {}, 1, "4711", "TEST: '4711'", { "ps2ascii", "pdfwrite" }, true);
    // The text search ends Ghostscript once the id is settled: a job that never ends still gives its id.
    cases["text extraction, endless job"] = makeCase(postScript(byExtraction + " showpage\n{} loop"), pattern + test, {},
                                                     1, "54321", "TEST: '54321'", { "ps2ascii" });
    // Without -extern_id_pattern no search runs, and the id is empty.
    cases["no pattern"] = makeCase(postScript("(ID:12345) show"), test, {}, 1, "", "TEST: ''", {});
    // With a missing Ghostscript both Ghostscript searches fail and the id stays empty; nothing is
    // recorded because the wrapper is not used.
    cases["no ghostscript"] = makeCase(postScript(byExtraction), pattern + test, {}, 1, "", "TEST: ''", {}, true,
                                "/no/such/gs");

    // Each case gets its own temporary directory; all the jobs start here and run side by side
    // until jobs() waits for each one.
    for (auto &entry : cases) {
        Running &running = m_running[entry.first];
        running.wanted = entry.second;
        QVERIFY(running.makeTempDir(QStringLiteral("temp dir")));
        running.runsFile = running.dir->filePath(QStringLiteral("gs-runs.txt"));
        const Case &wanted = running.wanted;
        const QString gsPath = wanted.gsPath.isEmpty() ? m_qsRecorder : wanted.gsPath;
        QStringList program { "-gspath", gsPath };
        // The ini gives gsPath and -ini takes the place of -gspath, so the wrapper can only come
        // from the ini.
        if (wanted.bGsFromIni) {
            const QString ini = running.dir->filePath(QStringLiteral("program.ini"));
            QVERIFY(TestSupport::writeFile(ini, "gsPath=" + gsPath.toUtf8() + "\n"));
            program = QStringList { "-ini", ini };
        }
        // GS_RECORD tells the wrapper where to append; the space in REDMON_USER turns into the
        // underscore of the output names checked in jobs().
        QStringList environment { "LC_ALL=C.UTF-8", "REDMON_USER=Ana Kos", "GS_RECORD=" + running.runsFile };
        if (wanted.bFrozenClock) {
            QVERIFY2(QFile::exists(s_qsFakeTime), "faketime is not installed");
            // The sanitizer runtime need not come first for this run.
            const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
            // FAKETIME stops the wall clock while monotonic time keeps running; the ASan option is
            // added to any ASAN_OPTIONS already set, after a colon.
            environment << "LD_PRELOAD=" + s_qsFakeTime << "FAKETIME=2024-03-01 10:00:00"
                        << "FAKETIME_DONT_FAKE_MONOTONIC=1"
                        << "ASAN_OPTIONS=" + asan + (asan.isEmpty() ? "" : ":") + "verify_asan_link_order=0";
        }
        // 90 s limit for each job.
        running.start(program + wanted.arguments, TestSupport::jobEnvironment(environment + wanted.environment),
                      wanted.job, 90000);
    }
}

void TestExternId::jobs_data()
{
    // One row per entry of m_running, named after its case.
    TestSupport::addJobRows(m_running);
}

void TestExternId::jobs()
{
    QFETCH(QString, name);
    Running &running = m_running.at(name);
    const Case &wanted = running.wanted;
    // Waits for this case's job to end.
    const ProgramRun run = running.run.get();
    QVERIFY(run.finished);
    const QString log = running.logUtf8();
    QVERIFY2(run.exitCode == wanted.exitCode, qPrintable(log.right(3000)));

    // Every case's final id, empty where none was found, must appear in the log line that ends the
    // search.
    QVERIFY2(log.contains(QStringLiteral("Spoolgrab::findExternId(): end, extern id= \"%1\"\n").arg(wanted.id)),
             qPrintable(log.right(3000)));
    if (wanted.message.isEmpty()) {
        // A successful job must quit at once; a failing one must show its message as a warning in
        // the log and on a line of stderr.
        QVERIFY2(running.quitAtOnce(), "a successful job quits at once");
    } else {
        QVERIFY(log.contains(QStringLiteral("[Warning] %1\n").arg(wanted.message)));
        QVERIFY(QString::fromUtf8(run.standardError).contains(wanted.message + QLatin1Char('\n')));
    }
    // The Ghostscript runs must match in kind and in order.
    QCOMPARE(recordedRuns(running.runsFile), wanted.runs);
    // The PDF search runs exactly in the cases that set bPdfSearch.
    QCOMPARE(log.contains(QLatin1String("Spoolgrab::findExternIdPdf(): begin")), wanted.bPdfSearch);

    // The output names end with the user name, its space turned into an underscore.
    const QStringList pdfs = running.files("spoolgrab_*_Ana_Kos.pdf");
    if (name == "pdf") {
        // The output is the search PDF, moved.
        QCOMPARE(pdfs.size(), 1);
        QCOMPARE(TestSupport::readFile(running.tempDir + QLatin1Char('/') + pdfs.first()).left(5), QByteArray("%PDF-"));
        // The log shows the conversion's PDF path inside the job's temporary directory.
        QVERIFY(log.contains(QLatin1String("Spoolgrab::convertps(): m_qsPdfFilePath= \"") + running.tempDir));
    } else if (name == "pdf, tiff") {
        QCOMPARE(pdfs.size(), 1);
        // The single match holds TIFF data, not PDF.
        QCOMPARE(TestSupport::readFile(running.tempDir + QLatin1Char('/') + pdfs.first()).left(4),
                 QByteArray("II*\0", 4));
    } else if (name == "pdf, tiff, same time stamp") {
        // With -debug the search PDF stays beside the TIFF output.
        QCOMPARE(pdfs.size(), 2);
        QStringList heads;
        for (const QString &pdf : pdfs)
            heads << QString::fromLatin1(TestSupport::readFile(running.tempDir + QLatin1Char('/') + pdf).left(4).toHex());
        heads.sort();
        // Sorted hex of the first four bytes of both files, so their order in the listing does not
        // matter; one is a PDF and one a TIFF.
        QCOMPARE(heads, (QStringList { "25504446", "49492a00" }));
    } else if (name == "text extraction, endless job") {
        QVERIFY(log.contains(QLatin1String("Spoolgrab::findExternId(): end true extern id= \"54321\"")));
        // The job never ends, so only a settled result can have stopped the search.
        QVERIFY2(log.contains(QLatin1String("scanProcessOutput(): result settled after")),
                 "the text search waited for the end of the job");
    } else if (name == "no ghostscript") {
        // The launch failure of the text extraction is logged, and the PDF search then finds no
        // file to load.
        QVERIFY(log.contains(QLatin1String("[Warning] Spoolgrab::findExternId(): failed to launch \"/no/such/gs\"")));
        QVERIFY(log.contains(QLatin1String("[Warning] Spoolgrab::findExternIdPdf(): failed to load from pdf file=")));
    }
}

void TestExternId::ps2AsciiPrintsShownStrings()
{
    // ps2ascii.ps is taken from beside the built binary; the test fails if it is not there.
    const QString ps2ascii = QFileInfo(TestSupport::spoolgrabBinary()).dir().filePath(QStringLiteral("ps2ascii.ps"));
    QVERIFY2(QFile::exists(ps2ascii), "ps2ascii.ps does not lie beside the program");
    const QString job = m_dir.filePath(QStringLiteral("operators.ps"));
    // Each show-family operator prints its own name; the hex string must print as Hi; "moved"
    // shows only if the current point has gone past 72; and the last show runs after showpage with
    // no current point.
    QVERIFY(TestSupport::writeFile(job, postScript("(show) show 1 0 (ashow) ashow 0 0 32 (widthshow) widthshow\n"
                                                   "0 0 32 1 0 (awidthshow) awidthshow {pop pop} (kshow) kshow\n"
                                                   "(xshow) [1 2 3 4 5] xshow (yshow) [1 2 3 4 5] yshow\n"
                                                   "{pop pop pop} (cshow) cshow <4869> show\n"
                                                   "currentpoint pop 72 gt { (moved) show } if\n"
                                                   "showpage (no current point) show")));
    const QString output = gsOutput(ps2ascii, job);
    // Each expected string must stand on a line of its own in the output.
    for (const char *line : { "\nshow\n", "\nashow\n", "\nwidthshow\n", "\nawidthshow\n", "\nkshow\n", "\nxshow\n",
                              "\nyshow\n", "\ncshow\n", "\nHi\n", "\nmoved\n", "\nno current point\n" })
        QVERIFY2(output.contains(QLatin1String(line)), qPrintable(output.right(2000)));
}

void TestExternId::ps2AsciiLeavesSystemdictClosed()
{
    const QString ps2ascii = QFileInfo(TestSupport::spoolgrabBinary()).dir().filePath(QStringLiteral("ps2ascii.ps"));
    const QString job = m_dir.filePath(QStringLiteral("tamper.ps"));
    // The job tries to replace show in systemdict: this must fail with invalidaccess, and the show
    // that follows must not run the replacement.
    QVERIFY(TestSupport::writeFile(job, postScript("(before) show systemdict /show { pop (tampered) print } put\n"
                                                   "(after) show")));
    const QString output = gsOutput(ps2ascii, job);
    QVERIFY2(output.contains(QLatin1String("\nbefore\n")), qPrintable(output.right(2000)));
    QVERIFY(output.contains(QLatin1String("invalidaccess")));
    QVERIFY(!output.contains(QLatin1String("tampered")));
}

QTEST_GUILESS_MAIN(TestExternId)
#include "tst_externid.moc"
