// HttpSocket in both roles: the framing cases as one table over a socket pair whose other end the
// test writes piece by piece, a raw client of our own (tests/peers/raw_http_client.py) for what real
// clients never send, the server's limits, the socket's life cycle and the TLS ignore list.

#include "httpsocket.h"
#include "httpsocket_p.h"
#include "httpsocketserver.h"
#include "messagelog.h"
#include "peers/peerprocess.h"
#include "testsupport.h"
#include "tlscertificates.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QMetaEnum>
#include <QProcess>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using TestSupport::MessageLog;

namespace {

using TestSupport::spinUntil;

// A marker piece: SocketPair::send closes the test's end instead of writing these bytes, so a
// table row can put a peer close between byte pieces.
const QByteArray s_qbaPeerCloses = "<peer closes>";


// A socket pair: one end becomes a QLocalSocket for an HttpSocket, the test writes and reads the
// other end itself. Each piece is sent only after the one before has been taken in, so pieces arrive
// apart.
class SocketPair
{
public:
    // If socketpair fails, both descriptors stay -1 and local() returns null. The test's end is
    // made non-blocking so send can run the event loop on EAGAIN and receive can stop once nothing
    // is left.
    SocketPair()
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds) != 0)
            return;
        ::fcntl(m_fds[1], F_SETFL, O_NONBLOCK);
        // The pair does not delete this socket; attaching it to an HttpSocket makes the HttpSocket
        // its parent.
        m_pLocal = new QLocalSocket;
        m_pLocal->setSocketDescriptor(m_fds[0]);
    }
    // Only the test's end is closed here. The other descriptor was handed to the QLocalSocket.
    ~SocketPair()
    {
        if (m_fds[1] >= 0)
            ::close(m_fds[1]);
    }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;

    // The end for the HttpSocket, which takes it over.
    QLocalSocket *local() const { return m_pLocal; }

    void send(const QByteArray &p_qbaData)
    {
        // Closes instead of writing, then keeps processing events until spinUntil's limit of 50
        // runs out, since the predicate never holds, so the HttpSocket can see the end of stream.
        if (p_qbaData == s_qbaPeerCloses) {
            ::close(m_fds[1]);
            m_fds[1] = -1;
            spinUntil([] { return false; }, 50);
            return;
        }
        qint64 iDone = 0;
        while (iDone < p_qbaData.size()) {
            // MSG_NOSIGNAL makes a write to an end the HttpSocket has closed return an error
            // instead of raising SIGPIPE.
            const ssize_t n = ::send(m_fds[1], p_qbaData.constData() + iDone, size_t(p_qbaData.size() - iDone),
                                     MSG_NOSIGNAL);
            // A short write leaves the rest for the next round. EAGAIN means the kernel buffer is
            // full, so the event loop runs for up to 5 ms to let the HttpSocket drain it.
            if (n > 0)
                iDone += n;
            else if (errno == EAGAIN)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            else
                return; // the HttpSocket has closed its end
        }
        // Taken in when the HttpSocket's end has nothing left in the kernel.
        spinUntil([this] {
            // FIONREAD on the HttpSocket's end counts the bytes still in the kernel, and zero
            // means the QLocalSocket has taken the whole piece. A failing ioctl also ends the
            // wait.
            int iPending = 0;
            return ::ioctl(m_fds[0], FIONREAD, &iPending) != 0 || iPending == 0;
        });
        // One more round of events lets the HttpSocket handle what it has just taken in before the
        // caller checks what was delivered.
        QCoreApplication::processEvents();
    }

    // What the HttpSocket wrote so far; *p_pbClosed tells whether it closed its end.
    QByteArray receive(bool *p_pbClosed = nullptr)
    {
        // Events run first so that writes queued by the HttpSocket reach the kernel before the
        // read.
        QCoreApplication::processEvents();
        QByteArray data;
        // After a peer-close piece the test's end is gone, so this reports closed and returns no
        // data.
        bool bClosed = m_fds[1] < 0;
        char buffer[65536];
        // Reads until the non-blocking descriptor has nothing more (n < 0, still open) or reports
        // end of stream (n == 0, closed).
        while (!bClosed) {
            const ssize_t n = ::read(m_fds[1], buffer, sizeof buffer);
            if (n > 0)
                data.append(buffer, int(n));
            else {
                bClosed = n == 0;
                break;
            }
        }
        if (p_pbClosed)
            *p_pbClosed = bClosed;
        return data;
    }

private:
    // Index 0 is the HttpSocket's end and index 1 the test's end; -1 marks a descriptor that is
    // closed or was never opened.
    int m_fds[2] = { -1, -1 };
    QLocalSocket *m_pLocal = nullptr;
};

// The messages an HttpSocket delivers through the base class's signals.
struct Delivered
{
    QStringList messages;   // "METHOD path" of requests, the status code of responses
    QList<QByteArray> bodies;
    QList<QHttpResponseHeader> responses;

    // Each lambda has the socket as its context, so it is disconnected when the socket is
    // destroyed. It writes into this object, which must outlive the deliveries.
    void record(HttpSocket *p_pSocket)
    {
        QObject::connect(p_pSocket, &HttpSocket::newRequest, p_pSocket,
                         [this](const QHttpRequestHeader &p_head, const QByteArray &p_qbaBody, HttpSocket *) {
                             messages << p_head.method() + QLatin1Char(' ') + p_head.path();
                             bodies << p_qbaBody;
                         });
        QObject::connect(p_pSocket, &HttpSocket::newResponse, p_pSocket,
                         [this](const QHttpResponseHeader &p_head, const QByteArray &p_qbaBody) {
                             messages << QString::number(p_head.statusCode());
                             bodies << p_qbaBody;
                             // The whole response heads are kept as well, for checks beyond the
                             // status code.
                             responses << p_head;
                         });
    }
};

// The received bytes and the closed flag mean something only when bRan holds; after a time-out all
// three keep their defaults.
struct RawResult
{
    bool bRan = false;
    QByteArray received;
    bool bClosed = false;
};

