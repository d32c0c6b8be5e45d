#ifndef COMMON4_WEBSOCKET_H
#define COMMON4_WEBSOCKET_H

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QLocalSocket>
#include <QObject>
#include <QScopedPointer>
#include <QSslError>
#include <QString>

class HttpHeader;
class QDeadlineTimer;
class QHttpRequestHeader;
class QHttpResponseHeader;
class QIODevice;
class WebSocketDataFrame;
class WebSocketPrivate;

// One WebSocket connection (RFC 6455, version 13, with permessage-deflate) over a device that the
// caller connects: a TCP socket, a TLS socket, a local socket or any other open QIODevice. In
// client mode it writes the upgrade request and checks the answer; in server mode it checks a
// request and answers it. Messages go out as single Text frames; received messages arrive
// through incomingMessage() and newMessage(), or through the blocking waitForMessage().
//
// Subclasses add fields to the request, judge the answer or decide a server's answer through the
// three handshake hooks.
class WebSocket : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(WebSocket)

public:
    enum Mode { ClientMode = 0, ServerMode = 1 };
    Q_ENUM(Mode)
    enum State { Closed = 0, Open = 1, Closing = 2, CloseSent = 3, Connecting = 4 };
    Q_ENUM(State)

    // The largest message (and frame payload) taken from a peer unless set otherwise.
    static constexpr qint64 s_iDefaultMaximumMessageSize = 64 * 1024 * 1024;

    explicit WebSocket(WebSocket::Mode mode, QObject *parent = nullptr);
    ~WebSocket() override;

    void setHost(const QString &host);
    QString host() const;
    void setPath(const QString &path);
    void setSslErrorsToIgnore(const QList<QSslError::SslError> &errors);
    QIODevice *socket() const;
    QByteArray message() const;
    void setGotMessage(bool bGotMessage);
    WebSocket::State state() const;

    // A frame, a message assembled from fragments or a decompressed message larger than this
    // fails the connection. At most 2 GiB less a little, what one byte array can hold.
    void setMaximumMessageSize(qint64 iBytes);
    qint64 maximumMessageSize() const;

    // The device becomes a child of the endpoint; a device replaced later is unwired but kept.
    void setSocket(QIODevice *device);

    // Both return within msecs of the call (-1: no limit).
    bool waitForCompleteHandshake(int msecs);
    bool waitForMessage(int msecs);

    // Starts the closing handshake: a Close frame with status 1011 and the reason.
    void sendClose(const QString &reason);

protected:
    // Server: called when a request has passed every check; may add fields to the response and
    // change the status; true accepts the connection.
    virtual bool handshakeResponseSubprotocol(const HttpHeader &request, QHttpResponseHeader &response, int &status);
    // Client: called after the endpoint has set its own fields, before the request is written.
    virtual void handshakeRequestSubprotocol(QHttpRequestHeader &request);
    // Client: called when the answer has passed every check; false keeps the endpoint from opening.
    virtual bool handshakeCompleteSubprotocol(const QHttpResponseHeader &response);

public:
    // Sends one message as one Text frame (compressed when the extension is in use).
    virtual void write(const QByteArray &message);

protected:
    // Called for each complete message. The default sets the got-message flag and emits
    // newMessage(); an override that does not call it sets the flag itself (setGotMessage).
    virtual void incomingMessage(const QByteArray &message);

signals:
    void socketError(int iError, QString qsError);
    void connected();
    void encrypted();
    void disconnected();
    void newMessage(QByteArray qbaData);

public slots:
    void setSocket(QObject *socket);
    bool setSocketDescriptor(int socketDescriptor, bool bReadIfConnected = false);
    // Closes the device (no Close frame); the device's signals then set the state.
    void close();
    void start();
    void listen();
    void reconnectSocket();

protected slots:
    void slotConnected();
    void slotDisconnected();
    void slotReadyRead();
    void slotError(QAbstractSocket::SocketError error);
    void slotError(QLocalSocket::LocalSocketError error);
    void stateChanged(QAbstractSocket::SocketState state);
    void stateChanged(QLocalSocket::LocalSocketState state);
    void bytesWritten(qlonglong bytes);
    void slotEncrypted();
    void slotPeerVerifyError(const QSslError &error);
    void slotSslErrors(const QList<QSslError> &errors);

private:
    int readDevice();
    int appendAvailable();
    bool readOrWait(const QDeadlineTimer &deadline, bool bWarn);
    bool completeHandshake(const QHttpResponseHeader &response);
    int checkRequest(const HttpHeader &request, QHttpResponseHeader &response);
    void handshake(const HttpHeader &request);
    void readHandshakeHeads();
    void receiveFrames();
    void processFrame(WebSocketDataFrame &frame);
    void takePayload(const WebSocketDataFrame &frame);
    void completeMessage(bool bEndedInContinuation);
    void writeFrame(quint8 byte0, const QByteArray &payload);
    void failWithClose(quint16 code, const QString &reason);
    void fail_websocket_connection();
    void connectSocket();
    void disconnectSocket();
    void connectReadyRead(bool bConnect);
    void signalDisconnected();
    bool everythingWritten() const;
    void deviceError(int iError, bool bTimeout);
    void deviceUnconnected();

    Q_DECLARE_PRIVATE(WebSocket)
    const QScopedPointer<WebSocketPrivate> d_ptr;
};

#endif
