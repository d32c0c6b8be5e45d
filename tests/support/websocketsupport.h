#ifndef TESTS_WEBSOCKETSUPPORT_H
#define TESTS_WEBSOCKETSUPPORT_H

// Endpoints and servers shared by the WebSocket tests: an endpoint that records what its
// handshake hooks saw and what it received, a TCP/TLS server of such endpoints that echo, and
// connecting a client endpoint.

#include "httpheader.h"
#include "qhttpheader.h"
#include "websocket.h"

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>

class RecordingWebSocket : public WebSocket
{
    Q_OBJECT

public:
    explicit RecordingWebSocket(WebSocket::Mode p_mode, QObject *p_pParent = nullptr) : WebSocket(p_mode, p_pParent) {}

    bool m_bEcho = false;                 // every message goes back as it came
    QString m_qsOfferedExtensions;        // server: the request's Sec-WebSocket-Extensions
    QString m_qsAnsweredExtensions;       // client: the answer's Sec-WebSocket-Extensions
    QList<QByteArray> m_messages;         // every message delivered, in order

protected:
    bool handshakeResponseSubprotocol(const HttpHeader &p_request, QHttpResponseHeader &p_response,
                                      int &p_iStatus) override;
    bool handshakeCompleteSubprotocol(const QHttpResponseHeader &p_response) override;
    // A message "throw:<text>" throws std::runtime_error(<text>) after it was recorded.
    void incomingMessage(const QByteArray &p_qbaMessage) override;
};

// Accepts connections on 127.0.0.1, plain or TLS, each into a server-mode endpoint that echoes.
class EchoServer : public QTcpServer
{
    Q_OBJECT

public:
    bool start(const QString &p_qsCertificateFile = QString(), const QString &p_qsKeyFile = QString());
    QList<RecordingWebSocket *> endpoints() const { return m_endpoints; }
    RecordingWebSocket *lastEndpoint() const { return m_endpoints.isEmpty() ? nullptr : m_endpoints.last(); }
    qint64 m_iMaxMessageSize = WebSocket::s_iDefaultMaximumMessageSize;

protected:
    void incomingConnection(qintptr p_descriptor) override;

private:
    QSslCertificate m_certificate;
    QSslKey m_key;
    QList<RecordingWebSocket *> m_endpoints;
};

// A client endpoint on a connected socket to 127.0.0.1:p_iPort (TLS to "localhost" trusting the CA
// when one is given), handshake done; null when either failed.
RecordingWebSocket *connectClient(quint16 p_iPort, const QString &p_qsCaFile = QString(),
                                  const QString &p_qsPath = QString(), int p_iTimeoutMs = 10000);

// Test messages of exactly p_iSize bytes, different for every seed: UTF-8 text, or bytes of any value.
QByteArray textMessage(int p_iSize, int p_iSeed);
QByteArray bytesMessage(int p_iSize, int p_iSeed);

#endif
