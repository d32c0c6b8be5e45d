/*
 * Runs an in-process HTTP server for tests on HttpSocket in server mode. Each listen method
 * installs a handler that takes a socket from newSocket and hands it the accepted TCP descriptor
 * or local connection. newSocket numbers the connection, keeps a guarded pointer to the socket,
 * records every complete request with that number and calls respond, and it may answer
 * 100-continue from the head signal. configure and bAnswerContinue act only on connections that
 * arrive after they are set.
 */
#include "httpsocketserver.h"

#include <QLocalSocket>

HttpSocketServer::HttpSocketServer(QObject *p_pParent) : QObject(p_pParent)
{
    // The default reply, which tests may replace: a 5-byte body sent to /a gets "got 5 bytes for
    // /a".
    respond = [](HttpSocket *p_pSocket, const QHttpRequestHeader &p_head, const QByteArray &p_qbaBody) {
        QHttpResponseHeader response(200, QStringLiteral("OK"));
        response.setContentType(QStringLiteral("text/plain"));
        p_pSocket->sendResponse(response, "got " + QByteArray::number(p_qbaBody.size()) + " bytes for "
                                                  + p_head.path().toUtf8());
    };
}

HttpSocketServer::~HttpSocketServer()
{
    // The QPointers are null for sockets already destroyed, and deleting a null pointer does
    // nothing.
    for (const QPointer<HttpSocket> &socket : qAsConst(sockets))
        delete socket.data();
}

HttpSocket *HttpSocketServer::newSocket(HttpSocket::ConnectionMode p_mode)
{
    HttpSocket *pSocket = new HttpSocket(HttpSocket::ServerMode, p_mode, true, this);
    // Captured by value so each socket's requests carry its own number, starting at 1.
    const int iConnection = ++m_iConnections;
    sockets << pSocket;
    connect(pSocket, &HttpSocket::newRequest, this,
            [this, iConnection](const QHttpRequestHeader &p_head, const QByteArray &p_qbaBody, HttpSocket *p_pSocket) {
                requests << Request { iConnection, p_head, p_qbaBody };
                respond(p_pSocket, p_head, p_qbaBody);
            });
    // A direct connection runs the slot inside the emission, so the 100 Continue is sent while the
    // head is being handled.
    connect(pSocket, &HttpSocket::newRequestHeader, this,
            [this, pSocket](const QHttpRequestHeader &p_head, bool &) {
                // The Expect value is lowered before comparing, so any letter case matches.
                if (bAnswerContinue && p_head.value(QStringLiteral("expect")).toLower() == QLatin1String("100-continue"))
                    pSocket->sendResponse(QHttpResponseHeader(100, QStringLiteral("Continue")));
            },
            Qt::DirectConnection);
    if (configure)
        configure(pSocket);
    return pSocket;
}

bool HttpSocketServer::listenTcp()
{
    m_tcp.onConnection = [this](qintptr p_iDescriptor) {
        // Port 0 below lets the system pick a free port, which port() reports.
        newSocket(HttpSocket::ConnectionModeHttp)->setSocketDescriptor(int(p_iDescriptor), true);
    };
    return m_tcp.listen(QHostAddress::LocalHost, 0);
}

bool HttpSocketServer::listenTls(const QString &p_qsCertificate, const QString &p_qsKey)
{
    m_qsCertificate = p_qsCertificate;
    m_qsKey = p_qsKey;
    m_tcp.onConnection = [this](qintptr p_iDescriptor) {
        HttpSocket *pSocket = newSocket(HttpSocket::ConnectionModeHttps);
        // A certificate or key that cannot be read only raises a warning; the socket still takes
        // the connection.
        if (!pSocket->setCertificate(m_qsCertificate) || !pSocket->setPrivateKey(m_qsKey, QSsl::Ec))
            qWarning() << "HttpSocketServer: certificate or key not read";
        pSocket->setSocketDescriptor(int(p_iDescriptor), true);
    };
    return m_tcp.listen(QHostAddress::LocalHost, 0);
}

bool HttpSocketServer::listenLocal(const QString &p_qsPath)
{
    // Removes a socket file left at the path, which would otherwise make listen fail.
    QLocalServer::removeServer(p_qsPath);
    connect(&m_local, &QLocalServer::newConnection, this, [this] {
        // Drains every pending connection, since one signal may stand for several.
        while (QLocalSocket *pConnection = m_local.nextPendingConnection())
            newSocket(HttpSocket::ConnectionModeHttp)->setSocket(pConnection);
    });
    return m_local.listen(p_qsPath);
}
