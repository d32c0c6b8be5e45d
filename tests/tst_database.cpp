// Connection URLs and named connections: driver names, default connect options, escapes, the
// per-type connection strings of every database type (also those whose drivers are not installed
// here), the enciphered "ConnectOptions" item and passwords, the masked name, and real SQLite and
// PostgreSQL connections with reuse, failure and the last error text.

#include "database.h"
#include "kovsymetriccrypt.h"
#include "log.h"
#include "messagelog.h"
#include "postgresserver.h"
#include "testsupport.h"

#include <QPointer>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::ScopedEnvironment;

namespace {

QString hexOfCipher(const QString &p_qsText)
{
    return QString::fromLatin1(KOVSymetricCrypt::encrypt(p_qsText.toUtf8(), QByteArray()).toHex());
}

} // namespace

class TestDatabase : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void qtDbType_data();
    void qtDbType();
    void defaultConnectOptions_data();
    void defaultConnectOptions();
    void setConnectOptionsOnConnection();
    void unescapeHostName_data();
    void unescapeHostName();
    void connectionSettings_data();
    void connectionSettings();
    void connectOptionsItem();
    void connectOptionsItemThatDoesNotDecode_data();
    void connectOptionsItemThatDoesNotDecode();
    void passwordDecoding_data();
    void passwordDecoding();
    void maskPassword_data();
    void maskPassword();
    void openSqlite();
    void openReusesOpenConnection();
    void failedOpenFreesTheName();
    void closedConnectionIsReconfigured();
    void tunnelFailureIsReported();
    void proxyWithoutAlwaysConnectsDirectly();
    void emptyAndUnknownTypes();
    void secretsStayOutOfTheLog();
    void helperClosesConnection();

private:
    QString sqliteUrl(const QString &p_qsFile) const { return QStringLiteral("sqlite:///") + m_dir.filePath(p_qsFile); }

    QTemporaryDir m_dir;
};

void TestDatabase::initTestCase()
{
    QVERIFY(m_dir.isValid());
    g_qsProgram = QStringLiteral("spoolgrab");
    g_qsVersion = QStringLiteral("2.4.0");
    QVERIFY2(QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE")), "Qt's SQLite driver is not installed");
    QVERIFY2(QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")), "Qt's PostgreSQL driver is not installed");
}

void TestDatabase::qtDbType_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("driver");
    QTest::addColumn<bool>("warns");
    const QList<QPair<QString, QString>> table {
        { "access", "QODBC" },     { "oracle", "QOCI" },        { "zelto", "QZELTO" },
        { "odbc", "QODBC" },       { "msql", "QODBC" },         { "msql-odbc", "QODBC" },
        { "db2", "QDB2" },         { "ibase", "QIBASE" },       { "ibase-odbc", "QODBC" },
        { "mysql", "QMYSQL" },     { "postgresql", "QPSQL" },   { "postgresql-odbc", "QODBC" },
        { "sqlite", "QSQLITE" },   { "tds", "QTDS" },
    };
    for (const auto &row : table)
        QTest::newRow(qPrintable(row.first)) << row.first << row.second << false;
    QTest::newRow("kovfw") << "kovfw" << QString() << false;
    QTest::newRow("unknown") << "informix" << QString() << true;
    QTest::newRow("case-sensitive") << "SQLite" << QString() << true;
    QTest::newRow("prefix only") << "postgresqlx" << QString() << true;
}

void TestDatabase::qtDbType()
{
    QFETCH(QString, type);
    QFETCH(QString, driver);
    QFETCH(bool, warns);
    TestSupport::MessageLog capture;
    QCOMPARE(Database::qtDbType(type), driver);
    QCOMPARE(capture.text().contains(QStringLiteral("Database::qtDbType(): unknown type \"%1\"").arg(type)), warns);
}

void TestDatabase::defaultConnectOptions_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QByteArray>("prefetch");   // null: unset
    QTest::addColumn<QStringList>("options");
    const QString qsApp = QStringLiteral("APP=spoolgrab - 2.4.0 - %1").arg(QCoreApplication::applicationPid());
    const QStringList odbcTimeouts { "SQL_ATTR_LOGIN_TIMEOUT=5", "SQL_ATTR_CONNECTION_TIMEOUT=5", qsApp };
    QTest::newRow("postgresql") << "postgresql" << QByteArray() << QStringList { "connect_timeout=5" };
    QTest::newRow("postgresql-odbc") << "postgresql-odbc" << QByteArray() << QStringList { "connect_timeout=5" };
    QTest::newRow("postgresql prefix") << "postgresqlx" << QByteArray() << QStringList { "connect_timeout=5" };
    QTest::newRow("msql") << "msql" << QByteArray() << odbcTimeouts;
    QTest::newRow("msql-odbc") << "msql-odbc" << QByteArray() << odbcTimeouts;
    QTest::newRow("ibase") << "ibase" << QByteArray() << QStringList { "ISC_DPB_LC_CTYPE=UTF-8" };
    QTest::newRow("ibase-odbc") << "ibase-odbc" << QByteArray() << QStringList { "ISC_DPB_LC_CTYPE=UTF-8" };
    QTest::newRow("oracle unset") << "oracle" << QByteArray() << QStringList { "OCI_ATTR_PREFETCH_ROWS=1000" };
    QTest::newRow("oracle not a number") << "oracle" << QByteArray("many") << QStringList { "OCI_ATTR_PREFETCH_ROWS=1000" };
    QTest::newRow("oracle 250") << "oracle" << QByteArray("250") << QStringList { "OCI_ATTR_PREFETCH_ROWS=250" };
    QTest::newRow("oracle 0") << "oracle" << QByteArray("0") << QStringList { "OCI_ATTR_PREFETCH_ROWS=0" };
    QTest::newRow("zelto negative") << "zelto" << QByteArray("-5") << QStringList { "OCI_ATTR_PREFETCH_ROWS=-5" };
    for (const char *type : { "odbc", "access", "db2", "mysql", "sqlite", "tds", "kovfw", "informix", "MSQL" })
        QTest::newRow(type) << type << QByteArray() << QStringList();
}

