// HttpSocket: HTTP/1.x messages in the client and the server role over TCP, TLS and local sockets,
// read line by line for the head and by length, in chunks or until the close for the body.

#include "httpsocket_p.h"

#include "httpmessage.h"
#include "tlsfiles.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QTcpSocket>

#include <limits>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

namespace {

// Read once at start-up: the detailed debug lines of every HttpSocket.
const bool s_bDebugHttpSocket = qgetenv("KOV_DEBUG_HTTP_SOCKET") == "true";

// Bounds for what a stranger can make a server hold: one head or trailer line, the whole head
// (and the whole trailer section), one chunk-size line.
const int s_iMaxLineSize = 8 * 1024;
// The head is measured in characters after Latin-1 decoding, which is one per byte. The trailer is
// measured in bytes in readTrailer.
const int s_iMaxHeadSize = 64 * 1024;
// A chunk-size line is read with a cap just past this limit, so a line that runs longer comes back
// without its '\n'.
const int s_iMaxChunkLineSize = 1024;
// What one QByteArray can hold, with room to spare; a client-mode body beyond it is refused.
const qint64 s_iMaxHoldableBody = std::numeric_limits<int>::max() - 1024 * 1024;
// Data for the socket is handed to it in pieces: past this much unsent data in the socket's own
// buffer the rest waits, so that a large body is not copied into the buffer as a whole.
const qint64 s_iWriteHighWater = 1024 * 1024;
// A body up to this size goes out in one write with its head: two small writes in a row would wait
// for the peer's delayed acknowledgement (Nagle's algorithm).
const int s_iJoinedBodySize = 64 * 1024;
// How much of a body the debug dumps show.
const int s_iLoggedBodySize = 2000;

// A bare LF is accepted as well as CR LF for the line that ends a head or a trailer.
bool isEmptyLine(const QByteArray &p_qbaLine)
{
    return p_qbaLine == "\r\n" || p_qbaLine == "\n";
}

// Chunked is the framing only when it is the last coding applied; whatever comes after it leaves
// the length unknown.
bool isChunkedLast(const QHttpHeader &p_head)
{
    // All Transfer-Encoding fields are joined first, so "gzip" and "chunked" in two fields read
    // like "gzip, chunked". section(-1) then takes the text after the last comma, for example
    // "chunked".
    const QString qsCodings = p_head.allValues(QStringLiteral("transfer-encoding")).join(QLatin1Char(','));
    const QString qsLast = qsCodings.section(QLatin1Char(','), -1).trimmed().toLower();
    return qsLast == QLatin1String("chunked");
}

// A request may carry only chunked: a server that undid other codings ("gzip, chunked", or
// "identity" and "chunked" in two fields) would read another body than one that did not.
bool isChunkedOnly(const QHttpHeader &p_head)
{
    const QString qsCodings = p_head.allValues(QStringLiteral("transfer-encoding")).join(QLatin1Char(','));
    // The whole joined list must be the one token, ignoring case: "Chunked" passes, but "chunked,
    // chunked" does not.
    return qsCodings.trimmed().compare(QLatin1String("chunked"), Qt::CaseInsensitive) == 0;
}

// A chunk-size line: hexadecimal digits, optionally followed by ";" and extensions. Any number of
// digits, but a value of at most 15 significant ones, so that the size and any sum of sizes stay far
// from overflowing.
bool parseChunkSize(const QByteArray &p_qbaLine, qint64 *p_piSize)
{
    // Extensions are cut off before parsing. "1a;x=y\r\n" leaves "1a", which gives 26. Without
    // ';', trimmed() also strips the CR LF.
    const int iExtension = p_qbaLine.indexOf(';');
    const QByteArray digits = (iExtension < 0 ? p_qbaLine : p_qbaLine.left(iExtension)).trimmed();
    if (digits.isEmpty())
        return false;
    // Any size up to 2^56 - 1, times 16 plus 15, stays below 2^60. So only a value with more than
    // 15 significant hex digits is refused. Leading zeros keep the size 0 and cost nothing.
    const qint64 iLargestBeforeDigit = (qint64(1) << 56) - 1;
    qint64 iSize = 0;
    for (const char c : digits) {
        int iDigit;
        if (c >= '0' && c <= '9')
            iDigit = c - '0';
        else if (c >= 'a' && c <= 'f')
            iDigit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            iDigit = c - 'A' + 10;
        else
            return false;
        if (iSize > iLargestBeforeDigit)
            return false;
        iSize = iSize * 16 + iDigit;
    }
    *p_piSize = iSize;
    return true;
}

QString bodyForLog(const QByteArray &p_qbaBody)
{
    // Only the first s_iLoggedBodySize bytes are decoded. Invalid UTF-8 in a binary body comes out
    // as replacement characters.
    return QString::fromUtf8(p_qbaBody.left(s_iLoggedBodySize));
}

} // namespace

// Construction

HttpSocket::HttpSocket(HttpSocket::Mode mode, HttpSocket::ConnectionMode connectionMode, bool, QObject *parent)
    : QObject(parent), d_ptr(new HttpSocketPrivate(this, mode, connectionMode))
{
    Q_D(HttpSocket);
    // The idle timer runs from construction until a read or a send restarts it. idleTime reports
    // its elapsed milliseconds.
    d->m_idleTimer.start();
}

HttpSocket::~HttpSocket()
{
    Q_D(HttpSocket);
    // The socket is unwired first, so none of its signals reaches the object being destroyed. An
    // owned socket is aborted rather than closed gracefully.
    d->releaseSocket();
}

void HttpSocket::incomingRequest(QHttpRequestHeader header, QByteArray &qbaData)
{
    // The connection itself is passed along so that a listener can answer on it. completeMessage
    // has already counted this request as unanswered.
    emit newRequest(header, qbaData, this);
}

void HttpSocket::incomingResponse(QHttpResponseHeader header, QByteArray &qbaData)
{
    // qbaData is the body that completeMessage swapped out of the read buffer. Listeners receive
    // it by reference.
    emit newResponse(header, qbaData);
}

// Attaching sockets

