// The SQL proxy tunnel against the proxy stand-in and a real PostgreSQL server: a proxy URL opens
// the database through the tunnel, the request and the login the stand-in saw, the local URL
// the tunnel hands out, the local ports, who may use the local port, data that arrives before
// the driver, how a tunnel ends, the manager's thread rule, the driver's reverse-port request and
// the secrets kept out of the log.

#include "database.h"
#include "kovsymetriccrypt.h"
#include "log.h"
#include "messagelog.h"
#include "reversetestdriver.h"
#include "sqlproxyclient.h"
#include "sqlproxyclientsocket.h"
#include "sqlproxyclientwebsocket.h"
#include "sqlproxytunnelsupport.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUrlQuery>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <memory>

using TestSupport::MessageLog;
using namespace TunnelTest;
using QStringMap = QMap<QString, QString>;
Q_DECLARE_METATYPE(QStringMap)

namespace {

const char *const s_pLocalPortVariable = "KOV_PROXY_CLIENT_LOCAL_PORT";
const int s_iPortRange = 128;

bool portIsFree(int p_iPort)
{
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost, quint16(p_iPort));
}

// The first of s_iPortRange free ports below the range the system hands out by itself.
int choosePortBase()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int iBase = 20000 + int(QRandomGenerator::global()->bounded(10000 - s_iPortRange));
        bool bFree = true;
        for (int i = 0; i < s_iPortRange && bFree; ++i)
            bFree = portIsFree(iBase + i);
        if (bFree)
            return iBase;
    }
    return 0;
}

// The first free port from p_iPort up.
int firstFreeFrom(int p_iPort)
{
    while (p_iPort < 65535 && !portIsFree(p_iPort))
        ++p_iPort;
    return p_iPort;
}

// What the --child-ports run prints for a first port of p_iFirst, as firstLocalPort's rows
// expect it: "value+1" when p_iFirst is held, "error" when no port is left.
QString expectedChildPorts(const QString &p_qsExpected, int p_iFirst)
{
    if (p_qsExpected == QLatin1String("error"))
        return QStringLiteral("error=The bound address is already in use");
    if (p_qsExpected == QLatin1String("value, then none left"))
        return QStringLiteral("port=%1\nerror=no local port is left for the tunnel: every port up to 65535 has been "
                              "taken").arg(p_iFirst);
    const int iPort1 = firstFreeFrom(p_qsExpected == QLatin1String("value+1") ? p_iFirst + 1 : p_iFirst);
    return QStringLiteral("port=%1\nport=%2").arg(iPort1).arg(firstFreeFrom(iPort1 + 1));
}

QJsonObject jsonObject(const QString &p_qsJson)
{
    return QJsonDocument::fromJson(p_qsJson.toUtf8()).object();
}

QString queryValue(QSqlDatabase &p_db, const QString &p_qsSql)
{
    QSqlQuery query(p_db);
    if (!query.exec(p_qsSql) || !query.next())
        return QStringLiteral("error: ") + query.lastError().text();
    return query.value(0).toString();
}

// The thread that logged a line starting with the prefix.
QThread *s_pLoggingThread = nullptr;
QString s_qsLinePrefix;
QtMessageHandler s_previousHandler = nullptr;

void threadRecorder(QtMsgType p_type, const QMessageLogContext &p_context, const QString &p_qsMessage)
{
    if (p_qsMessage.startsWith(s_qsLinePrefix))
        s_pLoggingThread = QThread::currentThread();
    if (p_type != QtDebugMsg)
        s_previousHandler(p_type, p_context, p_qsMessage);
}

// Child mode: opens two tunnels through the URL in SPOOLGRAB_TEST_URL and prints their ports.
int runChildPorts()
{
    const QUrl url = QUrl::fromEncoded(qgetenv("SPOOLGRAB_TEST_URL"));
    for (int i = 0; i < 2; ++i) {
        QUrl localUrl;
        QString qsError;
        SqlProxyClientSocket *pTunnel = nullptr;
        if (!SqlProxyClient::instance()->newConnection(QStringLiteral("child"), url, localUrl, &qsError, &pTunnel)) {
            std::printf("error=%s\n", qPrintable(qsError));
            return 0;
        }
        std::printf("port=%d\n", localUrl.port());
        delete pTunnel;
    }
    return 0;
}

// Child mode: the application object has ended (and the manager's pool with it) before a tunnel
// is asked for.
int runChildAfterApplication(int p_iArgc, char *p_argv[])
{
    {
        QCoreApplication app(p_iArgc, p_argv);
        SqlProxyClient::instance();
    }
    QUrl localUrl;
    QString qsError;
    const bool bOk = SqlProxyClient::instance()->newConnection(
            QStringLiteral("late"), QUrl::fromEncoded(qgetenv("SPOOLGRAB_TEST_URL")), localUrl, &qsError);
    std::printf("ok=%d error=%s\n", bOk ? 1 : 0, qPrintable(qsError));
    return 0;
}

} // namespace

class TestSqlProxyTunnel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void happyPath_data();
    void happyPath();
    void loginMessage_data();
    void loginMessage();
    void localUrl_data();
    void localUrl();
    void reverseFeature_data();
    void reverseFeature();
    void localPorts();
    void firstLocalPort_data();
    void firstLocalPort();
    void refusedPeers();
    void earlyDataBeyondTheBound();
    void endings_data();
    void endings();
    void driverNotAvailable();
    void offThreadRefused();
    void afterTheApplication();
    void reversePortRequest();
    void secretsStayOutOfTheLog();

