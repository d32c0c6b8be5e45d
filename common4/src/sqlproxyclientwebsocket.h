#ifndef COMMON4_SQLPROXYCLIENTWEBSOCKET_H
#define COMMON4_SQLPROXYCLIENTWEBSOCKET_H

#include "websocket.h"

#include <QScopedPointer>
#include <QString>

class SqlProxyClientWebSocketPrivate;

// The WebSocket endpoint of one SQL proxy tunnel, in client mode. Its opening request carries the
// subprotocol token, the enciphered time and program, and the name of the connection on the
// proxy; the proxy's answer carries the login challenge and the features it offers.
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
    // Whether the proxy's answer offered reverse connections.
    bool isReverseEnabled() const;

protected:
    void handshakeRequestSubprotocol(QHttpRequestHeader &request) override;
    bool handshakeCompleteSubprotocol(const QHttpResponseHeader &response) override;
    // Every message the proxy sends is database data for the driver.
    void incomingMessage(const QByteArray &message) override;

private:
    const QScopedPointer<SqlProxyClientWebSocketPrivate> d_ptr;
};

#endif
