// The WebSocket endpoint's opening handshake in both roles (the checks, their answers and log
// texts), the blocking waits, TLS error handling, handing over devices, a local socket, the frame
// record itself and the debug trace.

#include "messagelog.h"
#include "testsupport.h"
#include "tlscertificates.h"
#include "websocketdataframe.h"
#include "websocketsupport.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using TestSupport::MessageLog;

namespace {

// Tests a WebSocket endpoint in client and server mode against raw peers and checks the exact
// warnings it logs. Client tests connect to a ScriptedServer, a plain-socket server on its own
// thread whose scripted answers arrive while the test blocks in waitForCompleteHandshake or
// waitForMessage; server tests write requests from a raw QTcpSocket of a SocketPair and read the
// answer head with readHead. acceptFor gives the accept value a peer must return for a key, the
// SHA-1 of the key followed by the fixed handshake GUID, in base64; the scripted server and the
// expected texts both use it. TLS tests use a CA and server certificate made once in initTestCase,
// and MessageLog objects capture the endpoint's messages.
QString acceptFor(const QByteArray &p_qbaKey)
{
    return QString::fromLatin1(
            QCryptographicHash::hash(p_qbaKey + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
                    .toBase64());
}

QByteArray fieldValue(const QByteArray &p_qbaHead, const QByteArray &p_qbaName)
{
    // Splits on '\n' only; trimmed() then drops the '\r' and blanks around name and value. Names
    // match in any case, the first matching line wins, a line whose colon is its first byte is
    // skipped, and an absent field gives an empty array.
    const QList<QByteArray> lines = p_qbaHead.split('\n');
    for (const QByteArray &line : lines) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == p_qbaName.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

// A server on 127.0.0.1 with a thread of its own, so that it can answer while the test blocks in
// a wait: it takes one connection, reads the request head and plays its steps, then holds the
// connection until it is destroyed. In a step "%ACCEPT%" stands for the right accept value of the
// request's key and "%accept%" for it in lower case.
class ScriptedServer
{
public:
    // One piece of the answer: its bytes, written after its pause.
    struct Step
    {
        // May hold "%ACCEPT%" or "%accept%", replaced in run() before sending.
        QByteArray bytes;
        int pauseMs = 0;   // before the bytes are written
    };

    // The zeroed address asks for port 0 on the loopback address, so the system picks a free port,
    // which getsockname reads back. The thread starts last, once every member it reads is set. A
    // backlog of 1 fits the single connection run() accepts.
    explicit ScriptedServer(const QList<Step> &p_steps) : m_steps(p_steps)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), length);
        ::listen(m_listener, 1);
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_iPort = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    // The stop flag is set first so every loop in run() ends; shutting the listener down wakes an
    // accept still waiting when no client ever connected. The listener is closed only after join,
    // so the thread never uses a closed descriptor.
    ~ScriptedServer()
    {
        m_bStop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    quint16 port() const { return m_iPort; }
    // The request head, once the steps have begun.
    QByteArray request() const
    {
        // Polls up to 500 times 10 ms, five seconds in all. m_qbaRequest is written before the
        // atomic flag is set, so once the flag is seen the head is complete; after a time-out the
        // result may be empty.
        for (int i = 0; i < 500 && !m_bRequestRead; ++i)
            QThread::msleep(10);
        return m_qbaRequest;
    }

private:
    void run()
    {
        // Only one connection is served; a failed accept, as after shutdown in the destructor,
        // ends the thread.
        const int connection = ::accept(m_listener, nullptr, nullptr);
        if (connection < 0)
            return;
        QByteArray head;
        char buffer[4096];
        // Reads until the blank line ends the head, the peer closes or fails, or the server is
        // stopped. Bytes after the head are not kept.
        while (!head.contains("\r\n\r\n") && !m_bStop) {
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            head.append(buffer, int(n));
        }
        m_qbaRequest = head.left(head.indexOf("\r\n\r\n") + 4);
        m_bRequestRead = true;
        // The accept value is computed once from the received key; a request without a key gives
        // the value for an empty key.
        const QString accept = acceptFor(fieldValue(m_qbaRequest, "Sec-WebSocket-Key"));
        for (const Step &step : qAsConst(m_steps)) {
            // The pause is slept in 10 ms slices so the destructor never waits long for a step: a
            // 50 ms pause is five slices.
            for (int waited = 0; waited < step.pauseMs && !m_bStop; waited += 10)
                QThread::msleep(10);
            QByteArray bytes = step.bytes;
            bytes.replace("%ACCEPT%", accept.toLatin1()).replace("%accept%", accept.toLower().toLatin1());
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE ending the test; the remaining steps are then dropped.
            if (::send(connection, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) < 0)
                break;
        }
        // The connection stays open after the last step, so the client never sees a close it did
        // not cause.
        while (!m_bStop)
            QThread::msleep(10);
        ::close(connection);
    }

    const QList<Step> m_steps;
    int m_listener = -1;
    quint16 m_iPort = 0;
    std::thread m_thread;
    std::atomic_bool m_bStop { false };
    std::atomic_bool m_bRequestRead { false };
    QByteArray m_qbaRequest;
};

// A minimal answer that every client check accepts; run() fills in the accept value for the
// request's key.
const QByteArray s_answer101 = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: %ACCEPT%\r\n\r\n";

// A client endpoint on a TCP socket connected to the port, not started.
RecordingWebSocket *clientOn(quint16 p_iPort, QObject *p_pParent = nullptr)
{
    // The caller owns the returned endpoint; the socket is handed to it with setSocket, which
    // makes the endpoint its parent as handingOverDevices shows. The connect result is not checked
    // here; a failed connection shows up later as a failed handshake.
    auto *pClient = new RecordingWebSocket(WebSocket::ClientMode, p_pParent);
    auto *pSocket = new QTcpSocket;
    pSocket->connectToHost(QHostAddress::LocalHost, p_iPort);
    pSocket->waitForConnected(5000);
    pClient->setSocket(pSocket);
    return pClient;
}

// A client whose answer check refuses, and adds a field of its own to the request.
class HookedClient : public RecordingWebSocket
{
public:
    using RecordingWebSocket::RecordingWebSocket;
    // Decides what the completion hook returns, and so whether the handshake opens.
    bool m_bAccept = true;

protected:
    // The added fields travel in the request; clientHooks finds both in the head the server
    // received.
    void handshakeRequestSubprotocol(QHttpRequestHeader &p_request) override
    {
        p_request.setValue(QStringLiteral("X-Tunnel"), QStringLiteral("token"));
        p_request.setValue(QStringLiteral("Sec-WebSocket-Protocol"), QStringLiteral("proxy.v1"));
    }
    bool handshakeCompleteSubprotocol(const QHttpResponseHeader &p_response) override
    {
        // The base class's handling still runs before the answer is refused or accepted.
        RecordingWebSocket::handshakeCompleteSubprotocol(p_response);
        return m_bAccept;
    }
};

// A server whose hook refuses every request, with a status of its own or none.
class RefusingServer : public WebSocket
{
public:
    // A status of 0 leaves the endpoint's own refusal status, which serverHookRefuses expects to
    // be 403.
    RefusingServer(int p_iStatus) : WebSocket(WebSocket::ServerMode), m_iStatus(p_iStatus) {}

protected:
    // The hook's field is expected in the refusal, and returning false refuses every request
    // however good it is.
    bool handshakeResponseSubprotocol(const HttpHeader &, QHttpResponseHeader &p_response, int &p_iStatus) override
    {
        p_response.setValue(QStringLiteral("X-Refused"), QStringLiteral("yes"));
        if (m_iStatus)
            p_iStatus = m_iStatus;
        return false;
    }

private:
    int m_iStatus;
};

// Reads one answer head from a raw socket.
QByteArray readHead(QTcpSocket &p_socket, QByteArray *p_pRest = nullptr)
{
    // Waits up to five seconds, processing events between reads so that an endpoint in this thread
    // can answer. Without a complete head the result is everything read so far; otherwise bytes
    // after the blank line go to p_pRest when given.
    QByteArray data;
    QElapsedTimer timer;
    timer.start();
    while (!data.contains("\r\n\r\n") && timer.elapsed() < 5000) {
        QCoreApplication::processEvents();
        if (p_socket.bytesAvailable() || p_socket.waitForReadyRead(20))
            data += p_socket.readAll();
    }
    const int end = data.indexOf("\r\n\r\n");
    if (end < 0)
        return data;
    if (p_pRest)
        *p_pRest = data.mid(end + 4);
    return data.left(end + 4);
}

// A raw client socket on 127.0.0.1 and the server's side of its connection, for a server-mode
// endpoint to take.
struct SocketPair
{
    // Declared before peer, so the peer socket is destroyed first.
    QTcpServer listener;
    QTcpSocket peer;
    QTcpSocket *pAccepted = nullptr;

    // Listens on a free loopback port and connects the peer to it; true only when the server side
    // was accepted within five seconds. pAccepted starts as a child of the listener until an
    // endpoint takes it.
    bool connect()
    {
        if (!listener.listen(QHostAddress::LocalHost))
            return false;
        peer.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        if (!listener.waitForNewConnection(5000))
            return false;
        pAccepted = listener.nextPendingConnection();
        return pAccepted != nullptr;
    }
};

QByteArray request(const QByteArray &p_qbaFields, const QByteArray &p_qbaVersion = "HTTP/1.1")
{
    // Each field in p_qbaFields must end with CRLF; the extra CRLF ends the head.
    return "GET /chat " + p_qbaVersion + "\r\n" + p_qbaFields + "\r\n";
}

// A key and the accept value that goes with it; the server's answers to requests with this key
// must carry s_sampleAccept.
const QByteArray s_sampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
const QByteArray s_sampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
// A complete valid request field set for version 13 with host "h"; the server rows build their
// faults by replacing parts of it.
const QByteArray s_goodFields = "Host: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + s_sampleKey
                                + "\r\nSec-WebSocket-Version: 13\r\n";

} // namespace

class TestWebSocket : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void clientRequest();
    void clientAnswers_data();
    void clientAnswers();
    void clientHooks();
    void bytesAfterTheAnswer();
    void answerInPieces();
    void handshakeDeadline();
    void messageDeadline();
    void wrongModeAndNoDevice();

