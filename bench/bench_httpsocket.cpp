// The server side of bench/httpsocket.py: server-mode HttpSockets on 127.0.0.1 that answer GET /small
// with a 1 KiB body and GET /large with a 10 MiB body, kept in memory. Prints "LISTEN <port>" and
// serves until it is terminated.

#include "httpsocket.h"

#include <QCoreApplication>
#include <QTcpServer>

#include <cstdio>

namespace {

class Server : public QTcpServer
{
public:
    Server() : m_qbaSmall(1024, 's'), m_qbaLarge(10 * 1024 * 1024, 'L') {}

protected:
    void incomingConnection(qintptr p_iDescriptor) override
    {
        HttpSocket *pSocket = new HttpSocket(HttpSocket::ServerMode, HttpSocket::ConnectionModeHttp, true, this);
        connect(pSocket, &HttpSocket::newRequest, this,
                [this](const QHttpRequestHeader &p_head, const QByteArray &, HttpSocket *p_pSocket) {
                    const bool bLarge = p_head.path().startsWith(QLatin1String("/large"));
                    QHttpResponseHeader response(200, QStringLiteral("OK"));
                    response.setContentType(QStringLiteral("application/octet-stream"));
                    p_pSocket->sendResponse(response, bLarge ? m_qbaLarge : m_qbaSmall);
                });
        connect(pSocket, &HttpSocket::disconnected, pSocket, &QObject::deleteLater);
        if (!pSocket->setSocketDescriptor(int(p_iDescriptor), true))
            delete pSocket;
    }

private:
    const QByteArray m_qbaSmall;
    const QByteArray m_qbaLarge;
};

void quiet(QtMsgType p_type, const QMessageLogContext &, const QString &p_qsMessage)
{
    if (p_type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(p_qsMessage));
}

} // namespace

int main(int argc, char **argv)
{
    qInstallMessageHandler(quiet);
    QCoreApplication app(argc, argv);
    Server server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 1;
    std::printf("LISTEN %d\n", int(server.serverPort()));
    std::fflush(stdout);
    return app.exec();
}
