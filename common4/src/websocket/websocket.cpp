// The WebSocket endpoint: its device, the opening handshake in both roles and the blocking
// waits. The frames are in websocket_frames.cpp.

#include "websocket_p.h"

#include "httpheader.h"
#include "httpmessage.h"
#include "qhttpheader.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDebug>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <climits>

// This is read once at start-up; only the exact value "true" in KOV_DEBUG_WEBSOCKET turns on the
// qDebug tracing in this file.
const bool g_bDebugWebSocket = qgetenv("KOV_DEBUG_WEBSOCKET") == "true";

namespace {

// This constant is appended to the client's key before hashing in acceptValue; both roles hash the
// same bytes.
const char s_szAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// This is the blank line that ends an HTTP head; readHandshakeHeads splits the buffer on it.
const QByteArray s_qbaHeadEnd = QByteArrayLiteral("\r\n\r\n");
// A handshake head that has not ended within this many bytes fails the connection.
const int s_iMaxHeadSize = 1024 * 1024;
// What one byte array can hold, less room for a frame header and the flush tail.
const qint64 s_iLargestMessageSize = INT_MAX - 1024;

// Derives Sec-WebSocket-Accept as the base64 of SHA-1 over the Latin-1 key followed by the
// constant. The server sends this value and the client compares the server's answer with its own
// result, so both roles compute it here.
QString acceptValue(const QString &p_qsKey)
{
    const QByteArray digest =
            QCryptographicHash::hash(p_qsKey.toLatin1() + s_szAcceptGuid, QCryptographicHash::Sha1);
    return QString::fromLatin1(digest.toBase64());
}

// HTTP/1.0 and older cannot upgrade.
bool isVersionBelow11(int p_iMajor, int p_iMinor)
{
    // Only major version 1 is tested: 1.0 is below, 1.1 passes, and a major version of 0 or 2 also
    // passes.
    return p_iMajor == 1 && p_iMinor < 1;
}

void writeHead(QIODevice *p_pDevice, const QString &p_qsHead)
{
    // Heads go out as Latin-1, and a network socket is flushed at once so that the handshake does
    // not wait for the event loop to be written.
    p_pDevice->write(p_qsHead.toLatin1());
    if (auto *pSocket = qobject_cast<QAbstractSocket *>(p_pDevice))
        pSocket->flush();
}

} // namespace

WebSocket::WebSocket(WebSocket::Mode mode, QObject *parent) : QObject(parent), d_ptr(new WebSocketPrivate(mode))
{
}

WebSocket::~WebSocket()
{
    // Detaching the device removes its connections to this object through setSocket, which also
    // resets the state.
    setSocket(static_cast<QIODevice *>(nullptr));
}

void WebSocket::setHost(const QString &host)
{
    Q_D(WebSocket);
    d->m_qsHost = host;
}

QString WebSocket::host() const
{
    Q_D(const WebSocket);
    return d->m_qsHost;
}

void WebSocket::setPath(const QString &path)
{
    Q_D(WebSocket);
    d->m_qsPath = path;
}

void WebSocket::setSslErrorsToIgnore(const QList<QSslError::SslError> &errors)
{
    Q_D(WebSocket);
    d->m_ignoredSslErrors = errors;
}

QIODevice *WebSocket::socket() const
{
    Q_D(const WebSocket);
    return d->m_pSocket.data();
}

QByteArray WebSocket::message() const
{
    Q_D(const WebSocket);
    return d->m_qbaMessage;
}

void WebSocket::setGotMessage(bool bGotMessage)
{
    Q_D(WebSocket);
    d->m_bGotMessage = bGotMessage;
}

WebSocket::State WebSocket::state() const
{
    Q_D(const WebSocket);
    return d->m_state;
}

void WebSocket::setMaximumMessageSize(qint64 iBytes)
{
    Q_D(WebSocket);
    // The limit is clamped to 0 .. s_iLargestMessageSize: a negative value becomes 0, and anything
    // above INT_MAX - 1024 becomes that bound.
    d->m_iMaxMessageSize = qBound(qint64(0), iBytes, s_iLargestMessageSize);
}

