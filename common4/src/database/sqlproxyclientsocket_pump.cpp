// The SQL proxy tunnel's local end: admitting the driver of this process, carrying its bytes to
// the proxy and the proxy's messages back, the certificate decisions of the set-up and the end
// of the tunnel.

#include "sqlproxyclientsocket_p.h"

#include "osimpl.h"
#include "sqlproxyclient.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QSslSocket>

namespace {

// The proxy's messages kept for a driver that has not connected yet; more ends the tunnel.
const qint64 s_iQueueLimit = 4 * 1024 * 1024;
// The driver is not read while this much waits for the proxy, so that memory stays bounded
// when the proxy takes the bytes more slowly than the driver writes them.
const qint64 s_iBacklogLimit = 4 * 1024 * 1024;
// At most this much of the driver's bytes is held at a time, and so goes into one message.
const qint64 s_iDriverReadBuffer = 1024 * 1024;
// How long the last bytes may take to leave when one side has closed.
const int s_iLastBytesTimeoutMs = 1000;

QString sha1Hex(const QByteArray &p_qbaData)
{
    return QString::fromLatin1(QCryptographicHash::hash(p_qbaData, QCryptographicHash::Sha1).toHex());
}

void refuse(QTcpSocket *p_pSocket)
{
    p_pSocket->close();
    p_pSocket->deleteLater();
}

} // namespace

void SqlProxyClientSocket::newConnection()
{
    Q_D(SqlProxyClientSocket);
    if (QTcpSocket *pSocket = d->pServer->nextPendingConnection())
        newConnection(pSocket);
}

void SqlProxyClientSocket::newConnection(QTcpSocket *sock)
{
    Q_D(SqlProxyClientSocket);
    qDebug() << "SqlProxyClientSocket::newConnection():" << sock;
    const QString qsPeerPid = OSImpl::instance()->getPeerPidFromLocalhostSocket(sock);
    const qint64 iMyPid = QCoreApplication::applicationPid();
    qDebug() << "SqlProxyClientSocket::newConnection(): peer pid=" << qsPeerPid << "my pid=" << iMyPid;
    if (qsPeerPid.toLongLong(nullptr, 10) != iMyPid) {
        qWarning() << "SqlProxyClientSocket::newConnection(): not allowed!";
        refuse(sock);
        return;
    }
    // One database connection per tunnel: a second client (a driver's cancel request, say) would
    // splice its bytes into the live stream.
    if (d->serverSocket) {
        qWarning() << "SqlProxyClientSocket::newConnection(): a database client is attached already, refused";
        refuse(sock);
        return;
    }
    d->serverSocket = sock;
    sock->setParent(this);
    sock->setReadBufferSize(s_iDriverReadBuffer);
    connect(sock, &QIODevice::readyRead, this, &SqlProxyClientSocket::readServerSocket);
    connect(sock, &QAbstractSocket::disconnected, this, &SqlProxyClientSocket::serverSocketClosed);
    connect(sock, &QAbstractSocket::disconnected, this, &QObject::deleteLater);
    deliverQueued();
    if (sock->bytesAvailable() > 0)
        readServerSocket();
}

void SqlProxyClientSocket::readServerSocket()
{
    Q_D(SqlProxyClientSocket);
    if (!d->serverSocket)
        return;
    if (d->webSocket && transportBacklog() > s_iBacklogLimit) {
        // transportWritten() reads on once the proxy has taken enough.
        d->bReadingPaused = true;
        return;
    }
    const QByteArray qbaData = d->serverSocket->readAll();
    if (qbaData.isEmpty())
        return;
    if (g_bDebugSqlProxyClient)
        qDebug() << "SqlProxyClientSocket::readServerSocket(): size=" << qbaData.size() << "sha1=" << sha1Hex(qbaData);
    if (!d->webSocket || d->webSocket->state() != WebSocket::Open)
        return;
    d->webSocket->write(qbaData);
    if (g_bDebugSqlProxyClient)
        qDebug() << "SqlProxyClientSocket::readServerSocket(): written=" << qbaData.size();
}

void SqlProxyClientSocket::transportWritten()
{
    Q_D(SqlProxyClientSocket);
    if (!d->bReadingPaused || transportBacklog() > s_iBacklogLimit)
        return;
    d->bReadingPaused = false;
    readServerSocket();
}

// What the transport still has to send, encrypted or not.
qint64 SqlProxyClientSocket::transportBacklog() const
{
    Q_D(const SqlProxyClientSocket);
    QIODevice *pDevice = d->webSocket ? d->webSocket->socket() : nullptr;
    if (!pDevice)
        return 0;
    qint64 iBacklog = pDevice->bytesToWrite();
    if (auto *pSsl = qobject_cast<QSslSocket *>(pDevice))
        iBacklog += pSsl->encryptedBytesToWrite();
    return iBacklog;
}

void SqlProxyClientSocket::newClientMessage(QByteArray p_qbaMessage)
{
    Q_D(SqlProxyClientSocket);
    if (g_bDebugSqlProxyClient)
        qDebug() << "SqlProxyClientSocket::newClientMessage(): size=" << p_qbaMessage.size()
                 << "sha1=" << sha1Hex(p_qbaMessage);
    if (p_qbaMessage.isEmpty())
        return;
    if (!d->serverSocket) {
        queueForDriver(p_qbaMessage);
        return;
    }
    const qint64 iWritten = d->serverSocket->write(p_qbaMessage);
    if (g_bDebugSqlProxyClient)
        qDebug() << "SqlProxyClientSocket::newClientMessage(): written=" << iWritten;
    d->serverSocket->flush();
}

