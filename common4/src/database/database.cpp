/*
 * Builds and opens named Qt SQL connections from URLs. The URL scheme picks the Qt driver and its
 * default connect options. The path, host, port, credentials and query items fill a
 * ConnectionSettings, which host unescaping, per-type rewriting and password decoding finish
 * before it is applied to the QSqlDatabase. define() registers or reuses a connection under a
 * mutex. When the URL asks for the proxy tunnel, SqlProxyClient opens one whose local URL replaces
 * the host and port, the tunnel is wired to the connection, and it is moved to a pool thread.
 * open() calls define(), opens the connection, keeps the last error text and unregisters the name
 * on failure.
 */
#include "database.h"

#include "kovsymetriccrypt.h"
#include "log.h"
#include "sqlproxyclient.h"
#include "sqlproxyclientsocket.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlDriver>
#include <QSqlError>
#include <QUrlQuery>

namespace {

// Guards the registry look-ups and registrations and the last error text; never held while a
// connection opens.
QMutex s_databaseMutex;
// Set on a proxy failure in define() and on a failed open, cleared before each open attempt, and
// read by lastError(), always under s_databaseMutex.
QString s_qsLastError;
// Tunnel every connection that allows it; nothing switches it on.
const bool m_bUseProxy = false;

// The only scheme isProxyScheme() accepts: it names no driver, and the real type comes from the
// tunnel's local URL.
const QString s_qsKovfw = QStringLiteral("kovfw");

QString driverName(const QString &p_qsType)
{
    // An unknown type is tried as a driver name in upper case: "qpsql" gives "QPSQL", and the
    // proxy scheme gives "KOVFW" because qtDbType() returns empty for it.
    const QString qsDriver = Database::qtDbType(p_qsType);
    return qsDriver.isEmpty() ? p_qsType.toUpper() : qsDriver;
}

// "APP=" with the program's name, version and process id, for the ODBC driver.
QString applicationOption()
{
    QString qsApplication = g_qsProgram.isEmpty() ? QCoreApplication::applicationName() : g_qsProgram;
    if (!g_qsVersion.isEmpty())
        qsApplication += QStringLiteral(" - ") + g_qsVersion;
    // The pid is added only after a name or version, so with both empty no APP option is produced
    // at all.
    if (!qsApplication.isEmpty())
        qsApplication += QStringLiteral(" - ") + QString::number(QCoreApplication::applicationPid());
    return qsApplication.isEmpty() ? QString() : QStringLiteral("APP=") + qsApplication;
}

int prefetchRows()
{
    bool bOk = false;
    // Any integer that parses, including 0 or a negative one, is used as it stands; an unset or
    // non-numeric variable gives 1000.
    const int iRows = qEnvironmentVariable("OCI_ATTR_PREFETCH_ROWS").toInt(&bOk, 10);
    return bOk ? iRows : 1000;
}

QString joinOptions(const QString &p_qsFirst, const QString &p_qsSecond)
{
    // Empty sides are dropped so no stray ';' appears: ("a=1", "") gives "a=1", ("a=1", "b=2")
    // gives "a=1;b=2".
    if (p_qsFirst.isEmpty())
        return p_qsSecond;
    if (p_qsSecond.isEmpty())
        return p_qsFirst;
    return p_qsFirst + QLatin1Char(';') + p_qsSecond;
}

// The cipher under its default key.
QByteArray encryptWithDefaultKey(const QByteArray &p_qbaData)
{
    return KOVSymetricCrypt::encrypt(p_qbaData, QByteArray());
}

QByteArray decryptWithDefaultKey(const QByteArray &p_qbaData)
{
    return KOVSymetricCrypt::decrypt(p_qbaData, QByteArray());
}

QString msqlConnectString(const QString &p_qsDatabaseName, const QString &p_qsRawHost, const QString &p_qsHost,
                          int p_iPort)
{
    // A non-empty template replaces the built string. $SERVER gets the host still in its escaped
    // URL form, while the built string below uses the unescaped host.
    const QByteArray qbaTemplate = qgetenv("KOV_MSSQL_CONNECT_STRING");
    if (!qbaTemplate.isEmpty()) {
        qDebug() << "CSessionBase::dbConnect(): KOV_MSSQL_CONNECT_STRING=" << QString::fromLocal8Bit(qbaTemplate);
        QString qsConnect = QString::fromLocal8Bit(qbaTemplate);
        qsConnect.replace(QLatin1String("$DRIVER"), QLatin1String("{SQL Server}"));
        qsConnect.replace(QLatin1String("$SERVER"), p_qsRawHost);
        qsConnect.replace(QLatin1String("$PORT"), QString::number(p_iPort));
        qsConnect.replace(QLatin1String("$DATABASE"), p_qsDatabaseName);
        return qsConnect;
    }
    // A host holding a backslash is taken to name an instance and gets no port; otherwise host
    // "db1" with port 1433 gives "db1,1433".
    const QString qsServer = p_qsHost.contains(QLatin1Char('\\'))
            ? p_qsHost
            : p_qsHost + QLatin1Char(',') + QString::number(p_iPort);
    return QStringLiteral("DRIVER={SQL Server};SERVER=%1;DATABASE=%2").arg(qsServer).arg(p_qsDatabaseName);
}

// Whether the URL asks for the SQL proxy tunnel.
bool wantsTunnel(const Database::ConnectionSettings &p_settings)
{
    // "?proxy=true&proxyMode=always" tunnels; "?proxy=true" alone does not while m_bUseProxy is
    // false.
    return p_settings.bUseProxy && (m_bUseProxy || p_settings.qsProxyMode == QLatin1String("always"));
}

void applySettings(QSqlDatabase &p_db, const Database::ConnectionSettings &p_settings)
{
    // URL options go before the options already set and the role option after them: defaults
    // "connect_timeout=5" with URL options "sslmode=require" give
    // "sslmode=require;connect_timeout=5".
    if (!p_settings.qsUrlConnectOptions.isEmpty())
        p_db.setConnectOptions(joinOptions(p_settings.qsUrlConnectOptions, p_db.connectOptions()));
    if (!p_settings.qsRoleOption.isEmpty())
        p_db.setConnectOptions(joinOptions(p_db.connectOptions(), p_settings.qsRoleOption));
    qDebug() << "Database::define(): qsDbName" << p_settings.qsDatabaseName;
    p_db.setDatabaseName(p_settings.qsDatabaseName);
    qDebug() << "Database::define(): username" << p_settings.qsUserName;
    p_db.setUserName(p_settings.qsUserName);
    p_db.setPassword(p_settings.qsPassword);
    qDebug() << "Database::define(): host" << p_settings.qsHost;
    p_db.setHostName(p_settings.qsHost);
    qDebug() << "Database::define(): port" << p_settings.iPort;
    p_db.setPort(p_settings.iPort);
}

} // namespace