qint64 WebSocket::maximumMessageSize() const
{
    Q_D(const WebSocket);
    return d->m_iMaxMessageSize;
}

void WebSocket::setSocket(QObject *socket)
{
    // A QObject that is not a QIODevice casts to null, which detaches the current device.
    setSocket(qobject_cast<QIODevice *>(socket));
}

void WebSocket::setSocket(QIODevice *device)
{
    Q_D(WebSocket);
    // Setting the same device again leaves its connections and the state untouched.
    if (device == d->m_pSocket.data())
        return;
    // The old device loses its connections to this object, and any partial message is dropped; the
    // device itself is not deleted here.
    if (d->m_pSocket) {
        disconnectSocket();
        d->m_state = Closed;
        d->m_iPendingOpcode = 7;
        d->m_qbaMessage.clear();
    }
    // Compression negotiated on an earlier connection never carries over to the next one.
    d->m_deflate.reset();
    d->m_pSocket = device;
    d->m_bFailed = false;
    d->m_bDisconnectedSignalled = false;
    if (!device)
        return;
    connectSocket();
    // As a child, the device is destroyed together with this object.
    device->setParent(this);
    // A device that is already connected or open starts as Open with no handshake; otherwise
    // start(), listen() or slotConnected sets the state later.
    if (auto *pSocket = qobject_cast<QAbstractSocket *>(device)) {
        if (pSocket->state() == QAbstractSocket::ConnectedState)
            d->m_state = Open;
    } else if (device->isOpen()) {
        d->m_state = Open;
    }
}

void WebSocket::connectSocket()
{
    Q_D(WebSocket);
    QIODevice *pDevice = d->m_pSocket.data();
    if (!pDevice) {
        qWarning() << "WebSocket::connectSocket(): null socket";
        return;
    }
    // This readyRead connection is the one that connectReadyRead removes and restores around the
    // blocking waits.
    connect(pDevice, &QIODevice::readyRead, this, &WebSocket::slotReadyRead);
    // Queued: a TLS socket reports its plain bytes written before it has handed their records on.
    connect(pDevice, &QIODevice::bytesWritten, this, &WebSocket::bytesWritten, Qt::QueuedConnection);
    if (auto *pSocket = qobject_cast<QAbstractSocket *>(pDevice)) {
        connect(pSocket, &QAbstractSocket::connected, this, &WebSocket::slotConnected);
        connect(pSocket, &QAbstractSocket::disconnected, this, &WebSocket::slotDisconnected);
        // Direct connections change m_state before the device call that raised the signal returns,
        // even inside a blocking wait.
        connect(pSocket, &QAbstractSocket::errorOccurred, this,
                QOverload<QAbstractSocket::SocketError>::of(&WebSocket::slotError), Qt::DirectConnection);
        connect(pSocket, &QAbstractSocket::stateChanged, this,
                QOverload<QAbstractSocket::SocketState>::of(&WebSocket::stateChanged), Qt::DirectConnection);
    }
    if (auto *pSsl = qobject_cast<QSslSocket *>(pDevice)) {
        connect(pSsl, &QSslSocket::encrypted, this, &WebSocket::slotEncrypted);
        connect(pSsl, &QSslSocket::peerVerifyError, this, &WebSocket::slotPeerVerifyError, Qt::DirectConnection);
        connect(pSsl, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this,
                &WebSocket::slotSslErrors, Qt::DirectConnection);
        // The records of the answering Close leave after its plain bytes were taken.
        connect(pSsl, &QSslSocket::encryptedBytesWritten, this, &WebSocket::bytesWritten, Qt::QueuedConnection);
    }
    // Local sockets get the same handling through their own signal types; their error and state
    // overloads end in the same deviceError and deviceUnconnected.
    if (auto *pLocal = qobject_cast<QLocalSocket *>(pDevice)) {
        connect(pLocal, &QLocalSocket::connected, this, &WebSocket::slotConnected);
        connect(pLocal, &QLocalSocket::disconnected, this, &WebSocket::slotDisconnected);
        connect(pLocal, &QLocalSocket::errorOccurred, this,
                QOverload<QLocalSocket::LocalSocketError>::of(&WebSocket::slotError), Qt::DirectConnection);
        connect(pLocal, &QLocalSocket::stateChanged, this,
                QOverload<QLocalSocket::LocalSocketState>::of(&WebSocket::stateChanged), Qt::DirectConnection);
    }
}

