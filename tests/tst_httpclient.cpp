// HttpClient over real sockets: the Dokarta stand-in on TCP and a Unix socket, openssl s_server for
// TLS, tinyproxy for proxies (Qt's own CONNECT for plain TCP, the client's tunnel for TLS).

#include "bodydevice.h"
#include "httpclient.h"
#include "httpclient_p.h"
#include "messagelog.h"
#include "peers/peerprocess.h"
#include "peers/peerscript.h"
#include "peers/tlsserver.h"
#include "testsupport.h"

#include <QAuthenticator>
#include <QBuffer>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QMetaProperty>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include <cstdio>
#include <thread>
#include <unistd.h>

using Peers::DokartaPeer;
using Peers::PeerProcess;
using Peers::Script;
using TestSupport::BodyDevice;

namespace {

// Collects what the process writes to its standard output while it lives.
class StdoutCapture
{
public:
    StdoutCapture()
    {
        m_file.open();
        std::fflush(stdout);
        m_iSaved = ::dup(STDOUT_FILENO);
        ::dup2(m_file.handle(), STDOUT_FILENO);
    }
    ~StdoutCapture() { finish(); }
    QByteArray finish()
    {
        if (m_iSaved >= 0) {
            std::fflush(stdout);
            ::dup2(m_iSaved, STDOUT_FILENO);
            ::close(m_iSaved);
            m_iSaved = -1;
            m_file.seek(0);
            m_qbaText = m_file.readAll();
        }
        return m_qbaText;
    }

private:
    QTemporaryFile m_file;
    int m_iSaved = -1;
    QByteArray m_qbaText;
};

// The "CONNECTING: " lines among what the test wrote to standard output (the test log goes there too).
QStringList connectingLines(const QByteArray &p_qbaOutput)
{
    QStringList lines;
    const QList<QByteArray> all = p_qbaOutput.split('\n');
    for (const QByteArray &line : all) {
        if (line.startsWith("CONNECTING: "))
            lines << QString::fromLocal8Bit(line);
    }
    return lines;
}

} // namespace

class TestHttpClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void defaults();
    void constructors();
    void setHostFromUrl_data();
    void setHostFromUrl();
    void authenticationSchemeNames_data();
    void authenticationSchemeNames();
    void codeText_data();
    void codeText();

    void requestHeads_data();
    void requestHeads();
    void credentials_data();
    void credentials();
    void authorizationChecked_data();
    void authorizationChecked();
    void refusesControlCharacters_data();
    void refusesControlCharacters();
    void responses_data();
    void responses();
    void bodyBound_data();
    void bodyBound();
    void targetDeviceAndProgress();
    void connectionReuse();
    void keptConnection_data();
    void keptConnection();
    void localConnection();
    void failures_data();
    void failures();
    void errorPersists();
    void shortBodyDevice();
    void cancel();
    void largeBodies_data();
    void largeBodies();
    void secretsNotLogged();

    void tls_data();
    void tls();
    void plainThroughProxy_data();
    void plainThroughProxy();
    void tlsThroughProxy_data();
    void tlsThroughProxy();

private:
    bool startProxy(PeerProcess &p_process, const QString &p_qsName, quint16 *p_piPort, bool p_bAuth);
    QJsonObject lastRecord() const;
    QString proxyLog(const QString &p_qsName) const;

    QTemporaryDir m_dir;
    DokartaPeer m_peer;
    quint16 m_iPort = 0;
    quint16 m_iBasicPort = 0;
    quint16 m_iBearerPort = 0;
    QString m_qsLocalName;
    Peers::TlsServer m_tlsServer;
    quint16 m_iTlsPort = 0;
    PeerProcess m_openProxy;
    quint16 m_iOpenProxyPort = 0;
    PeerProcess m_authProxy;
    quint16 m_iAuthProxyPort = 0;
};

void TestHttpClient::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_qsLocalName = m_dir.filePath(QStringLiteral("peer.sock"));
    QVERIFY(m_peer.start(m_dir.filePath(QStringLiteral("records.jsonl")),
                         { "tcp:0", "unix:" + m_qsLocalName, "tcp:0:basic=user:secret", "tcp:0:bearer=tok123" },
                         {}, { "--silent-seconds", "5" }));
    QCOMPARE(m_peer.tcpPorts().size(), 3);
    m_iPort = m_peer.tcpPorts().at(0);
    m_iBasicPort = m_peer.tcpPorts().at(1);
    m_iBearerPort = m_peer.tcpPorts().at(2);
    QVERIFY2(m_tlsServer.start(m_dir.path()), "openssl s_server did not start");
    m_iTlsPort = m_tlsServer.port();
    QVERIFY2(startProxy(m_openProxy, QStringLiteral("open"), &m_iOpenProxyPort, false), "tinyproxy did not start");
    QVERIFY2(startProxy(m_authProxy, QStringLiteral("auth"), &m_iAuthProxyPort, true), "tinyproxy did not start");
}

bool TestHttpClient::startProxy(PeerProcess &p_process, const QString &p_qsName, quint16 *p_piPort, bool p_bAuth)
{
    // tinyproxy drops to "nobody": its log lies in a directory that user may write.
    const QString qsDir = m_dir.filePath(QStringLiteral("proxy-") + p_qsName);
    QDir().mkpath(qsDir);
    QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                 | QFileDevice::ExeGroup | QFileDevice::ExeOther);
    QFile::setPermissions(qsDir, QFileDevice::Permissions(0x7777));
    *p_piPort = TestSupport::freePort();
    QByteArray config = "Port " + QByteArray::number(*p_piPort) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
            + "Allow 127.0.0.1\nUser nobody\nGroup nogroup\nLogLevel Info\nLogFile \""
            + (qsDir + QStringLiteral("/proxy.log")).toLocal8Bit() + "\"\n";
    if (p_bAuth)
        config += "BasicAuth proxyuser proxypass\n";
    const QString qsConfig = qsDir + QStringLiteral("/tinyproxy.conf");
    TestSupport::writeFile(qsConfig, config);
    return p_process.start(QStringLiteral("tinyproxy"), { "-d", "-c", qsConfig }, QString())
            && Peers::waitForPort(*p_piPort, 10000);
}

QJsonObject TestHttpClient::lastRecord() const
{
    const QList<QJsonObject> records = m_peer.records();
    return records.isEmpty() ? QJsonObject() : records.last();
}

QString TestHttpClient::proxyLog(const QString &p_qsName) const
{
    return QString::fromLocal8Bit(
            TestSupport::readFile(m_dir.filePath(QStringLiteral("proxy-") + p_qsName + QStringLiteral("/proxy.log"))));
}

// Configuration

