// How a tunnel's set-up fails, through Database::openByUrl against the proxy stand-in: every TLS
// variant, a refused connection, a silent proxy, refused and broken handshake answers, failed
// logins and missing replies, each with its "Proxy error: ..." text and its warning; the
// variants that must still succeed; and the certificate pins and the user's trust.

#include "database.h"
#include "messagelog.h"
#include "sqlproxyclient.h"
#include "sqlproxyclientsocket.h"
#include "sqlproxytunnelsupport.h"
#include "testsupport.h"

#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

using TestSupport::MessageLog;
using TestSupport::ScopedEnvironment;
using namespace TunnelTest;
using QStringMap = QMap<QString, QString>;
// Registers the map type so it can serve as a QTest data column.
Q_DECLARE_METATYPE(QStringMap)

namespace {

// The starts of the warnings the tunnel logs at each stage of its set-up. Rows pass them as the
// warning expected for a failure.
const QString s_qsHandshakeFailed = QStringLiteral("SqlProxyClientSocket::conectToHost(): \"websocket handshake failed");
const QString s_qsNoReply = QStringLiteral("SqlProxyClientSocket::conectToHost(): failed to get connect message "
                                           "(timeout), close socket");
const QString s_qsCheckFailed = QStringLiteral("SqlProxyClientSocket::conectToHost(): check header data failed");
const QString s_qsTlsFailed = QStringLiteral("SqlProxyClientSocket::conectToHost(): connect failed");

} // namespace

class TestSqlProxyFailures : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void failures_data();
    void failures();
    void pins_data();
    void pins();
    void firstPinStays();
    void userTrust_data();
    void userTrust();
    void trustReachesHeldTunnel();

private:
    // Opens the tag's URL; the last error text, empty on success (then the connection answered).
    QString open(const QString &p_qsTag, const QStringMap &p_items = QStringMap());

    ProxyBed m_bed;
};

void TestSqlProxyFailures::initTestCase()
{
    // The bed's errorString explains a failed start.
    QVERIFY2(m_bed.start(), qPrintable(m_bed.errorString()));
    // Creates the manager, with its pool threads, before any URL is opened.
    QVERIFY(SqlProxyClient::instance());
}

void TestSqlProxyFailures::init()
{
    QVERIFY(m_bed.peer().reset());
}

QString TestSqlProxyFailures::open(const QString &p_qsTag, const QStringMap &p_items)
{
    // The tag and the items both go into the URL text, so different tags or items give different
    // URLs.
    const QString qsUrl = m_bed.urlText(p_qsTag, p_items);
    bool bOk = false;
    QSqlDatabase db = Database::openByUrl(qsUrl, &bOk);
    // Database::lastError carries the "Proxy error: ..." texts and is preferred. The driver's own
    // error gets a "failed: " prefix so the two sources cannot be mistaken for each other.
    if (!bOk)
        return Database::lastError().isEmpty() ? QStringLiteral("failed: ") + db.lastError().text()
                                               : Database::lastError();
    QSqlQuery query(db);
    const bool bAnswered = query.exec(QStringLiteral("select current_user")) && query.next()
            && query.value(0).toString() == s_qsDbUser;
    db.close();
    return bAnswered ? QString() : QStringLiteral("no answer: ") + query.lastError().text();
}

