// One exchange of the engine: connecting, writing the request, reading the response, answering
// challenges and reacting to the socket's events.

#include "qhttp_p.h"

#include <QAuthenticator>
#include <QDebug>
#include <QPointer>
#include <QSslSocket>
#include <QUrl>

#include <climits>

namespace {

// Size of each body piece that postMoreData reads from the device and writes.
const qint64 s_iBodyChunk = 4096;
// How long a body is held back waiting for 100 Continue before it is sent anyway.
const int s_iContinueTimeoutMs = 2000;
// Five challenges are answered per request; a sixth ends the request with an authentication error.
const int s_iMaxAuthRounds = 5;
// A head, a chunk-size line or a trailer line longer than this is refused.
const int s_iMaxLineBytes = 1024 * 1024;

const QString s_qsInvalidChunkedBody = QStringLiteral("Invalid HTTP chunked body");
const QString s_qsWrongContentLength = QStringLiteral("Wrong content length");
const QString s_qsUnexpectedClose = QStringLiteral("Server closed connection unexpectedly");
const QString s_qsInvalidHeader = QStringLiteral("Invalid HTTP response header");
const QString s_qsReadDeviceFailed = QStringLiteral("Could not read enough bytes from the device");

// Keeps the method, the version and every field; used to put the absolute URL into requests sent
// to a caching proxy.
QHttpRequestHeader withPath(const QHttpRequestHeader &p_head, const QString &p_qsPath)
{
    QHttpRequestHeader head(p_head.method(), p_qsPath, p_head.majorVersion(), p_head.minorVersion());
    const QList<QPair<QString, QString>> pairs = p_head.values();
    for (const QPair<QString, QString> &pair : pairs)
        head.addValue(pair.first, pair.second);
    return head;
}

// A chunk size: hexadecimal digits only, no larger than a signed 32-bit number.
bool parseChunkSize(const QString &p_qsText, qint64 *p_piSize)
{
    if (p_qsText.isEmpty())
        return false;
    qint64 iSize = 0;
    for (const QChar c : p_qsText) {
        // isDigit also accepts digits from other scripts, hence the ASCII check. Example: "1A"
        // gives 1 * 16 + 10 = 26.
        const int iDigit = c.isDigit() && c.unicode() < 0x80 ? c.unicode() - '0'
                : (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ? c.unicode() - 'a' + 10
                : (c >= QLatin1Char('A') && c <= QLatin1Char('F')) ? c.unicode() - 'A' + 10
                                                                   : -1;
        if (iDigit < 0)
            return false;
        iSize = iSize * 16 + iDigit;
        // Checked after each digit, so a long string stops early; "80000000" (2^31) is refused.
        if (iSize > INT_MAX)
            return false;
    }
    *p_piSize = iSize;
    return true;
}

bool isEmptyLine(const QByteArray &p_qbaLine)
{
    return p_qbaLine == "\r\n" || p_qbaLine == "\n" || p_qbaLine.isEmpty();
}

// The body goes out in chunks when the head says so (a body device of unknown length).
bool sendsChunked(const QHttpRequestHeader &p_head)
{
    // Only the exact value "chunked" counts, in any letter case; a list such as "gzip, chunked"
    // does not.
    return p_head.value(QStringLiteral("transfer-encoding")).trimmed().compare(QLatin1String("chunked"),
                                                                                Qt::CaseInsensitive)
            == 0;
}

// Whether the bytes hold a whole head: an empty line ends it.
bool holdsCompleteHead(const QByteArray &p_qbaData)
{
    // A blank line at the start or after any line. Used to see whether the head that follows a 100
    // Continue is already buffered.
    return p_qbaData.startsWith("\n") || p_qbaData.startsWith("\r\n") || p_qbaData.contains("\n\n")
            || p_qbaData.contains("\n\r\n");
}

} // namespace

// Sending

bool QHttpPrivate::bodyCanBeSent() const
{
    // A sequential device cannot go back to its start once bytes were taken from it.
    return !m_pBodyDevice || !m_pBodyDevice->isSequential() || !m_bBodyDeviceRead;
}

// Picks the proxy and reports through p_pbCaching whether requests go to it with absolute URLs.
// The default type means the application proxy, and a proxy without a host name means none. An
// HTTP proxy tunnels TLS but carries plain HTTP as a caching proxy. Any other type goes to the
// socket unchanged.
QNetworkProxy QHttpPrivate::chooseProxy(bool p_bTls, bool *p_pbCaching) const
{
    *p_pbCaching = false;
    QNetworkProxy proxy = m_proxy.type() == QNetworkProxy::DefaultProxy ? QNetworkProxy::applicationProxy() : m_proxy;
    switch (proxy.type()) {
    case QNetworkProxy::HttpCachingProxy:
        if (proxy.hostName().isEmpty())
            return QNetworkProxy(QNetworkProxy::NoProxy);
        *p_pbCaching = true;
        return proxy;
    case QNetworkProxy::HttpProxy:
        if (proxy.hostName().isEmpty())
            return QNetworkProxy(QNetworkProxy::NoProxy);
        if (p_bTls)
            return proxy;
        proxy.setType(QNetworkProxy::HttpCachingProxy);
        *p_pbCaching = true;
        return proxy;
    default:
        return proxy;
    }
}

void QHttpPrivate::failAuthentication(bool p_bProxy)
{
    if (p_bProxy)
        finishedWithError(QStringLiteral("Proxy authentication required"), QHttp::ProxyAuthenticationRequiredError);
    else
        finishedWithError(QStringLiteral("Authentication required"), QHttp::AuthenticationRequiredError);
    closeConn();
}

// With no state, or no method, nothing is added and sending goes on. The answer is computed over
// the method and path of m_header, so for a caching proxy it covers the absolute URL. On failure
// the request ends and false is returned, which stops sendRequest.
bool QHttpPrivate::setAuthorization(const QString &p_qsField, QHttpAuthenticator &p_authenticator, bool p_bProxy)
{
    QHttpAuthenticatorPrivate *const pState = p_authenticator.state();
    if (!pState || pState->m_iMethod == QHttpAuthenticatorPrivate::None)
        return true;
    bool bOk = true;
    const QByteArray qbaValue =
            pState->calculateResponse(m_header.method().toLatin1(), m_header.path().toLatin1(), &bOk);
    if (!bOk) {
        failAuthentication(p_bProxy);
        return false;
    }
    m_header.setValue(p_qsField, QString::fromLatin1(qbaValue));
    return true;
}

void QHttpPrivate::sendRequest()
{
    // Only a null name counts as unset; an empty one passes.
    if (m_qsHostName.isNull()) {
        finishedWithError(QStringLiteral("No server set to connect to"), QHttp::UnknownError);
        return;
    }
    if (!bodyCanBeSent()) {
        qWarning() << "QHttpPrivate::sendRequest: the request body comes from a sequential device and cannot be sent"
                      " again";
        finishedWithError(QStringLiteral("The request body cannot be sent again"), QHttp::UnknownError);
        closeConn();
        return;
    }

    QString qsConnectHost = m_qsHostName;
    quint16 iConnectPort = m_iPort;
    QSslSocket *const pSslSocket = qobject_cast<QSslSocket *>(m_pSocket);
    // The connection is TLS when the mode asks for it or the socket is already encrypted.
    const bool bTls = m_iMode == QHttp::ConnectionModeHttps || (pSslSocket && pSslSocket->isEncrypted());
    bool bCaching = false;
    const QNetworkProxy proxy = chooseProxy(bTls, &bCaching);
    if (bCaching) {
        QUrl url;
        url.setScheme(QStringLiteral("http"));
        url.setHost(m_qsHostName);
        if (m_iPort != 0 && m_iPort != 80)
            url.setPort(m_iPort);
        url = url.resolved(QUrl::fromEncoded(m_header.path().toLatin1()));
        m_header = withPath(m_header, QString::fromLatin1(url.toEncoded(QUrl::FullyEncoded)));
        m_header.setValue(QStringLiteral("Proxy-Connection"), QStringLiteral("keep-alive"));
        if (!setAuthorization(QStringLiteral("Proxy-Authorization"), m_proxyAuthenticator, true))
            return;
        qsConnectHost = proxy.hostName();
        iConnectPort = proxy.port();
    }
    // Through a caching proxy the engine itself talks to the proxy.
    const QNetworkProxy socketProxy = bCaching && !bTls ? QNetworkProxy(QNetworkProxy::NoProxy) : proxy;
    if (!setAuthorization(QStringLiteral("Authorization"), m_authenticator, false))
        return;

    // The open connection is reused when it goes to the same peer and port, is connected, has the
    // encryption the mode asks for and keeps its proxy. In that case the head is written at once.
    const bool bNewConnection = m_pSocket->peerName() != qsConnectHost || m_pSocket->peerPort() != iConnectPort
            || m_pSocket->state() != QAbstractSocket::ConnectedState
            || (pSslSocket && pSslSocket->isEncrypted() != (m_iMode == QHttp::ConnectionModeHttps))
            || m_pSocket->proxy() != socketProxy;
    if (!bNewConnection) {
        _q_slotConnected();
        return;
    }
    {
        // Blocked so that the old connection's disconnected and error signals do not reach the
        // slots while the new request is set up.
        const QSignalBlocker blocker(m_pSocket);
        m_pSocket->abort();
    }
    m_pSocket->setProxy(socketProxy);
    m_qsConnectHost = qsConnectHost;
    setState(QHttp::Connecting);
    // With TLS the origin host and port are given, and any proxy is set on the socket.
    if (pSslSocket && m_iMode == QHttp::ConnectionModeHttps)
        pSslSocket->connectToHostEncrypted(m_qsHostName, m_iPort);
    else
        m_pSocket->connectToHost(qsConnectHost, iConnectPort);
}

void QHttpPrivate::_q_slotSendRequest()
{
    // m_sendFor pairs each queued call with the request it was queued for, so a call that has
    // outlived its request does nothing.
    const int iFor = m_sendFor.isEmpty() ? 0 : m_sendFor.dequeue();
    if (isRunning(iFor))
        sendRequest();
}

// Called on connect, and directly for a reused connection. Progress restarts only on entering
// Sending. A body device is sent later, piece by piece, by postMoreData as bytes are written, and
// held back entirely while a 100 Continue is awaited. A byte-array body is written at once.
void QHttpPrivate::_q_slotConnected()
{
    if (m_iStartedId == 0)
        return;
    if (m_iState != QHttp::Sending) {
        m_iBytesDone = 0;
        setState(QHttp::Sending);
    }
    const QByteArray qbaHead = m_header.toString().toLatin1();
    m_pSocket->write(qbaHead);
    m_iBytesTotal = qbaHead.size();
    if (m_pBodyDevice) {
        m_pPostDevice = m_pBodyDevice;
        // Rewound so that a re-sent request reads its body from the start.
        if (!m_pPostDevice->isSequential())
            m_pPostDevice->seek(0);
        m_iBytesTotal += m_pPostDevice->size();
        if (m_header.value(QStringLiteral("expect")).contains(QLatin1String("100-continue"), Qt::CaseInsensitive)) {
            m_bPendingPost = true;
            m_post100ContinueTimer.start(s_iContinueTimeoutMs);
        }
    } else {
        m_iBytesTotal += m_qbaBuffer.size();
        m_pSocket->write(m_qbaBuffer);
    }
}

void QHttpPrivate::_q_slotBytesWritten(qint64 p_iBytes)
{
    Q_Q(QHttp);
    if (m_iStartedId == 0)
        return;
    // Once the response is being read, bytes done counts the response.
    if (m_iState == QHttp::Sending) {
        m_iBytesDone += p_iBytes;
        emit q->dataSendProgress(int(m_iBytesDone), int(m_iBytesTotal));
    }
    postMoreData();
}

void QHttpPrivate::_q_slotEncryptedBytesWritten(qint64)
{
    postMoreData();
}

// Nothing more is read from the device while the socket or its TLS layer still has bytes queued.
// Each pass reads up to 4096 of the bytes the device has left. Once the device is at its end the
// pointer is cleared and no more is sent.
void QHttpPrivate::postMoreData()
{
    if (m_bPendingPost || !m_pPostDevice)
        return;
    qint64 iQueued = m_pSocket->bytesToWrite();
    if (QSslSocket *const pSslSocket = qobject_cast<QSslSocket *>(m_pSocket))
        iQueued += pSslSocket->encryptedBytesToWrite();
    if (iQueued > 0)
        return;
    const qint64 iWant = qBound<qint64>(0, m_pPostDevice->size() - m_pPostDevice->pos(), s_iBodyChunk);
    QByteArray qbaChunk(int(iWant), Qt::Uninitialized);
    const qint64 iRead = iWant > 0 ? m_pPostDevice->read(qbaChunk.data(), iWant) : 0;
    if (iRead > 0)
        m_bBodyDeviceRead = true;
    // A device that delivers less than its size says would leave the server waiting.
    if (iRead != iWant) {
        qWarning("Could not read enough bytes from the device");
        finishedWithError(s_qsReadDeviceFailed, QHttp::UnknownError);
        closeConn();
        return;
    }
    const bool bLast = m_pPostDevice->atEnd();
    if (bLast)
        m_pPostDevice = nullptr;
    // Each piece is framed as its size in hex, CRLF, the data and CRLF, and the last piece adds
    // the terminating zero chunk. Example: 4096 bytes go out as "1000", CRLF, the bytes and CRLF;
    // an empty last read sends only the zero chunk and the final blank line.
    if (sendsChunked(m_header)) {
        if (iRead > 0)
            qbaChunk = QByteArray::number(iRead, 16) + "\r\n" + qbaChunk + "\r\n";
        else
            qbaChunk.clear();
        if (bLast)
            qbaChunk += "0\r\n\r\n";
    }
    m_pSocket->write(qbaChunk);
}

// Reached from the timer or after a 100 Continue. The first piece is pushed through
// _q_slotBytesWritten(0), which adds nothing to the progress.
void QHttpPrivate::_q_continuePost()
{
    if (!m_bPendingPost)
        return;
    m_bPendingPost = false;
    setState(QHttp::Sending);
    _q_slotBytesWritten(0);
}

// Reading

void QHttpPrivate::_q_slotReadyRead()
{
    if (m_iStartedId == 0) {
        // No request is waiting for these bytes.
        m_pSocket->readAll();
        return;
    }
    if (readResponseHead())
        readBody();
}

// Returns whether the body should be read now. Entering Reading resets the head state; once the
// head is done, later passes return true at once. A 401 or 407 goes to handleAuthentication, which
// either re-sends at once or marks the response to be read through silently before a re-send. A
// 100 either releases a held body or is skipped.
bool QHttpPrivate::readResponseHead()
{
    Q_Q(QHttp);
    const int iId = m_iStartedId;
    const int iStateBefore = m_iState;
    for (;;) {
        if (m_iState != QHttp::Reading) {
            setState(QHttp::Reading);
            m_bReadHeader = true;
            m_qsHeaderStr.clear();
            m_iBytesDone = 0;
            m_iChunkedSize = -1;
            m_bRepost = false;
        }
        if (!m_bReadHeader)
            return true;
        if (!readHead())
            return false;
        m_response = QHttpResponseHeader(m_qsHeaderStr);
        m_qsHeaderStr.clear();
        if (!m_response.isValid()) {
            finishedWithError(s_qsInvalidHeader, QHttp::InvalidResponseHeader);
            closeConn();
            return false;
        }
        const int iStatus = m_response.statusCode();
        if (iStatus == 401 || iStatus == 407) {
            if (!handleAuthentication(iStatus == 407))
                return false;
        } else if (iStatus == 100) {
            if (m_bPendingPost) {
                m_post100ContinueTimer.stop();
                // The held body goes out from a queued call that sets the state back to Sending,
                // so the final head is read as a fresh head.
                QMetaObject::invokeMethod(q, "_q_continuePost", Qt::QueuedConnection);
                return false;
            }
            // Skipped; the final head starts a reading of its own, now when it is here, else
            // when it arrives (a head taken in part would be lost then).
            m_iState = iStateBefore;
            if (m_iState != QHttp::Reading && !holdsCompleteHead(m_pSocket->peek(s_iMaxLineBytes)))
                return false;
            continue;
        } else {
            // A final answer: the byte-array body is no longer needed for a re-send.
            m_qbaBuffer.clear();
        }
        m_post100ContinueTimer.stop();
        m_bPendingPost = false;
        m_bReadHeader = false;
        if (m_response.value(QStringLiteral("transfer-encoding")).toLower().contains(QLatin1String("chunked")))
            m_iChunkedSize = 0;
        if (!m_bRepost) {
            emit q->responseHeaderReceived(m_response);
            if (!isRunning(iId))
                return false;
        }
        return m_iState != QHttp::Unconnected && m_iState != QHttp::Closing;
    }
}

// Responses to HEAD and statuses 304, 204 and 205 have no body and end at once. Other bodies are
// read chunked, by Content-Length, or until the close. A body read until the close never completes
// here; judgeClose and the queued finish end it when the server closes.
void QHttpPrivate::readBody()
{
    const QHttpRequestHeader request = m_pending.first()->hasHead() ? m_pending.first()->head() : QHttpRequestHeader();
    const int iStatus = m_response.statusCode();
    const bool bBodiless = request.method() == QLatin1String("HEAD") || iStatus == 304 || iStatus == 204
            || iStatus == 205;
    if (bBodiless) {
        finishResponse();
        return;
    }
    bool bComplete = false;
    QByteArray qbaBody;
    if (m_iChunkedSize != -1) {
        if (!readChunkedBody(&qbaBody, &bComplete))
            return;
    } else if (m_response.hasContentLength()) {
        readFixedBody(&qbaBody, &bComplete);
    } else {
        // Until the connection closes.
        qbaBody = m_pSocket->readAll();
    }
    if (deliverBody(qbaBody) && bComplete)
        finishResponse();
}

// Takes whole lines only, and an empty line ends the head with true. A head over 1 MiB, or more
// than 1 MiB buffered without a line end, fails the request. Otherwise false means waiting for
// more data.
bool QHttpPrivate::readHead()
{
    while (m_pSocket->canReadLine()) {
        const QByteArray qbaLine = m_pSocket->readLine();
        if (isEmptyLine(qbaLine))
            return true;
        // Decoded with its size, so that a NUL reaches the head's check instead of ending the line.
        m_qsHeaderStr += QString::fromLatin1(qbaLine.constData(), qbaLine.size());
        if (m_qsHeaderStr.size() > s_iMaxLineBytes)
            break;
    }
    if (m_qsHeaderStr.size() > s_iMaxLineBytes || m_pSocket->bytesAvailable() > s_iMaxLineBytes) {
        qWarning() << "QHttpPrivate::readHead: response head larger than" << s_iMaxLineBytes << "bytes";
        finishedWithError(s_qsInvalidHeader, QHttp::InvalidResponseHeader);
        closeConn();
    }
    return false;
}

// The challenge is parsed into the stored state, which is created if null. When that state cannot
// go on without credentials (Done), the user is asked through the signal with socket signals
// blocked, so no socket event runs inside the handler. A handler may destroy the engine or abort,
// and only credentials it changed are kept.
bool QHttpPrivate::handleAuthentication(bool p_bProxy)
{
    Q_Q(QHttp);
    const int iId = m_iStartedId;
    QHttpAuthenticator &authenticator = p_bProxy ? m_proxyAuthenticator : m_authenticator;
    if (authenticator.isNull())
        authenticator.detach();
    authenticator.state()->parseHttpResponse(m_response, p_bProxy);

    if (authenticator.state()->m_iPhase == QHttpAuthenticatorPrivate::Done) {
        const QAuthenticator fromState = authenticator.toQAuthenticator();
        QAuthenticator handed = fromState;
        const QPointer<QHttp> guard(q);
        const bool bWasBlocked = m_pSocket->blockSignals(true);
        if (p_bProxy)
            emit q->proxyAuthenticationRequired(m_proxy, &handed);
        else
            emit q->authenticationRequired(m_qsHostName, m_iPort, &handed);
        if (!guard)
            return false;
        m_pSocket->blockSignals(bWasBlocked);
        if (!isRunning(iId))
            return false;
        if (handed != fromState)
            authenticator = handed;
    }

    const int iPhase = authenticator.state()->m_iPhase;
    if (iPhase == QHttpAuthenticatorPrivate::Invalid) {
        finishedWithError(QStringLiteral("Unknown authentication method"), QHttp::AuthenticationRequiredError);
        closeConn();
        return false;
    }
    // A server that keeps challenging (stale nonces, a bare NTLM after every answer) is given up.
    if (iPhase == QHttpAuthenticatorPrivate::Done || ++m_iAuthRounds > s_iMaxAuthRounds) {
        failAuthentication(p_bProxy);
        return false;
    }

    // The re-send waits for this response's body on the same connection only if the connection
    // stays open, the body's end is known and the request body is fully written. Otherwise the
    // connection is dropped and the request is sent again at once.
    const bool bClose = m_response.value(QStringLiteral("proxy-connection")).toLower() == QLatin1String("close")
            || m_response.value(QStringLiteral("connection")).toLower() == QLatin1String("close");
    const bool bLengthKnown = m_response.hasContentLength()
            || m_response.value(QStringLiteral("transfer-encoding")).toLower().contains(QLatin1String("chunked"))
            || m_header.method() == QLatin1String("HEAD");
    // The server may still wait for the rest of a body that is held back or not yet all written.
    const bool bBodyUnfinished = m_bPendingPost || m_pPostDevice;
    if (bClose || !bLengthKnown || bBodyUnfinished) {
        resendAtOnce();
        return false;
    }
    // This response's body is read and dropped, and finishResponse then sends the request again.
    m_bRepost = true;
    return true;
}

// Stops the body, drops the connection without signals and sends the request again on a new
// connection.
void QHttpPrivate::resendAtOnce()
{
    m_post100ContinueTimer.stop();
    m_bPendingPost = false;
    m_pPostDevice = nullptr;
    setState(QHttp::Closing);
    {
        const QSignalBlocker blocker(m_pSocket);
        m_pSocket->abort();
    }
    sendRequest();
    // A request that cannot go again has ended; with its socket gone, no close will settle the state.
    if (m_iState == QHttp::Closing)
        setState(QHttp::Unconnected);
}

// Follows m_iChunkedSize. A size line, cut at any ';', sets the chunk size; size 0 leads to
// trailer lines, which are skipped until a blank one completes the body. Data is taken up to what
// is left of the chunk. After its last byte, CRLF must follow at once; a bare LF fails.
bool QHttpPrivate::readChunkedBody(QByteArray *p_pqbaBody, bool *p_pbComplete)
{
    const auto fail = [this] {
        finishedWithError(s_qsInvalidChunkedBody, QHttp::WrongContentLength);
        closeConn();
        return false;
    };
    // A line that is still incomplete; one that never ends is refused.
    const auto waitForLine = [this, &fail] { return m_pSocket->bytesAvailable() > s_iMaxLineBytes ? fail() : true; };
    for (;;) {
        if (m_iChunkedSize == 0) {
            if (!m_pSocket->canReadLine())
                return waitForLine();
            QString qsLine = QString::fromLatin1(m_pSocket->readLine());
            const int iSemicolon = qsLine.indexOf(QLatin1Char(';'));
            if (iSemicolon >= 0)
                qsLine.truncate(iSemicolon);
            qint64 iSize = 0;
            if (!parseChunkSize(qsLine.trimmed(), &iSize))
                return fail();
            m_iChunkedSize = iSize == 0 ? -2 : iSize;
        }
        if (m_iChunkedSize == -2) {
            while (m_iChunkedSize == -2 && m_pSocket->canReadLine()) {
                const QByteArray qbaLine = m_pSocket->readLine();
                if (qbaLine == "\r\n" || qbaLine == "\n")
                    m_iChunkedSize = -1;
            }
            if (m_iChunkedSize == -2)
                return waitForLine();
        }
        if (m_iChunkedSize == -1) {
            *p_pbComplete = true;
            return true;
        }
        qint64 n = m_pSocket->bytesAvailable();
        if (n == 0)
            return true;
        // The last byte of a chunk is taken together with the line end after it.
        if (n == m_iChunkedSize || n == m_iChunkedSize + 1) {
            // Example: a 10-byte chunk with 10 bytes buffered takes 9, and the last byte is taken
            // once at least 3 bytes (it and CRLF) are there. A rest of 1 with 1 or 2 bytes
            // buffered waits.
            n = m_iChunkedSize - 1;
            if (n == 0)
                return true;
        }
        const qint64 iTaken = qMin(n, m_iChunkedSize);
        *p_pqbaBody += m_pSocket->read(iTaken);
        m_iChunkedSize -= iTaken;
        // Example: a 10-byte chunk with 20 bytes buffered: 10 are taken, CRLF is read, and the
        // loop moves on to the next size line.
        if (m_iChunkedSize == 0 && (n - iTaken < 2 || m_pSocket->read(2) != "\r\n"))
            return fail();
    }
}

void QHttpPrivate::readFixedBody(QByteArray *p_pqbaBody, bool *p_pbComplete)
{
    const qint64 iLength = m_response.contentLength();
    const qint64 n = m_pSocket->bytesAvailable();
    // The body of a response answered by a re-send is taken in one piece.
    if (m_bRepost && n < iLength)
        return;
    // The missing part is the length minus what has been delivered (m_iBytesDone) and what waits
    // in the read buffer. Example: length 100, 60 delivered and 50 buffered in the socket: 40 are
    // taken and the body is complete, and the other 10 stay for the next response.
    const qint64 iMissing = iLength - m_iBytesDone - m_rba.size();
    const qint64 iTake = qMin(n, iMissing);
    if (iTake >= 1)
        *p_pqbaBody = m_pSocket->read(iTake);
    *p_pbComplete = m_iBytesDone + m_rba.size() + p_pqbaBody->size() == iLength;
}

// Drops the body of a response that a re-send answers. Otherwise the body is written to the
// response device, where a short write fails the request, or appended to the read buffer. The
// progress total is the Content-Length, or 0 when unknown. Returns false when a handler has ended
// the request.
bool QHttpPrivate::deliverBody(const QByteArray &p_qbaBody)
{
    Q_Q(QHttp);
    if (m_bRepost || p_qbaBody.isEmpty())
        return true;
    const int iId = m_iStartedId;
    const int iLength = m_response.hasContentLength() ? int(m_response.contentLength()) : 0;
    if (m_pToDevice) {
        const qint64 iWritten = m_pToDevice->write(p_qbaBody);
        if (iWritten != p_qbaBody.size()) {
            finishedWithError(QStringLiteral("Error writing response to device"), QHttp::UnknownError);
            closeConn();
            return false;
        }
        m_iBytesDone += iWritten;
        emit q->dataReadProgress(int(m_iBytesDone), iLength);
    } else {
        m_rba.append(p_qbaBody);
        emit q->dataReadProgress(int(m_iBytesDone + m_rba.size()), iLength);
        if (!isRunning(iId))
            return false;
        emit q->readyRead(m_response);
    }
    return isRunning(iId);
}

// A re-send after a challenge goes out over the same connection. With Connection: close the
// connection is closed and the disconnect finishes the request; otherwise the connection is kept
// and the finish is queued.
void QHttpPrivate::finishResponse()
{
    if (m_bRepost) {
        sendRequest();
        return;
    }
    if (m_response.value(QStringLiteral("connection")).toLower() == QLatin1String("close")) {
        closeConn();
        return;
    }
    setState(QHttp::Connected);
    queueDoFinished();
}

// Connection events

void QHttpPrivate::closeConn()
{
    // A connected socket is closed, and its disconnected signal leads to _q_slotClosed. Any other
    // socket is dropped without signals and the finish is queued here.
    if (m_iState == QHttp::Closing || m_iState == QHttp::Unconnected)
        return;
    m_pPostDevice = nullptr;
    setState(QHttp::Closing);
    const QAbstractSocket::SocketState iSocketState = m_pSocket->state();
    if (iSocketState == QAbstractSocket::ConnectedState || iSocketState == QAbstractSocket::ClosingState) {
        // Its disconnected signal finishes the request.
        m_pSocket->close();
        return;
    }
    {
        const QSignalBlocker blocker(m_pSocket);
        m_pSocket->abort();
    }
    queueDoFinished();
}

// A close while connecting, sending or reading the head is unexpected. During the body, an
// unfinished chunked body or an unmet Content-Length is a wrong length. A body read until the
// close ends without error.
void QHttpPrivate::judgeClose()
{
    if (m_iState == QHttp::Connecting || m_iState == QHttp::Sending) {
        finishedWithError(s_qsUnexpectedClose, QHttp::UnexpectedClose);
    } else if (m_iState == QHttp::Reading) {
        if (m_bReadHeader)
            finishedWithError(s_qsUnexpectedClose, QHttp::UnexpectedClose);
        else if (m_iChunkedSize != -1
                 || (m_response.hasContentLength() && m_iBytesDone + m_rba.size() != m_response.contentLength()))
            finishedWithError(s_qsWrongContentLength, QHttp::WrongContentLength);
    }
}

void QHttpPrivate::_q_slotClosed()
{
    // The error, if any, is recorded before the queued finish, which then finds the request ended
    // or finishes it normally.
    judgeClose();
    m_pPostDevice = nullptr;
    if (m_iState != QHttp::Closing)
        setState(QHttp::Closing);
    queueDoFinished();
}

// Only errors while connecting, sending or reading count. When the server closes the connection
// while the request is being sent, a re-send on a new connection follows from a queued call, as
// long as reconnect attempts remain. Every other path ends in closeConn.
void QHttpPrivate::_q_slotError(QAbstractSocket::SocketError p_iError)
{
    Q_Q(QHttp);
    m_pPostDevice = nullptr;
    if (m_iState == QHttp::Connecting || m_iState == QHttp::Sending || m_iState == QHttp::Reading) {
        switch (p_iError) {
        case QAbstractSocket::ConnectionRefusedError:
            finishedWithError(QStringLiteral("Connection refused (or timed out)"), QHttp::ConnectionRefused);
            break;
        case QAbstractSocket::HostNotFoundError:
            // The socket forgets the name it could not find.
            finishedWithError(QStringLiteral("Host %1 not found").arg(m_pSocket->peerName().isEmpty()
                                                                              ? m_qsConnectHost
                                                                              : m_pSocket->peerName()),
                              QHttp::HostNotFound);
            break;
        case QAbstractSocket::RemoteHostClosedError:
            if (m_iState == QHttp::Sending && m_iReconnectAttempts > 0) {
                --m_iReconnectAttempts;
                setState(QHttp::Closing);
                setState(QHttp::Unconnected);
                {
                    const QSignalBlocker blocker(m_pSocket);
                    m_pSocket->abort();
                }
                // The queued call runs after this signal has returned; m_sendFor ties it to this
                // request.
                m_sendFor.enqueue(m_iStartedId);
                QMetaObject::invokeMethod(q, "_q_slotSendRequest", Qt::QueuedConnection);
                return;
            }
            // The close itself tells whether the response was whole.
            judgeClose();
            break;
        case QAbstractSocket::ProxyAuthenticationRequiredError:
            finishedWithError(m_pSocket->errorString(), QHttp::ProxyAuthenticationRequiredError);
            break;
        default:
            finishedWithError(QStringLiteral("HTTP request failed"), QHttp::UnknownError);
        }
    }
    closeConn();
}