void HttpSocket::connectToHost(const QString &hostName, ushort port)
{
    Q_D(HttpSocket);
    QTcpSocket *pSocket = new QTcpSocket(this);
    // The socket is attached before connecting so that its connected and error signals are already
    // wired. attachSocket may call releaseSocket, which clears the host and port, so these are
    // stored only afterwards.
    d->attachSocket(pSocket, true);
    d->m_qsHost = hostName;
    d->m_iPort = port;
    // hostField later uses the stored name and port for the Host field of requests sent without
    // one.
    pSocket->connectToHost(hostName, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void HttpSocket::setKeepAlive(HttpSocket::KeepAlive ke)
{
    Q_D(HttpSocket);
    qDebug() << "HttpSocket::setKeepAlive:" << ke;
    // closesAfter reads this at the end of each message. Default leaves the decision to the
    // message's Connection field.
    d->m_iKeepAlive = ke;
}

void HttpSocket::setSocket(QObject *socket)
{
    Q_D(HttpSocket);
    // An object that is not a QIODevice is ignored silently. A device is owned from now on: it
    // becomes a child of this object and is aborted and deleted on release.
    if (QIODevice *pDevice = qobject_cast<QIODevice *>(socket))
        d->attachSocket(pDevice, true);
}

bool HttpSocket::setSocketDescriptor(int socketDescriptor, bool bReadIfConnected)
{
    Q_D(HttpSocket);
    qDebug() << "HttpSocket::setSocketDescriptor: socketDescriptor=" << socketDescriptor;
    QTcpSocket *pSocket = nullptr;
    // Only these two connection modes create a socket. For any other mode pSocket stays null and
    // the call returns false.
    if (d->m_iConnectionMode == ConnectionModeHttp) {
        qDebug() << "HttpSocket::setSocketDescriptor: QTcpSocket";
        pSocket = new QTcpSocket(this);
    } else if (d->m_iConnectionMode == ConnectionModeHttps) {
        qDebug() << "HttpSocket::setSocketDescriptor: QSslSocket";
        // The TLS socket gets its certificates and key before it takes the descriptor, so the
        // handshake started below uses them.
        pSocket = d->makeTlsSocket();
    }
    bool bResult = false;
    if (pSocket) {
        bResult = pSocket->setSocketDescriptor(socketDescriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite);
        // A socket that failed to take the descriptor was never attached or wired, so it is
        // deleted here at once.
        if (!bResult)
            delete pSocket;
    }
    if (bResult) {
        // Wired before the handshake starts, so that its errors reach slotSslErrors.
        d->attachSocket(pSocket, true);
        if (QSslSocket *pSsl = qobject_cast<QSslSocket *>(pSocket)) {
            if (d->m_iMode == ClientMode) {
                qDebug() << "HttpSocket::setSocketDescriptor: startClientEncryption";
                pSsl->startClientEncryption();
            } else {
                qDebug() << "HttpSocket::setSocketDescriptor: startServerEncryption";
                pSsl->startServerEncryption();
            }
        }
        // Bytes that are already buffered are read now; otherwise they would wait for the next
        // readyRead.
        if (bReadIfConnected && d->m_iState == Connected)
            slotReadyRead();
    }
    qDebug() << "HttpSocket::setSocketDescriptor:" << bResult;
    return bResult;
}

QSslSocket *HttpSocketPrivate::makeTlsSocket()
{
    Q_Q(HttpSocket);
    // A null certificate only causes a warning. The socket is still created and configured with
    // it.
    if (m_localCertificate.isNull())
        qWarning() << "HttpSocket::setSocketDescriptor(): certificate IS NULL!!!";
    QSslSocket *pSocket = new QSslSocket(q);
    // sslConfiguration returns a copy, so it is changed and then set back with
    // setSslConfiguration.
    QSslConfiguration configuration = pSocket->sslConfiguration();
    // An empty list keeps the system's CA certificates.
    if (!m_caCertificates.isEmpty())
        configuration.setCaCertificates(m_caCertificates);
    configuration.setLocalCertificate(m_localCertificate);
    configuration.setPrivateKey(m_privateKey);
    configuration.setProtocol(m_iSslProtocol);
    // Peer verification depth and mode are applied only in server mode. A client keeps the
    // defaults of the socket's configuration.
    if (m_iMode == HttpSocket::ServerMode) {
        configuration.setPeerVerifyDepth(m_iPeerVerifyDepth);
        configuration.setPeerVerifyMode(m_iPeerVerifyMode);
    }
    pSocket->setSslConfiguration(configuration);
    return pSocket;
}

void HttpSocketPrivate::attachSocket(QIODevice *p_pSocket, bool p_bOwns)
{
    Q_Q(HttpSocket);
    qDebug() << "HttpSocket::setSocket(QObject): d->m_socket=" << m_socket.data() << ", socket=" << p_pSocket;
    // Attaching the current socket again returns early, so its signals are not connected twice.
    if (p_pSocket == m_socket)
        return;
    // Releasing the previous socket also resets its read state, queued writes, sent methods and
    // host fields.
    releaseSocket();
    m_socket = p_pSocket;
    m_bOwnsSocket = p_bOwns;
    connectSocket();
    // Giving an owned socket this object as parent ties the socket's lifetime to this object's.
    if (p_bOwns)
        p_pSocket->setParent(q);

    qDebug() << "HttpSocket::setSocket: isOpen=" << p_pSocket->isOpen();
    // A network socket counts as Connected only in ConnectedState. A socket still connecting
    // becomes Connected later through slotConnected. Any other device counts as Connected once it
    // is open.
    if (QAbstractSocket *pTcp = qobject_cast<QAbstractSocket *>(p_pSocket)) {
        qDebug() << "HttpSocket::setSocket: state=" << pTcp->state();
        if (pTcp->state() == QAbstractSocket::ConnectedState)
            m_iState = HttpSocket::Connected;
    } else if (p_pSocket->isOpen()) {
        m_iState = HttpSocket::Connected;
    }
    qDebug() << "HttpSocket::setSocket(QObject): end socket";
}

// The socket is unwired first, so that nothing it emits while it goes reaches this object, and is
// deleted later, since the release may come from inside one of its own signals.
void HttpSocketPrivate::releaseSocket()
{
    qDebug() << "HttpSocket::releaseSocket: begin d->m_socket=" << m_socket.data();
    if (m_socket) {
        disconnectSocket();
        if (m_bOwnsSocket) {
            qDebug() << "HttpSocket::releaseSocket: delete d->m_socket";
            // abort discards unsent data and closes at once, without waiting for the peer.
            if (QAbstractSocket *pTcp = qobject_cast<QAbstractSocket *>(m_socket))
                pTcp->abort();
            else if (QLocalSocket *pLocal = qobject_cast<QLocalSocket *>(m_socket))
                pLocal->abort();
            else
                m_socket->close();
            m_socket->deleteLater();
        }
        // Everything tied to the old connection is reset: the sent-method queue that pairs
        // responses with requests, the unanswered count that refuseHead checks, and the host and
        // port that hostField prefers.
        m_socket = nullptr;
        m_bOwnsSocket = false;
        m_iState = HttpSocket::Disconnected;
        resetMessage();
        dropPendingWrites();
        m_qqsSentMethods.clear();
        m_iUnansweredRequests = 0;
        m_qsHost.clear();
        m_iPort = 0;
    }
    qDebug() << "HttpSocket::releaseSocket: end d->m_socket=" << m_socket.data();
}

void HttpSocketPrivate::resetMessage()
{
    // Clears the parse state of one message only. The connection state, the write queue and the
    // sent-method queue are left as they are.
    m_bReadingHead = false;
    m_iBytesDone = 0;
    m_iChunkedSize = -1;
    m_qsHeader.clear();
    m_qbaBody.clear();
    m_qbaRawMessage.clear();
    m_framing = Framing::None;
    m_iContentLength = 0;
    m_bCloseAfterMessage = false;
}

void HttpSocketPrivate::connectSocket()
{
    Q_Q(HttpSocket);
    qDebug() << "HttpSocket::connectSocket(): s_bDebugHttpSocket=" << s_bDebugHttpSocket;
    qDebug() << "HttpSocket::connectSocket(): begin; d->m_socket=" << m_socket.data();
    QIODevice *pDevice = m_socket;
    // Each connection is stored so that disconnectSocket removes exactly these and leaves any
    // other connection to the socket alone.
    m_connections << QObject::connect(pDevice, &QIODevice::readyRead, q, &HttpSocket::slotReadyRead)
                  << QObject::connect(pDevice, &QIODevice::bytesWritten, q, &HttpSocket::bytesWritten);
    if (QAbstractSocket *pTcp = qobject_cast<QAbstractSocket *>(pDevice)) {
        // The error, state and TLS-error handlers are connected directly, so they run before the
        // emitting socket call returns. ignoreSslErrors in slotSslErrors takes effect only at that
        // point.
        m_connections << QObject::connect(pTcp, &QAbstractSocket::connected, q, &HttpSocket::slotConnected)
                      << QObject::connect(pTcp, &QAbstractSocket::disconnected, q, &HttpSocket::slotDisconnected)
                      << QObject::connect(pTcp, &QAbstractSocket::errorOccurred, q,
                                          QOverload<QAbstractSocket::SocketError>::of(&HttpSocket::slotError),
                                          Qt::DirectConnection)
                      << QObject::connect(pTcp, &QAbstractSocket::stateChanged, q,
                                          QOverload<QAbstractSocket::SocketState>::of(&HttpSocket::stateChanged),
                                          Qt::DirectConnection);
        if (QSslSocket *pSsl = qobject_cast<QSslSocket *>(pDevice)) {
            m_connections << QObject::connect(pSsl, &QSslSocket::encrypted, q, &HttpSocket::slotEncrypted)
                          << QObject::connect(pSsl, &QSslSocket::peerVerifyError, q,
                                              &HttpSocket::slotPeerVerifyError, Qt::DirectConnection)
                          << QObject::connect(pSsl, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors),
                                              q, &HttpSocket::slotSslErrors, Qt::DirectConnection);
        }
    } else if (QLocalSocket *pLocal = qobject_cast<QLocalSocket *>(pDevice)) {
        m_connections << QObject::connect(pLocal, &QLocalSocket::connected, q, &HttpSocket::slotConnected)
                      << QObject::connect(pLocal, &QLocalSocket::disconnected, q, &HttpSocket::slotDisconnected)
                      << QObject::connect(pLocal, &QLocalSocket::errorOccurred, q,
                                          QOverload<QLocalSocket::LocalSocketError>::of(&HttpSocket::slotError),
                                          Qt::DirectConnection)
                      << QObject::connect(pLocal, &QLocalSocket::stateChanged, q,
                                          QOverload<QLocalSocket::LocalSocketState>::of(&HttpSocket::stateChanged),
                                          Qt::DirectConnection);
    }
    qDebug() << "HttpSocket::connectSocket(): end";
}

void HttpSocketPrivate::disconnectSocket()
{
    qDebug() << "HttpSocket::disconnectSocket(): begin; d->m_socket=" << m_socket.data();
    for (const QMetaObject::Connection &connection : qAsConst(m_connections))
        QObject::disconnect(connection);
    // The list is cleared so that a later connectSocket starts from an empty list, as
    // closeAndWaitForDisconnected relies on.
    m_connections.clear();
    qDebug() << "HttpSocket::disconnectSocket(): end";
}

void HttpSocket::setPauseRead(bool value)
{
    Q_D(HttpSocket);
    d->m_bPauseRead = value;
    // Resuming reads at once the bytes that arrived while paused, because their readyRead was
    // already used up by the early return in slotReadyRead.
    if (!value && d->m_socket && d->m_socket->bytesAvailable() > 0)
        slotReadyRead();
}

qlonglong HttpSocket::idleTime() const
{
    Q_D(const HttpSocket);
    // Milliseconds since construction or since the last completed read step or send.
    return d->m_idleTimer.elapsed();
}

// Reading

void HttpSocket::slotReadyRead()
{
    Q_D(HttpSocket);
    if (s_bDebugHttpSocket)
        qDebug() << "HttpSocket::slotReadyRead(): begin" << this;
    if (!d->m_socket) {
        qWarning() << "HttpSocket::slotReadyRead(): no socket";
        return;
    }
    if (d->m_iState == Disconnected) {
        qWarning() << "HttpSocket::slotReadyRead(): can't read a Disconnected socket";
        return;
    }
    if (d->m_bPauseRead) {
        if (s_bDebugHttpSocket)
            qDebug() << "HttpSocket::slotReadyRead(): paused!";
        return;
    }
    // readMessages returns true for a completed message, a body still arriving, or nothing to
    // read. A head still arriving, a refusal or a stop returns false and leaves the timer running.
    if (d->readMessages())
        d->m_idleTimer.restart();
    if (s_bDebugHttpSocket)
        qDebug() << "HttpSocket::slotReadyRead(): end";
}

bool HttpSocketPrivate::readMessages()
{
    // A listener called from takeHead or completeMessage may release or replace the socket.
    // Comparing this guarded pointer with m_socket then ends the loop.
    const QPointer<QIODevice> socket = m_socket;
    // The connection closes once its last answer is out: whatever else arrives is not read.
    if (m_bShutdownWhenWritten)
        return false;
    for (;;) {
        if (s_bDebugHttpSocket)
            qDebug() << "HttpSocket::slotReadyRead(): bytesAvailable=" << socket->bytesAvailable();
        // Between messages the state is Connected. A new message, and with it state Reading,
        // starts only when bytes are waiting.
        if (m_iState != HttpSocket::Reading) {
            if (socket->bytesAvailable() <= 0)
                return true;
            beginMessage();
        }
        if (m_bReadingHead) {
            // readHead's Wait also leads to false, so an unfinished head resumes on the next
            // readyRead with m_bReadingHead still set.
            const Step headStep = readHead();
            if (headStep != Step::Complete)
                return false;
            const Step takeStep = takeHead();
            if (takeStep == Step::Stop || socket != m_socket)
                return false;
            if (takeStep == Step::Wait)
                continue; // an interim response was passed over; the final one follows
        }
        // After the head, m_bReadingHead is false, so a body that returns Wait resumes here on the
        // next readyRead without rereading the head.
        const Step bodyStep = readBody();
        if (bodyStep == Step::Stop)
            return false;
        if (bodyStep == Step::Wait)
            return true;
        completeMessage();
        // The loop continues while the same socket stays attached and connected and bytes remain,
        // so pipelined messages that arrived together are all read. A refusal or a closing message
        // sets Disconnected and stops it.
        if (socket != m_socket || m_iState == HttpSocket::Disconnected || socket->bytesAvailable() <= 0)
            return true;
        if (s_bDebugHttpSocket)
            qDebug() << "HttpSocket::slotReadyRead(): bytes available; continue reading";
    }
}

void HttpSocketPrivate::beginMessage()
{
    resetMessage();
    // Reading stays set until completeMessage or a refusal, which tells readMessages that a
    // message is in progress.
    m_iState = HttpSocket::Reading;
    m_bReadingHead = true;
}

// Takes complete head lines; Complete at the empty line that ends the head. Empty lines before the
// start line are passed over (a client may send CR LF after a body).
HttpSocketPrivate::Step HttpSocketPrivate::readHead()
{
    QIODevice *pSocket = m_socket;
    while (pSocket->canReadLine()) {
        // With limits on, the read is capped just past s_iMaxLineSize, so an overlong line arrives
        // without its '\n'. A cap of 0 means no limit.
        const QByteArray line = pSocket->readLine(isLimited() ? s_iMaxLineSize + 1 : 0);
        if (isLimited() && !line.endsWith('\n')) {
            return refuseMessage("HttpSocket::slotReadyRead(): header line too long");
        }
        if (isEmptyLine(line) && m_qsHeader.isEmpty())
            continue;
        // The raw copy keeps every head line including the final empty one, but not the empty
        // lines skipped before the start line.
        if (m_bSaveRaw)
            m_qbaRawMessage += line;
        if (isEmptyLine(line))
            return Step::Complete;
        if (s_bDebugHttpSocket)
            qDebug() << "HttpSocket::slotReadyRead(): line" << HttpMessage::loggableHead(line).trimmed();
        // Decoded with its size, so that a NUL reaches the head's check instead of ending the line.
        m_qsHeader += QString::fromLatin1(line.constData(), line.size());
        // The size is checked after each appended line, so a head is refused as soon as it passes
        // s_iMaxHeadSize.
        if (isLimited() && m_qsHeader.size() > s_iMaxHeadSize) {
            return refuseMessage("HttpSocket::slotReadyRead(): header too large");
        }
    }
    // No complete line is left at this point. An unfinished line already longer than the limit is
    // refused now rather than buffered until its '\n' arrives.
    if (isLimited() && pSocket->bytesAvailable() > s_iMaxLineSize) {
        return refuseMessage("HttpSocket::slotReadyRead(): header line too long");
    }
    if (s_bDebugHttpSocket)
        qDebug() << "HttpSocket::slotReadyRead(): waiting for more header";
    return Step::Wait;
}

// The head is complete: parse it, choose the framing, offer it to the listeners. Wait means an
// interim response was passed over and the next head is due.
HttpSocketPrivate::Step HttpSocketPrivate::takeHead()
{
    Q_Q(HttpSocket);
    const bool bServer = m_iMode == HttpSocket::ServerMode;
    bool bValid;
    if (bServer) {
        // The parsed head stays in a member: decideFraming, closesAfter, sendResponse's method
        // check and the listeners all read it from there.
        m_lastRequestHeader = QHttpRequestHeader(m_qsHeader);
        bValid = m_lastRequestHeader.isValid();
    } else {
        m_lastResponseHeader = QHttpResponseHeader(m_qsHeader);
        bValid = m_lastResponseHeader.isValid();
    }
    if (s_bDebugHttpSocket)
        qDebug().noquote() << "HttpSocket::slotReadyRead(): headerStr\n"
                                      + HttpMessage::loggableHead(m_qsHeader.toLatin1());
    // For an interim response the loop reads the next head without calling resetMessage. This
    // clear is what makes that head start empty, and readHead relies on the emptiness to skip
    // leading empty lines.
    m_qsHeader.clear();

    if (!bValid) {
        const QHttpHeader &head = bServer ? static_cast<const QHttpHeader &>(m_lastRequestHeader)
                                          : static_cast<const QHttpHeader &>(m_lastResponseHeader);
        // It still answered the oldest request.
        if (!bServer && !m_qqsSentMethods.isEmpty())
            m_qqsSentMethods.dequeue();
        refuseHead(QStringLiteral("HttpSocket::slotReadyRead(): header invalid: ") + head.errorString());
        return Step::Stop;
    }
    // A 1xx other than 101 leaves m_bReadingHead set and the sent-method queue untouched. The
    // final response then pairs with the same request's method.
    if (!bServer && HttpMessage::isInterimResponse(m_lastResponseHeader.statusCode())) {
        if (s_bDebugHttpSocket)
            qDebug() << "HttpSocket::slotReadyRead(): interim response" << m_lastResponseHeader.statusCode();
        // The raw copy is dropped so that newRawRequest carries only the final response.
        m_qbaRawMessage.clear();
        return Step::Wait;
    }
    m_bReadingHead = false;
    // The framing is decided before the listeners are called, so a head refused there is never
    // offered to them.
    if (!decideFraming())
        return Step::Stop;

    const QPointer<QIODevice> socket = m_socket;
    bool bContinue = true;
    if (bServer)
        emit q->newRequestHeader(m_lastRequestHeader, bContinue);
    else
        emit q->newResponseHeader(m_lastResponseHeader, bContinue);
    // A listener that released or replaced the socket ends reading here. Nothing more is read from
    // the old socket.
    if (socket != m_socket)
        return Step::Stop;
    if (!bContinue) {
        if (s_bDebugHttpSocket)
            qDebug() << "HttpSocket::slotReadyRead(): do not continue!";
        // The listener declined the message: the socket is closed without its body being read.
        m_socket->close();
        return Step::Stop;
    }
    return Step::Complete;
}

// How the body ends (RFC 9112 section 6.3): bodiless responses by the request's method and the
// status; chunked, which wins over a Content-Length; a valid Content-Length; else no body in a
// request, and the rest of the connection in a response.
bool HttpSocketPrivate::decideFraming()
{
    const bool bServer = m_iMode == HttpSocket::ServerMode;
    const QHttpHeader &head = bServer ? static_cast<const QHttpHeader &>(m_lastRequestHeader)
                                      : static_cast<const QHttpHeader &>(m_lastResponseHeader);
    m_framing = Framing::None;
    m_iChunkedSize = -1;
    if (!bServer) {
        // Each final response takes one queued method, in sending order. An empty queue gives a
        // null method, and then the status alone decides.
        const QString qsMethod = m_qqsSentMethods.isEmpty() ? QString() : m_qqsSentMethods.dequeue();
        if (HttpMessage::responseHasNoBody(qsMethod, m_lastResponseHeader.statusCode()))
            return true;
    }
    if (s_bDebugHttpSocket)
        qDebug() << "HttpSocket::slotReadyRead(): content length" << head.value(QStringLiteral("content-length"))
                 << "Transfer-Encoding" << head.value(QStringLiteral("transfer-encoding"));
    if (head.hasKey(QStringLiteral("transfer-encoding"))) {
        // A server accepts only a lone chunked coding. A client also accepts other codings and,
        // for example, reads "chunked, gzip" until the connection closes.
        if (bServer && !isChunkedOnly(head))
            return refuseHead(QStringLiteral("HttpSocket::slotReadyRead(): unsupported Transfer-Encoding"));
        if (!isChunkedLast(head)) {
            m_framing = Framing::UntilClose;
            return true;
        }
        m_framing = Framing::Chunked;
        // 0 means a chunk-size line is due next; readChunked starts there.
        m_iChunkedSize = 0;
        if (head.hasContentLength()) {
            qWarning() << "HttpSocket::slotReadyRead(): both Content-Length and chunked; the connection closes after "
                          "this message";
            m_bCloseAfterMessage = true;
        }
        // An HTTP/1.0 peer knows no chunked coding: whoever sits between may have framed it otherwise.
        if (bServer && head.majorVersion() == 1 && head.minorVersion() == 0) {
            qWarning() << "HttpSocket::slotReadyRead(): chunked HTTP/1.0 request; the connection closes after this "
                          "message";
            m_bCloseAfterMessage = true;
        }
        return true;
    }
    qint64 iLength = -1;
    if (!HttpMessage::parseContentLength(head, &iLength))
        return refuseHead(QStringLiteral("HttpSocket::slotReadyRead(): invalid Content-Length"));
    // The declared length is checked before any body byte is read. This refusal closes the
    // connection without the 400 that an invalid length may get.
    if (iLength > maxBodySize())
        return refuse("HttpSocket::slotReadyRead(): body too large");
    // A length of 0 leaves Framing::None, so the message completes right after its head.
    if (iLength > 0) {
        m_framing = Framing::Length;
        m_iContentLength = iLength;
    } else if (iLength < 0 && !bServer) {
        m_framing = Framing::UntilClose;
    }
    return true;
}

qint64 HttpSocketPrivate::maxBodySize() const
{
    // The configured limit applies only when isLimited() is true. The body must always fit in one
    // QByteArray: setMaxBodySize of 3 GB still gives s_iMaxHoldableBody.
    return isLimited() ? qMin(m_iMaxBodySize, s_iMaxHoldableBody) : s_iMaxHoldableBody;
}

HttpSocketPrivate::Step HttpSocketPrivate::readBody()
{
    switch (m_framing) {
    case Framing::None:
        return Step::Complete;
    case Framing::Length:
        // Takes at most what remains of the length. With Content-Length 10, 4 bytes done and 20
        // available, 6 bytes are read and the other 14 stay for the next message.
        appendBody(qMin(m_iContentLength - m_iBytesDone, m_socket->bytesAvailable()));
        if (s_bDebugHttpSocket)
            qDebug() << "HttpSocket::slotReadyRead(): m_iBytesDone=" << m_iBytesDone;
        return m_iBytesDone == m_iContentLength ? Step::Complete : Step::Wait;
    case Framing::Chunked:
        return readChunked();
    case Framing::UntilClose:
        // The peer decides where this body ends, so the size is checked before reading. The
        // message completes only in finishBodyAtClose.
        if (m_iBytesDone + m_socket->bytesAvailable() > maxBodySize())
            return refuseMessage("HttpSocket::slotReadyRead(): body too large");
        appendBody(m_socket->bytesAvailable());
        return Step::Wait;
    }
    return Step::Stop;
}

void HttpSocketPrivate::appendBody(qint64 p_iCount)
{
    // A count of zero or less, as when a length is already fully read, reads nothing.
    if (p_iCount <= 0)
        return;
    const int iOld = m_qbaBody.size();
    // The array grows first and the socket reads straight into it, then it shrinks to the bytes
    // actually read. A read error counts as 0 bytes.
    m_qbaBody.resize(iOld + int(p_iCount));
    const qint64 iRead = qMax<qint64>(m_socket->read(m_qbaBody.data() + iOld, p_iCount), 0);
    m_qbaBody.resize(iOld + int(iRead));
    m_iBytesDone += iRead;
    if (m_bSaveRaw)
        m_qbaRawMessage.append(m_qbaBody.constData() + iOld, int(iRead));
}

HttpSocketPrivate::Step HttpSocketPrivate::readChunked()
{
    QIODevice *pSocket = m_socket;
    // m_iChunkedSize drives the state: 0 expects a size line, a positive value is the current
    // chunk with m_iBytesDone read, -2 reads the trailer, and -1 means done. The loop also runs
    // with no bytes left when the state is -1, so a trailer that ends on the last byte still
    // completes.
    while (pSocket->bytesAvailable() > 0 || m_iChunkedSize == -1) {
        if (s_bDebugHttpSocket)
            qDebug() << "HttpSocket::slotReadyRead(): m_iChunkedSize=" << m_iChunkedSize << "m_iBytesDone="
                     << m_iBytesDone;
        if (m_iChunkedSize == -1)
            return Step::Complete;
        if (m_iChunkedSize == 0) {
            if (!pSocket->canReadLine()) {
                // Without a complete line, more than s_iMaxChunkLineSize waiting bytes can never
                // form a valid size line.
                if (isLimited() && pSocket->bytesAvailable() > s_iMaxChunkLineSize)
                    return refuseMessage("HttpSocket::slotReadyRead(): chunk-size line too long");
                if (s_bDebugHttpSocket)
                    qDebug() << "HttpSocket::slotReadyRead(): wait for more data";
                return Step::Wait;
            }
            if (!readChunkSizeLine())
                return Step::Stop;
            continue;
        }
        if (m_iChunkedSize == -2) {
            const Step step = readTrailer();
            if (step != Step::Complete)
                return step;
            continue;
        }
        // For example, a chunk of 0x10 = 16 bytes with 10 done and 30 available reads 6 bytes and
        // then needs the CR LF.
        appendBody(qMin(m_iChunkedSize - m_iBytesDone, pSocket->bytesAvailable()));
        if (m_iBytesDone < m_iChunkedSize)
            return Step::Wait;
        // Both CR LF bytes must be present before either is read. With only one, the next
        // readyRead comes back here: appendBody reads nothing for a finished chunk.
        if (pSocket->bytesAvailable() < 2)
            return Step::Wait;
        char crlf[2];
        pSocket->read(crlf, 2);
        if (crlf[0] != '\r' || crlf[1] != '\n') {
            return refuseMessage("HttpSocket::slotReadyRead(): Invalid HTTP chunked body");
        }
        // Back to 0: the next chunk-size line follows.
        m_iChunkedSize = 0;
    }
    return Step::Wait;
}

// A complete chunk-size line is waiting; false when it refused the message.
bool HttpSocketPrivate::readChunkSizeLine()
{
    const QByteArray line = m_socket->readLine(isLimited() ? s_iMaxChunkLineSize + 1 : 0);
    if (s_bDebugHttpSocket)
        qDebug() << "HttpSocket::slotReadyRead(): chunk-size line" << QString::fromLatin1(line).trimmed();
    if (isLimited() && !line.endsWith('\n'))
        return refuse("HttpSocket::slotReadyRead(): chunk-size line too long");
    qint64 iSize = 0;
    if (!parseChunkSize(line, &iSize))
        return refuse("HttpSocket::slotReadyRead(): Invalid HTTP chunked body");
    // The check uses the body already held plus this chunk, so the whole decoded body stays within
    // maxBodySize. parseChunkSize's 15-digit bound keeps the sum far from overflowing.
    if (m_qbaBody.size() + iSize > maxBodySize())
        return refuse("HttpSocket::slotReadyRead(): body too large");
    m_iBytesDone = 0;
    // m_iBytesDone restarts for each chunk. A zero size switches to -2, where readTrailer also
    // uses m_iBytesDone, starting from this 0.
    m_iChunkedSize = iSize == 0 ? -2 : iSize;
    return true;
}

// The trailer lines after the last chunk are dropped; m_iBytesDone counts their bytes.
HttpSocketPrivate::Step HttpSocketPrivate::readTrailer()
{
    QIODevice *pSocket = m_socket;
    while (pSocket->canReadLine()) {
        const QByteArray line = pSocket->readLine(isLimited() ? s_iMaxLineSize + 1 : 0);
        if (isLimited() && !line.endsWith('\n'))
            return refuseMessage("HttpSocket::slotReadyRead(): header line too long");
        if (isEmptyLine(line)) {
            m_iChunkedSize = -1;
            return Step::Complete;
        }
        // The bytes of all trailer lines seen so far are held to the same limit as a head.
        m_iBytesDone += line.size();
        if (isLimited() && m_iBytesDone > s_iMaxHeadSize)
            return refuseMessage("HttpSocket::slotReadyRead(): header too large");
    }
    if (isLimited() && pSocket->bytesAvailable() > s_iMaxLineSize)
        return refuseMessage("HttpSocket::slotReadyRead(): header line too long");
    return Step::Wait;
}

// A message that cannot be read safely: it is dropped and the connection closed, since the place of
// the next message in the stream is unknown.
HttpSocketPrivate::Step HttpSocketPrivate::refuseMessage(const char *p_pszReason)
{
    refuse(p_pszReason);
    return Step::Stop;
}

// A head that cannot be read safely. A server answers 400 when no earlier request waits for its
// answer, and closes once that is written; a client closes at once.
bool HttpSocketPrivate::refuseHead(const QString &p_qsReason)
{
    // Responses on a connection go out in request order, so a 400 written while an earlier request
    // is unanswered would come before that answer. The connection is closed instead.
    if (m_iMode != HttpSocket::ServerMode || m_iUnansweredRequests > 0 || !m_socket)
        return refuse(qPrintable(p_qsReason));
    qWarning().noquote() << p_qsReason;
    resetMessage();
    // Disconnected stops readMessages. The 400 is queued, and shutdownSocket closes only after it
    // has gone out.
    m_iState = HttpSocket::Disconnected;
    writeOut(QByteArrayLiteral("HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"));
    shutdownSocket();
    // The result is false so that decideFraming passes it on as a refusal, just like refuse does.
    return false;
}

bool HttpSocketPrivate::refuse(const char *p_pszReason)
{
    qWarning() << p_pszReason;
    resetMessage();
    // Unlike refuseHead, queued writes are dropped and the socket is closed at once.
    dropPendingWrites();
    m_iState = HttpSocket::Disconnected;
    if (m_socket)
        m_socket->close();
    return false;
}

bool HttpSocketPrivate::closesAfter(const QHttpHeader &p_head) const
{
    // The order of precedence is: a close forced by decideFraming, then the keep-alive setting,
    // then the head's Connection field.
    if (m_bCloseAfterMessage)
        return true;
    switch (m_iKeepAlive) {
    case HttpSocket::AlwaysClose:
        return true;
    case HttpSocket::AlwaysOpen:
        return false;
    case HttpSocket::Default:
        break;
    }
    // The whole Connection value is compared, ignoring case: "Close" closes and "keep-alive" does
    // not.
    return p_head.value(QStringLiteral("connection")).toLower() == QLatin1String("close");
}

// Closes after what was written has gone out, so that a response written just before still arrives.
void HttpSocketPrivate::shutdownSocket()
{
    if (hasPendingWrites()) {
        // pumpWrites calls back here once the queue is empty. Until then the flag also makes
        // readMessages ignore any further input.
        m_bShutdownWhenWritten = true;
        return;
    }
    // disconnectFromHost and disconnectFromServer let the socket's own buffer drain before the
    // connection closes.
    if (QAbstractSocket *pTcp = qobject_cast<QAbstractSocket *>(m_socket))
        pTcp->disconnectFromHost();
    else if (QLocalSocket *pLocal = qobject_cast<QLocalSocket *>(m_socket))
        pLocal->disconnectFromServer();
    else if (m_socket)
        m_socket->close();
}

// A server closes only after incomingRequest, so that the response it writes there still goes out.
void HttpSocketPrivate::completeMessage()
{
    Q_Q(HttpSocket);
    if (s_bDebugHttpSocket)
        qDebug() << "HttpSocket::slotReadyRead(): everythingRead";
    const bool bServer = m_iMode == HttpSocket::ServerMode;
    // A body read until close means the connection is ending anyway. Otherwise this message's head
    // and the settings decide through closesAfter.
    const bool bClose = m_framing == Framing::UntilClose
            || closesAfter(bServer ? static_cast<const QHttpHeader &>(m_lastRequestHeader)
                                   : static_cast<const QHttpHeader &>(m_lastResponseHeader));
    const char *pszRole = bServer ? "ServerMode" : "ClientMode";
    if (s_bDebugHttpSocket) {
        if (!bClose)
            qDebug() << "HttpSocket::slotReadyRead():" << pszRole << "keep connection open";
        else if (m_iKeepAlive != HttpSocket::AlwaysClose)
            qDebug() << "HttpSocket::slotReadyRead():" << pszRole << "close connection";
    }
    QByteArray body;
    // The swap hands over the body without a copy and leaves m_qbaBody empty for the next message.
    body.swap(m_qbaBody);
    m_framing = Framing::None;
    m_bCloseAfterMessage = false;
    // Connected is set before the listeners run, so any bytes left after this message start a new
    // one in readMessages.
    m_iState = HttpSocket::Connected;

    const QPointer<QIODevice> socket = m_socket;
    if (bServer) {
        if (s_bDebugHttpSocket)
            qDebug() << "HttpSocket::slotReadyRead(): ServerMode incomingRequest" << q << bodyForLog(body);
        m_qbaRawMessage.clear();
        // The request is counted before incomingRequest, so a response sent from inside the
        // listener finds it and brings the count back down.
        ++m_iUnansweredRequests;
        q->incomingRequest(m_lastRequestHeader, body);
    } else {
        // A client shuts down before its listener runs, so the listener already sees the state
        // Disconnected.
        if (bClose) {
            m_iState = HttpSocket::Disconnected;
            shutdownSocket();
        }
        if (s_bDebugHttpSocket)
            qDebug() << "HttpSocket::slotReadyRead(): ClientMode incomingResponse" << q << bodyForLog(body);
        if (m_bSaveRaw)
            emit q->newRawRequest(m_qbaRawMessage);
        m_qbaRawMessage.clear();
        q->incomingResponse(m_lastResponseHeader, body);
    }
    // A server shuts down only after its listener, and only if that listener kept the same socket
    // attached. shutdownSocket waits for the response written there.
    if (bServer && bClose && socket == m_socket) {
        m_iState = HttpSocket::Disconnected;
        shutdownSocket();
    }
}

// The peer closed the connection: a response read until the close is complete now.
void HttpSocketPrivate::finishBodyAtClose()
{
    // Only a response body that is read until close qualifies. While reading is paused, nothing is
    // taken here.
    if (m_iState != HttpSocket::Reading || m_bReadingHead || m_framing != Framing::UntilClose || m_bPauseRead)
        return;
    // This is the same size check as the until-close branch of readBody, applied to the final
    // bytes.
    if (m_iBytesDone + m_socket->bytesAvailable() > maxBodySize()) {
        refuse("HttpSocket::slotReadyRead(): body too large");
        return;
    }
    appendBody(m_socket->bytesAvailable());
    completeMessage();
}

// Sending

QString HttpSocketPrivate::hostField() const
{
    QString qsHost = m_qsHost;
    quint16 iPort = m_iPort;
    if (qsHost.isEmpty()) {
        // Without a name from connectToHost, an attached network socket supplies the peer name, or
        // else the peer address, and the peer port.
        if (QAbstractSocket *pTcp = qobject_cast<QAbstractSocket *>(m_socket)) {
            qsHost = pTcp->peerName().isEmpty() ? pTcp->peerAddress().toString() : pTcp->peerName();
            iPort = pTcp->peerPort();
        }
    }
    if (qsHost.isEmpty())
        return QStringLiteral("localhost");
    // An IPv6 address is bracketed: ::1 with port 8080 gives "[::1]:8080". Port 0 leaves the port
    // out, and no host at all gives "localhost".
    if (qsHost.contains(QLatin1Char(':')))
        qsHost = QLatin1Char('[') + qsHost + QLatin1Char(']');
    return iPort ? qsHost + QLatin1Char(':') + QString::number(iPort) : qsHost;
}

// Queues the data (shared, not copied) behind what is pending and writes what the connection takes.
// The result is the byte count taken, or -1 when the socket refused it.
qint64 HttpSocketPrivate::writeOut(const QByteArray &p_qbaData)
{
    // Data is queued even when earlier data still waits, so parts keep their order. A successful
    // result counts the data once queued, not once sent.
    m_pendingWrites.enqueue(p_qbaData);
    return pumpWrites() ? p_qbaData.size() : -1;
}

// A connected plain TCP or local socket whose own buffer is empty gets the data straight from the
// caller's array: no copy of a large body in user space. 0 when that is not possible now; then the
// socket's buffered write takes over (and reports any error).
qint64 HttpSocketPrivate::sendDirect(const char *p_pData, qint64 p_iSize) const
{
#ifdef Q_OS_UNIX
    qintptr iDescriptor = -1;
    if (QTcpSocket *pTcp = qobject_cast<QTcpSocket *>(m_socket)) {
        // TLS sockets are excluded because bytes written straight to their descriptor would bypass
        // the encryption.
        if (!qobject_cast<QSslSocket *>(pTcp) && pTcp->state() == QAbstractSocket::ConnectedState)
            iDescriptor = pTcp->socketDescriptor();
    } else if (QLocalSocket *pLocal = qobject_cast<QLocalSocket *>(m_socket)) {
        if (pLocal->state() == QLocalSocket::ConnectedState)
            iDescriptor = pLocal->socketDescriptor();
    }
    // Anything still in the socket's own buffer must go first, or the direct bytes would overtake
    // it.
    if (iDescriptor < 0 || m_socket->bytesToWrite() > 0)
        return 0;
    // MSG_DONTWAIT keeps the call from blocking, and MSG_NOSIGNAL keeps a closed peer from raising
    // SIGPIPE. An error or a full kernel buffer gives 0, which hands over to the buffered path.
    const ssize_t iSent = ::send(int(iDescriptor), p_pData, size_t(p_iSize), MSG_DONTWAIT | MSG_NOSIGNAL);
    return iSent > 0 ? qint64(iSent) : 0;
#else
    Q_UNUSED(p_pData)
    Q_UNUSED(p_iSize)
    return 0;
#endif
}

// Writes pending data: straight to the connection while it takes it, then up to the high-water mark
// into the socket's buffer, whose bytesWritten brings the next round. False when a write failed.
bool HttpSocketPrivate::pumpWrites()
{
    while (hasPendingWrites() && m_socket) {
        // Only the head of the queue is written, from m_iPendingOffset, so a partly sent piece
        // stays first until it is finished.
        const QByteArray &piece = m_pendingWrites.head();
        const char *pData = piece.constData() + m_iPendingOffset;
        const qint64 iLeft = piece.size() - m_iPendingOffset;
        qint64 iWritten = sendDirect(pData, iLeft);
        if (iWritten == 0) {
            // For example, 600 KB already buffered leaves room for 424 KB under the 1 MB mark. At
            // or past the mark the loop stops until bytesWritten calls it again.
            const qint64 iRoom = s_iWriteHighWater - m_socket->bytesToWrite();
            if (iRoom <= 0)
                break;
            iWritten = m_socket->write(pData, qMin(iRoom, iLeft));
            if (iWritten < 0) {
                qWarning() << "HttpSocket::sendResponse; write failed" << m_socket->errorString();
                dropPendingWrites();
                return false;
            }
            // When the socket takes nothing, the loop waits for bytesWritten instead of spinning.
            if (iWritten == 0)
                break;
        }
        m_iPendingOffset += iWritten;
        if (m_iPendingOffset == piece.size()) {
            m_pendingWrites.dequeue();
            m_iPendingOffset = 0;
        }
    }
    // A shutdown deferred by shutdownSocket happens here, once the last queued byte has been
    // handed to the socket.
    if (m_bShutdownWhenWritten && !hasPendingWrites()) {
        m_bShutdownWhenWritten = false;
        shutdownSocket();
    }
    return true;
}

void HttpSocketPrivate::dropPendingWrites()
{
    m_pendingWrites.clear();
    m_iPendingOffset = 0;
    // Clearing the flag as well means that a refusal or a closed connection also cancels a
    // shutdown waiting on the queue.
    m_bShutdownWhenWritten = false;
}

void HttpSocket::get(const QString &path)
{
    QHttpRequestHeader header(QStringLiteral("GET"), path, 1, 1);
    // The request asks to keep the connection, but closesAfter may still close it after the
    // response, depending on the keep-alive setting or the response's Connection field.
    header.setValue(QStringLiteral("Connection"), QStringLiteral("Keep-Alive"));
    sendRequest(header);
}

void HttpSocket::head(const QString &path)
{
    QHttpRequestHeader header(QStringLiteral("HEAD"), path, 1, 1);
    header.setValue(QStringLiteral("Connection"), QStringLiteral("Keep-Alive"));
    sendRequest(header);
}

void HttpSocket::post(const QString &path, const QByteArray &data)
{
    QHttpRequestHeader header(QStringLiteral("POST"), path, 1, 1);
    header.setValue(QStringLiteral("Connection"), QStringLiteral("Keep-Alive"));
    sendRequest(header, data);
}

void HttpSocket::sendRequest(QHttpRequestHeader header, const QByteArray &qbaData)
{
    Q_D(HttpSocket);
    if (!d->m_socket) {
        qWarning() << "HttpSocket::sendRequest: no socket!";
        return;
    }
    if (s_bDebugHttpSocket)
        qDebug() << "HttpSocket::sendRequest: begin";
    // Content-Length is always set from the data, so a GET carries 0. A Host field given by the
    // caller is kept.
    header.setContentLength(qbaData.size());
    if (!header.hasKey(QStringLiteral("host")))
        header.setValue(QStringLiteral("Host"), d->hostField());
    const QByteArray qbaHead = header.toString().toUtf8();
    if (s_bDebugHttpSocket)
        qDebug().noquote() << "HttpSocket::sendRequest:\n" + HttpMessage::loggableHead(qbaHead) + bodyForLog(qbaData);
    // A body of 10 KB goes out in one array with the head. A 100 KB body is queued as a second
    // piece after the head.
    const bool bJoined = qbaData.size() <= s_iJoinedBodySize;
    const qint64 iHead = d->writeOut(bJoined ? qbaHead + qbaData : qbaHead);
    const qint64 iBody = bJoined ? 0 : d->writeOut(qbaData);
    // Methods are queued in sending order so that decideFraming can pair each response with its
    // request, for example reading no body for an answer to HEAD.
    d->m_qqsSentMethods.enqueue(header.method());
    d->m_idleTimer.restart();
    if (s_bDebugHttpSocket) {
        qDebug() << "HttpSocket::sendRequest: bytes" << iHead + iBody;
        qDebug() << "HttpSocket::sendRequest: end";
    }
}

// Responses that carry no body (1xx, 204, 304 and answers to HEAD) are written without one; a 1xx or
// 204 gets no Content-Length, and a 304 or an answer to HEAD keeps the one the caller gave unless a
// body is given to take it from.
void HttpSocket::sendResponse(QHttpResponseHeader header, const QByteArray &qbaData)
{
    Q_D(HttpSocket);
    if (!d->m_socket) {
        qWarning() << "HttpSocket::sendResponse: no socket!";
        return;
    }
    const int iCode = header.statusCode();
    // An interim response leaves its request unanswered. A final one lowers the count, never below
    // 0, that refuseHead checks before writing a 400.
    if (!HttpMessage::isInterimResponse(iCode) && d->m_iUnansweredRequests > 0)
        --d->m_iUnansweredRequests;
    const bool bNoBody = HttpMessage::responseHasNoBody(d->m_lastRequestHeader.method(), iCode);
    const bool bNoLength = (iCode >= 100 && iCode < 200) || iCode == 204;
    // For example, a 200 with 5 bytes gets Content-Length 5. A 304 without data keeps the caller's
    // field, or gets 0 when there is none. A 1xx or 204 gets none set here.
    if (!bNoLength && (!bNoBody || !qbaData.isEmpty() || !header.hasContentLength()))
        header.setContentLength(qbaData.size());
    const QByteArray qbaHead = header.toString().toUtf8();
    if (s_bDebugHttpSocket)
        qDebug().noquote() << "HttpSocket::sendResponse: " + HttpMessage::loggableHead(qbaHead) + bodyForLog(qbaData);

    qint64 iTotal = 0;
    // A failed part is logged and left out of the total, and the remaining part is still tried.
    const auto writePart = [&](const QByteArray &p_qbaPart) {
        const qint64 iWritten = d->writeOut(p_qbaPart);
        if (iWritten < 0)
            qWarning() << "HttpSocket::sendResponse; write failed" << d->m_socket->errorString();
        else
            iTotal += iWritten;
        if (s_bDebugHttpSocket)
            qDebug() << "HttpSocket::sendResponse: written=" << iWritten;
    };
    // A body given for a bodiless response is dropped only here, after it may have set
    // Content-Length. An answer to HEAD with data therefore states the size without sending the
    // bytes.
    const QByteArray qbaBody = bNoBody ? QByteArray() : qbaData;
    if (qbaBody.size() <= s_iJoinedBodySize) {
        writePart(qbaHead + qbaBody);
    } else {
        writePart(qbaHead);
        writePart(qbaBody);
    }
    // flush moves the queue into the socket and pushes the socket's buffer now, rather than on a
    // later event-loop turn.
    flush();
    d->m_idleTimer.restart();
    if (s_bDebugHttpSocket)
        qDebug() << "HttpSocket::sendResponse: bytes" << iTotal;
}

// Closing and waiting

void HttpSocket::close()
{
    Q_D(HttpSocket);
    qDebug() << "HttpSocket::close";
    if (d->m_socket)
        d->m_socket->close();
}

bool HttpSocket::closeAndWaitForDisconnected()
{
    Q_D(HttpSocket);
    qDebug() << "HttpSocket::closeAndWaitForDisconnected";
    bool bResult = false;
    QAbstractSocket *pTcp = qobject_cast<QAbstractSocket *>(d->m_socket);
    QLocalSocket *pLocal = qobject_cast<QLocalSocket *>(d->m_socket);
    if (pTcp || pLocal) {
        // The signals are unwired for the wait, so closing runs neither slotDisconnected nor
        // socketUnconnected nor the error handling. m_iState is not changed by this call.
        d->disconnectSocket();
        if (pTcp)
            qDebug() << "HttpSocket::closeAndWaitForDisconnected(): state" << pTcp->state();
        else
            qDebug() << "HttpSocket::closeAndWaitForDisconnected(): state" << pLocal->state();
        if (!d->isUnconnected())
            d->m_socket->close();
        // A socket that is already unconnected counts as success; otherwise the call waits up to
        // 30 seconds.
        bResult = d->isUnconnected() || waitForDisconnected(30000);
        // The signals are wired again even after a failed wait, so the socket keeps reporting to
        // this object.
        d->connectSocket();
    }
    if (!bResult)
        qWarning() << "HttpSocket::closeAndWaitForDisconnected(): failed to close socket";
    return bResult;
}

void HttpSocket::disconnectFromHost()
{
    Q_D(HttpSocket);
    if (QAbstractSocket *pTcp = qobject_cast<QAbstractSocket *>(d->m_socket))
        pTcp->disconnectFromHost();
    else if (QLocalSocket *pLocal = qobject_cast<QLocalSocket *>(d->m_socket))
        pLocal->disconnectFromServer();
}

void HttpSocket::flushAndWaitForBytesWritten(int msecs)
{
    Q_D(HttpSocket);
    qDebug() << "HttpSocket::flushAndWaitForBytesWritten(): begin";
    if (d->m_socket)
        qDebug() << "HttpSocket::flushAndWaitForBytesWritten: bytesToWrite=" << d->m_socket->bytesToWrite();
    // Each wait returns after some bytes have gone; it goes on until all have, or the time is up.
    QElapsedTimer timer;
    timer.start();
    while (d->m_socket && (d->hasPendingWrites() || d->m_socket->bytesToWrite() > 0)) {
        flush();
        // A negative msecs passes -1, which waits without limit. Otherwise each wait gets what
        // remains: 500 ms after 480 ms elapsed leaves 20.
        const qint64 iLeft = msecs < 0 ? -1 : msecs - timer.elapsed();
        // The loop also ends when the socket goes away or a wait reports failure.
        if (iLeft == 0 || iLeft < -1 || !d->m_socket || !d->m_socket->waitForBytesWritten(int(iLeft)))
            break;
    }
    qDebug() << "HttpSocket::flushAndWaitForBytesWritten(): end";
}

void HttpSocket::flush()
{
    Q_D(HttpSocket);
    // Queued data goes into the socket first; then the socket's own flush writes what it can
    // without waiting.
    d->pumpWrites();
    if (QAbstractSocket *pTcp = qobject_cast<QAbstractSocket *>(d->m_socket))
        pTcp->flush();
    else if (QLocalSocket *pLocal = qobject_cast<QLocalSocket *>(d->m_socket))
        pLocal->flush();
}

bool HttpSocket::waitForConnected(int msecs)
{
    Q_D(HttpSocket);
    if (QAbstractSocket *pTcp = qobject_cast<QAbstractSocket *>(d->m_socket))
        return pTcp->waitForConnected(msecs);
    if (QLocalSocket *pLocal = qobject_cast<QLocalSocket *>(d->m_socket))
        return pLocal->waitForConnected(msecs);
    // Only network and local sockets can wait for a connection; any other device gives false.
    return false;
}

bool HttpSocket::waitForReadyRead(int msecs)
{
    Q_D(HttpSocket);
    return d->m_socket && d->m_socket->waitForReadyRead(msecs);
}

bool HttpSocket::waitForBytesWritten(int msecs)
{
    Q_D(HttpSocket);
    return d->m_socket && d->m_socket->waitForBytesWritten(msecs);
}

bool HttpSocket::waitForDisconnected(int msecs)
{
    Q_D(HttpSocket);
    if (QAbstractSocket *pTcp = qobject_cast<QAbstractSocket *>(d->m_socket))
        return pTcp->waitForDisconnected(msecs);
    if (QLocalSocket *pLocal = qobject_cast<QLocalSocket *>(d->m_socket))
        return pLocal->waitForDisconnected(msecs);
    return false;
}

// Settings

void HttpSocket::setSaveRawMessage(bool bSaveRaw)
{
    Q_D(HttpSocket);
    d->m_bSaveRaw = bSaveRaw;
}

void HttpSocket::setMaxBodySize(qint64 iBytes)
{
    Q_D(HttpSocket);
    // A negative value becomes 0. With limits on, that refuses any body of at least one byte.
    d->m_iMaxBodySize = qMax<qint64>(iBytes, 0);
}

void HttpSocket::setSslProtocol(QSsl::SslProtocol protocol)
{
    Q_D(HttpSocket);
    d->m_iSslProtocol = protocol;
}

void HttpSocket::addCaCertificates(const QList<QSslCertificate> &certificates)
{
    Q_D(HttpSocket);
    // makeTlsSocket reads the list, so only TLS sockets created after this call get these
    // certificates.
    d->m_caCertificates += certificates;
}

bool HttpSocket::addCaCertificates(const QString &path, QSsl::EncodingFormat format, QRegExp::PatternSyntax syntax)
{
    const QList<QSslCertificate> found = TlsFiles::certificatesFromPath(path, format, syntax);
    // When nothing is found, the list stays unchanged and the result is false.
    if (found.isEmpty())
        return false;
    addCaCertificates(found);
    return true;
}

void HttpSocket::setCaCertificates(const QList<QSslCertificate> &certificates)
{
    Q_D(HttpSocket);
    d->m_caCertificates = certificates;
}

void HttpSocket::setCertificate(const QSslCertificate &certificate)
{
    Q_D(HttpSocket);
    d->m_localCertificate = certificate;
}

bool HttpSocket::setCertificate(const QString &path, QSsl::EncodingFormat format)
{
    const QSslCertificate certificate = TlsFiles::certificateFromFile(path, format);
    // A null certificate is not stored and the result is false.
    if (certificate.isNull())
        return false;
    setCertificate(certificate);
    return true;
}

void HttpSocket::setPrivateKey(const QSslKey &key)
{
    Q_D(HttpSocket);
    d->m_privateKey = key;
}

bool HttpSocket::setPrivateKey(const QString &fileName, QSsl::KeyAlgorithm algorithm, QSsl::EncodingFormat format,
                               const QByteArray &passPhrase)
{
    const QSslKey key = TlsFiles::privateKeyFromFile(fileName, algorithm, format, passPhrase);
    // A key that could not be read is not stored and the result is false.
    if (key.isNull())
        return false;
    setPrivateKey(key);
    return true;
}

void HttpSocket::setPeerVerifyDepth(int depth)
{
    Q_D(HttpSocket);
    d->m_iPeerVerifyDepth = depth;
}

void HttpSocket::setPeerVerifyMode(QSslSocket::PeerVerifyMode mode)
{
    Q_D(HttpSocket);
    d->m_iPeerVerifyMode = mode;
}

void HttpSocket::setSslErrorsToIgnore(const QList<QSslError::SslError> &errors)
{
    Q_D(HttpSocket);
    // slotSslErrors looks up the code of each reported error in this list.
    d->m_sslErrorsToIgnore = errors;
}

void HttpSocket::addSslErrorToIgnore(int error)
{
    Q_D(HttpSocket);
    d->m_sslErrorsToIgnore.append(QSslError::SslError(error));
}

// Socket events

void HttpSocket::slotConnected()
{
    Q_D(HttpSocket);
    qDebug() << "HttpSocket::slotConnected()";
    // slotReadyRead reads nothing while the state is Disconnected, so this lets a connecting
    // socket's data be read.
    d->m_iState = Connected;
    emit connected();
}

void HttpSocket::slotDisconnected()
{
    Q_D(HttpSocket);
    qDebug() << "HttpSocket::slotDisconnected()";
    // Only the state changes here; the rest of the cleanup happens in socketUnconnected when the
    // state becomes unconnected.
    d->m_iState = Disconnected;
    emit disconnected();
}

void HttpSocket::slotEncrypted()
{
    qDebug() << "HttpSocket::slotEncrypted()";
    emit encrypted();
}

void HttpSocket::slotError(QAbstractSocket::SocketError error)
{
    Q_D(HttpSocket);
    qDebug() << "HttpSocket::slotError():" << error;
    d->reportError(int(error));
}

void HttpSocket::slotError(QLocalSocket::LocalSocketError error)
{
    Q_D(HttpSocket);
    qDebug() << "HttpSocket::slotError():" << error << "this=" << this << "socket=" << d->m_socket.data();
    d->reportError(int(error));
}

// A time-out of a wait leaves the socket connected; only an unconnected socket is Disconnected.
void HttpSocketPrivate::reportError(int p_iError)
{
    Q_Q(HttpSocket);
    if (!m_socket) {
        qWarning() << "HttpSocket::slotError: no socket!";
        return;
    }
    if (isUnconnected())
        m_iState = HttpSocket::Disconnected;
    // The error text is read from the socket at the moment of the signal.
    emit q->socketError(p_iError, m_socket->errorString());
}

bool HttpSocketPrivate::isUnconnected() const
{
    if (QAbstractSocket *pTcp = qobject_cast<QAbstractSocket *>(m_socket))
        return pTcp->state() == QAbstractSocket::UnconnectedState;
    if (QLocalSocket *pLocal = qobject_cast<QLocalSocket *>(m_socket))
        return pLocal->state() == QLocalSocket::UnconnectedState;
    // A device of any other kind counts as unconnected when it is missing or not open.
    return !m_socket || !m_socket->isOpen();
}

void HttpSocket::stateChanged(QAbstractSocket::SocketState state)
{
    Q_D(HttpSocket);
    qDebug() << "HttpSocket::stateChanged():" << state;
    if (state == QAbstractSocket::UnconnectedState)
        d->socketUnconnected();
}

void HttpSocket::stateChanged(QLocalSocket::LocalSocketState state)
{
    Q_D(HttpSocket);
    qDebug() << "HttpSocket::stateChanged():" << state;
    if (state == QLocalSocket::UnconnectedState)
        d->socketUnconnected();
}

// The connection has ended: a response read until the close is complete, nothing more is written.
void HttpSocketPrivate::socketUnconnected()
{
    if (!m_socket) {
        qWarning() << "HttpSocket::stateChanged: no socket!";
        return;
    }
    // finishBodyAtClose runs while the socket still holds its last bytes, before the close below
    // clears the read buffer.
    finishBodyAtClose();
    dropPendingWrites();
    m_iState = HttpSocket::Disconnected;
    // A listener called from completeMessage may have released the socket, hence this second
    // check.
    if (m_socket)
        m_socket->close();
}

void HttpSocket::bytesWritten(qlonglong bytes)
{
    Q_D(HttpSocket);
    if (s_bDebugHttpSocket)
        qDebug() << "HttpSocket::bytesWritten():" << bytes << this;
    // Each batch the socket writes frees room under the high-water mark, so the next part of the
    // queue is pumped in.
    d->pumpWrites();
}

void HttpSocket::slotPeerVerifyError(const QSslError &error)
{
    qDebug() << "HttpSocket::slotPeerVerifyError()" << error;
}

void HttpSocket::slotSslErrors(const QList<QSslError> &errors)
{
    Q_D(HttpSocket);
    // sender() is the reporting socket, which is valid here because the signal is connected
    // directly.
    QSslSocket *pSocket = qobject_cast<QSslSocket *>(sender());
    qDebug() << "HttpSocket::slotSslErrors()" << errors;
    if (!pSocket)
        return;
    qDebug() << "HttpSocket::slotSslErrors(): peer" << pSocket->peerCertificate();
    // All errors are ignored or none: one code missing from the list returns without
    // ignoreSslErrors, and the handshake then fails. NoError entries are skipped.
    for (const QSslError &error : errors) {
        if (error.error() == QSslError::NoError)
            continue;
        qDebug() << "HttpSocket::slotSslErrors():" << error.error() << error;
        if (!d->m_sslErrorsToIgnore.contains(error.error())) {
            qDebug() << "HttpSocket::slotSslErrors(): do not ignore";
            return;
        }
    }
    qDebug() << "HttpSocket::slotSslErrors(): ignore";
    pSocket->ignoreSslErrors();
}
