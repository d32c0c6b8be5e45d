// The asynchronous HTTP engine against real servers that check the credentials themselves:
// apache2 (mod_auth_basic, mod_auth_digest), lighttpd (Digest offering SHA-256 before MD5),
// squid as a caching proxy (digest_file_auth, basic_ncsa_auth) and an NTLMv2 verifier made of
// gss-ntlmssp (tests/peers/ntlm_peer.py). Each runs on 127.0.0.1 with a configuration of this run.

#include "peers/peerprocess.h"
#include "peers/webservers.h"
#include "qhttp.h"
#include "testsupport.h"

#include <QAuthenticator>
#include <QBuffer>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using Peers::PeerProcess;

namespace {

// These credentials are shared by every server's password store and by the default Run. Each
// scheme is therefore checked with the same user and a password that contains a space.
const QString s_qsUser = QStringLiteral("alice");
const QString s_qsPassword = QStringLiteral("wonder land");

// One run of the engine: the outcome of its requests and what the handlers were asked.
class Run : public QObject
{
public:
    // Each connection uses this object as its context, so it is cut when the Run is destroyed.
    // While they live, several Runs on one QHttp all see the same signals.
    explicit Run(QHttp *p_pHttp, const QString &p_qsUser = s_qsUser, const QString &p_qsPassword = s_qsPassword)
        : m_qsUser(p_qsUser), m_qsPassword(p_qsPassword)
    {
        // done arrives once the queued requests have finished; bError records whether they ended
        // in an error.
        connect(p_pHttp, &QHttp::done, this, [this](bool bError) {
            m_bDone = true;
            m_bError = bError;
        });
        // Only the headers the engine passes on are recorded. The fetch tests expect challenge
        // responses to stay inside the engine.
        connect(p_pHttp, &QHttp::responseHeaderReceived, this,
                [this](const QHttpResponseHeader &p_head) { m_statuses << p_head.statusCode(); });
        connect(p_pHttp, &QHttp::readyRead, this, [this, p_pHttp] {
            // Reads exactly what is available now and appends it, so m_qbaBody becomes the
            // concatenation of every body from this engine, in order.
            QByteArray qbaChunk(int(p_pHttp->bytesAvailable()), '\0');
            p_pHttp->read(qbaChunk.data(), qbaChunk.size());
            m_qbaBody += qbaChunk;
        });
        connect(p_pHttp, &QHttp::authenticationRequired, this,
                [this](const QString &, ushort, QAuthenticator *p_pAuthenticator) {
                    // One entry is added per ask, so the size of m_qslRealms counts how often
                    // credentials were requested.
                    m_qslRealms << p_pAuthenticator->option(QStringLiteral("realm")).toString();
                    p_pAuthenticator->setUser(m_qsUser);
                    p_pAuthenticator->setPassword(m_qsPassword);
                });
        connect(p_pHttp, &QHttp::proxyAuthenticationRequired, this,
                [this](const QNetworkProxy &, QAuthenticator *p_pAuthenticator) {
                    // Counts each ask. The proxy credentials stay empty unless the test sets them
                    // before the request.
                    ++m_iProxyAsked;
                    p_pAuthenticator->setUser(m_qsProxyUser);
                    p_pAuthenticator->setPassword(m_qsProxyPassword);
                });
    }

    // Polls with QTest::qWait, which keeps the event loop running so that sockets and signals are
    // handled. m_bDone is never reset, so a finished Run returns at once, and a fresh Run is
    // needed to wait for a later request.
    bool wait(int p_iTimeoutMs = 15000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!m_bDone && timer.elapsed() < p_iTimeoutMs)
            QTest::qWait(5);
        return m_bDone;
    }

    QString m_qsUser;
    QString m_qsPassword;
    QString m_qsProxyUser;
    QString m_qsProxyPassword;
    bool m_bDone = false;
    bool m_bError = false;
    QList<int> m_statuses;
    QByteArray m_qbaBody;
    QStringList m_qslRealms;
    int m_iProxyAsked = 0;
};

