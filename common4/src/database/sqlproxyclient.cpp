#include "sqlproxyclient.h"

#include "database.h"
#include "databasedetail.h"
#include "sqlproxyclientsocket.h"
#include "threadpool.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QMap>
#include <QThread>
#include <QUrlQuery>

#include <memory>

// The extern on a const at namespace scope gives it external linkage, so the header's extern
// declaration binds to this definition; without it the constant would be internal to this file.
extern const bool g_bDebugSqlProxyClient = qgetenv("KOV_DEBUG_SQLPROXYCLIENT") == "true";

namespace {

// Thread count of the pool the constructor creates; every tunnel handed to the pool runs on one of
// these threads.
const int s_iPoolThreads = 5;
// Loopback address written into every local URL and Oracle descriptor; it is the same address as
// the QHostAddress::LocalHost the tunnel listens on.
const QString s_qsLocalHost = QStringLiteral("127.0.0.1");

// A missing item yields an empty string, which the callers turn into an empty host, a port of 0,
// an empty certificate and so on.
QString queryItem(const QUrlQuery &p_query, const char *p_pName, QUrl::ComponentFormattingOptions p_encoding)
{
    return p_query.queryItemValue(QString::fromLatin1(p_pName), p_encoding);
}

// The database URL as the log shows it: password masked, no "proxyPassword" item.
QString loggableDatabaseUrl(const QUrl &p_url)
{
    QUrl url = p_url;
    QUrlQuery query(url);
    // The proxy password rides in the query rather than in the user-info, so it is dropped here
    // before the URL reaches the log.
    query.removeAllQueryItems(QStringLiteral("proxyPassword"));
    url.setQuery(query);
    return Database::maskPassword(url.toString(QUrl::FullyEncoded));
}

// Takes the map by value, so the caller's entries keep the proxy password that is sent.
QVariantMap withoutProxyPassword(QVariantMap p_entries)
{
    p_entries.remove(QStringLiteral("proxypassword"));
    return p_entries;
}

// The text after the "\" of a host with its escapes decoded: an instance or service name.
QString hostInstanceName(const QString &p_qsHost)
{
    // Only the first backslash splits: host db1\ORCL gives "ORCL", db1\a\b gives "a\b", and db1
    // with no backslash gives an empty string.
    const QString qsHost = unescapeHostName(p_qsHost);
    const int iSlash = qsHost.indexOf(QLatin1Char('\\'));
    return iSlash < 0 ? QString() : qsHost.mid(iSlash + 1);
}

// Prefixes match in any case: "SID.orcl" gives "SID=orcl", "service_name.sales" gives
// "SERVICE_NAME=sales", and any other text, including an empty one, is taken as a SID, so "orcl"
// gives "SID=orcl".
QString oracleConnectData(const QString &p_qsInstance)
{
    const QString qsSid = QStringLiteral("SID.");
    const QString qsServiceName = QStringLiteral("SERVICE_NAME.");
    if (p_qsInstance.startsWith(qsSid, Qt::CaseInsensitive))
        return QStringLiteral("SID=") + p_qsInstance.mid(qsSid.size());
    if (p_qsInstance.startsWith(qsServiceName, Qt::CaseInsensitive))
        return QStringLiteral("SERVICE_NAME=") + p_qsInstance.mid(qsServiceName.size());
    return QStringLiteral("SID=") + p_qsInstance;
}

// The URL through which the driver reaches the database by the tunnel's local port. The password
// travels as the hex of its enciphered form, which the database layer decodes, never in clear.
QUrl localUrl(const QUrl &p_dbUrl, const DatabaseDetail &p_detail, int p_iPort)
{
    // Starts from the caller's URL so that scheme, path and user come from it wherever the proxy's
    // detail leaves them empty; only host and port always change.
    QUrl url = p_dbUrl;
    url.setHost(s_qsLocalHost);
    url.setPort(p_iPort);
    if (!p_detail.dbType().isEmpty())
        url.setScheme(p_detail.dbType());
    if (!p_detail.dbName().isEmpty())
        url.setPath(QLatin1Char('/') + p_detail.dbName(), QUrl::DecodedMode);
    if (!p_detail.username().isEmpty())
        url.setUserName(p_detail.username(), QUrl::DecodedMode);
    // Hex keeps the enciphered bytes printable inside the user-info; for example, the bytes 0x1f
    // 0xa0 become "1fa0".
    if (!p_detail.passwordEncrypted().isEmpty())
        url.setPassword(QString::fromLatin1(p_detail.passwordEncrypted().toHex()), QUrl::DecodedMode);
    if (url.scheme() == QLatin1String("oracle") || url.scheme() == QLatin1String("zelto")) {
        // The proxy's host wins; without one, the original URL's decoded host supplies the
        // instance name.
        const QString qsHost = p_detail.host().isEmpty() ? p_dbUrl.host(QUrl::FullyDecoded) : p_detail.host();
        const QString qsDescriptor = QStringLiteral("(DESCRIPTION=(ADDRESS_LIST=(ADDRESS=(PROTOCOL=TCP)(HOST=")
                + s_qsLocalHost + QStringLiteral(")(PORT=") + QString::number(p_iPort)
                + QStringLiteral(")))(CONNECT_DATA=(") + oracleConnectData(hostInstanceName(qsHost))
                + QStringLiteral(")))");
        qDebug() << "SqlProxyClient::newConnection(): set connect string=" << qsDescriptor;
        url.setPath(QLatin1Char('/') + qsDescriptor, QUrl::DecodedMode);
    }
    // The query is always rebuilt. Every original item, including the proxy items and the proxy
    // password, is dropped, and a single ConnectOptions item is added only when the detail carries
    // parameters.
    const QString qsOptions = Database::connectOptionsToUrlString(p_detail.plainDbParams(), p_detail.passwordDbParams());
    if (qsOptions.isEmpty()) {
        url.setQuery(QString());
    } else {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("ConnectOptions"), qsOptions);
        url.setQuery(query);
    }
    return url;
}

