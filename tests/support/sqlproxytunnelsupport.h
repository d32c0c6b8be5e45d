#ifndef TESTS_SQLPROXYTUNNELSUPPORT_H
#define TESTS_SQLPROXYTUNNELSUPPORT_H

#include "peers/sqlproxypeer.h"
#include "postgresserver.h"

#include <QAbstractSocket>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

namespace TunnelTest {

// What the stand-in expects of the login and hands out in its reply.
extern const QString s_qsConnection;
extern const QString s_qsProxyPassword;
extern const QString s_qsLoginUser;
extern const QString s_qsLoginDatabase;
extern const QString s_qsDbName;
extern const QString s_qsDbUser;
extern const QString s_qsDbPassword;
extern const QString s_qsApplicationName;
extern const QString s_qsOptionSecret;   // a password option of the reply, never to be logged

// The certificates, a PostgreSQL server with the proxy's database, and the SQL proxy stand-in in
// front of it, for one test program. The trusted-CA setting names the test CA.
class ProxyBed
{
public:
    // p_config adds to or replaces entries of the stand-in's config (its start settings).
    bool start(bool p_bWithPostgres = true, const QJsonObject &p_config = QJsonObject());
    QString errorString() const { return m_qsError; }

    Peers::SqlProxyPeer &peer() { return m_peer; }
    const Peers::SqlProxyPeer &peer() const { return m_peer; }
    TestSupport::PostgresServer &postgres() { return m_postgres; }
    QString dir() const { return m_dir.path(); }
    QString pem(const QString &p_qsName) const;

    // The stand-in's port for this process: TLS unless KOV_PROXY_CLIENT_USE_SSL is "false".
    quint16 proxyPort() const;
    // The reply's connection detail, as the stand-in starts with it.
    static QJsonObject detail();

    // A proxy URL of the type: the login user and database, every proxy item; p_qsTag becomes
    // "proxyProtocol", which makes another proxy id and another connection name. p_items add
    // or replace query items (an empty value removes one).
    QUrl url(const QString &p_qsTag, const QMap<QString, QString> &p_items = {},
             const QString &p_qsType = QStringLiteral("kovfw")) const;
    QString urlText(const QString &p_qsTag, const QMap<QString, QString> &p_items = {},
                    const QString &p_qsType = QStringLiteral("kovfw")) const;

    // The lower-case hex of the cipher output (default key), as URLs carry passwords.
    static QString hexOfCipher(const QString &p_qsText);

private:
    QTemporaryDir m_dir;
    TestSupport::PostgresServer m_postgres;
    Peers::SqlProxyPeer m_peer;
    QString m_qsError;
};

// The expected answer to a challenge.
QString challengeAnswer(const QString &p_qsChallenge, const QString &p_qsPassword = s_qsProxyPassword);

// Reads from the socket until it has p_iBytes or the time is up.
QByteArray readFor(QAbstractSocket &p_socket, int p_iBytes, int p_iTimeoutMs);

} // namespace TunnelTest

#endif