QHttpRequestHeader getHead(const QString &p_qsPath, quint16 p_iPort)
{
    QHttpRequestHeader head(QStringLiteral("GET"), p_qsPath);
    head.setValue(QStringLiteral("Host"), QStringLiteral("127.0.0.1:%1").arg(p_iPort));
    return head;
}

// toHex gives lowercase hex, which is the form md5sum prints and the form the htdigest entry uses.
QByteArray md5Hex(const QByteArray &p_qbaData)
{
    return QCryptographicHash::hash(p_qbaData, QCryptographicHash::Md5).toHex();
}

} // namespace

class TestQHttpServers : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before any test; it starts every server and records the ports the tests connect
    // to.
    void initTestCase();

    void fetch_data();
    void fetch();
    void apacheDigest();
    void apacheStaleNonce();
    void apachePostAfterChallenge_data();
    void apachePostAfterChallenge();
    void apacheWrongPassword_data();
    void apacheWrongPassword();
    void squid_data();
    void squid();
    void ntlm_data();
    void ntlm();

private:
    bool startApache();
    bool startLighttpd();
    bool startSquid(Peers::SquidProxy &p_squid, const QString &p_qsName, bool p_bDigest, quint16 *p_piPort);
    QString dir(const QString &p_qsName) const;
    QString apacheLog() const;

    // Holds every server's files, and the directory is removed when the test object is destroyed.
    QTemporaryDir m_dir;
    Peers::ApacheServer m_apache;
    // Each port starts at 0 and is set only after its server has started.
    quint16 m_iApachePort = 0;
    PeerProcess m_lighttpd;
    quint16 m_iLighttpdPort = 0;
    Peers::SquidProxy m_digestSquid;
    quint16 m_iDigestSquidPort = 0;
    Peers::SquidProxy m_basicSquid;
    quint16 m_iBasicSquidPort = 0;
    PeerProcess m_ntlm;
    quint16 m_iNtlmPort = 0;
};

QString TestQHttpServers::dir(const QString &p_qsName) const
{
    return m_dir.filePath(p_qsName);
}

void TestQHttpServers::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The servers drop to unprivileged users, which must reach their files.
    QFile::setPermissions(m_dir.path(), QFileDevice::Permissions(0x7755));
    // If a server fails to start, its own log becomes the failure message.
    QVERIFY2(startApache(), qPrintable(TestSupport::readFile(dir("apache/error.log"))));
    QVERIFY2(startLighttpd(), "lighttpd did not start");
    QVERIFY2(startSquid(m_digestSquid, QStringLiteral("squid-digest"), true, &m_iDigestSquidPort),
             qPrintable(TestSupport::readFile(dir("squid-digest/cache.log"))));
    QVERIFY2(startSquid(m_basicSquid, QStringLiteral("squid-basic"), false, &m_iBasicSquidPort),
             qPrintable(TestSupport::readFile(dir("squid-basic/cache.log"))));

    TestSupport::writeFile(dir("ntlm-users"), "TESTDOM:alice:wonder land\n");
    // The variable exists only around this start. It names the file written above, which holds the
    // domain, user and password.
    qputenv("NTLM_USER_FILE", dir("ntlm-users").toLocal8Bit());
    QVERIFY(m_ntlm.start(Peers::systemPython(), { QStringLiteral(TESTS_SOURCE_DIR "/peers/ntlm_peer.py") },
                         QStringLiteral("READY")));
    qunsetenv("NTLM_USER_FILE");
    // The first start line is cut after seven characters and the rest is read as a port. A line
    // that does not parse gives 0, which the next check rejects.
    m_iNtlmPort = quint16(m_ntlm.startLines().first().mid(7).toUInt());
    QVERIFY(m_iNtlmPort != 0);
}

