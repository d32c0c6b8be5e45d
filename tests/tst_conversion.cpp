// The Ghostscript conversion through the real program, with real Ghostscript: formats, page
// counts, failures, clean-up, paths with blanks and the quit delay of the tray.

#include "jobrun.h"
#include "testsupport.h"

#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <map>

using TestSupport::ProgramRun;
using Job = TestSupport::JobRun;

namespace {

QByteArray pagesJob(int p_iPages)
{
    QByteArray job = "%!PS-Adobe-3.0\n/Helvetica findfont 24 scalefont setfont\n";
    for (int page = 1; page <= p_iPages; ++page)
        job += "72 720 moveto (Page " + QByteArray::number(page) + " of the job) show showpage\n";
    return job;
}

QByteArray commandOutput(const QString &p_qsProgram, const QStringList &p_qslArguments)
{
    QProcess process;
    process.start(p_qsProgram, p_qslArguments);
    process.waitForFinished(30000);
    return process.readAllStandardOutput();
}

int pdfPageCount(const QString &p_qsPath)
{
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("Pages:\\s+(\\d+)"))
                                                  .match(QString::fromLatin1(commandOutput("pdfinfo", { p_qsPath })));
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// Page 4 of 5 raises a PostScript error: Ghostscript has written the first three pages when it
// fails. p_qbaOnPage1 is drawn on the first page.
QByteArray errorOnPage4Job(const QByteArray &p_qbaOnPage1 = QByteArray())
{
    QByteArray job = pagesJob(3);
    job.replace("(Page 1 of the job) show", "(Page 1 of the job) show " + p_qbaOnPage1);
    job += "72 720 moveto (Page 4) show nosuchoperator showpage\n72 720 moveto (Page 5) show showpage\n";
    return job;
}

// Five pages of halftoned grey: each a large TIFF page.
QByteArray greyPagesJob()
{
    return "%!PS\n/p { 0 0 moveto 600 0 rlineto 0 800 rlineto -600 0 rlineto closepath 0.5 setgray fill showpage } def\n"
           "p p p p p\n";
}

int tiffPageCount(const QString &p_qsPath)
{
    return QString::fromLatin1(commandOutput("tiffinfo", { p_qsPath })).count(QLatin1String("TIFF Directory at offset"));
}

} // namespace

class TestConversion : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void pdf();
    void tiff();
    void programCannotStart();
    void singleJob_data();
    void singleJob();
    void failedRunIsAFailedConversion_data();
    void failedRunIsAFailedConversion();

private:
    Job start(const QStringList &p_qslArguments, const QByteArray &p_qbaJob, const QString &p_qsUser = "Ana Kos");

    QString m_qsGs;
    Job m_pdf;
    Job m_tiff;
    Job m_cannotStart;
    QTemporaryDir m_iniDir;
    std::map<QString, Job> m_singleJobs;
    std::map<QString, Job> m_failedRuns;
};

Job TestConversion::start(const QStringList &p_qslArguments, const QByteArray &p_qbaJob, const QString &p_qsUser)
{
    Job job;
    job.makeTempDir(QStringLiteral("temp dir with blanks"));
    job.start(p_qslArguments, TestSupport::jobEnvironment({ "REDMON_USER=" + p_qsUser }), p_qbaJob, 90000);
    return job;
}

