// The reverse connections of the SQL proxy tunnel's WebSocket: telling the proxy's reverse
// messages from database data, acting on them, the two exchanges that agree the reverse port with
// the proxy, the machine check, and the reverse sockets that carry the connections to the driver.

#include "sqlproxyclientwebsocket_p.h"

#include "sqlproxyclient.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QSet>
#include <QStringList>
#include <QtEndian>

namespace {

const int s_iCommandOffset = 28;
const int s_iPortOffset = 29;
const int s_iSockIdOffset = 31;
const int s_iPayloadOffset = 33;
// The whole of one exchange, however many turns it takes.
const int s_iExchangeTimeoutMs = 5000;
const int s_iReverseConnectTimeoutMs = 30000;
const char s_szReverseHost[] = "127.0.0.1";
const char s_szSockIdProperty[] = "iSockId";
const char s_szNegotiation[] = "SqlProxyClientWebSocket::negotiateReverseConnectionPort:";
const char s_szPortSetting[] = "SqlProxyClientWebSocket::setReverseConnectionPort:";

const QByteArray &reversePrefix()
{
    static const QByteArray s_qbaPrefix = SqlProxyClient::reverseMessagePrefix();
    return s_qbaPrefix;
}

char commandOf(const QByteArray &p_qbaMessage)
{
    return p_qbaMessage.at(s_iCommandOffset);
}

quint16 portOf(const QByteArray &p_qbaMessage)
{
    return qFromBigEndian<quint16>(p_qbaMessage.constData() + s_iPortOffset);
}

quint16 sockIdOf(const QByteArray &p_qbaMessage)
{
    return qFromBigEndian<quint16>(p_qbaMessage.constData() + s_iSockIdOffset);
}

QByteArray payloadOf(const QByteArray &p_qbaMessage)
{
    return p_qbaMessage.mid(s_iPayloadOffset);
}

quint16 sockIdOf(const QTcpSocket *p_pSocket)
{
    return quint16(p_pSocket->property(s_szSockIdProperty).toUInt());
}

void appendBigEndian(QByteArray &p_qbaMessage, quint16 p_iValue)
{
    char bytes[2];
    qToBigEndian(p_iValue, bytes);
    p_qbaMessage.append(bytes, 2);
}

// The lower-case hex SHA-256 of this machine's hardware addresses, each once, in ascending
// order, joined with ";". p_pExchange begins the log lines.
QByteArray machineHash(const char *p_pExchange)
{
    QSet<QString> addresses;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        qDebug() << p_pExchange << "next mac address=" << interface.hardwareAddress();
        addresses.insert(interface.hardwareAddress());
    }
    QStringList qslAddresses(addresses.begin(), addresses.end());
    qslAddresses.sort();
    qDebug() << p_pExchange << "mac address list=" << qslAddresses;
    return QCryptographicHash::hash(qslAddresses.join(QLatin1Char(';')).toUtf8(), QCryptographicHash::Sha256).toHex();
}

// The proxy's answer to "m" carries its machine hash: the same as ours means it runs here.
bool isSameMachine(const char *p_pExchange, const QByteArray &p_qbaAnswer)
{
    qDebug() << p_pExchange << "m";
    const QByteArray qbaMine = machineHash(p_pExchange);
    const QByteArray qbaRemote = payloadOf(p_qbaAnswer);
    qDebug() << p_pExchange << "my address list hash=" << qbaMine << "remote hash=" << qbaRemote;
    if (qbaMine != qbaRemote)
        return false;
    qDebug() << p_pExchange << "we are on the same machine as proxy, so we don't need the reverse connection";
    return true;
}

} // namespace

bool SqlProxyClientWebSocket::isReverseMessage(const QByteArray &message) const
{
    Q_D(const SqlProxyClientWebSocket);
    return d->bReverseEnabled && message.size() >= s_iPayloadOffset && message.startsWith(reversePrefix());
}

void SqlProxyClientWebSocket::disableReverseConnections()
{
    Q_D(SqlProxyClientWebSocket);
    if (!d->bReverseEnabled)
        return;
    writeReverseMessage('d', 0, QByteArray());
    d->bReverseEnabled = false;
}