void TestHttpClient::defaults()
{
    HttpClient client(this);
    HttpClientPrivate *d = HttpClientPrivate::get(&client);
    QCOMPARE(client.port(), 65535);
    QCOMPARE(client.mode(), HttpClient::ConnectionModeHttp);
    QVERIFY(client.useNativeApi());
    QCOMPARE(client.property("useNativeApi").toBool(), true);
    QVERIFY(client.setProperty("useNativeApi", false));
    QVERIFY(!client.useNativeApi());
    QCOMPARE(d->m_iConnectTimeout, 30000);
    QCOMPARE(d->m_iWriteTimeout, 30000);
    QCOMPARE(d->m_iReadTimeout, 30000);
    QCOMPARE(client.maxBodySize(), qint64(512) * 1024 * 1024);
    client.setMaxBodySize(qint64(8) * 1024 * 1024 * 1024);
    QVERIFY(client.maxBodySize() < qint64(2) * 1024 * 1024 * 1024);
    QCOMPARE(client.error(), 0);
    QVERIFY(client.errorString().isEmpty());
    QVERIFY(!client.lastResponse().isValid());

    QBuffer buffer;
    client.setDevice(&buffer);
    client.setDevice(nullptr);
    QCOMPARE(client.device(), &buffer);

    const QMetaObject *meta = client.metaObject();
    QVERIFY(meta->indexOfEnumerator("ConnectionMode") >= 0);
    QVERIFY(meta->indexOfEnumerator("AuthenticationScheme") >= 0);
    QVERIFY(meta->indexOfSlot("errorString()") >= 0);
    QVERIFY(meta->indexOfSlot("codeText(int)") >= 0);
    QVERIFY(meta->indexOfSlot("setMaxBodySize(qint64)") >= 0);
    QVERIFY(meta->indexOfConstructor("HttpClient(QString,HttpClient::ConnectionMode,ushort,QObject*)") >= 0);
}

void TestHttpClient::constructors()
{
    const HttpClient local(QStringLiteral("name"), HttpClient::ConnectionModeLocalHttp, 0);
    QCOMPARE(local.port(), 443);
    QCOMPARE(local.mode(), HttpClient::ConnectionModeLocalHttp);
    const HttpClient plain(QStringLiteral("host"));
    QCOMPARE(plain.port(), 80);
    QCOMPARE(plain.mode(), HttpClient::ConnectionModeHttp);
    const HttpClient http0(QStringLiteral("host"), HttpClient::ConnectionModeHttp, 0);
    QCOMPARE(http0.port(), 80);
    HttpClient client;
    client.setHost(QStringLiteral("name"), HttpClient::ConnectionModeLocalHttp, 0);
    QCOMPARE(client.port(), 443);
    client.setHost(QStringLiteral("other"), 8080);
    QCOMPARE(client.port(), 8080);
    QCOMPARE(client.mode(), HttpClient::ConnectionModeLocalHttp);
    QCOMPARE(client.host(), QStringLiteral("other"));
}

void TestHttpClient::setHostFromUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("ssh");

    QTest::newRow("https with credentials") << "https://us%20er:p%40ss@example.org/x" << 1 << 443 << "example.org"
                                            << "us er" << "p@ss" << false;
    QTest::newRow("https+ssh") << "https+tunnel+ssh://h.example/" << 1 << 443 << "h.example" << "" << "" << true;
    QTest::newRow("http with port") << "http://h:8080/" << 0 << 8080 << "h" << "" << "" << false;
    QTest::newRow("http+x without port") << "http+x://h/" << 0 << 80 << "h" << "" << "" << false;
    // The client starts in local mode: another scheme leaves the mode and takes the URL's port.
    QTest::newRow("other scheme") << "ftp://f.example:2121/" << 2 << 2121 << "f.example" << "" << "" << false;
    QTest::newRow("other scheme, no port") << "ftp://f.example/" << 2 << 65535 << "f.example" << "" << "" << false;
}

void TestHttpClient::setHostFromUrl()
{
    QFETCH(QString, url);
    QFETCH(int, mode);
    QFETCH(int, port);
    QFETCH(QString, host);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, ssh);

    HttpClient client(QStringLiteral("start"), HttpClient::ConnectionModeLocalHttp, 1234);
    client.setHost(QUrl(url));
    HttpClientPrivate *d = HttpClientPrivate::get(&client);
    QCOMPARE(int(client.mode()), mode);
    QCOMPARE(client.port(), port);
    QCOMPARE(client.host(), host);
    QCOMPARE(d->m_qsUserName, user);
    QCOMPARE(d->m_qsPassword, password);
    QCOMPARE(d->m_bSSH, ssh);
    QCOMPARE(d->m_iAuthScheme, HttpClient::Unknown);
}

void TestHttpClient::authenticationSchemeNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("scheme");

    QTest::newRow("Basic") << "Basic" << true << 1;
    QTest::newRow("NTLM") << "NTLM" << true << 2;
    QTest::newRow("Passport") << "Passport" << true << 3;
    QTest::newRow("Digest") << "Digest" << true << 4;
    QTest::newRow("Negotiate") << "Negotiate" << true << 5;
    QTest::newRow("Bearer") << "Bearer" << true << 6;
    QTest::newRow("lower case") << "basic" << false << 6;
    QTest::newRow("unknown") << "Kerberos" << false << 6;
}

void TestHttpClient::authenticationSchemeNames()
{
    QFETCH(QString, name);
    QFETCH(bool, accepted);
    QFETCH(int, scheme);

    HttpClient client;
    client.setAuthenticationScheme(HttpClient::Bearer);
    QCOMPARE(client.setAuthenticationScheme(name), accepted);
    QCOMPARE(int(HttpClientPrivate::get(&client)->m_iAuthScheme), scheme);
}

void TestHttpClient::codeText_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    QTest::newRow("200") << 200 << "OK";
    QTest::newRow("100") << 100 << "Continue";
    QTest::newRow("226") << 226 << "IM Used";
    QTest::newRow("306") << 306 << "(Unused)";
    QTest::newRow("404") << 404 << "Not Found";
    QTest::newRow("413") << 413 << "Payload Too Large";
    QTest::newRow("414") << 414 << "URI Too Long";
    QTest::newRow("416") << 416 << "Range Not Satisfiable";
    QTest::newRow("422") << 422 << "Unprocessable Entity";
    QTest::newRow("425") << 425 << "Unassigned";
    QTest::newRow("451") << 451 << "Unavailable For Legal Reasons";
    QTest::newRow("509") << 509 << "Unassigned";
    QTest::newRow("511") << 511 << "Network Authentication Required";
    QTest::newRow("103") << 103 << "";
    QTest::newRow("418") << 418 << "";
    QTest::newRow("512") << 512 << "";
}

void TestHttpClient::codeText()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    QCOMPARE(HttpClient::codeText(code), text);
    HttpClient client;
    QString viaMetaObject = QStringLiteral("not called");
    QVERIFY(QMetaObject::invokeMethod(&client, "codeText", Q_RETURN_ARG(QString, viaMetaObject), Q_ARG(int, code)));
    QCOMPARE(viaMetaObject, text);

    int entries = 0;
    for (int i = 0; i < 1000; ++i)
        entries += HttpClient::codeText(i).isEmpty() ? 0 : 1;
    QCOMPARE(entries, 64);
}

// Request heads as the server receives them