// All jobs run at once; each test looks at its own.
void TestConversion::initTestCase()
{
    m_qsGs = QStandardPaths::findExecutable(QStringLiteral("gs"));
    QVERIFY2(!m_qsGs.isEmpty(), "Ghostscript is not installed");
    // "-open" under the offscreen platform hands nothing to a viewer and keeps the output on disk.
    m_pdf = start({ "-gspath", m_qsGs, "-format", "pdf", "-open" }, pagesJob(3));
    m_tiff = start({ "-gspath", m_qsGs, "-open" }, pagesJob(3));
    m_cannotStart = start({ "-gspath", "/no/such/gs", "-format", "pdf", "-open" }, pagesJob(1));
    m_singleJobs["no program named"] =
            start({ "-ini", m_iniDir.filePath(QStringLiteral("missing.ini")), "-format", "pdf", "-open" }, pagesJob(1));
    // The build writes spoolgrab.ini beside the program with the Ghostscript it found.
    m_singleJobs["program from the built ini"] = start({ "-format", "pdf", "-open" }, pagesJob(2));
    const QString ini = m_iniDir.filePath(QStringLiteral("program.ini"));
    QVERIFY(TestSupport::writeFile(ini, "# program settings\ngsPath=" + m_qsGs.toUtf8() + "\n"));
    m_singleJobs["program from ini"] = start({ "-ini", ini, "-format", "pdf", "-open" }, pagesJob(2));
    m_singleJobs["debug keeps files"] = start({ "-gspath", "/no/such/gs", "-debug" }, pagesJob(1));
    m_singleJobs["unknown format"] = start({ "-gspath", m_qsGs, "-format", "PDF", "-open" }, pagesJob(1));

    const QStringList gs { "-gspath", m_qsGs, "-open" };
    m_failedRuns["pdf, error on page 4"] = start(gs + QStringList { "-format", "pdf" }, errorOnPage4Job());
    m_failedRuns["tiff, error on page 4"] = start(gs, errorOnPage4Job());
    m_failedRuns["tiff, error on page 4, debug"] = start(gs + QStringList { "-debug" }, errorOnPage4Job());
    // The id stands on page 1 of the search PDF, which the error on page 4 leaves unfinished. Two
    // strings: the text extraction sees a blank between pattern and id, the PDF one text item.
    m_failedRuns["pdf, search PDF failed"] =
            start(gs + QStringList { "-format", "pdf", "-extern_id_pattern", "ID:" },
                  errorOnPage4Job("<" + QByteArray("ID:").toHex() + "> show <" + QByteArray("4711").toHex() + "> show"));
    Job &fullDisk = m_failedRuns["tiff, disk full"];
    QVERIFY(fullDisk.makeTempDir(QStringLiteral("temp")));
    fullDisk.startOnSmallDisk(64, gs, TestSupport::jobEnvironment({ "REDMON_USER=Ana Kos" }), greyPagesJob(), 90000);
}

void TestConversion::pdf()
{
    const ProgramRun run = m_pdf.run.get();
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(m_pdf.quitAtOnce(), "a successful job quits at once");
    QVERIFY(m_pdf.files("*.ps").isEmpty());
    const QString output = m_pdf.path("spoolgrab_*_Ana_Kos.pdf");
    QCOMPARE(TestSupport::readFile(output).left(5), QByteArray("%PDF-"));
    QCOMPARE(pdfPageCount(output), 3);
    const QString log = m_pdf.log();
    QVERIFY(log.contains(QStringLiteral("\"-sDEVICE=pdfwrite\", \"-sOutputFile=%1\", \"-r300\", \"-f\", \"%2\") 0\n")
                                 .arg(output, QString(output).replace(QLatin1String(".pdf"), QLatin1String(".ps")))));
    QVERIFY(log.contains(QLatin1String("Spoolgrab::runApp(): millisecondsTimeoutHint 0")));
}

void TestConversion::tiff()
{
    const ProgramRun run = m_tiff.run.get();
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    const QString output = m_tiff.path("spoolgrab_*.pdf");
    QVERIFY(!m_tiff.files("spoolgrab_*.pdf").isEmpty());
    const QByteArray header = TestSupport::readFile(output).left(4);
    QVERIFY2(header == QByteArray("II*\0", 4) || header == QByteArray("MM\0*", 4), header.toHex().constData());
    QCOMPARE(tiffPageCount(output), 3);
    QVERIFY(m_tiff.log().contains(QLatin1String("\"-sDEVICE=tiffpack\"")));
}

void TestConversion::programCannotStart()
{
    const ProgramRun run = m_cannotStart.run.get();
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(m_cannotStart.quitAtOnce(), "without a tray the failure ends the job at once");
    QVERIFY(run.standardError.contains("Napaka pri pretvorbi!\n"));
    const QString log = m_cannotStart.log();
    QVERIFY(log.contains(QLatin1String("\"/no/such/gs\" (\"-dNOPAUSE\", \"-dBATCH\", \"-dSAFER\"")));
    QVERIFY(log.contains(QLatin1String(") -2\n")));
    QVERIFY(log.contains(QLatin1String("[Warning] :main(): gs conversion failed!!")));
    QVERIFY(log.contains(QLatin1String("[Warning] Napaka pri pretvorbi!")));
    QCOMPARE(QDir(m_cannotStart.tempDir).entryList(QDir::Files), QStringList { "spoolgrab.log" });
}