private:
    // A tunnel of newConnection() still on this thread; the local URL in p_pLocalUrl.
    SqlProxyClientSocket *openTunnel(const QString &p_qsTag, QUrl *p_pLocalUrl = nullptr,
                                     const QVariantMap &p_params = QVariantMap(),
                                     const QMap<QString, QString> &p_items = {});
    QJsonObject lastSession(const QString &p_qsState);

    ProxyBed m_bed;
};

void TestSqlProxyTunnel::initTestCase()
{
    QVERIFY2(QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")), "Qt's PostgreSQL driver is not installed");
    QVERIFY2(m_bed.start(), qPrintable(m_bed.errorString()));
    // Made here, on the test's thread.
    QVERIFY(SqlProxyClient::instance());
    ReverseTestDriver::registerDriver();
}

void TestSqlProxyTunnel::init()
{
    QVERIFY(m_bed.peer().reset());
}

SqlProxyClientSocket *TestSqlProxyTunnel::openTunnel(const QString &p_qsTag, QUrl *p_pLocalUrl,
                                                     const QVariantMap &p_params,
                                                     const QMap<QString, QString> &p_items)
{
    QUrl localUrl;
    QString qsError;
    SqlProxyClientSocket *pTunnel = nullptr;
    const bool bOk = SqlProxyClient::instance()->newConnection(p_qsTag, m_bed.url(p_qsTag, p_items), p_params,
                                                              localUrl, &qsError, &pTunnel);
    if (!bOk)
        qWarning() << "openTunnel:" << qsError;
    if (p_pLocalUrl)
        *p_pLocalUrl = localUrl;
    return bOk ? pTunnel : nullptr;
}

QJsonObject TestSqlProxyTunnel::lastSession(const QString &p_qsState)
{
    return m_bed.peer().waitForSession(m_bed.peer().sessionCount() - 1, p_qsState);
}

void TestSqlProxyTunnel::happyPath_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("deflate");
    QTest::newRow("kovfw") << "kovfw" << true;
    QTest::newRow("kovfw without deflate") << "kovfw" << false;
    // The URL's own credentials and database give way to the reply's.
    QTest::newRow("postgresql") << "postgresql" << true;
}

void TestSqlProxyTunnel::happyPath()
{
    QFETCH(QString, type);
    QFETCH(bool, deflate);
    QVERIFY(m_bed.peer().set({ { "deflate", deflate } }));
    const QString qsTag = QStringLiteral("happy-") + QTest::currentDataTag();
    const QString qsUrl = m_bed.urlText(qsTag, {}, type);
    const int iSession = m_bed.peer().sessionCount();

    bool bOk = false;
    QSqlDatabase db = Database::openByUrl(qsUrl, &bOk);
    QVERIFY2(bOk, qPrintable(Database::lastError() + db.lastError().text()));
    QVERIFY(Database::lastError().isEmpty());
    QCOMPARE(queryValue(db, QStringLiteral("select current_database()")), s_qsDbName);
    QCOMPARE(queryValue(db, QStringLiteral("select current_user")), s_qsDbUser);
    QCOMPARE(queryValue(db, QStringLiteral("select current_setting('application_name')")), s_qsApplicationName);
    QCOMPARE(db.hostName(), QStringLiteral("127.0.0.1"));
    QCOMPARE(db.driverName(), QStringLiteral("QPSQL"));
    // The reply's options first, then the type's default options.
    QCOMPARE(db.connectOptions(), QStringLiteral("application_name=%1;sslpassword=%2;connect_timeout=5")
                                          .arg(s_qsApplicationName, s_qsOptionSecret));

    const QJsonObject session = m_bed.peer().waitForSession(iSession, QStringLiteral("pump"));
    QVERIFY(!session.isEmpty());
    QVERIFY2(session.value("failed_checks").toArray().isEmpty(), QJsonDocument(session).toJson().constData());
    QCOMPARE(session.value("listener").toString(),
             SqlProxyClient::instance()->useSsl() ? QStringLiteral("tls") : QStringLiteral("plain"));
    QCOMPARE(session.value("deflate").toBool(), deflate);
    const QJsonObject frames = session.value("client_frames").toObject();
    QCOMPARE(frames.value("binary").toInt(), 0);
    QCOMPARE(frames.value("unmasked").toInt(), 0);
    QCOMPARE(frames.value("close").toInt(), 0);
    QCOMPARE(frames.value("rsv1").toInt() > 0, deflate);

    // Open already: the same connection, no second tunnel.
    QSqlDatabase again = Database::openByUrl(qsUrl, &bOk);
    QVERIFY(bOk);
    QVERIFY(again.isOpen());
    QCOMPARE(again.connectionName(), db.connectionName());
    QCOMPARE(m_bed.peer().sessionCount(), iSession + 1);
    QCOMPARE(queryValue(again, QStringLiteral("select 40 + 2")), QStringLiteral("42"));
    db.close();
}