void TestDatabase::defaultConnectOptions()
{
    QFETCH(QString, type);
    QFETCH(QByteArray, prefetch);
    QFETCH(QStringList, options);
    ScopedEnvironment environment("OCI_ATTR_PREFETCH_ROWS", prefetch);
    QCOMPARE(Database::defaultConnectOptions(type), options);
}

void TestDatabase::setConnectOptionsOnConnection()
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("options"));
    db.setConnectOptions(QStringLiteral("sslmode=disable"));
    setConnectOptions(db, QStringLiteral("postgresql"));
    QCOMPARE(db.connectOptions(), QStringLiteral("connect_timeout=5"));
    setConnectOptions(db, QStringLiteral("sqlite"));
    QCOMPARE(db.connectOptions(), QStringLiteral("connect_timeout=5"));   // no options: left as they are
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("options"));
}

void TestDatabase::unescapeHostName_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("unescaped");
    QTest::newRow("plain") << "db.example.org" << "db.example.org";
    QTest::newRow("instance") << "server.backslash.sqlexpress" << "server\\sqlexpress";
    QTest::newRow("instance only") << "emptyhostname.backslash.sqlexpress" << "\\sqlexpress";
    QTest::newRow("port") << "server.colon.1433" << "server,1433";
    QTest::newRow("every occurrence") << "a.backslash.b.backslash.c.colon.1.colon.2" << "a\\b\\c,1,2";
    QTest::newRow("case-sensitive") << "a.BACKSLASH.b.Colon.c" << "a.BACKSLASH.b.Colon.c";
}

void TestDatabase::unescapeHostName()
{
    QFETCH(QString, host);
    QFETCH(QString, unescaped);
    QCOMPARE(::unescapeHostName(host), unescaped);
}