// Runs the raw client against a port while the event loop serves it.
RawResult runRawClient(quint16 p_iPort, const QStringList &p_qslSteps)
{
    // The steps go to the script's standard input, one per line. Its standard output must be a
    // single JSON object with a base64 "received" text and a boolean "closed".
    QProcess process;
    process.start(Peers::systemPython(),
                  QStringList { QStringLiteral(TESTS_SOURCE_DIR "/peers/raw_http_client.py"), "--port",
                                QString::number(p_iPort) });
    process.write(p_qslSteps.join(QLatin1Char('\n')).toLatin1() + '\n');
    process.closeWriteChannel();
    RawResult result;
    // spinUntil keeps the event loop running, and the in-process server needs it to answer. A
    // blocking waitForFinished here would stall that server.
    if (!spinUntil([&] { return process.state() == QProcess::NotRunning; }, 30000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    const QJsonObject answer = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    // A zero exit code is not enough on its own; the answer must also carry "received".
    result.bRan = process.exitCode() == 0 && answer.contains(QStringLiteral("received"));
    result.received = QByteArray::fromBase64(answer.value(QStringLiteral("received")).toString().toLatin1());
    result.bClosed = answer.value(QStringLiteral("closed")).toBool();
    // The client's standard error is shown only when the run failed.
    if (!result.bRan)
        qWarning() << "raw client:" << process.readAllStandardError();
    return result;
}

// A step that sends the bytes in one write. Base64 lets any byte, NUL included, pass through the
// line-based step protocol.
QString send(const QByteArray &p_qbaData)
{
    return QStringLiteral("send:") + QString::fromLatin1(p_qbaData.toBase64());
}

// A step that sends the bytes one at a time with a pause of p_iPauseMs between them.
QString bytewise(const QByteArray &p_qbaData, int p_iPauseMs = 2)
{
    return QStringLiteral("bytewise:") + QString::fromLatin1(p_qbaData.toBase64()) + QLatin1Char(':')
            + QString::number(p_iPauseMs);
}

// Used to match the number of 200 responses a client got against the number of requests a server
// took.
int countOf(const QByteArray &p_qbaHaystack, const QByteArray &p_qbaNeedle)
{
    return p_qbaHaystack.count(p_qbaNeedle);
}

// No warning when p_qsWarning is empty, else one that holds it.
void expectWarning(const MessageLog &p_log, const QString &p_qsWarning)
{
    // In the empty case any warning fails the test. Otherwise the expected text must appear, and
    // other warnings may appear next to it.
    if (p_qsWarning.isEmpty())
        QCOMPARE(p_log.texts(QtWarningMsg), QStringList());
    else
        QVERIFY2(p_log.contains(QtWarningMsg, p_qsWarning), qPrintable(p_log.text()));
}

// The paths and the bodies of the requests a server took, in order.
QStringList pathsOf(const HttpSocketServer &p_server)
{
    QStringList paths;
    for (const HttpSocketServer::Request &request : p_server.requests)
        paths << request.head.path();
    return paths;
}

QList<QByteArray> bodiesOf(const HttpSocketServer &p_server)
{
    QList<QByteArray> bodies;
    for (const HttpSocketServer::Request &request : p_server.requests)
        bodies << request.body;
    return bodies;
}

// One row of the framing table.
struct Case
{
    HttpSocket::Mode mode = HttpSocket::ClientMode;
    QStringList requests;   // client mode: methods sent before the pieces arrive
    // Written one after another by SocketPair::send; each piece is taken in before the next one
    // goes.
    QList<QByteArray> pieces;
    // The number of messages delivered so far after each piece, with one entry per piece.
    QList<int> deliveredAfter;
    // All messages expected by the end, in the form Delivered::messages uses.
    QStringList messages;
    QList<QByteArray> bodies;
    // Whether the HttpSocket has closed its end after the last piece.
    bool bClosed = false;
    // Empty means no warning at all.
    QString qsWarning;
    HttpSocket::KeepAlive keepAlive = HttpSocket::Default;
    // Passed as the HttpSocket constructor's third argument.
    bool bCloseOnBadHead = true;
    // The head handler clears bContinue, which refuses the message.
    bool bRefuse = false;

    // The order here must match the addColumn calls in framing_data.
    void add(const char *p_pszName) const
    {
        QTest::newRow(p_pszName) << mode << requests << pieces << deliveredAfter << messages << bodies << bClosed
                                 << qsWarning << keepAlive << bCloseOnBadHead << bRefuse;
    }
};

// A complete 200 response with a 2-byte body. Rows use it as a valid follower that must or must
// not be delivered.
const QByteArray s_qbaOk2 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

} // namespace

class TestHttpSocket : public QObject
{
    Q_OBJECT

private slots:
    // Writes the self-signed certificates that tlsIgnoreList loads into m_dir, under the names
    // "localhost" and "other".
    void initTestCase();

    void startingValues();
    void attachIgnoresOtherObjects();
    void descriptorOfUnknownConnectionMode();

    void framing_data();
    void framing();
    void pauseAndSaveRaw();
    void hostField();
    void bodilessResponses_data();
    void bodilessResponses();
    void serverClosesAfterResponse_data();
    void serverClosesAfterResponse();

    void rawClient_data();
    void rawClient();
    void headFaults_data();
    void headFaults();

    void waitTimeoutKeepsConnection();
    void releaseInsideOwnSignal();
    void closeAndWait();

    void tlsIgnoreList_data();
    void tlsIgnoreList();

private:
    // Holds the certificate files for the whole run, so they outlive initTestCase.
    QTemporaryDir m_dir;
};

void TestHttpSocket::initTestCase()
{
    QVERIFY(m_dir.isValid());
    TestSupport::TlsCertificates tls(m_dir.path());
    QVERIFY(tls.makeSelfSigned(QStringLiteral("localhost"), { "localhost" }));
    QVERIFY(tls.makeSelfSigned(QStringLiteral("other"), { "other.example" }));
}

// What a new object starts with, and the registered enumerations.
void TestHttpSocket::startingValues()
{
    // The third argument false is the close-on-bad-head flag, the same one framing passes.
    HttpSocket socket(HttpSocket::ServerMode, HttpSocket::ConnectionModeHttps, false);
    HttpSocketPrivate *d = HttpSocketPrivate::get(&socket);
    QCOMPARE(d->m_iMode, HttpSocket::ServerMode);
    QCOMPARE(d->m_iConnectionMode, HttpSocket::ConnectionModeHttps);
    QCOMPARE(d->m_iKeepAlive, HttpSocket::Default);
    QCOMPARE(d->m_iState, HttpSocket::Disconnected);
    QCOMPARE(d->m_iSslProtocol, QSsl::SecureProtocols);
    QCOMPARE(d->m_iPeerVerifyMode, QSslSocket::AutoVerifyPeer);
    QCOMPARE(d->m_iPeerVerifyDepth, 0);
    // The default body limit is 64 MiB, which is 67,108,864 bytes.
    QCOMPARE(d->m_iMaxBodySize, qint64(64 * 1024 * 1024));
    QVERIFY(d->m_idleTimer.isValid());
    QVERIFY(socket.idleTime() >= 0 && socket.idleTime() < 10000);
    // With no socket attached, both waits return false.
    QVERIFY(!socket.waitForReadyRead(10));
    QVERIFY(!socket.waitForConnected(10));

    QCOMPARE(QMetaEnum::fromType<HttpSocket::KeepAlive>().valueToKey(HttpSocket::AlwaysOpen), "AlwaysOpen");
    QCOMPARE(QMetaEnum::fromType<HttpSocket::State>().keyCount(), 4);
    QCOMPARE(QMetaEnum::fromType<HttpSocket::Mode>().valueToKey(1), "ServerMode");
    QCOMPARE(QMetaEnum::fromType<HttpSocket::ConnectionMode>().valueToKey(1), "ConnectionModeHttps");

    MessageLog log(MessageLog::PassOn::AllButDebug);
    // Sending with no socket only warns. QTest fails the test if either expected warning is
    // missing.
    QTest::ignoreMessage(QtWarningMsg, "HttpSocket::sendRequest: no socket!");
    socket.get(QStringLiteral("/"));
    QTest::ignoreMessage(QtWarningMsg, "HttpSocket::sendResponse: no socket!");
    socket.sendResponse(QHttpResponseHeader(200, QStringLiteral("OK")));
}

void TestHttpSocket::attachIgnoresOtherObjects()
{
    SocketPair pair;
    HttpSocket socket;
    // Attaching moves the state to Connected and makes the HttpSocket the device's parent.
    socket.setSocket(pair.local());
    HttpSocketPrivate *d = HttpSocketPrivate::get(&socket);
    QCOMPARE(d->m_socket.data(), pair.local());
    QCOMPARE(d->m_iState, HttpSocket::Connected);
    QObject notADevice;
    // An object that is not a QIODevice and a null pointer are both ignored; the attached device
    // and the state stay as they were.
    socket.setSocket(&notADevice);
    socket.setSocket(nullptr);
    QCOMPARE(d->m_socket.data(), pair.local());
    QCOMPARE(d->m_iState, HttpSocket::Connected);
    QCOMPARE(pair.local()->parent(), &socket);
}

void TestHttpSocket::descriptorOfUnknownConnectionMode()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(server.waitForNewConnection(5000));
    QTcpSocket *pAccepted = server.nextPendingConnection();
    // A mode value outside the named ones. setSocketDescriptor must fail and leave neither a
    // socket member nor a QIODevice child behind.
    HttpSocket socket(HttpSocket::ServerMode, HttpSocket::ConnectionMode(2));
    QVERIFY(!socket.setSocketDescriptor(int(pAccepted->socketDescriptor())));
    QVERIFY(!HttpSocketPrivate::get(&socket)->m_socket);
    QVERIFY(socket.findChildren<QIODevice *>().isEmpty());
}