    void serverRequests_data();
    void serverRequests();
    void serverRefusalThenRetry();
    void serverHookRefuses_data();
    void serverHookRefuses();

    void tlsErrors_data();
    void tlsErrors();
    void tlsPeerClosesAfterAMessage();
    void handingOverDevices();
    void localSocket();
    void deviceLeftAlone();

    void frameRecord();
    void debugTrace();

private:
    // Holds the CA and server certificate files for the TLS tests.
    QTemporaryDir m_dir;
};

void TestWebSocket::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Makes ca.pem and the server certificate for "localhost", later used as server.pem and
    // server.key.
    TestSupport::TlsCertificates tls(m_dir.path());
    QVERIFY(tls.makeCa() && tls.makeSigned(QStringLiteral("server"), { QStringLiteral("localhost") }));
}

// Client role

void TestWebSocket::clientRequest()
{
    // The field order is checked line by line; the lines keep their '\r' because the head is split
    // on '\n'. The key on the fifth line is random and is checked separately.
    ScriptedServer server({ { s_answer101 } });
    QScopedPointer<RecordingWebSocket> client(clientOn(server.port()));
    client->setHost(QStringLiteral("h"));
    client->start();
    QVERIFY(client->waitForCompleteHandshake(5000));
    const QByteArray first = server.request();
    const QList<QByteArray> lines = first.split('\n');
    // Without setPath the request asks for "/".
    QCOMPARE(lines.value(0), QByteArray("GET / HTTP/1.1\r"));
    QCOMPARE(lines.value(1), QByteArray("Host: h\r"));
    QCOMPARE(lines.value(2), QByteArray("Upgrade: websocket\r"));
    QCOMPARE(lines.value(3), QByteArray("Connection: Upgrade\r"));
    QCOMPARE(lines.value(5), QByteArray("Sec-WebSocket-Version: 13\r"));
    QCOMPARE(lines.value(6), QByteArray("Sec-WebSocket-Extensions: permessage-deflate\r"));
    const QByteArray key = fieldValue(first, "Sec-WebSocket-Key");
    // Sixteen random bytes in base64 always take 24 characters ending in "==".
    QCOMPARE(key.size(), 24);
    QVERIFY(key.endsWith("=="));
    QCOMPARE(QByteArray::fromBase64(key).size(), 16);

    // A new key for every start.
    ScriptedServer second({ { s_answer101 } });
    QScopedPointer<RecordingWebSocket> again(clientOn(second.port()));
    again->setPath(QStringLiteral("/tunnel?x=1"));
    again->start();
    QVERIFY(again->waitForCompleteHandshake(5000));
    QVERIFY(second.request().startsWith("GET /tunnel?x=1 HTTP/1.1\r\n"));
    QVERIFY(fieldValue(second.request(), "Sec-WebSocket-Key") != key);
}

