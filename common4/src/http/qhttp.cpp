// The engine's interface, its request queue and the read buffer; the exchange itself is in
// qhttp_exchange.cpp.

#include "qhttp.h"

#include "qhttp_p.h"

#include <QAuthenticator>
#include <QDebug>
#include <QPointer>
#include <QSslSocket>

namespace {

// Source of request ids: the QHttpPendingRequest constructor adds one to the value it fetches, so
// the first id is 1 and 0 stays free to mean that no request has started (m_iStartedId == 0).
QAtomicInt s_iLastId;

// Copied into m_iReconnectAttempts by beginRequest. Each time the server closes the connection
// while the request is being sent, one attempt is used for a fresh send, so a request gets at most
// two such re-sends.
const int s_iReconnectAttempts = 2;

// A name holding a colon (an IPv6 literal) goes in brackets, and the port is added only when it
// differs from the mode's default. Example: "::1" over HTTPS on 8443 gives "[::1]:8443"; "host"
// over HTTP on 80 gives "host".
QString hostField(const QHttpTarget &p_target)
{
    const quint16 iDefaultPort = p_target.m_iMode == QHttp::ConnectionModeHttps ? 443 : 80;
    QString qsHost = p_target.m_qsHost.contains(QLatin1Char(':')) ? QLatin1Char('[') + p_target.m_qsHost + QLatin1Char(']')
                                                                  : p_target.m_qsHost;
    if (p_target.m_iPort != iDefaultPort)
        qsHost += QLatin1Char(':') + QString::number(p_target.m_iPort);
    return qsHost;
}

} // namespace

// QHttpReadBuffer

QHttpReadBuffer::QHttpReadBuffer(int p_iBlockSize) : m_blocks({ QByteArray() }), m_iBlockSize(p_iBlockSize) {}

// Only the last block has spare room; earlier blocks are trimmed to their content. Data that fits
// the room is copied in. A last block under half full is grown to fit exactly; otherwise it is
// trimmed and a new block of at least the block size is started. Example with block size 4096:
// fill 1000 plus 4000 bytes grows the block to 5000; fill 3000 plus 2000 bytes trims it to 3000
// and starts a 4096-byte block holding 2000.
void QHttpReadBuffer::append(const QByteArray &p_qbaData)
{
    const int n = p_qbaData.size();
    if (n == 0)
        return;
    if (m_iTotal == 0) {
        // An empty buffer starts over from one block at offset 0, dropping the read offset left
        // from earlier reads.
        clear();
        m_blocks.first().resize(qMax(n, m_iBlockSize));
        memcpy(m_blocks.first().data(), p_qbaData.constData(), size_t(n));
        m_iLastFill = n;
        m_iTotal = n;
        return;
    }
    QByteArray &last = m_blocks[m_iLastIndex];
    if (last.size() - m_iLastFill >= n) {
        memcpy(last.data() + m_iLastFill, p_qbaData.constData(), size_t(n));
        m_iLastFill += n;
    } else if (m_iLastFill < last.size() / 2) {
        last.resize(m_iLastFill + n);
        memcpy(last.data() + m_iLastFill, p_qbaData.constData(), size_t(n));
        m_iLastFill += n;
    } else {
        // Trimmed so that the block's size marks its end once it is no longer the last block,
        // which read relies on.
        last.resize(m_iLastFill);
        QByteArray block(qMax(n, m_iBlockSize), Qt::Uninitialized);
        memcpy(block.data(), p_qbaData.constData(), size_t(n));
        m_blocks.append(block);
        ++m_iLastIndex;
        m_iLastFill = n;
    }
    m_iTotal += n;
}