void WebSocket::disconnectSocket()
{
    Q_D(WebSocket);
    // This removes every connection from the device to this object, including the ones made by
    // connectSocket.
    if (d->m_pSocket)
        d->m_pSocket->disconnect(this);
}

void WebSocket::connectReadyRead(bool bConnect)
{
    Q_D(WebSocket);
    // UniqueConnection keeps a repeated call from doubling the connection, so each readyRead gives
    // one read.
    if (bConnect)
        connect(d->m_pSocket.data(), &QIODevice::readyRead, this, &WebSocket::slotReadyRead, Qt::UniqueConnection);
    else
        disconnect(d->m_pSocket.data(), &QIODevice::readyRead, this, &WebSocket::slotReadyRead);
}

bool WebSocket::setSocketDescriptor(int socketDescriptor, bool bReadIfConnected)
{
    // The socket is a child of this object; a descriptor that cannot be adopted deletes it at once
    // and leaves everything as it was.
    auto *pSocket = new QTcpSocket(this);
    if (!pSocket->setSocketDescriptor(socketDescriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        delete pSocket;
        return false;
    }
    setSocket(pSocket);
    // With bReadIfConnected, data the descriptor already holds is read now instead of at the next
    // readyRead.
    if (bReadIfConnected && state() == Open)
        slotReadyRead();
    return true;
}

void WebSocket::close()
{
    Q_D(WebSocket);
    if (d->m_pSocket)
        d->m_pSocket->close();
    // The compression context ends with the connection.
    d->m_deflate.reset();
}

void WebSocket::start()
{
    Q_D(WebSocket);
    if (g_bDebugWebSocket)
        qDebug() << "WebSocket::start: begin";
    if (!d->m_pSocket) {
        qWarning() << "WebSocket::start: null socket";
        return;
    }
    // Only a client sends the opening request; a server waits for one after listen().
    if (d->m_mode == ServerMode) {
        qWarning() << "WebSocket::start: must be in client mode";
        return;
    }
    // A fresh start forgets the negotiated compression, an earlier refusal and an earlier failure,
    // so the same object can try again on a new connection.
    d->m_deflate.reset();
    d->m_state = Connecting;
    d->m_bHandshakeRefused = false;
    d->m_bFailed = false;
    d->m_bDisconnectedSignalled = false;

    // Sixteen random bytes, filled as four 32-bit words, base64-encode to the 24-character key
    // that checkRequest expects on the server side.
    QByteArray nonce(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(nonce.data()), 4);
    d->m_qsKey = QString::fromLatin1(nonce.toBase64());
    if (g_bDebugWebSocket)
        qDebug() << "WebSocket::start: Sec-WebSocket-Key=" << d->m_qsKey;

    // An empty path requests "/".
    QHttpRequestHeader request(QStringLiteral("GET"), d->m_qsPath.isEmpty() ? QStringLiteral("/") : d->m_qsPath, 1, 1);
    request.setValue(QStringLiteral("Host"), d->m_qsHost);
    request.setValue(QStringLiteral("Upgrade"), QStringLiteral("websocket"));
    request.setValue(QStringLiteral("Connection"), QStringLiteral("Upgrade"));
    request.setValue(QStringLiteral("Sec-WebSocket-Key"), d->m_qsKey);
    request.setValue(QStringLiteral("Sec-WebSocket-Version"), QStringLiteral("13"));
    // The compression offer and the subclass's own fields go into the request before it is turned
    // into text; handshakeRequestSubprotocol is the hook for the latter.
    d->m_deflate.writeExtensionHeader(request);
    handshakeRequestSubprotocol(request);

    const QString text = request.toString();
    if (g_bDebugWebSocket)
        qDebug().noquote() << "WebSocket::start: request=\n" + HttpMessage::loggableHead(text.toLatin1());
    writeHead(d->m_pSocket.data(), text);
}

void WebSocket::listen()
{
    Q_D(WebSocket);
    d->m_state = Connecting;
    d->m_bFailed = false;
    d->m_bDisconnectedSignalled = false;
}

void WebSocket::reconnectSocket()
{
}

// The default accepts every request and changes neither the status nor the fields.
bool WebSocket::handshakeResponseSubprotocol(const HttpHeader &, QHttpResponseHeader &, int &)
{
    return true;
}

void WebSocket::handshakeRequestSubprotocol(QHttpRequestHeader &)
{
}

bool WebSocket::handshakeCompleteSubprotocol(const QHttpResponseHeader &)
{
    return true;
}

void WebSocket::incomingMessage(const QByteArray &message)
{
    Q_D(WebSocket);
    // This sets the flag that waitForMessage polls, before the message is announced.
    d->m_bGotMessage = true;
    emit newMessage(message);
}

// Device signals

void WebSocket::slotConnected()
{
    Q_D(WebSocket);
    d->m_state = Open;
    // A new connection may signal disconnected() once more.
    d->m_bDisconnectedSignalled = false;
    emit connected();
}

void WebSocket::slotDisconnected()
{
    Q_D(WebSocket);
    d->m_state = Closed;
    signalDisconnected();
}

// One disconnected() per connection, whether the device or the closing handshake ends it first.
void WebSocket::signalDisconnected()
{
    Q_D(WebSocket);
    // m_bDisconnectedSignalled is cleared by setSocket, start, listen and slotConnected, each of
    // which begins a connection.
    if (d->m_bDisconnectedSignalled)
        return;
    d->m_bDisconnectedSignalled = true;
    emit disconnected();
}

void WebSocket::slotError(QAbstractSocket::SocketError error)
{
    Q_D(WebSocket);
    const bool bPeerClosed = error == QAbstractSocket::RemoteHostClosedError;
    // What the peer sent before it closed is taken first; it may have come in the same read.
    if (bPeerClosed && d->m_pSocket && d->m_pSocket->bytesAvailable() > 0)
        readDevice();
    // A remote close is not a timeout, so socketError is emitted and the state becomes Closed
    // before the TLS close below.
    deviceError(int(error), error == QAbstractSocket::SocketTimeoutError);
    // A TLS peer that has ended its session waits for ours before it closes the connection; the
    // socket stays connected meanwhile. Closing answers it, and disconnected() follows.
    if (bPeerClosed && d->m_pSocket && d->m_pSocket->isOpen())
        d->m_pSocket->close();
}

void WebSocket::slotError(QLocalSocket::LocalSocketError error)
{
    // Local sockets take the same path, without the read before a peer close.
    deviceError(int(error), error == QLocalSocket::SocketTimeoutError);
}

void WebSocket::deviceError(int iError, bool bTimeout)
{
    Q_D(WebSocket);
    // A wait that timed out leaves the connection as it was.
    if (bTimeout) {
        if (g_bDebugWebSocket)
            qDebug() << "WebSocket::slotError: wait timed out";
        return;
    }
    // The error text is taken from the device now, while it still describes this error.
    emit socketError(iError, d->m_pSocket ? d->m_pSocket->errorString() : QString());
    d->m_state = Closed;
}

void WebSocket::stateChanged(QAbstractSocket::SocketState state)
{
    // Reaching UnconnectedState by any path, including a failed connect, marks the endpoint
    // closed.
    if (state == QAbstractSocket::UnconnectedState)
        deviceUnconnected();
}

void WebSocket::stateChanged(QLocalSocket::LocalSocketState state)
{
    if (state == QLocalSocket::UnconnectedState)
        deviceUnconnected();
}

void WebSocket::deviceUnconnected()
{
    Q_D(WebSocket);
    d->m_state = Closed;
    // The device is closed as well, so appendAvailable reads nothing more from a connection that
    // is gone.
    if (d->m_pSocket && d->m_pSocket->isOpen())
        d->m_pSocket->close();
}

void WebSocket::bytesWritten(qlonglong)
{
    Q_D(WebSocket);
    // This acts only during the closing handshake. Once the last bytes, TLS records included, have
    // left, the connection is closed and disconnected() is sent. Both write signals arrive queued,
    // so the counts are read after the device has updated them.
    if (d->m_state != Closing || !everythingWritten())
        return;
    d->m_state = Closed;
    close();
    signalDisconnected();
}

// Over TLS the plain bytes count as written once the TLS layer has them; closing before its
// records are out too would drop them.
bool WebSocket::everythingWritten() const
{
    Q_D(const WebSocket);
    QIODevice *pDevice = d->m_pSocket.data();
    if (!pDevice)
        return true;
    // A plain device is done when bytesToWrite is 0; a TLS socket also needs encryptedBytesToWrite
    // at 0.
    if (pDevice->bytesToWrite() > 0)
        return false;
    auto *pSsl = qobject_cast<QSslSocket *>(pDevice);
    return !pSsl || pSsl->encryptedBytesToWrite() == 0;
}

void WebSocket::slotEncrypted()
{
    emit encrypted();
}

void WebSocket::slotPeerVerifyError(const QSslError &error)
{
    if (g_bDebugWebSocket)
        qDebug() << "WebSocket::slotPeerVerifyError:" << error.errorString();
}

void WebSocket::slotSslErrors(const QList<QSslError> &errors)
{
    Q_D(WebSocket);
    // The socket comes from sender() because the slot receives only the error list; when the slot
    // is called directly, it does nothing.
    auto *pSocket = qobject_cast<QSslSocket *>(sender());
    if (!pSocket)
        return;
    // Every reported error must be NoError or listed in m_ignoredSslErrors. A single other error
    // returns before ignoreSslErrors, so the TLS handshake goes on to fail.
    for (const QSslError &error : errors) {
        if (error.error() == QSslError::NoError || d->m_ignoredSslErrors.contains(error.error()))
            continue;
        if (g_bDebugWebSocket)
            qDebug() << "WebSocket::slotSslErrors: not ignored:" << error.errorString();
        return;
    }
    pSocket->ignoreSslErrors();
}

// Reading

void WebSocket::slotReadyRead()
{
    readDevice();
}

int WebSocket::readDevice()
{
    Q_D(WebSocket);
    if (!d->m_pSocket)
        return 0;
    const int iReceived = appendAvailable();
    if (g_bDebugWebSocket)
        qDebug() << "WebSocket::slotReadyRead: received=" << iReceived << "buffered=" << d->m_qbaBuffer.size()
                 << "state=" << d->m_state;
    // While m_bInFrameLoop is set, a read only adds to the buffer and parses nothing.
    if (d->m_bInFrameLoop)
        return iReceived;
    // Heads are handled first; whatever follows the handshake in the same read stays in the buffer
    // for receiveFrames.
    if (d->m_state == Connecting)
        readHandshakeHeads();
    receiveFrames();
    return iReceived;
}

// Reads what the device holds straight onto the end of the buffer (which never shares its bytes:
// frames are unmasked in place); the count read.
int WebSocket::appendAvailable()
{
    Q_D(WebSocket);
    QIODevice *pDevice = d->m_pSocket.data();
    // A closed device yields nothing, and the readAll fallback below is not reached either.
    if (!pDevice->isOpen())
        return 0;
    int iTotal = 0;
    qint64 available;
    while ((available = pDevice->bytesAvailable()) > 0) {
        const int used = d->m_qbaBuffer.size();
        // The buffer is kept below INT_MAX bytes; once it reaches that size the loop stops, and
        // the rest stays in the device.
        const int room = int(qMin<qint64>(available, INT_MAX - 1 - qint64(used)));
        if (room <= 0)
            break;
        d->m_qbaBuffer.resize(used + room);
        const qint64 n = pDevice->read(d->m_qbaBuffer.data() + used, room);
        // The size is trimmed back to what read returned, so a short read or a -1 leaves no
        // unwritten bytes in the buffer.
        d->m_qbaBuffer.resize(used + int(qMax<qint64>(n, 0)));
        if (n <= 0)
            break;
        iTotal += int(n);
    }
    if (iTotal == 0) {
        // Devices that do not count what they hold.
        const QByteArray rest = pDevice->readAll();
        d->m_qbaBuffer.append(rest);
        iTotal = rest.size();
    }
    return iTotal;
}

// Reads what the device already holds, else waits for more until the deadline; false when
// nothing more came.
bool WebSocket::readOrWait(const QDeadlineTimer &deadline, bool bWarn)
{
    Q_D(WebSocket);
    // Buffered bytes are used first, so no wait happens when data is already there; a read that
    // gets nothing falls through to waiting.
    if (d->m_pSocket->bytesAvailable() > 0 && readDevice() > 0)
        return true;
    // The remaining time is capped at INT_MAX ms. A deadline made from -1 never expires and
    // reports -1, which waitForReadyRead takes as no limit.
    if (!d->m_pSocket->waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), INT_MAX)))) {
        if (bWarn)
            qWarning() << "WebSocket::waitForCompleteHandshake: wait error=" << d->m_pSocket->errorString();
        return false;
    }
    readDevice();
    return true;
}

