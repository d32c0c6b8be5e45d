// HttpSocket against real peers: Debian's curl as the client of our server role (keep-alive, HTTP/1.0,
// chunked uploads, 100-continue, TLS, a local socket), and apache2, started here on 127.0.0.1 with a
// configuration of its own, as the server of our client role (plain and TLS).

#include "httpsocket.h"
#include "httpsocket_p.h"
#include "httpsocketserver.h"
#include "peers/peerprocess.h"
#include "testsupport.h"
#include "tlscertificates.h"

#include <QProcess>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using TestSupport::spinUntil;


// Result of one curl run; when bFinished is false the process was killed at the time limit, and
// iExitCode belongs to that killed process.
struct CurlRun
{
    bool bFinished = false;
    int iExitCode = -1;
    QByteArray output;
    QByteArray errors;
};

// Runs curl while the event loop serves it.
CurlRun runCurl(const QStringList &p_qslArguments)
{
    QProcess process;
    process.start(QStringLiteral("curl"), p_qslArguments);
    CurlRun run;
    // The server under test lives in this thread, so the event loop must keep running; a blocking
    // wait for curl would keep the server from answering.
    run.bFinished = spinUntil([&] { return process.state() == QProcess::NotRunning; }, 60000);
    if (!run.bFinished) {
        // Killing and then waiting makes sure the exit code and output read below come from a
        // stopped process.
        process.kill();
        process.waitForFinished();
    }
    run.iExitCode = process.exitCode();
    run.output = process.readAllStandardOutput();
    run.errors = process.readAllStandardError();
    return run;
}

// The responses a client-mode HttpSocket delivers.
struct Responses
{
    QList<QHttpResponseHeader> heads;
    QList<QByteArray> bodies;

    // The socket is the context object, so the connection goes away with the socket; each response
    // appends one head and one body, which keeps both lists the same length.
    void record(HttpSocket *p_pSocket)
    {
        QObject::connect(p_pSocket, &HttpSocket::newResponse, p_pSocket,
                         [this](const QHttpResponseHeader &p_head, const QByteArray &p_qbaBody) {
                             heads << p_head;
                             bodies << p_qbaBody;
                         });
    }
    // Counts bodies, so it waits for the p_iCount-th response in total, not for p_iCount new ones.
    bool waitFor(int p_iCount) const
    {
        return spinUntil([&] { return bodies.size() >= p_iCount; });
    }
};

// A TCP connection made outside the framework, for setSocketDescriptor in client mode.
int connectedDescriptor(quint16 p_iPort)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(p_iPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// 13 bytes, the Content-Length that apacheExchange expects on HEAD.
const QByteArray s_qbaHello = "hello apache\n";

} // namespace

class TestHttpSocketPeers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void curlClient_data();
    void curlClient();

    void apacheExchange();
    void pythonServer();
    void apacheConnectionClose();
    void apacheTls();
    void apacheTlsFromDescriptor_data();
    void apacheTlsFromDescriptor();

private:
    bool startApache();

    QTemporaryDir m_dir;
    Peers::PeerProcess m_apache;
    quint16 m_iApachePort = 0;
    quint16 m_iApacheTlsPort = 0;
    // 300 KiB, 307200 bytes, which is the count that curl's output reports for small.bin uploads.
    QByteArray m_qbaSmallBody;
    // 2 MiB plus 17, 2097169 bytes, just over the size at which the 100-continue row expects curl
    // to ask first.
    QByteArray m_qbaLargeBody;
};

void TestHttpSocketPeers::initTestCase()
{
    QVERIFY(m_dir.isValid());
    TestSupport::TlsCertificates tls(m_dir.path());
    QVERIFY(tls.makeCa());
    QVERIFY(tls.makeSigned(QStringLiteral("server"), { "localhost" }));
    // The repeating a to z pattern means a shifted or dropped range does not compare equal.
    for (int i = 0; i < 300 * 1024; ++i)
        m_qbaSmallBody += char('a' + i % 26);
    m_qbaLargeBody = QByteArray(2 * 1024 * 1024 + 17, 'L');
    // Every 4099th byte is set from its own position, for example i = 4099 gives 4099 % 251 = 83,
    // so a misplaced block shows up even in the uniform 'L' filler.
    for (int i = 0; i < m_qbaLargeBody.size(); i += 4099)
        m_qbaLargeBody[i] = char(i % 251);
    QVERIFY(TestSupport::writeFile(m_dir.filePath(QStringLiteral("small.bin")), m_qbaSmallBody));
    QVERIFY(TestSupport::writeFile(m_dir.filePath(QStringLiteral("large.bin")), m_qbaLargeBody));
    // On failure apache2's standard error is shown, which usually names the configuration problem.
    QVERIFY2(startApache(), m_apache.standardError().constData());
}