void TestHttpClient::requestHeads_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expectedHead");
    QTest::addColumn<QByteArray>("expectedBody");

    QTest::newRow("get") << "get"
                         << "GET /index HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: 127.0.0.1\r\ncontent-length: 0"
                         << QByteArray();
    QTest::newRow("head") << "head" << "HEAD /h HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: 127.0.0.1\r\ncontent-length: 0"
                          << QByteArray();
    QTest::newRow("post bytes") << "post"
                                << "POST /p HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: 127.0.0.1\r\ncontent-length: 5"
                                << QByteArray("hello");
    QTest::newRow("caller fields keep their place")
            << "fields" << "POST /c HTTP/1.1\r\nContent-Length: 3\r\nHost: 127.0.0.1\r\nX-A: 1" << QByteArray("abc");
    QTest::newRow("get url") << "getUrl" << "GET /a b?q=x%20y HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: 127.0.0.1\r\n"
                                            "content-length: 0"
                             << QByteArray();
    QTest::newRow("post url") << "postUrl"
                              << "POST /a b HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: 127.0.0.1\r\ncontent-length: 1"
                              << QByteArray("d");
    QTest::newRow("utf-8 field") << "utf8" << "GET /u HTTP/1.1\r\nX-Name: Čas žaba\r\nHost: 127.0.0.1\r\n"
                                              "content-length: 0"
                                 << QByteArray();
}

void TestHttpClient::requestHeads()
{
    QFETCH(QString, kind);
    QFETCH(QString, expectedHead);
    QFETCH(QByteArray, expectedBody);

    HttpClient client(QStringLiteral("127.0.0.1"), m_iPort);
    client.setUseNativeApi(false);
    bool bOk = false;
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(m_iPort);
    if (kind == QLatin1String("get")) {
        bOk = client.get(QStringLiteral("/index"));
    } else if (kind == QLatin1String("head")) {
        bOk = client.head(QStringLiteral("/h"));
    } else if (kind == QLatin1String("post")) {
        bOk = client.post(QStringLiteral("/p"), QByteArray("hello"));
    } else if (kind == QLatin1String("fields")) {
        QHttpRequestHeader head(QStringLiteral("POST"), QStringLiteral("/c"));
        head.setValue(QStringLiteral("Content-Length"), QStringLiteral("99"));
        head.setValue(QStringLiteral("Host"), QStringLiteral("other.example"));
        head.setValue(QStringLiteral("X-A"), QStringLiteral("1"));
        bOk = client.request(head, QByteArray("abc"));
    } else if (kind == QLatin1String("getUrl")) {
        bOk = client.get(QUrl(base + QStringLiteral("/a%20b?q=x y")));
    } else if (kind == QLatin1String("postUrl")) {
        bOk = client.post(QUrl(base + QStringLiteral("/a%20b?q=x y")), QByteArray("d"));
    } else {
        QHttpRequestHeader head(QStringLiteral("GET"), QStringLiteral("/u"));
        head.setValue(QStringLiteral("X-Name"), QStringLiteral("Čas žaba"));
        bOk = client.request(head);
    }
    QVERIFY2(bOk, qPrintable(client.errorString()));
    QCOMPARE(client.lastResponse().statusCode(), 200);
    const QJsonObject record = lastRecord();
    QCOMPARE(record.value("raw_head").toString(), expectedHead);
    QCOMPARE(QByteArray::fromBase64(record.value("body_b64").toString().toLatin1()), expectedBody);
    QCOMPARE(client.lastRequest().value(QStringLiteral("host")), QStringLiteral("127.0.0.1"));
}

void TestHttpClient::credentials_data()
{
    QTest::addColumn<int>("scheme");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("authorization");

    QTest::newRow("basic") << int(HttpClient::Basic) << "user" << "secret" << "Basic dXNlcjpzZWNyZXQ=";
    QTest::newRow("basic latin-1") << int(HttpClient::Basic) << "jörg" << "pw" << "Basic avZyZzpwdw==";
    QTest::newRow("basic, empty password") << int(HttpClient::Basic) << "user" << "" << "";
    QTest::newRow("bearer") << int(HttpClient::Bearer) << "tok123" << "ignored" << "Bearer tok123";
    QTest::newRow("bearer, no password") << int(HttpClient::Bearer) << "tok123" << "" << "Bearer tok123";
    QTest::newRow("ntlm") << int(HttpClient::NTLM) << "user" << "secret" << "";
    QTest::newRow("digest") << int(HttpClient::Digest) << "user" << "secret" << "";
    QTest::newRow("negotiate") << int(HttpClient::Negotiate) << "user" << "secret" << "";
    QTest::newRow("unknown") << int(HttpClient::Unknown) << "user" << "secret" << "";
    QTest::newRow("no user") << int(HttpClient::Basic) << "" << "secret" << "";
}

void TestHttpClient::credentials()
{
    QFETCH(int, scheme);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, authorization);

    HttpClient client(QStringLiteral("127.0.0.1"), m_iPort);
    client.setUseNativeApi(false);
    client.setUser(user, password, HttpClient::AuthenticationScheme(scheme));
    QVERIFY(client.get(QStringLiteral("/cred")));
    const QJsonArray fields = lastRecord().value("fields").toArray();
    QString sent;
    for (const QJsonValue &field : fields) {
        if (field.toArray().at(0).toString() == QLatin1String("Authorization"))
            sent = field.toArray().at(1).toString();
    }
    QCOMPARE(sent, authorization);
}

// Servers that check the Authorization field themselves.
void TestHttpClient::authorizationChecked_data()
{
    QTest::addColumn<bool>("bearer");
    QTest::addColumn<QString>("urlCredentials");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("status");

    QTest::newRow("basic accepted") << false << "" << "user" << "secret" << 200;
    QTest::newRow("basic from url") << false << "user:secret@" << "" << "" << 200;
    QTest::newRow("basic wrong password") << false << "" << "user" << "wrong" << 401;
    QTest::newRow("bearer accepted") << true << "" << "tok123" << "" << 200;
    QTest::newRow("bearer wrong token") << true << "" << "tok999" << "" << 401;
}

void TestHttpClient::authorizationChecked()
{
    QFETCH(bool, bearer);
    QFETCH(QString, urlCredentials);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(int, status);

    HttpClient client;
    client.setUseNativeApi(false);
    const quint16 iPort = bearer ? m_iBearerPort : m_iBasicPort;
    client.setHost(QUrl(QStringLiteral("http://") + urlCredentials + QStringLiteral("127.0.0.1:%1/").arg(iPort)));
    if (!user.isEmpty())
        client.setUser(user, password);
    QVERIFY(client.setAuthenticationScheme(bearer ? QStringLiteral("Bearer") : QStringLiteral("Basic")));
    QVERIFY2(client.get(QStringLiteral("/private")), qPrintable(client.errorString()));
    QCOMPARE(client.lastResponse().statusCode(), status);
    QCOMPARE(client.readAll(), status == 200 ? QByteArray("welcome") : QByteArray("denied"));
}

void TestHttpClient::refusesControlCharacters_data()
{
    QTest::addColumn<QString>("part");
    QTest::addColumn<QString>("text");

    QTest::newRow("CR LF in a value") << "value" << "a\r\nX-Injected: 1";
    QTest::newRow("LF in a key") << "key" << "X-A\nX-B";
    QTest::newRow("NUL in a value") << "value" << QString::fromLatin1("a\0b", 3);
    QTest::newRow("CR in the path") << "path" << "/a\rb";
    QTest::newRow("LF in the method") << "method" << "GET\n";
    QTest::newRow("CR LF in the host") << "host" << "127.0.0.1\r\nX: y";
    QTest::newRow("CR LF in a bearer token") << "token" << "tok\r\nX: y";
}

