// The SQL proxy tunnel against a direct connection to the same PostgreSQL server, in one run: 1 M
// rows read, one 100 MB value read and written, 2000 "select 1" round trips; through the tunnel
// with deflate off and on, and through a plain Python TCP relay (the proxy stand-in is Python:
// the relay shows what such a loop costs by itself). Each measurement runs in a child process of
// its own, which reports its time and its peak resident memory.
// Usage: bench_sqlproxy [rounds]

#include "database.h"
#include "peers/peerprocess.h"
#include "sqlproxyclient.h"
#include "sqlproxytunnelsupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

using namespace TunnelTest;

namespace {

// The rows workload expects exactly this many rows back. Each md5 digest is 32 hex characters, so
// the text total it checks is 32,000,000 characters.
const int s_iRows = 1000000;
// Also the divisor for the per-round-trip overhead printed after the roundtrips line. For example,
// 2000 trips taking 0.4 s longer than direct give 0.2 ms each.
const int s_iRoundTrips = 2000;
// 104,857,600 characters. main fills row 1 with 104857600 / 32 = 3,276,800 digests, so read100
// finds exactly this length.
const int s_iValueSize = 100 * 1024 * 1024;

// Sets the order of the table rows. Any name other than the first three runs the round-trip loop
// in runWorkload.
const QStringList s_qslWorkloads { "rows", "read100", "write100", "roundtrips" };

// ru_maxrss of the calling process, in kilobytes on Linux. Each measurement is a child of its own,
// so this is the peak of that one workload.
long peakRssKb()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// One workload on a connection; false when it did not do what it should.
bool runWorkload(const QString &p_qsWorkload, QSqlDatabase &p_db)
{
    QSqlQuery query(p_db);
    // In forward-only mode Qt need not keep rows it has already passed, so memory stays small
    // while iterating the million rows.
    query.setForwardOnly(true);
    if (p_qsWorkload == QLatin1String("rows")) {
        if (!query.exec(QStringLiteral("select i, md5(i::text) from generate_series(1, %1) i").arg(s_iRows)))
            return false;
        qint64 iChars = 0;
        int iCount = 0;
        while (query.next()) {
            iChars += query.value(1).toString().size();
            ++iCount;
        }
        // Both totals must match. A short result or a truncated text fails the workload, and the
        // child then prints an error instead of a time.
        return iCount == s_iRows && iChars == qint64(s_iRows) * 32;
    }
    if (p_qsWorkload == QLatin1String("read100"))
        return query.exec(QStringLiteral("select data from texts where id = 1")) && query.next()
                && query.value(0).toString().size() == s_iValueSize;
    if (p_qsWorkload == QLatin1String("write100")) {
        // Built after the timer has started, so allocating the 100 MiB string counts toward
        // write100's time.
        const QString qsValue(s_iValueSize, QLatin1Char('w'));
        if (!query.prepare(QStringLiteral("insert into texts (id, data) values (2, ?)")))
            return false;
        query.addBindValue(qsValue);
        const bool bInserted = query.exec();
        // The delete runs only after a successful insert, which frees id 2 for the next round.
        return bInserted && query.exec(QStringLiteral("delete from texts where id = 2"));
    }
    // Reached by any workload name not matched above. Each "select 1" must both execute and return
    // its row.
    for (int i = 0; i < s_iRoundTrips; ++i) {
        if (!query.exec(QStringLiteral("select 1")) || !query.next())
            return false;
    }
    return true;
}

int runChild(const QString &p_qsWorkload, const QString &p_qsUrl)
{
    // Silences every Qt message in the child, so its standard output holds only the one line that
    // measure parses.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    bool bOk = false;
    QSqlDatabase db = Database::openByUrl(p_qsUrl, &bOk);
    if (!bOk) {
        std::printf("error %s\n", qPrintable(Database::lastError()));
        return 1;
    }
    QElapsedTimer timer;
    timer.start();
    if (!runWorkload(p_qsWorkload, db)) {
        std::printf("error workload\n");
        return 1;
    }
    // The format is fixed, e.g. "elapsed_ms 1234 rss_kb 56789". measure splits it on spaces and
    // reads words 1 and 3.
    std::printf("elapsed_ms %lld rss_kb %ld\n", timer.elapsed(), peakRssKb());
    return 0;
}

struct Result
{
    double seconds = 0;
    long rssKb = 0;
};

// The median time and the largest peak memory of the rounds.
Result measure(const QString &p_qsWorkload, const QString &p_qsUrl, int p_iRounds)
{
    QList<double> times;
    Result result;
    for (int i = 0; i < p_iRounds; ++i) {
        QProcess child;
        // Starts this same program with "--run", which sends main to runChild. Each round is
        // therefore a fresh process with its own memory peak.
        child.start(QCoreApplication::applicationFilePath(), { "--run", p_qsWorkload, p_qsUrl });
        // -1 waits with no time limit, so a hung child stalls the whole benchmark.
        child.waitForFinished(-1);
        const QStringList words = QString::fromLatin1(child.readAllStandardOutput()).split(QLatin1Char(' '));
        // A single failed round abandons the workload. The zero Result prints 0 s, and ratio()
        // shows 0 for it.
        if (words.value(0) != QLatin1String("elapsed_ms")) {
            std::fprintf(stderr, "%s failed: %s\n", qPrintable(p_qsWorkload), qPrintable(words.join(' ')));
            return Result();
        }
        times << words.value(1).toDouble() / 1000.0;
        // trimmed removes the newline after the kilobyte count. Memory is the largest value over
        // all rounds, not the median.
        result.rssKb = std::max(result.rssKb, words.value(3).trimmed().toLong());
    }
    std::sort(times.begin(), times.end());
    // Upper median: index 1 of the sorted times with 3 rounds, index 2 with 4 rounds.
    result.seconds = times.at(times.size() / 2);
    return result;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Child mode, with exactly "--run <workload> <url>" as measure passes them.
    if (argc == 4 && qstrcmp(argv[1], "--run") == 0)
        return runChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    qInstallMessageHandler([](QtMsgType p_type, const QMessageLogContext &, const QString &p_qsText) {
        if (p_type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(p_qsText));
    });
    // Rounds come from the first argument, at least 1; text that is not a number gives atoi 0 and
    // thus 1. The default is 3.
    const int iRounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;

    ProxyBed bed;
    if (!bed.start()) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(bed.errorString()));
        return 1;
    }
    // The children's program path is their own.
    bed.peer().set({ { "program", QJsonValue() } });
    // Concatenates 3,276,800 digests of 32 characters each into row 1, exactly s_iValueSize
    // characters, which is what read100 checks.
    if (!bed.postgres().psql(s_qsDbName, QStringLiteral("insert into texts (id, data) select 1, string_agg(md5(i::text), '') "
                                                        "from generate_series(1, %1) i").arg(s_iValueSize / 32))) {
        std::fprintf(stderr, "no value: %s\n", qPrintable(bed.postgres().errorString()));
        return 1;
    }
    Peers::PeerProcess relay;
    if (!relay.start(Peers::systemPython(),
                     { QStringLiteral(TESTS_SOURCE_DIR "/../bench/tcprelay.py"), bed.postgres().host(),
                       QString::number(bed.postgres().port()) },
                     QStringLiteral("READY"))) {
        std::fprintf(stderr, "the relay did not start\n");
        return 1;
    }
    // The relay's first start line carries its port as the second space-separated word, which is
    // used as text.
    const QString qsRelayPort = relay.startLines().value(0).section(QLatin1Char(' '), 1);
    const QString qsDirect = QStringLiteral("postgresql://%1:%2@127.0.0.1:%3/%4")
                                     .arg(s_qsDbUser, ProxyBed::hexOfCipher(s_qsDbPassword))
                                     .arg(bed.postgres().port())
                                     .arg(s_qsDbName);
    // Replaces only the ":port/" part with the relay's port, so user, password and database stay
    // the same as direct.
    const QString qsRelay = QString(qsDirect).replace(QStringLiteral(":%1/").arg(bed.postgres().port()),
                                                      QStringLiteral(":%1/").arg(qsRelayPort));
    const QString qsTunnel = bed.urlText(QStringLiteral("bench"));

    std::printf("SQL proxy tunnel against a direct connection, median of %d rounds; ratio = direct time / time\n",
                iRounds);
    std::printf("%-11s %9s | %9s %6s | %9s %6s | %9s %6s | peak RSS MB direct / tunnel / deflate\n", "workload",
                "direct s", "relay s", "ratio", "tunnel s", "ratio", "deflate s", "ratio");
    for (const QString &qsWorkload : s_qslWorkloads) {
        const Result direct = measure(qsWorkload, qsDirect, iRounds);
        const Result relayed = measure(qsWorkload, qsRelay, iRounds);
        // Both tunnel columns use the same URL; only the peer's deflate setting differs between
        // the two measurements.
        bed.peer().set({ { "deflate", false } });
        const Result tunnel = measure(qsWorkload, qsTunnel, iRounds);
        bed.peer().set({ { "deflate", true } });
        const Result deflate = measure(qsWorkload, qsTunnel, iRounds);
        // A value above 1 means faster than direct. A failed measurement (0 s) shows 0 instead of
        // dividing by zero.
        auto ratio = [&](const Result &p_result) { return p_result.seconds > 0 ? direct.seconds / p_result.seconds : 0; };
        std::printf("%-11s %9.3f | %9.3f %6.2f | %9.3f %6.2f | %9.3f %6.2f | %.0f / %.0f / %.0f\n",
                    qPrintable(qsWorkload), direct.seconds, relayed.seconds, ratio(relayed), tunnel.seconds,
                    ratio(tunnel), deflate.seconds, ratio(deflate), direct.rssKb / 1024.0, tunnel.rssKb / 1024.0,
                    deflate.rssKb / 1024.0);
        // Difference of the median times in ms, divided by the 2000 trips.
        if (qsWorkload == QLatin1String("roundtrips"))
            std::printf("%-11s overhead per round trip: relay %.3f ms, tunnel %.3f ms, deflate %.3f ms\n", "",
                        (relayed.seconds - direct.seconds) * 1000 / s_iRoundTrips,
                        (tunnel.seconds - direct.seconds) * 1000 / s_iRoundTrips,
                        (deflate.seconds - direct.seconds) * 1000 / s_iRoundTrips);
    }
    return 0;
}