// Copies from the front, block by block. The front block ends at m_iLastFill when it is also the
// last block, else at its size. A drained buffer is reset with clear; a used-up front block is
// removed. Returns the bytes copied, which is 0 when the buffer is empty or p_iMax is 0.
qint64 QHttpReadBuffer::read(char *p_pData, qint64 p_iMax)
{
    qint64 iCopied = 0;
    while (iCopied < p_iMax && m_iTotal > 0) {
        const QByteArray &first = m_blocks.first();
        const int iEnd = m_iLastIndex == 0 ? m_iLastFill : first.size();
        const int iCount = int(qMin<qint64>(iEnd - m_iFirstOffset, p_iMax - iCopied));
        memcpy(p_pData + iCopied, first.constData() + m_iFirstOffset, size_t(iCount));
        iCopied += iCount;
        m_iFirstOffset += iCount;
        m_iTotal -= iCount;
        if (m_iTotal == 0) {
            clear();
        } else if (m_iFirstOffset == iEnd) {
            m_blocks.removeFirst();
            --m_iLastIndex;
            m_iFirstOffset = 0;
        }
    }
    return iCopied;
}

// Leaves one empty block so that first() and the last-block index stay valid.
void QHttpReadBuffer::clear()
{
    m_blocks = { QByteArray() };
    m_iFirstOffset = 0;
    m_iLastFill = 0;
    m_iLastIndex = 0;
    m_iTotal = 0;
}

// QHttpPendingRequest

QHttpPendingRequest::QHttpPendingRequest() : m_iId(s_iLastId.fetchAndAddRelaxed(1) + 1) {}

QHttpNormalRequest::QHttpNormalRequest(const QHttpTarget &p_target, const QHttpRequestHeader &p_head,
                                       const QByteArray &p_qbaBody, QIODevice *p_pBody, QIODevice *p_pTo)
    : m_target(p_target), m_head(p_head), m_qbaBody(p_qbaBody), m_pBody(p_pBody), m_pTo(p_pTo)
{
}

void QHttpNormalRequest::start(QHttp *p_pHttp)
{
    QHttpPrivate::get(p_pHttp)->beginRequest(m_target, m_head, m_qbaBody, m_pBody, m_pTo);
}

// QHttp

QHttp::QHttp(QObject *parent) : QObject(parent), d_ptr(new QHttpPrivate(this))
{
    qRegisterMetaType<QHttpResponseHeader>();
}

QHttp::~QHttp() = default;

void QHttp::setHost(const QString &hostName, quint16 port)
{
    setHost(hostName, ConnectionModeHttp, port);
}

void QHttp::setHost(const QString &hostName, QHttp::ConnectionMode mode, quint16 port)
{
    Q_D(QHttp);
    d->m_nextTarget.m_qsHost = hostName;
    d->m_nextTarget.m_iMode = mode;
    d->m_nextTarget.m_iPort = port != 0 ? port : (mode == ConnectionModeHttps ? 443 : 80);
}

void QHttp::setProxy(const QNetworkProxy &proxy)
{
    Q_D(QHttp);
    d->m_nextTarget.m_proxy = proxy;
}

int QHttp::request(const QHttpRequestHeader &header, QIODevice *data, QIODevice *to)
{
    Q_D(QHttp);
    // A copy, so the caller's header stays unchanged. A random-access body gets its Content-Length
    // from the device's size at queueing time.
    QHttpRequestHeader head = header;
    if (data && !data->isSequential() && !head.hasContentLength())
        head.setContentLength(int(data->size()));
    // A sequential device does not know its length ahead: without framing the server would take the
    // body for requests of its own.
    if (data && data->isSequential() && !head.hasContentLength() && !head.hasKey(QStringLiteral("transfer-encoding")))
        head.setValue(QStringLiteral("Transfer-Encoding"), QStringLiteral("chunked"));
    // m_nextTarget is copied into the request, so later calls of setHost or setProxy affect only
    // requests queued after them.
    return d->addRequest(new QHttpNormalRequest(d->m_nextTarget, head, QByteArray(), data, to));
}

int QHttp::request(const QHttpRequestHeader &header, const QByteArray &data, QIODevice *to)
{
    Q_D(QHttp);
    QHttpRequestHeader head = header;
    if (!data.isEmpty() && !head.hasContentLength())
        head.setContentLength(data.size());
    return d->addRequest(new QHttpNormalRequest(d->m_nextTarget, head, data, nullptr, to));
}

