#ifndef COMMON4_HTTPSOCKET_H
#define COMMON4_HTTPSOCKET_H

#include "qhttpheader.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QLocalSocket>
#include <QObject>
#include <QRegExp>
#include <QScopedPointer>
#include <QSsl>
#include <QSslCertificate>
#include <QSslError>
#include <QSslKey>
#include <QSslSocket>
#include <QString>

class HttpSocketPrivate;

// HTTP/1.x messages over one socket (TCP, TLS or local) that it is given or makes itself. In client
// mode it sends requests and reads responses, in server mode it reads requests and sends responses.
// Each complete message goes to incomingRequest or incomingResponse; the base implementations emit
// newRequest and newResponse, so the class is usable without a subclass.
class HttpSocket : public QObject
{
    Q_OBJECT

public:
    // Fixed underlying types: a value outside the list (from a cast) is still a valid value, refused where used.
    enum Mode : int { ClientMode = 0, ServerMode = 1 };
    Q_ENUM(Mode)
    enum ConnectionMode : int { ConnectionModeHttp = 0, ConnectionModeHttps = 1 };
    Q_ENUM(ConnectionMode)
    enum KeepAlive : int { Default = 0, AlwaysClose = 1, AlwaysOpen = 2 };
    Q_ENUM(KeepAlive)
    enum State : int { Disconnected = 0, Connecting = 1, Connected = 2, Reading = 3 };
    Q_ENUM(State)

    // The largest body a server-mode socket accepts unless setMaxBodySize says otherwise.
    static const qint64 s_iDefaultMaxBodySize = 64 * 1024 * 1024;

    // Mode and connection mode (which socket setSocketDescriptor makes) are fixed for the life of the
    // object. A head that does not parse always closes the connection (a server answers 400 first
    // when no earlier request waits for its answer), since nothing tells where its message ends;
    // bCloseOnBadHeader is kept for the callers that name it and changes nothing.
    explicit HttpSocket(HttpSocket::Mode mode = ClientMode,
                        HttpSocket::ConnectionMode connectionMode = ConnectionModeHttp, bool bCloseOnBadHeader = true,
                        QObject *parent = nullptr);
    ~HttpSocket() override;

protected:
    // Server mode: called for every complete request. The base emits newRequest.
    virtual void incomingRequest(QHttpRequestHeader header, QByteArray &qbaData);
    // Client mode: called for every complete response. The base emits newResponse.
    virtual void incomingResponse(QHttpResponseHeader header, QByteArray &qbaData);

signals:
    // A valid head was read; a listener sets bContinue false to refuse the message (the connection
    // closes). Listeners must be connected directly.
    void newResponseHeader(QHttpResponseHeader header, bool &bContinue);
    void newResponse(QHttpResponseHeader header, QByteArray qbaData);
    void newRequestHeader(QHttpRequestHeader header, bool &bContinue);
    // Client mode with save-raw: the head lines and body bytes of the response just read.
    void newRawRequest(QByteArray qbaData);
    void newRequest(QHttpRequestHeader header, QByteArray qbaData, HttpSocket *socket = nullptr);
    void socketError(int iError, QString qsError);
    void connected();
    void encrypted();
    void disconnected();

public slots:
    void connectToHost(const QString &hostName, ushort port);
    void setKeepAlive(HttpSocket::KeepAlive ke);
    // Attaches a QIODevice (QTcpSocket, QSslSocket, QLocalSocket) as owned; anything else is ignored.
    void setSocket(QObject *socket);
    bool setSocketDescriptor(int socketDescriptor, bool bReadIfConnected = false);
    void setPauseRead(bool value);
    qlonglong idleTime() const;

    void get(const QString &path);
    void head(const QString &path);
    void post(const QString &path, const QByteArray &data);
    void sendRequest(QHttpRequestHeader header, const QByteArray &qbaData = QByteArray());
    void sendResponse(QHttpResponseHeader header, const QByteArray &qbaData = QByteArray());

    void close();
    bool closeAndWaitForDisconnected();
    void disconnectFromHost();
    void flushAndWaitForBytesWritten(int msecs = 30000);
    void flush();
    bool waitForConnected(int msecs = 30000);
    bool waitForReadyRead(int msecs = 30000);
    bool waitForBytesWritten(int msecs = 30000);
    bool waitForDisconnected(int msecs = 30000);

    void setSaveRawMessage(bool bSaveRaw);
    // Server mode: a request whose body would pass this size is refused and the connection closed.
    void setMaxBodySize(qint64 iBytes);

    void setSslProtocol(QSsl::SslProtocol protocol);
    void addCaCertificates(const QList<QSslCertificate> &certificates);
    bool addCaCertificates(const QString &path, QSsl::EncodingFormat format = QSsl::Pem,
                           QRegExp::PatternSyntax syntax = QRegExp::FixedString);
    void setCaCertificates(const QList<QSslCertificate> &certificates);
    void setCertificate(const QSslCertificate &certificate);
    bool setCertificate(const QString &path, QSsl::EncodingFormat format = QSsl::Pem);
    void setPrivateKey(const QSslKey &key);
    bool setPrivateKey(const QString &fileName, QSsl::KeyAlgorithm algorithm = QSsl::Rsa,
                       QSsl::EncodingFormat format = QSsl::Pem, const QByteArray &passPhrase = QByteArray());
    void setPeerVerifyDepth(int depth);
    void setPeerVerifyMode(QSslSocket::PeerVerifyMode mode);
    // The only TLS errors that may be passed over; any other stops the handshake.
    void setSslErrorsToIgnore(const QList<QSslError::SslError> &errors);
    void addSslErrorToIgnore(int error);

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
    friend class HttpSocketPrivate;
    Q_DISABLE_COPY(HttpSocket)
    Q_DECLARE_PRIVATE(HttpSocket)
    const QScopedPointer<HttpSocketPrivate> d_ptr;
};

#endif