// apache2 drops to "nobody": its documents and the directories above them must be readable.
bool TestHttpSocketPeers::startApache()
{
    const QString qsRoot = m_dir.filePath(QStringLiteral("apache"));
    QDir().mkpath(qsRoot + QStringLiteral("/docs"));
    TestSupport::writeFile(qsRoot + QStringLiteral("/docs/hello.txt"), s_qbaHello);
    // 0x7755 in QFileDevice flags is read, write and execute for owner and user, and read and
    // execute for group and others, so "nobody" can walk down to the documents.
    QFile::setPermissions(m_dir.path(), QFileDevice::Permissions(0x7755));
    QFile::setPermissions(qsRoot, QFileDevice::Permissions(0x7755));
    // Two separate free ports, one for plain HTTP and one for the TLS virtual host.
    m_iApachePort = TestSupport::freePort();
    m_iApacheTlsPort = TestSupport::freePort();
    const QByteArray root = qsRoot.toLocal8Bit();
    const QByteArray modules = "/usr/lib/apache2/modules/";
    // A minimal configuration: /echo uses mod_reflector to send the request body back; KeepAlive
    // allows several requests on one connection; the second Listen port is served by the TLS
    // virtual host with the certificate signed for localhost.
    const QByteArray config =
            "ServerRoot \"" + root + "\"\nDefaultRuntimeDir \"" + root + "\"\nPidFile \"" + root + "/httpd.pid\"\n"
            "LoadModule mpm_event_module " + modules + "mod_mpm_event.so\n"
            "LoadModule authz_core_module " + modules + "mod_authz_core.so\n"
            "LoadModule mime_module " + modules + "mod_mime.so\n"
            "LoadModule reflector_module " + modules + "mod_reflector.so\n"
            "LoadModule ssl_module " + modules + "mod_ssl.so\n"
            "TypesConfig /etc/mime.types\nUser nobody\nGroup nogroup\nServerName localhost\n"
            "ErrorLog \"" + root + "/error.log\"\nLogLevel warn\nKeepAlive On\n"
            "Listen 127.0.0.1:" + QByteArray::number(m_iApachePort) + "\n"
            "Listen 127.0.0.1:" + QByteArray::number(m_iApacheTlsPort) + "\n"
            "DocumentRoot \"" + root + "/docs\"\n<Directory \"" + root + "/docs\">\n    Require all granted\n</Directory>\n"
            "<Location \"/echo\">\n    SetHandler reflector\n</Location>\n"
            "SSLSessionCache none\n"
            "<VirtualHost 127.0.0.1:" + QByteArray::number(m_iApacheTlsPort) + ">\n    SSLEngine on\n"
            "    SSLCertificateFile \"" + m_dir.filePath(QStringLiteral("server.pem")).toLocal8Bit() + "\"\n"
            "    SSLCertificateKeyFile \"" + m_dir.filePath(QStringLiteral("server.key")).toLocal8Bit() + "\"\n"
            "</VirtualHost>\n";
    const QString qsConfig = qsRoot + QStringLiteral("/httpd.conf");
    TestSupport::writeFile(qsConfig, config);
    // Readiness is judged by both ports accepting connections within 15 seconds each.
    return m_apache.start(QStringLiteral("/usr/sbin/apache2"), { "-f", qsConfig, "-DFOREGROUND" }, QString())
            && Peers::waitForPort(m_iApachePort, 15000) && Peers::waitForPort(m_iApacheTlsPort, 15000);
}