void TestSqlProxyFailures::failures_data()
{
    QTest::addColumn<QJsonObject>("settings");   // for the stand-in
    QTest::addColumn<QStringMap>("items");       // of the URL
    QTest::addColumn<bool>("withCa");            // the trusted-CA setting names the test CA
    QTest::addColumn<QString>("error");          // the last error text; empty: the database opens
    QTest::addColumn<QString>("warning");        // a warning the failure logs

    const QString qsProxy = QStringLiteral("Proxy error: ");
    const QString qsHandshake = qsProxy + QStringLiteral("websocket handshake failed ( %1 )");
    const QJsonObject none;
    const QStringMap noItems;

    // freePort gives a port that nothing listens on, so the TCP connect is refused. This row's
    // warning carries the quoted socket error after the prefix.
    QTest::newRow("refused") << none << QStringMap { { "proxyPort", QString::number(TestSupport::freePort()) } }
                             << true << qsProxy + "Connection refused" << s_qsTlsFailed + ": \"Connection refused\"";
    QTest::newRow("host name mismatch") << QJsonObject { { "cert", "wrong-host" } } << noItems << true
                                        << qsProxy + "The host name did not match any of the valid hosts for this "
                                                     "certificate"
                                        << s_qsTlsFailed;
    QTest::newRow("expired") << QJsonObject { { "cert", "expired" } } << noItems << true
                             << qsProxy + "The certificate has expired" << s_qsTlsFailed;
    QTest::newRow("self-signed") << QJsonObject { { "cert", "self-signed" } } << noItems << true
                                 << qsProxy + "The certificate is self-signed, and untrusted" << s_qsTlsFailed;
    QTest::newRow("another CA") << QJsonObject { { "cert", "other-ca" } } << noItems << true
                                << qsProxy + "The issuer certificate of a locally looked up certificate could not be "
                                             "found"
                                << s_qsTlsFailed;
    // This gives the same error as "another CA". Without the setting the test CA is not trusted,
    // even though SSL_CERT_FILE names it in failures().
    QTest::newRow("no trusted CA setting") << none << noItems << false
                                           << qsProxy + "The issuer certificate of a locally looked up certificate "
                                                        "could not be found"
                                           << s_qsTlsFailed;
    // The only flaw of this certificate is its purpose, and the tunnel opens anyway.
    QTest::newRow("only the purpose is wrong") << QJsonObject { { "cert", "client-auth-only" } } << noItems << true
                                               << QString() << QString();
    QTest::newRow("no TLS handshake") << QJsonObject { { "answer", "silent-tls" } } << noItems << true
                                      << qsProxy + "Network operation timed out" << s_qsTlsFailed;
    // TLS completes but no HTTP answer comes, so the time-out is reported by the WebSocket
    // handshake instead.
    QTest::newRow("no answer") << QJsonObject { { "answer", "silent" } } << noItems << true
                               << qsHandshake.arg("Network operation timed out") << s_qsHandshakeFailed;
    QTest::newRow("403") << QJsonObject { { "answer", "status403" } } << noItems << true
                         << qsHandshake.arg("Unknown error") << s_qsHandshakeFailed;
    QTest::newRow("wrong Accept") << QJsonObject { { "answer", "wrong-accept" } } << noItems << true
                                  << qsHandshake.arg("Unknown error") << s_qsHandshakeFailed;
    QTest::newRow("HTTP/1.0") << QJsonObject { { "answer", "http10" } } << noItems << true
                              << qsHandshake.arg("Unknown error") << s_qsHandshakeFailed;
    QTest::newRow("closed without an answer") << QJsonObject { { "answer", "close" } } << noItems << true
                                              << qsHandshake.arg("The TLS/SSL connection has been closed")
                                              << s_qsHandshakeFailed;
    QTest::newRow("client_max_window_bits=8")
            << QJsonObject { { "extension_params", ";client_max_window_bits=8" } } << noItems << true
            << qsHandshake.arg("Unknown error")
            << "WebSocketPerMessageDeflate::parse: cannot compress with client_max_window_bits= 8";
    // A head that arrives in two reads must still be accepted.
    QTest::newRow("answer in two pieces") << QJsonObject { { "answer", "split-head" } } << noItems << true << QString()
                                          << QString();
    QTest::newRow("status false with a text")
            << QJsonObject { { "login", "status-false" }, { "error_text", "Povezava ni dovoljena" } } << noItems
            << true << qsProxy + "Povezava ni dovoljena" << s_qsCheckFailed;
    // With no error text, the error is the bare prefix.
    QTest::newRow("status false without a text") << QJsonObject { { "login", "status-false-no-error" } } << noItems
                                                 << true << qsProxy << s_qsCheckFailed;
    QTest::newRow("reply not JSON") << QJsonObject { { "login", "not-json" } } << noItems << true << qsProxy
                                    << s_qsCheckFailed;
    // A status given as the text "true" counts as success.
    QTest::newRow("status the text true") << QJsonObject { { "login", "status-text" } } << noItems << true
                                          << QString() << QString();
    // The password travels in the URL as the hex of its cipher, so a wrong one reaches the login
    // and is refused there.
    QTest::newRow("wrong proxy password") << none << QStringMap { { "proxyPassword", ProxyBed::hexOfCipher("nope") } }
                                          << true << qsProxy + "login refused" << s_qsCheckFailed;
    // Closing the socket and never replying end in the same time-out text.
    QTest::newRow("closed instead of a reply") << QJsonObject { { "login", "close" } } << noItems << true
                                               << qsProxy + "failed to get connect message (timeout)" << s_qsNoReply;
    QTest::newRow("no reply") << QJsonObject { { "login", "no-reply" } } << noItems << true
                              << qsProxy + "failed to get connect message (timeout)" << s_qsNoReply;
}