void TestDatabase::connectionSettings_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("mssqlTemplate");   // KOV_MSSQL_CONNECT_STRING; null: unset
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("databaseName");
    QTest::addColumn<QString>("userName");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("roleOption");

    const QByteArray none;
    QTest::newRow("access") << "access:///C:/data/clients.mdb" << none << "access" << "QODBC"
                            << "DRIVER={Microsoft Access Driver (*.mdb)};FIL={MS Access};DBQ=C:/data/clients.mdb" << ""
                            << "" << -1 << "";
    QTest::newRow("msql without port") << "msql://sa@dbserver/sales" << none << "msql" << "QODBC"
                                       << "DRIVER={SQL Server};SERVER=dbserver,-1;DATABASE=sales" << "sa"
                                       << "dbserver" << -1 << "";
    QTest::newRow("msql in capitals") << "MSQL://sa@dbserver:1433/sales" << none << "msql" << "QODBC"
                                      << "DRIVER={SQL Server};SERVER=dbserver,1433;DATABASE=sales" << "sa"
                                      << "dbserver" << 1433 << "";
    QTest::newRow("msql instance") << "msql://sa@dbserver.backslash.sqlexpress:1433/sales" << none << "msql"
                                   << "QODBC" << "DRIVER={SQL Server};SERVER=dbserver\\sqlexpress;DATABASE=sales"
                                   << "sa" << "dbserver\\sqlexpress" << 1433 << "";
    QTest::newRow("msql local instance") << "msql://sa@emptyhostname.backslash.sqlexpress/sales" << none << "msql"
                                         << "QODBC" << "DRIVER={SQL Server};SERVER=\\sqlexpress;DATABASE=sales" << "sa"
                                         << "\\sqlexpress" << -1 << "";
    QTest::newRow("msql template") << "msql://sa@dbserver.backslash.sqlexpress:1433/sales"
                                   << QByteArray("Driver=$DRIVER;Server=$SERVER;Port=$PORT;Database=$DATABASE;$PORT")
                                   << "msql" << "QODBC"
                                   << "Driver={SQL Server};Server=dbserver.backslash.sqlexpress;Port=1433;"
                                      "Database=sales;1433"
                                   << "sa" << "dbserver\\sqlexpress" << 1433 << "";
    QTest::newRow("msql template without port") << "msql://sa@dbserver/sales" << QByteArray("S=$SERVER:$PORT")
                                                << "msql" << "QODBC" << "S=dbserver:-1" << "sa" << "dbserver" << -1
                                                << "";
    QTest::newRow("msql empty template") << "msql://sa@dbserver/sales" << QByteArray("") << "msql" << "QODBC"
                                         << "DRIVER={SQL Server};SERVER=dbserver,-1;DATABASE=sales" << "sa"
                                         << "dbserver" << -1 << "";
    QTest::newRow("msql-odbc") << "msql-odbc://sa@dbserver/sales" << QByteArray("S=$SERVER") << "msql-odbc"
                               << "QODBC" << "sales" << "sa" << "dbserver" << -1 << "";
    QTest::newRow("ibase role") << "ibase://john.sales.admin@fb.example:3050/data.backslash.x.colon.y.fdb" << none
                                << "ibase" << "QIBASE" << "data\\x,y.fdb" << "john" << "fb.example" << 3050
                                << "ISC_DPB_SQL_ROLE_NAME=sales.admin";
    QTest::newRow("ibase without role") << "ibase://sysdba@fb/employee.fdb" << none << "ibase" << "QIBASE"
                                        << "employee.fdb" << "sysdba" << "fb" << -1 << "";
    QTest::newRow("ibase-odbc") << "ibase-odbc://john.sales@fb/x.colon.y" << none << "ibase-odbc" << "QODBC"
                                << "x.colon.y" << "john.sales" << "fb" << -1 << "";
    QTest::newRow("oracle") << "oracle://scott@orahost:1521/orcl" << none << "oracle" << "QOCI" << "orcl" << "scott"
                            << "orahost" << 1521 << "";
    QTest::newRow("zelto") << "zelto://scott@orahost/orcl" << none << "zelto" << "QZELTO" << "orcl" << "scott"
                           << "orahost" << -1 << "";
    QTest::newRow("odbc") << "odbc://u@h/DSN.colon.x" << none << "odbc" << "QODBC" << "DSN.colon.x" << "u" << "h" << -1
                          << "";
    QTest::newRow("db2") << "db2://u@h:50000/sample" << none << "db2" << "QDB2" << "sample" << "u" << "h" << 50000 << "";
    QTest::newRow("mysql") << "mysql://u@h:3306/shop" << none << "mysql" << "QMYSQL" << "shop" << "u" << "h" << 3306
                           << "";
    QTest::newRow("postgresql") << "postgresql://u@h.colon.5/db" << none << "postgresql" << "QPSQL" << "db" << "u"
                                << "h,5" << -1 << "";
    QTest::newRow("postgresql-odbc") << "postgresql-odbc://u@h/db" << none << "postgresql-odbc" << "QODBC" << "db"
                                     << "u" << "h" << -1 << "";
    QTest::newRow("sqlite absolute") << "sqlite:////var/lib/kov/drafts.db" << none << "sqlite" << "QSQLITE"
                                     << "/var/lib/kov/drafts.db" << "" << "" << -1 << "";
    QTest::newRow("sqlite encoded") << "sqlite:////tmp/a%20b%23c.db" << none << "sqlite" << "QSQLITE"
                                    << "/tmp/a b#c.db" << "" << "" << -1 << "";
    QTest::newRow("tds") << "tds://sa@h/db" << none << "tds" << "QTDS" << "db" << "sa" << "h" << -1 << "";
    QTest::newRow("unknown") << "informix://u@h/db" << none << "informix" << "INFORMIX" << "db" << "u" << "h" << -1
                             << "";
    QTest::newRow("decoded user") << "mysql://us%40er%3Ax@h/db" << none << "mysql" << "QMYSQL" << "db" << "us@er:x"
                                  << "h" << -1 << "";
}