bool TestQHttpServers::startApache()
{
    const QString qsDir = dir(QStringLiteral("apache"));
    // The directories and the open page have to exist before Apache starts, because the directives
    // below point at them.
    QDir().mkpath(qsDir + QStringLiteral("/htdocs/open"));
    QDir().mkpath(qsDir + QStringLiteral("/cgi"));
    TestSupport::writeFile(qsDir + QStringLiteral("/htdocs/open/index.html"), "open page\n");
    // Basic: {SHA} entries; Digest: user:realm:MD5(user:realm:password).
    TestSupport::writeFile(qsDir + QStringLiteral("/htpasswd"),
                           s_qsUser.toUtf8() + ":{SHA}"
                                   + QCryptographicHash::hash(s_qsPassword.toUtf8(), QCryptographicHash::Sha1).toBase64()
                                   + "\n");
    TestSupport::writeFile(qsDir + QStringLiteral("/htdigest"),
                           s_qsUser.toUtf8() + ":digest realm:"
                                   + md5Hex(s_qsUser.toUtf8() + ":digest realm:" + s_qsPassword.toUtf8()) + "\n");
    // Echoes the user and the MD5 of the request body.
    const QString qsScript = qsDir + QStringLiteral("/cgi/echo");
    // The script prints the header block first, then REMOTE_USER followed by a space, then only
    // the hash field of md5sum over standard input, which carries the request body. The result has
    // the form "alice <md5>" ending in a line break.
    TestSupport::writeFile(qsScript, "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                                     "printf '%s ' \"$REMOTE_USER\"\nmd5sum | cut -d' ' -f1\n");
    // In Qt's flag layout, 0x7755 grants read, write and execute to the owner and the current
    // user, and read and execute to group and others. The server can therefore run the script.
    QFile::setPermissions(qsScript, QFileDevice::Permissions(0x7755));

    const QByteArray qbaDir = qsDir.toLocal8Bit();
    // The ScriptAlias lines come before the Alias lines because mod_alias applies the first match;
    // in the other order /basic/echo would be served from the static directory. Both locations
    // serve the same open page, and apacheStaleNonce relies on the one-second nonce lifetime.
    const QByteArray directives =
            "DirectoryIndex index.html\nKeepAliveTimeout 1\nMaxKeepAliveRequests 100\n"
            "ScriptAlias /basic/echo \"" + qbaDir + "/cgi/echo\"\n"
            + "ScriptAlias /digest/echo \"" + qbaDir + "/cgi/echo\"\n"
            + "Alias /basic \"" + qbaDir + "/htdocs/open\"\n"
            + "Alias /digest \"" + qbaDir + "/htdocs/open\"\n"
            + "<Location /basic>\n  AuthType Basic\n  AuthName \"basic realm\"\n  AuthBasicProvider file\n"
            + "  AuthUserFile \"" + qbaDir + "/htpasswd\"\n  Require valid-user\n</Location>\n"
            + "<Location /digest>\n  AuthType Digest\n  AuthName \"digest realm\"\n  AuthDigestProvider file\n"
            + "  AuthUserFile \"" + qbaDir + "/htdigest\"\n  AuthDigestNonceLifetime 1\n  Require valid-user\n"
            + "</Location>\n";
    // The modules loaded are the ones these directives use: file-based Basic and Digest,
    // authorization by user, aliases, CGI and the directory index.
    if (!m_apache.start(qsDir, { "authn_core", "authn_file", "authz_user", "auth_basic", "auth_digest", "alias", "cgi",
                                 "dir" },
                        directives))
        return false;
    m_iApachePort = m_apache.port();
    return true;
}

QString TestQHttpServers::apacheLog() const
{
    return QString::fromLatin1(TestSupport::readFile(dir(QStringLiteral("apache/access.log"))));
}