void TestWebSocket::clientAnswers_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QStringList>("warnings");

    // The placeholder is filled by ScriptedServer with the right accept value for each request.
    const QByteArray accept = "Sec-WebSocket-Accept: %ACCEPT%\r\n";
    QTest::newRow("mixed case and a list")
            << QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
                          + accept + "\r\n")
            << true << QStringList();
    // Any major version other than 1 passes, while 1.0 below is refused with its major and minor
    // numbers in the warning.
    QTest::newRow("HTTP/2.0") << QByteArray("HTTP/2.0 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n")
                              << true << QStringList();
    QTest::newRow("HTTP/0.9") << QByteArray("HTTP/0.9 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n")
                              << true << QStringList();
    QTest::newRow("HTTP/1.0")
            << QByteArray("HTTP/1.0 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n")
            << false << QStringList { "WebSocket::completeHandshake: wrong version major= 1 minor= 0" };
    QTest::newRow("status 200") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") << false
                                << QStringList { "WebSocket::completeHandshake: wrong status code= 200" };
    QTest::newRow("no Upgrade") << QByteArray("HTTP/1.1 101 x\r\nConnection: Upgrade\r\n" + accept + "\r\n") << false
                                << QStringList { "WebSocketClientAsync::completeHandshake: wrong Upgrade= \"\" should be=websocket" };
    QTest::newRow("Upgrade websocket2")
            << QByteArray("HTTP/1.1 101 x\r\nUpgrade: websocket2\r\nConnection: Upgrade\r\n" + accept + "\r\n") << false
            << QStringList { "WebSocketClientAsync::completeHandshake: wrong Upgrade= \"websocket2\" should be=websocket" };
    QTest::newRow("Connection keep-alive")
            << QByteArray("HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n" + accept + "\r\n") << false
            << QStringList { "WebSocketClientAsync::completeHandshake: wrong Connection= \"keep-alive\" should contain Upgrade" };
    // The accept value must match in case too. Both placeholders in the expected warning are
    // filled in by clientAnswers from the real key.
    QTest::newRow("accept in lower case")
            << QByteArray("HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %accept%\r\n\r\n")
            << false
            << QStringList { "WebSocketClientAsync::completeHandshake: wrong Sec-WebSocket-Accept; receved= \"%accept%\" "
                             "calculated= \"%ACCEPT%\"" };
    const QByteArray head = "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept;
    // A NUL byte inside a field makes the whole head invalid.
    QTest::newRow("NUL in a field") << QByteArray(head + "X-Nul: a" + QByteArray(1, '\0') + "b\r\n\r\n") << false
                                    << QStringList { "WebSocket::completeHandshake: invalid head: \"forbidden byte 0x00\"" };
    const QString parde = QStringLiteral("WebSocketClientAsync::completeHandshake: failed to parde deflate header");
    // Extension faults log the parser's reason first and then the handshake's own line.
    QTest::newRow("duplicate parameter")
            << QByteArray(head + "Sec-WebSocket-Extensions: permessage-deflate;server_no_context_takeover; "
                                 "server_no_context_takeover\r\n\r\n")
            << false
            << QStringList { "WebSocketPerMessageDeflate::parse: duplicate parameter: server_no_context_takeover", parde };
    QTest::newRow("window bits 16")
            << QByteArray(head + "Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=16\r\n\r\n") << false
            << QStringList { "WebSocketPerMessageDeflate::parse: wrong parameter value server_max_window_bits= \"16\"", parde };
    // Eight window bits are refused for our own compressor but accepted for the peer's in the next
    // row.
    QTest::newRow("our compressor at 8 window bits")
            << QByteArray(head + "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=8\r\n\r\n") << false
            << QStringList { "WebSocketPerMessageDeflate::parse: cannot compress with client_max_window_bits= 8", parde };
    QTest::newRow("peer's compressor at 8 window bits")
            << QByteArray(head + "Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=8\r\n\r\n") << true
            << QStringList();
}

void TestWebSocket::clientAnswers()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, opens);
    QFETCH(QStringList, warnings);

    // Each row gets a fresh server, so every answer meets a fresh key.
    ScriptedServer server({ { answer } });
    QScopedPointer<RecordingWebSocket> client(clientOn(server.port()));
    // Created after the connection, so the log holds only what start and the wait produce.
    MessageLog log;
    client->start();
    QCOMPARE(client->waitForCompleteHandshake(5000), opens);
    // A refused answer leaves the endpoint Connecting, not Closed.
    QCOMPARE(client->state(), opens ? WebSocket::Open : WebSocket::Connecting);
    // The expected warnings are completed with the accept value of the key actually sent.
    const QString accept = acceptFor(fieldValue(server.request(), "Sec-WebSocket-Key"));
    QStringList expected;
    for (const QString &warning : qAsConst(warnings))
        expected << QString(warning).replace("%ACCEPT%", accept).replace("%accept%", accept.toLower());
    QCOMPARE(log.texts(QtWarningMsg), expected);
}

void TestWebSocket::clientHooks()
{
    // Both hook outcomes: the added fields are sent either way, and a refusal by the hook logs no
    // warning and emits no connected.
    for (const bool bAccept : { true, false }) {
        ScriptedServer server({ { s_answer101 } });
        QScopedPointer<HookedClient> client(new HookedClient(WebSocket::ClientMode));
        auto *pSocket = new QTcpSocket;
        pSocket->connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(pSocket->waitForConnected(5000));
        client->setSocket(pSocket);
        client->m_bAccept = bAccept;
        QSignalSpy connected(client.data(), &WebSocket::connected);
        MessageLog log;
        client->start();
        QCOMPARE(client->waitForCompleteHandshake(5000), bAccept);
        QCOMPARE(connected.count(), bAccept ? 1 : 0);
        QCOMPARE(log.texts(QtWarningMsg), QStringList());
        QCOMPARE(fieldValue(server.request(), "X-Tunnel"), QByteArray("token"));
        QCOMPARE(fieldValue(server.request(), "Sec-WebSocket-Protocol"), QByteArray("proxy.v1"));
    }
}

