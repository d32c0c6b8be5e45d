#ifndef COMMON4_QHTTP_H
#define COMMON4_QHTTP_H

#include "qhttpheader.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QNetworkProxy>
#include <QObject>
#include <QScopedPointer>
#include <QSslError>
#include <QString>

class QAuthenticator;
class QIODevice;
class QHttpPrivate;

// An event-driven HTTP/1.1 client. Requests are queued and run one at a time over one TCP or TLS
// connection, driven by the event loop of the engine's thread; progress, response heads, body
// data and the end of each request arrive as signals. Challenges of the server (401) and of a
// proxy (407) are answered with Basic, Digest or NTLM; credentials are asked for through
// authenticationRequired and proxyAuthenticationRequired, which need direct connections.
class QHttp : public QObject
{
    Q_OBJECT

public:
    enum ConnectionMode { ConnectionModeHttp = 0, ConnectionModeHttps = 1 };
    // Value 1 is not used.
    enum State { Unconnected = 0, Connecting = 2, Sending = 3, Reading = 4, Connected = 5, Closing = 6 };
    enum Error {
        NoError,
        UnknownError,
        HostNotFound,
        ConnectionRefused,
        UnexpectedClose,
        InvalidResponseHeader,
        WrongContentLength,
        Aborted,
        AuthenticationRequiredError,
        ProxyAuthenticationRequiredError
    };

    explicit QHttp(QObject *parent = nullptr);
    ~QHttp() override;

    // The server and proxy of the requests queued from now on; port 0 means 80, or 443 with TLS.
    void setHost(const QString &hostName, quint16 port = 80);
    void setHost(const QString &hostName, QHttp::ConnectionMode mode, quint16 port = 0);
    void setProxy(const QNetworkProxy &proxy);

    // Queue a request and return its id. The body comes from data (which must stay valid until
    // the request has finished; it is read again from the start when the request is sent again)
    // or from the byte array; the response body goes to the device to, or into the read buffer.
    int request(const QHttpRequestHeader &header, QIODevice *data = nullptr, QIODevice *to = nullptr);
    int request(const QHttpRequestHeader &header, const QByteArray &data, QIODevice *to = nullptr);
    int get(const QString &path, QIODevice *to = nullptr);
    int post(const QString &path, QIODevice *data, QIODevice *to = nullptr);
    int post(const QString &path, const QByteArray &data, QIODevice *to = nullptr);
    int head(const QString &path);

    // Takes response body bytes from the read buffer.
    qint64 read(char *data, qint64 maxlen);
    qint64 bytesAvailable() const;
    // Drops every queued request but the current one.
    void clearPendingRequests();

    QHttp::State state() const;
    QHttp::Error error() const;
    QString errorString() const;

signals:
    void stateChanged(int state);
    void responseHeaderReceived(const QHttpResponseHeader &resp);
    void readyRead(const QHttpResponseHeader &resp);
    void dataSendProgress(int done, int total);
    void dataReadProgress(int done, int total);
    void requestStarted(int id);
    void requestFinished(int id, bool error);
    void done(bool error);
    void proxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator);
    void authenticationRequired(const QString &hostname, ushort port, QAuthenticator *authenticator);
    void sslErrors(const QList<QSslError> &errors);

public slots:
    void abort();
    void ignoreSslErrors();

private:
    Q_DECLARE_PRIVATE(QHttp)
    Q_DISABLE_COPY(QHttp)
    Q_PRIVATE_SLOT(d_func(), void _q_startNextRequest())
    Q_PRIVATE_SLOT(d_func(), void _q_slotReadyRead())
    Q_PRIVATE_SLOT(d_func(), void _q_slotConnected())
    Q_PRIVATE_SLOT(d_func(), void _q_slotError(QAbstractSocket::SocketError))
    Q_PRIVATE_SLOT(d_func(), void _q_slotClosed())
    Q_PRIVATE_SLOT(d_func(), void _q_slotBytesWritten(qint64 numBytes))
    Q_PRIVATE_SLOT(d_func(), void _q_slotEncryptedBytesWritten(qint64 numBytes))
    Q_PRIVATE_SLOT(d_func(), void _q_slotDoFinished())
    Q_PRIVATE_SLOT(d_func(), void _q_slotSendRequest())
    Q_PRIVATE_SLOT(d_func(), void _q_continuePost())

    const QScopedPointer<QHttpPrivate> d_ptr;
};

Q_DECLARE_METATYPE(QHttpResponseHeader)

#endif