bool TestQHttpServers::startLighttpd()
{
    const QString qsDir = dir(QStringLiteral("lighttpd"));
    QDir().mkpath(qsDir + QStringLiteral("/htdocs"));
    TestSupport::writeFile(qsDir + QStringLiteral("/htdocs/index.html"), "lighttpd page\n");
    TestSupport::writeFile(qsDir + QStringLiteral("/users"), (s_qsUser + QLatin1Char(':') + s_qsPassword).toUtf8() + "\n");
    // The port is chosen here because lighttpd takes it from the configuration file rather than
    // reporting it.
    m_iLighttpdPort = TestSupport::freePort();
    const QByteArray qbaDir = qsDir.toLocal8Bit();
    // With the plain backend the users file holds the password in clear, from which lighttpd
    // computes either Digest algorithm. Every path requires a valid user.
    const QByteArray config = "server.document-root = \"" + qbaDir + "/htdocs\"\nserver.bind = \"127.0.0.1\"\n"
            "server.port = " + QByteArray::number(m_iLighttpdPort) + "\nserver.errorlog = \"" + qbaDir + "/error.log\"\n"
            "server.modules = ( \"mod_auth\", \"mod_authn_file\" )\nindex-file.names = ( \"index.html\" )\n"
            "auth.backend = \"plain\"\nauth.backend.plain.userfile = \"" + qbaDir + "/users\"\n"
            "auth.require = ( \"/\" => ( \"method\" => \"digest\", \"algorithm\" => \"SHA-256|MD5\", "
            "\"realm\" => \"lighttpd realm\", \"require\" => \"valid-user\" ) )\n";
    const QString qsConfig = qsDir + QStringLiteral("/lighttpd.conf");
    TestSupport::writeFile(qsConfig, config);
    // -D keeps lighttpd in the foreground. Success needs both the process start and the port
    // accepting connections within 10 s.
    return m_lighttpd.start(QStringLiteral("/usr/sbin/lighttpd"), { "-D", "-f", qsConfig }, QString())
            && Peers::waitForPort(m_iLighttpdPort, 10000);
}

bool TestQHttpServers::startSquid(Peers::SquidProxy &p_squid, const QString &p_qsName, bool p_bDigest,
                                  quint16 *p_piPort)
{
    const QString qsDir = dir(p_qsName);
    // Each proxy gets its own directory, opened below with 0x7777, which in Qt's flag layout
    // grants every permission to owner, user, group and others.
    QDir().mkpath(qsDir);
    // squid drops to the "proxy" user, which writes its logs here.
    QFile::setPermissions(qsDir, QFileDevice::Permissions(0x7777));
    const QByteArray qbaDir = qsDir.toLocal8Bit();
    QByteArray config;
    if (p_bDigest) {
        TestSupport::writeFile(qsDir + QStringLiteral("/passwords"), "proxyuser:proxy secret\n");
        // digest_file_auth reads user:password lines in clear, as written just above.
        config += "auth_param digest program /usr/lib/squid/digest_file_auth " + qbaDir + "/passwords\n"
                  "auth_param digest children 1\nauth_param digest realm squid digest\n";
    } else {
        // basic_ncsa_auth checks crypt(3) hashes; openssl makes an MD5-crypt one.
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"), { "passwd", "-1", "proxy secret" });
        // If openssl does not finish within 10 s, the start fails. Its output ends with a line
        // break, which ends the password entry.
        if (!openssl.waitForFinished(10000))
            return false;
        TestSupport::writeFile(qsDir + QStringLiteral("/passwords"), "proxyuser:" + openssl.readAllStandardOutput());
        config += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + qbaDir + "/passwords\n"
                  "auth_param basic children 1\nauth_param basic realm squid basic\n"
                  "auth_param basic casesensitive on\n";
    }
    // Every request has to carry valid proxy credentials; anything else is denied.
    config += "acl login proxy_auth REQUIRED\nhttp_access allow login\nhttp_access deny all\n";
    // The port is written to the caller only when the start succeeds.
    if (!p_squid.start(qsDir, config))
        return false;
    *p_piPort = p_squid.port();
    return true;
}

