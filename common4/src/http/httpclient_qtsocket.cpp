// The HTTP/1.1 exchange of HttpClient over the framework's sockets: TCP, TLS (also through a
// proxy tunnel) and local connections, with fixed-length and chunked response bodies.

#include "httpclient_p.h"
#include "httpmessage.h"

#include <QAuthenticator>
#include <QDateTime>
#include <QDebug>
#include <QLocalSocket>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>

#include <cstdio>

namespace {

// The piece in which a request body is read from its device and written to the connection.
const qint64 s_iBodyChunk = 4096;
// The largest piece taken from the connection per read of a response body; it sizes a stack
// buffer.
const qint64 s_iReadChunk = 65536;
// Bounds for what a peer can make us hold: a response head, a chunk-size line, the trailer section.
const int s_iMaxHeadSize = 1024 * 1024;
// A peer may send 100 Continue and the like before the final response, but not without end.
const int s_iMaxInterimResponses = 32;
// The request body is handed to the connection in pieces; beyond this much unsent data the upload
// waits until the connection has taken most of it.
const qint64 s_iWriteHighWater = 1024 * 1024;
// Example: once 1 MiB waits unsent, writing pauses until at most 256 KiB is left.
const qint64 s_iWriteLowWater = 256 * 1024;

// Shared by every failure of chunk framing, size line or trailer.
const QString s_qsInvalidChunkedBody = QStringLiteral("Invalid HTTP chunked body");

// Written straight to standard output and flushed, so that the time a connection starts appears
// even when debug messages are silenced.
void writeConnectingLine()
{
    const QByteArray line = "CONNECTING: "
            + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz")).toLocal8Bit() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

} // namespace

// Connection set-up

bool HttpClientPrivate::QtHttpRequestWithConnect(const QHttpRequestHeader &p_header, QIODevice *p_pData,
                                                 QIODevice *p_pTo)
{
    // The head is completed first, so that a host or token that would break it is refused before
    // any connection is made.
    const QHttpRequestHeader head = completedHead(p_header, p_pData);
    // Refuses a head whose method, path or header fields hold CR, LF or NUL before any socket is
    // made or connected.
    if (!checkHeadCharacters(head))
        return false;
    // The socket is made once and then reused for later requests, as long as the connection stays
    // usable.
    if (!m_pDevice) {
        qDebug() << "HttpClientPrivate::QtHttpRequest(): no device; create socket";
        createSocket();
    }
    // Drops a kept connection that went stale, so that the checks below open it anew.
    dropStaleConnection();
    // A process or other device set by the owner is used without connecting; only sockets are
    // connected here.
    if (QTcpSocket *pSocket = qobject_cast<QTcpSocket *>(m_pDevice)) {
        if (pSocket->state() != QAbstractSocket::ConnectedState && !connectTcpFamily(pSocket))
            return false;
    } else if (QLocalSocket *pLocal = qobject_cast<QLocalSocket *>(m_pDevice)) {
        if (pLocal->state() != QLocalSocket::ConnectedState && !connectLocal(pLocal))
            return false;
    }

    // The completed head, not the caller's, is what gets sent.
    const bool bResult = QtHttpRequest(head, p_pData, p_pTo);
    // A successful exchange whose response asks to close the connection closes the device, so that
    // the next request connects again.
    if (bResult && m_lastResponse.value(QStringLiteral("connection")).toLower() == QLatin1String("close")) {
        qDebug() << "HttpClientPrivate::QtHttpRequest(): close connection";
        m_pDevice->close();
    }
    return bResult;
}

// A kept connection learns that the server closed it only when it reads, so it reads before it is
// used again. One found closed, or holding bytes that no request asked for, is opened anew.
void HttpClientPrivate::dropStaleConnection()
{
    QTcpSocket *pSocket = qobject_cast<QTcpSocket *>(m_pDevice);
    QLocalSocket *pLocal = qobject_cast<QLocalSocket *>(m_pDevice);
    const auto connected = [&] {
        return (pSocket && pSocket->state() == QAbstractSocket::ConnectedState)
                || (pLocal && pLocal->state() == QLocalSocket::ConnectedState);
    };
    if (!connected())
        return;
    // A zero wait lets the socket take in a pending close or data from the peer without blocking.
    m_pDevice->waitForReadyRead(0);
    // A live connection with nothing unread is reused as it is.
    if (connected() && m_pDevice->bytesAvailable() == 0)
        return;
    qDebug() << "HttpClientPrivate::QtHttpRequest(): kept connection closed or holding stray bytes; reconnect";
    if (pSocket)
        pSocket->abort();
    else
        pLocal->abort();
}

// Each socket is a child of the client, so it is deleted with it. Only the plain TCP socket gets
// the proxy authentication slot; a local socket has no proxy.
void HttpClientPrivate::createSocket()
{
    switch (m_iMode) {
    case HttpClient::ConnectionModeHttp: {
        QTcpSocket *pSocket = new QTcpSocket(m_pClient);
        QObject::connect(pSocket, &QAbstractSocket::proxyAuthenticationRequired, m_pClient,
                         &HttpClient::slotProxyAuthenticationRequired);
        m_pDevice = pSocket;
        break;
    }
    case HttpClient::ConnectionModeHttps:
        m_pDevice = new QSslSocket(m_pClient);
        break;
    case HttpClient::ConnectionModeLocalHttp:
        m_pDevice = new QLocalSocket(m_pClient);
        break;
    }
}

// In HTTPS mode a device that is not a TLS socket falls back to a plain connection.
bool HttpClientPrivate::connectTcpFamily(QTcpSocket *p_pSocket)
{
    qDebug() << "HttpClientPrivate::QtHttpRequest(): not connected";
    qDebug() << "HttpClientPrivate::QtHttpRequest(): mode=" << m_iMode;
    if (m_iMode == HttpClient::ConnectionModeHttps) {
        qDebug() << "HttpClientPrivate::QtHttpRequest(): connect with ssl";
        if (QSslSocket *pSsl = qobject_cast<QSslSocket *>(p_pSocket))
            return connectEncrypted(pSsl);
        qDebug() << "HttpClientPrivate::QtHttpRequest(): bConnected=" << false;
    }
    return connectPlain(p_pSocket);
}

// Waits for a TCP or TLS socket's connection; a failure sets the error and drops the half-open socket.
bool HttpClientPrivate::waitConnected(QTcpSocket *p_pSocket, const QString &p_qsHost, quint16 p_iPort)
{
    qDebug() << "HttpClientPrivate::QtHttpRequest(): connecting to..." << p_qsHost << p_iPort;
    // A timed-out or refused connect leaves its error on the socket, copied into the client's
    // error.
    if (!p_pSocket->waitForConnected(m_iConnectTimeout)) {
        qWarning() << "HttpClientPrivate::QtHttpRequest(): connect failed:" << p_pSocket->errorString();
        setSocketError(p_pSocket);
        p_pSocket->abort();
        return false;
    }
    return true;
}

bool HttpClientPrivate::connectPlain(QTcpSocket *p_pSocket)
{
    // The proxy is set on every connect, so a proxy changed between requests applies to the next
    // connection.
    p_pSocket->setProxy(m_proxy);
    qDebug() << "HttpClientPrivate::QtHttpRequest(): connect with plain socket";
    writeConnectingLine();
    p_pSocket->connectToHost(m_qsHost, m_iPort);
    return waitConnected(p_pSocket, m_qsHost, m_iPort);
}

// UniqueConnection keeps a socket that reconnects for later requests from reporting its TLS errors
// to the client twice.
void HttpClientPrivate::configureTls(QSslSocket *p_pSocket)
{
    QSslConfiguration configuration = p_pSocket->sslConfiguration();
    configuration.setProtocol(m_iSslProtocol);
    configuration.setCaCertificates(m_caCertificates);
    configuration.setLocalCertificate(m_localCertificate);
    configuration.setPrivateKey(m_privateKey);
    p_pSocket->setSslConfiguration(configuration);
    QObject::connect(p_pSocket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), m_pClient,
                     &HttpClient::sslErrors, Qt::UniqueConnection);
}