// Writes only when the caller passed a place for the text; null means the caller does not want it.
void setError(QString *p_pqsError, const QString &p_qsText)
{
    if (p_pqsError)
        *p_pqsError = p_qsText;
}

} // namespace

// The manager's state; see SqlProxyClient.
class SqlProxyClientPrivate
{
public:
    QScopedPointer<ThreadPool> threadPool;           // where established tunnels live
    // Set from the environment in the constructor and passed to each new tunnel.
    bool bUseSSL = true;
    // Filled lazily by trustedCertHash and overwritten by isCertTrusted; entries are never
    // removed.
    QMap<QString, QString> trustedCertHashes;        // per proxy id; empty text: nothing pinned
    QList<QSslCertificate> caCertificates;           // further CAs for every tunnel; nothing adds any
};

SqlProxyClient *SqlProxyClient::instance()
{
    // Function-local static: the language serialises its construction on the first call, and that
    // first caller's thread becomes the manager's thread, which newConnection later insists on.
    static SqlProxyClient *const s_pInstance = new SqlProxyClient;
    return s_pInstance;
}

SqlProxyClient::SqlProxyClient() : d_ptr(new SqlProxyClientPrivate)
{
    Q_D(SqlProxyClient);
    d->bUseSSL = qgetenv("KOV_PROXY_CLIENT_USE_SSL") != "false";
    // The pool must exist before the post routine below can reset it; once reset, d->threadPool is
    // null, and newConnection and moveToPool check for that.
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

QByteArray SqlProxyClient::reverseMessagePrefix()
{
    return QByteArrayLiteral("KOV-DMS-SQLPROXY-REVERSE-01:");
}

const char *SqlProxyClient::trustedCaVariable()
{
    return "KOV_PROXY_CLIENT_CA_FILE";
}

QList<QSslCertificate> SqlProxyClient::trustedCaCertificates()
{
    // An unset or empty variable means no extra CA, and no warning is logged.
    const QString qsPath = qEnvironmentVariable(trustedCaVariable());
    if (qsPath.isEmpty())
        return QList<QSslCertificate>();
    QFile file(qsPath);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "SqlProxyClient::trustedCaCertificates(): cannot read" << qsPath << file.errorString();
        return QList<QSslCertificate>();
    }
    // fromData returns every PEM block in the file, so a bundle of several CAs comes back whole;
    // content that is not PEM yields an empty list.
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (certificates.isEmpty())
        qWarning() << "SqlProxyClient::trustedCaCertificates(): no PEM certificate in" << qsPath;
    return certificates;
}