// Handles every complete head in the buffer while the handshake is under way.
void WebSocket::readHandshakeHeads()
{
    Q_D(WebSocket);
    // The loop stops as soon as a head moves the state out of Connecting or fails the connection,
    // so the bytes after an accepted head stay for the frame reader.
    while (d->m_state == Connecting && !d->m_bFailed) {
        const int end = d->m_qbaBuffer.indexOf(s_qbaHeadEnd);
        if (end < 0) {
            // Without the end marker the head may still be arriving; only a buffer larger than 1
            // MiB fails the connection.
            if (d->m_qbaBuffer.size() > s_iMaxHeadSize) {
                qWarning() << "WebSocket::slotReadyRead: handshake head exceeds" << s_iMaxHeadSize << "bytes";
                fail_websocket_connection();
            }
            return;
        }
        // The head includes its blank line, and exactly those bytes are removed from the front of
        // the buffer.
        const QByteArray head = d->m_qbaBuffer.left(end + s_qbaHeadEnd.size());
        d->m_qbaBuffer.remove(0, head.size());
        if (g_bDebugWebSocket)
            qDebug().noquote() << "WebSocket::slotReadyRead: head=\n" + HttpMessage::loggableHead(head);
        // With its size, so that a NUL reaches the head check instead of ending the text.
        const QString text = QString::fromUtf8(head.constData(), head.size());
        if (d->m_mode == ClientMode) {
            const QHttpResponseHeader response(text);
            // A refused answer sets m_bHandshakeRefused, which ends waitForCompleteHandshake,
            // while the state stays Connecting.
            if (completeHandshake(response)) {
                d->m_state = Open;
                emit connected();
            } else {
                d->m_bHandshakeRefused = true;
            }
        } else {
            // A server answers each head it receives through handshake(), which opens the
            // connection only with status 101.
            const HttpHeader request { QHttpRequestHeader(text) };
            handshake(request);
        }
    }
}