void TestQHttpServers::fetch_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("realm");

    QTest::newRow("apache, Basic") << "apache" << "/basic/" << QByteArray("open page\n") << "basic realm";
    // lighttpd offers SHA-256 first; the MD5 challenge is answered.
    QTest::newRow("lighttpd, SHA-256 or MD5") << "lighttpd" << "/" << QByteArray("lighttpd page\n") << "lighttpd realm";
}

void TestQHttpServers::fetch()
{
    QFETCH(QString, server);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(QString, realm);

    QHttp http;
    // Both rows use the default Run credentials, and the host depends on the row.
    http.setHost(QStringLiteral("127.0.0.1"), server == QLatin1String("apache") ? m_iApachePort : m_iLighttpdPort);
    Run run(&http);
    http.get(path);
    QVERIFY(run.wait());
    QVERIFY2(!run.m_bError, qPrintable(http.errorString()));
    // Only the final 200 is expected to reach responseHeaderReceived, and a single realm means
    // credentials were asked for exactly once.
    QCOMPARE(run.m_statuses, QList<int> { 200 });
    QCOMPARE(run.m_qbaBody, body);
    QCOMPARE(run.m_qslRealms, QStringList { realm });
}

void TestQHttpServers::apacheDigest()
{
    QHttp http;
    http.setHost(QStringLiteral("127.0.0.1"), m_iApachePort);
    Run run(&http);
    // Both requests are queued before waiting, so done comes only after the second one.
    http.get(QStringLiteral("/digest/"));
    http.get(QStringLiteral("/digest/"));
    QVERIFY(run.wait());
    QVERIFY2(!run.m_bError, qPrintable(http.errorString()));
    QCOMPARE(run.m_statuses, (QList<int> { 200, 200 }));
    QCOMPARE(run.m_qbaBody, QByteArray("open page\nopen page\n"));
    // There is one realm for two requests, because the second request reuses the credentials
    // without asking.
    QCOMPARE(run.m_qslRealms, QStringList { "digest realm" });
    // The 401 with its page was read on the kept-open connection, and the answers followed on it;
    // the second request answered at once with the next nonce count.
    QTRY_VERIFY(apacheLog().contains(QStringLiteral("GET /digest/ HTTP/1.1 401 0\nGET /digest/ HTTP/1.1 200 1\n"
                                                    "GET /digest/ HTTP/1.1 200 2\n")));
}

void TestQHttpServers::apacheStaleNonce()
{
    QHttp http;
    http.setHost(QStringLiteral("127.0.0.1"), m_iApachePort);
    Run run(&http);
    // request() sends the head as built, so getHead supplies the Host field itself.
    http.request(getHead(QStringLiteral("/digest/index.html"), m_iApachePort));
    QVERIFY(run.wait());
    QVERIFY2(!run.m_bError, qPrintable(http.errorString()));
    // The nonce lives 1 s; its next use is refused as stale and answered again without asking.
    QTest::qWait(1600);
    // run stays connected to http and keeps recording, but from here on only the records of again
    // are checked.
    Run again(&http);
    http.request(getHead(QStringLiteral("/digest/index.html"), m_iApachePort));
    QVERIFY(again.wait());
    QVERIFY2(!again.m_bError, qPrintable(http.errorString()));
    // An empty list means the stale refusal was answered without asking for credentials again.
    QCOMPARE(again.m_qslRealms, QStringList());
    QCOMPARE(again.m_statuses, QList<int> { 200 });
    QTRY_VERIFY(apacheLog().contains(QStringLiteral("GET /digest/index.html HTTP/1.1 200 1\n"
                                                    "GET /digest/index.html HTTP/1.1 401 0\n"
                                                    "GET /digest/index.html HTTP/1.1 200 1\n")));
}

void TestQHttpServers::apachePostAfterChallenge_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("size");

    QTest::newRow("Basic, small") << "/basic/echo" << 3000;
    QTest::newRow("Digest, small") << "/digest/echo" << 3000;
    QTest::newRow("Digest, 2 MB") << "/digest/echo" << 2 * 1024 * 1024;
}