void TestSqlProxyTunnel::loginMessage_data()
{
    QTest::addColumn<QVariantMap>("params");
    QTest::addColumn<QStringMap>("items");
    QTest::addColumn<QString>("expectedPath");
    QTest::addColumn<QString>("password");   // the proxy password the stand-in expects

    QTest::newRow("as configured") << QVariantMap() << QStringMap() << "/_kov_dms_sqlproxy_" << s_qsProxyPassword;
    QTest::newRow("no proxyPath asks for /") << QVariantMap() << QStringMap { { "proxyPath", "" } } << "/"
                                             << s_qsProxyPassword;
    QTest::newRow("no proxyPassword answers the challenge alone")
            << QVariantMap() << QStringMap { { "proxyPassword", "" } } << "/_kov_dms_sqlproxy_" << QString();
    QTest::newRow("extra entries, ours win")
            << QVariantMap { { "client", "kov" }, { "username", "intruder" } } << QStringMap()
            << "/_kov_dms_sqlproxy_" << s_qsProxyPassword;
}

void TestSqlProxyTunnel::loginMessage()
{
    QFETCH(QVariantMap, params);
    QFETCH(QStringMap, items);
    QFETCH(QString, expectedPath);
    QFETCH(QString, password);
    QVERIFY(m_bed.peer().set({ { "path", expectedPath }, { "proxy_password", password } }));
    const int iSession = m_bed.peer().sessionCount();
    std::unique_ptr<SqlProxyClientSocket> tunnel(openTunnel(QStringLiteral("login"), nullptr, params, items));
    QVERIFY(tunnel);
    const QJsonObject session = m_bed.peer().waitForSession(iSession, QStringLiteral("pump"));
    QVERIFY2(session.value("failed_checks").toArray().isEmpty(), QJsonDocument(session).toJson().constData());
    QCOMPARE(session.value("request_line").toString(), QStringLiteral("GET %1 HTTP/1.1").arg(expectedPath));

    QStringList qslFields;
    for (const QJsonValue &field : session.value("fields").toArray())
        qslFields << field.toArray().at(0).toString();
    QCOMPARE(qslFields, (QStringList { "Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                       "Sec-WebSocket-Extensions", "Sec-WebSocket-Protocol", "DOKARTASqlProxy",
                                       "DOKARTASqlProxyConnection" }));
    const QJsonObject timeAndProgram = session.value("checks").toObject().value("time_program").toObject();
    QCOMPARE(timeAndProgram.value("value").toObject().value("program").toString(),
             QCoreApplication::arguments().first());

    const QJsonObject login = session.value("login").toObject();
    QVariantMap expected = params;
    expected.insert(QStringLiteral("connection"), s_qsConnection);
    expected.insert(QStringLiteral("username"), s_qsLoginUser);
    expected.insert(QStringLiteral("database"), s_qsLoginDatabase);
    expected.insert(QStringLiteral("proxypassword"), challengeAnswer(session.value("challenge").toString(), password));
    QCOMPARE(login.toVariantMap(), expected);
}

void TestSqlProxyTunnel::localUrl_data()
{
    QTest::addColumn<QJsonObject>("changes");   // to the reply's detail; a null value removes a key
    QTest::addColumn<QString>("login");         // the stand-in's login variant
    QTest::addColumn<QString>("urlPassword");   // of the database URL
    QTest::addColumn<QString>("expected");      // the local URL; %1 the local port, %2 the password hex

    const QString qsOptions = QStringLiteral("ConnectOptions=")
            + Database::connectOptionsToUrlString({ { "application_name", s_qsApplicationName } },
                                                  { { "sslpassword", s_qsOptionSecret } });
    QTest::newRow("postgresql") << QJsonObject() << "ok" << ""
                                << "postgresql://proxyuser:%2@127.0.0.1:%1/proxydb?" + qsOptions;
    QTest::newRow("without passwordEncrypted keeps the URL's password")
            << QJsonObject { { "plainDbParams", QJsonValue() }, { "passwordDbParams", QJsonValue() } } << "no-password"
            << "url-pw" << "postgresql://proxyuser:url-pw@127.0.0.1:%1/proxydb";
    QTest::newRow("database name with a blank")
            << QJsonObject { { "dbName", "sales 2024" }, { "plainDbParams", QJsonValue() },
                             { "passwordDbParams", QJsonValue() } }
            << "ok" << "" << "postgresql://proxyuser:%2@127.0.0.1:%1/sales%202024";
    QTest::newRow("empty type and name keep the URL's")
            << QJsonObject { { "dbType", "" }, { "dbName", "" }, { "username", "" }, { "plainDbParams", QJsonValue() },
                             { "passwordDbParams", QJsonValue() } }
            << "ok" << "" << "kovfw://dokarta:%2@127.0.0.1:%1/sales";
    auto descriptor = [](const QString &p_qsConnectData) {
        return QStringLiteral("(DESCRIPTION=(ADDRESS_LIST=(ADDRESS=(PROTOCOL=TCP)(HOST=127.0.0.1)(PORT=%1)))"
                              "(CONNECT_DATA=(")
                + p_qsConnectData + QStringLiteral(")))");
    };
    const QJsonObject noParams { { "plainDbParams", QJsonValue() }, { "passwordDbParams", QJsonValue() } };
    auto oracle = [&](const QString &p_qsType, const QString &p_qsHost) {
        QJsonObject changes = noParams;
        changes.insert(QStringLiteral("dbType"), p_qsType);
        changes.insert(QStringLiteral("host"), p_qsHost);
        return changes;
    };
    QTest::newRow("oracle service name") << oracle("oracle", "orasrv.backslash.SERVICE_NAME.sales") << "ok" << ""
                                         << "oracle://proxyuser:%2@127.0.0.1:%1/"
                                                    + descriptor("SERVICE_NAME=sales");
    QTest::newRow("oracle sid in small letters") << oracle("oracle", "orasrv.backslash.sid.ORCL") << "ok" << ""
                                                 << "oracle://proxyuser:%2@127.0.0.1:%1/"
                                                            + descriptor("SID=ORCL");
    QTest::newRow("zelto instance") << oracle("zelto", "orasrv.backslash.XE") << "ok" << ""
                                    << "zelto://proxyuser:%2@127.0.0.1:%1/" + descriptor("SID=XE");
    QTest::newRow("oracle without an instance") << oracle("oracle", "orasrv") << "ok" << ""
                                                << "oracle://proxyuser:%2@127.0.0.1:%1/"
                                                           + descriptor("SID=");
}