QString Database::qtDbType(const QString &p_qsType)
{
    // The lookup is case-sensitive, so "Oracle" is not found and driverName() falls back to
    // "ORACLE". Several schemes share QODBC.
    static const QMap<QString, QString> s_drivers {
        { QStringLiteral("access"), QStringLiteral("QODBC") },
        { QStringLiteral("oracle"), QStringLiteral("QOCI") },
        { QStringLiteral("zelto"), QStringLiteral("QZELTO") },
        { QStringLiteral("odbc"), QStringLiteral("QODBC") },
        { QStringLiteral("msql"), QStringLiteral("QODBC") },
        { QStringLiteral("msql-odbc"), QStringLiteral("QODBC") },
        { QStringLiteral("db2"), QStringLiteral("QDB2") },
        { QStringLiteral("ibase"), QStringLiteral("QIBASE") },
        { QStringLiteral("ibase-odbc"), QStringLiteral("QODBC") },
        { QStringLiteral("mysql"), QStringLiteral("QMYSQL") },
        { QStringLiteral("postgresql"), QStringLiteral("QPSQL") },
        { QStringLiteral("postgresql-odbc"), QStringLiteral("QODBC") },
        { QStringLiteral("sqlite"), QStringLiteral("QSQLITE") },
        { QStringLiteral("tds"), QStringLiteral("QTDS") },
    };
    const auto it = s_drivers.constFind(p_qsType);
    if (it != s_drivers.constEnd())
        return it.value();
    // The proxy scheme has no driver of its own, so it is the one unknown type that gets no
    // warning.
    if (!isProxyScheme(p_qsType))
        qWarning() << "Database::qtDbType(): unknown type" << p_qsType;
    return QString();
}

