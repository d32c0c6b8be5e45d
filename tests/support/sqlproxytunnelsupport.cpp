/*
 * Builds the bed for the SQL proxy tunnel tests. start creates certificates in a temporary
 * directory and points the client's trusted-CA variable at the new CA. It can start a private
 * PostgreSQL server with the proxy's role, database and two tables, and then starts the proxy peer
 * with a JSON config that names its target. The other functions produce what tests send or compare
 * against: proxy URLs aimed at the peer's port, the hex password cipher, the expected challenge
 * answer and a socket read with a time limit.
 */
#include "sqlproxytunnelsupport.h"

#include "kovsymetriccrypt.h"
#include "sqlproxyclient.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QUrlQuery>

namespace TunnelTest {

// These login and reply values are shared with the tests through the header, and both the peer's
// config and the URLs are built from them.
const QString s_qsConnection = QStringLiteral("sales-db");
const QString s_qsProxyPassword = QStringLiteral("Proxy geslo ž");
const QString s_qsLoginUser = QStringLiteral("dokarta");
const QString s_qsLoginDatabase = QStringLiteral("sales");
const QString s_qsDbName = QStringLiteral("proxydb");
const QString s_qsDbUser = QStringLiteral("proxyuser");
const QString s_qsDbPassword = QStringLiteral("Db geslo 42");
const QString s_qsApplicationName = QStringLiteral("kov-tunnel");
const QString s_qsOptionSecret = QStringLiteral("Opt-secret-77");

bool ProxyBed::start(bool p_bWithPostgres, const QJsonObject &p_config)
{
    if (!m_dir.isValid() || !Peers::makeProxyCertificates(m_dir.path())) {
        m_qsError = QStringLiteral("no certificates");
        return false;
    }
    // Set before the peer or any client connects, so TLS checks use the CA just created.
    qputenv(SqlProxyClient::trustedCaVariable(), m_dir.filePath(QStringLiteral("ca.pem")).toLocal8Bit());
    // "detail" is the connection reply the peer hands out, and "program" is the path of the
    // running test executable.
    QJsonObject config { { "certs", m_dir.path() }, { "connection", s_qsConnection },
                         { "proxy_password", s_qsProxyPassword }, { "username", s_qsLoginUser },
                         { "database", s_qsLoginDatabase }, { "detail", detail() },
                         { "program", QCoreApplication::arguments().first() } };
    if (p_bWithPostgres) {
        // Each step runs only if the one before it succeeded. The role must exist before it can
        // own the database, and the tables are given to that role so the proxy user can write
        // them.
        if (!m_postgres.start()
            || !m_postgres.psql(QStringLiteral("postgres"), QStringLiteral("create role %1 login password '%2'")
                                                                    .arg(s_qsDbUser, s_qsDbPassword))
            || !m_postgres.psql(QStringLiteral("postgres"),
                                QStringLiteral("create database %1 owner %2").arg(s_qsDbName, s_qsDbUser))
            || !m_postgres.psql(s_qsDbName, QStringLiteral("create table blobs (id serial primary key, data bytea); "
                                                           "create table texts (id serial primary key, data text); "
                                                           "alter table blobs owner to %1; alter table texts owner to %1")
                                                    .arg(s_qsDbUser))) {
            m_qsError = m_postgres.errorString();
            return false;
        }
        // With PostgreSQL the target is the pair [host, port]; without it, it is the string
        // "echo".
        config.insert(QStringLiteral("target"), QJsonArray { m_postgres.host(), m_postgres.port() });
    } else {
        config.insert(QStringLiteral("target"), QStringLiteral("echo"));
    }
    // Applied last, so p_config wins; for example {"target": "echo"} replaces the PostgreSQL pair.
    for (auto it = p_config.constBegin(); it != p_config.constEnd(); ++it)
        config.insert(it.key(), it.value());
    // A zero TLS or plain port counts as a failed start even when the peer itself started.
    if (!m_peer.start(m_dir.path(), config) || !m_peer.tlsPort() || !m_peer.plainPort()) {
        m_qsError = QStringLiteral("the SQL proxy stand-in did not start");
        return false;
    }
    return true;
}

QString ProxyBed::pem(const QString &p_qsName) const
{
    return QString::fromLatin1(TestSupport::readFile(m_dir.filePath(p_qsName + QStringLiteral(".pem"))));
}

quint16 ProxyBed::proxyPort() const
{
    // Decided at each call from the client's current SSL setting, so a test that changes the
    // setting gets the matching port.
    return SqlProxyClient::instance()->useSsl() ? m_peer.tlsPort() : m_peer.plainPort();
}

QJsonObject ProxyBed::detail()
{
    return { { "name", "Sales" },
             { "host", "db.internal" },
             { "port", 5432 },
             { "enabled", true },
             { "dbType", "postgresql" },
             { "dbName", s_qsDbName },
             { "username", s_qsDbUser },
             { "password", s_qsDbPassword },
             { "plainDbParams", QJsonObject { { "application_name", s_qsApplicationName } } },
             { "passwordDbParams", QJsonObject { { "sslpassword", s_qsOptionSecret } } } };
}

QUrl ProxyBed::url(const QString &p_qsTag, const QMap<QString, QString> &p_items, const QString &p_qsType) const
{
    QMap<QString, QString> items { { "proxy", "true" },
                                   { "proxyMode", "always" },
                                   { "proxyConnection", s_qsConnection },
                                   { "proxyHost", "127.0.0.1" },
                                   { "proxyPort", QString::number(proxyPort()) },
                                   { "proxyPath", "/_kov_dms_sqlproxy_" },
                                   { "proxyPassword", hexOfCipher(s_qsProxyPassword) },
                                   { "proxyProtocol", p_qsTag } };
    // For example, {{"proxyMode", "never"}, {"proxyPort", ""}} replaces the mode and drops the
    // port item entirely.
    for (auto it = p_items.constBegin(); it != p_items.constEnd(); ++it) {
        if (it.value().isEmpty())
            items.remove(it.key());
        else
            items.insert(it.key(), it.value());
    }
    QUrl url;
    url.setScheme(p_qsType);
    url.setUserName(s_qsLoginUser);
    url.setHost(QStringLiteral("dbhost.example"));
    url.setPath(QLatin1Char('/') + s_qsLoginDatabase);
    QUrlQuery query;
    // QMap iterates in key order, so query items come out sorted by name. Each value is
    // percent-encoded first so that reserved characters in it cannot split the query.
    for (auto it = items.constBegin(); it != items.constEnd(); ++it)
        query.addQueryItem(it.key(), QString::fromLatin1(QUrl::toPercentEncoding(it.value())));
    url.setQuery(query);
    return url;
}

QString ProxyBed::urlText(const QString &p_qsTag, const QMap<QString, QString> &p_items, const QString &p_qsType) const
{
    return url(p_qsTag, p_items, p_qsType).toString(QUrl::FullyEncoded);
}

QString ProxyBed::hexOfCipher(const QString &p_qsText)
{
    // Encrypts the UTF-8 bytes and returns the output as lower-case hex, two characters per byte.
    return QString::fromLatin1(KOVSymetricCrypt::encrypt(p_qsText.toUtf8(), QByteArray()).toHex());
}

QString challengeAnswer(const QString &p_qsChallenge, const QString &p_qsPassword)
{
    // The hash is SHA-256 over the UTF-8 of the password followed by the challenge, given as 64
    // lower-case hex characters. For password "pw" and challenge "c1" the hashed text is "pwc1".
    return QString::fromLatin1(
            QCryptographicHash::hash((p_qsPassword + p_qsChallenge).toUtf8(), QCryptographicHash::Sha256).toHex());
}

QByteArray readFor(QAbstractSocket &p_socket, int p_iBytes, int p_iTimeoutMs)
{
    QByteArray qbaData;
    QElapsedTimer timer;
    timer.start();
    // The loop waits only when nothing is buffered, for the time left but at least 1 ms (990 ms
    // spent of 1000 leaves a 10 ms wait). readAll takes everything buffered, so the result can
    // exceed p_iBytes, and it falls short when time runs out.
    while (qbaData.size() < p_iBytes && timer.elapsed() < p_iTimeoutMs) {
        if (p_socket.bytesAvailable() == 0)
            p_socket.waitForReadyRead(int(qMax<qint64>(1, p_iTimeoutMs - timer.elapsed())));
        qbaData += p_socket.readAll();
    }
    return qbaData;
}

} // namespace TunnelTest