void SqlProxyClientWebSocket::incomingMessage(const QByteArray &message)
{
    Q_D(SqlProxyClientWebSocket);
    qDebug() << "SqlProxyClientWebSocket::incomingMessage: begin data size=" << message.size();
    const bool bReverseMessage = isReverseMessage(message);
    if (g_bDebugSqlProxyClient) {
        qDebug() << "SqlProxyClientWebSocket::incomingMessage: m_bReverseEnabled=" << d->bReverseEnabled;
        if (d->bReverseEnabled)
            qDebug() << "SqlProxyClientWebSocket::incomingMessage: bReverseMessage=" << bReverseMessage;
    }
    if (!bReverseMessage) {
        WebSocket::incomingMessage(message);
        qDebug() << "SqlProxyClientWebSocket::incomingMessage: end";
        return;
    }
    setGotMessage(true);
    const char command = commandOf(message);
    // Kept for a waiting exchange as it comes: database data in the same read must not hide it.
    // The data of an "f" means nothing to an exchange and is not held.
    d->qbaReverseAnswer = command == 'f' ? message.left(s_iPayloadOffset) : message;
    d->bReverseAnswered = true;
    qDebug() << "SqlProxyClientWebSocket::incomingMessage: reverse message command=" << command;
    const quint16 iSockId = sockIdOf(message);
    switch (command) {
    case 'd':
        d->iReversePort = 0;
        writeReverseMessage('d', iSockId, QByteArray());
        break;
    case 'f':
        forwardToReverseSocket(iSockId, payloadOf(message));
        break;
    case 'q':
        if (QTcpSocket *pSocket = d->reverseSockets.take(iSockId))
            dropReverseSocket(pSocket);
        break;
    case 'g':
        qDebug() << "SqlProxyClientWebSocket::incomingMessage: ignore command g";
        break;
    case 's':
        qDebug() << "SqlProxyClientWebSocket::incomingMessage: ignore command s";
        break;
    default:
        break;
    }
    qDebug() << "SqlProxyClientWebSocket::incomingMessage: end";
}

void SqlProxyClientWebSocket::writeReverseMessage(char command, quint16 iSockId, const QByteArray &payload)
{
    Q_D(SqlProxyClientWebSocket);
    sendReverseMessage(command, d->iReversePort, iSockId, payload);
}

void SqlProxyClientWebSocket::sendReverseMessage(char command, quint16 iPort, quint16 iSockId,
                                                 const QByteArray &payload)
{
    Q_D(SqlProxyClientWebSocket);
    if (!d->bReverseEnabled) {
        qWarning() << "SqlProxyWebSocket::writeReverseMessage: reverse message is disabled";
        return;
    }
    qDebug() << "SqlProxyWebSocket::writeReverseMessage: command=" << command << "sock id=" << iSockId
             << "port=" << iPort << "data size=" << payload.size();
    qDebug() << "SqlProxyWebSocket::writeReverseMessage: data sha256="
             << QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex();
    if (state() != WebSocket::Open)
        return;
    QByteArray qbaMessage;
    qbaMessage.reserve(s_iPayloadOffset + payload.size());
    qbaMessage.append(reversePrefix());
    qbaMessage.append(command);
    appendBigEndian(qbaMessage, iPort);
    appendBigEndian(qbaMessage, iSockId);
    qbaMessage.append(payload);
    write(qbaMessage);
}

// One turn of an exchange: sends the command and waits, within the exchange's deadline, for the
// proxy's reverse answer. Database data that comes meanwhile has gone to the driver; the wait
// goes on without asking again.
bool SqlProxyClientWebSocket::exchangeTurn(char command, quint16 iPort, const QDeadlineTimer &deadline,
                                           QByteArray *p_pqbaAnswer)
{
    Q_D(SqlProxyClientWebSocket);
    d->bReverseAnswered = false;
    d->qbaReverseAnswer.clear();
    sendReverseMessage(command, iPort, 0, QByteArray());
    while (!d->bReverseAnswered && !deadline.hasExpired()) {
        if (!waitForMessage(int(qMax<qint64>(deadline.remainingTime(), 0))))
            break;
    }
    if (!d->bReverseAnswered)
        return false;
    *p_pqbaAnswer = d->qbaReverseAnswer;
    return true;
}