void TestDatabase::connectionSettings()
{
    QFETCH(QString, url);
    QFETCH(QByteArray, mssqlTemplate);
    ScopedEnvironment environment("KOV_MSSQL_CONNECT_STRING", mssqlTemplate);
    const Database::ConnectionSettings settings =
            Database::connectionSettings(QUrl::fromEncoded(url.toUtf8(), QUrl::TolerantMode));
    QTEST(settings.qsType, "type");
    QTEST(settings.qsDriver, "driver");
    QTEST(settings.qsDatabaseName, "databaseName");
    QTEST(settings.qsUserName, "userName");
    QTEST(settings.qsHost, "host");
    QTEST(settings.iPort, "port");
    QTEST(settings.qsRoleOption, "roleOption");
}

void TestDatabase::connectOptionsItem()
{
    const QMap<QString, QString> options { { "sslmode", "disable" }, { "application_name", "kov" } };
    const QMap<QString, QString> passwordOptions { { "sslpassword", "Key;Pass" } };
    const QString qsJoined = Database::joinConnectOptions(options, passwordOptions);
    QCOMPARE(qsJoined, QStringLiteral("application_name=kov;sslmode=disable;sslpassword=Key;Pass"));

    const QString qsItem = Database::connectOptionsToUrlString(options, passwordOptions);
    QCOMPARE(qsItem, Database::encryptToHex(qsJoined));
    QCOMPARE(qsItem, qsItem.toLower());
    QCOMPARE(QByteArray::fromHex(qsItem.toLatin1()),
             KOVSymetricCrypt::encrypt(qsJoined.toUtf8(), KOVSymetricCrypt::defaultKey()));
    QCOMPARE(Database::connectOptionsUrlToString(qsItem), qsJoined);
    QCOMPARE(Database::connectOptionsUrlToString(qsItem.toUpper()), qsJoined);   // hex in either case

    QCOMPARE(Database::connectOptionsToUrlString({}, {}), QString());
    QCOMPARE(Database::encryptToHex(QStringLiteral("čšž")), hexOfCipher(QStringLiteral("čšž")));
    QCOMPARE(Database::connectOptionsUrlToString(Database::encryptToHex(QStringLiteral("čšž"))), QStringLiteral("čšž"));
}

void TestDatabase::connectOptionsItemThatDoesNotDecode_data()
{
    QTest::addColumn<QString>("item");
    QTest::newRow("empty") << "";
    QTest::newRow("no hex digits") << "xyz";
    QTest::newRow("not cipher output") << "00112233445566";
    QTest::newRow("whole blocks, bad padding") << "00112233445566778899aabbccddeeff";
}

void TestDatabase::connectOptionsItemThatDoesNotDecode()
{
    QFETCH(QString, item);
    QCOMPARE(Database::connectOptionsUrlToString(item), QString());
}

void TestDatabase::passwordDecoding_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("decoded");
    QTest::newRow("cipher hex") << hexOfCipher(QStringLiteral("gęslo:@/%")) << "gęslo:@/%";
    QTest::newRow("cipher hex upper case") << hexOfCipher(QStringLiteral("Tajno")).toUpper() << "Tajno";
    QTest::newRow("plain") << "secret" << "secret";
    QTest::newRow("plain hex digits") << "cafe" << "cafe";
    QTest::newRow("no hex digits") << "ppp" << "ppp";
    QTest::newRow("empty") << "" << "";
}