void TestSqlProxyFailures::failures()
{
    QFETCH(QJsonObject, settings);
    QFETCH(QStringMap, items);
    QFETCH(bool, withCa);
    QFETCH(QString, error);
    QFETCH(QString, warning);
    QVERIFY(m_bed.peer().set(settings));
    // Without the CA row, the variable gets an empty value and names no file.
    const ScopedEnvironment ca(SqlProxyClient::trustedCaVariable(),
                               withCa ? m_bed.dir().toLocal8Bit() + "/ca.pem" : QByteArray());
    // The system's store plays no part, even when it would hold the CA.
    const ScopedEnvironment systemStore("SSL_CERT_FILE", m_bed.dir().toLocal8Bit() + "/ca.pem");
    // Each row gets its own tag, and so a URL no other row has opened.
    const QString qsTag = QStringLiteral("failure-") + QTest::currentDataTag();
    MessageLog log;
    QCOMPARE(open(qsTag, items), error);
    // Success rows end here; they log no failure warnings.
    if (error.isEmpty())
        return;
    QVERIFY2(log.contains(QtWarningMsg, warning), qPrintable(log.texts(QtWarningMsg).join('\n')));
    // Every failure also logs that start() could not connect, besides the warning of its stage.
    QVERIFY(log.contains(QtWarningMsg, QStringLiteral("SqlProxyClientSocket::start(): failed to connect to host")));
    // Nothing is registered for a failed "kovfw" tunnel.
    QVERIFY(!QSqlDatabase::contains(Database::maskPassword(m_bed.urlText(qsTag, items))));
}

void TestSqlProxyFailures::pins_data()
{
    QTest::addColumn<QString>("served");   // the stand-in's certificate
    QTest::addColumn<QString>("pinned");   // the certificate in "proxyServerCert"; empty: a text with none
    QTest::addColumn<QString>("error");

    // A pinned certificate passes whatever its flaw: wrong host, expiry, self-signing or a foreign
    // issuer.
    QTest::newRow("host name mismatch") << "wrong-host" << "wrong-host" << QString();
    QTest::newRow("expired") << "expired" << "expired" << QString();
    QTest::newRow("self-signed") << "self-signed" << "self-signed" << QString();
    QTest::newRow("another CA") << "other-ca" << "other-ca" << QString();
    // The served certificate is not the pinned one, so ordinary verification runs and its expiry
    // is reported.
    QTest::newRow("another certificate") << "expired" << "good" << "Proxy error: The certificate has expired";
    QTest::newRow("no certificate in the text") << "self-signed" << QString()
                                                << "Proxy error: The certificate is self-signed, and untrusted";
}

// A pinned certificate passes whatever its errors; another one does not.
void TestSqlProxyFailures::pins()
{
    QFETCH(QString, served);
    QFETCH(QString, pinned);
    QFETCH(QString, error);
    QVERIFY(m_bed.peer().set({ { "cert", served } }));
    // Text that starts like PEM but holds no certificate pins the digest of nothing, which matches
    // no served certificate. The self-signed error is then reported as usual.
    const QString qsPem = pinned.isEmpty() ? QStringLiteral("-----BEGIN CERTIFICATE-----\nbroken\n") : m_bed.pem(pinned);
    MessageLog log;
    QCOMPARE(open(QStringLiteral("pin-") + QTest::currentDataTag(), { { "proxyServerCert", qsPem } }), error);
}