void TestWebSocket::bytesAfterTheAnswer()
{
    // Two unmasked text frames of 2 bytes each (0x81 is a final text frame, 0x02 its length)
    // arrive in the same write as the answer head; both must still be delivered.
    ScriptedServer server({ { s_answer101 + QByteArray::fromHex("8102") + "hi" + QByteArray::fromHex("8102") + "yo" } });
    QScopedPointer<RecordingWebSocket> client(clientOn(server.port()));
    client->start();
    QVERIFY(client->waitForCompleteHandshake(5000));
    QTRY_COMPARE(client->m_messages, (QList<QByteArray> { "hi", "yo" }));
}

// The answer head in three pieces: one wait sees it through (one deadline for the whole call).
void TestWebSocket::answerInPieces()
{
    // Pauses of 150 ms split the head in the middle of a field name; about 300 ms in all, well
    // inside the 5000 ms wait.
    ScriptedServer server({ { "HTTP/1.1 101 Switching Protocols\r\nUpg" },
                            { "rade: websocket\r\nConnection: Upgrade\r\n", 150 },
                            { "Sec-WebSocket-Accept: %ACCEPT%\r\n\r\n", 150 } });
    QScopedPointer<RecordingWebSocket> client(clientOn(server.port()));
    QSignalSpy connected(client.data(), &WebSocket::connected);
    client->start();
    QVERIFY(client->waitForCompleteHandshake(5000));
    QCOMPARE(client->state(), WebSocket::Open);
    QCOMPARE(connected.count(), 1);
}

void TestWebSocket::handshakeDeadline()
{
    // Bytes that trickle in without ever ending the head: the wait ends at its deadline.
    QList<ScriptedServer::Step> steps;
    // One byte every 50 ms for 100 steps keeps data arriving for about five seconds, longer than
    // the 600 ms wait, and never ends the head.
    for (int i = 0; i < 100; ++i)
        steps << ScriptedServer::Step { "X", 50 };
    ScriptedServer server(steps);
    QScopedPointer<RecordingWebSocket> client(clientOn(server.port()));
    MessageLog log;
    client->start();
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!client->waitForCompleteHandshake(600));
    // The wait must end near its own deadline even though bytes keep arriving; 3000 ms leaves room
    // for a slow machine.
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    // Exactly one time-out warning.
    QCOMPARE(log.count(QtWarningMsg, "WebSocket::waitForCompleteHandshake: wait error="), 1);
    // The time-out leaves the connection as it was.
    QCOMPARE(client->state(), WebSocket::Connecting);
}

void TestWebSocket::messageDeadline()
{
    // After the handshake a frame trickles in one byte every 50 ms.
    QList<ScriptedServer::Step> steps { { s_answer101 } };
    // A final text frame with a one-byte length of 0x64 = 100, followed by 100 payload bytes: 102
    // bytes, sent one every 50 ms, about five seconds in all.
    const QByteArray frame = QByteArray::fromHex("8164") + QByteArray(100, 'q');
    for (char c : frame)
        steps << ScriptedServer::Step { QByteArray(1, c), 50 };
    ScriptedServer server(steps);
    QScopedPointer<RecordingWebSocket> client(clientOn(server.port()));
    client->start();
    QVERIFY(client->waitForCompleteHandshake(5000));
    QElapsedTimer timer;
    timer.start();
    // The 500 ms wait must give up while the frame is still arriving, without closing the
    // connection.
    QVERIFY(!client->waitForMessage(500));
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(client->state(), WebSocket::Open);
    // The long wait then sees the same frame completed.
    QVERIFY(client->waitForMessage(15000));
    QCOMPARE(client->message(), QByteArray(100, 'q'));
}

void TestWebSocket::wrongModeAndNoDevice()
{
    MessageLog log;
    // A client without a socket warns on start, and its message wait fails.
    WebSocket client(WebSocket::ClientMode);
    client.start();
    QVERIFY(!client.waitForMessage(100));
    // A server-mode endpoint refuses start and the handshake wait; the three warnings must come in
    // exactly this order.
    WebSocket server(WebSocket::ServerMode);
    server.setSocket(new QTcpSocket);
    server.start();
    QVERIFY(!server.waitForCompleteHandshake(100));
    QCOMPARE(log.texts(QtWarningMsg), (QStringList { "WebSocket::start: null socket", "WebSocket::start: must be in client mode",
                                                     "WebSocket::waitForCompleteHandshake: must be in client mode" }));

    // A server with no steps never answers, so the client stays Connecting.
    ScriptedServer peer({});
    QScopedPointer<RecordingWebSocket> connecting(clientOn(peer.port()));
    connecting->start();
    QElapsedTimer timer;
    timer.start();
    // A message wait on an endpoint that is still Connecting must fail well before its 2000 ms
    // deadline.
    QVERIFY(!connecting->waitForMessage(2000));
    QVERIFY(timer.elapsed() < 1000);
}

// Server role