void TestSqlProxyTunnel::localUrl()
{
    QFETCH(QJsonObject, changes);
    QFETCH(QString, login);
    QFETCH(QString, urlPassword);
    QFETCH(QString, expected);
    QJsonObject detail = ProxyBed::detail();
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it) {
        if (it.value().isNull())
            detail.remove(it.key());
        else
            detail.insert(it.key(), it.value());
    }
    QVERIFY(m_bed.peer().set({ { "detail", detail }, { "login", login } }));
    QUrl url = m_bed.url(QStringLiteral("local-url"));
    if (!urlPassword.isEmpty())
        url.setPassword(urlPassword);
    QUrl localUrl;
    SqlProxyClientSocket *pTunnel = nullptr;
    QVERIFY(SqlProxyClient::instance()->newConnection(QStringLiteral("local-url"), url, localUrl, nullptr, &pTunnel));
    std::unique_ptr<SqlProxyClientSocket> tunnel(pTunnel);
    QVERIFY(localUrl.isValid());
    const QString qsSession = lastSession(QStringLiteral("pump")).value("reply").toString();
    const QByteArray qbaCipher = QByteArray::fromBase64(
            jsonObject(qsSession).value("connection").toObject().value("passwordEncrypted").toString().toLatin1());
    QCOMPARE(localUrl.toString(QUrl::FullyEncoded),
             expected.arg(localUrl.port()).arg(QString::fromLatin1(qbaCipher.toHex())));
    // The driver's side decodes what the URL carries.
    if (!qbaCipher.isEmpty())
        QCOMPARE(Database::decodePassword(localUrl.password()), s_qsDbPassword);
    QVERIFY(!localUrl.toString().contains(s_qsDbPassword));
}

void TestSqlProxyTunnel::reverseFeature_data()
{
    QTest::addColumn<QJsonValue>("features");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("reverse") << QJsonValue("reverse") << true;
    QTest::newRow("in capitals, in a list") << QJsonValue("bulk, REVERSE") << true;
    QTest::newRow("another word") << QJsonValue("reversed") << false;
    QTest::newRow("no field") << QJsonValue() << false;
}

void TestSqlProxyTunnel::reverseFeature()
{
    QFETCH(QJsonValue, features);
    QFETCH(bool, enabled);
    QVERIFY(m_bed.peer().set({ { "features", features } }));
    std::unique_ptr<SqlProxyClientSocket> tunnel(openTunnel(QStringLiteral("reverse")));
    QVERIFY(tunnel);
    auto *pEndpoint = tunnel->findChild<SqlProxyClientWebSocket *>();
    QVERIFY(pEndpoint);
    QCOMPARE(pEndpoint->isReverseEnabled(), enabled);
}

// Tunnels take the ports one after another; a port another program holds is passed over, and
// twenty tunnels carry their own database sessions at once.
void TestSqlProxyTunnel::localPorts()
{
    QUrl localUrl;
    std::unique_ptr<SqlProxyClientSocket> first(openTunnel(QStringLiteral("ports"), &localUrl));
    QVERIFY(first);
    const int iFirst = localUrl.port();
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::LocalHost, quint16(iFirst + 2)));

    QList<QSqlDatabase> databases;
    QList<int> ports { iFirst };
    for (int i = 0; i < 20; ++i) {
        bool bOk = false;
        QSqlDatabase db = Database::openByUrl(m_bed.urlText(QStringLiteral("ports-%1").arg(i)), &bOk);
        QVERIFY2(bOk, qPrintable(Database::lastError() + db.lastError().text()));
        databases << db;
        ports << db.port();
    }
    QCOMPARE(ports.at(1), iFirst + 1);
    QCOMPARE(ports.at(2), iFirst + 3);   // iFirst + 2 is held
    for (int i = 3; i < ports.size(); ++i)
        QCOMPARE(ports.at(i), ports.at(i - 1) + 1);
    for (int i = 0; i < databases.size(); ++i)
        QCOMPARE(queryValue(databases[i], QStringLiteral("select %1 * 2").arg(i)), QString::number(i * 2));
    for (QSqlDatabase &db : databases)
        db.close();
}