// Our server role with curl as the client.
void TestHttpSocketPeers::curlClient_data()
{
    QTest::addColumn<QString>("listener");   // tcp, tls or local
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("output");
    // How many connections the server must have seen, which tells keep-alive reuse apart from
    // reconnects.
    QTest::addColumn<int>("connections");
    QTest::addColumn<QString>("body");   // the file sent with every request, if any
    // Texts that must appear in curl's standard error, where -v writes its trace.
    QTest::addColumn<QStringList>("errorTexts");

    // %URL% and %DIR% are placeholders that curlClient fills in for each listener and the
    // temporary directory.
    const QString url = QStringLiteral("%URL%");
    QTest::newRow("keep-alive, several URLs")
            << "tcp" << QStringList { "-v", url + "/a", url + "/b", url + "/c" }
            << QByteArray("got 0 bytes for /agot 0 bytes for /bgot 0 bytes for /c") << 1 << QString()
            << QStringList { "Re-using existing connection" };
    QTest::newRow("HTTP/1.0") << "tcp" << QStringList { "-0", "-v", url + "/old" } << QByteArray("got 0 bytes for /old")
                              << 1 << QString() << QStringList { "GET /old HTTP/1.0" };
    // Each -o /dev/null discards one URL's output, and -w prints the status per URL, giving
    // "200200" for the two HEAD requests.
    QTest::newRow("HEAD, twice")
            << "tcp" << QStringList { "-I", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{http_code}", url + "/h", url + "/h2" }
            << QByteArray("200200") << 1 << QString() << QStringList();
    // Connection: close makes each URL need a connection of its own, hence 2.
    QTest::newRow("Connection: close") << "tcp" << QStringList { "-H", "Connection: close", url + "/c1", url + "/c2" }
                                       << QByteArray("got 0 bytes for /c1got 0 bytes for /c2") << 2 << QString()
                                       << QStringList();
    // A chunked upload makes the server reassemble the 307200-byte body from chunks.
    QTest::newRow("chunked upload")
            << "tcp" << QStringList { "-v", "-H", "Transfer-Encoding: chunked", "--data-binary", "@%DIR%/small.bin", url + "/up" }
            << QByteArray("got 307200 bytes for /up") << 1 << "small.bin" << QStringList { "Transfer-Encoding: chunked" };
    // The verbose trace must show curl asking with Expect and the server answering 100 Continue
    // before the body is sent.
    QTest::newRow("100-continue over 1 MiB")
            << "tcp" << QStringList { "-v", "--data-binary", "@%DIR%/large.bin", url + "/large" }
            << QByteArray("got 2097169 bytes for /large") << 1 << "large.bin"
            << QStringList { "Expect: 100-continue", "HTTP/1.1 100 Continue" };
    QTest::newRow("TLS") << "tls" << QStringList { "--cacert", "%DIR%/ca.pem", url + "/secure", url + "/again" }
                         << QByteArray("got 0 bytes for /securegot 0 bytes for /again") << 1 << QString()
                         << QStringList();
    QTest::newRow("TLS upload") << "tls" << QStringList { "--cacert", "%DIR%/ca.pem", "--data-binary", "@%DIR%/large.bin", url + "/tls" }
                                << QByteArray("got 2097169 bytes for /tls") << 1 << "large.bin" << QStringList();
    // curl still needs a URL; the host part only fills the Host header, while the bytes go over
    // the Unix socket.
    QTest::newRow("local socket") << "local"
                                  << QStringList { "--unix-socket", "%DIR%/http.sock", "--data-binary",
                                                   "@%DIR%/small.bin", url + "/unix", url + "/unix2" }
                                  << QByteArray("got 307200 bytes for /unixgot 307200 bytes for /unix2") << 1
                                  << "small.bin" << QStringList();
}

void TestHttpSocketPeers::curlClient()
{
    QFETCH(QString, listener);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, output);
    QFETCH(int, connections);
    QFETCH(QString, body);
    QFETCH(QStringList, errorTexts);

    HttpSocketServer server;
    // Without this the server would not answer Expect: 100-continue, and the large uploads would
    // depend on curl's own wait.
    server.bAnswerContinue = true;
    QString qsUrl;
    if (listener == QLatin1String("tcp")) {
        QVERIFY(server.listenTcp());
        qsUrl = QStringLiteral("http://127.0.0.1:%1").arg(server.port());
    } else if (listener == QLatin1String("tls")) {
        QVERIFY(server.listenTls(m_dir.filePath(QStringLiteral("server.pem")), m_dir.filePath(QStringLiteral("server.key"))));
        // The host name must be localhost, the name the server certificate was signed for, or
        // curl's verification fails.
        qsUrl = QStringLiteral("https://localhost:%1").arg(server.port());
    } else {
        QVERIFY(server.listenLocal(m_dir.filePath(QStringLiteral("http.sock"))));
        qsUrl = QStringLiteral("http://localhost");
    }
    // -sS hides the progress meter but keeps error messages on standard error.
    QStringList qslArguments { "-sS" };
    // Each argument is taken by value so that the in-place replace does not change the test data.
    for (QString argument : qAsConst(arguments))
        qslArguments << argument.replace(QLatin1String("%URL%"), qsUrl).replace(QLatin1String("%DIR%"), m_dir.path());

    const CurlRun run = runCurl(qslArguments);
    QVERIFY(run.bFinished);
    QVERIFY2(run.iExitCode == 0, run.errors.constData());
    QCOMPARE(run.output, output);
    QCOMPARE(server.connections(), connections);
    for (const QString &text : qAsConst(errorTexts))
        QVERIFY2(run.errors.contains(text.toLatin1()), run.errors.constData());
    const QByteArray expectedBody = body.isEmpty() ? QByteArray()
                                                   : TestSupport::readFile(m_dir.filePath(body));
    // Every request on the server must carry exactly the uploaded file, or an empty body for rows
    // without one, and a Host header as curl always sends.
    for (const HttpSocketServer::Request &request : qAsConst(server.requests)) {
        QCOMPARE(request.body.size(), expectedBody.size());
        QVERIFY(request.body == expectedBody);
        QVERIFY(request.head.hasKey(QStringLiteral("host")));
    }
}