void TestWebSocket::serverRequests_data()
{
    QTest::addColumn<QString>("host");          // the expected host text
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answer");     // the whole answer head
    QTest::addColumn<QStringList>("logged");    // the endpoint's messages (debug and warnings)

    const QByteArray fields101 = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + s_sampleAccept + "\r\n";
    // The status line has an empty reason phrase after the code.
    const QByteArray ok = "HTTP/1.1 101 \r\n" + fields101 + "\r\n";
    // Row fields are the expected host text, the request, the whole answer and every logged
    // message.
    QTest::newRow("sample key") << "" << request(s_goodFields) << ok << QStringList();
    QTest::newRow("expected host") << "h" << request(s_goodFields) << ok << QStringList();
    // An empty host text accepts any Host, a port included.
    QTest::newRow("any host without a host text")
            << "" << request(QByteArray(s_goodFields).replace("Host: h", "Host: h:8080")) << ok << QStringList();
    // A set host text must match Host exactly, so "h:8080" is refused with 403. Refusals still
    // carry Upgrade, Connection and the accept value for the request's key.
    QTest::newRow("host with a port")
            << "h" << request(QByteArray(s_goodFields).replace("Host: h", "Host: h:8080"))
            << "HTTP/1.1 403 \r\n" + fields101 + "\r\n" << QStringList { "WebSocket::handshake: wrong host= \"h:8080\" should be= \"h\"" };
    // A version 1.0 request is refused before its fields are read, so the answer's accept value is
    // that of an empty key.
    QTest::newRow("HTTP/1.0 before any field") << "h" << request("Host: x\r\n", "HTTP/1.0")
            << "HTTP/1.1 400 \r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + acceptFor("").toLatin1()
                       + "\r\n\r\n"
            << QStringList { "WebSocket::handshake: wrong version major= 1 minor= 0" };
    QTest::newRow("no Connection") << "" << request(QByteArray(s_goodFields).replace("Connection: Upgrade\r\n", ""))
                                   << "HTTP/1.1 400 \r\n" + fields101 + "\r\n"
                                   << QStringList { "WebSocket::handshake: wrong Connection= () should contain Upgrade" };
    QTest::newRow("Connection keep-alive")
            << "" << request(QByteArray(s_goodFields).replace("Connection: Upgrade", "Connection: keep-alive, close"))
            << "HTTP/1.1 400 \r\n" + fields101 + "\r\n"
            << QStringList { "WebSocket::handshake: wrong Connection= (\"keep-alive\", \"close\") should contain Upgrade" };
    QTest::newRow("Upgrade h2c") << "" << request(QByteArray(s_goodFields).replace("Upgrade: websocket", "Upgrade: h2c"))
                                 << "HTTP/1.1 400 \r\n" + fields101 + "\r\n"
                                 << QStringList { "WebSocket::handshake: wrong Upgrade= \"h2c\" should be=websocket" };
    const QByteArray shortKey = s_sampleKey.left(23);
    // A key one character short is refused with 400, yet the answer still carries the accept value
    // computed from it.
    QTest::newRow("key of 23 characters")
            << "" << request(QByteArray(s_goodFields).replace(s_sampleKey, shortKey))
            << "HTTP/1.1 400 \r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + acceptFor(shortKey).toLatin1()
                       + "\r\n\r\n"
            << QStringList { "WebSocket::handshake: wrong Sec-WebSocket-Key= \"" + shortKey + "\"" };
    // An unsupported version gets 426 and names version 13 in the answer.
    QTest::newRow("version 8") << "" << request(QByteArray(s_goodFields).replace("Version: 13", "Version: 8"))
                               << "HTTP/1.1 426 \r\nSec-WebSocket-Version: 13\r\n" + fields101 + "\r\n"
                               << QStringList { "WebSocket::handshake: wrong Sec-WebSocket-Version= \"8\" should be=13" };
    // Origin must equal the host text; a scheme in front makes it differ.
    QTest::newRow("origin with a scheme") << "h" << request(s_goodFields + "Origin: http://h\r\n")
                                          << "HTTP/1.1 403 \r\n" + fields101 + "\r\n"
                                          << QStringList { "WebSocket::handshake: wrong Origin= \"http://h\" should be= \"h\"" };
    QTest::newRow("origin equal to the host") << "h" << request(s_goodFields + "Origin: h\r\n") << ok << QStringList();

    const QString wrongDeflate = QStringLiteral("WebSocket::handshake: wrong permessage-deflate specification");
    const auto offer = [&](const QByteArray &p_qbaValue) {
        return request(s_goodFields + "Sec-WebSocket-Extensions: " + p_qbaValue + "\r\n");
    };
    const auto accepted = [&](const QByteArray &p_qbaValue) {
        return "HTTP/1.1 101 \r\n" + fields101 + "Sec-WebSocket-Extensions: " + p_qbaValue + "\r\n\r\n";
    };
    const QByteArray refused = "HTTP/1.1 400 \r\n" + fields101 + "\r\n";
    QTest::newRow("deflate") << "" << offer("permessage-deflate") << accepted("permessage-deflate") << QStringList();
    QTest::newRow("deflate in other case") << "" << offer("Permessage-Deflate") << accepted("permessage-deflate") << QStringList();
    // Parameters are answered back in a normal form: the extension name in lower case, blanks and
    // quotes removed, and the order shown in the next row.
    QTest::newRow("window bits 10") << "" << offer("permessage-deflate;server_max_window_bits=10")
                                    << accepted("permessage-deflate;server_max_window_bits=10") << QStringList();
    QTest::newRow("window bits quoted, with blanks")
            << "" << offer("permessage-deflate ; client_max_window_bits = \"9\" ; server_no_context_takeover")
            << accepted("permessage-deflate;server_no_context_takeover;client_max_window_bits=9") << QStringList();
    QTest::newRow("window bits 16") << "" << offer("permessage-deflate;server_max_window_bits=16") << refused
                                    << QStringList { "WebSocketPerMessageDeflate::parse: wrong parameter value "
                                                     "server_max_window_bits= \"16\"", wrongDeflate };
    QTest::newRow("window bits 7") << "" << offer("permessage-deflate;server_max_window_bits=7") << refused
                                   << QStringList { "WebSocketPerMessageDeflate::parse: wrong parameter value "
                                                    "server_max_window_bits= \"7\"", wrongDeflate };
    QTest::newRow("window bits ten") << "" << offer("permessage-deflate;server_max_window_bits=ten") << refused
                                     << QStringList { "WebSocketPerMessageDeflate::parse: wrong parameter value "
                                                      "server_max_window_bits= \"ten\"", wrongDeflate };
    QTest::newRow("duplicate parameter") << "" << offer("permessage-deflate;client_no_context_takeover;client_no_context_takeover")
                                         << refused
                                         << QStringList { "WebSocketPerMessageDeflate::parse: duplicate parameter: "
                                                          "client_no_context_takeover", wrongDeflate };
    // client_max_window_bits without a value is accepted and not echoed.
    QTest::newRow("parameter after a blank") << "" << offer("permessage-deflate; client_max_window_bits")
                                             << accepted("permessage-deflate") << QStringList();
    // An unknown extension before permessage-deflate is skipped and the known one is still
    // accepted.
    QTest::newRow("second element") << "" << offer("x-other, permessage-deflate;client_no_context_takeover")
                                    << accepted("permessage-deflate;client_no_context_takeover") << QStringList();
    // The server declines the extension rather than compress with eight window bits, and the
    // handshake still succeeds without it.
    QTest::newRow("offer of 8 window bits for our compressor declined")
            << "" << offer("permessage-deflate; server_max_window_bits=8") << ok << QStringList();
    QTest::newRow("8 window bits for the peer's compressor")
            << "" << offer("permessage-deflate; client_max_window_bits=8")
            << accepted("permessage-deflate;client_max_window_bits=8") << QStringList();
}