void TestSqlProxyTunnel::firstLocalPort_data()
{
    QTest::addColumn<QByteArray>("value");    // null: unset; "free" / "held": a port found here
    QTest::addColumn<QString>("expected");    // "default" = the default port, or "value", "value+1", "error"

    QTest::newRow("unset") << QByteArray() << "default";
    QTest::newRow("empty") << QByteArray("") << "default";
    QTest::newRow("not a number") << QByteArray("5x") << "default";
    QTest::newRow("zero") << QByteArray("0") << "default";
    QTest::newRow("negative") << QByteArray("-5") << "default";
    QTest::newRow("above the last port") << QByteArray("70000") << "default";
    QTest::newRow("a free port") << QByteArray("free") << "value";
    QTest::newRow("a port held by another") << QByteArray("held") << "value+1";
    QTest::newRow("65535 held") << QByteArray("65535") << "error";
    QTest::newRow("65535 free") << QByteArray("65535 free") << "value, then none left";
}

void TestSqlProxyTunnel::firstLocalPort()
{
    QFETCH(QByteArray, value);
    QFETCH(QString, expected);
    QTcpServer held;
    QByteArray qbaValue = value;
    int iFirst = 55555;
    if (value == "free" || value == "held") {
        iFirst = choosePortBase();
        QVERIFY(iFirst > 0);
        qbaValue = QByteArray::number(iFirst);
        if (value == "held")
            QVERIFY(held.listen(QHostAddress::LocalHost, quint16(iFirst)));
    } else if (value == "65535") {
        // Held by us or by someone else: taken either way.
        held.listen(QHostAddress::LocalHost, 65535);
        QVERIFY(!portIsFree(65535));
    } else if (value == "65535 free") {
        // Another test program may hold it for a moment.
        iFirst = 65535;
        qbaValue = QByteArray::number(iFirst);
        QVERIFY(TestSupport::spinUntil([] { return portIsFree(65535); }, 20000));
    }
    // The child's program path is its own.
    QVERIFY(m_bed.peer().set({ { "program", QJsonValue() } }));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QString::fromLatin1(s_pLocalPortVariable));
    if (!qbaValue.isNull())
        environment.insert(QString::fromLatin1(s_pLocalPortVariable), QString::fromLatin1(qbaValue));
    environment.insert(QStringLiteral("SPOOLGRAB_TEST_URL"), m_bed.urlText(QStringLiteral("child-ports")));
    // The default first port lies where the system hands out ports for outgoing connections: a
    // run counts only when the free ports were the same before and after it.
    QString qsOutput;
    QString qsExpected;
    for (int attempt = 0; attempt < 5; ++attempt) {
        qsExpected = expectedChildPorts(expected, iFirst);
        const TestSupport::ProgramRun run =
                TestSupport::runProgram(QCoreApplication::applicationFilePath(), { "--child-ports" }, environment);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 0);
        qsOutput = QString::fromLocal8Bit(run.standardOutput).trimmed();
        if (expectedChildPorts(expected, iFirst) == qsExpected)
            break;
    }
    QCOMPARE(qsOutput, qsExpected);
}

// Only this process's own first client is served: another process's connection and a second
// connection of ours are closed without a byte, and the session goes on.
void TestSqlProxyTunnel::refusedPeers()
{
    const QByteArray qbaEarly("greeting before the driver connects");
    QVERIFY(m_bed.peer().set({ { "target", "echo" }, { "early", QString::fromLatin1(qbaEarly.toBase64()) } }));
    QUrl localUrl;
    SqlProxyClientSocket *pTunnel = openTunnel(QStringLiteral("refused"), &localUrl);
    QVERIFY(pTunnel);
    const int iSession = m_bed.peer().sessionCount() - 1;
    QVERIFY(SqlProxyClient::instance()->moveToPool(pTunnel));
    const quint16 iPort = quint16(localUrl.port());
    // Let the early bytes reach the tunnel first.
    QVERIFY(!m_bed.peer().waitForSession(iSession, QStringLiteral("pump")).isEmpty());
    QTest::qWait(200);

    MessageLog log(MessageLog::PassOn::AllButDebug);
    const QString qsScript = QStringLiteral(
            "import socket, sys\n"
            "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
            "s.settimeout(5)\n"
            "n = 0\n"
            "try:\n"
            "    while True:\n"
            "        c = s.recv(65536)\n"
            "        if not c: break\n"
            "        n += len(c)\n"
            "    print('closed', n)\n"
            "except socket.timeout:\n"
            "    print('timeout', n)\n");
    QTest::ignoreMessage(QtWarningMsg, "SqlProxyClientSocket::newConnection(): not allowed!");
    const TestSupport::ProgramRun other = TestSupport::runProgram(
            Peers::systemPython(), { "-c", qsScript, QString::number(iPort) }, QProcessEnvironment::systemEnvironment());
    QCOMPARE(QString::fromLatin1(other.standardOutput).trimmed(), QStringLiteral("closed 0"));
    QVERIFY(log.contains(QtWarningMsg, QStringLiteral("SqlProxyClientSocket::newConnection(): not allowed!")));

    QTcpSocket driver;
    driver.connectToHost(QHostAddress::LocalHost, iPort);
    QVERIFY(driver.waitForConnected(5000));
    QCOMPARE(readFor(driver, qbaEarly.size(), 5000), qbaEarly);

    QTest::ignoreMessage(QtWarningMsg, "SqlProxyClientSocket::newConnection(): a database client is attached already, "
                                       "refused");
    QTcpSocket second;
    second.connectToHost(QHostAddress::LocalHost, iPort);
    QVERIFY(second.waitForConnected(5000));
    second.write("spliced into the stream");
    QVERIFY(TestSupport::spinUntil([&] { return second.state() == QAbstractSocket::UnconnectedState; }, 5000));
    QCOMPARE(second.readAll(), QByteArray());

    driver.write("echo me");
    QCOMPARE(readFor(driver, 7, 5000), QByteArray("echo me"));
    const QJsonObject session = m_bed.peer().waitForSession(iSession, QStringLiteral("pump"));
    QCOMPARE(session.value("from_client").toObject().value("bytes").toInt(), 7);
    QCOMPARE(session.value("state").toString(), QStringLiteral("pump"));
    driver.close();
    QVERIFY(!m_bed.peer().waitForSession(iSession, QStringLiteral("ended")).isEmpty());
}

