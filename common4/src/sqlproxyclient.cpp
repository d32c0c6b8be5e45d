/*
 * Keeps process-wide state for SQL proxy client connections in one never-deleted instance: a
 * thread pool on which tunnels live, whether SSL is used, and a SHA-1 pin per proxy id of the
 * certificate to trust. The SSL switch is read from the environment at construction, the CA file
 * at each call of trustedCaCertificates. A pin is taken from the server certificate PEM on first
 * use, or set when a slot answers askIfCertTrusted with trust.
 */
#include "sqlproxyclient.h"

#include "threadpool.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QMap>

// True only for the exact value "true".
extern const bool g_bDebugSqlProxyClient = qgetenv("KOV_DEBUG_SQLPROXYCLIENT") == "true";

namespace {

const int s_iPoolThreads = 5;

} // namespace

// The manager's state; see SqlProxyClient.
class SqlProxyClientPrivate
{
public:
    QScopedPointer<ThreadPool> threadPool;           // where established tunnels live
    bool bUseSSL = true;
    QMap<QString, QString> trustedCertHashes;        // per proxy id; empty text: nothing pinned
};

SqlProxyClient *SqlProxyClient::instance()
{
    static SqlProxyClient *const s_pInstance = new SqlProxyClient;
    return s_pInstance;
}

SqlProxyClient::SqlProxyClient() : d_ptr(new SqlProxyClientPrivate)
{
    Q_D(SqlProxyClient);
    // SSL stays on unless the variable is exactly "false".
    d->bUseSSL = qgetenv("KOV_PROXY_CLIENT_USE_SSL") != "false";
    d->threadPool.reset(new ThreadPool(s_iPoolThreads));
    // Threads that outlive the application object crash the process on its way out: the pool
    // ends with the application, with every tunnel still on it.
    qAddPostRoutine([] { instance()->d_func()->threadPool.reset(); });
}

SqlProxyClient::~SqlProxyClient() = default;

QByteArray SqlProxyClient::subprotocolToken()
{
    return QByteArrayLiteral("kov-dms-sqlproxy-v1");
}

const char *SqlProxyClient::trustedCaVariable()
{
    return "KOV_PROXY_CLIENT_CA_FILE";
}

QList<QSslCertificate> SqlProxyClient::trustedCaCertificates()
{
    const QString qsPath = qEnvironmentVariable(trustedCaVariable());
    // Read on every call; an unset variable, an unreadable file and a file without PEM
    // certificates all give an empty list.
    if (qsPath.isEmpty())
        return QList<QSslCertificate>();
    QFile file(qsPath);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "SqlProxyClient::trustedCaCertificates(): cannot read" << qsPath << file.errorString();
        return QList<QSslCertificate>();
    }
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (certificates.isEmpty())
        qWarning() << "SqlProxyClient::trustedCaCertificates(): no PEM certificate in" << qsPath;
    return certificates;
}

QString SqlProxyClient::certificateHash(const QSslCertificate &p_cert)
{
    // The SHA-1 of the DER form as lower-case hex, 40 characters.
    return QString::fromLatin1(QCryptographicHash::hash(p_cert.toDer(), QCryptographicHash::Sha1).toHex());
}

bool SqlProxyClient::useSsl() const
{
    Q_D(const SqlProxyClient);
    return d->bUseSSL;
}

QString SqlProxyClient::trustedCertHash(const QString &p_qsProxyId, const QString &p_qsServerCertPem)
{
    Q_D(SqlProxyClient);
    // operator[] adds an empty entry for a new id; once non-empty, the pin stays fixed and later
    // PEMs are ignored.
    QString &qsHash = d->trustedCertHashes[p_qsProxyId];
    if (qsHash.isEmpty() && !p_qsServerCertPem.isEmpty()) {
        const QSslCertificate certificate(p_qsServerCertPem.toLatin1(), QSsl::Pem);
        // Held all the same: it matches no peer, so ordinary verification decides.
        if (certificate.isNull())
            qWarning() << "SqlProxyClient::newConnection(): proxyServerCert holds no certificate";
        qsHash = certificateHash(certificate);
        qDebug() << "SqlProxyClient::newConnection(): ProxyServerCert hash=" << qsHash;
    }
    return qsHash;
}

void SqlProxyClient::isCertTrusted(QString qsProxyId, QSslCertificate p_cert, bool &bTrust)
{
    Q_D(SqlProxyClient);
    qDebug() << "SqlProxyClient::isCertTrusted: begin" << qsProxyId;
    // Cleared first, so with no slot connected, or none setting it, the answer is to distrust.
    bTrust = false;
    emit askIfCertTrusted(p_cert, bTrust);
    if (bTrust)
        d->trustedCertHashes.insert(qsProxyId, certificateHash(p_cert));
    qDebug() << "SqlProxyClient::isCertTrusted: end";
}