int QHttp::get(const QString &path, QIODevice *to)
{
    Q_D(QHttp);
    QHttpRequestHeader head(QStringLiteral("GET"), path);
    head.setValue(QStringLiteral("Host"), hostField(d->m_nextTarget));
    return request(head, QByteArray(), to);
}

int QHttp::post(const QString &path, QIODevice *data, QIODevice *to)
{
    Q_D(QHttp);
    QHttpRequestHeader head(QStringLiteral("POST"), path);
    head.setValue(QStringLiteral("Host"), hostField(d->m_nextTarget));
    // With no body device the length is stated as zero. With a device, request fills the length in
    // from its size or marks the body chunked.
    if (!data)
        head.setContentLength(0);
    return request(head, data, to);
}

int QHttp::post(const QString &path, const QByteArray &data, QIODevice *to)
{
    Q_D(QHttp);
    QHttpRequestHeader head(QStringLiteral("POST"), path);
    head.setValue(QStringLiteral("Host"), hostField(d->m_nextTarget));
    head.setContentLength(data.size());
    return request(head, data, to);
}

int QHttp::head(const QString &path)
{
    Q_D(QHttp);
    QHttpRequestHeader head(QStringLiteral("HEAD"), path);
    head.setValue(QStringLiteral("Host"), hostField(d->m_nextTarget));
    return request(head, QByteArray(), nullptr);
}

qint64 QHttp::read(char *data, qint64 maxlen)
{
    Q_D(QHttp);
    // A null buffer is refused only when bytes are asked for; with maxlen 0 nothing is read.
    if (!data && maxlen != 0) {
        qWarning("QHttp::read: Null pointer error");
        return -1;
    }
    const qint64 iRead = d->m_rba.read(data, maxlen);
    // m_iBytesDone counts bytes taken out of the buffer; the exchange adds it to the buffer's size
    // to know how much body has arrived.
    d->m_iBytesDone += iRead;
    return iRead;
}

qint64 QHttp::bytesAvailable() const
{
    Q_D(const QHttp);
    return d->m_rba.size();
}

void QHttp::clearPendingRequests()
{
    Q_D(QHttp);
    while (d->m_pending.size() > 1)
        delete d->m_pending.takeLast();
}

QHttp::State QHttp::state() const
{
    Q_D(const QHttp);
    return State(d->m_iState);
}

QHttp::Error QHttp::error() const
{
    Q_D(const QHttp);
    return Error(d->m_iError);
}

QString QHttp::errorString() const
{
    Q_D(const QHttp);
    return d->m_qsErrorString;
}

// Nothing happens when no request is queued. finishedWithError ends the running request with
// Aborted and empties the queue. If the state is not already Closing or Unconnected, closeConn
// finds the socket unconnected, sets Closing and queues the finish, which then sets Unconnected.
void QHttp::abort()
{
    Q_D(QHttp);
    if (d->m_pending.isEmpty())
        return;
    d->finishedWithError(tr("Request aborted"), Aborted);
    clearPendingRequests();
    if (d->m_pSocket)
        d->m_pSocket->abort();
    d->closeConn();
}

void QHttp::ignoreSslErrors()
{
    Q_D(QHttp);
    if (QSslSocket *const pSocket = qobject_cast<QSslSocket *>(d->m_pSocket))
        pSocket->ignoreSslErrors();
}

// QHttpPrivate: the queue