void TestHttpClient::refusesControlCharacters()
{
    QFETCH(QString, part);
    QFETCH(QString, text);

    HttpClient client(QStringLiteral("127.0.0.1"), m_iPort);
    client.setUseNativeApi(false);
    QHttpRequestHeader head(part == QLatin1String("method") ? text : QStringLiteral("GET"),
                            part == QLatin1String("path") ? text : QStringLiteral("/x"));
    if (part == QLatin1String("value"))
        head.setValue(QStringLiteral("X-A"), text);
    if (part == QLatin1String("key"))
        head.setValue(text, QStringLiteral("1"));
    if (part == QLatin1String("host"))
        client.setHost(text, m_iPort);
    if (part == QLatin1String("token"))
        client.setUser(text, QString(), HttpClient::Bearer);

    const int before = m_peer.records().size();
    QVERIFY(!client.request(head));
    QCOMPARE(client.error(), 1);
    QVERIFY2(client.errorString().contains(QLatin1String("CR, LF or NUL")), qPrintable(client.errorString()));
    QTest::qWait(100);
    QCOMPARE(m_peer.records().size(), before);
}

void TestHttpClient::responses_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("method");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("errorText");
    QTest::addColumn<bool>("openAfter");

    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    const QByteArray chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    const QString invalidChunked = QStringLiteral("Invalid HTTP chunked body");
    const QString invalidLength = QStringLiteral("Invalid HTTP Content-Length");

    QTest::newRow("length 0") << Script().send(ok + "Content-Length: 0\r\n\r\n").field() << "GET" << true << 200
                              << QByteArray() << 0 << "" << true;
    QTest::newRow("no length, bytes follow") << Script().send(ok + "\r\nextra").field() << "GET" << true << 200
                                             << QByteArray() << 0 << "" << true;
    QTest::newRow("404 counts as a response")
            << Script().send("HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nx").field() << "GET" << true << 404
            << QByteArray("x") << 0 << "" << true;
    QTest::newRow("body in pieces")
            << Script().send(ok + "Content-Length: 6\r\n\r\nab").sleep(50).send("cd").sleep(50).send("ef").field()
            << "GET" << true << 200 << QByteArray("abcdef") << 0 << "" << true;
    QTest::newRow("head in pieces") << Script()
                                               .send("HTTP/1.1 2")
                                               .sleep(50)
                                               .send("00 OK\r\nContent-Le")
                                               .sleep(50)
                                               .send("ngth: 1\r\n\r")
                                               .sleep(50)
                                               .send("\nz")
                                               .field()
                                    << "GET" << true << 200 << QByteArray("z") << 0 << "" << true;
    QTest::newRow("bytes beyond the length stay out of the body")
            << Script().send(ok + "Content-Length: 3\r\n\r\nabcdef").field() << "GET" << true << 200 << QByteArray("abc")
            << 0 << "" << true;
    QTest::newRow("length with leading zeros")
            << Script().send(ok + "Content-Length: 000000000000000000003\r\n\r\nabc").field() << "GET" << true << 200
            << QByteArray("abc") << 0 << "" << true;
    QTest::newRow("length too large") << Script().send(ok + "Content-Length: 99999999999999999999\r\n\r\n").field()
                                      << "GET" << false << 200 << QByteArray() << 1 << invalidLength << false;
    QTest::newRow("same length twice") << Script().send(ok + "Content-Length: 3\r\ncontent-length: 3\r\n\r\nabc").field()
                                       << "GET" << true << 200 << QByteArray("abc") << 0 << "" << true;
    QTest::newRow("chunked with extension and trailer")
            << Script().send(chunked + "5;name=value\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n").field() << "GET" << true
            << 200 << QByteArray("hello") << 0 << "" << true;
    QTest::newRow("chunked, upper-case hex and spaces")
            << Script().send(chunked + " A \r\n0123456789\r\n1\r\n!\r\n0\r\n\r\n").field() << "GET" << true << 200
            << QByteArray("0123456789!") << 0 << "" << true;
    QTest::newRow("chunk-size line in two pieces")
            << Script().send(chunked + "1").sleep(80).send("0\r\n0123456789abcdef\r\n0\r").sleep(80).send("\n\r\n").field()
            << "GET" << true << 200 << QByteArray("0123456789abcdef") << 0 << "" << true;
    QTest::newRow("trailer line in two pieces")
            << Script().send(chunked + "2\r\nab\r\n0\r\nX-T").sleep(80).send("rail: 1\r\n").sleep(80).send("\r\n").field()
            << "GET" << true << 200 << QByteArray("ab") << 0 << "" << true;
    QTest::newRow("chunk CR LF late")
            << Script().send(chunked + "2\r\nab").sleep(80).send("\r").sleep(80).send("\n0\r\n\r\n").field() << "GET"
            << true << 200 << QByteArray("ab") << 0 << "" << true;
    QTest::newRow("other coding before chunked")
            << Script().send(ok + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nxyz\r\n0\r\n\r\n").field() << "GET"
            << true << 200 << QByteArray("xyz") << 0 << "" << true;
    QTest::newRow("chunk size in letters") << Script().send(chunked + "zz\r\n").field() << "GET" << false << 200
                                           << QByteArray() << 1 << invalidChunked << true;
    QTest::newRow("negative chunk size") << Script().send(chunked + "-5\r\nhello\r\n0\r\n\r\n").field() << "GET"
                                         << false << 200 << QByteArray() << 1 << invalidChunked << true;
    QTest::newRow("chunk size with plus sign") << Script().send(chunked + "+5\r\nhello\r\n0\r\n\r\n").field() << "GET"
                                               << false << 200 << QByteArray() << 1 << invalidChunked << true;
    QTest::newRow("empty chunk-size line") << Script().send(chunked + "\r\n").field() << "GET" << false << 200
                                           << QByteArray() << 1 << invalidChunked << true;
    QTest::newRow("chunk size too large") << Script().send(chunked + "FFFFFFFFFFFFFFFFFFFF\r\n").field() << "GET"
                                          << false << 200 << QByteArray() << 1 << invalidChunked << true;
    QTest::newRow("chunk data without CR LF") << Script().send(chunked + "5\r\nhelloXY0\r\n\r\n").field() << "GET"
                                              << false << 200 << QByteArray() << 1 << invalidChunked << false;
    QTest::newRow("HEAD with a length has no body") << Script().send(ok + "Content-Length: 10\r\n\r\n").field()
                                                    << "HEAD" << true << 200 << QByteArray() << 0 << "" << true;
    QTest::newRow("204 has no body") << Script().send("HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n").field()
                                     << "GET" << true << 204 << QByteArray() << 0 << "" << true;
    QTest::newRow("304 has no body") << Script().send("HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n").field()
                                     << "GET" << true << 304 << QByteArray() << 0 << "" << true;
    QTest::newRow("100 Continue is skipped")
            << Script().send("HTTP/1.1 100 Continue\r\n\r\n").sleep(50).send(ok + "Content-Length: 3\r\n\r\nabc").field()
            << "POST" << true << 200 << QByteArray("abc") << 0 << "" << true;
    QTest::newRow("32 interim responses")
            << Script().repeat("HTTP/1.1 100 Continue\r\n\r\n", 32).send(ok + "Content-Length: 2\r\n\r\nok").field()
            << "POST" << true << 200 << QByteArray("ok") << 0 << "" << true;
    QTest::newRow("33 interim responses")
            << Script().repeat("HTTP/1.1 102 Processing\r\n\r\n", 33).send(ok + "Content-Length: 2\r\n\r\nok").field()
            << "POST" << false << 102 << QByteArray() << 1 << "Too many interim HTTP responses" << false;
    QTest::newRow("tab and UTF-8 in a field value")
            << Script().send(ok + "X-A: a\tb \xc5\xbe\r\nContent-Length: 5\r\n\r\nhello").field() << "GET" << true
            << 200 << QByteArray("hello") << 0 << "" << true;
    const QString forbidden = QStringLiteral("Invalid HTTP response head: forbidden byte 0x%1");
    const auto forbiddenRow = [&](const char *p_pName, const QByteArray &p_qbaHead, const char *p_pByte) {
        QTest::newRow(p_pName) << Script().send(p_qbaHead + "Content-Length: 5\r\n\r\nhello").field() << "GET"
                               << false << 0 << QByteArray() << 1 << forbidden.arg(QLatin1String(p_pByte)) << false;
    };
    forbiddenRow("NUL in a field value", ok + "X-A: " + '\0' + "\r\n", "00");
    forbiddenRow("NUL in the status line", QByteArray("HTTP/1.1 200 O") + '\0' + "K\r\n", "00");
    forbiddenRow("NUL in a field name", ok + "X" + '\0' + "A: b\r\n", "00");
    forbiddenRow("escape byte in a field value", ok + "X-A: \x1b[31m\r\n", "1b");
    forbiddenRow("DEL in a field value", ok + "X-A: a\x7f\r\n", "7f");
    forbiddenRow("bare LF inside a field", ok + "X-A: a\nContent-Length: 1\r\n", "0a");
    forbiddenRow("bare CR inside a field", ok + "X-A: a\rb\r\n", "0d");
    QTest::newRow("length in letters") << Script().send(ok + "Content-Length: abc\r\n\r\nabc").field() << "GET"
                                       << false << 200 << QByteArray() << 1 << invalidLength << false;
    QTest::newRow("negative length") << Script().send(ok + "Content-Length: -1\r\n\r\n").field() << "GET" << false
                                     << 200 << QByteArray() << 1 << invalidLength << false;
    QTest::newRow("conflicting lengths") << Script().send(ok + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd").field()
                                         << "GET" << false << 200 << QByteArray() << 1 << invalidLength << false;
    QTest::newRow("head larger than 1 MiB")
            << Script().send(ok).repeat("X-Filler: " + QByteArray(100, 'f') + "\r\n", 11000).send("\r\n").field()
            << "GET" << false << 0 << QByteArray() << 1 << "HTTP response head too large" << false;
    QTest::newRow("invalid status line") << Script().send("HTTP/1.1 abc\r\n\r\n").field() << "GET" << false << 0
                                         << QByteArray() << 1 << "Invalid HTTP response head: malformed start line"
                                         << false;
    QTest::newRow("white space before the colon")
            << Script().send(ok + "Content-Length : 5\r\n\r\nhello").field() << "GET" << false << 0 << QByteArray() << 1
            << "Invalid HTTP response head: white space before the colon" << false;
    QTest::newRow("body ends short") << Script().send(ok + "Content-Length: 10\r\n\r\nabc").close().field() << "GET"
                                     << false << 200 << QByteArray() << int(QAbstractSocket::RemoteHostClosedError)
                                     << "closed" << true;
    QTest::newRow("head lines end in LF only") << Script().send("HTTP/1.1 200 OK\nContent-Length: 2\n\nOK").field()
                                               << "GET" << false << 0 << QByteArray()
                                               << int(QAbstractSocket::SocketTimeoutError) << "timed out" << true;
}

void TestHttpClient::responses()
{
    QFETCH(QString, script);
    QFETCH(QString, method);
    QFETCH(bool, ok);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, error);
    QFETCH(QString, errorText);
    QFETCH(bool, openAfter);

    HttpClient client(QStringLiteral("127.0.0.1"), m_iPort);
    client.setUseNativeApi(false);
    client.setReadTimeout(2000);
    QHttpRequestHeader head(method, QStringLiteral("/scripted"));
    head.setValue(QStringLiteral("X-Peer-Script"), script);
    QElapsedTimer timer;
    timer.start();
    const bool bOk = method == QLatin1String("POST") ? client.request(head, QByteArray("payload")) : client.request(head);
    QCOMPARE(bOk, ok);
    if (status)
        QCOMPARE(client.lastResponse().statusCode(), status);
    if (ok) {
        QCOMPARE(client.readAll(), body);
        QVERIFY2(timer.elapsed() < 1800, "a complete response must not wait for the read timeout");
    } else {
        QCOMPARE(client.error(), error);
        QVERIFY2(client.errorString().contains(errorText), qPrintable(client.errorString()));
    }
    QCOMPARE(client.device()->isOpen(), openAfter);
}