bool WebSocket::completeHandshake(const QHttpResponseHeader &response)
{
    Q_D(WebSocket);
    if (!response.isValid()) {
        qWarning() << "WebSocket::completeHandshake: invalid head:" << response.errorString();
        return false;
    }
    if (response.statusCode() != 101) {
        qWarning() << "WebSocket::completeHandshake: wrong status code=" << response.statusCode();
        return false;
    }
    if (isVersionBelow11(response.majorVersion(), response.minorVersion())) {
        qWarning() << "WebSocket::completeHandshake: wrong version major=" << response.majorVersion()
                   << "minor=" << response.minorVersion();
        return false;
    }
    // The response is wrapped for the hasValue and value lookups below.
    const HttpHeader head(const_cast<QHttpResponseHeader *>(&response), false);
    if (!head.hasValue(QStringLiteral("Upgrade"), QStringLiteral("websocket"))) {
        qWarning() << "WebSocketClientAsync::completeHandshake: wrong Upgrade=" << head.value(QStringLiteral("Upgrade"))
                   << "should be=websocket";
        return false;
    }
    if (!head.hasValue(QStringLiteral("Connection"), QStringLiteral("Upgrade"))) {
        qWarning() << "WebSocketClientAsync::completeHandshake: wrong Connection="
                   << head.value(QStringLiteral("Connection")) << "should contain Upgrade";
        return false;
    }
    // The answer must carry the value computed from the key that start() sent.
    const QString received = head.value(QStringLiteral("Sec-WebSocket-Accept"));
    const QString expected = acceptValue(d->m_qsKey);
    if (received != expected) {
        qWarning() << "WebSocketClientAsync::completeHandshake: wrong Sec-WebSocket-Accept; receved=" << received
                   << "calculated=" << expected;
        return false;
    }
    // The server's compression reply is parsed into m_deflate only after all generic checks, and
    // the subclass has the last word.
    if (!d->m_deflate.parse(head)) {
        qWarning() << "WebSocketClientAsync::completeHandshake: failed to parde deflate header";
        return false;
    }
    return handshakeCompleteSubprotocol(response);
}

