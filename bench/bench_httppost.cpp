// Posts a file with HttpClient (the socket transport) to a server on loopback TCP or on a local
// connection, and prints the time of each post and the peak resident memory of the process.
// Usage: bench_httppost tcp <port> <file> [rounds]
//        bench_httppost local <socket path> <file> [rounds]
// Run by bench/httppost.py, which compares it with curl against the same server.

#include "httpclient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>
#include <sys/resource.h>

namespace {

long peakResidentKb()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const QStringList args = app.arguments();
    if (args.size() < 4) {
        std::fprintf(stderr, "usage: bench_httppost tcp|local <port|path> <file> [rounds]\n");
        return 2;
    }
    const bool bLocal = args.at(1) == QLatin1String("local");
    const int rounds = args.size() > 4 ? args.at(4).toInt() : 1;

    HttpClient client;
    client.setUseNativeApi(false);
    if (bLocal)
        client.setHost(args.at(2), HttpClient::ConnectionModeLocalHttp);
    else
        client.setHost(QStringLiteral("127.0.0.1"), ushort(args.at(2).toUInt()));
    std::fprintf(stderr, "rss before the first post: %ld kB\n", peakResidentKb());

    for (int round = 0; round < rounds; ++round) {
        QFile file(args.at(3));
        if (!file.open(QIODevice::ReadOnly))
            return 3;
        QElapsedTimer timer;
        timer.start();
        const bool bOk = client.post(QStringLiteral("/bench"), &file);
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        if (!bOk || client.lastResponse().statusCode() != 200) {
            std::fprintf(stderr, "post failed: %s\n", qPrintable(client.errorString()));
            return 4;
        }
        std::printf("post %.4f\n", seconds);
        std::fflush(stdout);
    }
    std::printf("rss_kb %ld\n", peakResidentKb());
    return 0;
}