// More than the tunnel keeps for a driver that has not come: the tunnel closes rather than
// hand on a stream with a hole.
void TestSqlProxyTunnel::earlyDataBeyondTheBound()
{
    const QByteArray qbaEarly(5 * 1024 * 1024, 'e');
    QVERIFY(m_bed.peer().set({ { "target", "echo" }, { "early", QString::fromLatin1(qbaEarly.toBase64()) },
                               { "chunks", QJsonArray { 65536, 65536 } } }));
    MessageLog log(MessageLog::PassOn::AllButDebug);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^SqlProxyClientSocket::newClientMessage\\(\\): the proxy "
                                                          "sent more than 4194304 bytes before the database client "
                                                          "connected, the tunnel closes$"));
    QUrl localUrl;
    SqlProxyClientSocket *pTunnel = openTunnel(QStringLiteral("overflow"), &localUrl);
    if (!pTunnel) {
        // The bytes came with the reply: the set-up itself ends.
        QVERIFY(log.contains(QStringLiteral("the tunnel closes")));
        return;
    }
    const int iSession = m_bed.peer().sessionCount() - 1;
    QVERIFY(SqlProxyClient::instance()->moveToPool(pTunnel));
    const QJsonObject ended = m_bed.peer().waitForSession(iSession, QStringLiteral("ended"));
    QVERIFY(!ended.isEmpty());
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, quint16(localUrl.port()));
    QVERIFY(!late.waitForConnected(2000) || readFor(late, 1, 1000).isEmpty());
}

void TestSqlProxyTunnel::endings_data()
{
    QTest::addColumn<QString>("how");   // "database": the database closes; else how the stand-in ends it
    QTest::newRow("database closes") << "database";
    QTest::newRow("proxy closes (TLS: and waits for our close)") << "tcp";
    QTest::newRow("proxy drops the connection") << "abort";
    QTest::newRow("proxy sends Close") << "close";
}

void TestSqlProxyTunnel::endings()
{
    QFETCH(QString, how);
    const int iSession = m_bed.peer().sessionCount();
    bool bOk = false;
    QSqlDatabase db = Database::openByUrl(m_bed.urlText(QStringLiteral("ending-") + how), &bOk);
    QVERIFY2(bOk, qPrintable(Database::lastError()));
    QCOMPARE(queryValue(db, QStringLiteral("select 1")), QStringLiteral("1"));
    QVERIFY(!m_bed.peer().waitForSession(iSession, QStringLiteral("pump")).isEmpty());

    if (how == QLatin1String("database")) {
        const double dClosedAt = QDateTime::currentMSecsSinceEpoch() / 1000.0;
        db.close();
        const QJsonObject session = m_bed.peer().waitForSession(iSession, QStringLiteral("ended"), 5);
        QVERIFY(!session.isEmpty());
        const double dDelay = session.value("ended_at").toDouble() - dClosedAt;
        QVERIFY2(dDelay < 1.0, qPrintable(QString::number(dDelay)));
        return;
    }
    QElapsedTimer timer;
    timer.start();
    QVERIFY(m_bed.peer().control({ { "cmd", "drop" }, { "index", iSession }, { "how", how } }).value("ok").toBool());
    // The stand-in waits 0.2 s after its Close frame.
    const int iLimitMs = how == QLatin1String("close") ? 1200 : 1000;
    QVERIFY(TestSupport::spinUntil([&] { return !db.isOpen(); }, 5000));
    QVERIFY2(timer.elapsed() < iLimitMs, qPrintable(QString::number(timer.elapsed())));
    if (how == QLatin1String("close")) {
        // The tunnel's answering Close reached the stand-in before the connection closed.
        const QJsonObject session = m_bed.peer().waitForSession(iSession, QStringLiteral("ended"));
        QCOMPARE(session.value("client_close").toString(),
                 QString::fromLatin1(QByteArray("\x03\xe9going away").toBase64()));
    }
    // Closed, still registered: the next open reconnects through a new tunnel.
    QVERIFY(QSqlDatabase::contains(db.connectionName()));
    QSqlDatabase reopened = Database::openByUrl(m_bed.urlText(QStringLiteral("ending-") + how), &bOk);
    QVERIFY2(bOk, qPrintable(Database::lastError()));
    QCOMPARE(queryValue(reopened, QStringLiteral("select 2")), QStringLiteral("2"));
    QCOMPARE(m_bed.peer().sessionCount(), iSession + 2);
    reopened.close();
}