void TestQHttpServers::apachePostAfterChallenge()
{
    QFETCH(QString, path);
    QFETCH(int, size);

    // Each byte is i * 7 plus one for every full 251 bytes, truncated to a char. For example, i =
    // 0 gives 0, i = 1 gives 7, and i = 251 gives 1758, stored as 222. The pattern includes NUL
    // and high bytes and does not repeat every 256 bytes.
    QByteArray qbaBody(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        qbaBody[i] = char(i * 7 + i / 251);
    QBuffer body(&qbaBody);
    // The buffer is opened for reading before post. After the challenge the body has to be sent
    // again, and the echoed MD5 shows that it arrived whole.
    body.open(QIODevice::ReadOnly);
    QHttp http;
    http.setHost(QStringLiteral("127.0.0.1"), m_iApachePort);
    Run run(&http);
    http.post(path, &body);
    // The timeout is longer than the default 15000 ms to allow for the 2 MB row.
    QVERIFY(run.wait(30000));
    QVERIFY2(!run.m_bError, qPrintable(http.errorString()));
    QCOMPARE(run.m_statuses, QList<int> { 200 });
    // The reply carries the authenticated user and the MD5 of the body the script received, so a
    // body that was cut short or sent twice would change the hash.
    QCOMPARE(run.m_qbaBody, s_qsUser.toUtf8() + ' ' + md5Hex(qbaBody) + '\n');
}

void TestQHttpServers::apacheWrongPassword_data()
{
    QTest::addColumn<QString>("path");

    QTest::newRow("Basic") << "/basic/";
    QTest::newRow("Digest") << "/digest/";
}

void TestQHttpServers::apacheWrongPassword()
{
    QFETCH(QString, path);

    QHttp http;
    http.setHost(QStringLiteral("127.0.0.1"), m_iApachePort);
    // The same user with a wrong password, so every answer is refused.
    Run run(&http, s_qsUser, QStringLiteral("wrong"));
    http.get(path);
    QVERIFY(run.wait());
    QVERIFY(run.m_bError);
    // The enum values are compared as ints.
    QCOMPARE(int(http.error()), int(QHttp::AuthenticationRequiredError));
    QCOMPARE(http.errorString(), QStringLiteral("Authentication required"));
    // Asked once for the first challenge and once more after the refusal, which left it unchanged.
    QCOMPARE(run.m_qslRealms.size(), 2);
}

void TestQHttpServers::squid_data()
{
    QTest::addColumn<int>("proxyType");
    QTest::addColumn<int>("port");
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("realms");   // the server's own challenges behind the proxy
    QTest::addColumn<QString>("proxyName");    // whose access log shows the first request

    // The port is stored in an int column and cast back to quint16 in squid().
    QTest::newRow("digest") << int(QNetworkProxy::HttpProxy) << int(m_iDigestSquidPort)
                            << QStringList { "/open/index.html?from=squid", "/basic/" } << QList<int> { 200, 200 }
                            << QByteArray("open page\nopen page\n") << QStringList { "basic realm" } << "squid-digest";
    // This row uses a caching proxy type and fetches one open page, which brings no server
    // challenge, so no realm is expected.
    QTest::newRow("basic") << int(QNetworkProxy::HttpCachingProxy) << int(m_iBasicSquidPort) << QStringList { "/open/" }
                           << QList<int> { 200 } << QByteArray("open page\n") << QStringList() << "squid-basic";
}

// The proxy asks once for its credentials; wrong ones are asked for again, unchanged, and given up.
void TestQHttpServers::squid()
{
    QFETCH(int, proxyType);
    QFETCH(int, port);
    QFETCH(QStringList, paths);
    QFETCH(QList<int>, statuses);
    QFETCH(QByteArray, body);
    QFETCH(QStringList, realms);
    QFETCH(QString, proxyName);
    // Both engines below go through this same proxy.
    const QNetworkProxy proxy(QNetworkProxy::ProxyType(proxyType), QStringLiteral("127.0.0.1"), quint16(port));

    QHttp http;
    // The target stays Apache, and the proxy forwards each request to it.
    http.setHost(QStringLiteral("127.0.0.1"), m_iApachePort);
    http.setProxy(proxy);
    Run run(&http);
    run.m_qsProxyUser = QStringLiteral("proxyuser");
    run.m_qsProxyPassword = QStringLiteral("proxy secret");
    for (const QString &path : paths)
        http.get(path);
    QVERIFY(run.wait());
    QVERIFY2(!run.m_bError, qPrintable(http.errorString()));
    QCOMPARE(run.m_statuses, statuses);
    QCOMPARE(run.m_qbaBody, body);
    // There is one ask across all requests, because the proxy credentials are reused after the
    // first request.
    QCOMPARE(run.m_iProxyAsked, 1);
    QCOMPARE(run.m_qslRealms, realms);
    const QString qsLog = QString::fromLatin1(TestSupport::readFile(dir(proxyName + QStringLiteral("/access.log"))));
    const QString qsFirstRequest = QStringLiteral("GET http://127.0.0.1:%1%2 proxyuser").arg(m_iApachePort);
    QVERIFY2(qsLog.contains(qsFirstRequest.arg(paths.first())), qPrintable(qsLog));

    // A second engine with its own Run repeats the first path with the wrong proxy password.
    QHttp other;
    other.setHost(QStringLiteral("127.0.0.1"), m_iApachePort);
    other.setProxy(proxy);
    Run refused(&other);
    refused.m_qsProxyUser = QStringLiteral("proxyuser");
    refused.m_qsProxyPassword = QStringLiteral("wrong");
    other.get(paths.first());
    QVERIFY(refused.wait());
    QVERIFY(refused.m_bError);
    // There are two asks, one for the first challenge and one after the refusal, and then the
    // engine gives up.
    QCOMPARE(refused.m_iProxyAsked, 2);
    QCOMPARE(other.errorString(), QStringLiteral("Proxy authentication required"));
}

void TestQHttpServers::ntlm_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("accepted") << "/" << s_qsPassword << true;
    QTest::newRow("wrong password") << "/" << "wonder lamp" << false;
    // This row uses the right password on the /flip path; like the wrong-password row, it is
    // expected to end in a refusal logged by the peer.
    QTest::newRow("flipped proof byte") << "/flip" << s_qsPassword << false;
}