// Framing, keep-alive and refusal, piece by piece over a socket pair.
void TestHttpSocket::framing_data()
{
    QTest::addColumn<HttpSocket::Mode>("mode");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QList<int>>("deliveredAfter");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QList<QByteArray>>("bodies");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<HttpSocket::KeepAlive>("keepAlive");
    QTest::addColumn<bool>("closeOnBadHead");
    QTest::addColumn<bool>("refuse");

    const QStringList get { "GET" };
    const QStringList getGet { "GET", "GET" };
    // One warning text shared by every row whose chunk framing is rejected.
    const QString invalidChunked = QStringLiteral("HttpSocket::slotReadyRead(): Invalid HTTP chunked body");
    const QByteArray chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

    // One Case is reused for every row. Each block sets only what differs from the row before, so
    // unchanged fields carry over, such as bClosed and qsWarning across the three rows with a bad
    // chunk.
    Case c;
    c.requests = get;
    // The head is cut inside a field name and between the CR and LF of the empty line. Nothing may
    // be delivered until the last piece completes the 2-byte body.
    c.pieces = QList<QByteArray> { "HTTP/1.1 200 OK\r\nContent-Le", "ngth: 2\r\n", "\r", "\nok" };
    c.deliveredAfter = QList<int> { 0, 0, 0, 1 };
    c.messages = QStringList { "200" };
    c.bodies = QList<QByteArray> { "ok" };
    c.add("head split over arrivals");

    // Four of the ten body bytes arrive with the head, and delivery waits for the other six.
    c.pieces = QList<QByteArray> { "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123", "456789" };
    c.deliveredAfter = QList<int> { 0, 1 };
    c.bodies = QList<QByteArray> { "0123456789" };
    c.add("length 10 in 4 and 6");

    c.requests = getGet;
    // Both responses come in one read, so parsing has to go on after the last chunk instead of
    // waiting for the next readyRead.
    c.pieces = QList<QByteArray> { chunkedHead + "5\r\nhello\r\n0\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nabc" };
    c.deliveredAfter = QList<int> { 2 };
    c.messages = QStringList { "200", "201" };
    c.bodies = QList<QByteArray> { "hello", "abc" };
    c.add("chunked, next response in the same read");

    c.requests = get;
    // The 3-byte chunk arrives with its CR; its LF comes with the last-chunk line, and the final
    // CR LF comes in a third piece.
    c.pieces = QList<QByteArray> { chunkedHead + "3\r\nabc\r", "\n0\r\n", "\r\n" };
    c.deliveredAfter = QList<int> { 0, 0, 1 };
    c.messages = QStringList { "200" };
    c.bodies = QList<QByteArray> { "abc" };
    c.add("CR and LF after a chunk arrive apart");

    // Hex 1a is 26, which matches the 26 bytes. The extension after ";" is skipped, and the
    // trailer field after the last chunk is not delivered.
    c.pieces = QList<QByteArray> { chunkedHead + "1a;name=value\r\n" + QByteArray(26, 'z') + "\r\n0\r\nX-Trailer: 1\r\n\r\n" };
    c.deliveredAfter = QList<int> { 1 };
    c.bodies = QList<QByteArray> { QByteArray(26, 'z') };
    c.add("chunk size 1a with an extension, trailer dropped");

    // A size that starts with "-" is rejected: nothing is delivered, and the socket warns and
    // closes.
    c.pieces = QList<QByteArray> { chunkedHead + "-1a\r\n" + QByteArray(26, 'z') + "\r\n0\r\n\r\n" };
    c.deliveredAfter = QList<int> { 0 };
    c.messages = QStringList();
    c.bodies = QList<QByteArray>();
    c.bClosed = true;
    c.qsWarning = invalidChunked;
    c.add("chunk size with a minus sign");

    // bClosed and the warning carry over, so the valid s_qbaOk2 after the bad size is never
    // delivered because the socket has already closed.
    c.pieces = QList<QByteArray> { chunkedHead + "zz\r\n", s_qbaOk2 };
    c.deliveredAfter = QList<int> { 0, 0 };
    c.add("chunk size without hex digits");

    // "XY" stands where CR LF must follow the 3 chunk bytes.
    c.pieces = QList<QByteArray> { chunkedHead + "3\r\nabcXY0\r\n\r\n" };
    c.deliveredAfter = QList<int> { 0 };
    c.add("chunk not followed by CR LF");

    // With Default, the peer's Connection: Close closes the socket after the response is
    // delivered.
    c.pieces = QList<QByteArray> { "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 1\r\n\r\nx" };
    c.deliveredAfter = QList<int> { 1 };
    c.messages = QStringList { "200" };
    c.bodies = QList<QByteArray> { "x" };
    c.qsWarning.clear();
    c.add("Default: Connection Close closes");

    // Same pieces as the row before; AlwaysOpen overrides the peer's request to close.
    c.keepAlive = HttpSocket::AlwaysOpen;
    c.bClosed = false;
    c.add("AlwaysOpen: Connection Close stays open");

    // AlwaysClose closes after a response even when the peer sends no Connection: Close.
    c.keepAlive = HttpSocket::AlwaysClose;
    c.pieces = QList<QByteArray> { s_qbaOk2 };
    c.bodies = QList<QByteArray> { "ok" };
    c.bClosed = true;
    c.add("AlwaysClose closes");
    c.keepAlive = HttpSocket::Default;

    // The head is refused, so the body that follows is not delivered either. framing also checks
    // that the head handler ran once.
    c.pieces = QList<QByteArray> { "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hello" };
    c.deliveredAfter = QList<int> { 0, 0 };
    c.messages = QStringList();
    c.bodies = QList<QByteArray>();
    c.bRefuse = true;
    c.add("listener refuses the message");
    c.bRefuse = false;

    // A response to HEAD has no body whatever its Content-Length says. It is delivered as soon as
    // its head arrives, and the next bytes are taken as the GET's response.
    c.requests = QStringList { "HEAD", "GET" };
    c.pieces = QList<QByteArray> { "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" };
    c.deliveredAfter = QList<int> { 1, 2 };
    c.messages = QStringList { "200", "200" };
    c.bodies = QList<QByteArray> { "", "hello" };
    c.bClosed = false;
    c.add("HEAD with Content-Length, then GET");

    c.requests = getGet;
    // Status 304 has no body despite Content-Length 5, so the bytes that follow are the next
    // response.
    c.pieces = QList<QByteArray> { "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n" + s_qbaOk2 };
    c.deliveredAfter = QList<int> { 2 };
    c.messages = QStringList { "304", "200" };
    c.bodies = QList<QByteArray> { "", "ok" };
    c.add("304 with Content-Length");

    // Status 204 has no body in the same way.
    c.pieces = QList<QByteArray> { "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n" + s_qbaOk2 };
    c.messages = QStringList { "204", "200" };
    c.add("204 with Content-Length");

    c.requests = get;
    // Interim 1xx responses are neither delivered nor given a body; only the final 200 is taken as
    // the answer to the GET.
    c.pieces = QList<QByteArray> { "HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 102 Processing\r\n\r\n" + s_qbaOk2 };
    c.deliveredAfter = QList<int> { 0, 1 };
    c.messages = QStringList { "200" };
    c.bodies = QList<QByteArray> { "ok" };
    c.add("1xx responses passed over");

    // HTTP/1.0 with neither a length nor chunked: the body runs until the peer closes, so it is
    // delivered only after the close piece.
    c.pieces = QList<QByteArray> { "HTTP/1.0 200 OK\r\n\r\nabc", "def", s_qbaPeerCloses };
    c.deliveredAfter = QList<int> { 0, 0, 1 };
    c.bodies = QList<QByteArray> { "abcdef" };
    c.bClosed = true;
    c.add("no length: read until the close");

    // Content-Length 3 is ignored in favour of chunked framing. The 5-byte body is delivered, then
    // the socket warns and closes, since bClosed carries over as true.
    c.pieces = QList<QByteArray> { "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" };
    c.deliveredAfter = QList<int> { 1 };
    c.bodies = QList<QByteArray> { "hello" };
    c.qsWarning = QStringLiteral("both Content-Length and chunked");
    c.add("response: chunked wins over Content-Length and closes");

    // In a response only the chunked framing is removed; what remains of the body is delivered as
    // it is.
    c.pieces = QList<QByteArray> { "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" };
    c.bodies = QList<QByteArray> { "hello" };
    c.bClosed = false;
    c.qsWarning.clear();
    c.add("response: other codings before chunked are delivered as they are");

    // The NUL rejects the whole head, so neither the 5-byte body nor EXTRA is delivered.
    c.pieces = QList<QByteArray> { QByteArray("HTTP/1.1 200 OK\r\nX-A: ") + '\0' + "\r\nContent-Length: 5\r\n\r\nhelloEXTRA" };
    c.deliveredAfter = QList<int> { 0 };
    c.messages = QStringList();
    c.bodies = QList<QByteArray>();
    c.bClosed = true;
    c.qsWarning = QStringLiteral("HttpSocket::slotReadyRead(): header invalid: forbidden byte 0x00");
    c.add("response: NUL before the Content-Length");

    c.pieces = QList<QByteArray> { "HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\nhello" };
    c.qsWarning = QStringLiteral("HttpSocket::slotReadyRead(): header invalid: white space before the colon");
    c.add("response: white space before the colon");

    // From here the socket is in server mode and sends no requests first; messages take the form
    // "METHOD path".
    c.requests = QStringList();
    c.mode = HttpSocket::ServerMode;
    c.deliveredAfter = QList<int> { 1 };
    c.messages = QStringList { "POST /a" };
    c.bodies = QList<QByteArray> { "hello" };
    c.qsWarning = QStringLiteral("both Content-Length and chunked");
    // Requests follow the same rule. Chunked framing wins, and the smuggled GET after the last
    // chunk is never delivered because the connection closes.
    c.pieces = QList<QByteArray> { "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "5\r\nhello\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n" };
    c.messages = QStringList { "POST /a" };
    c.add("request: chunked wins over Content-Length and closes");

    // Two requests in one read are delivered in order, and the connection stays open.
    c.pieces = QList<QByteArray> { "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz" };
    c.messages = QStringList { "GET /a", "POST /b" };
    c.bodies = QList<QByteArray> { "", "xyz" };
    c.deliveredAfter = QList<int> { 2 };
    c.bClosed = false;
    c.qsWarning.clear();
    c.add("pipelined requests in one read");

    // A stray CR LF after the 2-byte body is skipped before the next request line instead of being
    // read as a bad head.
    c.pieces = QList<QByteArray> { "POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nab\r\n", "GET /b HTTP/1.1\r\n\r\n" };
    c.messages = QStringList { "POST /a", "GET /b" };
    c.bodies = QList<QByteArray> { "ab", "" };
    c.deliveredAfter = QList<int> { 1, 2 };
    c.add("empty line after a body passed over");

    // A request line that does not parse: nothing is delivered and the socket closes, so the valid
    // GET after it is never seen.
    c.pieces = QList<QByteArray> { "NONSENSE\r\n\r\n", "GET /b HTTP/1.1\r\n\r\n" };
    c.messages = QStringList();
    c.bodies = QList<QByteArray>();
    c.deliveredAfter = QList<int> { 0, 0 };
    c.bClosed = true;
    c.qsWarning = QStringLiteral("HttpSocket::slotReadyRead(): header invalid");
    c.add("invalid head closes");

    // Nothing tells where the message of a head that does not parse ends.
    c.bCloseOnBadHead = false;
    c.add("invalid head closes also with close on bad head off");
    c.bCloseOnBadHead = true;

    // "5x" is not a number.
    c.pieces = QList<QByteArray> { "POST /a HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello" };
    c.messages = QStringList();
    c.bodies = QList<QByteArray>();
    c.deliveredAfter = QList<int> { 0 };
    c.bClosed = true;
    c.qsWarning = QStringLiteral("HttpSocket::slotReadyRead(): invalid Content-Length");
    c.add("invalid Content-Length closes");

    // A request Transfer-Encoding other than chunked is refused, even with a Content-Length
    // present.
    c.pieces = QList<QByteArray> { "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello" };
    c.qsWarning = QStringLiteral("HttpSocket::slotReadyRead(): unsupported Transfer-Encoding");
    c.add("request coding other than chunked closes");
}

void TestHttpSocket::framing()
{
    QFETCH(HttpSocket::Mode, mode);
    QFETCH(QStringList, requests);
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QList<int>, deliveredAfter);
    QFETCH(QStringList, messages);
    QFETCH(QList<QByteArray>, bodies);
    QFETCH(bool, closed);
    QFETCH(QString, warning);
    QFETCH(HttpSocket::KeepAlive, keepAlive);
    QFETCH(bool, closeOnBadHead);
    QFETCH(bool, refuse);

    MessageLog log;
    SocketPair pair;
    HttpSocket socket(mode, HttpSocket::ConnectionModeHttp, closeOnBadHead);
    socket.setKeepAlive(keepAlive);
    Delivered delivered;
    delivered.record(&socket);
    int iHeads = 0;
    // Counts head signals and refuses through bContinue; both signals share it, so either mode
    // works.
    const auto onHead = [&](bool &bContinue) {
        ++iHeads;
        if (refuse)
            bContinue = false;
    };
    // DirectConnection makes the write to bContinue land before the emitter reads it, since the
    // flag is passed by reference.
    connect(&socket, &HttpSocket::newResponseHeader, this,
            [&](const QHttpResponseHeader &, bool &bContinue) { onHead(bContinue); }, Qt::DirectConnection);
    connect(&socket, &HttpSocket::newRequestHeader, this,
            [&](const QHttpRequestHeader &, bool &bContinue) { onHead(bContinue); }, Qt::DirectConnection);
    // The requests are sent after attaching, so in client mode the socket knows what each response
    // answers, such as the HEAD in one row.
    socket.setSocket(pair.local());
    for (const QString &method : qAsConst(requests)) {
        QHttpRequestHeader head(method, QStringLiteral("/"));
        socket.sendRequest(head);
    }
    socket.flush();

    for (int i = 0; i < pieces.size(); ++i) {
        pair.send(pieces.at(i));
        // Checked after every piece, so a message delivered too early or too late fails at the
        // piece that caused it. NULs in the log are shown as @ so the text prints.
        QVERIFY2(delivered.messages.size() == deliveredAfter.at(i),
                 qPrintable(QStringLiteral("after piece %1: %2 delivered\n%3")
                                    .arg(i)
                                    .arg(delivered.messages.size())
                                    .arg(log.text().replace(QChar(0), QLatin1Char('@')))));
    }
    QCOMPARE(delivered.messages, messages);
    QCOMPARE(delivered.bodies, bodies);
    // In a refusal row the head handler must have run exactly once.
    if (refuse)
        QCOMPARE(iHeads, 1);
    bool bClosed = false;
    // The bytes written back, which are the requests in client mode, are discarded; only whether
    // the HttpSocket closed its end is compared.
    pair.receive(&bClosed);
    QCOMPARE(bClosed, closed);
    expectWarning(log, warning);
}