// Through a proxy the TLS socket does not use the framework's proxy support; it opens its own
// CONNECT tunnel instead.
bool HttpClientPrivate::connectEncrypted(QSslSocket *p_pSocket)
{
    configureTls(p_pSocket);
    // Only a proxy with a host name counts; a proxy without one is not used for HTTPS.
    if (!m_proxy.hostName().isEmpty())
        return openProxyTunnel(p_pSocket);

    // AnyIPProtocol lets the host resolve to an IPv4 or IPv6 address.
    p_pSocket->connectToHost(m_qsHost, m_iPort, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    return waitConnected(p_pSocket, m_qsHost, m_iPort) && startEncryption(p_pSocket);
}

// The TLS socket connects to the proxy unencrypted, asks it for a tunnel to the host and then
// encrypts through the tunnel. A socket whose tunnel or handshake failed is dropped, so that no later
// request is written unencrypted to the proxy.
bool HttpClientPrivate::openProxyTunnel(QSslSocket *p_pSocket)
{
    const QString qsProxyHost = m_proxy.hostName();
    const quint16 iProxyPort = m_proxy.port();
    qDebug() << "HttpClientPrivate::OpenSSLHttpRequest: connect to proxy" << qsProxyHost << iProxyPort;
    p_pSocket->connectToHost(qsProxyHost, iProxyPort);
    if (!waitConnected(p_pSocket, qsProxyHost, iProxyPort))
        return false;

    // Example: host example.org on port 443 gives the target example.org:443, in an HTTP/1.0
    // request.
    QHttpRequestHeader connectHead(QStringLiteral("CONNECT"), m_qsHost + QLatin1Char(':') + QString::number(m_iPort),
                                   1, 0);
    connectHead.setContentLength(0);
    connectHead.setValue(QStringLiteral("Proxy-Connection"), QStringLiteral("Keep-Alive"));
    // Sent through the normal exchange over the still-unencrypted socket; it replaces lastRequest
    // and lastResponse, and any body of the proxy's answer is kept in memory.
    const bool bResponded = QtHttpRequest(connectHead, nullptr, nullptr);
    qDebug() << "HttpClientPrivate::QtHttpRequest(): proxyResponsed=" << bResponded;
    if (!bResponded) {
        qWarning() << "HttpClientPrivate::QtHttpRequest(): proxy error";
        setSocketError(p_pSocket);
        p_pSocket->abort();
        return false;
    }
    qDebug() << "HttpClientPrivate::QtHttpRequest: proxy response" << m_lastResponse.statusCode()
             << m_lastResponse.reasonPhrase();
    // Only status 200 opens the tunnel; the reason phrase of any other answer becomes the error
    // text.
    if (m_lastResponse.statusCode() != 200) {
        qWarning() << "HttpClientPrivate::QtHttpRequest(): proxy error:" << p_pSocket->errorString();
        m_iError = int(p_pSocket->error());
        m_qsErrorString = m_lastResponse.reasonPhrase();
        p_pSocket->abort();
        return false;
    }
    return startEncryption(p_pSocket);
}

bool HttpClientPrivate::startEncryption(QSslSocket *p_pSocket)
{
    // The certificate is checked against the target host, not against the proxy the socket
    // connected to.
    p_pSocket->setPeerVerifyName(m_qsHost);
    p_pSocket->startClientEncryption();
    if (!p_pSocket->waitForEncrypted(m_iConnectTimeout)) {
        qWarning() << "HttpClientPrivate::QtHttpRequest(): connect encrypted failed:" << p_pSocket->errorString();
        setSocketError(p_pSocket);
        p_pSocket->abort();
        return false;
    }
    qDebug() << "HttpClientPrivate::QtHttpRequest(): bConnected=" << true;
    return true;
}

// The host is used as the server name of the local connection; the port is not used.
bool HttpClientPrivate::connectLocal(QLocalSocket *p_pSocket)
{
    p_pSocket->connectToServer(m_qsHost, QIODevice::ReadWrite);
    if (!p_pSocket->waitForConnected(m_iConnectTimeout)) {
        qWarning() << "HttpClientPrivate::QtHttpRequest(): connect failed:" << p_pSocket->errorString();
        // A local socket keeps its own error kind, so its error is copied here instead of through
        // setSocketError.
        m_iError = int(p_pSocket->error());
        m_qsErrorString = p_pSocket->errorString();
        p_pSocket->abort();
        return false;
    }
    return true;
}

// Copies a TCP-family socket's error value and text into the client's error.
void HttpClientPrivate::setSocketError(QTcpSocket *p_pSocket)
{
    m_iError = int(p_pSocket->error());
    m_qsErrorString = p_pSocket->errorString();
}

// Host and content-length are set by the client and replace whatever the caller put there;
// content-length is the data device's size, 0 without one.
QHttpRequestHeader HttpClientPrivate::completedHead(const QHttpRequestHeader &p_header, QIODevice *p_pData) const
{
    QHttpRequestHeader head(p_header);
    head.setValue(QStringLiteral("Host"), m_qsHost);
    head.setValue(QStringLiteral("content-length"), QString::number(p_pData ? p_pData->size() : 0));
    // Without a user name no Authorization header is added, whatever the scheme.
    if (m_qsUserName.isEmpty())
        return head;
    if (m_iAuthScheme == HttpClient::Basic && !m_qsPassword.isEmpty()) {
        qDebug() << "HttpClientPrivate::QtHttpRequest(): Authorization Basic";
        // Example: user u and password p give u:p, encoded in Base64 after the Basic prefix.
        const QByteArray credentials = (m_qsUserName + QLatin1Char(':') + m_qsPassword).toLatin1().toBase64();
        head.setValue(QStringLiteral("Authorization"), QLatin1String("Basic ") + QString::fromLatin1(credentials));
    } else if (m_iAuthScheme == HttpClient::Bearer) {
        qDebug() << "HttpClientPrivate::QtHttpRequest(): Authorization Bearer";
        head.setValue(QStringLiteral("Authorization"), QLatin1String("Bearer ") + m_qsUserName);
    }
    return head;
}

// One exchange

bool HttpClientPrivate::QtHttpRequest(const QHttpRequestHeader &p_head, QIODevice *p_pData, QIODevice *p_pTo)
{
    QTcpSocket *pSocket = qobject_cast<QTcpSocket *>(m_pDevice);
    QProcess *pProcess = qobject_cast<QProcess *>(m_pDevice);
    QLocalSocket *pLocal = qobject_cast<QLocalSocket *>(m_pDevice);
    qDebug() << "HttpClientPrivate::QtHttpRequest(): socket=" << pSocket << "process=" << pProcess
             << "localSock=" << pLocal;
    // Checked again here because the CONNECT request of a proxy tunnel comes straight to this
    // method.
    if (!checkHeadCharacters(p_head))
        return false;

    m_lastRequest = p_head;
    const QByteArray qbaHead = p_head.toString().toUtf8();
    const qint64 iTotal = qbaHead.size() + (p_pData ? p_pData->size() : 0);
    // The head is handed over in one write; the body follows in pieces.
    const qint64 iHeadWritten = m_pDevice->write(qbaHead);
    emit m_pClient->dataSendProgress(qbaHead.size(), int(iTotal));
    qDebug() << "HttpClientPrivate::QtHttpRequest(): headWritten=" << iHeadWritten;
    qDebug().noquote() << "HttpClientPrivate::QtHttpRequest(): head\n" + HttpMessage::loggableHead(qbaHead);

    // A body that stops short, a failed write, a cancel or a stalled connection ends the request
    // before any response is read.
    if (p_pData && !writeBody(p_pData, qbaHead.size(), iTotal))
        return false;

    // Flushing pushes the buffered request toward the peer before the wait for its answer.
    if (pSocket)
        pSocket->flush();
    else if (pLocal)
        pLocal->flush();
    qDebug() << "HttpClientPrivate::QtHttpRequest(): written" << iTotal << "bytes";
    qDebug() << "HttpClientPrivate::QtHttpRequest(): bytesToWrite=" << m_pDevice->bytesToWrite();
    qDebug() << "HttpClientPrivate::QtHttpRequest(): m_iWriteTimeout=" << m_iWriteTimeout;
    // Only a TCP-family socket waits until the whole request has left its buffer.
    if (m_iWriteTimeout > 0 && pSocket && pSocket->bytesToWrite() > 0 && !waitUntilWritten())
        return false;

    qDebug() << "HttpClientPrivate::QtHttpRequest(): bytesToWrite=" << m_pDevice->bytesToWrite();
    qDebug() << "HttpClientPrivate::QtHttpRequest(): waitForReadyRead" << m_pClient << ", timeout=" << m_iReadTimeout;
    // Bytes that arrived while the request was being written are the response's first bytes.
    if (m_pDevice->bytesAvailable() == 0 && !m_pDevice->waitForReadyRead(m_iReadTimeout)) {
        qWarning() << "HttpClientPrivate::QtHttpRequest(): read failed:" << m_pDevice->errorString();
        return failWith(deviceErrorCode(0), m_pDevice->errorString());
    }
    qDebug() << "HttpClientPrivate::QtHttpRequest(): Ready Read";
    return readResponse(p_head, p_pTo);
}

// Returns true only when the bytes read from the data device match its size. Example: a 10000-byte
// body goes out as 4096, 4096 and 1808 bytes, with a progress signal after each piece.
bool HttpClientPrivate::writeBody(QIODevice *p_pData, qint64 p_iHeadSize, qint64 p_iTotal)
{
    const qint64 iSize = p_pData->size();
    qint64 iRead = 0;
    // A data device already at its end sends nothing; the request then succeeds only when that
    // device's size is 0.
    if (!p_pData->atEnd()) {
        char buffer[s_iBodyChunk];
        for (;;) {
            const qint64 n = p_pData->read(buffer, s_iBodyChunk);
            if (n < 1)
                break;
            if (m_pDevice->write(buffer, n) < n)
                return false;
            iRead += n;
            emit m_pClient->dataSendProgress(int(p_iHeadSize + iRead), int(p_iTotal));
            // A cancel, or a connection that stops taking data, is checked after every piece.
            if (isCanceled() || !keepWriteBufferSmall())
                return false;
            if (p_pData->atEnd())
                break;
        }
        qDebug() << "HttpClientPrivate::QtHttpRequest(): totalRead" << iRead;
    }
    return iRead == iSize;
}

// Keeps the unsent part of the request within bounds while a large body is streamed.
bool HttpClientPrivate::keepWriteBufferSmall()
{
    // Only sockets buffer unsent data that needs draining; other devices are left alone.
    const bool bSocket = qobject_cast<QTcpSocket *>(m_pDevice) || qobject_cast<QLocalSocket *>(m_pDevice);
    if (!bSocket || m_pDevice->bytesToWrite() < s_iWriteHighWater)
        return true;
    const int iTimeout = m_iWriteTimeout > 0 ? m_iWriteTimeout : m_iReadTimeout;
    while (m_pDevice->bytesToWrite() > s_iWriteLowWater) {
        if (!m_pDevice->waitForBytesWritten(iTimeout)) {
            qWarning() << "HttpClientPrivate::QtHttpRequest(): write failed:" << m_pDevice->errorString();
            return failWith(deviceErrorCode(1), m_pDevice->errorString());
        }
    }
    return true;
}

// Waits piece by piece until the socket's write buffer is empty, each wait bounded by the write
// timeout.
bool HttpClientPrivate::waitUntilWritten()
{
    while (m_pDevice->bytesToWrite() > 0) {
        if (!m_pDevice->waitForBytesWritten(m_iWriteTimeout)) {
            qWarning() << "HttpClientPrivate::QtHttpRequest(): write failed:" << m_pDevice->errorString();
            return failWith(deviceErrorCode(1), m_pDevice->errorString());
        }
    }
    return true;
}

// Appends to the head until it ends in an empty line. It reads line by line, so the body's first
// bytes stay on the device; when no whole line is buffered, all buffered bytes belong to the one
// line still coming. A head ending in bare LF pairs is not taken as complete.
bool HttpClientPrivate::readResponseHead(QByteArray *p_pqbaHead)
{
    QByteArray &head = *p_pqbaHead;
    for (;;) {
        do {
            // A whole line, or what has arrived of it.
            head += m_pDevice->canReadLine() ? m_pDevice->readLine() : m_pDevice->read(m_pDevice->bytesAvailable());
            // A head past 1 MiB closes the device, since the rest of the response can no longer be
            // found.
            if (head.size() > s_iMaxHeadSize) {
                qWarning() << "HttpClientPrivate::QtHttpRequest(): response head larger than" << s_iMaxHeadSize;
                failWith(1, QStringLiteral("HTTP response head too large"));
                m_pDevice->close();
                return false;
            }
        } while (!head.endsWith("\r\n\r\n") && m_pDevice->canReadLine());

        const bool bComplete = head.endsWith("\r\n\r\n");
        if (!bComplete && !m_pDevice->waitForReadyRead(m_iReadTimeout)) {
            qWarning() << "HttpClientPrivate::QtHttpRequest(): waitForReadyRead:" << m_pDevice->errorString();
            return failWith(deviceErrorCode(1), m_pDevice->errorString());
        }
        // A cancel is noticed only after a wait, between pieces of the head.
        if (isCanceled())
            return false;
        if (bComplete)
            return true;
    }
}

// Reads heads up to the final response's; a head that is not valid closes the connection, since
// nothing tells where the rest of the response would end.
bool HttpClientPrivate::readFinalResponseHead()
{
    // Up to 32 interim responses are skipped; the 33rd closes the connection.
    for (int iInterim = 0;; ++iInterim) {
        QByteArray qbaHead;
        if (!readResponseHead(&qbaHead))
            return false;
        qDebug().noquote() << "HttpClientPrivate::QtHttpRequest(): header\n" + HttpMessage::loggableHead(qbaHead);
        // Decoded with its size, so that a NUL reaches the head's check instead of ending the text.
        m_lastResponse = QHttpResponseHeader(QString::fromUtf8(qbaHead.constData(), qbaHead.size()));
        if (!m_lastResponse.isValid()) {
            qWarning().noquote() << "HttpClientPrivate::QtHttpRequest(): header is not valid ("
                            + m_lastResponse.errorString() + "); close the socket\n"
                            + HttpMessage::loggableHead(qbaHead);
            failWith(1, QStringLiteral("Invalid HTTP response head: ") + m_lastResponse.errorString());
            // The invalid head is not kept as the last response.
            m_lastResponse = QHttpResponseHeader();
            m_pDevice->close();
            return false;
        }
        // A final status ends the loop; an interim one, such as 100, is dropped and the next head
        // is read.
        if (!HttpMessage::isInterimResponse(m_lastResponse.statusCode()))
            return true;
        if (iInterim == s_iMaxInterimResponses) {
            qWarning() << "HttpClientPrivate::QtHttpRequest(): more than" << s_iMaxInterimResponses
                       << "interim responses; close the socket";
            failWith(1, QStringLiteral("Too many interim HTTP responses"));
            m_pDevice->close();
            return false;
        }
    }
}

// Picks how the body ends: none for a status or method that has none, a Content-Length of 1 or
// more, then chunked transfer coding; with neither length nor chunked coding the body is taken as
// empty.
bool HttpClientPrivate::readResponse(const QHttpRequestHeader &p_head, QIODevice *p_pTo)
{
    if (!readFinalResponseHead())
        return false;

    // The body of an earlier request is dropped before the new one is read.
    m_qbaBody.clear();
    if (HttpMessage::responseHasNoBody(p_head.method(), m_lastResponse.statusCode())) {
        qDebug() << "HttpClientPrivate::QtHttpRequest(): no body for status" << m_lastResponse.statusCode();
        return succeed();
    }
    qint64 iLength = 0;
    // A Content-Length that is present but cannot be parsed closes the connection, since the
    // body's end is unknown.
    if (m_lastResponse.hasContentLength() && !HttpMessage::parseContentLength(m_lastResponse, &iLength)) {
        qWarning() << "HttpClientPrivate::QtHttpRequest(): invalid Content-Length"
                   << m_lastResponse.allValues(QStringLiteral("content-length"));
        failWith(1, QStringLiteral("Invalid HTTP Content-Length"));
        m_pDevice->close();
        return false;
    }
    qDebug() << "HttpClientPrivate::QtHttpRequest(): Content-Length=" << iLength;
    if (iLength >= 1)
        return bodyFits(iLength, p_pTo) && readFixedBody(iLength, p_pTo);
    if (m_lastResponse.value(QStringLiteral("Transfer-Encoding")).toLower().contains(QLatin1String("chunked")))
        return readChunkedBody(p_pTo);
    return succeed();
}

// Takes what is already buffered, then waits for more until p_iLength bytes arrived. Example: with
// 100000 bytes due and none buffered, each wait yields up to 65536 bytes per read. After a failed
// wait it takes what is left once more and fails only if the body is still short.
bool HttpClientPrivate::readFixedBody(qint64 p_iLength, QIODevice *p_pTo)
{
    bool bStored = true;
    qint64 iRead = takeAvailable(p_iLength, p_pTo, &bStored);
    qDebug() << "HttpClientPrivate::QtHttpRequest(): nRead=" << iRead;
    while (bStored && iRead < p_iLength) {
        if (m_pDevice->waitForReadyRead(m_iReadTimeout)) {
            iRead += takeAvailable(p_iLength - iRead, p_pTo, &bStored);
            emit m_pClient->dataReadProgress(int(iRead), int(p_iLength));
            if (isCanceled())
                return false;
            continue;
        }
        qWarning() << "HttpClientPrivate::QtHttpRequest(): waitForReadyRead:" << m_pDevice->errorString();
        iRead += takeAvailable(p_iLength - iRead, p_pTo, &bStored);
        qDebug() << "HttpClientPrivate::QtHttpRequest(): nRead=" << iRead;
        if (bStored && iRead < p_iLength)
            return failWith(socketErrorCode(), m_pDevice->errorString());
    }
    // A failed store has already set the error, so it is returned as false without another error.
    return bStored && succeed();
}

bool HttpClientPrivate::readChunkedBody(QIODevice *p_pTo)
{
    qDebug() << "HttpClientPrivate::QtHttpRequest(): Transfer-Encoding="
             << m_lastResponse.value(QStringLiteral("Transfer-Encoding"));
    // 0: a chunk-size line is due; above 0: the size of the chunk being read; -2: trailer lines; -1: done.
    qint64 iState = 0;
    qint64 iChunkRead = 0;
    qint64 iTrailerSize = 0;
    for (;;) {
        qDebug() << "HttpClientPrivate::QtHttpRequest(): chunk state" << iState << "read" << iChunkRead << "available"
                 << m_pDevice->bytesAvailable();
        if (iState == 0 && m_pDevice->canReadLine()) {
            const QByteArray line = m_pDevice->readLine();
            qDebug() << "HttpClientPrivate::QtHttpRequest(): line=" << QString::fromLatin1(line);
            qint64 iSize = 0;
            if (!parseChunkSizeLine(line, &iSize)) {
                qWarning() << "HttpClientPrivate::QtHttpRequest(): failed to parse chunk size, semicolon pos="
                           << line.indexOf(';') << "line=" << QString::fromLatin1(line);
                return failWith(1, s_qsInvalidChunkedBody);
            }
            // Each chunk's size is checked against the memory bound before its data is read.
            if (!bodyFits(iSize, p_pTo))
                return false;
            iChunkRead = 0;
            // A zero-size chunk is the last one and moves on to the trailer lines.
            iState = iSize > 0 ? iSize : -2;
        }
        while (iState == -2 && m_pDevice->canReadLine()) {
            const QByteArray line = m_pDevice->readLine();
            // Trailer lines are read and dropped; their total is bounded as a head is.
            if (line == "\r\n" || line == "\n")
                iState = -1;
            else if ((iTrailerSize += line.size()) > s_iMaxHeadSize)
                return failWith(1, s_qsInvalidChunkedBody);
        }
        if (iState == -1)
            return succeed();

        bool bAwaitCrLf = false;
        if (iState > 0) {
            bool bStored = true;
            // Takes only the rest of the current chunk, so the CRLF that ends it stays on the
            // device.
            iChunkRead += takeAvailable(iState - iChunkRead, p_pTo, &bStored);
            if (!bStored)
                return false;
            if (iChunkRead == iState) {
                // The CRLF may arrive in a later read; the loop waits for it instead of reading a
                // single byte.
                if (m_pDevice->bytesAvailable() < 2) {
                    bAwaitCrLf = true;
                } else if (m_pDevice->read(2) != "\r\n") {
                    qWarning() << "HttpClientPrivate::QtHttpRequest(): didn't get CRLF at the end of chunk data";
                    failWith(1, s_qsInvalidChunkedBody);
                    m_pDevice->close();
                    return false;
                } else {
                    iState = 0;
                }
            }
        }

        // A size line or trailer line without its line end yet needs more data before it can be
        // read.
        const bool bPartialLine = (iState == 0 || iState == -2) && !m_pDevice->canReadLine();
        // A partial line longer than 1 MiB ends the body, so that a peer cannot grow the buffer
        // without bound.
        if (bPartialLine && m_pDevice->bytesAvailable() > s_iMaxHeadSize) {
            qWarning() << "HttpClientPrivate::QtHttpRequest(): chunked body line longer than" << s_iMaxHeadSize;
            return failWith(1, s_qsInvalidChunkedBody);
        }
        // Waits when nothing is buffered, when the chunk's CRLF is incomplete or when only part of
        // a line is there; otherwise the loop goes on with the buffered bytes.
        if (m_pDevice->bytesAvailable() == 0 || bAwaitCrLf || bPartialLine) {
            qDebug() << "HttpClientPrivate::QtHttpRequest(): wait for more";
            if (!m_pDevice->waitForReadyRead(m_iReadTimeout)) {
                qWarning() << "HttpClientPrivate::QtHttpRequest(): waitForReadyRead:" << m_pDevice->errorString();
                return failWith(socketErrorCode(), m_pDevice->errorString());
            }
        }
        if (isCanceled())
            return false;
    }
}

// A target device takes a body of any size; one kept in memory ends the connection at its bound,
// with the rest of the body unread.
bool HttpClientPrivate::bodyFits(qint64 p_iMore, QIODevice *p_pTo)
{
    // With a target device nothing is checked here.
    if (p_pTo || checkBodySize(p_iMore))
        return true;
    m_pDevice->close();
    return false;
}

// A chunk-size line: hexadecimal digits, optionally white space around them and extensions after ";".
bool HttpClientPrivate::parseChunkSizeLine(const QByteArray &p_qbaLine, qint64 *p_piSize)
{
    const int semicolon = p_qbaLine.indexOf(';');
    const QByteArray digits = (semicolon >= 0 ? p_qbaLine.left(semicolon) : p_qbaLine).trimmed();
    if (digits.isEmpty())
        return false;
    for (const char c : digits) {
        const bool bHex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!bHex)
            return false;
    }
    bool bOk = false;
    *p_piSize = digits.toLongLong(&bOk, 16);
    return bOk;
}

