// Reads and writes a generated JSON document of about 20 MB with JsonReader and JsonWriter and,
// in the same run, with QJsonDocument, and prints how fast ours is against Qt's.

#include "jsonreader.h"
#include "jsonwriter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QVariant>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// document() adds records until the compact text reaches at least this many bytes.
const int s_iTargetBytes = 20 * 1024 * 1024;
// An odd count gives a true middle value in medianMs.
const int s_iRuns = 3;

// Drops debug messages and prints all others to standard error.
void dropDebug(QtMsgType p_type, const QMessageLogContext &, const QString &p_qsMessage)
{
    if (p_type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(p_qsMessage));
}

// One record as a service might send it: numbers, texts with escapes and non-ASCII letters,
// flags, nulls and small nested lists and maps.
QVariant record(int p_iIndex)
{
    QVariantList tags;
    // One to four tags: index 0 gets 1, index 3 gets 4, and index 4 starts again at 1.
    for (int i = 0; i < 1 + p_iIndex % 4; ++i)
        tags << QStringLiteral("tag-%1").arg((p_iIndex * 7 + i) % 50);
    QVariantList values;
    for (int i = 0; i < 6; ++i)
        values << (p_iIndex * 31 + i * 17) % 100000;
    return QVariantMap {
        { "id", p_iIndex },
        { "name", QStringLiteral("Dokument \u0161t. %1 \"%2\"\n\tžrebec/čaj").arg(p_iIndex).arg(p_iIndex % 97) },
        { "score", (p_iIndex % 1000) / 8.0 + 0.125 },
        { "active", p_iIndex % 3 == 0 },
        { "owner", p_iIndex % 5 == 0 ? QVariant() : QVariant(QStringLiteral("user%1@example.com").arg(p_iIndex % 300)) },
        { "tags", tags },
        { "detail", QVariantMap { { "values", values }, { "path", QStringLiteral("C:\\spool\\%1.pdf").arg(p_iIndex) },
                                  { "ratio", p_iIndex / 3.0 } } },
    };
}

QByteArray document()
{
    QVariantList records;
    QByteArray json;
    // First guess; each pass scales it by how far the text falls short.
    int count = 20000;
    for (;;) {
        // Records already built are kept and only new indices are appended, so each record's index
        // equals its position.
        while (records.size() < count)
            records << record(records.size());
        json = QJsonDocument::fromVariant(QVariantMap { { "records", records } }).toJson(QJsonDocument::Compact);
        if (json.size() >= s_iTargetBytes)
            return json;
        // Scales by the shortfall plus a margin of 100. For example, 20000 records giving 10 MiB
        // lead to 40100; the loop then rebuilds and checks again.
        count = int(qint64(count) * s_iTargetBytes / json.size()) + 100;
    }
}

// The median time of the runs, in milliseconds. The result of each run is kept in p_pResult,
// and the previous one is freed outside the timed part.
template <typename Result>
double medianMs(const std::function<Result()> &p_run, Result *p_pResult)
{
    std::vector<double> times;
    for (int i = 0; i < s_iRuns; ++i) {
        *p_pResult = Result();
        QElapsedTimer timer;
        timer.start();
        Result result = p_run();
        // The time is read before the move, so only p_run's own work counts; nanoseconds / 1e6
        // gives fractional milliseconds.
        times.push_back(timer.nsecsElapsed() / 1e6);
        *p_pResult = std::move(result);
    }
    std::sort(times.begin(), times.end());
    // Middle of the sorted times: with 3 runs, the second fastest.
    return times[times.size() / 2];
}

void report(const char *p_pWhat, double p_dOursMs, double p_dQtMs)
{
    // A ratio above 1 means ours took less time than Qt's.
    std::printf("%-50s ours %8.1f ms   Qt %8.1f ms   ratio Qt/ours %.2f\n", p_pWhat, p_dOursMs, p_dQtMs,
                p_dQtMs / p_dOursMs);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    qInstallMessageHandler(dropDebug);
    const QByteArray json = document();
    // Decoded once, outside any timing. The second read therefore times parsing alone, while the
    // first also times the UTF-8 decoding.
    const QString text = QString::fromUtf8(json);
    std::printf("document: %.1f MB of UTF-8, %d runs each, median times; a ratio of 1 or more meets the target\n",
                json.size() / 1048576.0, s_iRuns);

    QVariant ours;
    QVariant qt;
    bool bOk = false;
    // Every run of ours overwrites bOk, so the check below sees the last parse of the pre-decoded
    // text.
    const double readOurs = medianMs<QVariant>([&] { return JsonReader::parse(QString::fromUtf8(json), &bOk); }, &ours);
    const double readOursText = medianMs<QVariant>([&] { return JsonReader::parse(text, &bOk); }, &ours);
    const double readQt = medianMs<QVariant>([&] { return QJsonDocument::fromJson(json).toVariant(); }, &qt);
    // Compares only the record counts of the two trees, not their contents.
    if (!bOk || ours.toMap().value("records").toList().size() != qt.toMap().value("records").toList().size()) {
        std::fprintf(stderr, "the two readers disagree\n");
        return 1;
    }
    report("read: UTF-8 bytes to a variant tree", readOurs, readQt);
    report("read: text to a variant tree (ours)", readOursText, readQt);

    QString written;
    QByteArray qtWritten;
    QByteArray writtenUtf8;
    const double writeOurs = medianMs<QString>([&] { return JsonWriter::toString(ours); }, &written);
    // Our writer plus UTF-8 encoding, so its output is bytes like Qt's.
    const double writeOursUtf8 = medianMs<QByteArray>([&] { return JsonWriter::toString(ours).toUtf8(); }, &writtenUtf8);
    const double writeQt = medianMs<QByteArray>(
            [&] { return QJsonDocument::fromVariant(ours).toJson(QJsonDocument::Compact); }, &qtWritten);
    // Built once outside timing, so writeQtDocument times toJson alone, while writeQt also
    // includes the conversion from the variant tree.
    const QJsonDocument qtDocument = QJsonDocument::fromVariant(ours);
    const double writeQtDocument =
            medianMs<QByteArray>([&] { return qtDocument.toJson(QJsonDocument::Compact); }, &qtWritten);
    report("write: variant tree to text (ours)", writeOurs, writeQt);
    report("write: variant tree to UTF-8 bytes", writeOursUtf8, writeQt);
    report("write: UTF-8 bytes against toJson alone", writeOursUtf8, writeQtDocument);
    // Exits with 1 when any of the kept outputs is empty.
    return written.isEmpty() || writtenUtf8.isEmpty() || qtWritten.isEmpty() ? 1 : 0;
}