void TestHttpSocket::pauseAndSaveRaw()
{
    MessageLog log;
    SocketPair pair;
    HttpSocket socket;
    Delivered delivered;
    delivered.record(&socket);
    QList<QByteArray> raw;
    connect(&socket, &HttpSocket::newRawRequest, this, [&](const QByteArray &p_qba) { raw << p_qba; });
    socket.setSocket(pair.local());
    socket.setSaveRawMessage(true);
    socket.get(QStringLiteral("/a"));
    socket.get(QStringLiteral("/b"));
    // Paused before any data arrives, so both responses wait unread.
    socket.setPauseRead(true);
    const QByteArray first = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst";
    const QByteArray second = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nsec\r\n3\r\nond\r\n0\r\n\r\n";
    pair.send(first + second);
    // Nothing is delivered while paused, even though both complete responses have been taken in.
    QVERIFY(delivered.messages.isEmpty());
    socket.setPauseRead(false);
    QCOMPARE(delivered.bodies, (QList<QByteArray> { "first", "second" }));
    // The raw copy of a chunked response holds the head as received followed by the decoded body,
    // without chunk framing: "sec" and "ond" become "second".
    QCOMPARE(raw, (QList<QByteArray> { first, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nsecond" }));
    // Without KOV_DEBUG_HTTP_SOCKET the detailed lines stay out of the log.
    QCOMPARE(log.count(QStringLiteral("HttpSocket::slotReadyRead(): begin")), 0);
    QCOMPARE(log.count(QStringLiteral("HttpSocket::sendRequest:")), 0);
}

// get, head and post name the host; a head that has one keeps it.
void TestHttpSocket::hostField()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    HttpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), server.serverPort());
    QVERIFY(socket.waitForConnected(5000));
    QVERIFY(server.waitForNewConnection(5000));
    QTcpSocket *pPeer = server.nextPendingConnection();
    socket.get(QStringLiteral("/g"));
    socket.post(QStringLiteral("/p"), "body");
    QHttpRequestHeader own(QStringLiteral("GET"), QStringLiteral("/own"));
    own.setValue(QStringLiteral("host"), QStringLiteral("example.org"));
    socket.sendRequest(own);
    socket.flush();
    QByteArray received;
    // Reads until the third request has arrived.
    QVERIFY(spinUntil([&] {
        received += pPeer->readAll();
        return received.contains("/own");
    }));
    const QByteArray expected = "Host: 127.0.0.1:" + QByteArray::number(server.serverPort()) + "\r\n";
    // Exactly two: get and post add Host with the address and port, and the request with its own
    // lowercase host keeps it.
    QCOMPARE(countOf(received, expected), 2);
    // The socket writes Connection, then content-length; with no body the length is 0.
    QVERIFY(received.contains("GET /g HTTP/1.1\r\nConnection: Keep-Alive\r\ncontent-length: 0\r\n"));
    QVERIFY(received.contains("\r\ncontent-length: 4\r\n" + expected + "\r\nbody"));
    QVERIFY(received.contains("host: example.org\r\ncontent-length: 0\r\n\r\n"));

    SocketPair pair;
    HttpSocket local;
    local.setSocket(pair.local());
    local.head(QStringLiteral("/h"));
    local.flush();
    // Over a local socket, head() writes Host: localhost.
    QVERIFY(pair.receive().contains("HEAD /h HTTP/1.1\r\nConnection: Keep-Alive\r\ncontent-length: 0\r\nHost: localhost\r\n"));
}

