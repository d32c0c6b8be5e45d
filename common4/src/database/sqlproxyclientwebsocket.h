#ifndef COMMON4_SQLPROXYCLIENTWEBSOCKET_H
#define COMMON4_SQLPROXYCLIENTWEBSOCKET_H

#include "websocket.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QScopedPointer>
#include <QString>

class QTcpSocket;
class SqlProxyClientWebSocketPrivate;

// The WebSocket endpoint of one SQL proxy tunnel, in client mode. Its opening request carries the
// subprotocol token, the enciphered time and program, and the name of the connection on the
// proxy; the proxy's answer carries the login challenge and the features it offers.
//
// When the proxy offers reverse connections, the same WebSocket carries them beside the database
// data: a message of at least 33 bytes that begins with the reverse prefix
// (SqlProxyClient::reverseMessagePrefix()) is a reverse-connection message: the prefix, a command
// letter, a big-endian port, a big-endian socket id, the payload. For each socket id of the proxy
// the endpoint opens a local connection to the port on which the driver takes reverse
// connections, and carries its bytes both ways. The endpoint owns these reverse sockets.
class SqlProxyClientWebSocket : public WebSocket
{
    Q_OBJECT
    Q_DISABLE_COPY(SqlProxyClientWebSocket)
    Q_DECLARE_PRIVATE(SqlProxyClientWebSocket)

public:
    explicit SqlProxyClientWebSocket(QObject *parent = nullptr);
    ~SqlProxyClientWebSocket() override;

    // The connection name the request sends in "DOKARTASqlProxyConnection".
    void setConnection(const QString &p_qsName);
    // The challenge of the proxy's answer; empty before it or when the answer had none.
    QString challenge() const;
    // Whether reverse connections are on: the proxy's answer offered them and nobody has turned
    // them off since.
    bool isReverseEnabled() const;
    // Tells the proxy ("d", socket id 0) and turns reverse connections off for good.
    void disableReverseConnections();

    // Sends one reverse-connection message with the current reverse port.
    void writeReverseMessage(char command, quint16 iSockId, const QByteArray &payload);
    // The driver asked for a port of the server's choice: the agreed port, or 0.
    quint16 negotiateReverseConnectionPort();
    // The driver asked for this port: the port when the server agreed, or 0.
    quint16 setReverseConnectionPort(quint16 port);
    // Closes every reverse socket.
    void closeReverseSockets();

protected:
    void handshakeRequestSubprotocol(QHttpRequestHeader &request) override;
    bool handshakeCompleteSubprotocol(const QHttpResponseHeader &response) override;
    // Database data goes on to the driver; reverse-connection messages are acted on here.
    void incomingMessage(const QByteArray &message) override;

private slots:
    void readReverseSocket();
    void reverseSocketClosed();

private:
    bool isReverseMessage(const QByteArray &message) const;
    void sendReverseMessage(char command, quint16 iPort, quint16 iSockId, const QByteArray &payload);
    bool exchangeTurn(char command, quint16 iPort, const QDeadlineTimer &deadline, QByteArray *p_pqbaAnswer);
    void forwardToReverseSocket(quint16 iSockId, const QByteArray &payload);
    QTcpSocket *connectReverseSocket(quint16 iSockId);
    void forwardFromReverseSocket(QTcpSocket *pSocket);
    void dropReverseSocket(QTcpSocket *pSocket);
    void deleteReverseSockets();
    quint16 runNegotiation();
    quint16 runPortSetting(quint16 port);
    quint16 takeSuggestedPort(quint16 port);

    const QScopedPointer<SqlProxyClientWebSocketPrivate> d_ptr;
};

#endif