QString SqlProxyClient::certificateHash(const QSslCertificate &p_cert)
{
    // SHA-1 over DER, passed through toHex, gives 40 lower-case characters. Pinned and accepted
    // certificates are hashed by this same function, so their strings compare directly.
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
    // operator[] inserts an empty entry for an unknown id, and the reference lets a computed hash
    // be stored in place.
    QString &qsHash = d->trustedCertHashes[p_qsProxyId];
    // A hash already held, whether it came from a PEM or from an acceptance, wins over the PEM
    // passed now; an empty PEM leaves the entry empty, and it is tried again on the next call.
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
    // Reset before asking, so that no listener, or a listener that does not answer, means refusal.
    bTrust = false;
    emit askIfCertTrusted(p_cert, bTrust);
    if (bTrust) {
        const QString qsHash = certificateHash(p_cert);
        // insert overwrites any hash held for the proxy, so an accepted certificate replaces the
        // one taken from proxyServerCert.
        d->trustedCertHashes.insert(qsProxyId, qsHash);
        // qobject_cast yields null when this slot is called directly instead of through a tunnel's
        // signal; the direct update to the asker is then skipped.
        if (auto *pTunnel = qobject_cast<SqlProxyClientSocket *>(sender()))
            pTunnel->setTrusedCertHash(qsHash);
        // The tunnels on the pool threads take it in their own time: a guarded pointer read here
        // may name a tunnel that is being destroyed on its thread.
        emit trustedCertHashChanged(qsProxyId, qsHash);
    }
    qDebug() << "SqlProxyClient::isCertTrusted: end";
}

bool SqlProxyClient::newConnection(const QString &p_qsConnectionName, const QUrl &p_dbUrl, QUrl &p_localUrl,
                                   QString *p_pqsError, SqlProxyClientSocket **p_ppTunnel)
{
    // Convenience overload with no extra login entries.
    return newConnection(p_qsConnectionName, p_dbUrl, QVariantMap(), p_localUrl, p_pqsError, p_ppTunnel);
}