// GET, HEAD with a Content-Length and no body followed at once by a GET, and POST on one connection.
void TestHttpSocketPeers::apacheExchange()
{
    HttpSocket socket;
    Responses responses;
    responses.record(&socket);
    int iConnected = 0;
    int iDisconnected = 0;
    connect(&socket, &HttpSocket::connected, this, [&] { ++iConnected; });
    connect(&socket, &HttpSocket::disconnected, this, [&] { ++iDisconnected; });
    socket.connectToHost(QStringLiteral("127.0.0.1"), m_iApachePort);
    // Requested before the connection is up; the test relies on the socket sending it once
    // connected.
    socket.get(QStringLiteral("/hello.txt"));
    QVERIFY(responses.waitFor(1));
    QCOMPARE(responses.heads.at(0).statusCode(), 200);
    QCOMPARE(responses.bodies.at(0), s_qbaHello);

    // The HEAD answer declares 13 bytes but carries none; if those 13 bytes were read as its body,
    // the GET that follows would be broken.
    socket.head(QStringLiteral("/hello.txt"));
    socket.get(QStringLiteral("/hello.txt"));
    QVERIFY(responses.waitFor(3));
    QCOMPARE(responses.heads.at(1).statusCode(), 200);
    QCOMPARE(responses.heads.at(1).value(QStringLiteral("content-length")), QStringLiteral("13"));
    QCOMPARE(responses.bodies.at(1), QByteArray());
    QCOMPARE(responses.bodies.at(2), s_qbaHello);

    // The added tail means a body cut off near the end does not compare equal.
    const QByteArray posted = m_qbaLargeBody + "end";
    socket.post(QStringLiteral("/echo"), posted);
    QVERIFY(responses.waitFor(4));
    QCOMPARE(responses.heads.at(3).statusCode(), 200);
    QCOMPARE(responses.bodies.at(3), posted);
    // A 404 is still a full response on the same connection, so it must not end the exchange.
    socket.get(QStringLiteral("/missing"));
    QVERIFY(responses.waitFor(5));
    QCOMPARE(responses.heads.at(4).statusCode(), 404);
    // One connect and no disconnect over five requests shows that a single keep-alive connection
    // carried them all.
    QCOMPARE(iConnected, 1);
    QCOMPARE(iDisconnected, 0);
    QCOMPARE(HttpSocketPrivate::get(&socket)->m_iState, HttpSocket::Connected);
}