// The proxy names a database type whose driver is not there: the connection is invalid, and the
// tunnel ends at once instead of holding its proxy connection with nobody to use it.
void TestSqlProxyTunnel::driverNotAvailable()
{
    QJsonObject detail = ProxyBed::detail();
    detail.insert(QStringLiteral("dbType"), QStringLiteral("nosuchdb"));
    QVERIFY(m_bed.peer().set({ { "detail", detail } }));
    const int iSession = m_bed.peer().sessionCount();
    MessageLog log;
    bool bOk = true;
    QSqlDatabase db = Database::openByUrl(m_bed.urlText(QStringLiteral("no-driver")), &bOk);
    QVERIFY(!bOk);
    QVERIFY(!db.isValid());
    QVERIFY(log.contains(QtWarningMsg, QStringLiteral("Database::qtDbType(): unknown type \"nosuchdb\"")));
    const QJsonObject session = m_bed.peer().waitForSession(iSession, QStringLiteral("ended"), 5);
    QVERIFY(!session.isEmpty());
    QCOMPARE(session.value("state").toString(), QStringLiteral("ended"));
}

void TestSqlProxyTunnel::offThreadRefused()
{
    const QString qsExpected = QStringLiteral("the SQL proxy tunnel can only be opened on the thread that made the "
                                              "SQL proxy manager");
    const int iSessions = m_bed.peer().sessionCount();
    QString qsError;
    bool bOk = true;
    QString qsLastError;
    QTest::ignoreMessage(QtWarningMsg, "SqlProxyClient::newConnection(): called on another thread than the manager's, "
                                       "refused");
    QTest::ignoreMessage(QtWarningMsg, "SqlProxyClient::newConnection(): called on another thread than the manager's, "
                                       "refused");
    std::unique_ptr<QThread> thread(QThread::create([&] {
        QUrl localUrl;
        bOk = SqlProxyClient::instance()->newConnection(QStringLiteral("off"), m_bed.url(QStringLiteral("off")),
                                                         localUrl, &qsError);
        bool bOpened = true;
        Database::openByUrl(m_bed.urlText(QStringLiteral("off-db")), &bOpened);
        qsLastError = Database::lastError();
    }));
    thread->start();
    QVERIFY(thread->wait(20000));
    QVERIFY(!bOk);
    QCOMPARE(qsError, qsExpected);
    QCOMPARE(qsLastError, QStringLiteral("Proxy error: ") + qsExpected);
    QCOMPARE(m_bed.peer().sessionCount(), iSessions);
}

void TestSqlProxyTunnel::afterTheApplication()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("SPOOLGRAB_TEST_URL"), m_bed.urlText(QStringLiteral("after")));
    const int iSessions = m_bed.peer().sessionCount();
    const TestSupport::ProgramRun run = TestSupport::runProgram(QCoreApplication::applicationFilePath(),
                                                                { "--child-after-application" }, environment);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(QString::fromLocal8Bit(run.standardOutput).trimmed(),
             QStringLiteral("ok=0 error=the SQL proxy manager has shut down"));
    QVERIFY(run.standardError.contains("SqlProxyClient::newConnection(): the manager has shut down, refused"));
    QCOMPARE(m_bed.peer().sessionCount(), iSessions);
}

// The driver's request reaches the tunnel on the tunnel's own thread and waits for the answer.
void TestSqlProxyTunnel::reversePortRequest()
{
    QJsonObject detail = ProxyBed::detail();
    detail.insert(QStringLiteral("dbType"), QStringLiteral("revtest"));
    QVERIFY(m_bed.peer().set({ { "detail", detail }, { "target", "echo" } }));
    const int iSession = m_bed.peer().sessionCount();
    const QString qsUrl = m_bed.urlText(QStringLiteral("reverse-port"));
    QTest::ignoreMessage(QtWarningMsg, "Database::qtDbType(): unknown type \"revtest\"");
    QSqlDatabase db = Database::define(qsUrl, Database::maskPassword(qsUrl));
    QCOMPARE(db.driverName(), QStringLiteral("REVTEST"));
    ReverseTestDriver *pDriver = ReverseTestDriver::of(db);
    QVERIFY(pDriver);
    QVERIFY(db.open());

    s_qsLinePrefix = QStringLiteral("SqlProxyClientSocket::reverseConnectionPort: begin");
    s_pLoggingThread = nullptr;
    s_previousHandler = qInstallMessageHandler(threadRecorder);
    bool bDone = false;
    const quint16 iPort = pDriver->requestReversePort(TestSupport::freePort(), &bDone);
    qInstallMessageHandler(s_previousHandler);
    // The stand-in agrees to the port the driver wants.
    QVERIFY(bDone);
    QVERIFY(iPort != 0);
    QVERIFY(pDriver->listening());
    QVERIFY(s_pLoggingThread);
    QVERIFY(s_pLoggingThread != QThread::currentThread());

    // The helper closes the connection when the tunnel goes down.
    QVERIFY(m_bed.peer().control({ { "cmd", "drop" }, { "index", iSession } }).value("ok").toBool());
    QVERIFY(TestSupport::spinUntil([&] { return !db.isOpen(); }, 5000));
    // The driver and its thread go now, not after the application.
    const QString qsName = db.connectionName();
    db = QSqlDatabase();
    TestSupport::spinUntil([] { return false; }, 100);
    QSqlDatabase::removeDatabase(qsName);
}

