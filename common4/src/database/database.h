#ifndef COMMON4_DATABASE_H
#define COMMON4_DATABASE_H

#include <QMap>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QUrl>

// Named Qt SQL connections opened from connection URLs:
//   type://user:password@host:port/database?ConnectOptions=...
// The scheme names the database type, the password is plain or the hex of the settings cipher's
// output, "ConnectOptions" carries enciphered driver options.
namespace Database {

// Settings of one connection as they are derived from its URL (without a tunnel).
struct ConnectionSettings
{
    QString qsType;            // the URL's scheme
    QString qsDriver;          // Qt SQL driver name
    QString qsDatabaseName;    // after the per-type rewriting
    QString qsUserName;        // without an ibase role
    QString qsPassword;        // decoded
    QString qsHost;            // with its escapes decoded
    int iPort = -1;
    QString qsUrlConnectOptions;   // decoded "ConnectOptions" item; carries password options
    QString qsRoleOption;          // "ISC_DPB_SQL_ROLE_NAME=..." for an ibase user with a role
    bool bUseProxy = false;        // query item "proxy" is "true"
    QString qsProxyMode;
    QString qsProxyConnection;
    QString qsConnectOptionsItem;  // "ConnectOptions" as the URL carries it (hex)
};

// Driver name of a database type; empty for "kovfw" and for an unknown type (with a warning).
QString qtDbType(const QString &p_qsType);
// Whether the type is "kovfw": a connection whose real type, database and credentials come from
// the SQL proxy.
bool isProxyScheme(const QString &p_qsType);
// The driver's default connect options for a database type.
QStringList defaultConnectOptions(const QString &p_qsType);

// Encoded "ConnectOptions" value of the two maps, and the way back to the driver's option text.
QString joinConnectOptions(const QMap<QString, QString> &p_options, const QMap<QString, QString> &p_passwordOptions);
QString encryptToHex(const QString &p_qsText);
QString connectOptionsToUrlString(const QMap<QString, QString> &p_options,
                                  const QMap<QString, QString> &p_passwordOptions);
QString connectOptionsUrlToString(const QString &p_qsUrlQueryValue);
// A password as the URL carries it: the hex of the cipher output, or plain text.
QString decodePassword(const QString &p_qsPassword);

// The database name a driver needs for the type: connection strings for "access" and "msql",
// escapes decoded for "ibase"; p_qsRawHost is the host as the URL writes it.
QString databaseNameForType(const QString &p_qsType, const QString &p_qsDatabaseName, const QString &p_qsRawHost,
                            const QString &p_qsHost, int p_iPort);

// Everything a connection takes from the URL, in the order the connection applies it.
ConnectionSettings connectionSettings(const QUrl &p_url);

// The URL text with its password shown as "******": the name of a connection opened by URL.
QString maskPassword(const QString &p_qsUrl);
// A connection name as log lines show it: a "proxyPassword" item's value shown as "******"
// (maskLogSecrets).
QString loggableConnectionName(const QString &p_qsName);

QSqlDatabase define(const QString &p_qsUrl, const QString &p_qsConnectionName);
QSqlDatabase open(const QString &p_qsUrl, const QString &p_qsConnectionName, bool *p_pbOk = nullptr);
QSqlDatabase openByUrl(const QString &p_qsUrl, bool *p_pbOk = nullptr);

// A copy of the process-wide last error text.
QString lastError();

} // namespace Database

// Sets the driver's default connect options for the type on the connection.
void setConnectOptions(QSqlDatabase &p_db, const QString &p_qsType);
// "emptyhostname.backslash." and ".backslash." become "\", ".colon." becomes ",".
QString unescapeHostName(const QString &p_qsHost);

// Closes a connection when the SQL proxy tunnel it runs through goes down.
class DatabaseHelper : public QObject
{
    Q_OBJECT

public:
    explicit DatabaseHelper(const QSqlDatabase &p_db, QObject *p_pParent = nullptr);
    ~DatabaseHelper() override;

public slots:
    void dbClose();

private:
    QSqlDatabase m_db;
};

#endif