QHttpPrivate::QHttpPrivate(QHttp *p_pOwner) : q_ptr(p_pOwner)
{
    // A TLS-capable socket serves plain connections as well.
    QTcpSocket *const pSocket = QSslSocket::supportsSsl() ? new QSslSocket : new QTcpSocket;
    m_pSocket = pSocket;
    // The lambdas run in the owner's context, so these connections end when the owner is
    // destroyed.
    QObject::connect(pSocket, &QAbstractSocket::readyRead, p_pOwner, [this] { _q_slotReadyRead(); });
    QObject::connect(pSocket, &QAbstractSocket::connected, p_pOwner, [this] { _q_slotConnected(); });
    QObject::connect(pSocket, &QAbstractSocket::errorOccurred, p_pOwner,
                     [this](QAbstractSocket::SocketError p_iError) { _q_slotError(p_iError); });
    QObject::connect(pSocket, &QAbstractSocket::disconnected, p_pOwner, [this] { _q_slotClosed(); });
    QObject::connect(pSocket, &QIODevice::bytesWritten, p_pOwner, [this](qint64 n) { _q_slotBytesWritten(n); });
    if (QSslSocket *const pSslSocket = qobject_cast<QSslSocket *>(pSocket)) {
        QObject::connect(pSslSocket, &QSslSocket::encryptedBytesWritten, p_pOwner,
                         [this](qint64 n) { _q_slotEncryptedBytesWritten(n); });
        QObject::connect(pSslSocket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), p_pOwner,
                         &QHttp::sslErrors);
    }
    // Fires _q_continuePost once when no 100 Continue has arrived within the wait that
    // _q_slotConnected starts.
    m_post100ContinueTimer.setSingleShot(true);
    QObject::connect(&m_post100ContinueTimer, &QTimer::timeout, p_pOwner, [this] { _q_continuePost(); });
    m_qsErrorString = QStringLiteral("Unknown error");
}

QHttpPrivate::~QHttpPrivate()
{
    qDeleteAll(m_pending);
    // Its last signals must not reach an engine that is half gone.
    m_pSocket->blockSignals(true);
    delete m_pSocket;
}

// Only the first request into an empty queue schedules a start, and it does so through a queued
// call, so the caller has the id before requestStarted is emitted. Later requests are started by
// finished when the one before them ends.
int QHttpPrivate::addRequest(QHttpPendingRequest *p_pRequest)
{
    Q_Q(QHttp);
    m_pending.append(p_pRequest);
    if (m_pending.size() == 1)
        QMetaObject::invokeMethod(q, "_q_startNextRequest", Qt::QueuedConnection);
    return p_pRequest->m_iId;
}

void QHttpPrivate::_q_startNextRequest()
{
    Q_Q(QHttp);
    // A second queued start while a request runs does nothing.
    if (m_pending.isEmpty() || m_iStartedId != 0)
        return;
    m_iError = QHttp::NoError;
    m_qsErrorString = QStringLiteral("Unknown error");
    m_rba.clear();
    QHttpPendingRequest *const pRequest = m_pending.first();
    m_iStartedId = pRequest->m_iId;
    emit q->requestStarted(pRequest->m_iId);
    // A handler of requestStarted may have aborted, so the request is started only while isRunning
    // still holds for its id.
    if (isRunning(pRequest->m_iId))
        pRequest->start(q);
}

void QHttpPrivate::beginRequest(const QHttpTarget &p_target, const QHttpRequestHeader &p_head,
                                const QByteArray &p_qbaBody, QIODevice *p_pBody, QIODevice *p_pTo)
{
    // Credentials belong to the server or proxy that asked for them.
    if (p_target.m_qsHost != m_qsHostName || p_target.m_iPort != m_iPort || p_target.m_iMode != m_iMode)
        m_authenticator = QHttpAuthenticator();
    if (p_target.m_proxy != m_proxy)
        m_proxyAuthenticator = QHttpAuthenticator();
    m_qsHostName = p_target.m_qsHost;
    m_iPort = p_target.m_iPort;
    m_iMode = p_target.m_iMode;
    m_proxy = p_target.m_proxy;
    m_header = p_head;
    m_qbaBuffer = p_qbaBody;
    m_pBodyDevice = p_pBody;
    // Starts false so that bodyCanBeSent lets the first send through; the reconnect attempts and
    // challenge rounds below also count per request.
    m_bBodyDeviceRead = false;
    m_pPostDevice = nullptr;
    m_pToDevice = p_pTo;
    m_iReconnectAttempts = s_iReconnectAttempts;
    m_iAuthRounds = 0;
    m_bRepost = false;
    sendRequest();
}