bool SqlProxyClient::newConnection(const QString &p_qsConnectionName, const QUrl &p_dbUrl, const QVariantMap &p_params,
                                   QUrl &p_localUrl, QString *p_pqsError, SqlProxyClientSocket **p_ppTunnel)
{
    Q_D(SqlProxyClient);
    // Only the loggable form of the name goes into the log and into the tunnel.
    const QString qsLoggableName = Database::loggableConnectionName(p_qsConnectionName);
    qDebug() << "SqlProxyClient::newConnection(): begin:" << qsLoggableName;
    qDebug() << "SqlProxyClient::newConnection(): db url=" << loggableDatabaseUrl(p_dbUrl);
    // The trust question's answer comes back through a reference, which only a direct call carries.
    if (QThread::currentThread() != thread()) {
        qWarning() << "SqlProxyClient::newConnection(): called on another thread than the manager's, refused";
        setError(p_pqsError, QStringLiteral("the SQL proxy tunnel can only be opened on the thread that made the SQL "
                                            "proxy manager"));
        return false;
    }
    // Null once the application's post routine has run.
    if (!d->threadPool) {
        qWarning() << "SqlProxyClient::newConnection(): the manager has shut down, refused";
        setError(p_pqsError, QStringLiteral("the SQL proxy manager has shut down"));
        return false;
    }

    const QUrlQuery query(p_dbUrl);
    // The path minus its leading slash is the database name: "/sales" gives "sales".
    QString qsDatabase = p_dbUrl.path(QUrl::FullyDecoded);
    if (qsDatabase.startsWith(QLatin1Char('/')))
        qsDatabase.remove(0, 1);
    const QString qsProxyConnection = queryItem(query, "proxyConnection", QUrl::PrettyDecoded);
    const QString qsProxyPath = queryItem(query, "proxyPath", QUrl::FullyDecoded);
    const QString qsProxyHost = queryItem(query, "proxyHost", QUrl::FullyDecoded);
    // A missing or non-numeric port parses as 0.
    const int iProxyPort = queryItem(query, "proxyPort", QUrl::FullyDecoded).toInt(nullptr, 10);
    const QString qsServerCert = queryItem(query, "proxyServerCert", QUrl::FullyDecoded);
    // The item holds the hex of the enciphered password, and fromHex skips characters that are not
    // hex. An empty item gives an empty array, for which challengeAnswer hashes the challenge
    // alone.
    const QByteArray qbaProxyPassword = QByteArray::fromHex(queryItem(query, "proxyPassword", QUrl::FullyDecoded).toLatin1());

    // Caller entries come first; the four keys below overwrite any entries of the same name in
    // p_params.
    QVariantMap entries = p_params;
    entries.insert(QStringLiteral("connection"), qsProxyConnection);
    entries.insert(QStringLiteral("username"), p_dbUrl.userName(QUrl::FullyDecoded));
    entries.insert(QStringLiteral("database"), qsDatabase);
    // Still the enciphered bytes at this point; conectToHost replaces them with the challenge
    // answer before sending.
    entries.insert(QStringLiteral("proxypassword"), qbaProxyPassword);
    qDebug() << "SqlProxyClient::newConnection(): data=" << withoutProxyPassword(entries);

    // Example: host h, port 8443 and protocol p give "h|8443|p"; a missing port shows as 0.
    const QString qsProxyId = qsProxyHost + QLatin1Char('|') + QString::number(iProxyPort) + QLatin1Char('|')
            + queryItem(query, "proxyProtocol", QUrl::PrettyDecoded);
    qDebug() << "SqlProxyClient::newConnection(): qsProxyId=" << qsProxyId;

    // Owned by unique_ptr, so each early return deletes the tunnel; only the two success paths
    // release it.
    std::unique_ptr<SqlProxyClientSocket> tunnel(new SqlProxyClientSocket(d->bUseSSL, qsProxyPath, d->caCertificates));
    tunnel->setConnectionName(qsLoggableName);
    tunnel->setProxyId(qsProxyId);
    // Set before start(), which runs the whole connect, handshake and login synchronously.
    tunnel->setTrusedCertHash(trustedCertHash(qsProxyId, qsServerCert));
    // While the tunnel lives on this thread the connection is direct, which lets the bool
    // reference of the question reach isCertTrusted.
    connect(tunnel.get(), &SqlProxyClientSocket::askIfCertTrusted, this, &SqlProxyClient::isCertTrusted);
    // From here on, also while the caller holds the tunnel before it goes to the pool.
    SqlProxyClientSocket *pTunnel = tunnel.get();
    // The tunnel is the lambda's context object, so the connection ends with the tunnel, and once
    // the tunnel moves to a pool thread the lambda runs on that thread.
    connect(this, &SqlProxyClient::trustedCertHashChanged, pTunnel, [pTunnel, qsProxyId](QString qsId, QString qsHash) {
        if (qsId == qsProxyId)
            pTunnel->setTrusedCertHash(qsHash);
    });

    // Filled by start() from the proxy's login reply.
    DatabaseDetail detail;
    tunnel->start(unescapeHostName(qsProxyHost), iProxyPort, entries, detail);
    qDebug() << "SqlProxyClient::newConnection(): listening port" << tunnel->port();
    // -1 is what emitConnectionFailed stores; on this return the unique_ptr deletes the tunnel.
    if (tunnel->port() == -1) {
        setError(p_pqsError, tunnel->errorString());
        return false;
    }
    // p_localUrl is written only here, after the tunnel is listening.
    p_localUrl = localUrl(p_dbUrl, detail, tunnel->port());
    if (p_ppTunnel) {
        *p_ppTunnel = tunnel.release();
        return true;
    }
    moveToPool(tunnel.release());
    return true;
}

bool SqlProxyClient::moveToPool(SqlProxyClientSocket *p_pTunnel)
{
    Q_D(SqlProxyClient);
    qDebug() << "SqlProxyClient::newConnection(): moveToThread";
    // Checked again, since a caller may hold a returned tunnel until after the post routine has
    // reset the pool.
    if (!d->threadPool) {
        qWarning() << "SqlProxyClient::moveToPool(): the manager has shut down, the tunnel closes";
        delete p_pTunnel;
        return false;
    }
    d->threadPool->add(p_pTunnel);
    return true;
}
