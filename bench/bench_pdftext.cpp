// Times the text items of every page of a 100-page PDF (Mu::PdfDocument::textList, mode 3, no
// images) against mutool's structured-text output of the same file, both as fresh processes that
// open the file, and prints the ratio. Usage: bench_pdftext [rounds]
//
// The PDF is made first by Ghostscript from PostScript written here: 100 pages of 60 lines of
// running text in Times-Roman.

#include "pdfdocument.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

const int s_iPages = 100;
const int s_iLinesPerPage = 60;

QByteArray benchJob()
{
    static const char *const words[] = { "invoice", "total",  "amount", "customer", "delivery", "payment",
                                         "12.50",   "2024",   "order",  "number",   "ID:4711",  "account",
                                         "due,",    "date.",  "VAT",    "street",   "Ljubljana", "sum;" };
    const int wordCount = int(sizeof(words) / sizeof(words[0]));
    QByteArray job = "%!PS\n<< /PageSize [612 792] >> setpagedevice\n/Times-Roman findfont 10 scalefont setfont\n";
    quint32 state = 7;
    for (int page = 0; page < s_iPages; ++page) {
        for (int line = 0; line < s_iLinesPerPage; ++line) {
            QByteArray text;
            while (text.size() < 95) {
                state = state * 1103515245u + 12345u;
                text += QByteArray(words[(state >> 16) % wordCount]) + ' ';
            }
            job += "40 " + QByteArray::number(760 - line * 12) + " moveto (" + text.trimmed() + ") show\n";
        }
        job += "showpage\n";
    }
    return job;
}

// The measured work in a process of its own: load the file and take the items of every page.
int runTextList(const QString &p_qsPdf)
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const std::unique_ptr<Mu::PdfDocument> document(Mu::PdfDocument::loadFromFileS(p_qsPdf));
    if (!document)
        return 2;
    qint64 items = 0;
    for (int page = 0; page < document->pageCount(); ++page)
        items += document->textList(page, Mu::TextSplitWhiteSpace, false).size();
    std::printf("%lld\n", static_cast<long long>(items));
    return items > 0 ? 0 : 3;
}

// Milliseconds of one run of the program, or -1 when it failed; its output is dropped.
qint64 timeRun(const QString &p_qsProgram, const QStringList &p_qslArguments)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    process.start(p_qsProgram, p_qslArguments);
    if (!process.waitForFinished(300000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return -1;
    return timer.elapsed();
}

qint64 best(QList<qint64> p_times)
{
    std::sort(p_times.begin(), p_times.end());
    return p_times.isEmpty() ? -1 : p_times.first();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() == 3 && arguments.at(1) == QLatin1String("--run"))
        return runTextList(arguments.at(2));
    const int rounds = arguments.size() > 1 ? qMax(1, arguments.at(1).toInt()) : 5;

    QTemporaryDir dir;
    const QString job = dir.filePath(QStringLiteral("bench.ps"));
    const QString pdf = dir.filePath(QStringLiteral("bench.pdf"));
    const QString stext = dir.filePath(QStringLiteral("bench.stext"));
    QFile jobFile(job);
    if (!jobFile.open(QIODevice::WriteOnly) || jobFile.write(benchJob()) < 0)
        return 1;
    jobFile.close();
    if (QProcess::execute(QStringLiteral("gs"), { "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
                                                  "-sOutputFile=" + pdf, job })
        != 0) {
        std::fprintf(stderr, "Ghostscript could not make the PDF\n");
        return 1;
    }

    const QString self = QCoreApplication::applicationFilePath();
    const QStringList ours { "--run", pdf };
    const QStringList mutool { "draw", "-q", "-F", "stext", "-o", stext, pdf };
    QList<qint64> oursTimes;
    QList<qint64> mutoolTimes;
    // One unmeasured run each fills the file cache; then the two alternate.
    QProcess count;
    count.start(self, ours);
    count.waitForFinished(300000);
    std::printf("text items: %s", count.readAllStandardOutput().constData());
    timeRun(QStringLiteral("mutool"), mutool);
    for (int round = 0; round < rounds; ++round) {
        oursTimes << timeRun(self, ours);
        mutoolTimes << timeRun(QStringLiteral("mutool"), mutool);
    }
    if (oursTimes.contains(-1) || mutoolTimes.contains(-1)) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    const qint64 oursBest = best(oursTimes);
    const qint64 mutoolBest = qMax<qint64>(1, best(mutoolTimes));
    const double ratio = double(oursBest) / double(mutoolBest);
    std::printf("pages: %d, rounds: %d (best of each)\n", s_iPages, rounds);
    std::printf("Mu::PdfDocument::textList, all pages: %lld ms\n", static_cast<long long>(oursBest));
    std::printf("mutool draw -F stext, all pages:      %lld ms\n", static_cast<long long>(mutoolBest));
    std::printf("ratio: %.2f (target: at most 1.50) %s\n", ratio, ratio <= 1.5 ? "ok" : "SLOWER THAN TARGET");
    return 0;
}
