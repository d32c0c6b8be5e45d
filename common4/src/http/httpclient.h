/*
 * Declares a blocking HTTP client whose settings (target, timeouts, proxies, credentials, TLS
 * material, the device to talk over) are stored by the slots in the private object behind d and
 * read by each later request. A request method returns true when a response was read; lastRequest,
 * lastResponse, error and errorString then tell what happened. During a request the signals let
 * the owner answer authentication and certificate questions and follow upload and download
 * progress. close and cancel stop the exchange from outside.
 */
#ifndef COMMON4_HTTPCLIENT_H
#define COMMON4_HTTPCLIENT_H

#include "qhttpheader.h"

#include <QByteArray>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QRegExp>
#include <QSsl>
#include <QSslCertificate>
#include <QSslError>
#include <QSslKey>
#include <QString>
#include <QUrl>

class QAuthenticator;
class QIODevice;
class HttpClientPrivate;

// A blocking HTTP/1.1 client: one request at a time, each returning when the response has been
// read, the request failed or it was cancelled. Requests run over the framework's sockets (TCP, TLS,
// local connection) or, with useNativeApi, over the native WinHTTP transport.
class HttpClient : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool useNativeApi READ useNativeApi WRITE setUseNativeApi)

public:
    // Http talks over a TCP socket, Https over a TLS socket and LocalHttp over a local socket,
    // whose server name is taken from the host.
    enum ConnectionMode { ConnectionModeHttp = 0, ConnectionModeHttps = 1, ConnectionModeLocalHttp = 2 };
    Q_ENUM(ConnectionMode)

    enum AuthenticationScheme { Unknown = 0, Basic = 1, NTLM = 2, Passport = 3, Digest = 4, Negotiate = 5, Bearer = 6 };
    // On the socket transport only Basic (with a non-empty password) and Bearer add an
    // Authorization header; Bearer sends the user name as the token.
    Q_ENUM(AuthenticationScheme)

    Q_INVOKABLE explicit HttpClient(QObject *parent = nullptr);
    Q_INVOKABLE explicit HttpClient(const QUrl &url, QObject *parent = nullptr);
    Q_INVOKABLE explicit HttpClient(const QString &hostName, ushort port = 80, QObject *parent = nullptr);
    Q_INVOKABLE HttpClient(const QString &hostName, HttpClient::ConnectionMode mode, ushort port = 0,
                           QObject *parent = nullptr);
    ~HttpClient() override;

signals:
    // The authenticator is filled in by the receiver before the emit returns.
    void authenticationRequired(const QString &hostname, ushort port, QAuthenticator *authenticator);
    void proxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator);
    // Emitted while a TLS handshake reports errors that are not on the ignore list; bTrust is read
    // right after the emit, so only a receiver on a direct connection can set it.
    void askIfCertTrusted(const QSslCertificate &p_cert, bool &bTrust);
    // done counts head and body bytes written so far, against the head plus the body's size; both
    // are cut to int.
    void dataSendProgress(int done, int total);
    // Emitted while a body of known Content-Length arrives; a chunked body reports no progress.
    void dataReadProgress(int done, int total);