// Python's http.server for our client role: pipelined requests on one connection, HEAD of a chunked
// answer, a 1xx before the answer, 204, 304, a chunked body with an extension and a trailer, and a
// head wholly in LF.
void TestHttpSocketPeers::pythonServer()
{
    const quint16 iPort = TestSupport::freePort();
    Peers::PeerProcess server;
    QVERIFY(server.start(Peers::systemPython(),
                         { QStringLiteral(TESTS_SOURCE_DIR "/peers/http_server_peer.py"), QString::number(iPort) },
                         QStringLiteral("ready")));
    HttpSocket socket;
    Responses responses;
    responses.record(&socket);
    int iDisconnected = 0;
    connect(&socket, &HttpSocket::disconnected, this, [&] { ++iDisconnected; });
    socket.connectToHost(QStringLiteral("127.0.0.1"), iPort);
    // Unlike apacheExchange, this waits for the connection before queueing the requests.
    QVERIFY(socket.waitForConnected(5000));
    // Seven requests are written without waiting for answers, so the responses must be matched to
    // them in order.
    socket.get(QStringLiteral("/chunked"));
    socket.head(QStringLiteral("/chunked"));
    socket.get(QStringLiteral("/interim"));
    socket.get(QStringLiteral("/nocontent"));
    QHttpRequestHeader conditional(QStringLiteral("GET"), QStringLiteral("/etag"));
    conditional.setValue(QStringLiteral("If-None-Match"), QStringLiteral("\"v1\""));
    socket.sendRequest(conditional);
    socket.get(QStringLiteral("/lf"));
    socket.get(QStringLiteral("/last"));
    QVERIFY(responses.waitFor(7));
    QList<int> statuses;
    for (const QHttpResponseHeader &head : qAsConst(responses.heads))
        statuses << head.statusCode();
    // Seven statuses for seven requests, none of them 1xx: the interim answer before /interim is
    // not delivered as a response of its own.
    QCOMPARE(statuses, (QList<int> { 200, 200, 200, 204, 304, 200, 200 }));
    // The HEAD of /chunked gives an empty body even though its answer would be chunked, and 204
    // and 304 end without a body.
    QCOMPARE(responses.bodies, (QList<QByteArray> { "hello, world", "", "after hints", "", "", "ok", "/last" }));
    // The x-lines field, read from the answer whose head uses bare LF line ends, shows that such a
    // head is parsed into fields.
    QCOMPARE(responses.heads.at(5).value(QStringLiteral("x-lines")), QStringLiteral("lf"));
    QCOMPARE(iDisconnected, 0);
}

void TestHttpSocketPeers::apacheConnectionClose()
{
    HttpSocket socket;
    Responses responses;
    responses.record(&socket);
    int iDisconnected = 0;
    connect(&socket, &HttpSocket::disconnected, this, [&] { ++iDisconnected; });
    socket.connectToHost(QStringLiteral("127.0.0.1"), m_iApachePort);
    QHttpRequestHeader head(QStringLiteral("GET"), QStringLiteral("/hello.txt"));
    // Asks apache to close after this answer, so the socket must report disconnected and change
    // its state.
    head.setValue(QStringLiteral("Connection"), QStringLiteral("close"));
    socket.sendRequest(head);
    QVERIFY(responses.waitFor(1));
    QCOMPARE(responses.bodies.at(0), s_qbaHello);
    QCOMPARE(responses.heads.at(0).value(QStringLiteral("connection")).toLower(), QStringLiteral("close"));
    QVERIFY(spinUntil([&] { return iDisconnected == 1; }));
    QCOMPARE(HttpSocketPrivate::get(&socket)->m_iState, HttpSocket::Disconnected);
}

