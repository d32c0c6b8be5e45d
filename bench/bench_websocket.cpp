// Echoes messages through a WebSocket server with our client endpoint, one at a time (write, then
// wait for the echo), as the SQL proxy tunnel uses it, and prints the elapsed time.
// Usage: bench_websocket <port> <count> <size> <message file>
// Message i is <size> bytes of the file from offset (i * size) modulo (file size - size). Whether
// messages are compressed is the server's choice (the client always offers permessage-deflate).
// Run by bench/websocket.py, which compares it with a node-ws client against the same server.

#include "websocket.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const QStringList args = app.arguments();
    if (args.size() < 5) {
        std::fprintf(stderr, "usage: bench_websocket <port> <count> <size> <message file>\n");
        return 2;
    }
    const quint16 port = quint16(args.at(1).toUInt());
    const int count = args.at(2).toInt();
    const int size = args.at(3).toInt();
    QFile file(args.at(4));
    if (!file.open(QIODevice::ReadOnly))
        return 2;
    const QByteArray text = file.readAll();
    if (text.size() <= size)
        return 2;

    WebSocket client(WebSocket::ClientMode);
    auto *pSocket = new QTcpSocket;
    client.setSocket(pSocket);
    client.setHost(QStringLiteral("127.0.0.1:%1").arg(port));
    pSocket->connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!pSocket->waitForConnected(10000))
        return 1;
    client.start();
    if (!client.waitForCompleteHandshake(10000))
        return 1;

    QElapsedTimer timer;
    timer.start();
    const int span = text.size() - size;
    for (int i = 0; i < count; ++i) {
        const QByteArray message = QByteArray::fromRawData(text.constData() + (qint64(i) * size) % span, size);
        client.write(message);
        if (!client.waitForMessage(30000) || client.message().size() != size) {
            std::fprintf(stderr, "message %d did not come back\n", i);
            return 1;
        }
    }
    std::printf("elapsed_ms %lld\n", static_cast<long long>(timer.elapsed()));
    return 0;
}