bool Database::isProxyScheme(const QString &p_qsType)
{
    return p_qsType == s_qsKovfw;
}

QStringList Database::defaultConnectOptions(const QString &p_qsType)
{
    // Types match by prefix, so "postgresql-odbc", "msql-odbc" and "ibase-odbc" get the same
    // options as their base types.
    if (p_qsType.startsWith(QLatin1String("postgresql")))
        return { QStringLiteral("connect_timeout=5") };
    if (p_qsType.startsWith(QLatin1String("msql"))) {
        QStringList qslOptions { QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=5"),
                                 QStringLiteral("SQL_ATTR_CONNECTION_TIMEOUT=5") };
        const QString qsApplication = applicationOption();
        if (!qsApplication.isEmpty())
            qslOptions << qsApplication;
        return qslOptions;
    }
    if (p_qsType.startsWith(QLatin1String("ibase")))
        return { QStringLiteral("ISC_DPB_LC_CTYPE=UTF-8") };
    if (p_qsType.startsWith(QLatin1String("oracle")) || p_qsType.startsWith(QLatin1String("zelto")))
        return { QStringLiteral("OCI_ATTR_PREFETCH_ROWS=") + QString::number(prefetchRows()) };
    return QStringList();
}

QString Database::joinConnectOptions(const QMap<QString, QString> &p_options,
                                     const QMap<QString, QString> &p_passwordOptions)
{
    // QMap iterates in key order, and the password options follow the plain ones: {b:2, a:1} with
    // {PWD:x} gives "a=1;b=2;PWD=x". A key present in both maps appears twice.
    QStringList qslPairs;
    for (auto it = p_options.constBegin(); it != p_options.constEnd(); ++it)
        qslPairs << it.key() + QLatin1Char('=') + it.value();
    for (auto it = p_passwordOptions.constBegin(); it != p_passwordOptions.constEnd(); ++it)
        qslPairs << it.key() + QLatin1Char('=') + it.value();
    return qslPairs.join(QLatin1Char(';'));
}

QString Database::encryptToHex(const QString &p_qsText)
{
    // UTF-8 bytes are encrypted and written as hex, so the result holds only Latin-1 characters
    // and fits into a URL query value.
    return QString::fromLatin1(encryptWithDefaultKey(p_qsText.toUtf8()).toHex());
}

QString Database::connectOptionsToUrlString(const QMap<QString, QString> &p_options,
                                            const QMap<QString, QString> &p_passwordOptions)
{
    return encryptToHex(joinConnectOptions(p_options, p_passwordOptions));
}

QString Database::connectOptionsUrlToString(const QString &p_qsUrlQueryValue)
{
    // An empty value, or hex that decodes to no bytes, gives an empty string, which callers read
    // as "no options".
    if (p_qsUrlQueryValue.isEmpty())
        return QString();
    qDebug() << "Database::connectOptionsUrlToString: p_qsUrlQueryValue=" << p_qsUrlQueryValue;
    const QByteArray qbaCipher = QByteArray::fromHex(p_qsUrlQueryValue.toLatin1());
    if (qbaCipher.isEmpty())
        return QString();
    return QString::fromUtf8(decryptWithDefaultKey(qbaCipher));
}

QString Database::decodePassword(const QString &p_qsPassword)
{
    // A password whose hex decoding gives bytes is decrypted and the plain text used if non-empty.
    // Otherwise, as with a password that is not hex, the text passes through unchanged.
    const QByteArray qbaCipher = QByteArray::fromHex(p_qsPassword.toLatin1());
    if (qbaCipher.isEmpty())
        return p_qsPassword;
    const QByteArray qbaPlain = decryptWithDefaultKey(qbaCipher);
    return qbaPlain.isEmpty() ? p_qsPassword : QString::fromUtf8(qbaPlain);
}