// Takes only bytes already buffered, never waiting, up to p_iMax in pieces of at most 64 KiB. It
// returns how many it stored; a failed store sets *p_pbOk to false and stops.
qint64 HttpClientPrivate::takeAvailable(qint64 p_iMax, QIODevice *p_pTo, bool *p_pbOk)
{
    char buffer[s_iReadChunk];
    qint64 iTaken = 0;
    while (iTaken < p_iMax) {
        const qint64 iWant = qMin(qMin(m_pDevice->bytesAvailable(), s_iReadChunk), p_iMax - iTaken);
        if (iWant <= 0)
            break;
        const qint64 n = m_pDevice->read(buffer, iWant);
        if (n <= 0)
            break;
        if (!storeBody(buffer, n, p_pTo)) {
            *p_pbOk = false;
            break;
        }
        iTaken += n;
    }
    return iTaken;
}

bool HttpClientPrivate::storeBody(const char *p_pData, qint64 p_iSize, QIODevice *p_pTo)
{
    if (!p_pTo) {
        // The size fits an int, since a piece is at most 64 KiB.
        m_qbaBody.append(p_pData, int(p_iSize));
        return true;
    }
    // A short write to the target device counts as a failure.
    if (p_pTo->write(p_pData, p_iSize) == p_iSize)
        return true;
    qWarning() << "HttpClientPrivate::QtHttpRequest(): cannot write the response body:" << p_pTo->errorString();
    return failWith(1, QStringLiteral("Cannot store the HTTP response body: ") + p_pTo->errorString());
}

