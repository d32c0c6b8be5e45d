// Makes one HttpClient request in a process of its own and prints its outcome as JSON, for the
// tests that need a fresh process: the WinHTTP library and its resolved entry points last for the
// life of a process, so a missing library, a library without one entry point, or a memory limit
// each get their own run.
//
// Usage: winhttp_probe <url> [--native|--socket] [--post <bytes>] [--preset-error <url>]
//                             [--memory-headroom <MiB>]
// Output: {"result", "error", "errorString", "status", "bodySize", "messages": [[type, text]...],
//          "winhttpLoaded"}; winhttpLoaded tells whether the library is mapped after the client is gone.

#include "httpclient.h"
#include "messagelog.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <cstdio>
#include <sys/resource.h>

namespace {

bool winHttpLoaded()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libwinhttp.dll.so");
}

qulonglong virtualSizeKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("VmSize:"))
            return line.mid(7).trimmed().split(' ').value(0).toULongLong();
    }
    return 0;
}

QJsonArray messageList(const TestSupport::MessageLog &p_log)
{
    QJsonArray list;
    const QList<TestSupport::MessageLog::Message> messages = p_log.messages();
    for (const TestSupport::MessageLog::Message &message : messages)
        list.append(QJsonArray { int(message.type), message.text });
    return list;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: winhttp_probe <url> [--native|--socket] [--post <bytes>] "
                             "[--preset-error <url>] [--memory-headroom <MiB>]\n");
        return 2;
    }
    const auto option = [&args](const char *p_pName) {
        const int index = args.indexOf(QLatin1String(p_pName));
        return index > 0 && index + 1 < args.size() ? args.at(index + 1) : QString();
    };
    const bool bNative = !args.contains(QStringLiteral("--socket"));
    const QString qsPost = option("--post");
    const QString qsPresetError = option("--preset-error");
    const QString qsHeadroom = option("--memory-headroom");

    QJsonObject outcome;
    {
        TestSupport::MessageLog log;
        HttpClient client;
        if (!qsPresetError.isEmpty()) {
            // A failed socket request leaves an error code and text behind.
            client.setUseNativeApi(false);
            client.get(QUrl(qsPresetError));
        }
        if (!qsHeadroom.isEmpty()) {
            // The address space in use now, and the headroom on top of it.
            const rlim_t limit = rlim_t(virtualSizeKb() + qsHeadroom.toULongLong() * 1024) * 1024;
            const rlimit bound { limit, limit };
            setrlimit(RLIMIT_AS, &bound);
        }
        client.setUseNativeApi(bNative);
        const QUrl url(args.at(1));
        const bool bResult = qsPost.isEmpty() ? client.get(url)
                                              : client.post(url, QByteArray(qsPost.toInt(), 'p'));
        outcome.insert(QStringLiteral("result"), bResult);
        outcome.insert(QStringLiteral("error"), client.error());
        outcome.insert(QStringLiteral("errorString"), client.errorString());
        outcome.insert(QStringLiteral("status"), client.lastResponse().statusCode());
        outcome.insert(QStringLiteral("bodySize"), client.readAll().size());
        outcome.insert(QStringLiteral("messages"), messageList(log));
    }
    outcome.insert(QStringLiteral("winhttpLoaded"), winHttpLoaded());
    const QByteArray json = QJsonDocument(outcome).toJson(QJsonDocument::Compact);
    std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
    std::fputc('\n', stdout);
    return 0;
}