void TestWebSocket::serverRequests()
{
    QFETCH(QString, host);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, logged);

    // The accepted side of the pair becomes the endpoint's socket; listen() makes it wait for the
    // request the peer writes.
    SocketPair pair;
    QVERIFY(pair.connect());
    QTcpSocket &peer = pair.peer;
    WebSocket server(WebSocket::ServerMode);
    server.setHost(host);
    server.setSocket(pair.pAccepted);
    server.listen();
    QSignalSpy connected(&server, &WebSocket::connected);

    MessageLog log;
    peer.write(request);
    QCOMPARE(QString::fromLatin1(readHead(peer)), QString::fromLatin1(answer));
    // texts() without a level compares every message, debug and warnings alike.
    QCOMPARE(log.texts(), logged);
    // Only a 101 answer opens the endpoint; any other status leaves it Connecting.
    const bool bAccepted = answer.startsWith("HTTP/1.1 101");
    QCOMPARE(server.state(), bAccepted ? WebSocket::Open : WebSocket::Connecting);
    QTRY_COMPARE(connected.count(), bAccepted ? 1 : 0);
    // The host text set before the request must be unchanged afterwards.
    QCOMPARE(server.host(), host);
}

// A refused request leaves the connection open for another; the expected host stays what it was.
void TestWebSocket::serverRefusalThenRetry()
{
    SocketPair pair;
    QVERIFY(pair.connect());
    QTcpSocket &peer = pair.peer;
    WebSocket server(WebSocket::ServerMode);
    server.setHost(QStringLiteral("h"));
    server.setSocket(pair.pAccepted);
    server.listen();

    MessageLog log;
    // The same wrong request twice: each gets a 403 and leaves the expected host and state
    // untouched.
    const QByteArray wrongHost = request(QByteArray(s_goodFields).replace("Host: h", "Host: evil"));
    for (int i = 0; i < 2; ++i) {
        peer.write(wrongHost);
        QVERIFY(readHead(peer).startsWith("HTTP/1.1 403 \r\n"));
        QCOMPARE(server.host(), QStringLiteral("h"));
        QCOMPARE(server.state(), WebSocket::Connecting);
    }
    // The third request is valid and opens the same connection.
    peer.write(request(s_goodFields + "Sec-WebSocket-Extensions: permessage-deflate\r\n"));
    QVERIFY(readHead(peer).startsWith("HTTP/1.1 101 \r\n"));
    QCOMPARE(server.state(), WebSocket::Open);
}

void TestWebSocket::serverHookRefuses_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::newRow("no status of its own") << 0 << QByteArray("HTTP/1.1 403 \r\n");
    QTest::newRow("401") << 401 << QByteArray("HTTP/1.1 401 \r\n");
}

void TestWebSocket::serverHookRefuses()
{
    QFETCH(int, status);
    QFETCH(QByteArray, statusLine);

    SocketPair pair;
    QVERIFY(pair.connect());
    QTcpSocket &peer = pair.peer;
    RefusingServer server(status);
    server.setSocket(pair.pAccepted);
    server.listen();
    // The request offers deflate so the test can check that a refusal drops the extension answer.
    peer.write(request(s_goodFields + "Sec-WebSocket-Extensions: permessage-deflate\r\n"));
    const QByteArray head = readHead(peer);
    QVERIFY2(head.startsWith(statusLine), head.constData());
    // The hook's own field survives into the refusal.
    QCOMPARE(fieldValue(head, "X-Refused"), QByteArray("yes"));
    QVERIFY(!head.contains("Sec-WebSocket-Extensions"));
    QCOMPARE(server.state(), WebSocket::Connecting);
}

// TLS

void TestWebSocket::tlsErrors_data()
{
    QTest::addColumn<QString>("hostName");
    QTest::addColumn<QList<QSslError::SslError>>("ignored");
    QTest::addColumn<bool>("encrypted");

    // The server certificate is signed by the test CA, which the client is never given, so these
    // two errors occur on every connection.
    const QList<QSslError::SslError> untrusted { QSslError::UnableToGetLocalIssuerCertificate,
                                                 QSslError::UnableToVerifyFirstCertificate };
    QTest::newRow("nothing ignored") << "localhost" << QList<QSslError::SslError>() << false;
    QTest::newRow("exactly the errors that occur") << "localhost" << untrusted << true;
    // Connecting by address adds a host-name mismatch, as the certificate names localhost; one
    // error left unignored stops encryption.
    QTest::newRow("one error not in the list") << "127.0.0.1" << untrusted << false;
    QTest::newRow("the host-name mismatch too") << "127.0.0.1" << (untrusted + QList<QSslError::SslError> { QSslError::HostNameMismatch })
                                                << true;
}

void TestWebSocket::tlsErrors()
{
    QFETCH(QString, hostName);
    QFETCH(QList<QSslError::SslError>, ignored);
    QFETCH(bool, encrypted);

    EchoServer server;
    QVERIFY(server.start(m_dir.filePath("server.pem"), m_dir.filePath("server.key")));
    RecordingWebSocket client(WebSocket::ClientMode);
    // The ignore list is set on the endpoint before the socket connects.
    client.setSslErrorsToIgnore(ignored);
    auto *pSocket = new QSslSocket;
    client.setSocket(pSocket);
    QSignalSpy encryptedSpy(&client, &WebSocket::encrypted);
    QSignalSpy errorSpy(&client, &WebSocket::socketError);
    pSocket->connectToHostEncrypted(hostName, server.serverPort());
    // Waits for the first of encryption, a socket error or a dropped connection, up to ten
    // seconds.
    QTRY_VERIFY_WITH_TIMEOUT(encryptedSpy.count() || errorSpy.count() || pSocket->state() == QAbstractSocket::UnconnectedState,
                             10000);
    QCOMPARE(encryptedSpy.count(), encrypted ? 1 : 0);
    if (!encrypted)
        return;
    // The server answers from this thread's event loop.
    client.start();
    QTRY_COMPARE(client.state(), WebSocket::Open);
    client.write("over TLS");
    QTRY_COMPARE(client.m_messages, QList<QByteArray> { "over TLS" });
}