// A body kept in memory stops at its bound and ends the connection; a target device takes any size.
void TestHttpClient::bodyBound_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<qint64>("bound");     // 0: the default
    QTest::addColumn<bool>("target");
    QTest::addColumn<qint64>("size");      // of the body received; -1: the request fails

    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    const QByteArray chunk = "1000\r\n" + QByteArray(4096, 'c') + "\r\n";
    const auto chunked = [&](int p_iChunks) {
        return Script().send(ok + "Transfer-Encoding: chunked\r\n\r\n").repeat(chunk, p_iChunks).send("0\r\n\r\n").field();
    };
    const auto fixed = [&](int p_iLength) {
        return Script().send(ok + "Content-Length: " + QByteArray::number(p_iLength) + "\r\n\r\n")
                .send(QByteArray(p_iLength, 'f'))
                .field();
    };

    QTest::newRow("declared length above the default bound")
            << Script().send(ok + "Content-Length: 2200000000\r\n\r\nabc").field() << qint64(0) << false << qint64(-1);
    QTest::newRow("length at the bound") << fixed(1000) << qint64(1000) << false << qint64(1000);
    QTest::newRow("length one above the bound") << fixed(1001) << qint64(1000) << false << qint64(-1);
    QTest::newRow("chunks up to the bound") << chunked(4) << qint64(4 * 4096) << false << qint64(4 * 4096);
    QTest::newRow("chunks past the bound") << chunked(40) << qint64(100000) << false << qint64(-1);
    QTest::newRow("endless chunks") << Script().send(ok + "Transfer-Encoding: chunked\r\n\r\n").repeat(chunk, 2000).field()
                                    << qint64(1024 * 1024) << false << qint64(-1);
    QTest::newRow("target device, length past the bound") << fixed(5000) << qint64(1000) << true << qint64(5000);
    QTest::newRow("target device, chunks past the bound") << chunked(40) << qint64(100000) << true << qint64(40 * 4096);
}

void TestHttpClient::bodyBound()
{
    QFETCH(QString, script);
    QFETCH(qint64, bound);
    QFETCH(bool, target);
    QFETCH(qint64, size);

    HttpClient client(QStringLiteral("127.0.0.1"), m_iPort);
    client.setUseNativeApi(false);
    client.setReadTimeout(2000);
    if (bound)
        client.setMaxBodySize(bound);
    QHttpRequestHeader head(QStringLiteral("GET"), QStringLiteral("/bound"));
    head.setValue(QStringLiteral("X-Peer-Script"), script);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    const bool bOk = client.request(head, nullptr, target ? &buffer : nullptr);
    if (size < 0) {
        QVERIFY(!bOk);
        QCOMPARE(client.error(), 1);
        QCOMPARE(client.errorString(), QStringLiteral("HTTP response body too large"));
        QVERIFY(!client.device()->isOpen());
        QVERIFY(client.readAll().size() <= client.maxBodySize());
    } else {
        QVERIFY2(bOk, qPrintable(client.errorString()));
        QCOMPARE(qint64((target ? buffer.data() : client.readAll()).size()), size);
    }
}