// The status that refuses the request (logged with the reason), or 200 when it passes every check.
int WebSocket::checkRequest(const HttpHeader &request, QHttpResponseHeader &response)
{
    Q_D(WebSocket);
    const QString hostValue = request.value(QStringLiteral("Host"));
    const QString origin = request.value(QStringLiteral("Origin"));
    const QString key = request.value(QStringLiteral("Sec-WebSocket-Key"));
    const QString version = request.value(QStringLiteral("Sec-WebSocket-Version"));
    // The checks run in a fixed order, and the first one that fails decides the status: 400 for a
    // malformed request, 403 for a wrong Host or Origin, 426 for another version.
    if (isVersionBelow11(request.majorVersion(), request.minorVersion())) {
        qDebug() << "WebSocket::handshake: wrong version major=" << request.majorVersion()
                 << "minor=" << request.minorVersion();
        return 400;
    }
    // An empty m_qsHost accepts any Host.
    if (!d->m_qsHost.isEmpty() && hostValue != d->m_qsHost) {
        qDebug() << "WebSocket::handshake: wrong host=" << hostValue << "should be=" << d->m_qsHost;
        return 403;
    }
    if (!request.hasValue(QStringLiteral("Connection"), QStringLiteral("Upgrade"))) {
        qDebug() << "WebSocket::handshake: wrong Connection=" << request.values(QStringLiteral("Connection"))
                 << "should contain Upgrade";
        return 400;
    }
    if (!request.hasValue(QStringLiteral("Upgrade"), QStringLiteral("websocket"))) {
        qDebug() << "WebSocket::handshake: wrong Upgrade=" << request.value(QStringLiteral("Upgrade"))
                 << "should be=websocket";
        return 400;
    }
    // The key is checked only for length: 24 characters is the base64 of 16 bytes.
    if (key.size() != 24) {
        qDebug() << "WebSocket::handshake: wrong Sec-WebSocket-Key=" << key;
        return 400;
    }
    if (version != QLatin1String("13")) {
        qDebug() << "WebSocket::handshake: wrong Sec-WebSocket-Version=" << version << "should be=13";
        // The supported version goes into the refusal so that the client can retry with it.
        response.setValue(QStringLiteral("Sec-WebSocket-Version"), QStringLiteral("13"));
        return 426;
    }
    // Origin is compared only when both the request and m_qsHost have one.
    if (!origin.isEmpty() && !d->m_qsHost.isEmpty() && origin != d->m_qsHost) {
        qDebug() << "WebSocket::handshake: wrong Origin=" << origin << "should be=" << d->m_qsHost;
        return 403;
    }
    // Parsing the offer here fills m_deflate for the extension field that handshake() writes into
    // the answer.
    if (!d->m_deflate.parse(request)) {
        qDebug() << "WebSocket::handshake: wrong permessage-deflate specification";
        return 400;
    }
    return 200;
}