// A TLS socket the caller connects and hands over.
void TestHttpSocketPeers::apacheTls()
{
    HttpSocket socket;
    Responses responses;
    responses.record(&socket);
    int iEncrypted = 0;
    connect(&socket, &HttpSocket::encrypted, this, [&] { ++iEncrypted; });
    QSslSocket *pTls = new QSslSocket;
    QSslConfiguration configuration = pTls->sslConfiguration();
    // The test CA is added to the socket's configuration so apache's certificate verifies against
    // it.
    configuration.setCaCertificates(QSslCertificate::fromPath(m_dir.filePath(QStringLiteral("ca.pem"))));
    pTls->setSslConfiguration(configuration);
    socket.setSocket(pTls);
    // The encrypted connection starts only after the socket has been handed over, so the
    // HttpSocket sees the handshake and counts one encrypted signal; the three requests are queued
    // before it finishes.
    pTls->connectToHostEncrypted(QStringLiteral("localhost"), m_iApacheTlsPort);
    socket.get(QStringLiteral("/hello.txt"));
    socket.post(QStringLiteral("/echo"), "over tls");
    // Larger than what the socket's buffer is given at once: the rest follows as it drains.
    socket.post(QStringLiteral("/echo"), m_qbaLargeBody);
    QVERIFY(responses.waitFor(3));
    QCOMPARE(iEncrypted, 1);
    QCOMPARE(responses.bodies.mid(0, 2), (QList<QByteArray> { s_qbaHello, "over tls" }));
    QVERIFY(responses.bodies.at(2) == m_qbaLargeBody);
}

// A descriptor connected elsewhere: the client handshake has no host name to check, so only the
// ignore list can let the mismatch pass.
void TestHttpSocketPeers::apacheTlsFromDescriptor_data()
{
    QTest::addColumn<bool>("ignoreMismatch");
    QTest::newRow("mismatch ignored") << true;
    QTest::newRow("mismatch not ignored") << false;
}

void TestHttpSocketPeers::apacheTlsFromDescriptor()
{
    QFETCH(bool, ignoreMismatch);
    HttpSocket socket(HttpSocket::ClientMode, HttpSocket::ConnectionModeHttps);
    Responses responses;
    responses.record(&socket);
    QList<int> errors;
    connect(&socket, &HttpSocket::socketError, this, [&](int p_iError, const QString &) { errors << p_iError; });
    // A missing file adds nothing and returns false, while the real CA file returns true.
    QVERIFY(!socket.addCaCertificates(m_dir.filePath(QStringLiteral("missing.pem"))));
    QVERIFY(socket.addCaCertificates(m_dir.filePath(QStringLiteral("ca.pem"))));
    if (ignoreMismatch)
        socket.addSslErrorToIgnore(QSslError::HostNameMismatch);
    // A plain TCP connection; the TLS handshake starts inside the HttpSocket once it takes the
    // descriptor.
    const int fd = connectedDescriptor(m_iApacheTlsPort);
    QVERIFY(fd >= 0);
    // Declared before the call, since QTest fails the test if the expected warning never arrives.
    QTest::ignoreMessage(QtWarningMsg, "HttpSocket::setSocketDescriptor(): certificate IS NULL!!!");
    QVERIFY(socket.setSocketDescriptor(fd));
    QHttpRequestHeader head(QStringLiteral("GET"), QStringLiteral("/hello.txt"));
    // Set by hand because the socket made from a descriptor has no host name to fill it in.
    head.setValue(QStringLiteral("Host"), QStringLiteral("localhost"));
    socket.sendRequest(head);
    // Waits for whichever comes first, a response or a socket error, since only one of them
    // happens in each row.
    QVERIFY(spinUntil([&] { return !responses.bodies.isEmpty() || !errors.isEmpty(); }));
    if (ignoreMismatch) {
        QCOMPARE(responses.bodies, QList<QByteArray> { s_qbaHello });
    } else {
        QVERIFY(responses.bodies.isEmpty());
        // Without the ignore entry the host name mismatch fails the handshake, and no request is
        // answered.
        QCOMPARE(errors.value(0), int(QAbstractSocket::SslHandshakeFailedError));
    }
}

QTEST_GUILESS_MAIN(TestHttpSocketPeers)
#include "tst_httpsocket_peers.moc"