// Every secret of the set-up and of the database stays out of the program's log file, with every
// debug switch on (the test runs a second time so); connection names show "proxyPassword" masked,
// also in the framework's own warning about a connection removed while in use.
void TestSqlProxyTunnel::secretsStayOutOfTheLog()
{
    const QString qsLogFile = m_bed.dir() + QStringLiteral("/secrets.log");
    const QtMessageHandler previous = qInstallMessageHandler(nullptr);
    QVERIFY(openLogFile(qsLogFile, false));
    struct Restore {
        QtMessageHandler handler;
        ~Restore()
        {
            openLogFile(QString(), false);
            qInstallMessageHandler(handler);
        }
    } restore { previous };
    const int iSession = m_bed.peer().sessionCount();
    const QString qsUrl = m_bed.urlText(QStringLiteral("secrets"));
    bool bOk = false;
    QSqlDatabase db = Database::openByUrl(qsUrl, &bOk);
    QVERIFY2(bOk, qPrintable(Database::lastError()));
    QCOMPARE(queryValue(db, QStringLiteral("select 'x'")), QStringLiteral("x"));
    db.close();
    const QJsonObject session = m_bed.peer().waitForSession(iSession, QStringLiteral("ended"));

    // A database password that PostgreSQL refuses, through the tunnel.
    QJsonObject detail = ProxyBed::detail();
    const QString qsWrongPassword = QStringLiteral("Wrong-db-pw-13");
    detail.insert(QStringLiteral("password"), qsWrongPassword);
    QVERIFY(m_bed.peer().set({ { "detail", detail } }));
    const QString qsWrongUrl = m_bed.urlText(QStringLiteral("secrets-wrong"));
    QSqlDatabase refused = Database::openByUrl(qsWrongUrl, &bOk);
    QVERIFY(!bOk);
    QVERIFY2(Database::lastError().contains(QStringLiteral("password authentication failed for user \"%1\"")
                                                    .arg(s_qsDbUser)),
             qPrintable(Database::lastError()));
    QVERIFY(!QSqlDatabase::contains(Database::maskPassword(qsWrongUrl)));

    const QStringList qslLines = QString::fromLocal8Bit(TestSupport::readFile(qsLogFile)).split(QLatin1Char('\n'));
    const QString qsLog = qslLines.join(QLatin1Char('\n'));
    const QByteArray qbaCipher = QByteArray::fromBase64(jsonObject(session.value("reply").toString())
                                                                .value("connection")
                                                                .toObject()
                                                                .value("passwordEncrypted")
                                                                .toString()
                                                                .toLatin1());
    QVERIFY(!qbaCipher.isEmpty());
    const QStringList qslSecrets { s_qsProxyPassword,
                                   ProxyBed::hexOfCipher(s_qsProxyPassword),
                                   session.value("login").toObject().value("proxypassword").toString(),
                                   s_qsDbPassword,
                                   qsWrongPassword,
                                   QString::fromLatin1(qbaCipher.toBase64()),
                                   QString::fromLatin1(qbaCipher.toHex()),
                                   s_qsOptionSecret,
                                   QStringLiteral("sslpassword=") };
    for (const QString &qsSecret : qslSecrets) {
        const QStringList qslFound = qslLines.filter(qsSecret);
        QVERIFY2(qslFound.isEmpty(), qPrintable(qsSecret + QStringLiteral(" in: ") + qslFound.value(0)));
    }
    QVERIFY(qsLog.contains(QStringLiteral("proxyPassword=******")));
    QVERIFY(qsLog.contains(QStringLiteral("SqlProxyClient::newConnection(): begin:")));
    QVERIFY(qsLog.contains(QStringLiteral("Database::open(): failed to connect to database")));
    QVERIFY(!qslLines.filter(QStringLiteral("removeDatabase")).filter(QStringLiteral("proxyPassword=******")).isEmpty());
    // With the switch on, the pumped data is logged by size and digest.
    QCOMPARE(qsLog.contains(QStringLiteral("SqlProxyClientSocket::readServerSocket(): size=")), g_bDebugSqlProxyClient);
    QCOMPARE(qsLog.contains(QStringLiteral("SqlProxyClientSocket::newClientMessage(): size=")), g_bDebugSqlProxyClient);
}

int main(int argc, char *argv[])
{
    if (argc == 2 && qstrcmp(argv[1], "--child-after-application") == 0)
        return runChildAfterApplication(argc, argv);
    QCoreApplication app(argc, argv);
    if (argc == 2 && qstrcmp(argv[1], "--child-ports") == 0)
        return runChildPorts();
    // Tunnels of this program count up from ports of their own (CTest names a block for each run).
    const int iBase = qEnvironmentVariableIsSet(s_pLocalPortVariable) ? 0 : choosePortBase();
    if (iBase > 0)
        qputenv(s_pLocalPortVariable, QByteArray::number(iBase));
    TestSqlProxyTunnel test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sqlproxytunnel.moc"