void QHttpPrivate::endRequest()
{
    // With m_iStartedId at 0 the socket slots ignore further events.
    m_iStartedId = 0;
    m_pBodyDevice = nullptr;
    m_pPostDevice = nullptr;
    m_pToDevice = nullptr;
    m_qbaBuffer.clear();
    m_bPendingPost = false;
    m_post100ContinueTimer.stop();
}

void QHttpPrivate::setState(int p_iState)
{
    Q_Q(QHttp);
    m_iState = p_iState;
    emit q->stateChanged(p_iState);
}

// Ends the running request without error; does nothing when no request runs or it has already
// finished. After requestFinished, a handler may have destroyed the engine (the guard turns null)
// or ended the queue with an error (m_bFinishedWithError). In either case nothing more is touched.
// Otherwise the request is deleted and the next one starts at once, or done(false) follows.
void QHttpPrivate::finished()
{
    Q_Q(QHttp);
    if (m_pending.isEmpty() || m_iStartedId == 0)
        return;
    QHttpPendingRequest *const pRequest = m_pending.first();
    if (pRequest->m_bFinished)
        return;
    pRequest->m_bFinished = true;
    m_bFinishedWithError = false;
    const QPointer<QHttp> guard(q);
    emit q->requestFinished(pRequest->m_iId, false);
    if (!guard || m_bFinishedWithError)
        return;
    delete m_pending.takeFirst();
    endRequest();
    if (m_pending.isEmpty())
        emit q->done(false);
    else
        _q_startNextRequest();
}

// requestFinished(id, true) goes only to the started request that has not finished yet. After it
// every queued request is deleted, so one error ends the whole queue.
void QHttpPrivate::finishedWithError(const QString &p_qsText, int p_iError)
{
    Q_Q(QHttp);
    if (m_pending.isEmpty())
        return;
    m_bFinishedWithError = true;
    m_iError = p_iError;
    m_qsErrorString = p_qsText;
    QHttpPendingRequest *const pRequest = m_pending.first();
    if (!pRequest->m_bFinished && m_iStartedId == pRequest->m_iId) {
        pRequest->m_bFinished = true;
        const QPointer<QHttp> guard(q);
        emit q->requestFinished(pRequest->m_iId, true);
        // A handler may have ended the queue itself.
        if (!guard || m_pending.isEmpty() || m_pending.first() != pRequest)
            return;
    }
    qDeleteAll(m_pending);
    m_pending.clear();
    endRequest();
    emit q->done(m_bFinishedWithError);
}

// The id recorded with each queued call lets _q_slotDoFinished tell whether the call still belongs
// to the running request.
void QHttpPrivate::queueDoFinished()
{
    Q_Q(QHttp);
    m_finishFor.enqueue(m_iStartedId);
    QMetaObject::invokeMethod(q, "_q_slotDoFinished", Qt::QueuedConnection);
}

void QHttpPrivate::_q_slotDoFinished()
{
    const int iFor = m_finishFor.isEmpty() ? 0 : m_finishFor.dequeue();
    // Example: a finish queued for request 3 arrives after abort has set m_iStartedId to 0. Since
    // 3 does not match 0, only a pending close is settled.
    if (iFor != m_iStartedId) {
        // Queued for a request that has ended since; only a close still has to settle.
        if (m_iStartedId == 0 && m_iState == QHttp::Closing)
            setState(QHttp::Unconnected);
        return;
    }
    // A kept-alive connection finishes as it is. Any other state except Unconnected is first set
    // to Unconnected; an Unconnected state is left alone.
    if (m_iState == QHttp::Connected) {
        finished();
    } else if (m_iState != QHttp::Unconnected) {
        setState(QHttp::Unconnected);
        finished();
    }
}

#include "moc_qhttp.cpp"
