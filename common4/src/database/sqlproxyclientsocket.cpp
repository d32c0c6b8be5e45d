// The SQL proxy tunnel's construction, its set-up (transport, WebSocket handshake, challenge
// login) and its local port. The local end, the pump and the ending are in
// sqlproxyclientsocket_pump.cpp.

#include "sqlproxyclientsocket_p.h"

#include "databasedetail.h"
#include "jsonreader.h"
#include "jsonwriter.h"
#include "kovsymetriccrypt.h"
#include "sqlproxyclient.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDebug>
#include <QEvent>
#include <QHostAddress>
#include <QMetaType>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QtEndian>

namespace {

// The TLS path waits up to 30 s for TCP and then up to 5 s more for encryption; the plain path
// waits up to 10 s for TCP.
const int s_iTlsConnectTimeoutMs = 30000;
const int s_iEncryptionTimeoutMs = 5000;
const int s_iPlainConnectTimeoutMs = 10000;
// Used for two waits in a row, one for the upgrade request to be written and one for the handshake
// reply, so this phase can take up to 20 s.
const int s_iHandshakeTimeoutMs = 10000;
// Wait for the proxy's JSON login reply after the entries are sent.
const int s_iLoginReplyTimeoutMs = 10000;
// First local port tried when KOV_PROXY_CLIENT_LOCAL_PORT is unset or invalid.
const int s_iDefaultFirstLocalPort = 55555;
const int s_iLastPort = 65535;
// Compared with the first four little-endian bytes of a header in isConnectionOk.
const quint64 s_iLegacyMagic = 0x6A2F5E91;

// The port the next tunnel of the process tries first; 0 until the first tunnel has read
// KOV_PROXY_CLIENT_LOCAL_PORT. Set-ups run one at a time on the manager's thread.
int s_iNextLocalPort = 0;

// The driver's reverse-port request may cross threads.
bool registerReversePortTypes()
{
    // Registered by name so that a queued or cross-thread invocation of reverseConnectionPort can
    // carry these pointer types.
    qRegisterMetaType<uint16_t *>("uint16_t*");
    qRegisterMetaType<std::atomic_bool *>("std::atomic_bool*");
    return true;
}

void setError(QString *p_pqsError, const QString &p_qsText)
{
    if (p_pqsError)
        *p_pqsError = p_qsText;
}

// The login entries as they may be logged: without the proxy password or the answer to the
// challenge.
QVariantMap loggableEntries(QVariantMap p_entries)
{
    // Taken by value, so the caller's map still carries the entry that is sent.
    p_entries.remove(QStringLiteral("proxypassword"));
    return p_entries;
}

// The login reply without its password material.
QVariantMap loggableReply(QVariantMap p_reply)
{
    // Each nested "connection" map is cleaned the same way through the recursive call below.
    static const QStringList s_qslSecrets { QStringLiteral("passwordEncrypted"), QStringLiteral("proxyPasswordEncrypted"),
                                            QStringLiteral("passwordValues"), QStringLiteral("passwordDbParams") };
    for (const QString &qsKey : s_qslSecrets)
        p_reply.remove(qsKey);
    const QString qsConnection = QStringLiteral("connection");
    if (p_reply.value(qsConnection).type() == QVariant::Map)
        p_reply.insert(qsConnection, loggableReply(p_reply.value(qsConnection).toMap()));
    return p_reply;
}

// The lower-case hex SHA-256 answer to the challenge for the enciphered proxy password.
QString challengeAnswer(const QByteArray &p_qbaCipherPassword, const QString &p_qsChallenge)
{
    // The password is deciphered first, so the answer is computed from clear text while only
    // cipher text travels in the URL. Example: clear password pw and challenge c1 give the SHA-256
    // of the UTF-8 of "pwc1", 64 hex characters; an empty cipher gives the digest of the challenge
    // alone.
    const QByteArray qbaClear = p_qbaCipherPassword.isEmpty()
            ? QByteArray()
            : KOVSymetricCrypt::decrypt(p_qbaCipherPassword, QByteArray());
    const QString qsPassword = QString::fromUtf8(qbaClear.constData(), qbaClear.size());
    const QByteArray qbaDigest = QCryptographicHash::hash((qsPassword + p_qsChallenge).toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(qbaDigest.toHex());
}

int firstLocalPort()
{
    // The environment is read only while the counter is still 0; after that, each successful
    // start() stores its port + 1, so later tunnels begin just past the last port bound.
    if (s_iNextLocalPort == 0) {
        const QByteArray qbaPort = qgetenv("KOV_PROXY_CLIENT_LOCAL_PORT");
        qDebug() << "SqlProxyClientSocket::start(): qbaPort=" << qbaPort;
        bool bOk = false;
        // Example: "60000" gives 60000, while "70000", "0", "-5" or "abc" give 55555.
        const int iPort = qbaPort.toInt(&bOk, 10);
        // A value above the last port names no port: it counts as no value.
        s_iNextLocalPort = bOk && iPort >= 1 && iPort <= s_iLastPort ? iPort : s_iDefaultFirstLocalPort;
    }
    return s_iNextLocalPort;
}

} // namespace

SqlProxyClientSocket::SqlProxyClientSocket(bool p_bUseSsl, const QString &p_qsPath,
                                           const QList<QSslCertificate> &p_caCertificates, QObject *p_pParent)
    : QObject(p_pParent)
    , d_ptr(new SqlProxyClientSocketPrivate)
{
    Q_D(SqlProxyClientSocket);
    // Function-local static: the registration runs once per process, when the first tunnel is
    // constructed.
    static const bool s_bTypesRegistered = registerReversePortTypes();
    Q_UNUSED(s_bTypesRegistered)
    d->bUseSSL = p_bUseSsl;
    qDebug() << "SqlProxyClientSocket::SqlProxyClientSocket: begin, use ssl?" << p_bUseSsl << "http path=" << p_qsPath;
    init(p_qsPath, p_caCertificates);
    qDebug() << "SqlProxyClientSocket::SqlProxyClientSocket: end";
}

SqlProxyClientSocket::~SqlProxyClientSocket()
{
    Q_D(SqlProxyClientSocket);
    qDebug() << "SqlProxyClientSocket::~SqlProxyClientSocket:" << d->qsConnectionName;
    // The children go after the private record: none of their last signals may reach this.
    const QList<QObject *> descendants = findChildren<QObject *>();
    for (QObject *pObject : descendants)
        pObject->disconnect(this);
}

void SqlProxyClientSocket::init(const QString &p_qsPath, const QList<QSslCertificate> &p_caCertificates)
{
    Q_D(SqlProxyClientSocket);
    qDebug() << "SqlProxyClientSocket::init: begin";
    // The local listener starts unbound; listenLocally binds it only after the proxy login
    // succeeds.
    d->pServer = new QTcpServer(this);
    // QOverload picks this class's parameterless newConnection slot.
    connect(d->pServer, &QTcpServer::newConnection, this, QOverload<>::of(&SqlProxyClientSocket::newConnection));

    // The manager's CAs plus those of the file the environment names; that file is read again for
    // every tunnel.
    const QList<QSslCertificate> caCertificates = p_caCertificates + SqlProxyClient::trustedCaCertificates();
    qDebug() << "SqlProxyClientSocket::init: m_bUseSSL=" << d->bUseSSL;
    QTcpSocket *pSocket = nullptr;
    if (d->bUseSSL) {
        auto *pSsl = new QSslSocket(this);
        qDebug() << "SqlProxyClientSocket::init: ca certs count=" << caCertificates.size();
        QSslConfiguration configuration = pSsl->sslConfiguration();
        // setCaCertificates replaces the configuration's default CA list rather than adding to it;
        // an empty list leaves no CA at all.
        configuration.setCaCertificates(caCertificates);
        pSsl->setSslConfiguration(configuration);
        connect(pSsl, &QSslSocket::peerVerifyError, this, &SqlProxyClientSocket::peerVerifyError);
        connect(pSsl, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this,
                &SqlProxyClientSocket::sslErrors);
        // On the TLS path both this signal and bytesWritten below reach transportWritten.
        connect(pSsl, &QSslSocket::encryptedBytesWritten, this, &SqlProxyClientSocket::transportWritten);
        pSocket = pSsl;
    } else {
        pSocket = new QTcpSocket(this);
    }
    connect(pSocket, &QIODevice::bytesWritten, this, &SqlProxyClientSocket::transportWritten);
    qDebug() << "SqlProxyClientSocket::init: clientSocket=" << pSocket;

    // The WebSocket layer takes the transport socket, and all later I/O of the tunnel goes through
    // d->webSocket.
    d->webSocket = new SqlProxyClientWebSocket(this);
    d->webSocket->setPath(p_qsPath);
    d->webSocket->setSocket(pSocket);
    // Three reactions to the proxy's disconnect, in connection order: tell the listeners, close
    // the local side, then schedule deletion, which is how a tunnel ends itself.
    connect(d->webSocket, &WebSocket::disconnected, this, &SqlProxyClientSocket::disconnected);
    connect(d->webSocket, &WebSocket::disconnected, this, &SqlProxyClientSocket::closeServerSocket);
    connect(d->webSocket, &WebSocket::disconnected, this, &QObject::deleteLater);
    qDebug() << "SqlProxyClientSocket::init: end";
}

void SqlProxyClientSocket::setConnectionName(const QString &p_qsName)
{
    Q_D(SqlProxyClientSocket);
    d->qsConnectionName = p_qsName;
}

void SqlProxyClientSocket::setProxyId(const QString &p_qsProxyId)
{
    Q_D(SqlProxyClientSocket);
    d->qsProxyId = p_qsProxyId;
}

QString SqlProxyClientSocket::proxyId() const
{
    Q_D(const SqlProxyClientSocket);
    return d->qsProxyId;
}

void SqlProxyClientSocket::setTrusedCertHash(const QString &p_qsHash)
{
    Q_D(SqlProxyClientSocket);
    qDebug() << "SqlProxyClientSocket::setTrusedCertHash:" << p_qsHash;
    d->qsTrustedCertHash = p_qsHash;
}

QString SqlProxyClientSocket::trustedCertHash() const
{
    Q_D(const SqlProxyClientSocket);
    return d->qsTrustedCertHash;
}

int SqlProxyClientSocket::port() const
{
    Q_D(const SqlProxyClientSocket);
    return d->iPort;
}

QString SqlProxyClientSocket::errorString() const
{
    Q_D(const SqlProxyClientSocket);
    return d->qsError;
}

// Records success: port() then reports the bound port and errorString() is empty. No signal is
// emitted here.
void SqlProxyClientSocket::emitConnectionEstablished(int port)
{
    Q_D(SqlProxyClientSocket);
    d->iPort = port;
    d->qsError.clear();
}

// port() becomes -1, the value newConnection tests for failure.
void SqlProxyClientSocket::emitConnectionFailed(QString error)
{
    Q_D(SqlProxyClientSocket);
    d->iPort = -1;
    d->qsError = error;
}

void SqlProxyClientSocket::start(const QString &p_qsHost, int p_iPort, const QVariantMap &p_entries,
                                 DatabaseDetail &p_detail)
{
    Q_D(SqlProxyClientSocket);
    qDebug() << "SqlProxyClientSocket::start(): begin";
    // Works on a copy: conectToHost replaces the map with the proxy's reply and leaves the
    // caller's entries intact.
    QVariantMap data = p_entries;
    QString qsError;
    if (!conectToHost(p_qsHost, p_iPort, data, &qsError)) {
        qWarning() << "SqlProxyClientSocket::start(): failed to connect to host";
        emitConnectionFailed(qsError);
        return;
    }

    const QString qsPasswordKey = QStringLiteral("passwordEncrypted");
    // The reply's "connection" map carries the database's details. Its password arrives as Base64
    // text and is decoded to bytes before fromVariantMap, so passwordEncrypted() yields the raw
    // cipher that localUrl hex-encodes.
    QVariantMap connection = data.value(QStringLiteral("connection")).toMap();
    if (connection.contains(qsPasswordKey))
        connection.insert(qsPasswordKey, QByteArray::fromBase64(connection.value(qsPasswordKey).toString().toLatin1()));
    p_detail.fromVariantMap(connection);

    // The local port is bound only after a successful login, so a refused login never leaves a
    // listener behind.
    if (!listenLocally(&qsError)) {
        emitConnectionFailed(qsError);
        return;
    }
    // From now on the proxy's messages are the driver's.
    disconnect(d->webSocket, &WebSocket::newMessage, this, &SqlProxyClientSocket::queueForDriver);
    // Messages that arrived during login stay in d->queued; later ones go to newClientMessage.
    connect(d->webSocket, &WebSocket::newMessage, this, &SqlProxyClientSocket::newClientMessage);
    const int iPort = d->pServer->serverPort();
    // The next tunnel starts probing one above this port: binding 55555 makes it 55556, and
    // binding 65535 makes it 65536, which listenLocally then refuses.
    s_iNextLocalPort = iPort + 1;
    emitConnectionEstablished(iPort);
    qDebug() << "SqlProxyClientSocket::start(): end" << iPort;
}

// Only this machine's programs can reach the port; the process check admits only our own.
bool SqlProxyClientSocket::listenLocally(QString *p_pqsError)
{
    Q_D(SqlProxyClientSocket);
    // Probing starts from the shared counter, so later tunnels do not retry ports that earlier
    // ones already took.
    int iPort = firstLocalPort();
    // A tunnel has taken port 65535: the counter names no port any more.
    if (iPort > s_iLastPort) {
        qWarning() << "SqlProxyClientSocket::start(): no local port is left up to" << s_iLastPort;
        setError(p_pqsError, QStringLiteral("no local port is left for the tunnel: every port up to 65535 has been "
                                            "taken"));
        return false;
    }
    qDebug() << "SqlProxyClientSocket::start(): before listen";
    // QHostAddress::LocalHost is the IPv4 loopback, so only this machine can connect.
    bool bListening = d->pServer->listen(QHostAddress::LocalHost, quint16(iPort));
    qDebug() << "SqlProxyClientSocket::start(): listening on port" << iPort << bListening;
    // Tries each following port until one binds or 65535 has been tried. Example: with 55555 and
    // 55556 busy and 55557 free, the result is 55557. On total failure the error text is that of
    // the last attempt.
    while (!bListening && iPort < s_iLastPort) {
        ++iPort;
        qDebug() << "SqlProxyClientSocket::start(): before listen" << iPort;
        bListening = d->pServer->listen(QHostAddress::LocalHost, quint16(iPort));
        qDebug() << "SqlProxyClientSocket::start(): listening on port" << iPort << bListening;
    }
    qDebug() << "SqlProxyClientSocket::start(): ok" << bListening;
    if (!bListening)
        setError(p_pqsError, d->pServer->errorString());
    return bListening;
}

bool SqlProxyClientSocket::connectTransport(const QString &p_qsHost, int p_iPort, QString *p_pqsError)
{
    Q_D(SqlProxyClientSocket);
    if (d->bUseSSL) {
        qDebug() << "SqlProxyClientSocket::conectToHost(): ssl";
        auto *pSsl = qobject_cast<QSslSocket *>(d->webSocket->socket());
        qDebug() << "SqlProxyClientSocket::conectToHost(): sslSocket=" << pSsl;
        if (!pSsl) {
            qWarning() << "SqlProxyClientSocket::conectToHost(): null socket";
            return false;
        }
        qDebug() << "SqlProxyClientSocket::conectToHost(): caCertificates().size="
                 << pSsl->sslConfiguration().caCertificates().size();
        qDebug() << "SqlProxyClientSocket::conectToHost(): connectToHostEncrypted" << p_qsHost << p_iPort;
        // Plain connectToHost: TCP is set up first, and the TLS handshake is started separately
        // below.
        pSsl->connectToHost(p_qsHost, quint16(p_iPort), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
        qDebug() << "SqlProxyClientSocket::conectToHost(): connecting to..." << p_qsHost << p_iPort;
        // A blocking wait, since the whole set-up runs synchronously on the manager's thread.
        if (!pSsl->waitForConnected(s_iTlsConnectTimeoutMs)) {
            qWarning() << "SqlProxyClientSocket::conectToHost(): connect failed:" << pSsl->errorString();
            setError(p_pqsError, pSsl->errorString());
            return false;
        }
        qDebug() << "SqlProxyClientSocket::conectToHost(): connected";
        qDebug() << "SqlProxyClientSocket::conectToHost(): encryption...";
        pSsl->startClientEncryption();
        // Certificate problems during this wait reach sslErrors and peerVerifyError; if encryption
        // is not reached within 5 s, the set-up ends.
        if (!pSsl->waitForEncrypted(s_iEncryptionTimeoutMs)) {
            qWarning() << "SqlProxyClientSocket::conectToHost(): connect failed" << pSsl->errorString();
            setError(p_pqsError, pSsl->errorString());
            return false;
        }
        return true;
    }
    qDebug() << "SqlProxyClientSocket::conectToHost(): plain";
    auto *pSocket = qobject_cast<QTcpSocket *>(d->webSocket->socket());
    if (!pSocket) {
        qWarning() << "SqlProxyClientSocket::conectToHost(): null socket";
        return false;
    }
    qDebug() << "SqlProxyClientSocket::conectToHost(): connectToHost";
    pSocket->connectToHost(p_qsHost, quint16(p_iPort), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    qDebug() << "SqlProxyClientSocket::conectToHost(): waitForConnected";
    if (!pSocket->waitForConnected(s_iPlainConnectTimeoutMs)) {
        setError(p_pqsError, pSocket->errorString());
        return false;
    }
    return true;
}

bool SqlProxyClientSocket::conectToHost(const QString &p_qsHost, int p_iPort, QVariantMap &p_entries,
                                        QString *p_pqsError)
{
    Q_D(SqlProxyClientSocket);
    qDebug() << "SqlProxyClientSocket::conectToHost(): begin, use ssl?" << d->bUseSSL;
    if (!connectTransport(p_qsHost, p_iPort, p_pqsError))
        return false;
    // Cast to QAbstractSocket to cover both the TLS and the plain socket; connectTransport has
    // already found it non-null.
    auto *pSocket = qobject_cast<QAbstractSocket *>(d->webSocket->socket());

    qDebug() << "SqlProxyClientSocket::conectToHost(): clinet websocket start";
    d->webSocket->setHost(p_qsHost);
    d->webSocket->setConnection(p_entries.value(QStringLiteral("connection")).toString());
    d->webSocket->start();
    qDebug() << "SqlProxyClientSocket::conectToHost(): handshake wait for bytes written";
    // Waits only while bytes of the upgrade request are still pending.
    if (pSocket->bytesToWrite() >= 1 && !pSocket->waitForBytesWritten(s_iHandshakeTimeoutMs)) {
        const QString qsError = QStringLiteral("websocket write failed ( ") + pSocket->errorString() + QStringLiteral(" )");
        qWarning() << "SqlProxyClientSocket::conectToHost():" << qsError;
        setError(p_pqsError, qsError);
        return false;
    }
    qDebug() << "SqlProxyClientSocket::conectToHost(): wait for complete handshake";
    if (!d->webSocket->waitForCompleteHandshake(s_iHandshakeTimeoutMs)) {
        const QString qsError = QStringLiteral("websocket handshake failed ( ") + pSocket->errorString() + QStringLiteral(" )");
        qWarning() << "SqlProxyClientSocket::conectToHost():" << qsError;
        setError(p_pqsError, qsError);
        return false;
    }
    qDebug() << "SqlProxyClientSocket::conectToHost(): got data=" << loggableEntries(p_entries);

    // The challenge comes from the server's handshake reply. The answer replaces the enciphered
    // proxy password in the entries, so only the SHA-256 answer is sent.
    const QString qsChallenge = d->webSocket->challenge();
    qDebug() << "SqlProxyClientSocket::conectToHost(): challenge=" << qsChallenge;
    const QString qsKey = QStringLiteral("proxypassword");
    p_entries.insert(qsKey, challengeAnswer(p_entries.value(qsKey).toByteArray(), qsChallenge));

    // What the proxy sends from now on is collected: the first message is the reply, anything
    // after it is database data that came with it.
    connect(d->webSocket, &WebSocket::newMessage, this, &SqlProxyClientSocket::queueForDriver);
    qDebug() << "SqlProxyClientSocket::conectToHost(): write sql proxy handshake header";
    // The login is one WebSocket message: the entries as JSON text in UTF-8.
    d->webSocket->write(JsonWriter::toString(p_entries).toUtf8());
    // flush pushes the message onto the transport without waiting; the reply wait below processes
    // the events.
    pSocket->flush();
    qDebug() << "SqlProxyClientSocket::conectToHost(): flushed";
    // A reply counts also when the proxy closed right after it (as it does after a refusal).
    d->webSocket->waitForMessage(s_iLoginReplyTimeoutMs);
    // Only the queue decides and the wait's result is ignored, so a reply that arrived together
    // with the close still counts.
    if (d->queued.isEmpty()) {
        qWarning() << "SqlProxyClientSocket::conectToHost(): failed to get connect message (timeout), close socket";
        d->webSocket->close();
        setError(p_pqsError, QStringLiteral("failed to get connect message (timeout)"));
        return false;
    }
    // The first queued message is the reply. Its size is taken off the byte counter, so
    // d->iQueuedBytes counts only the data left for the driver.
    const QByteArray qbaReply = d->queued.takeFirst();
    d->iQueuedBytes -= qbaReply.size();
    // On success checkHeaderData overwrites p_entries with the whole reply, which start() then
    // reads.
    if (!checkHeaderData(qbaReply, p_entries, p_pqsError)) {
        qWarning() << "SqlProxyClientSocket::conectToHost(): check header data failed";
        d->webSocket->close();
        return false;
    }
    qDebug() << "SqlProxyClientSocket::conectToHost(): got data=" << loggableReply(p_entries);
    qDebug() << "SqlProxyClientSocket::conectToHost(): end";
    return true;
}

bool SqlProxyClientSocket::checkHeaderData(QByteArray qbaHeader, QVariantMap &p_data, QString *p_pqsError)
{
    // A reply whose "status" is missing or not true fails, and its "error" text, possibly empty,
    // becomes the error.
    const QVariantMap reply = JsonReader::parse(QString::fromUtf8(qbaHeader.constData(), qbaHeader.size())).toMap();
    qDebug() << "SqlProxyClientSocket::checkHeaderData(): result" << loggableReply(reply);
    if (reply.value(QStringLiteral("status")).toBool()) {
        p_data = reply;
        return true;
    }
    setError(p_pqsError, reply.value(QStringLiteral("error")).toString());
    return false;
}

void SqlProxyClientSocket::reverseConnectionPort(uint16_t *p_pPort, std::atomic_bool *p_bDone)
{
    Q_D(SqlProxyClientSocket);
    qDebug() << "SqlProxyClientSocket::reverseConnectionPort: begin" << *p_pPort;
    // Stays 0 when there is no WebSocket, and 0 is then what the driver receives.
    quint16 iPort = 0;
    if (d->webSocket)
        iPort = *p_pPort != 0 ? d->webSocket->setReverseConnectionPort(*p_pPort)
                              : d->webSocket->negotiateReverseConnectionPort();
    *p_pPort = iPort;
    qDebug() << "SqlProxyClientSocket::reverseConnectionPort: end" << *p_pPort;
    // After the port: a driver that polls the flag from its own thread then sees the port.
    p_bDone->store(true, std::memory_order_seq_cst);
}

void SqlProxyClientSocket::setReverseConnectionEnabled(bool bEnable)
{
    Q_D(SqlProxyClientSocket);
    // Only disabling is acted upon; true leaves the current state unchanged.
    if (d->webSocket && !bEnable)
        d->webSocket->disableReverseConnections();
}

bool SqlProxyClientSocket::isConnectionOk(QByteArray headerResponse, qint64 &iHeaderLength, QString *error)
{
    // Fields are read in order: a 4-byte magic, a 4-byte version and an 8-byte header length, all
    // little-endian.
    QBuffer buffer(&headerResponse);
    buffer.open(QIODevice::ReadOnly);
    // A short read counts as 0.
    auto readLittleEndian = [&buffer](int p_iSize) {
        // Zero-filled 8-byte scratch: a 4-byte read leaves the upper bytes zero, so
        // qFromLittleEndian<quint64> yields the 4-byte value.
        uchar bytes[8] = {};
        return buffer.read(reinterpret_cast<char *>(bytes), p_iSize) == p_iSize ? qFromLittleEndian<quint64>(bytes)
                                                                                 : quint64(0);
    };
    const char *pFailure = nullptr;
    // Checks stop at the first failure, and a zero version or zero length counts as unread because
    // a short read also gives 0. Example: magic, version 1 and length 42 give true with
    // iHeaderLength 42, while a 6-byte input fails at the version.
    if (readLittleEndian(4) != s_iLegacyMagic) {
        pFailure = "SqlProxyClientSocket::conectToHost(): wrong magic!!";
    } else if (readLittleEndian(4) == 0) {
        pFailure = "SqlProxyClientSocket::conectToHost(): version not read!!";
    } else {
        iHeaderLength = qint64(readLittleEndian(8));
        if (iHeaderLength == 0)
            pFailure = "SqlProxyClientSocket::conectToHost(): header length not read!!";
    }
    if (!pFailure)
        return true;
    qWarning() << pFailure;
    // Every failure gives the caller the same text; the specific cause goes only to the log.
    setError(error, QStringLiteral("KOV Firewall protocol error!"));
    return false;
}

bool SqlProxyClientSocket::event(QEvent *p_pEvent)
{
    // Logs a move between threads, such as the one moveToPool causes, then handles the event as
    // usual.
    if (p_pEvent->type() == QEvent::ThreadChange)
        qDebug() << "SqlProxyClientSocket::event: QEvent::ThreadChange";
    return QObject::event(p_pEvent);
}
