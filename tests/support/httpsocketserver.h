#ifndef TESTS_HTTPSOCKETSERVER_H
#define TESTS_HTTPSOCKETSERVER_H

#include "httpsocket.h"

#include <QList>
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <QTcpServer>

#include <functional>

// Server-mode HttpSockets for the tests: a TCP (plain or TLS) or local listener that gives every
// connection an HttpSocket of its own, records each request and answers it.
class HttpSocketServer : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        int connection;   // 1 for the first connection, and so on
        QHttpRequestHeader head;
        QByteArray body;
    };
    using Responder = std::function<void(HttpSocket *, const QHttpRequestHeader &, const QByteArray &)>;

    explicit HttpSocketServer(QObject *p_pParent = nullptr);
    ~HttpSocketServer() override;

    bool listenTcp();
    bool listenTls(const QString &p_qsCertificate, const QString &p_qsKey);
    bool listenLocal(const QString &p_qsPath);
    quint16 port() const { return m_tcp.serverPort(); }

    // Called for every new HttpSocket before it reads anything.
    std::function<void(HttpSocket *)> configure;
    // The answer to a request; by default 200 with the text "got N bytes for PATH".
    Responder respond;
    // Answers "Expect: 100-continue" with "100 Continue" from the head listener.
    bool bAnswerContinue = false;

    QList<Request> requests;
    int connections() const { return m_iConnections; }
    QList<QPointer<HttpSocket>> sockets;

private:
    class TcpListener : public QTcpServer
    {
    public:
        std::function<void(qintptr)> onConnection;

    protected:
        void incomingConnection(qintptr p_iDescriptor) override { onConnection(p_iDescriptor); }
    };

    HttpSocket *newSocket(HttpSocket::ConnectionMode p_mode);

    TcpListener m_tcp;
    QLocalServer m_local;
    QString m_qsCertificate;
    QString m_qsKey;
    int m_iConnections = 0;
};

#endif
