// Times HttpClient downloading or uploading a large body, through the native (WinHTTP) transport
// or the socket transport, and prints one line per round with its seconds.
// Usage: bench_httpclient native|socket get <url> [rounds]
//        bench_httpclient native|socket post <url> <file> [rounds]
// Run by bench/winhttp.py, which compares it with curl against the same servers.

#include "httpclient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QUrl>

#include <cstdio>

namespace {

// Takes the response body and keeps nothing, as curl -o /dev/null does.
class DiscardDevice : public QIODevice
{
public:
    DiscardDevice() { open(QIODevice::WriteOnly); }
    qint64 received() const { return m_iReceived; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64 p_iSize) override
    {
        m_iReceived += p_iSize;
        return p_iSize;
    }

private:
    qint64 m_iReceived = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const QStringList args = app.arguments();
    const bool bPost = args.value(2) == QLatin1String("post");
    if (args.size() < (bPost ? 5 : 4)) {
        std::fprintf(stderr,
                     "usage: bench_httpclient native|socket get <url> [rounds]\n"
                     "       bench_httpclient native|socket post <url> <file> [rounds]\n");
        return 2;
    }
    const QUrl url(args.at(3));
    const int rounds = qMax(1, args.value(bPost ? 5 : 4, QStringLiteral("1")).toInt());

    HttpClient client(url);
    client.setUseNativeApi(args.at(1) == QLatin1String("native"));
    for (int round = 0; round < rounds; ++round) {
        QFile file(bPost ? args.at(4) : QString());
        if (bPost && !file.open(QIODevice::ReadOnly))
            return 3;
        DiscardDevice target;
        QElapsedTimer timer;
        timer.start();
        const bool bOk = bPost ? client.post(url.path(), &file, &target) : client.get(url.path(), &target);
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        if (!bOk || client.lastResponse().statusCode() != 200) {
            std::fprintf(stderr, "request failed: %d %s\n", client.lastResponse().statusCode(),
                         qPrintable(client.errorString()));
            return 4;
        }
        std::printf("round %.4f %lld\n", seconds, target.received());
        std::fflush(stdout);
    }
    return 0;
}
