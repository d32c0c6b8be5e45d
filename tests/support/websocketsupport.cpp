/*
 * Provides test endpoints that record the Sec-WebSocket-Extensions headers seen in the handshake
 * and every received message. An echo server wraps each accepted connection in such an endpoint,
 * and a blocking helper connects a client. EchoServer::start loads the optional certificate and
 * key before listening, and incomingConnection uses a TLS socket only when a certificate was
 * loaded. textMessage and bytesMessage derive reproducible content from a seed with the same
 * generator step.
 */
#include "websocketsupport.h"

#include <QFile>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>

#include <stdexcept>

bool RecordingWebSocket::handshakeResponseSubprotocol(const HttpHeader &p_request, QHttpResponseHeader &, int &)
{
    m_qsOfferedExtensions = p_request.value(QStringLiteral("Sec-WebSocket-Extensions"));
    // Always accepts the handshake and leaves the response and status untouched.
    return true;
}

bool RecordingWebSocket::handshakeCompleteSubprotocol(const QHttpResponseHeader &p_response)
{
    m_qsAnsweredExtensions = p_response.value(QStringLiteral("Sec-WebSocket-Extensions"));
    return true;
}

void RecordingWebSocket::incomingMessage(const QByteArray &p_qbaMessage)
{
    // The message is recorded before the throw:<text> check, so a throwing message still appears
    // in m_messages; echoing happens only after the base class has handled it.
    m_messages << p_qbaMessage;
    if (p_qbaMessage.startsWith("throw:"))
        throw std::runtime_error(p_qbaMessage.mid(6).toStdString());
    WebSocket::incomingMessage(p_qbaMessage);
    if (m_bEcho)
        write(p_qbaMessage);
}

bool EchoServer::start(const QString &p_qsCertificateFile, const QString &p_qsKeyFile)
{
    if (!p_qsCertificateFile.isEmpty()) {
        const QList<QSslCertificate> certificates = QSslCertificate::fromPath(p_qsCertificateFile);
        QFile keyFile(p_qsKeyFile);
        if (certificates.isEmpty() || !keyFile.open(QIODevice::ReadOnly))
            return false;
        m_certificate = certificates.first();
        // The key is read as an EC key, the kind TlsCertificates makes; a key of another kind
        // comes out null, and start fails.
        m_key = QSslKey(keyFile.readAll(), QSsl::Ec);
        if (m_key.isNull())
            return false;
    }
    // Port 0 lets the system pick a free port, which serverPort() reports afterwards.
    return listen(QHostAddress::LocalHost, 0);
}

void EchoServer::incomingConnection(qintptr p_descriptor)
{
    // The endpoint is parented to the server, so it lives as long as the server does; the size
    // limit is copied at accept time, so m_iMaxMessageSize must be set before a client connects.
    auto *pEndpoint = new RecordingWebSocket(WebSocket::ServerMode, this);
    pEndpoint->m_bEcho = true;
    pEndpoint->setMaximumMessageSize(m_iMaxMessageSize);
    m_endpoints << pEndpoint;
    if (m_certificate.isNull()) {
        pEndpoint->setSocketDescriptor(int(p_descriptor));
    } else {
        auto *pSocket = new QSslSocket;
        pSocket->setSocketDescriptor(p_descriptor);
        pSocket->setLocalCertificate(m_certificate);
        pSocket->setPrivateKey(m_key);
        pEndpoint->setSocket(pSocket);
        // The certificate and key are set on the socket before server encryption starts.
        pSocket->startServerEncryption();
    }
    pEndpoint->listen();
}

RecordingWebSocket *connectClient(quint16 p_iPort, const QString &p_qsCaFile, const QString &p_qsPath,
                                  int p_iTimeoutMs)
{
    // The endpoint has no parent: the caller owns the returned endpoint, and every failure path
    // deletes it.
    auto *pEndpoint = new RecordingWebSocket(WebSocket::ClientMode);
    pEndpoint->setPath(p_qsPath);
    if (p_qsCaFile.isEmpty()) {
        pEndpoint->setHost(QStringLiteral("127.0.0.1:%1").arg(p_iPort));
        auto *pSocket = new QTcpSocket;
        pEndpoint->setSocket(pSocket);
        pSocket->connectToHost(QHostAddress::LocalHost, p_iPort);
        if (!pSocket->waitForConnected(p_iTimeoutMs)) {
            delete pEndpoint;
            return nullptr;
        }
    } else {
        // With TLS, both the Host and the name the socket verifies are 'localhost', the name the
        // certificate must carry; the plain path uses 127.0.0.1.
        pEndpoint->setHost(QStringLiteral("localhost:%1").arg(p_iPort));
        auto *pSocket = new QSslSocket;
        QSslConfiguration configuration = pSocket->sslConfiguration();
        configuration.setCaCertificates(QSslCertificate::fromPath(p_qsCaFile));
        pSocket->setSslConfiguration(configuration);
        pEndpoint->setSocket(pSocket);
        pSocket->connectToHostEncrypted(QStringLiteral("localhost"), p_iPort);
        if (!pSocket->waitForEncrypted(p_iTimeoutMs)) {
            delete pEndpoint;
            return nullptr;
        }
    }
    pEndpoint->start();
    if (!pEndpoint->waitForCompleteHandshake(p_iTimeoutMs)) {
        delete pEndpoint;
        return nullptr;
    }
    return pEndpoint;
}

namespace {

quint32 nextState(quint32 p_state)
{
    // One linear congruential step; unsigned arithmetic wraps modulo 2^32.
    return p_state * 1103515245u + 12345u;
}

} // namespace

QByteArray textMessage(int p_iSize, int p_iSeed)
{
    static const QByteArray s_alphabet = QByteArrayLiteral("abcdefghij klmnopqrstuvwxyz ABCDEFG 0123456789 ");
    static const QByteArray s_wide = QStringLiteral("\u010d\u0161\u017e").toUtf8();
    QByteArray out;
    out.reserve(p_iSize);
    // The seed is spread over the state so that nearby seeds give different sequences.
    quint32 state = quint32(p_iSeed) * 2654435761u + 1u;
    while (out.size() < p_iSize) {
        state = nextState(state);
        // With the 47-byte alphabet, pick ranges over 0..49; 47, 48 and 49 choose one of the three
        // two-byte UTF-8 characters in s_wide, with 48 taking bytes 2 and 3. When only one byte is
        // left, such a pick falls back to pick % 47, so 48 gives 'b'; the size stays exact and no
        // character is split.
        const quint32 pick = (state >> 8) % quint32(s_alphabet.size() + 3);
        if (pick >= quint32(s_alphabet.size()) && out.size() + 2 <= p_iSize)
            out.append(s_wide.mid(int(pick - quint32(s_alphabet.size())) * 2, 2));
        else
            out.append(s_alphabet.at(int(pick % quint32(s_alphabet.size()))));
    }
    return out;
}

QByteArray bytesMessage(int p_iSize, int p_iSeed)
{
    QByteArray out(p_iSize, Qt::Uninitialized);
    quint32 state = quint32(p_iSeed) * 2654435761u + 1u;
    for (int i = 0; i < p_iSize; ++i) {
        state = nextState(state);
        // Takes the top byte of each state, so any value from 0 to 255 can appear.
        out[i] = char(state >> 24);
    }
    return out;
}