void TestHttpClient::targetDeviceAndProgress()
{
    HttpClient client(QStringLiteral("127.0.0.1"), m_iPort);
    client.setUseNativeApi(false);
    QList<QPair<int, int>> sent;
    QList<QPair<int, int>> read;
    connect(&client, &HttpClient::dataSendProgress, this, [&](int done, int total) { sent << qMakePair(done, total); });
    connect(&client, &HttpClient::dataReadProgress, this, [&](int done, int total) { read << qMakePair(done, total); });

    const QByteArray payload(10000, 'p');
    QHttpRequestHeader head(QStringLiteral("POST"), QStringLiteral("/target"));
    head.setValue(QStringLiteral("X-Peer-Script"),
                  Script().send("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n1234").sleep(50).send("5678").field());
    QBuffer target;
    target.open(QIODevice::WriteOnly);
    QVERIFY(client.request(head, payload, &target));
    QCOMPARE(target.data(), QByteArray("12345678"));
    QVERIFY(client.readAll().isEmpty());

    const int headSize = client.lastRequest().toString().toUtf8().size();
    QVERIFY(sent.size() >= 3);
    QCOMPARE(sent.first(), qMakePair(headSize, headSize + payload.size()));
    QCOMPARE(sent.last(), qMakePair(headSize + payload.size(), headSize + payload.size()));
    QVERIFY(!read.isEmpty());
    QCOMPARE(read.last(), qMakePair(8, 8));
    QCOMPARE(lastRecord().value("body_size").toInt(), payload.size());
}

// A kept-alive connection serves the next request; "Connection: CLOSE" ends it.
void TestHttpClient::connectionReuse()
{
    HttpClient client(QStringLiteral("127.0.0.1"), m_iPort);
    client.setUseNativeApi(false);
    StdoutCapture capture;
    QVERIFY(client.get(QStringLiteral("/one")));
    const int first = lastRecord().value("connection").toInt();
    QVERIFY(client.get(QStringLiteral("/two")));
    QCOMPARE(lastRecord().value("connection").toInt(), first);

    QHttpRequestHeader head(QStringLiteral("GET"), QStringLiteral("/close"));
    head.setValue(QStringLiteral("X-Peer-Script"),
                  Script().send("HTTP/1.1 200 OK\r\nConnection: CLOSE\r\nContent-Length: 1\r\n\r\nc").field());
    QVERIFY(client.request(head));
    QVERIFY(!client.device()->isOpen());
    QVERIFY(client.get(QStringLiteral("/again")));
    QVERIFY(lastRecord().value("connection").toInt() != first);

    const QStringList lines = connectingLines(capture.finish());
    QCOMPARE(lines.size(), 2);
    for (const QString &line : lines) {
        QVERIFY2(QRegularExpression(QStringLiteral("^CONNECTING: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}$"))
                         .match(line)
                         .hasMatch(),
                 qPrintable(line));
    }
}

// A kept connection that the server ended while it was idle, or that holds bytes no request asked
// for, is opened again for the next request. The client runs no event loop in between.
void TestHttpClient::keptConnection_data()
{
    QTest::addColumn<QString>("listener");
    QTest::addColumn<QByteArray>("firstAnswer");   // the server's answer to the first request
    QTest::addColumn<bool>("serverCloses");        // after the answer, while the client is idle

    const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst";
    QTest::newRow("tcp, closed while idle") << "tcp" << answer << true;
    QTest::newRow("local connection, closed while idle") << "local" << answer << true;
    QTest::newRow("tcp, bytes beyond the answer") << "tcp" << answer + "stray\r\n" << false;
    QTest::newRow("tls, s_server ends each answer") << "tls" << QByteArray() << false;
}

void TestHttpClient::keptConnection()
{
    QFETCH(QString, listener);
    QFETCH(QByteArray, firstAnswer);
    QFETCH(bool, serverCloses);

    HttpClient client;
    client.setUseNativeApi(false);
    client.setReadTimeout(3000);
    if (listener == QLatin1String("tls")) {
        client.setHost(QStringLiteral("localhost"), HttpClient::ConnectionModeHttps, m_iTlsPort);
        QVERIFY(client.addCaCertificates(m_dir.filePath(QStringLiteral("ca.pem"))));
    } else if (listener == QLatin1String("local")) {
        client.setHost(m_qsLocalName, HttpClient::ConnectionModeLocalHttp);
    } else {
        client.setHost(QStringLiteral("127.0.0.1"), m_iPort);
    }
    QHttpRequestHeader head(QStringLiteral("GET"), QStringLiteral("/first"));
    if (!firstAnswer.isEmpty()) {
        Script script;
        script.send(firstAnswer);
        if (serverCloses)
            script.sleep(100).close();
        head.setValue(QStringLiteral("X-Peer-Script"), script.field());
    }
    QVERIFY2(client.request(head), qPrintable(client.errorString()));
    const int first = lastRecord().value("connection").toInt();
    QThread::msleep(400);

    QVERIFY2(client.get(QStringLiteral("/second")), qPrintable(client.errorString()));
    QCOMPARE(client.lastResponse().statusCode(), 200);
    if (listener != QLatin1String("tls")) {
        QCOMPARE(client.readAll(), QByteArray("OK"));
        QCOMPARE(lastRecord().value("request_line").toString(), QStringLiteral("GET /second HTTP/1.1"));
        QVERIFY(lastRecord().value("connection").toInt() != first);
    }
}

void TestHttpClient::localConnection()
{
    HttpClient client(m_qsLocalName, HttpClient::ConnectionModeLocalHttp);
    client.setUseNativeApi(false);
    StdoutCapture capture;
    QVERIFY2(client.post(QStringLiteral("/local"), QByteArray("over a local socket")), qPrintable(client.errorString()));
    QVERIFY(connectingLines(capture.finish()).isEmpty());
    QVERIFY(qobject_cast<QLocalSocket *>(client.device()));
    const QJsonObject record = lastRecord();
    QCOMPARE(record.value("listener").toString(), QStringLiteral("unix ") + m_qsLocalName);
    QCOMPARE(record.value("raw_head").toString(),
             QStringLiteral("POST /local HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: %1\r\ncontent-length: 19")
                     .arg(m_qsLocalName));
    QCOMPARE(client.readAll(), QByteArray("OK"));
}

void TestHttpClient::failures_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("errorText");

    QTest::newRow("connection refused") << "refused" << int(QAbstractSocket::ConnectionRefusedError) << "refused";
    QTest::newRow("no local server") << "noLocalServer" << int(QLocalSocket::ServerNotFoundError) << "QLocalSocket";
    QTest::newRow("no answer within the read timeout") << "silent" << int(QAbstractSocket::SocketTimeoutError)
                                                       << "timed out";
    QTest::newRow("no answer on the local connection") << "silentLocal" << int(QLocalSocket::SocketTimeoutError)
                                                       << "timed out";
    QTest::newRow("server closes during the upload") << "closeEarly" << -1 << "";
    QTest::newRow("server closes without answer") << "closeWithoutAnswer" << int(QAbstractSocket::RemoteHostClosedError)
                                                  << "closed";
}