public slots:
    void setHost(const QUrl &url);
    void setHost(const QString &hostName, ushort port = 80);
    void setHost(const QString &hostName, HttpClient::ConnectionMode mode, ushort port = 0);
    QString host() const;
    int port() const;
    HttpClient::ConnectionMode mode() const;

    // In milliseconds, 30000 by default; the same value also bounds the TLS handshake.
    void setConnectTimeout(int msecs);
    // A value of 0 or less skips the final wait for the request to leave the socket; while a large
    // body streams, the read timeout is used instead.
    void setWriteTimeout(int msecs);
    void setReadTimeout(int msecs);

    // A proxy with a host name makes HTTPS requests open a CONNECT tunnel through it; a plain TCP
    // socket is given the proxy directly.
    void setProxy(const QNetworkProxy &proxy);
    void setProxy(const QString &host, ushort port, const QString &username = QString(),
                  const QString &password = QString());
    void setProxyPrivateKey(const QByteArray &qba, const QString &qsPassword = QString());
    void setSSHProxy(const QNetworkProxy &proxy);
    void setSSHProxy(const QString &host, ushort port, const QString &username = QString(),
                     const QString &password = QString());
    void setSSHProxyPrivateKey(const QByteArray &qba, const QString &qsPassword = QString());

    void setUser(const QString &userName, const QString &password);
    void setUser(const QString &userName, const QString &password, HttpClient::AuthenticationScheme scheme);
    void setAuthenticationScheme(HttpClient::AuthenticationScheme scheme);
    bool setAuthenticationScheme(const QString &qsScheme);

    void setSslProtocol(QSsl::SslProtocol protocol);
    void addCaCertificates(const QList<QSslCertificate> &certificates);
    bool addCaCertificates(const QString &path, QSsl::EncodingFormat format = QSsl::Pem,
                           QRegExp::PatternSyntax syntax = QRegExp::FixedString);
    void setCaCertificates(const QList<QSslCertificate> &certificates);
    void setLocalCertificate(const QSslCertificate &certificate);
    bool setLocalCertificate(const QString &path, QSsl::EncodingFormat format = QSsl::Pem);
    void setPrivateKey(const QSslKey &key);
    bool setPrivateKey(const QString &fileName, QSsl::KeyAlgorithm algorithm = QSsl::Rsa,
                       QSsl::EncodingFormat format = QSsl::Pem, const QByteArray &passPhrase = QByteArray());
    // Errors on this list are ignored in the TLS handshake without asking askIfCertTrusted.
    void setSslErrorsToIgnore(const QList<QSslError::SslError> &errors);
    void addSslErrorToIgnore(int error);

    QIODevice *device() const;
    // A device set here is used as it is instead of a socket made for the mode; a non-TLS device
    // stays unencrypted even in Https mode.
    void setDevice(QIODevice *ioDev);

    // Without a target device the body is kept in memory, bounded by maxBodySize.
    bool get(const QUrl &url, QIODevice *to = nullptr);
    bool get(const QString &path, QIODevice *to = nullptr);
    bool head(const QString &path);
    bool post(const QString &path, QIODevice *data, QIODevice *to = nullptr);
    bool post(const QString &path, const QByteArray &data, QIODevice *to = nullptr);
    bool post(const QUrl &url, QIODevice *data, QIODevice *to = nullptr);
    bool post(const QUrl &url, const QByteArray &data, QIODevice *to = nullptr);
    bool request(const QHttpRequestHeader &header, QIODevice *data = nullptr, QIODevice *to = nullptr);
    bool request(const QHttpRequestHeader &header, const QByteArray &data, QIODevice *to = nullptr);

    QHttpRequestHeader lastRequest() const;
    QHttpResponseHeader lastResponse() const;
    QByteArray readAll() const;
    // A socket, local socket or process error value, or 1 for failures in the HTTP exchange
    // itself.
    int error() const;
    QString errorString() const;

    void close();
    void cancel();
    bool wasCanceled() const;

    bool useNativeApi() const;
    void setUseNativeApi(bool bUse);

    // The largest response body kept in memory (no target device), 512 MiB by default; a larger
    // one fails the request. Values are kept within what one byte array can hold.
    qint64 maxBodySize() const;
    // Bounds only bodies kept in memory; a target device takes a body of any size.
    void setMaxBodySize(qint64 iBytes);

    // The reason phrase of a status code, or an empty text when the code has none.
    static QString codeText(int iCode);

protected:
    // Called after every request with its outcome; subclasses override it to consume responses.
    virtual void requestDone(QHttpResponseHeader response, const QByteArray &body, bool bSuccess);

protected slots:
    // Connected to each TLS socket the client configures; decides whether the handshake may go on
    // despite its errors.
    void sslErrors(const QList<QSslError> &errors);
    // Answers from the stored proxy's user and password first and asks the owner only when no user
    // is set.
    void slotProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator);

private:
    friend class HttpClientPrivate;
    HttpClientPrivate *d;
};

#endif
