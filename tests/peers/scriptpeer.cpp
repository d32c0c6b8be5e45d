/*
 * Serves scripted HTTP answers inside the test process. accept() gives each new socket a
 * Connection, which is deleted when its socket is destroyed. readFrom() splits the incoming bytes
 * into heads ending in a blank line and bodies of Content-Length bytes, records every request and
 * hands each one the next Exchange in arrival order. run() plays the actions, stopping for a
 * pause, which resumes from a timer, or for an unfinished body, which readFrom() resumes.
 */
#include "scriptpeer.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace Peers {

Exchange &Exchange::send(const QByteArray &p_qbaData)
{
    // Each builder appends one action in call order and returns the exchange, so calls chain.
    m_actions.append({ Action::Send, p_qbaData, 0 });
    return *this;
}

Exchange &Exchange::pause(int p_iMs)
{
    m_actions.append({ Action::Pause, QByteArray(), p_iMs });
    return *this;
}

Exchange &Exchange::awaitBody()
{
    m_actions.append({ Action::AwaitBody, QByteArray(), 0 });
    return *this;
}

Exchange &Exchange::close()
{
    m_actions.append({ Action::Close, QByteArray(), 0 });
    return *this;
}

Exchange &Exchange::early()
{
    m_bEarly = true;
    return *this;
}

struct ScriptPeer::Connection
{
    QPointer<QTcpSocket> socket;
    int iNumber = 0;
    QByteArray qbaBuffer;
    int iRecord = -1;       // the request being read or answered
    qint64 iBodyLeft = 0;
    QList<Exchange::Action> actions;
    bool bRunning = false;  // actions are being played
    bool bDeferred = false; // an exchange waits for the body
};

ScriptPeer::~ScriptPeer()
{
    m_server.close();
    for (Connection *pConnection : qAsConst(m_open)) {
        if (pConnection->socket) {
            // Disconnecting first keeps the destroyed handler from deleting the connection again
            // or changing m_open during the loop.
            pConnection->socket->disconnect(this);
            delete pConnection->socket;
        }
        delete pConnection;
    }
}

bool ScriptPeer::listen()
{
    QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] { accept(); });
    // Port 0 lets the system pick a free port, which port() then reports.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

void ScriptPeer::reset()
{
    m_script.clear();
    m_records.clear();
    m_iConnections = 0;
    for (Connection *pConnection : qAsConst(m_open)) {
        if (pConnection->socket)
            pConnection->socket->abort();
    }
}

QByteArray ScriptPeer::field(const QByteArray &p_qbaHead, const QByteArray &p_qbaKey)
{
    const QList<QByteArray> lines = p_qbaHead.split('\n');
    for (const QByteArray &line : lines) {
        const int iColon = line.indexOf(':');
        // The key matches in any case and the first matching line wins; trimmed() also drops the
        // \r of a CRLF line.
        if (iColon > 0 && line.left(iColon).trimmed().toLower() == p_qbaKey.toLower())
            return line.mid(iColon + 1).trimmed();
    }
    return QByteArray();
}

void ScriptPeer::accept()
{
    while (QTcpSocket *pSocket = m_server.nextPendingConnection()) {
        Connection *const pConnection = new Connection;
        pConnection->socket = pSocket;
        // Connections are numbered from 1 in accept order; reset() restarts the count.
        pConnection->iNumber = ++m_iConnections;
        // Turns off send coalescing so each scripted send leaves at once.
        pSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_open.append(pConnection);
        QObject::connect(pSocket, &QTcpSocket::readyRead, this, [this, pConnection] { readFrom(pConnection); });
        QObject::connect(pSocket, &QTcpSocket::disconnected, pSocket, &QObject::deleteLater);
        QObject::connect(pSocket, &QObject::destroyed, this, [this, pConnection] {
            m_open.removeOne(pConnection);
            delete pConnection;
        });
    }
}

// E.g. a head with Content-Length 10 followed by 4 body bytes: 4 are recorded and 6 remain; the
// next read completes the body and starts the deferred exchange.
void ScriptPeer::readFrom(Connection *p_pConnection)
{
    p_pConnection->qbaBuffer += p_pConnection->socket->readAll();
    for (;;) {
        if (p_pConnection->iBodyLeft > 0) {
            const QByteArray qbaPart = p_pConnection->qbaBuffer.left(int(p_pConnection->iBodyLeft));
            p_pConnection->qbaBuffer.remove(0, qbaPart.size());
            p_pConnection->iBodyLeft -= qbaPart.size();
            Record &record = m_records[p_pConnection->iRecord];
            record.qbaBody += qbaPart;
            if (p_pConnection->iBodyLeft > 0)
                return;
            record.bBodyComplete = true;
            if (p_pConnection->bDeferred) {
                p_pConnection->bDeferred = false;
                run(p_pConnection);
            } else if (!p_pConnection->bRunning && !p_pConnection->actions.isEmpty()) {
                run(p_pConnection);
            }
            // The loop goes on, so a further request in the same buffer is parsed too.
            continue;
        }
        const int iEnd = p_pConnection->qbaBuffer.indexOf("\r\n\r\n");
        if (iEnd < 0)
            return;
        Record record;
        record.qbaHead = p_pConnection->qbaBuffer.left(iEnd + 4);
        record.iConnection = p_pConnection->iNumber;
        p_pConnection->qbaBuffer.remove(0, iEnd + 4);
        // A missing or unreadable Content-Length gives 0, so the request has no body.
        p_pConnection->iBodyLeft = field(record.qbaHead, "content-length").toLongLong();
        record.bBodyComplete = p_pConnection->iBodyLeft == 0;
        m_records.append(record);
        p_pConnection->iRecord = m_records.size() - 1;
        // With the script used up, requests are only recorded and get no answer.
        if (m_script.isEmpty())
            continue;
        const Exchange exchange = m_script.takeFirst();
        // This replaces any actions a previous exchange on the connection had left.
        p_pConnection->actions = exchange.m_actions;
        if (exchange.m_bEarly || record.bBodyComplete)
            run(p_pConnection);
        else
            p_pConnection->bDeferred = true;
    }
}

void ScriptPeer::run(Connection *p_pConnection)
{
    // bRunning stays true across a pause, so readFrom() does not start the same actions a second
    // time.
    p_pConnection->bRunning = true;
    while (!p_pConnection->actions.isEmpty()) {
        QTcpSocket *const pSocket = p_pConnection->socket;
        if (!pSocket)
            return;
        const Exchange::Action action = p_pConnection->actions.takeFirst();
        switch (action.kind) {
        case Exchange::Action::Send:
            pSocket->write(action.qbaData);
            pSocket->flush();
            break;
        case Exchange::Action::Pause: {
            const QPointer<QTcpSocket> socket = pSocket;
            // The QPointer check stops a resume after the socket is gone; since the connection is
            // deleted with its socket, the raw connection pointer is only used while the socket
            // exists.
            QTimer::singleShot(action.iMs, this, [this, socket, p_pConnection] {
                if (socket)
                    run(p_pConnection);
            });
            return;
        }
        case Exchange::Action::AwaitBody:
            if (!m_records.at(p_pConnection->iRecord).bBodyComplete) {
                p_pConnection->bRunning = false;
                return;
            }
            break;
        case Exchange::Action::Close:
            // Closing does not end the list; any actions after it are still played against the
            // socket.
            pSocket->disconnectFromHost();
            break;
        }
    }
    p_pConnection->bRunning = false;
}

} // namespace Peers