// The first certificate named for a proxy stays pinned, whatever a later URL names.
void TestSqlProxyFailures::firstPinStays()
{
    QVERIFY(m_bed.peer().set({ { "cert", "expired" } }));
    MessageLog log;
    const QString qsTag = QStringLiteral("first-pin");
    // The first URL pins expired, so the open succeeds despite the expiry.
    QCOMPARE(open(qsTag, { { "proxyServerCert", m_bed.pem("expired") } }), QString());
    // Same proxy id, another connection name.
    QCOMPARE(open(qsTag, { { "proxyServerCert", m_bed.pem("good") }, { "proxyConnection", s_qsConnection } }),
             QString());
    QVERIFY(m_bed.peer().set({ { "connection", "other" } }));
    QCOMPARE(open(qsTag, { { "proxyServerCert", m_bed.pem("good") }, { "proxyConnection", "other" } }), QString());
}

void TestSqlProxyFailures::userTrust_data()
{
    QTest::addColumn<bool>("trust");
    QTest::newRow("accepted") << true;
    QTest::newRow("refused") << false;
}

// A certificate that fails verification is put to whoever listens; an accepted one is held for
// the proxy, so that its next tunnel is not asked again.
void TestSqlProxyFailures::userTrust()
{
    QFETCH(bool, trust);
    // This certificate fails verification on its host name alone, which sends it to the listener.
    QVERIFY(m_bed.peer().set({ { "cert", "wrong-host" } }));
    int iAsked = 0;
    // Counts how often the manager asks, and answers with the row's choice.
    const QMetaObject::Connection connection = connect(SqlProxyClient::instance(), &SqlProxyClient::askIfCertTrusted,
                                                       this, [&](QSslCertificate, bool &bTrust) {
                                                           ++iAsked;
                                                           bTrust = trust;
                                                       });
    MessageLog log;
    const QString qsTag = QStringLiteral("trust-") + QTest::currentDataTag();
    const QString qsRefused = QStringLiteral("Proxy error: The host name did not match any of the valid hosts for "
                                             "this certificate");
    // The first open always asks once.
    QCOMPARE(open(qsTag), trust ? QString() : qsRefused);
    QCOMPARE(iAsked, 1);
    // The extra item changes the URL, so a new tunnel is set up for the same proxy.
    QCOMPARE(open(qsTag, { { "n", "2" } }), trust ? QString() : qsRefused);
    // Trace: after acceptance the hash is held and no second question comes, so the count stays 1.
    // After refusal nothing is held, so the second tunnel asks again and the count reaches 2.
    QCOMPARE(iAsked, trust ? 1 : 2);
    disconnect(connection);
}

// A tunnel that newConnection() handed back and that is not on the pool yet takes the hash that
// the user accepted for another tunnel of the same proxy.
void TestSqlProxyFailures::trustReachesHeldTunnel()
{
    const QString qsTag = QStringLiteral("trust-held");
    QUrl localUrl;
    QString qsError;
    SqlProxyClientSocket *pHeld = nullptr;
    // Returns the tunnel it made through pHeld instead of putting it on the pool.
    QVERIFY2(SqlProxyClient::instance()->newConnection(qsTag, m_bed.url(qsTag), localUrl, &qsError, &pHeld),
             qPrintable(qsError));
    // The test owns the returned tunnel and deletes it when the slot ends.
    QScopedPointer<SqlProxyClientSocket> held(pHeld);
    // No hash was named or accepted yet.
    QCOMPARE(held->trustedCertHash(), QString());

    // The wrong-host certificate is set only after the held tunnel exists, so only the second
    // tunnel meets it and asks.
    QVERIFY(m_bed.peer().set({ { "cert", "wrong-host" } }));
    const QMetaObject::Connection connection = connect(SqlProxyClient::instance(), &SqlProxyClient::askIfCertTrusted,
                                                       this, [](QSslCertificate, bool &bTrust) { bTrust = true; });
    MessageLog log;
    // The second tunnel asks, the listener accepts, and the accepted hash is shared with the held
    // tunnel.
    QCOMPARE(open(qsTag, { { "n", "2" } }), QString());
    disconnect(connection);
    const QString qsAccepted = SqlProxyClient::certificateHash(QSslCertificate(m_bed.pem("wrong-host").toLatin1()));
    QCOMPARE(held->trustedCertHash(), qsAccepted);
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    TestSqlProxyFailures test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sqlproxyfailures.moc"