// Responses without a body are written without one, with the Content-Length rules of RFC 9110.
void TestHttpSocket::bodilessResponses_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("givenLength");   // -1: none
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray get = "GET / HTTP/1.1\r\n\r\n";
    const QByteArray head = "HEAD / HTTP/1.1\r\n\r\n";
    // For a GET the body's length replaces the given 99.
    QTest::newRow("GET 200") << get << 200 << 99 << QByteArray("abc")
                             << QByteArray("HTTP/1.1 200 R\r\ncontent-length: 3\r\n\r\nabc");
    // For HEAD no body is sent, and a length set explicitly stays.
    QTest::newRow("HEAD keeps the given length") << head << 200 << 1234 << QByteArray()
                                                 << QByteArray("HTTP/1.1 200 R\r\ncontent-length: 1234\r\n\r\n");
    QTest::newRow("HEAD takes the body's length, sends no body")
            << head << 200 << -1 << QByteArray("abcde") << QByteArray("HTTP/1.1 200 R\r\ncontent-length: 5\r\n\r\n");
    QTest::newRow("304 keeps the given length") << get << 304 << 77 << QByteArray()
                                                << QByteArray("HTTP/1.1 304 R\r\ncontent-length: 77\r\n\r\n");
    // For 204 and 1xx the body and any length are both dropped.
    QTest::newRow("204 without length") << get << 204 << -1 << QByteArray("x") << QByteArray("HTTP/1.1 204 R\r\n\r\n");
    QTest::newRow("100 without length") << get << 100 << -1 << QByteArray() << QByteArray("HTTP/1.1 100 R\r\n\r\n");
}