// Only logs; a successful exchange leaves the error fields as they were.
bool HttpClientPrivate::succeed()
{
    qDebug() << "HttpClientPrivate::QtHttpRequest(): body bytes" << m_qbaBody.size();
    qDebug() << "HttpClientPrivate::QtHttpRequest(): end; response" << m_lastResponse.statusCode();
    return true;
}

// Returns false so that callers can return its result directly.
bool HttpClientPrivate::failWith(int p_iError, const QString &p_qsText)
{
    m_iError = p_iError;
    m_qsErrorString = p_qsText;
    return false;
}

// A process reports its own error kind; for a socket the socket's error is used; for another
// device the given value is returned.
int HttpClientPrivate::deviceErrorCode(int p_iOtherDeviceError) const
{
    if (const QProcess *pProcess = qobject_cast<const QProcess *>(m_pDevice))
        return int(pProcess->error());
    return socketErrorCode(p_iOtherDeviceError);
}

int HttpClientPrivate::socketErrorCode(int p_iOtherDeviceError) const
{
    if (const QTcpSocket *pSocket = qobject_cast<const QTcpSocket *>(m_pDevice))
        return int(pSocket->error());
    if (const QLocalSocket *pLocal = qobject_cast<const QLocalSocket *>(m_pDevice))
        return int(pLocal->error());
    return p_iOtherDeviceError;
}