// Keeps a message of the proxy until the driver connects.
void SqlProxyClientSocket::queueForDriver(QByteArray p_qbaMessage)
{
    Q_D(SqlProxyClientSocket);
    if (d->iQueuedBytes + p_qbaMessage.size() > s_iQueueLimit) {
        // Dropping bytes would corrupt the driver's stream: end the tunnel instead.
        qWarning() << "SqlProxyClientSocket::newClientMessage(): the proxy sent more than" << s_iQueueLimit
                   << "bytes before the database client connected, the tunnel closes";
        if (d->webSocket)
            d->webSocket->close();
        return;
    }
    d->queued.append(p_qbaMessage);
    d->iQueuedBytes += p_qbaMessage.size();
}

void SqlProxyClientSocket::deliverQueued()
{
    Q_D(SqlProxyClientSocket);
    if (d->queued.isEmpty())
        return;
    for (const QByteArray &qbaMessage : qAsConst(d->queued))
        d->serverSocket->write(qbaMessage);
    d->serverSocket->flush();
    d->queued.clear();
    d->iQueuedBytes = 0;
}

void SqlProxyClientSocket::flushTransport()
{
    Q_D(SqlProxyClientSocket);
    auto *pSocket = qobject_cast<QAbstractSocket *>(d->webSocket ? d->webSocket->socket() : nullptr);
    if (!pSocket || pSocket->state() != QAbstractSocket::ConnectedState)
        return;
    pSocket->flush();
    if (transportBacklog() > 0)
        pSocket->waitForBytesWritten(s_iLastBytesTimeoutMs);
}

void SqlProxyClientSocket::closeServerSocket()
{
    Q_D(SqlProxyClientSocket);
    qDebug() << "SqlProxyClientSocket::closeServerSocket(): begin qsConnectionName=" << d->qsConnectionName;
    qDebug() << "SqlProxyClientSocket::closeServerSocket(): m_serverSocket.isNull()?" << d->serverSocket.isNull();
    if (d->serverSocket) {
        // What the proxy sent last still reaches the driver.
        d->serverSocket->flush();
        d->serverSocket->close();
    }
    qDebug() << "SqlProxyClientSocket::closeServerSocket(): deleteLater";
    deleteLater();
    qDebug() << "SqlProxyClientSocket::closeServerSocket(): end";
}

void SqlProxyClientSocket::serverSocketClosed()
{
    Q_D(SqlProxyClientSocket);
    qDebug() << "SqlProxyClientSocket::serverSocketClosed(): qsConnectionName=" << d->qsConnectionName;
    if (d->webSocket) {
        // The driver's last bytes (its goodbye, or what waited while the proxy lagged) still
        // reach the proxy.
        if (d->serverSocket && d->serverSocket->bytesAvailable() > 0 && d->webSocket->state() == WebSocket::Open)
            d->webSocket->write(d->serverSocket->readAll());
        flushTransport();
        d->webSocket->close();
    }
    deleteLater();
}

void SqlProxyClientSocket::peerVerifyError(QSslError error)
{
    qDebug() << "SqlProxyClientSocket::peerVerifyError():" << error;
}

void SqlProxyClientSocket::sslErrors(QList<QSslError> errors)
{
    Q_D(SqlProxyClientSocket);
    qDebug() << "SqlProxyClientSocket::sslErrors():" << errors;
    if (errors.isEmpty()) {
        qDebug() << "SqlProxyClientSocket::sslErrors(): no errors";
        return;
    }
    auto *pSsl = qobject_cast<QSslSocket *>(d->webSocket ? d->webSocket->socket() : nullptr);
    if (!pSsl) {
        qDebug() << "SqlProxyClientSocket::sslErrors(): null ssl socket";
        return;
    }
    const QSslCertificate peer = pSsl->peerCertificate();
    const QString qsPeerHash = SqlProxyClient::certificateHash(peer);
    qDebug() << "SqlProxyClientSocket::sslErrors(): trusted cert hash=" << d->qsTrustedCertHash
             << "peer cert hash=" << qsPeerHash;
    if (!d->qsTrustedCertHash.isEmpty() && d->qsTrustedCertHash == qsPeerHash) {
        qDebug() << "SqlProxyClientSocket::sslErrors(): trusted cert -> ignore errors";
        pSsl->ignoreSslErrors();
        return;
    }
    QList<QSslError> remaining;
    for (const QSslError &error : qAsConst(errors)) {
        qDebug() << "SqlProxyClientSocket::sslErrors(): next;" << int(error.error()) << error.errorString();
        if (error.error() != QSslError::NoError && error.error() != QSslError::InvalidPurpose)
            remaining.append(error);
    }
    if (remaining.isEmpty()) {
        qDebug() << "SqlProxyClientSocket::sslErrors(): cleared all errors: ignore";
        pSsl->ignoreSslErrors();
        return;
    }
    bool bTrust = false;
    emit askIfCertTrusted(d->qsProxyId, peer, bTrust);
    qDebug() << "SqlProxyClientSocket::sslErrors(): cert trusted=" << bTrust;
    if (bTrust) {
        qDebug() << "SqlProxyClientSocket::sslErrors(): trusted, ignore!";
        pSsl->ignoreSslErrors();
        return;
    }
    qDebug() << "SqlProxyClientSocket::sslErrors(): do not ignore!" << remaining;
}