QString Database::databaseNameForType(const QString &p_qsType, const QString &p_qsDatabaseName,
                                      const QString &p_qsRawHost, const QString &p_qsHost, int p_iPort)
{
    if (p_qsType == QLatin1String("access"))
        return QStringLiteral("DRIVER={Microsoft Access Driver (*.mdb)};FIL={MS Access};DBQ=%1").arg(p_qsDatabaseName);
    if (p_qsType == QLatin1String("msql"))
        return msqlConnectString(p_qsDatabaseName, p_qsRawHost, p_qsHost, p_iPort);
    if (p_qsType == QLatin1String("ibase")) {
        QString qsName = p_qsDatabaseName;
        // The same escapes as unescapeHostName(): ".colon." becomes a comma, not a colon.
        qsName.replace(QLatin1String(".backslash."), QLatin1String("\\"));
        qsName.replace(QLatin1String(".colon."), QLatin1String(","));
        return qsName;
    }
    return p_qsDatabaseName;
}

namespace {

QString pathWithoutSlash(const QUrl &p_url)
{
    // One leading slash is removed, so the path "/mydb" gives "mydb".
    QString qsPath = p_url.path(QUrl::FullyDecoded);
    if (qsPath.startsWith(QLatin1Char('/')))
        qsPath.remove(0, 1);
    return qsPath;
}

// What a connection takes from its URL before a tunnel may change it: the host as the URL writes
// it, the password as it stands.
Database::ConnectionSettings readUrlItems(const QUrl &p_url, const QString &p_qsDriver)
{
    Database::ConnectionSettings settings;
    settings.qsType = p_url.scheme();
    settings.qsDriver = p_qsDriver;
    settings.qsDatabaseName = pathWithoutSlash(p_url);
    settings.qsHost = p_url.host(QUrl::FullyDecoded);
    // QUrl gives -1 when the URL has no port.
    settings.iPort = p_url.port();
    const QUrlQuery query(p_url);
    // Only the exact value "true" asks for the tunnel.
    settings.bUseProxy = query.queryItemValue(QStringLiteral("proxy")) == QLatin1String("true");
    settings.qsProxyMode = query.queryItemValue(QStringLiteral("proxyMode"));
    settings.qsProxyConnection = query.queryItemValue(QStringLiteral("proxyConnection"));
    settings.qsConnectOptionsItem = query.queryItemValue(QStringLiteral("ConnectOptions"));
    // The raw query value stays in qsConnectOptionsItem; its decrypted text goes to
    // qsUrlConnectOptions.
    settings.qsUrlConnectOptions = Database::connectOptionsUrlToString(settings.qsConnectOptionsItem);
    settings.qsUserName = p_url.userName(QUrl::FullyDecoded);
    settings.qsPassword = p_url.password(QUrl::FullyDecoded);

    qDebug() << "Database::define(): bUseProxy=" << settings.bUseProxy << "m_bUseProxy=" << m_bUseProxy
             << "qsProxyMode=" << settings.qsProxyMode << "proxyConnection=" << settings.qsProxyConnection
             << "ConnectOptions=" << settings.qsConnectOptionsItem;
    return settings;
}

// The tunnel's local URL: its credentials and database where it has them, its host and port always.
void applyLocalUrl(Database::ConnectionSettings &p_settings, const QUrl &p_localUrl)
{
    const QString qsUserName = p_localUrl.userName(QUrl::FullyDecoded);
    if (!qsUserName.isEmpty())
        p_settings.qsUserName = qsUserName;
    const QString qsPassword = p_localUrl.password(QUrl::FullyDecoded);
    if (!qsPassword.isEmpty())
        p_settings.qsPassword = qsPassword;
    const QString qsDatabaseName = pathWithoutSlash(p_localUrl);
    if (!qsDatabaseName.isEmpty())
        p_settings.qsDatabaseName = qsDatabaseName;
    p_settings.qsHost = p_localUrl.host(QUrl::FullyDecoded);
    p_settings.iPort = p_localUrl.port();
    // Local options replace the URL's only when they decode to something non-empty.
    const QString qsOptions =
            Database::connectOptionsUrlToString(QUrlQuery(p_localUrl).queryItemValue(QStringLiteral("ConnectOptions")));
    if (!qsOptions.isEmpty())
        p_settings.qsUrlConnectOptions = qsOptions;
    qDebug() << "Database::define(): qsDatabaseHost" << p_settings.qsHost;
    qDebug() << "Database::define(): iDatabasePort" << p_settings.iPort;
}

// The host's escapes, the per-type rewriting and the password's decoding.
void finishSettings(Database::ConnectionSettings &p_settings)
{
    // The raw host is kept because the msql template puts the escaped form into $SERVER.
    const QString qsRawHost = p_settings.qsHost;
    p_settings.qsHost = unescapeHostName(qsRawHost);
    qDebug() << "Database::define(): qsDatabaseType" << p_settings.qsType;
    p_settings.qsDatabaseName = Database::databaseNameForType(p_settings.qsType, p_settings.qsDatabaseName, qsRawHost,
                                                              p_settings.qsHost, p_settings.iPort);
    if (p_settings.qsType == QLatin1String("ibase")) {
        // A user "alice.reader" becomes user "alice" with "ISC_DPB_SQL_ROLE_NAME=reader". Only the
        // first dot splits, so "a.b.c" gives role "b.c".
        const int iDot = p_settings.qsUserName.indexOf(QLatin1Char('.'));
        if (iDot >= 0) {
            p_settings.qsRoleOption = QStringLiteral("ISC_DPB_SQL_ROLE_NAME=") + p_settings.qsUserName.mid(iDot + 1);
            p_settings.qsUserName.truncate(iDot);
            qDebug() << "Database::define(): connection optios" << p_settings.qsRoleOption;
        }
    }
    p_settings.qsPassword = Database::decodePassword(p_settings.qsPassword);
}

// Under the Database mutex: the registered connection of the name, or a new one of the driver
// with the type's default options. Sets p_pbOpen when the registered one is open.
QSqlDatabase registeredOrNew(const QString &p_qsConnectionName, const QString &p_qsDriver, const QString &p_qsType,
                             bool *p_pbOpen)
{
    // p_pbOpen must not be null. Default connect options are set only on a newly added connection,
    // never on a registered one.
    if (QSqlDatabase::contains(p_qsConnectionName)) {
        QSqlDatabase db = QSqlDatabase::database(p_qsConnectionName, false);
        *p_pbOpen = db.isOpen();
        return db;
    }
    *p_pbOpen = false;
    QSqlDatabase db = QSqlDatabase::addDatabase(p_qsDriver, p_qsConnectionName);
    setConnectOptions(db, p_qsType);
    return db;
}

// The connection closes when the tunnel goes down, and the driver's reverse-port request reaches
// the tunnel. Only then does the tunnel leave for its pool thread: before, it could end and
// delete itself there while still being wired here.
void wireTunnel(const QSqlDatabase &p_db, SqlProxyClientSocket *p_pTunnel)
{
    // The helper has no parent and holds a copy of the connection handle; it deletes itself in
    // dbClose(), so it lives until the tunnel disconnects.
    auto *pHelper = new DatabaseHelper(p_db);
    QObject::connect(p_pTunnel, &SqlProxyClientSocket::disconnected, pHelper, &DatabaseHelper::dbClose);
    // The driver stays on this thread and the tunnel will not: the driver waits for the answer.
    QObject::connect(p_db.driver(), SIGNAL(reverseConnectionPort(uint16_t*,std::atomic_bool*)), p_pTunnel,
                     SLOT(reverseConnectionPort(uint16_t*,std::atomic_bool*)), Qt::BlockingQueuedConnection);
    SqlProxyClient::instance()->moveToPool(p_pTunnel);
}

} // namespace

