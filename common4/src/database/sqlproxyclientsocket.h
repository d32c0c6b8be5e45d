#ifndef COMMON4_SQLPROXYCLIENTSOCKET_H
#define COMMON4_SQLPROXYCLIENTSOCKET_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QScopedPointer>
#include <QSslCertificate>
#include <QSslError>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <cstdint>

class DatabaseDetail;
class QEvent;
class QTcpSocket;
class SqlProxyClientSocketPrivate;

// One SQL proxy tunnel. It connects to the proxy server over TLS or plain TCP, opens the WebSocket,
// answers the proxy's challenge in a JSON login and takes the database's connection detail from
// the reply; then it listens on a local port on 127.0.0.1 for the one database driver of this
// process and carries the driver's bytes in WebSocket messages both ways.
//
// The set-up (start) runs with blocking waits on the thread that made the tunnel; the manager
// then moves the tunnel to a thread of its pool. From there the tunnel deletes itself when the
// proxy connection or the driver's connection ends, and emits disconnected() when the proxy
// connection has ended.
class SqlProxyClientSocket : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(SqlProxyClientSocket)
    Q_DECLARE_PRIVATE(SqlProxyClientSocket)

public:
    // p_qsPath: the WebSocket request path (empty: "/"); p_caCertificates: CA certificates the
    // TLS socket trusts besides the trusted-CA setting (never the system's store).
    SqlProxyClientSocket(bool p_bUseSsl, const QString &p_qsPath, const QList<QSslCertificate> &p_caCertificates,
                         QObject *p_pParent = nullptr);
    ~SqlProxyClientSocket() override;

    // The connection's name as its log lines show it.
    void setConnectionName(const QString &p_qsName);
    void setProxyId(const QString &p_qsProxyId);
    QString proxyId() const;
    // The pinned certificate hash (lower-case hex SHA-1 of the DER form): a peer certificate with
    // this hash is accepted whatever its errors. Empty: nothing is pinned.
    void setTrusedCertHash(const QString &p_qsHash);
    QString trustedCertHash() const;

    // Connects, logs in, fills the detail from the reply and listens; the outcome is port() and
    // errorString().
    void start(const QString &p_qsHost, int p_iPort, const QVariantMap &p_entries, DatabaseDetail &p_detail);
    // The local port after a successful start, -1 after a failed one.
    int port() const;
    // Why the start failed; empty after success.
    QString errorString() const;

    // The transport, the WebSocket handshake and the login. p_entries is the login message on the
    // way in and the proxy's reply on the way out.
    bool conectToHost(const QString &p_qsHost, int p_iPort, QVariantMap &p_entries, QString *p_pqsError = nullptr);

    bool event(QEvent *p_pEvent) override;

signals:
    // Declared for those who connect to a tunnel's outcome; never emitted: the set-up leaves its
    // outcome in port() and errorString().
    void connectionEstablished(int port);
    void connectionFailed(QString error);
    // The proxy connection has ended.
    void disconnected();
    // A certificate that failed verification: whoever listens (directly) sets bTrust.
    void askIfCertTrusted(QString qsProxyId, QSslCertificate p_cert, bool &bTrust);

public slots:
    void emitConnectionEstablished(int port);
    void emitConnectionFailed(QString error);
    // The login reply: true when its "status" is true, p_data then holds the reply; otherwise the
    // reply's "error" goes to p_pqsError.
    bool checkHeaderData(QByteArray qbaHeader, QVariantMap &p_data, QString *p_pqsError);
    // The driver's request for a port on which the database server reaches it back: *p_pPort is
    // the port it wants (0: the server's choice) and becomes the agreed port, or 0 when reverse
    // connections are not needed or not possible; *p_bDone is set last.
    void reverseConnectionPort(uint16_t *p_pPort, std::atomic_bool *p_bDone);
    // false turns reverse connections off for the rest of the tunnel (the proxy is told); true
    // changes nothing: only the proxy's answer turns them on.
    void setReverseConnectionEnabled(bool bEnable);
    // Checks the binary header of older proxies: magic 0x6A2F5E91, a version and a header length
    // (little-endian; neither 0). False with "KOV Firewall protocol error!" in *error.
    bool isConnectionOk(QByteArray headerResponse, qint64 &iHeaderLength, QString *error);

private slots:
    void newConnection();
    void newConnection(QTcpSocket *sock);
    void readServerSocket();
    void newClientMessage(QByteArray p_qbaMessage);
    void closeServerSocket();
    void serverSocketClosed();
    void peerVerifyError(QSslError error);
    void sslErrors(QList<QSslError> errors);
    void queueForDriver(QByteArray p_qbaMessage);
    void transportWritten();

private:
    void init(const QString &p_qsPath, const QList<QSslCertificate> &p_caCertificates);
    bool connectTransport(const QString &p_qsHost, int p_iPort, QString *p_pqsError);
    bool listenLocally(QString *p_pqsError);
    void deliverQueued();
    qint64 transportBacklog() const;
    void flushTransport();

    const QScopedPointer<SqlProxyClientSocketPrivate> d_ptr;
};

#endif