void TestDatabase::passwordDecoding()
{
    QFETCH(QString, password);
    QTEST(Database::decodePassword(password), "decoded");
}

void TestDatabase::maskPassword_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("masked");
    QTest::newRow("empty") << "" << "";
    QTest::newRow("no password") << "PostgreSQL://u@DB/x" << "postgresql://u@db/x";
    QTest::newRow("password") << "postgresql://u:p%40x@h:5432/db?ConnectOptions=abcd&proxy=true"
                              << "postgresql://u:******@h:5432/db?ConnectOptions=abcd&proxy=true";
    QTest::newRow("cipher password") << "msql://sa:" + hexOfCipher("x") + "@h/db" << "msql://sa:******@h/db";
    QTest::newRow("sqlite file") << "sqlite:////tmp/a b.db" << "sqlite:////tmp/a b.db";
}

void TestDatabase::maskPassword()
{
    QFETCH(QString, url);
    QTEST(Database::maskPassword(url), "masked");
}

void TestDatabase::openSqlite()
{
    const QString qsUrl = sqliteUrl(QStringLiteral("open.db"));
    bool bOk = false;
    QSqlDatabase db = Database::openByUrl(qsUrl, &bOk);
    QVERIFY(bOk);
    QVERIFY(db.isOpen());
    QCOMPARE(db.connectionName(), Database::maskPassword(qsUrl));
    QCOMPARE(db.driverName(), QStringLiteral("QSQLITE"));
    QCOMPARE(db.databaseName(), m_dir.filePath(QStringLiteral("open.db")));
    QSqlQuery query(db);
    QVERIFY(query.exec(QStringLiteral("create table t (x integer)")));
    QVERIFY(QFile::exists(m_dir.filePath(QStringLiteral("open.db"))));
    QVERIFY(Database::lastError().isEmpty());
}

void TestDatabase::openReusesOpenConnection()
{
    const QString qsName = QStringLiteral("reused");
    bool bOk = false;
    QSqlDatabase first = Database::open(sqliteUrl(QStringLiteral("first.db")), qsName, &bOk);
    QVERIFY(bOk);
    QSqlQuery(first).exec(QStringLiteral("create table marker (x integer)"));
    TestSupport::MessageLog capture;
    QSqlDatabase second = Database::open(sqliteUrl(QStringLiteral("second.db")), qsName, &bOk);
    QVERIFY(bOk);
    QVERIFY(second.isOpen());
    QCOMPARE(second.databaseName(), m_dir.filePath(QStringLiteral("first.db")));   // unchanged, whatever the URL says
    QVERIFY(second.tables().contains(QStringLiteral("marker")));
    QVERIFY(capture.text().contains(QStringLiteral("Database::define(): already have connection name= \"reused\"")));
    QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("second.db"))));
}

void TestDatabase::failedOpenFreesTheName()
{
    const QString qsName = QStringLiteral("failing");
    bool bOk = true;
    TestSupport::MessageLog capture;
    QSqlDatabase db = Database::open(sqliteUrl(QStringLiteral("no/such/dir/x.db")), qsName, &bOk);
    QVERIFY(!bOk);
    QVERIFY(!db.isOpen());
    QVERIFY(!QSqlDatabase::contains(qsName));
    // The driver's text; the returned handle itself lost its driver when the name was removed.
    const QString qsError = Database::lastError();
    QVERIFY2(qsError.contains(QStringLiteral("unable to open database file")), qPrintable(qsError));
    QVERIFY(capture.text().contains(
            QStringLiteral("Database::open(): failed to connect to database \"failing\" , error \"%1\"").arg(qsError)));
    db = QSqlDatabase();

    // The name is free again: a new connection is registered, and success empties the last error.
    db = Database::open(sqliteUrl(QStringLiteral("now.db")), qsName, &bOk);
    QVERIFY(bOk);
    QCOMPARE(db.databaseName(), m_dir.filePath(QStringLiteral("now.db")));
    QVERIFY(Database::lastError().isEmpty());
    QVERIFY(capture.text().contains(QStringLiteral("Database::define(): don't yet have connection name= \"failing\"")));
}