quint16 SqlProxyClientWebSocket::negotiateReverseConnectionPort()
{
    Q_D(SqlProxyClientWebSocket);
    qDebug() << s_szNegotiation << "begin" << d->iReversePort;
    quint16 iResult = 0;
    if (d->bReverseEnabled)
        iResult = d->iReversePort != 0 ? d->iReversePort : runNegotiation();
    qDebug() << s_szNegotiation << "end" << iResult;
    return iResult;
}

quint16 SqlProxyClientWebSocket::runNegotiation()
{
    Q_D(SqlProxyClientWebSocket);
    closeReverseSockets();
    const QDeadlineTimer deadline(s_iExchangeTimeoutMs);
    char command = 'm';
    for (;;) {
        QByteArray qbaAnswer;
        if (!exchangeTurn(command, d->iReversePort, deadline, &qbaAnswer)) {
            qWarning() << "SqlProxyClientWebSocket::negotiateReverseConnectionPort: timeout waiting for response";
            return 0;
        }
        command = 'g';
        switch (commandOf(qbaAnswer)) {
        case 'm':
            if (isSameMachine(s_szNegotiation, qbaAnswer))
                return 0;
            break;
        case 's':
            return takeSuggestedPort(portOf(qbaAnswer));
        case 'e':
            qWarning() << "SqlProxyClientWebSocket::negotiateReverseConnectionPort: server failed to suggest a port";
            return 0;
        default:
            qWarning() << "SqlProxyClientWebSocket::negotiateReverseConnectionPort: unhadled reverse connection command="
                       << commandOf(qbaAnswer);
            return 0;
        }
    }
}

// The suggested port counts only when the driver can listen on it here.
quint16 SqlProxyClientWebSocket::takeSuggestedPort(quint16 port)
{
    Q_D(SqlProxyClientWebSocket);
    QTcpSocket probe;
    if (!probe.bind(QHostAddress::AnyIPv4, port)) {
        qDebug() << s_szNegotiation << "suggested port" << port << "is not free:" << probe.errorString();
        return 0;
    }
    d->iReversePort = port;
    return port;
}

quint16 SqlProxyClientWebSocket::setReverseConnectionPort(quint16 port)
{
    Q_D(SqlProxyClientWebSocket);
    qDebug() << s_szPortSetting << "begin";
    quint16 iResult = 0;
    if (d->bReverseEnabled)
        iResult = port == d->iReversePort ? port : runPortSetting(port);
    qDebug() << s_szPortSetting << "end" << iResult;
    return iResult;
}

// The first turn sends "m", the second "s"; a server that agrees answers "s". The requested port
// travels in both: the server learns it from the exchange itself.
quint16 SqlProxyClientWebSocket::runPortSetting(quint16 port)
{
    Q_D(SqlProxyClientWebSocket);
    closeReverseSockets();
    quint16 iResult = 0;
    const QDeadlineTimer deadline(s_iExchangeTimeoutMs);
    char command = 'm';
    for (int iTurn = 0; iTurn < 2; ++iTurn) {
        QByteArray qbaAnswer;
        if (!exchangeTurn(command, port, deadline, &qbaAnswer))
            break;
        command = 's';
        switch (commandOf(qbaAnswer)) {
        case 's':
            iResult = port;
            d->iReversePort = port;
            break;
        case 'm':
            if (isSameMachine(s_szPortSetting, qbaAnswer))
                return 0;
            break;
        case 'e':
            qWarning() << "SqlProxyClientWebSocket::setReverseConnectionPort: failed to se reverse connection port on "
                          "server";
            break;
        default:
            qWarning() << "SqlProxyClientWebSocket::setReverseConnectionPort: unhadled reverse connection command="
                       << commandOf(qbaAnswer);
            break;
        }
    }
    return iResult;
}

// Reverse sockets

void SqlProxyClientWebSocket::forwardToReverseSocket(quint16 iSockId, const QByteArray &payload)
{
    Q_D(SqlProxyClientWebSocket);
    QTcpSocket *pSocket = d->reverseSockets.value(iSockId);
    if (!pSocket)
        pSocket = connectReverseSocket(iSockId);
    if (!pSocket)
        return;
    qDebug() << "SqlProxyClientWebSocket::incomingMessage: forward reverse message" << payload.size();
    pSocket->write(payload);
    pSocket->flush();
}

