#ifndef COMMON4_SQLPROXYCLIENT_H
#define COMMON4_SQLPROXYCLIENT_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QScopedPointer>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <QVariantMap>

class SqlProxyClientPrivate;
class SqlProxyClientSocket;

// True when KOV_DEBUG_SQLPROXYCLIENT is exactly "true": the tunnels then log the sizes and digests
// of the data they carry. Read once before main runs.
extern const bool g_bDebugSqlProxyClient;

// The process-wide manager of the SQL proxy tunnels: whether they use TLS, the pool of threads on
// which established tunnels run, and the certificate hash trusted per proxy. A proxy is named by
// its id: "proxyHost" as the URL writes it, "|", the port, "|", "proxyProtocol".
// The manager holds no lock: it is used on the thread that created it, and tunnels are opened
// there, one at a time.
class SqlProxyClient : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(SqlProxyClient)
    Q_DECLARE_PRIVATE(SqlProxyClient)

public:
    // The manager, created on the first call and never destroyed; its pool ends with the
    // application object.
    static SqlProxyClient *instance();

    // The WebSocket subprotocol token that the SQL proxy servers expect (19 ASCII characters).
    static QByteArray subprotocolToken();
    // The 28 ASCII bytes that open every reverse-connection message, in both directions; the
    // SQL proxy servers use the same.
    static QByteArray reverseMessagePrefix();
    // The environment variable that names the PEM file of the proxy servers' CA certificate.
    static const char *trustedCaVariable();
    // The certificates of that file: the only CA a tunnel trusts besides the manager's own.
    // Empty (with a warning when a file is named) when it is unset, unreadable or holds none.
    static QList<QSslCertificate> trustedCaCertificates();
    // Lower-case hex of the SHA-1 digest of the certificate's DER form.
    static QString certificateHash(const QSslCertificate &p_cert);

    // Tunnels connect with TLS unless KOV_PROXY_CLIENT_USE_SSL was exactly "false".
    bool useSsl() const;

    // The hash a new tunnel to the proxy pins: the one held for the proxy, else that of the
    // certificate in p_qsServerCertPem, which is then held for the life of the process.
    QString trustedCertHash(const QString &p_qsProxyId, const QString &p_qsServerCertPem);

    // Opens a tunnel for the database URL (its "proxy..." query items name the proxy) and gives
    // the URL through which the driver reaches the database: 127.0.0.1, the tunnel's local port,
    // and the database, credentials and options that the proxy handed out. p_params are extra
    // entries of the login message. False: p_pqsError says why, nothing else is touched.
    //
    // Without p_ppTunnel the tunnel goes to a pool thread at once. With it, the tunnel comes back
    // still on this thread, so that the caller can connect to it first (its disconnected() and
    // reverseConnectionPort()); the caller then hands it to moveToPool(). Either way the tunnel
    // deletes itself when its connection ends; the caller never deletes a tunnel it has handed on.
    bool newConnection(const QString &p_qsConnectionName, const QUrl &p_dbUrl, const QVariantMap &p_params,
                       QUrl &p_localUrl, QString *p_pqsError = nullptr, SqlProxyClientSocket **p_ppTunnel = nullptr);
    bool newConnection(const QString &p_qsConnectionName, const QUrl &p_dbUrl, QUrl &p_localUrl,
                       QString *p_pqsError = nullptr, SqlProxyClientSocket **p_ppTunnel = nullptr);
    // Moves a tunnel that newConnection() handed back to the pool thread with the fewest tunnels.
    // Without a pool (the application has ended) the tunnel is deleted; false then.
    bool moveToPool(SqlProxyClientSocket *p_pTunnel);

signals:
    // Asks whoever listens (directly connected) whether a certificate that failed verification
    // is trusted; bTrust is false before the signal.
    void askIfCertTrusted(QSslCertificate p_cert, bool &bTrust);
    // A certificate was accepted for the proxy: its tunnels take the hash, each on its own thread.
    void trustedCertHashChanged(QString qsProxyId, QString qsHash);

public slots:
    // A tunnel's trust question: asks the listeners and, when they trust the certificate, holds
    // its hash for the proxy.
    void isCertTrusted(QString qsProxyId, QSslCertificate p_cert, bool &bTrust);

private:
    SqlProxyClient();
    ~SqlProxyClient() override;

    const QScopedPointer<SqlProxyClientPrivate> d_ptr;
};

#endif