void TestQHttpServers::ntlm()
{
    QFETCH(QString, path);
    QFETCH(QString, password);
    QFETCH(bool, accepted);

    QHttp http;
    http.setHost(QStringLiteral("127.0.0.1"), m_iNtlmPort);
    // The user is TESTDOM\alice with a single backslash, matching the domain and user in the user
    // file written in initTestCase.
    Run run(&http, QStringLiteral("TESTDOM\\alice"), password);
    http.request(getHead(path, m_iNtlmPort));
    QVERIFY(run.wait());
    if (accepted) {
        // On failure, the peer's standard error is added to the message.
        QVERIFY2(!run.m_bError, qPrintable(http.errorString() + m_ntlm.standardError()));
        QCOMPARE(run.m_statuses, QList<int> { 200 });
        QCOMPARE(run.m_qbaBody, QByteArray("hello TESTDOM\\alice"));
        // Credentials are asked for once for the whole NTLM exchange.
        QCOMPARE(run.m_qslRealms.size(), 1);
    } else {
        QVERIFY(run.m_bError);
        QCOMPARE(http.errorString(), QStringLiteral("Authentication required"));
        // The peer's standard error has to report the refusal, which ties the error to the
        // verifier's decision.
        QVERIFY(m_ntlm.standardError().contains("authenticate refused"));
    }
}

// A QCoreApplication is created, which provides the event loop that QTest::qWait and the network
// engine run in.
QTEST_GUILESS_MAIN(TestQHttpServers)
#include "tst_qhttpservers.moc"