void WebSocket::handshake(const HttpHeader &request)
{
    Q_D(WebSocket);
    // Every request is judged on its own offer: nothing of an earlier one stays.
    d->m_deflate.reset();
    QHttpResponseHeader response;
    int status = checkRequest(request, response);
    if (status == 200) {
        // The subclass may refuse by returning false and may set its own status as well; a status
        // it changed is kept as the refusal code.
        if (handshakeResponseSubprotocol(request, response, status)) {
            status = 101;
            d->m_state = Open;
            // connected() is emitted from the event loop, after the 101 below has been written.
            QTimer::singleShot(0, this, &WebSocket::connected);
        } else if (status == 200) {
            // A refusal must not read as success.
            status = 403;
        }
    }
    // A refusal carries no negotiated compression into the answer.
    if (status != 101)
        d->m_deflate.reset();

    response.setStatusLine(status, QString(), 1, 1);
    // Refusals also carry the Upgrade, Connection and accept fields.
    response.setValue(QStringLiteral("Upgrade"), QStringLiteral("websocket"));
    response.setValue(QStringLiteral("Connection"), QStringLiteral("Upgrade"));
    response.setValue(QStringLiteral("Sec-WebSocket-Accept"),
                      acceptValue(request.value(QStringLiteral("Sec-WebSocket-Key"))));
    d->m_deflate.writeExtensionHeader(response);
    const QString text = response.toString();
    if (g_bDebugWebSocket)
        qDebug().noquote() << "WebSocket::handshake: before write, resp=\n" + HttpMessage::loggableHead(text.toLatin1());
    // Without a device, the answer is built but not sent.
    if (d->m_pSocket)
        writeHead(d->m_pSocket.data(), text);
}

