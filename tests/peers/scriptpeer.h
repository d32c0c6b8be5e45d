#ifndef TESTS_PEERS_SCRIPTPEER_H
#define TESTS_PEERS_SCRIPTPEER_H

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QTcpServer>

class QTcpSocket;

namespace Peers {

// What the peer does for one request: send bytes, pause, wait for the request body, close.
class Exchange
{
public:
    struct Action
    {
        enum Kind { Send, Pause, AwaitBody, Close } kind;
        QByteArray qbaData;
        int iMs = 0;
    };

    Exchange &send(const QByteArray &p_qbaData);
    Exchange &pause(int p_iMs);
    Exchange &awaitBody();
    Exchange &close();
    // Starts as soon as the head is in, before the body (for 100-continue and early answers).
    Exchange &early();

    QList<Action> m_actions;
    bool m_bEarly = false;
};

// An HTTP server in the test process, run by its event loop. Each request that arrives (on any
// connection) takes the next exchange of the script; every request is recorded.
class ScriptPeer : public QObject
{
public:
    struct Record
    {
        QByteArray qbaHead;
        QByteArray qbaBody;
        int iConnection = 0;
        bool bBodyComplete = false;
    };

    ~ScriptPeer() override;

    bool listen();
    quint16 port() const { return m_server.serverPort(); }
    void add(const Exchange &p_exchange) { m_script.append(p_exchange); }
    void reset();
    QList<Record> records() const { return m_records; }
    int connections() const { return m_iConnections; }
    // The value of a field of a recorded request head, or a null array.
    static QByteArray field(const QByteArray &p_qbaHead, const QByteArray &p_qbaKey);

private:
    struct Connection;
    void accept();
    void readFrom(Connection *p_pConnection);
    void run(Connection *p_pConnection);

    QTcpServer m_server;
    QList<Exchange> m_script;
    QList<Record> m_records;
    int m_iConnections = 0;
    QList<Connection *> m_open;
};

} // namespace Peers

Q_DECLARE_METATYPE(Peers::Exchange)

#endif