Database::ConnectionSettings Database::connectionSettings(const QUrl &p_url)
{
    ConnectionSettings settings = readUrlItems(p_url, driverName(p_url.scheme()));
    finishSettings(settings);
    return settings;
}

QString Database::maskPassword(const QString &p_qsUrl)
{
    if (p_qsUrl.isEmpty())
        return QString();
    // Even a URL without a password comes back re-serialized by QUrl rather than as given.
    QUrl url = QUrl::fromEncoded(p_qsUrl.toUtf8(), QUrl::TolerantMode);
    if (!url.password(QUrl::FullyDecoded).isEmpty())
        url.setPassword(QStringLiteral("******"));
    return url.toString();
}

QString Database::loggableConnectionName(const QString &p_qsName)
{
    return maskLogSecrets(p_qsName);
}

QSqlDatabase Database::define(const QString &p_qsUrl, const QString &p_qsConnectionName)
{
    const QUrl url = QUrl::fromEncoded(p_qsUrl.toUtf8(), QUrl::TolerantMode);
    const QString qsType = url.scheme();
    const QString qsDriver = driverName(qsType);
    const QString qsLoggableName = loggableConnectionName(p_qsConnectionName);
    qDebug() << "Database::define(): qsQtDbType" << qsDriver;
    qDebug() << "Database::define(): libraryPaths=" << QCoreApplication::libraryPaths();
    qDebug() << "Database::define(): system path=" << qEnvironmentVariable("PATH");
    // An empty scheme registers nothing and returns an invalid connection.
    if (qsType.isEmpty()) {
        qDebug() << "Database::define(): empty database type";
        return QSqlDatabase();
    }

    QSqlDatabase db;
    {
        QMutexLocker locker(&s_databaseMutex);
        // An open registered connection is returned without rereading the URL, while a closed one
        // is configured again from it. A proxy-scheme name is not registered yet, because its
        // driver is known only from the tunnel.
        if (QSqlDatabase::contains(p_qsConnectionName)) {
            qDebug() << "Database::define(): already have connection name=" << qsLoggableName;
            db = QSqlDatabase::database(p_qsConnectionName, false);
            if (db.isOpen())
                return db;
        } else {
            qDebug() << "Database::define(): don't yet have connection name=" << qsLoggableName;
            if (!isProxyScheme(qsType)) {
                db = QSqlDatabase::addDatabase(qsDriver, p_qsConnectionName);
                setConnectOptions(db, qsType);
            }
        }
    }

    ConnectionSettings settings = readUrlItems(url, qsDriver);
    SqlProxyClientSocket *pTunnel = nullptr;
    // The mutex is released here, so opening the tunnel does not block other threads' look-ups.
    if (wantsTunnel(settings)) {
        QUrl localUrl;
        QString qsError;
        if (!SqlProxyClient::instance()->newConnection(p_qsConnectionName, url, QVariantMap(), localUrl, &qsError,
                                                       &pTunnel)) {
            qDebug() << "Database::define(): proxy connection failed";
            QMutexLocker locker(&s_databaseMutex);
            s_qsLastError = QStringLiteral("Proxy error: ") + qsError;
            return QSqlDatabase();
        }
        if (isProxyScheme(qsType)) {
            // The local URL's scheme becomes the real type, and the name is registered only now
            // with its driver. Another thread may have registered and opened the same name since
            // the mutex was released.
            settings.qsType = localUrl.scheme();
            settings.qsDriver = driverName(settings.qsType);
            bool bOpen = false;
            {
                QMutexLocker locker(&s_databaseMutex);
                db = registeredOrNew(p_qsConnectionName, settings.qsDriver, settings.qsType, &bOpen);
            }
            if (bOpen) {
                // Opened meanwhile under the same name: this tunnel has no driver to serve.
                delete pTunnel;
                return db;
            }
        }
        applyLocalUrl(settings, localUrl);
    } else if (isProxyScheme(qsType)) {
        return QSqlDatabase();
    }
    // This runs after applyLocalUrl(), so the tunnel's host is unescaped and its password decoded
    // too.
    finishSettings(settings);
    applySettings(db, settings);
    // By now a tunnel exists only for a URL that asked for it; the paths that returned early have
    // deleted it or never opened one.
    if (pTunnel) {
        // Without a driver nothing will ever use the tunnel, and it would hold its proxy
        // connection for good.
        if (db.isValid())
            wireTunnel(db, pTunnel);
        else
            delete pTunnel;
    }
    return db;
}