// A new connection to the driver's reverse port for the socket id; null when it cannot be made.
QTcpSocket *SqlProxyClientWebSocket::connectReverseSocket(quint16 iSockId)
{
    Q_D(SqlProxyClientWebSocket);
    auto *pSocket = new QTcpSocket(this);
    pSocket->setProperty(s_szSockIdProperty, uint(iSockId));
    connect(pSocket, &QIODevice::readyRead, this, &SqlProxyClientWebSocket::readReverseSocket);
    const quint16 iPort = d->iReversePort;
    qDebug() << "SqlProxyClientWebSocket::incomingMessage: connect to host=" << s_szReverseHost << "port=" << iPort;
    pSocket->connectToHost(QString::fromLatin1(s_szReverseHost), iPort, QIODevice::ReadWrite,
                           QAbstractSocket::AnyIPProtocol);
    if (!pSocket->waitForConnected(s_iReverseConnectTimeoutMs)) {
        qWarning() << "SqlProxyClientWebSocket::incomingMessage: connect failed, error=" << pSocket->errorString()
                   << "host=" << s_szReverseHost << "port=" << iPort;
        delete pSocket;
        return nullptr;
    }
    connect(pSocket, &QAbstractSocket::disconnected, this, &SqlProxyClientWebSocket::reverseSocketClosed);
    d->reverseSockets.insert(iSockId, pSocket);
    return pSocket;
}

void SqlProxyClientWebSocket::readReverseSocket()
{
    Q_D(SqlProxyClientWebSocket);
    if (!d->bReverseEnabled || d->iReversePort == 0)
        return;
    auto *pSocket = qobject_cast<QTcpSocket *>(sender());
    if (!pSocket) {
        qWarning() << "SqlProxyClientWebSocket::readReverseSocket: null socket";
        return;
    }
    forwardFromReverseSocket(pSocket);
}

void SqlProxyClientWebSocket::forwardFromReverseSocket(QTcpSocket *pSocket)
{
    const quint16 iSockId = sockIdOf(pSocket);
    const QByteArray qbaData = pSocket->readAll();
    if (qbaData.isEmpty())
        return;
    qDebug() << "SqlProxyClientWebSocket::readReverseSocket: size=" << qbaData.size() << "sock id=" << iSockId;
    writeReverseMessage('f', iSockId, qbaData);
}

// The driver closed a reverse connection, or one that the proxy ended has sent its last bytes.
// Nothing is reported to the proxy.
void SqlProxyClientWebSocket::reverseSocketClosed()
{
    Q_D(SqlProxyClientWebSocket);
    auto *pSocket = qobject_cast<QTcpSocket *>(sender());
    if (!pSocket)
        return;
    const quint16 iSockId = sockIdOf(pSocket);
    if (d->reverseSockets.value(iSockId) == pSocket) {
        // What the driver wrote before it closed still goes to the proxy.
        if (d->bReverseEnabled && d->iReversePort != 0)
            forwardFromReverseSocket(pSocket);
        d->reverseSockets.remove(iSockId);
    }
    pSocket->deleteLater();
}

// Ends a reverse socket that is no longer in the map. What was forwarded to it still reaches the
// driver: it goes once its bytes are written (reverseSocketClosed).
void SqlProxyClientWebSocket::dropReverseSocket(QTcpSocket *pSocket)
{
    disconnect(pSocket, &QIODevice::readyRead, this, &SqlProxyClientWebSocket::readReverseSocket);
    pSocket->disconnectFromHost();
    if (pSocket->state() == QAbstractSocket::UnconnectedState)
        pSocket->deleteLater();
}

void SqlProxyClientWebSocket::closeReverseSockets()
{
    Q_D(SqlProxyClientWebSocket);
    const QList<QPointer<QTcpSocket>> sockets = d->reverseSockets.values();
    d->reverseSockets.clear();
    for (const QPointer<QTcpSocket> &pSocket : sockets) {
        if (pSocket)
            dropReverseSocket(pSocket);
    }
}

// The endpoint's reverse sockets, open or still writing their last bytes, end with it.
void SqlProxyClientWebSocket::deleteReverseSockets()
{
    Q_D(SqlProxyClientWebSocket);
    d->reverseSockets.clear();
    const QList<QTcpSocket *> children = findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly);
    for (QTcpSocket *pSocket : children) {
        if (!pSocket->property(s_szSockIdProperty).isValid())
            continue;
        pSocket->disconnect(this);
        delete pSocket;
    }
}