void TestDatabase::closedConnectionIsReconfigured()
{
    const QString qsOptions = Database::connectOptionsToUrlString({ { "sslmode", "disable" } }, {});
    const QString qsUrl = QStringLiteral("postgresql://kov:%1@db.example:6543/drafts?ConnectOptions=%2")
                                  .arg(hexOfCipher(QStringLiteral("pass word")), qsOptions);
    QSqlDatabase db = Database::define(qsUrl, QStringLiteral("closed"));
    QVERIFY(db.isValid());
    QVERIFY(!db.isOpen());
    QCOMPARE(db.connectOptions(), QStringLiteral("sslmode=disable;connect_timeout=5"));
    QCOMPARE(db.databaseName(), QStringLiteral("drafts"));
    QCOMPARE(db.userName(), QStringLiteral("kov"));
    QCOMPARE(db.password(), QStringLiteral("pass word"));
    QCOMPARE(db.hostName(), QStringLiteral("db.example"));
    QCOMPARE(db.port(), 6543);

    // Registered and closed: configured again from the new URL, the options put in front again.
    db = Database::define(QStringLiteral("postgresql://other@db2.example/drafts2?ConnectOptions=") + qsOptions,
                          QStringLiteral("closed"));
    QCOMPARE(db.connectOptions(), QStringLiteral("sslmode=disable;sslmode=disable;connect_timeout=5"));
    QCOMPARE(db.userName(), QStringLiteral("other"));
    QCOMPARE(db.password(), QString());
    QCOMPARE(db.hostName(), QStringLiteral("db2.example"));
    QCOMPARE(db.port(), -1);
}

// A tunnel that cannot be opened: "Proxy error: " and the tunnel's text, nothing opened.
void TestDatabase::tunnelFailureIsReported()
{
    const QString qsProxy = QStringLiteral("proxy=true&proxyMode=always&proxyConnection=main&proxyHost=127.0.0.1"
                                           "&proxyPort=%1").arg(TestSupport::freePort());
    const QString qsName = QStringLiteral("tunnel");
    bool bOk = true;
    QTest::ignoreMessage(QtWarningMsg, "SqlProxyClientSocket::conectToHost(): connect failed: \"Connection refused\"");
    QTest::ignoreMessage(QtWarningMsg, "SqlProxyClientSocket::start(): failed to connect to host");
    QSqlDatabase db = Database::open(QStringLiteral("postgresql://u:p@h/db?") + qsProxy, qsName, &bOk);
    QVERIFY(!bOk);
    QVERIFY(!db.isValid());
    QCOMPARE(Database::lastError(), QStringLiteral("Proxy error: Connection refused"));
    QVERIFY(QSqlDatabase::contains(qsName));   // registered with its default options only
    const QSqlDatabase registered = QSqlDatabase::database(qsName, false);
    QCOMPARE(registered.connectOptions(), QStringLiteral("connect_timeout=5"));
    QCOMPARE(registered.hostName(), QString());

    QTest::ignoreMessage(QtWarningMsg, "SqlProxyClientSocket::conectToHost(): connect failed: \"Connection refused\"");
    QTest::ignoreMessage(QtWarningMsg, "SqlProxyClientSocket::start(): failed to connect to host");
    db = Database::open(QStringLiteral("kovfw://u:p@h/db?") + qsProxy, QStringLiteral("kovfw1"), &bOk);
    QVERIFY(!bOk);
    QCOMPARE(Database::lastError(), QStringLiteral("Proxy error: Connection refused"));
    QVERIFY(!QSqlDatabase::contains(QStringLiteral("kovfw1")));

    // "kovfw" without a tunnel: an invalid connection, nothing registered.
    db = Database::open(QStringLiteral("kovfw://u:p@h/db"), QStringLiteral("kovfw2"), &bOk);
    QVERIFY(!bOk);
    QVERIFY(!db.isValid());
    QVERIFY(!QSqlDatabase::contains(QStringLiteral("kovfw2")));
}

void TestDatabase::proxyWithoutAlwaysConnectsDirectly()
{
    bool bOk = false;
    QSqlDatabase db = Database::openByUrl(sqliteUrl(QStringLiteral("direct.db")) + QStringLiteral("?proxy=true&proxyMode=auto"),
                                          &bOk);
    QVERIFY(bOk);
    QVERIFY(db.isOpen());
    QVERIFY(Database::lastError().isEmpty());
}