QSqlDatabase Database::open(const QString &p_qsUrl, const QString &p_qsConnectionName, bool *p_pbOk)
{
    const QString qsLoggableName = loggableConnectionName(p_qsConnectionName);
    // The URL is logged with its password masked and then passed through maskLogSecrets().
    qDebug() << "Database::open():" << loggableConnectionName(maskPassword(p_qsUrl)) << qsLoggableName;
    QSqlDatabase db = define(p_qsUrl, p_qsConnectionName);
    qDebug() << "Database::open():" << qsLoggableName << "is valid" << db.isValid() << "is open" << db.isOpen();
    bool bOk = false;
    // An invalid connection from define() leaves the last error untouched, so a proxy error stays
    // readable through lastError().
    if (db.isValid()) {
        {
            QMutexLocker locker(&s_databaseMutex);
            s_qsLastError.clear();
        }
        // An already open connection counts as success without being reopened.
        bOk = db.isOpen() || db.open();
        if (!bOk) {
            QMutexLocker locker(&s_databaseMutex);
            const QString qsError = db.lastError().text();
            s_qsLastError = qsError;
            qWarning() << "Database::open(): failed to connect to database" << qsLoggableName << ", error"
                       << qsError;
            // The name is unregistered on failure, so the next define() under it starts from a new
            // connection.
            QSqlDatabase::removeDatabase(p_qsConnectionName);
        }
    }
    if (p_pbOk)
        *p_pbOk = bOk;
    return db;
}