void TestHttpSocket::bodilessResponses()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(int, givenLength);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, expected);

    SocketPair pair;
    HttpSocket socket(HttpSocket::ServerMode);
    // Answers inside newRequest, on the same call path as the delivery.
    connect(&socket, &HttpSocket::newRequest, this, [&](const QHttpRequestHeader &, const QByteArray &, HttpSocket *p) {
        QHttpResponseHeader response(status, QStringLiteral("R"));
        if (givenLength >= 0)
            response.setContentLength(givenLength);
        p->sendResponse(response, body);
    });
    socket.setSocket(pair.local());
    pair.send(request);
    // receive returns every byte written so far, so the exact comparison also proves that no body
    // bytes follow.
    QCOMPARE(pair.receive(), expected);
}

// A server that closes after a request still sends the response to it first.
void TestHttpSocket::serverClosesAfterResponse_data()
{
    QTest::addColumn<HttpSocket::KeepAlive>("keepAlive");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("closed");

    QTest::newRow("Connection: close") << HttpSocket::Default
                                       << QByteArray("GET /x HTTP/1.1\r\nConnection: close\r\n\r\n") << true;
    QTest::newRow("AlwaysClose") << HttpSocket::AlwaysClose << QByteArray("GET /x HTTP/1.1\r\n\r\n") << true;
    QTest::newRow("keep-alive") << HttpSocket::Default << QByteArray("GET /x HTTP/1.1\r\n\r\n") << false;
}

void TestHttpSocket::serverClosesAfterResponse()
{
    QFETCH(HttpSocket::KeepAlive, keepAlive);
    QFETCH(QByteArray, request);
    QFETCH(bool, closed);

    // A large body, so the response takes several writes, and a close that did not wait for them
    // would cut it short.
    const QByteArray body(300000, 'r');
    SocketPair pair;
    HttpSocket socket(HttpSocket::ServerMode);
    socket.setKeepAlive(keepAlive);
    connect(&socket, &HttpSocket::newRequest, this, [&](const QHttpRequestHeader &, const QByteArray &, HttpSocket *p) {
        p->sendResponse(QHttpResponseHeader(200, QStringLiteral("OK")), body);
    });
    socket.setSocket(pair.local());
    pair.send(request);
    QByteArray received;
    bool bClosed = false;
    QVERIFY(spinUntil([&] {
        received += pair.receive(&bClosed);
        // The head is 43 bytes: 17 for the status line, 24 for the content-length line and 2 for
        // the empty line. Waiting for the body size plus 40 therefore stops within the last three
        // bytes or at the close.
        return bClosed || received.size() >= body.size() + 40;
    }));
    QVERIFY(received.startsWith("HTTP/1.1 200 OK\r\ncontent-length: 300000\r\n\r\n"));
    QVERIFY(received.endsWith(body));
    // Closing rows wait until a read returns nothing and the end is closed. The keep-alive row
    // checks that the end is still open after the full response.
    if (closed)
        QVERIFY(spinUntil([&] { return pair.receive(&bClosed).isEmpty() && bClosed; }));
    else
        QVERIFY(!bClosed);
}

// What real clients never send, from a raw client over TCP, to a server-mode HttpSocket.
void TestHttpSocket::rawClient_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<qint64>("maxBody");
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QList<QByteArray>>("bodies");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<QString>("warning");

    const qint64 mib = 1024 * 1024;
    const QByteArray chunkedPost = "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    const QString tooLong = QStringLiteral("HttpSocket::slotReadyRead(): header line too long");
    // The whole head goes one byte at a time with a 2 ms pause between bytes.
    QTest::newRow("head split at every byte")
            << QStringList { bytewise("GET /split HTTP/1.1\r\nHost: h\r\nX-Long: abcdef\r\n\r\n") } << mib
            << QStringList { "/split" } << QList<QByteArray> { "" } << false << QString();
    // The sleep step puts 50 between the chunk's CR and its LF.
    QTest::newRow("chunk CR and LF apart")
            << QStringList { send(chunkedPost + "4\r\nwiki\r"), "sleep:50", send("\n0\r\n\r\n") } << mib
            << QStringList { "/c" } << QList<QByteArray> { "wiki" } << false << QString();
    // Two GETs and a chunked POST in one write must all be served, in order.
    QTest::newRow("pipelined in one read")
            << QStringList { send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n" + chunkedPost
                                  + "2\r\nab\r\n0\r\n\r\n") }
            << mib << QStringList { "/1", "/2", "/c" } << QList<QByteArray> { "", "", "ab" } << false << QString();
    // The smuggled GET after the chunked body is not served, and the connection closes.
    QTest::newRow("Content-Length and chunked")
            << QStringList { send("POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  "3\r\nabc\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n") }
            << mib << QStringList { "/c" } << QList<QByteArray> { "abc" } << true
            << QStringLiteral("both Content-Length and chunked");
    QTest::newRow("chunk size -1a") << QStringList { send(chunkedPost + "-1a\r\n" + QByteArray(26, 'x') + "\r\n0\r\n\r\n") }
                                    << mib << QStringList() << QList<QByteArray>() << true
                                    << QStringLiteral("HttpSocket::slotReadyRead(): Invalid HTTP chunked body");
    // ";ext" leaves the size with no hex digits.
    QTest::newRow("chunk size without digits") << QStringList { send(chunkedPost + ";ext\r\n0\r\n\r\n") } << mib
                                               << QStringList() << QList<QByteArray>() << true
                                               << QStringLiteral("HttpSocket::slotReadyRead(): Invalid HTTP chunked body");
    // 8200 bytes of value exceed the 8 KiB line limit of 8192.
    QTest::newRow("line over 8 KiB") << QStringList { send("GET / HTTP/1.1\r\nX-A: " + QByteArray(8200, 'a') + "\r\n\r\n") }
                                     << mib << QStringList() << QList<QByteArray>() << true << tooLong;
    // No CR LF ever arrives; the line limit applies before the line ends.
    QTest::newRow("endless line") << QStringList { send("GET /" + QByteArray(20000, 'a')) } << mib << QStringList()
                                  << QList<QByteArray>() << true << tooLong;
    // Each line is about 1008 bytes, well under 8 KiB, but 100 of them make about 100,800 bytes,
    // over the 64 KiB head limit of 65,536.
    QByteArray manyLines = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 100; ++i)
        manyLines += "X-" + QByteArray::number(i) + ": " + QByteArray(1000, 'v') + "\r\n";
    QTest::newRow("head over 64 KiB") << QStringList { send(manyLines + "\r\n") } << mib << QStringList()
                                      << QList<QByteArray>() << true
                                      << QStringLiteral("HttpSocket::slotReadyRead(): header too large");
    // The extension makes the size line more than 1100 bytes, over 1 KiB.
    QTest::newRow("chunk-size line over 1 KiB")
            << QStringList { send(chunkedPost + "5;" + QByteArray(1100, 'e') + "\r\nhello\r\n0\r\n\r\n") } << mib
            << QStringList() << QList<QByteArray>() << true
            << QStringLiteral("HttpSocket::slotReadyRead(): chunk-size line too long");
    // Refused from the head alone, before the 3 body bytes, since the claimed length is far over
    // the 1 MiB limit.
    QTest::newRow("claimed length over the limit")
            << QStringList { send("POST /big HTTP/1.1\r\nContent-Length: 4611686018427387904\r\n\r\nabc") } << mib
            << QStringList() << QList<QByteArray>() << true << QStringLiteral("HttpSocket::slotReadyRead(): body too large");
    // Hex 80000 is 524,288, which fits. The next size, 80001, would raise the total to 1,048,577,
    // one byte over the 1,048,576 limit, so the socket closes before that chunk's data.
    QTest::newRow("chunks over the limit")
            << QStringList { send(chunkedPost + "80000\r\n" + QByteArray(0x80000, 'c') + "\r\n80001\r\n") } << mib
            << QStringList() << QList<QByteArray>() << true << QStringLiteral("HttpSocket::slotReadyRead(): body too large");
    // Exactly 1000 bytes under a limit of 1000 is accepted, so the limit is inclusive.
    QTest::newRow("body at the limit") << QStringList { send("POST /max HTTP/1.1\r\nContent-Length: 1000\r\n\r\n"),
                                                        send(QByteArray(1000, 'm')) }
                                       << qint64(1000) << QStringList { "/max" }
                                       << QList<QByteArray> { QByteArray(1000, 'm') } << false << QString();
}