// HttpClient slots of the socket transport

void HttpClient::sslErrors(const QList<QSslError> &errors)
{
    // A signal without errors leaves the handshake as it is.
    if (errors.isEmpty()) {
        qDebug() << "HttpClient::sslErrors(): no errors";
        return;
    }
    QSslSocket *pSocket = qobject_cast<QSslSocket *>(sender());
    if (!pSocket) {
        qDebug() << "HttpClient::sslErrors(): null ssl socket";
        return;
    }
    qDebug() << "HttpClient::sslErrors(): peer" << pSocket->peerCertificate();

    QList<QSslError> remaining;
    // NoError entries are skipped, and errors on the client's ignore list do not count.
    for (const QSslError &error : errors) {
        if (error.error() == QSslError::NoError)
            continue;
        qDebug() << "HttpClient::sslErrors():" << error.error() << error.errorString();
        if (!d->m_sslErrorsToIgnore.contains(error.error()))
            remaining << error;
    }
    // When every error is on the ignore list, the handshake goes on without asking the owner.
    if (remaining.isEmpty()) {
        qDebug() << "HttpClient::sslErrors(): ignore";
        pSocket->ignoreSslErrors();
        return;
    }

    bool bTrust = false;
    // The owner decides from the peer's certificate; without a direct-connected receiver bTrust
    // stays false.
    emit askIfCertTrusted(pSocket->peerCertificate(), bTrust);
    qDebug() << "HttpClient::sslErrors(): cert trusted=" << bTrust;
    // Errors that are not ignored make the handshake fail, so waitForEncrypted in the request
    // returns false.
    if (bTrust) {
        qDebug() << "HttpClient::sslErrors(): trusted, ignore!";
        pSocket->ignoreSslErrors();
    } else {
        qDebug() << "HttpClient::sslErrors(): do not ignore!" << remaining;
    }
}

void HttpClient::slotProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator)
{
    const QString qsUser = d->m_proxy.user();
    qDebug() << "HttpClient::slotProxyAuthenticationRequired():" << qsUser;
    // The stored proxy's credentials are used first; only without a user is the owner asked.
    if (!qsUser.isEmpty()) {
        authenticator->setUser(qsUser);
        authenticator->setPassword(d->m_proxy.password());
        return;
    }
    emit proxyAuthenticationRequired(proxy, authenticator);
}