void TestHttpClient::failures()
{
    QFETCH(QString, kind);
    QFETCH(int, error);
    QFETCH(QString, errorText);

    HttpClient client(QStringLiteral("127.0.0.1"), m_iPort);
    client.setUseNativeApi(false);
    client.setReadTimeout(500);
    QHttpRequestHeader head(QStringLiteral("POST"), QStringLiteral("/fail"));
    QByteArray body("x");
    if (kind == QLatin1String("refused")) {
        client.setHost(QStringLiteral("127.0.0.1"), TestSupport::freePort());
    } else if (kind == QLatin1String("noLocalServer")) {
        client.setHost(m_dir.filePath(QStringLiteral("nobody-listens")), HttpClient::ConnectionModeLocalHttp);
    } else if (kind == QLatin1String("silent")) {
        head.setValue(QStringLiteral("X-Peer-Mode"), QStringLiteral("silent"));
    } else if (kind == QLatin1String("silentLocal")) {
        client.setHost(m_qsLocalName, HttpClient::ConnectionModeLocalHttp);
        head.setValue(QStringLiteral("X-Peer-Mode"), QStringLiteral("silent"));
    } else if (kind == QLatin1String("closeEarly")) {
        head.setValue(QStringLiteral("X-Peer-Mode"), QStringLiteral("close-early"));
        body = QByteArray(16 * 1024 * 1024, 'c');
    } else {
        head.setValue(QStringLiteral("X-Peer-Script"), Script().close().field());
    }
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!client.request(head, body));
    QVERIFY(timer.elapsed() < 5000);
    if (error >= 0)
        QCOMPARE(client.error(), error);
    QVERIFY(!client.errorString().isEmpty());
    QVERIFY2(client.errorString().contains(errorText, Qt::CaseInsensitive), qPrintable(client.errorString()));
}

void TestHttpClient::errorPersists()
{
    HttpClient client(QStringLiteral("127.0.0.1"), TestSupport::freePort());
    client.setUseNativeApi(false);
    QVERIFY(!client.get(QStringLiteral("/first")));
    const QString failure = client.errorString();
    QVERIFY(!failure.isEmpty());
    client.close();
    client.setHost(QStringLiteral("127.0.0.1"), m_iPort);
    QVERIFY(client.get(QStringLiteral("/second")));
    QCOMPARE(client.errorString(), failure);
    QCOMPARE(client.error(), int(QAbstractSocket::ConnectionRefusedError));
}

void TestHttpClient::shortBodyDevice()
{
    HttpClient client(QStringLiteral("127.0.0.1"), m_iPort);
    client.setUseNativeApi(false);
    BodyDevice device(100, 90, 0);
    QVERIFY(!client.post(QStringLiteral("/short"), &device));
    QCOMPARE(client.error(), 0);
    QVERIFY(client.errorString().isEmpty());
}

// A cancel from another thread ends the upload after the current piece; one made before the request
// has no effect on it.
void TestHttpClient::cancel()
{
    HttpClient client(QStringLiteral("127.0.0.1"), m_iPort);
    client.setUseNativeApi(false);
    client.cancel();
    QVERIFY(client.wasCanceled());
    QVERIFY(client.get(QStringLiteral("/before")));
    QVERIFY(!client.wasCanceled());

    BodyDevice device(40 * 1024 * 1024, 40 * 1024 * 1024, 1);
    std::thread canceller([&client] {
        QThread::msleep(300);
        client.cancel();
    });
    QElapsedTimer timer;
    timer.start();
    const bool bOk = client.post(QStringLiteral("/upload"), &device);
    canceller.join();
    QVERIFY(!bOk);
    QVERIFY(timer.elapsed() < 3000);
    QVERIFY(client.wasCanceled());
    QCOMPARE(client.error(), 0);
    QVERIFY(client.errorString().isEmpty());
}

void TestHttpClient::largeBodies_data()
{
    QTest::addColumn<bool>("local");
    QTest::newRow("tcp") << false;
    QTest::newRow("local connection") << true;
}

void TestHttpClient::largeBodies()
{
    QFETCH(bool, local);

    QTemporaryFile file(m_dir.filePath(QStringLiteral("large-XXXXXX")));
    QVERIFY(file.open());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray block(1024 * 1024, '\0');
    for (int i = 0; i < 24; ++i) {
        for (int j = 0; j < block.size(); j += 4)
            *reinterpret_cast<quint32 *>(block.data() + j) = quint32(i * 7919 + j * 31);
        hash.addData(block);
        QCOMPARE(file.write(block), qint64(block.size()));
    }
    QVERIFY(file.seek(0));

    HttpClient client;
    if (local)
        client.setHost(m_qsLocalName, HttpClient::ConnectionModeLocalHttp);
    else
        client.setHost(QStringLiteral("127.0.0.1"), m_iPort);
    client.setUseNativeApi(false);
    QVERIFY2(client.post(QStringLiteral("/large"), &file), qPrintable(client.errorString()));
    const QJsonObject record = lastRecord();
    QCOMPARE(record.value("body_size").toInt(), 24 * 1024 * 1024);
    QCOMPARE(record.value("body_sha256").toString(), QString::fromLatin1(hash.result().toHex()));
}

// Passwords, tokens and bodies never reach the log; sizes and the other fields do.
void TestHttpClient::secretsNotLogged()
{
    TestSupport::MessageLog messages;
    {
        HttpClient client;
        client.setUseNativeApi(false);
        client.setHost(QUrl(QStringLiteral("http://user:url-secret-1@127.0.0.1:%1/").arg(m_iBasicPort)));
        client.setAuthenticationScheme(HttpClient::Basic);
        client.setProxy(QStringLiteral("127.0.0.1"), 1, QStringLiteral("proxyuser"), QStringLiteral("proxy-secret-2"));
        client.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        QHttpRequestHeader head(QStringLiteral("POST"), QStringLiteral("/secret"));
        head.setValue(QStringLiteral("Cookie"), QStringLiteral("session=cookie-secret-3"));
        head.setValue(QStringLiteral("X-Peer-Script"),
                      Script().send("HTTP/1.1 200 OK\r\nSet-Cookie: id=cookie-secret-4\r\nContent-Length: 20\r\n\r\n"
                                    "response-secret-5...")
                              .field());
        QVERIFY(client.request(head, QByteArray("body-secret-6")));
        QCOMPARE(client.readAll(), QByteArray("response-secret-5..."));
        client.setUser(QStringLiteral("bearer-secret-7"), QString(), HttpClient::Bearer);
        QVERIFY(client.get(QStringLiteral("/bearer")));
    }
    const QString log = messages.text();
    QVERIFY(log.contains(QLatin1String("Authorization: ******")));
    QVERIFY(log.contains(QLatin1String("proxyuser")));
    const QRegularExpression secret(QStringLiteral("[a-z]+-secret-\\d|dXNlcjp1cmwtc2VjcmV0LTE"));
    const QRegularExpressionMatch match = secret.match(log);
    QVERIFY2(!match.hasMatch(), qPrintable(match.captured()));
}