void TestDatabase::emptyAndUnknownTypes()
{
    // A failure first, so that the untouched last error text can be seen.
    bool bOk = true;
    Database::open(sqliteUrl(QStringLiteral("missing/x.db")), QStringLiteral("setsError"), &bOk);
    QVERIFY(!bOk);
    const QString qsError = Database::lastError();
    QVERIFY(!qsError.isEmpty());

    TestSupport::MessageLog capture;
    QSqlDatabase db = Database::open(QStringLiteral("//host/db"), QStringLiteral("empty"), &bOk);
    QVERIFY(!bOk);
    QVERIFY(!db.isValid());
    QVERIFY(!QSqlDatabase::contains(QStringLiteral("empty")));
    QVERIFY(capture.text().contains(QStringLiteral("Database::define(): empty database type")));

    db = Database::open(QStringLiteral("informix://u@h/db"), QStringLiteral("unknown"), &bOk);
    QVERIFY(!bOk);
    QVERIFY(!db.isValid());
    QCOMPARE(db.driverName(), QStringLiteral("INFORMIX"));
    QVERIFY(QSqlDatabase::contains(QStringLiteral("unknown")));
    QCOMPARE(capture.text().count(QStringLiteral("Database::qtDbType(): unknown type \"informix\"")), 1);
    QCOMPARE(Database::lastError(), qsError);
}

void TestDatabase::secretsStayOutOfTheLog()
{
    const QString qsPassword = QStringLiteral("Pa55-word-in-url");
    const QString qsOptionSecret = QStringLiteral("Option-secret-42");
    const QString qsOptions =
            Database::connectOptionsToUrlString({ { "sslmode", "disable" } }, { { "sslpassword", qsOptionSecret } });
    // Nothing listens on the port: the open fails and logs its error.
    const QString qsUrl = QStringLiteral("postgresql://kov:%1@127.0.0.1:%2/db?ConnectOptions=%3")
                                  .arg(hexOfCipher(qsPassword))
                                  .arg(1)
                                  .arg(qsOptions);
    TestSupport::MessageLog capture;
    bool bOk = true;
    QSqlDatabase db = Database::openByUrl(qsUrl, &bOk);
    QVERIFY(!bOk);
    QVERIFY(!QSqlDatabase::contains(Database::maskPassword(qsUrl)));
    const QString qsLog = capture.text();
    QVERIFY(qsLog.contains(QStringLiteral("postgresql://kov:******@127.0.0.1:1/db")));
    QVERIFY(qsLog.contains(QStringLiteral("ConnectOptions= \"%1\"").arg(qsOptions)));
    QVERIFY(qsLog.contains(QStringLiteral("Database::open(): failed to connect to database")));
    QVERIFY2(!qsLog.contains(qsPassword), qPrintable(qsLog));
    QVERIFY2(!qsLog.contains(qsOptionSecret), qPrintable(qsLog));
    QVERIFY(!qsLog.contains(QStringLiteral("sslmode=disable")));
    QVERIFY(!qsLog.contains(hexOfCipher(qsPassword)));
}

void TestDatabase::helperClosesConnection()
{
    bool bOk = false;
    QSqlDatabase db = Database::open(sqliteUrl(QStringLiteral("helper.db")), QStringLiteral("helper"), &bOk);
    QVERIFY(bOk);
    QPointer<DatabaseHelper> helper = new DatabaseHelper(db);
    TestSupport::MessageLog capture;
    QVERIFY(QMetaObject::invokeMethod(helper, "dbClose"));
    QVERIFY(!db.isOpen());
    QVERIFY(QSqlDatabase::contains(QStringLiteral("helper")));   // closed, still registered
    QVERIFY(helper);                                             // deleted later, by the event loop
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!helper);
    const QString qsLog = capture.text();
    QVERIFY(qsLog.contains(QStringLiteral("DatabaseHelper::dbClose: begin \"helper\"")));
    QVERIFY(qsLog.contains(QStringLiteral("DatabaseHelper::dbClose: end")));
    QVERIFY(qsLog.contains(QStringLiteral("DatabaseHelper::~DatabaseHelper:")));

    // A closed registered connection opens again from its URL.
    db = Database::open(sqliteUrl(QStringLiteral("helper.db")), QStringLiteral("helper"), &bOk);
    QVERIFY(bOk);
    QVERIFY(db.isOpen());
}

QTEST_GUILESS_MAIN(TestDatabase)
#include "tst_database.moc"