QSqlDatabase Database::openByUrl(const QString &p_qsUrl, bool *p_pbOk)
{
    // The connection name is the URL with its password masked, so the same URL reuses one
    // connection. Two URLs that differ only in a non-empty password share one name.
    return open(p_qsUrl, maskPassword(p_qsUrl), p_pbOk);
}

QString Database::lastError()
{
    QMutexLocker locker(&s_databaseMutex);
    return s_qsLastError;
}

void setConnectOptions(QSqlDatabase &p_db, const QString &p_qsType)
{
    // The connection's options are replaced only when the type has defaults; otherwise they are
    // left as they were.
    const QStringList qslOptions = Database::defaultConnectOptions(p_qsType);
    qDebug() << "::setConnectOptions():" << qslOptions;
    if (!qslOptions.isEmpty())
        p_db.setConnectOptions(qslOptions.join(QLatin1Char(';')));
}

QString unescapeHostName(const QString &p_qsHost)
{
    QString qsHost = p_qsHost;
    // The longer escape goes first, so "emptyhostname.backslash.INST" becomes "\INST" rather than
    // "emptyhostname\INST". "db1.colon.1433" becomes "db1,1433".
    qsHost.replace(QLatin1String("emptyhostname.backslash."), QLatin1String("\\"));
    qsHost.replace(QLatin1String(".backslash."), QLatin1String("\\"));
    qsHost.replace(QLatin1String(".colon."), QLatin1String(","));
    return qsHost;
}

DatabaseHelper::DatabaseHelper(const QSqlDatabase &p_db, QObject *p_pParent)
    : QObject(p_pParent)
    , m_db(p_db)
{
}

DatabaseHelper::~DatabaseHelper()
{
    qDebug() << "DatabaseHelper::~DatabaseHelper:";
}

void DatabaseHelper::dbClose()
{
    qDebug() << "DatabaseHelper::dbClose: begin" << Database::loggableConnectionName(m_db.connectionName());
    // Runs when the tunnel disconnects. The connection is closed and the helper deletes itself
    // later, so this happens once per helper.
    m_db.close();
    deleteLater();
    qDebug() << "DatabaseHelper::dbClose: end";
}