// A TLS peer sends a last message and ends its session at once, then waits for ours: both can
// come in one read. The message is delivered and the connection ends now, not when the peer
// gives up waiting.
void TestWebSocket::tlsPeerClosesAfterAMessage()
{
    // The peer completes the handshake, waits 0.3 s, sends a final text frame whose length byte
    // 0x0a matches the 10 bytes of text, then starts closing its TLS session and waits up to 30 s
    // for the client's reply.
    const QString qsScript = QStringLiteral(
            "import base64, hashlib, socket, ssl, sys, time\n"
            "context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
            "context.load_cert_chain(sys.argv[1], sys.argv[2])\n"
            "listener = socket.create_server(('127.0.0.1', 0))\n"
            "print(listener.getsockname()[1], flush=True)\n"
            "tls = context.wrap_socket(listener.accept()[0], server_side=True)\n"
            "head = b''\n"
            "while b'\\r\\n\\r\\n' not in head:\n"
            "    head += tls.recv(4096)\n"
            "key = [l.split(b':', 1)[1].strip() for l in head.split(b'\\r\\n') if l.lower().startswith(b'sec-websocket-key')][0]\n"
            "accept = base64.b64encode(hashlib.sha1(key + b'258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest())\n"
            "tls.sendall(b'HTTP/1.1 101 Switching Protocols\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n'\n"
            "            b'Sec-WebSocket-Accept: ' + accept + b'\\r\\n\\r\\n')\n"
            "time.sleep(0.3)\n"
            "tls.sendall(b'\\x81\\x0alast words')\n"
            "tls.settimeout(30)\n"
            "tls.unwrap()\n");
    QProcess peer;
    // The certificate and key files are passed as the script's arguments.
    peer.start(QStringLiteral("/usr/bin/python3"),
               { "-c", qsScript, m_dir.filePath("server.pem"), m_dir.filePath("server.key") });
    QVERIFY(peer.waitForReadyRead(10000));
    // The script prints its listening port on its first line.
    const quint16 iPort = quint16(peer.readLine().trimmed().toUInt());
    QScopedPointer<RecordingWebSocket> client(connectClient(iPort, m_dir.filePath("ca.pem")));
    QVERIFY(client);
    QSignalSpy disconnected(client.data(), &WebSocket::disconnected);
    // The message and the peer's close are both waiting when the next wait reads.
    QThread::msleep(800);
    // The result of this wait is not used; the received messages are checked instead.
    client->waitForMessage(3000);
    QCOMPARE(client->m_messages, QList<QByteArray> { "last words" });
    // The disconnect must come within 3 s, well before the peer's 30 s wait runs out.
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, 3000);
    QVERIFY(peer.waitForFinished(5000));
}

// Devices

void TestWebSocket::handingOverDevices()
{
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    RecordingWebSocket endpoint(WebSocket::ClientMode);
    auto *pFirst = new QTcpSocket;
    pFirst->connectToHost(QHostAddress::LocalHost, listener.serverPort());
    QVERIFY(pFirst->waitForConnected(5000) && listener.waitForNewConnection(5000));
    QTcpSocket *pFirstPeer = listener.nextPendingConnection();
    endpoint.setSocket(pFirst);
    // A client-mode endpoint given a connected socket is open at once, without a handshake.
    QCOMPARE(endpoint.state(), WebSocket::Open);
    QCOMPARE(pFirst->parent(), &endpoint);
    // Handing over the same socket again keeps the endpoint open.
    endpoint.setSocket(pFirst);
    QCOMPARE(endpoint.state(), WebSocket::Open);

    // Half a frame on the first device stays in the buffer and is finished by the second.
    pFirstPeer->write(QByteArray::fromHex("8105") + "He");
    pFirstPeer->flush();
    QVERIFY(pFirst->waitForReadyRead(5000));
    // The endpoint has read the partial frame into its own buffer, leaving nothing in the device.
    QCOMPARE(pFirst->bytesAvailable(), 0);
    auto *pSecond = new QTcpSocket;
    pSecond->connectToHost(QHostAddress::LocalHost, listener.serverPort());
    QVERIFY(pSecond->waitForConnected(5000) && listener.waitForNewConnection(5000));
    QTcpSocket *pSecondPeer = listener.nextPendingConnection();
    endpoint.setSocket(pSecond);
    QCOMPARE(endpoint.state(), WebSocket::Open);
    // The rest of the frame arrives on the new device and completes "Hello" from the bytes kept
    // from the old one.
    pSecondPeer->write("llo");
    QTRY_COMPARE(endpoint.m_messages, QList<QByteArray> { "Hello" });

    // The replaced device is unwired, not closed: its bytes go nowhere.
    QCOMPARE(pFirst->state(), QAbstractSocket::ConnectedState);
    // A complete frame on the replaced device must produce no message.
    pFirstPeer->write(QByteArray::fromHex("8102") + "no");
    QTest::qWait(100);
    QCOMPARE(endpoint.m_messages.size(), 1);

    QSignalSpy disconnected(&endpoint, &WebSocket::disconnected);
    // Closing the new device's peer ends the endpoint, with exactly one disconnected signal.
    pSecondPeer->disconnectFromHost();
    QTRY_COMPARE(endpoint.state(), WebSocket::Closed);
    QCOMPARE(disconnected.count(), 1);
}

void TestWebSocket::localSocket()
{
    QLocalServer listener;
    // The socket file lives in the temporary directory.
    QVERIFY(listener.listen(m_dir.filePath("ws.sock")));
    RecordingWebSocket client(WebSocket::ClientMode);
    auto *pSocket = new QLocalSocket;
    pSocket->connectToServer(listener.fullServerName());
    QVERIFY(pSocket->waitForConnected(5000) && listener.waitForNewConnection(5000));
    client.setSocket(pSocket);
    RecordingWebSocket server(WebSocket::ServerMode);
    server.m_bEcho = true;
    server.setSocket(listener.nextPendingConnection());
    // A server-mode endpoint given a connected socket reports Open at once; listen() still makes
    // it answer the client's handshake.
    QCOMPARE(server.state(), WebSocket::Open);
    server.listen();
    client.start();
    QTRY_COMPARE(client.state(), WebSocket::Open);
    // The client records the extensions the server answered; deflate was offered and accepted.
    QCOMPARE(client.m_qsAnsweredExtensions, QStringLiteral("permessage-deflate"));
    client.write("local");
    QTRY_COMPARE(client.m_messages, QList<QByteArray> { "local" });
    QSignalSpy disconnected(&client, &WebSocket::disconnected);
    // A close started by the client must bring both ends to Closed, with one disconnected signal
    // on the client.
    client.sendClose(QStringLiteral("bye"));
    QTRY_COMPARE(client.state(), WebSocket::Closed);
    QTRY_COMPARE(server.state(), WebSocket::Closed);
    QCOMPARE(disconnected.count(), 1);
}

// A device destroyed by its owner reads as none.
void TestWebSocket::deviceLeftAlone()
{
    WebSocket endpoint(WebSocket::ClientMode);
    auto *pSocket = new QTcpSocket;
    endpoint.setSocket(pSocket);
    QCOMPARE(endpoint.socket(), pSocket);
    // Deleting the socket makes the endpoint report no socket, so start warns about a null socket
    // rather than using the deleted device.
    delete pSocket;
    QCOMPARE(endpoint.socket(), nullptr);
    MessageLog log;
    endpoint.start();
    QCOMPARE(log.texts(QtWarningMsg), QStringList { "WebSocket::start: null socket" });
}