// Blocking waits

bool WebSocket::waitForCompleteHandshake(int msecs)
{
    Q_D(WebSocket);
    if (d->m_mode == ServerMode) {
        qWarning() << "WebSocket::waitForCompleteHandshake: must be in client mode";
        return false;
    }
    // An open connection returns true at once, even when msecs is 0.
    if (d->m_state == Open)
        return true;
    if (!d->m_pSocket)
        return false;

    // readyRead is unhooked for the wait so that slotReadyRead does not read the same bytes while
    // waitForReadyRead runs; readOrWait reads them itself.
    connectReadyRead(false);
    const QDeadlineTimer deadline(msecs);
    bool bMore = true;
    // The loop ends on opening, on a refusal, when the device is gone, when the state leaves
    // Connecting, or when a wait brings nothing more.
    while (bMore && d->m_pSocket && d->m_state == Connecting && !d->m_bHandshakeRefused)
        bMore = readOrWait(deadline, true);
    // The device may have gone during the wait, and then there is nothing to hook up again.
    if (d->m_pSocket)
        connectReadyRead(true);
    return d->m_state == Open;
}

bool WebSocket::waitForMessage(int msecs)
{
    Q_D(WebSocket);
    if (d->m_state != Open || !d->m_pSocket) {
        if (g_bDebugWebSocket)
            qWarning() << "WebSocket::waitForMessage: NOT OPEN";
        return false;
    }
    connectReadyRead(false);
    // The flag is cleared so that only a message arriving during this wait counts; incomingMessage
    // sets it.
    d->m_bGotMessage = false;
    const QDeadlineTimer deadline(msecs);
    bool bMore = true;
    // Reading continues until one whole message has been handed on, the connection leaves Open, or
    // the deadline passes.
    while (bMore && d->m_pSocket && d->m_state == Open && !d->m_bGotMessage)
        bMore = readOrWait(deadline, false);
    if (d->m_pSocket)
        connectReadyRead(true);
    // The result is true only if a message came and the connection is still Open.
    return d->m_state == Open && d->m_bGotMessage;
}