void TestConversion::singleJob_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("logTexts");
    QTest::addColumn<QStringList>("absentLogTexts");
    QTest::addColumn<int>("pdfPages");           // of the output; 0: none is looked at
    QTest::addColumn<QStringList>("keptFiles");  // patterns that match one file each
    QTest::addColumn<QStringList>("absentFiles");

    const QString qsFailed = QStringLiteral("[Warning] Napaka pri pretvorbi!");
    QTest::newRow("no program named") << "no program named" << 1
                                      << QStringList { "Spoolgrab::convertps(): \"\" (", qsFailed } << QStringList()
                                      << 0 << QStringList() << QStringList();
    QTest::newRow("program from ini") << "program from ini" << 0
                                      << QStringList { QStringLiteral("Spoolgrab::convertps(): \"%1\" (").arg(m_qsGs) }
                                      << QStringList() << 2 << QStringList() << QStringList();
    QTest::newRow("debug keeps files") << "debug keeps files" << 1 << QStringList() << QStringList() << 0
                                       << QStringList { "spoolgrab_*_Ana_Kos.ps", "spoolgrab_*_Ana_Kos.log" }
                                       << QStringList { "spoolgrab.log" };
    QTest::newRow("unknown format") << "unknown format" << 1
                                    << QStringList { "[Warning] :main(): unknown format \"PDF\"",
                                                     "[Warning] Neznan format PDF!" }
                                    << QStringList { "Spoolgrab::convertps(): convert from" } << 0 << QStringList()
                                    << QStringList();
    QTest::newRow("program from the built ini") << "program from the built ini" << 0 << QStringList() << QStringList()
                                                << 2 << QStringList() << QStringList();
}

// One job each: its exit code, the lines its log has and has not, the output's pages, and the
// files that stay in its temporary directory.
void TestConversion::singleJob()
{
    QFETCH(QString, name);
    QFETCH(int, exitCode);
    QFETCH(QStringList, logTexts);
    QFETCH(QStringList, absentLogTexts);
    QFETCH(int, pdfPages);
    QFETCH(QStringList, keptFiles);
    QFETCH(QStringList, absentFiles);

    const Job &job = m_singleJobs.at(name);
    const ProgramRun run = job.run.get();
    const QString log = job.log();
    QVERIFY2(run.exitCode == exitCode, qPrintable(QString::number(run.exitCode) + QLatin1Char('\n') + log.right(3000)));
    for (const QString &text : logTexts)
        QVERIFY2(log.contains(text), qPrintable(text));
    for (const QString &text : absentLogTexts)
        QVERIFY2(!log.contains(text), qPrintable(text));
    if (pdfPages)
        QCOMPARE(pdfPageCount(job.path("spoolgrab_*.pdf")), pdfPages);
    for (const QString &pattern : keptFiles)
        QCOMPARE(job.files(pattern).size(), 1);
    for (const QString &file : absentFiles)
        QVERIFY(!QFile::exists(job.tempDir + QLatin1Char('/') + file));
}

void TestConversion::failedRunIsAFailedConversion_data()
{
    TestSupport::addJobRows(m_failedRuns);
}

// A run that fails after some pages leaves a partial document: it is neither delivered nor kept.
void TestConversion::failedRunIsAFailedConversion()
{
    QFETCH(QString, name);
    const Job &job = m_failedRuns.at(name);
    const ProgramRun run = job.run.get();
    QVERIFY(run.finished);
    const QString log = job.log();
    QVERIFY2(run.exitCode == 1, qPrintable(log.right(3000)));
    QVERIFY2(log.contains(QLatin1String("[Warning] Napaka pri pretvorbi!")), qPrintable(log.right(3000)));
    QVERIFY2(job.files("*.pdf").isEmpty(), qPrintable(job.files("*").join(' ')));
    QCOMPARE(job.files("*.ps").size(), name.endsWith(QLatin1String("debug")) ? 1 : 0);
}

QTEST_GUILESS_MAIN(TestConversion)
#include "tst_conversion.moc"