// Frames

void TestWebSocket::frameRecord()
{
    // Writing: a fresh key per frame, the sender's bytes untouched.
    const QByteArray message(70000, 'm');
    // With argument 1 the written frame carries a 4-byte mask key, as the size checked below
    // shows.
    WebSocketDataFrame masked(1);
    masked.m_byte0 = 0x81;
    masked.setPayload(message.constData(), quint64(message.size()));
    const QByteArray first = masked.write();
    const QByteArray second = masked.write();
    // 70000 bytes exceed the 16-bit length, so the header takes 2 bytes, an 8-byte length and the
    // 4-byte key: 70014 bytes in all.
    QCOMPARE(first.size(), 2 + 8 + 4 + 70000);
    // 0x81 is a final text frame; 0xff sets the mask bit and the 127 marker for an 8-byte length,
    // and 0x11170 is 70000.
    QCOMPARE(first.left(10).toHex(), QByteArray("81ff0000000000011170"));
    // Two writes of the same frame must use different keys.
    QVERIFY(first.mid(10, 4) != second.mid(10, 4));
    // Masking writes into the frame's output, never into the caller's buffer.
    QCOMPARE(message, QByteArray(70000, 'm'));

    // Reading it back in place.
    QByteArray buffer = first;
    WebSocketDataFrame parsed(0);
    // parse returns the number of bytes it consumed, here the whole frame; unmask then restores
    // the payload in place.
    QCOMPARE(parsed.parse(buffer.constData(), quint64(buffer.size())), quint64(buffer.size()));
    QVERIFY(parsed.unmask());
    QCOMPARE(QByteArray(parsed.m_pPayload, int(parsed.m_iPayloadLength)), message);

    // A control opcode cuts the payload to 125 bytes.
    WebSocketDataFrame ping(0);
    ping.m_byte0 = 0x89;
    // 0x89 is a ping; of the 200 bytes offered only 125 are written, with 0x7d = 125 as the length
    // byte.
    ping.setPayload(message.constData(), 200);
    QCOMPARE(ping.write().toHex(), (QByteArray::fromHex("897d") + QByteArray(125, 'm')).toHex());

    // Incomplete headers wait; a length near 2^64 does not wrap the size.
    for (const QByteArray &partial : { QByteArray::fromHex("81"), QByteArray::fromHex("817e00"),
                                       QByteArray::fromHex("81fe0080aabb") }) {
        WebSocketDataFrame frame(0);
        QCOMPARE(frame.parse(partial.constData(), quint64(partial.size())), quint64(0));
        QVERIFY(!frame.m_bValid);
    }
    // The 127 marker followed by eight 0xff bytes announces 2^64 - 1 payload bytes, with only 3
    // present.
    const QByteArray huge = QByteArray::fromHex("817fffffffffffffffff") + "abc";
    WebSocketDataFrame frame(0);
    QCOMPARE(frame.parse(huge.constData(), quint64(huge.size())), quint64(0));
    QVERIFY(frame.m_bValid);
    QVERIFY(!frame.m_bComplete);
    // The header is valid but incomplete, and the frame's total size stays at the largest quint64
    // instead of wrapping once the header bytes are added; unmask then refuses.
    QCOMPARE(frame.m_iSize, std::numeric_limits<quint64>::max());
    QVERIFY(!frame.unmask());
}

// With KOV_DEBUG_WEBSOCKET=true (the test run tst_websocket_trace): the trace names the steps and
// sizes but never carries message bytes.
void TestWebSocket::debugTrace()
{
    // Skipped unless the trace variable is set to exactly "true".
    if (qgetenv("KOV_DEBUG_WEBSOCKET") != "true")
        QSKIP("runs with KOV_DEBUG_WEBSOCKET=true (tst_websocket_trace)");
    MessageLog log;
    EchoServer server;
    // EchoServer started without certificate files serves plain TCP.
    QVERIFY(server.start());
    RecordingWebSocket client(WebSocket::ClientMode);
    auto *pSocket = new QTcpSocket;
    client.setSocket(pSocket);
    pSocket->connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(pSocket->waitForConnected(5000));
    client.start();
    QTRY_COMPARE(client.state(), WebSocket::Open);
    // This message goes through the deflate extension negotiated with the echo server.
    client.write("compressed");
    QTRY_COMPARE(client.m_messages, QList<QByteArray> { "compressed" });

    // Uncompressed frames both ways: a server-mode endpoint on a connected socket is open at once.
    SocketPair pair;
    QVERIFY(pair.connect());
    QTcpSocket &peer = pair.peer;
    // No handshake and no compression on this endpoint: it writes the test text as an unmasked
    // frame whose length byte 0x1c is 28, the text's length.
    RecordingWebSocket plain(WebSocket::ServerMode);
    plain.setSocket(pair.pAccepted);
    const QByteArray secret = "user=sa;password=Secret-4711";
    plain.write(secret);
    QTRY_VERIFY(peer.bytesAvailable() >= secret.size() + 2);
    // The peer must receive exactly the header and the text.
    QCOMPARE(peer.readAll(), QByteArray::fromHex("811c") + secret);
    // The peer answers with the same unmasked frame, which the endpoint accepts and delivers.
    peer.write(QByteArray::fromHex("811c") + secret);
    QTRY_COMPARE(plain.m_messages, QList<QByteArray> { secret });

    // The trace must name the handshake steps and frame sizes, but the test text must appear
    // neither as it is, nor in hex, nor in base64.
    const QString text = log.text();
    QVERIFY(text.contains("WebSocket::start: begin"));
    QVERIFY(text.contains("WebSocket::start: Sec-WebSocket-Key="));
    QVERIFY(text.contains("WebSocket::start: request=\nGET / HTTP/1.1"));
    QVERIFY(text.contains("WebSocket::handshake: before write, resp=\nHTTP/1.1 101"));
    QVERIFY(text.contains("WebSocketDataFrame::logDump"));
    QVERIFY(text.contains("WebSocket::processFrame: Text FIN= true RSV1= false payload length= 28"));
    QVERIFY(!text.contains("Secret-4711"));
    QVERIFY(!text.contains(QString::fromLatin1(secret.toHex())));
    QVERIFY(!text.contains(QString::fromLatin1(secret.toBase64())));
}

QTEST_GUILESS_MAIN(TestWebSocket)
#include "tst_websocket.moc"