// TLS against openssl s_server

void TestHttpClient::tls_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("trustCa");
    QTest::addColumn<bool>("handlerTrusts");
    QTest::addColumn<QList<int>>("ignored");
    QTest::addColumn<bool>("asks");
    QTest::addColumn<bool>("ok");

    const QList<int> untrusted { QSslError::UnableToGetLocalIssuerCertificate, QSslError::UnableToVerifyFirstCertificate,
                                 QSslError::CertificateUntrusted, QSslError::SelfSignedCertificateInChain };
    QTest::newRow("trusted CA") << "localhost" << true << false << QList<int>() << false << true;
    QTest::newRow("no CA given") << "localhost" << false << false << QList<int>() << true << false;
    QTest::newRow("no CA, handler trusts") << "localhost" << false << true << QList<int>() << true << true;
    QTest::newRow("no CA, errors ignored") << "localhost" << false << false << untrusted << false << true;
    QTest::newRow("name mismatch") << "127.0.0.1" << true << false << QList<int>() << true << false;
    QTest::newRow("name mismatch ignored") << "127.0.0.1" << true << false
                                           << QList<int> { QSslError::HostNameMismatch } << false << true;
}

void TestHttpClient::tls()
{
    QFETCH(QString, host);
    QFETCH(bool, trustCa);
    QFETCH(bool, handlerTrusts);
    QFETCH(QList<int>, ignored);
    QFETCH(bool, asks);
    QFETCH(bool, ok);

    HttpClient client(host, HttpClient::ConnectionModeHttps, m_iTlsPort);
    client.setUseNativeApi(false);
    if (trustCa) {
        QVERIFY(!client.addCaCertificates(m_dir.filePath(QStringLiteral("missing.pem"))));
        QVERIFY(client.addCaCertificates(m_dir.filePath(QStringLiteral("ca.pem"))));
    }
    for (const int error : ignored)
        client.addSslErrorToIgnore(error);
    int asked = 0;
    connect(&client, &HttpClient::askIfCertTrusted, this, [&](const QSslCertificate &p_cert, bool &bTrust) {
        ++asked;
        QCOMPARE(p_cert.subjectInfo(QSslCertificate::CommonName).value(0), QStringLiteral("localhost"));
        bTrust = handlerTrusts;
    });
    const bool bOk = client.get(QStringLiteral("/"));
    QCOMPARE(bOk, ok);
    if (ok) {
        QCOMPARE(client.lastResponse().statusCode(), 200);
        QVERIFY(qobject_cast<QSslSocket *>(client.device())->isEncrypted());
    } else {
        QCOMPARE(client.error(), int(QAbstractSocket::SslHandshakeFailedError));
        QVERIFY(!client.errorString().isEmpty());
        QVERIFY(!client.device()->isOpen());
    }
    QCOMPARE(asked > 0, asks);
}

// Plain TCP through tinyproxy: the socket itself asks the proxy for a tunnel.
void TestHttpClient::plainThroughProxy_data()
{
    QTest::addColumn<bool>("auth");
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("handlerFills");
    QTest::addColumn<bool>("ok");

    QTest::newRow("open proxy") << false << "" << false << true;
    QTest::newRow("credentials stored") << true << "proxyuser" << false << true;
    QTest::newRow("credentials from the signal") << true << "" << true << true;
    QTest::newRow("no credentials") << true << "" << false << false;
}

void TestHttpClient::plainThroughProxy()
{
    QFETCH(bool, auth);
    QFETCH(QString, user);
    QFETCH(bool, handlerFills);
    QFETCH(bool, ok);

    const QString hostName = QStringLiteral("127.0.0.1");
    HttpClient client(hostName, m_iPort);
    client.setUseNativeApi(false);
    client.setProxy(QStringLiteral("127.0.0.1"), auth ? m_iAuthProxyPort : m_iOpenProxyPort, user,
                    user.isEmpty() ? QString() : QStringLiteral("proxypass"));
    int asked = 0;
    connect(&client, &HttpClient::proxyAuthenticationRequired, this,
            [&](const QNetworkProxy &, QAuthenticator *p_pAuthenticator) {
                ++asked;
                if (handlerFills) {
                    p_pAuthenticator->setUser(QStringLiteral("proxyuser"));
                    p_pAuthenticator->setPassword(QStringLiteral("proxypass"));
                }
            });
    const QString path = QStringLiteral("/proxied-%1").arg(QTest::currentDataTag()).replace(' ', '-');
    const bool bOk = client.get(path);
    QCOMPARE(bOk, ok);
    QCOMPARE(asked > 0, user.isEmpty() && auth);
    const QString log = proxyLog(auth ? QStringLiteral("auth") : QStringLiteral("open"));
    QVERIFY2(log.contains(QStringLiteral("CONNECT %1:%2").arg(hostName).arg(m_iPort)), qPrintable(log));
    if (ok) {
        QCOMPARE(lastRecord().value("request_line").toString(), QStringLiteral("GET %1 HTTP/1.1").arg(path));
        QCOMPARE(client.lastRequest().value(QStringLiteral("Host")), hostName);
    } else {
        QCOMPARE(client.error(), int(QAbstractSocket::ProxyAuthenticationRequiredError));
    }
}

// TLS through tinyproxy: the client opens the tunnel with its own CONNECT request.
void TestHttpClient::tlsThroughProxy_data()
{
    QTest::addColumn<bool>("auth");
    QTest::newRow("open proxy") << false;
    QTest::newRow("proxy answers 407") << true;
}

void TestHttpClient::tlsThroughProxy()
{
    QFETCH(bool, auth);

    HttpClient client(QStringLiteral("localhost"), HttpClient::ConnectionModeHttps, m_iTlsPort);
    client.setUseNativeApi(false);
    QVERIFY(client.addCaCertificates(m_dir.filePath(QStringLiteral("ca.pem"))));
    client.setProxy(QStringLiteral("127.0.0.1"), auth ? m_iAuthProxyPort : m_iOpenProxyPort);
    const bool bOk = client.get(QStringLiteral("/"));
    const QString log = proxyLog(auth ? QStringLiteral("auth") : QStringLiteral("open"));
    QVERIFY2(log.contains(QStringLiteral("CONNECT localhost:%1 HTTP/1.0").arg(m_iTlsPort)), qPrintable(log));
    if (!auth) {
        QVERIFY2(bOk, qPrintable(client.errorString()));
        QCOMPARE(client.lastResponse().statusCode(), 200);
        QCOMPARE(client.lastRequest().method(), QStringLiteral("GET"));
        QVERIFY(qobject_cast<QSslSocket *>(client.device())->isEncrypted());
        return;
    }
    QVERIFY(!bOk);
    QCOMPARE(client.lastResponse().statusCode(), 407);
    QCOMPARE(client.errorString(), QStringLiteral("Proxy Authentication Required"));
    QCOMPARE(client.lastRequest().method(), QStringLiteral("CONNECT"));
    QCOMPARE(client.lastRequest().values(),
             (QList<QPair<QString, QString>> { { "content-length", "0" }, { "Proxy-Connection", "Keep-Alive" } }));
    QVERIFY2(!client.device()->isOpen(), "a failed tunnel must not be used for the next request");
}

QTEST_GUILESS_MAIN(TestHttpClient)
#include "tst_httpclient.moc"