void TestHttpSocket::rawClient()
{
    QFETCH(QStringList, steps);
    QFETCH(qint64, maxBody);
    QFETCH(QStringList, paths);
    QFETCH(QList<QByteArray>, bodies);
    QFETCH(bool, closed);
    QFETCH(QString, warning);

    MessageLog log;
    HttpSocketServer server;
    // Each row's body limit reaches the sockets through the server's configure hook.
    server.configure = [maxBody](HttpSocket *p_pSocket) { p_pSocket->setMaxBodySize(maxBody); };
    QVERIFY(server.listenTcp());
    const RawResult result = runRawClient(server.port(), steps);
    QVERIFY(result.bRan);
    QCOMPARE(pathsOf(server), paths);
    QCOMPARE(bodiesOf(server), bodies);
    // One 200 status line for each served request.
    QCOMPARE(countOf(result.received, "HTTP/1.1 200 OK\r\n"), paths.size());
    QCOMPARE(result.bClosed, closed);
    expectWarning(log, warning);
}

// Heads and framings that another reader of the same bytes could take for other messages: a server
// answers 400 and closes, and hands nothing on; valid neighbours of each keep working.
void TestHttpSocket::headFaults_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QList<QByteArray>>("bodies");
    QTest::addColumn<bool>("badRequest");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<QString>("warning");

    const QByteArray post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
    const QByteArray smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    const QByteArray chunkedHello = "\r\n5\r\nhello\r\n0\r\n\r\n";
    const QString invalid = QStringLiteral("HttpSocket::slotReadyRead(): header invalid: ");
    const QString coding = QStringLiteral("HttpSocket::slotReadyRead(): unsupported Transfer-Encoding");
    // Rows where nothing is served: the client gets 400 and then the close.
    const auto refused = [](const char *p_pszName, const QByteArray &p_qbaSent, const QString &p_qsWarning) {
        QTest::newRow(p_pszName) << p_qbaSent << QStringList() << QList<QByteArray>() << true << true << p_qsWarning;
    };
    // Content-Length 35 is exactly the smuggled GET's length (24 for the request line, 9 for Host,
    // 2 for the empty line), so a reader that skipped the NUL line would serve the GET as a second
    // request.
    refused("NUL as a field value", post + "X-Nul: " + '\0' + "\r\nContent-Length: 35\r\n\r\n" + smuggled,
            invalid + "forbidden byte 0x00");
    refused("NUL inside a value", "GET /a HTTP/1.1\r\nHost: x\r\nX-Nul: a" + QByteArray(1, '\0') + "b\r\nX-B: 2\r\n\r\n",
            invalid + "forbidden byte 0x00");
    refused("NUL inside a length", post + "Content-Length: 5" + '\0' + "0\r\n\r\nhello", invalid + "forbidden byte 0x00");
    // A lone LF inside a head whose start line ends in CR LF counts as a forbidden byte.
    refused("LF alone after a CR LF start line", "POST /echo HTTP/1.1\r\nHost: x\nContent-Length: 35\r\n\r\n" + smuggled,
            invalid + "forbidden byte 0x0a");
    refused("space before the colon", post + "Content-Length : 5\r\n\r\nhello", invalid + "white space before the colon");
    // In a request any coding other than a single chunked is refused, also when it is split over
    // two fields.
    refused("gzip, then chunked", post + "Transfer-Encoding: gzip, chunked\r\n" + chunkedHello + smuggled, coding);
    refused("identity and chunked in two fields",
            post + "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n" + chunkedHello + smuggled, coding);
    // Leading zeros are allowed: sixteen hex digits still read as 5.
    QTest::newRow("chunk size of sixteen digits")
            << post + "Transfer-Encoding: chunked\r\n\r\n0000000000000005\r\nhello\r\n0\r\n\r\n"
            << QStringList { "/echo" } << QList<QByteArray> { "hello" } << false << false << QString();
    // Seventeen digits give 2^64, which does not fit in 64 bits. The socket closes with the chunk
    // warning but writes no 400.
    QTest::newRow("chunk size that does not fit")
            << post + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\nhello\r\n0\r\n\r\n" << QStringList()
            << QList<QByteArray>() << false << true << QStringLiteral("HttpSocket::slotReadyRead(): Invalid HTTP chunked body");
    // A chunked HTTP/1.0 request: the body is served, then the socket warns and closes, so the
    // smuggled GET is not served.
    QTest::newRow("chunked HTTP/1.0 request")
            << "POST /old HTTP/1.0\r\nTransfer-Encoding: chunked\r\n" + chunkedHello + smuggled
            << QStringList { "/old" } << QList<QByteArray> { "hello" } << false << true
            << QStringLiteral("chunked HTTP/1.0 request");
    // A head that uses only LF is accepted, unlike the mix of CR LF and a lone LF above.
    QTest::newRow("head wholly in LF") << QByteArray("POST /lf HTTP/1.1\nHost: x\nContent-Length: 2\n\nok")
                                       << QStringList { "/lf" } << QList<QByteArray> { "ok" } << false << false
                                       << QString();
    // The first request is answered with 200 before the 400 for the second.
    QTest::newRow("answered request, then an invalid head")
            << "GET /first HTTP/1.1\r\nHost: x\r\n\r\n" + post + "Content-Length : 5\r\n\r\nhello"
            << QStringList { "/first" } << QList<QByteArray> { "" } << true << true
            << invalid + "white space before the colon";
}

void TestHttpSocket::headFaults()
{
    QFETCH(QByteArray, sent);
    QFETCH(QStringList, paths);
    QFETCH(QList<QByteArray>, bodies);
    QFETCH(bool, badRequest);
    QFETCH(bool, closed);
    QFETCH(QString, warning);

    MessageLog log;
    HttpSocketServer server;
    QVERIFY(server.listenTcp());
    const RawResult result = runRawClient(server.port(), QStringList { send(sent) });
    QVERIFY(result.bRan);
    QCOMPARE(pathsOf(server), paths);
    QCOMPARE(bodiesOf(server), bodies);
    QCOMPARE(countOf(result.received, "HTTP/1.1 200 OK\r\n"), paths.size());
    // The exact 400 the server writes last; endsWith also shows that nothing follows it.
    const QByteArray qbaBadRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    QCOMPARE(result.received.endsWith(qbaBadRequest), badRequest);
    QCOMPARE(result.bClosed, closed);
    expectWarning(log, warning);
}

// A time-out of a wait reports the error but leaves the connection readable.
void TestHttpSocket::waitTimeoutKeepsConnection()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    HttpSocket socket;
    Delivered delivered;
    delivered.record(&socket);
    QList<int> errors;
    connect(&socket, &HttpSocket::socketError, this, [&](int p_iError, const QString &) { errors << p_iError; });
    socket.connectToHost(QStringLiteral("127.0.0.1"), server.serverPort());
    QVERIFY(socket.waitForConnected(5000));
    QVERIFY(server.waitForNewConnection(5000));
    QTcpSocket *pPeer = server.nextPendingConnection();
    socket.get(QStringLiteral("/"));
    // No response within 50: the wait reports SocketTimeoutError, yet the state stays Connected.
    QVERIFY(!socket.waitForReadyRead(50));
    QCOMPARE(errors, QList<int> { QAbstractSocket::SocketTimeoutError });
    QCOMPARE(HttpSocketPrivate::get(&socket)->m_iState, HttpSocket::Connected);
    // The log starts only after the wait, so it checks the later delivery alone.
    MessageLog log;
    pPeer->write(s_qbaOk2);
    QVERIFY(spinUntil([&] { return !delivered.bodies.isEmpty(); }));
    QCOMPARE(delivered.bodies, QList<QByteArray> { "ok" });
    QCOMPARE(log.texts(QtWarningMsg), QStringList());
}

// Attaching another socket from inside the old one's readyRead: the old one is unwired, aborted and
// deleted later, not under the running signal.
class SwitchingSocket : public HttpSocket
{
public:
    QPointer<QIODevice> next;
    int iResponses = 0;
    bool bOldAliveAfterRelease = false;

protected:
    // Runs from the old socket's read handling. It attaches next and records whether the old
    // device still exists right after setSocket, which shows that its deletion is deferred.
    void incomingResponse(QHttpResponseHeader, QByteArray &) override
    {
        ++iResponses;
        if (!next)
            return;
        const QPointer<QIODevice> old = HttpSocketPrivate::get(this)->m_socket.data();
        setSocket(next);
        bOldAliveAfterRelease = !old.isNull();
    }
};

void TestHttpSocket::releaseInsideOwnSignal()
{
    SocketPair first;
    SocketPair second;
    SwitchingSocket socket;
    QPointer<QLocalSocket> old = first.local();
    socket.next = second.local();
    socket.setSocket(first.local());
    socket.get(QStringLiteral("/"));
    // Two responses in one read: the second is not read from the released socket.
    first.send(s_qbaOk2 + s_qbaOk2);
    // Only one response is counted; the second stays unread on the released socket.
    QCOMPARE(socket.iResponses, 1);
    QCOMPARE(HttpSocketPrivate::get(&socket)->m_socket.data(), second.local());
    bool bClosed = false;
    // The released socket was aborted, so the test's end sees the close.
    first.receive(&bClosed);
    QVERIFY(bClosed);
    QVERIFY(socket.bOldAliveAfterRelease);
    // The old socket is deleted later, once events run.
    QVERIFY(spinUntil([&] { return old.isNull(); }));

    // With next cleared, the new socket delivers normally.
    socket.next = nullptr;
    second.send(s_qbaOk2);
    QCOMPARE(socket.iResponses, 2);
}

void TestHttpSocket::closeAndWait()
{
    SocketPair pair;
    HttpSocket socket;
    // With no socket the call warns and returns false.
    QTest::ignoreMessage(QtWarningMsg, "HttpSocket::closeAndWaitForDisconnected(): failed to close socket");
    QVERIFY(!socket.closeAndWaitForDisconnected());
    socket.setSocket(pair.local());
    int iDisconnected = 0;
    connect(&socket, &HttpSocket::disconnected, this, [&] { ++iDisconnected; });
    QVERIFY(socket.closeAndWaitForDisconnected());
    bool bClosed = false;
    pair.receive(&bClosed);
    QVERIFY(bClosed);
    // The peer sees the close, yet disconnected is not emitted and the state stays Connected.
    QCOMPARE(iDisconnected, 0);
    QCOMPARE(HttpSocketPrivate::get(&socket)->m_iState, HttpSocket::Connected);
}

// Only the errors in the list are passed over.
void TestHttpSocket::tlsIgnoreList_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QList<QSslError::SslError>>("ignore");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("self-signed, empty list") << "localhost" << QList<QSslError::SslError>() << false;
    QTest::newRow("self-signed, in the list")
            << "localhost" << QList<QSslError::SslError> { QSslError::SelfSignedCertificate } << true;
    QTest::newRow("self-signed, other error listed")
            << "localhost" << QList<QSslError::SslError> { QSslError::HostNameMismatch } << false;
    // The "other" certificate names other.example, so connecting to localhost also raises
    // HostNameMismatch, and both errors must be in the list.
    QTest::newRow("self-signed and wrong host")
            << "other" << QList<QSslError::SslError> { QSslError::SelfSignedCertificate } << false;
    QTest::newRow("both listed") << "other"
                                 << QList<QSslError::SslError> { QSslError::HostNameMismatch,
                                                                 QSslError::SelfSignedCertificate }
                                 << true;
}

void TestHttpSocket::tlsIgnoreList()
{
    QFETCH(QString, certificate);
    QFETCH(QList<QSslError::SslError>, ignore);
    QFETCH(bool, accepted);

    MessageLog log;
    HttpSocketServer server;
    QVERIFY(server.listenTls(m_dir.filePath(certificate + ".pem"), m_dir.filePath(certificate + ".key")));
    HttpSocket client;
    Delivered delivered;
    delivered.record(&client);
    QList<int> errors;
    connect(&client, &HttpSocket::socketError, this, [&](int p_iError, const QString &) { errors << p_iError; });
    int iEncrypted = 0;
    connect(&client, &HttpSocket::encrypted, this, [&] { ++iEncrypted; });
    client.setSslErrorsToIgnore(ignore);
    // Attached before connectToHostEncrypted, so the HttpSocket sees the handshake and its errors
    // from the start.
    QSslSocket *pTls = new QSslSocket;
    client.setSocket(pTls);
    pTls->connectToHostEncrypted(QStringLiteral("localhost"), server.port());
    // The request is issued before the handshake has finished.
    client.get(QStringLiteral("/tls"));
    // Waits for either a body or an error, with a limit of 15000.
    QVERIFY(spinUntil([&] { return !delivered.bodies.isEmpty() || !errors.isEmpty(); }, 15000));
    if (accepted) {
        // The server's answer names the number of body bytes and the path.
        QCOMPARE(delivered.bodies, QList<QByteArray> { "got 0 bytes for /tls" });
        QCOMPARE(iEncrypted, 1);
    } else {
        QVERIFY(delivered.bodies.isEmpty());
        QCOMPARE(errors.value(0), int(QAbstractSocket::SslHandshakeFailedError));
        // A refused handshake never reaches the server's request handling.
        QVERIFY(server.requests.isEmpty());
    }
}

QTEST_GUILESS_MAIN(TestHttpSocket)
#include "tst_httpsocket.moc"
