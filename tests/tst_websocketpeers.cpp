// The WebSocket endpoint against independent peers in both roles, plain and over TLS:
// python3-websockets (UTF-8 text only: it closes with 1007 on anything else) and node-ws (bytes of
// any value), each with and without permessage-deflate, context takeover and window bits; and
// python3-wsproto for the closing handshake that follows a last message.

#include "peers/peerprocess.h"
#include "testsupport.h"
#include "tlscertificates.h"
#include "websocketsupport.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using Peers::PeerProcess;

namespace {

// Exported as NODE_PATH in initTestCase before any node peer starts, so the node processes inherit
// it and node's module lookup also searches this directory.
const QString s_qsNodePath = QStringLiteral("/usr/share/nodejs");

// Joins the compile-time TESTS_SOURCE_DIR with the peers subdirectory. The name is appended
// unchanged, so it must be a bare file name such as "ws_python_peer.py".
QString peerScript(const QString &p_qsName)
{
    return QStringLiteral(TESTS_SOURCE_DIR "/peers/") + p_qsName;
}

// Server configurations by name, the same for both peers: the deflate options of ws_*_peer.
const QList<QPair<QString, QString>> s_serverConfigs {
    { "off", "off" },
    { "deflate", "" },
    { "snct", "snct" },
    { "cnct", "cnct" },
    { "both-nct", "snct,cnct" },
    { "sbits9", "sbits=9" },
    { "sbits12-cnct", "sbits=12,cnct" },
    { "sbits15", "sbits=15" },
};

// Each pair becomes two arguments, "--config" and "name:options". For example, { "sbits12-cnct",
// "sbits=12,cnct" } gives "sbits12-cnct:sbits=12,cnct", and "deflate" with empty options still
// gets its colon: "deflate:". The eight configs give sixteen arguments, in the list's order.
QStringList configArguments()
{
    QStringList arguments;
    for (const auto &config : s_serverConfigs)
        arguments << QStringLiteral("--config") << config.first + QLatin1Char(':') + config.second;
    return arguments;
}

// Reads the peer's startup lines and keeps only those of exactly three words that start with
// LISTEN, e.g. "LISTEN snct 40123" maps snct to 40123. A port that does not parse becomes 0. A
// repeated name overwrites the earlier one, so the map then holds fewer entries than configs.
QMap<QString, quint16> listenPorts(const PeerProcess &p_process)
{
    QMap<QString, quint16> ports;
    const QStringList lines = p_process.startLines();
    for (const QString &line : lines) {
        const QStringList words = line.split(QLatin1Char(' '));
        if (words.size() == 3 && words.at(0) == QLatin1String("LISTEN"))
            ports.insert(words.at(1), quint16(words.at(2).toUInt()));
    }
    return ports;
}

// Joins the sizes with commas for the peer's --sizes argument, e.g. { 0, 1, 125 } gives "0,1,125";
// an empty list gives an empty string.
QString sizeList(const QList<int> &p_sizes)
{
    QStringList texts;
    for (int size : p_sizes)
        texts << QString::number(size);
    return texts.join(QLatin1Char(','));
}

// Covers the length forms of a frame header: 0 is the empty message and 125 is the largest 7-bit
// length. 126 and 127 are values whose 7-bit codes mean extended lengths, so they must go in the
// 16-bit form. 65535 is the largest 16-bit length, while 65536 and 70000 need the 64-bit form.
const QList<int> s_framingSizes { 0, 1, 125, 126, 127, 65535, 65536, 70000 };
// 1 MiB and 16 MiB, used only by the "large" rows. Each message gets the same 30-second echo wait
// as the framing sizes.
const QList<int> s_largeSizes { 1 << 20, 16 << 20 };

// Over which transports a row runs: false plain TCP, true TLS. Large messages take one of them.
using Transports = QList<bool>;
// Each entry is one full connection in clientAgainstServers and serverForClients, so s_both runs
// the whole row twice, plain first.
const Transports s_both { false, true };
const Transports s_plain { false };
const Transports s_tls { true };

} // namespace

// The four peer servers start once in initTestCase and serve every clientAgainstServers row.
// serverForClients and closingHandshake create their own EchoServer in m_pServer, which cleanup
// deletes after every row, including rows that a failed QVERIFY ends early.
class TestWebSocketPeers : public QObject
{
    Q_OBJECT

private slots:
    // Makes the certificates first because the TLS peers are given server.pem and server.key on
    // their command line. Any failed QVERIFY here aborts the whole test case.
    void initTestCase();
    // Runs after every row and frees the row's EchoServer, leaving m_pServer null for the next
    // row.
    void cleanup();

    void clientAgainstServers_data();
    void clientAgainstServers();
    void serverForClients_data();
    void serverForClients();
    void closingHandshake_data();
    void closingHandshake();

private:
    // Returns false if the process does not start or if the LISTEN lines do not name one port per
    // configuration.
    bool startPeerServers(PeerProcess &p_process, const QString &p_qsProgram, const QString &p_qsScript, bool p_bTls,
                          QMap<QString, quint16> *p_pPorts);

    // Holds ca.pem, server.pem and server.key for the whole test case; QTemporaryDir removes it
    // when the object is destroyed.
    QTemporaryDir m_dir;
    PeerProcess m_pythonPlain;
    PeerProcess m_pythonTls;
    PeerProcess m_nodePlain;
    PeerProcess m_nodeTls;
    QMap<QString, QMap<QString, quint16>> m_ports;   // "python", "python-tls", "node", "node-tls" -> config -> port
    // Owned here; null between rows.
    EchoServer *m_pServer = nullptr;
};

// Builds "script serve [--tls pem key] --config ..." and passes READY to start. If start fails,
// *p_pPorts is left untouched. Otherwise it holds every LISTEN port read, even when the count
// check below fails.
bool TestWebSocketPeers::startPeerServers(PeerProcess &p_process, const QString &p_qsProgram,
                                          const QString &p_qsScript, bool p_bTls, QMap<QString, quint16> *p_pPorts)
{
    QStringList arguments { p_qsScript, QStringLiteral("serve") };
    if (p_bTls)
        arguments << QStringLiteral("--tls") << m_dir.filePath(QStringLiteral("server.pem"))
                  << m_dir.filePath(QStringLiteral("server.key"));
    arguments << configArguments();
    if (!p_process.start(p_qsProgram, arguments, QStringLiteral("READY")))
        return false;
    *p_pPorts = listenPorts(p_process);
    // With eight configurations, exactly eight distinct names must have come back; a duplicate or
    // missing LISTEN line fails the start.
    return p_pPorts->size() == s_serverConfigs.size();
}

void TestWebSocketPeers::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The server certificate is signed for "localhost" only, so every TLS connection in these
    // tests addresses the server by that name rather than by 127.0.0.1.
    TestSupport::TlsCertificates tls(m_dir.path());
    QVERIFY2(tls.makeCa() && tls.makeSigned(QStringLiteral("server"), { QStringLiteral("localhost") }),
             "openssl could not make the test CA");
    // Set before the node processes start, since a child process takes the environment as it is at
    // start.
    qputenv("NODE_PATH", s_qsNodePath.toLocal8Bit());
    const QString python = Peers::systemPython();
    // operator[] inserts the empty inner map that startPeerServers then fills for this peer and
    // transport.
    QVERIFY(startPeerServers(m_pythonPlain, python, peerScript("ws_python_peer.py"), false, &m_ports["python"]));
    QVERIFY(startPeerServers(m_pythonTls, python, peerScript("ws_python_peer.py"), true, &m_ports["python-tls"]));
    QVERIFY(startPeerServers(m_nodePlain, QStringLiteral("node"), peerScript("ws_node_peer.js"), false, &m_ports["node"]));
    QVERIFY(startPeerServers(m_nodeTls, QStringLiteral("node"), peerScript("ws_node_peer.js"), true, &m_ports["node-tls"]));
}

void TestWebSocketPeers::cleanup()
{
    // Deleting null is a no-op, so rows that never made a server are covered too.
    delete m_pServer;
    m_pServer = nullptr;
}

// Our client: connect, handshake, then each message out and its echo back through the blocking
// waits, as the SQL proxy tunnel uses them.
void TestWebSocketPeers::clientAgainstServers_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("config");
    QTest::addColumn<bool>("text");
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<QString>("answer");   // the server's Sec-WebSocket-Extensions
    QTest::addColumn<Transports>("transports");

    // The python peer gets text messages only and node gets arbitrary bytes, matching what each
    // peer accepts.
    for (const QString peer : { "python", "node" }) {
        const bool bText = peer == QLatin1String("python");
        // An empty answer means the server sent no extension header: the "off" configuration
        // leaves deflate out.
        QTest::addRow("%s off", qPrintable(peer)) << peer << "off" << bText << s_framingSizes << "" << s_both;
        QTest::addRow("%s deflate", qPrintable(peer)) << peer << "deflate" << bText << s_framingSizes
                                                      << "permessage-deflate" << s_both;
        // The answer strings are compared exactly, so the parameter order and separators must
        // match what each peer writes. For example, "sbits12-cnct" is answered with
        // client_no_context_takeover before server_max_window_bits.
        QTest::addRow("%s server_no_context_takeover", qPrintable(peer))
                << peer << "snct" << bText << s_framingSizes << "permessage-deflate; server_no_context_takeover" << s_both;
        QTest::addRow("%s both no_context_takeover", qPrintable(peer))
                << peer << "both-nct" << bText << s_framingSizes
                << "permessage-deflate; server_no_context_takeover; client_no_context_takeover" << s_both;
        QTest::addRow("%s server_max_window_bits=9", qPrintable(peer))
                << peer << "sbits9" << bText << s_framingSizes << "permessage-deflate; server_max_window_bits=9" << s_both;
        QTest::addRow("%s client_no_context_takeover", qPrintable(peer))
                << peer << "cnct" << bText << s_framingSizes << "permessage-deflate; client_no_context_takeover" << s_both;
        QTest::addRow("%s server_max_window_bits=12 client_no_context_takeover", qPrintable(peer))
                << peer << "sbits12-cnct" << bText << s_framingSizes
                << "permessage-deflate; client_no_context_takeover; server_max_window_bits=12" << s_both;
        QTest::addRow("%s server_max_window_bits=15", qPrintable(peer))
                << peer << "sbits15" << bText << s_framingSizes << "permessage-deflate; server_max_window_bits=15" << s_both;
        // Across the two large rows, each transport carries one 16 MiB message: uncompressed over
        // plain TCP, compressed over TLS.
        QTest::addRow("%s large off", qPrintable(peer)) << peer << "off" << bText << s_largeSizes << "" << s_plain;
        QTest::addRow("%s large deflate", qPrintable(peer)) << peer << "deflate" << bText << s_largeSizes
                                                            << "permessage-deflate" << s_tls;
    }
}

// For each transport, connects to the peer's listener for this config and checks the negotiated
// extensions. It then sends the sizes in order, waiting for each echo before writing the next
// message.
void TestWebSocketPeers::clientAgainstServers()
{
    QFETCH(QString, peer);
    QFETCH(QString, config);
    QFETCH(bool, text);
    QFETCH(QList<int>, sizes);
    QFETCH(QString, answer);
    QFETCH(Transports, transports);

    for (const bool bTls : transports) {
        // Plain rows use the bare peer name and TLS rows append "-tls". An unknown peer or config
        // yields 0 through the default values, which the next check rejects instead of connecting
        // to port 0.
        const quint16 port = m_ports.value(bTls ? peer + "-tls" : peer).value(config);
        QVERIFY(port);
        // Plain connections get an empty CA path. The scoped pointer deletes the client at the end
        // of each iteration, so the plain connection is gone before the TLS one opens.
        QScopedPointer<RecordingWebSocket> client(
                connectClient(port, bTls ? m_dir.filePath(QStringLiteral("ca.pem")) : QString()));
        QVERIFY2(client, bTls ? "TLS" : "plain");
        QCOMPARE(client->m_qsAnsweredExtensions, answer);
        for (int i = 0; i < sizes.size(); ++i) {
            // The index goes in as the second argument, so a size repeated at another position is
            // asked for with a different index.
            const QByteArray message = text ? textMessage(sizes.at(i), i) : bytesMessage(sizes.at(i), i);
            client->write(message);
            // The failure text names the message, e.g. "message 7 of 70000 bytes" for the last
            // framing size.
            QVERIFY2(client->waitForMessage(30000), qPrintable(QStringLiteral("message %1 of %2 bytes").arg(i).arg(sizes.at(i))));
            QVERIFY2(client->message() == message, qPrintable(QStringLiteral("echo of message %1").arg(i)));
        }
        // After all echoes the connection must still be open: no message, however large, made
        // either side close.
        QCOMPARE(client->state(), WebSocket::Open);
    }
}

// Peer clients against our server: the peer sends, checks every echo and ends with Close 1000.
void TestWebSocketPeers::serverForClients_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("offer");          // the peer's deflate options
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<QString>("answer");         // what the peer reports as negotiated
    QTest::addColumn<Transports>("transports");

    // Our answer: the parameters read from the offer, without blanks; window bits of 15 are not
    // written back (python3-websockets refuses such an answer to its offer of 15).
    const QString bitsAnswer = QStringLiteral("permessage-deflate;client_max_window_bits=%1;server_max_window_bits=%1");
    // An empty offer is sent to the peer as "on" in serverForClients, and "off" as it stands.
    QTest::newRow("python off") << "python" << "off" << s_framingSizes << "" << s_both;
    QTest::newRow("python deflate") << "python" << "" << s_framingSizes << "permessage-deflate" << s_both;
    QTest::newRow("python client_no_context_takeover")
            << "python" << "cnct" << s_framingSizes << "permessage-deflate;client_no_context_takeover" << s_both;
    QTest::newRow("python server_no_context_takeover")
            << "python" << "snct" << s_framingSizes << "permessage-deflate;server_no_context_takeover" << s_both;
    // Each bits row offers both limits with the same value. For example, 9 gives the offer
    // "sbits=9,cbits=9" and the answer
    // "permessage-deflate;client_max_window_bits=9;server_max_window_bits=9".
    for (int bits : { 9, 10, 12, 14 })
        QTest::addRow("python window bits %d", bits)
                << "python" << QStringLiteral("sbits=%1,cbits=%1").arg(bits) << s_framingSizes << bitsAnswer.arg(bits) << s_both;
    // python's large messages run compressed over plain TCP only.
    QTest::newRow("python large deflate") << "python" << "" << s_largeSizes << "permessage-deflate" << s_plain;

    QTest::newRow("node off") << "node" << "off" << s_framingSizes << "" << s_both;
    QTest::newRow("node deflate") << "node" << "" << s_framingSizes << "permessage-deflate" << s_both;
    QTest::newRow("node both no_context_takeover")
            << "node" << "snct,cnct" << s_framingSizes
            << "permessage-deflate;client_no_context_takeover;server_no_context_takeover" << s_both;
    for (int bits : { 9, 11, 13 })
        QTest::addRow("node window bits %d", bits) << "node" << QStringLiteral("sbits=%1,cbits=%1").arg(bits)
                                                   << s_framingSizes << bitsAnswer.arg(bits) << s_both;
    QTest::newRow("node window bits 15") << "node" << "sbits=15,cbits=15" << s_framingSizes << "permessage-deflate" << s_both;
    // node's large rows split the transports the other way round from the client rows:
    // uncompressed over TLS, compressed over plain TCP.
    QTest::newRow("node large off") << "node" << "off" << s_largeSizes << "" << s_tls;
    QTest::newRow("node large deflate") << "node" << "" << s_largeSizes << "permessage-deflate" << s_plain;
}

// Each transport gets a fresh EchoServer and a one-shot peer client given the URL, its deflate
// offer, the sizes and, for TLS, the CA file. After the peer exits, its report and what our
// endpoint received are both checked.
void TestWebSocketPeers::serverForClients()
{
    QFETCH(QString, peer);
    QFETCH(QString, offer);
    QFETCH(QList<int>, sizes);
    QFETCH(QString, answer);
    QFETCH(Transports, transports);

    for (const bool bTls : transports) {
        // Frees the previous transport's server; on the first pass m_pServer is null after
        // cleanup.
        delete m_pServer;
        m_pServer = new EchoServer;
        QVERIFY(bTls ? m_pServer->start(m_dir.filePath(QStringLiteral("server.pem")),
                                        m_dir.filePath(QStringLiteral("server.key")))
                     : m_pServer->start());
        const QString url = QStringLiteral("%1://%2:%3/")
                                    .arg(bTls ? "wss" : "ws", bTls ? "localhost" : "127.0.0.1")
                                    .arg(m_pServer->serverPort());
        QStringList arguments;
        QString program;
        if (peer == QLatin1String("python")) {
            program = Peers::systemPython();
            arguments << peerScript("ws_python_peer.py");
        } else {
            program = QStringLiteral("node");
            arguments << peerScript("ws_node_peer.js");
        }
        arguments << QStringLiteral("connect") << url << QStringLiteral("--deflate")
                  << (offer.isEmpty() ? QStringLiteral("on") : offer) << QStringLiteral("--sizes") << sizeList(sizes);
        if (bTls)
            arguments << QStringLiteral("--ca") << m_dir.filePath(QStringLiteral("ca.pem"));

        QProcess process;
        process.start(program, arguments);
        QVERIFY(process.waitForStarted(10000));
        // QTRY keeps the event loop running while it polls, so the EchoServer in this thread can
        // answer the peer. A blocking wait on the process would stall both.
        QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 90000);
        const QString output = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
        // On failure, prints the peer's stdout followed by its stderr.
        QVERIFY2(process.exitCode() == 0, qPrintable(output + QString::fromUtf8(process.readAllStandardError())));
        // Both sides are trimmed, so an "off" row with eight sizes expects "OK 8", not "OK 8 "
        // with a trailing blank.
        QCOMPARE(output, QStringLiteral("OK %1 %2").arg(sizes.size()).arg(answer).trimmed());
        RecordingWebSocket *pEndpoint = m_pServer->lastEndpoint();
        QVERIFY(pEndpoint);
        // One recorded message per size, so the server received each message exactly once.
        QCOMPARE(pEndpoint->m_messages.size(), sizes.size());
        // Waits for our side of the closing handshake to finish after the peer's Close 1000.
        QTRY_COMPARE(pEndpoint->state(), WebSocket::Closed);
    }
}

// The peer sends a message and Close 1000, in one write or two, and reads to the end: our echo and
// our answering Close reach it before the connection ends, in both roles, plain and over TLS.
void TestWebSocketPeers::closingHandshake_data()
{
    QTest::addColumn<bool>("server");   // our endpoint's role
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("writes");

    // Two roles times two transports times two write modes make eight rows.
    for (const bool bServer : { true, false }) {
        for (const bool bTls : { true, false }) {
            for (const QString writes : { "one", "two" })
                QTest::addRow("%s %s, %s write(s)", bServer ? "server" : "client", bTls ? "TLS" : "plain",
                              qPrintable(writes))
                        << bServer << bTls << writes;
        }
    }
}

// In the server role, the wsproto peer connects to our EchoServer. In the client role, the peer
// serves and we connect, echo, and send "start" to trigger it. Both roles expect the same last
// report line from the peer and the same single message at our endpoint.
void TestWebSocketPeers::closingHandshake()
{
    QFETCH(bool, server);
    QFETCH(bool, tls);
    QFETCH(QString, writes);
    const QString expected = QStringLiteral("RESULT echo=yes close=1000");
    const QString caFile = m_dir.filePath(QStringLiteral("ca.pem"));
    QStringList arguments { peerScript("ws_wsproto_peer.py") };
    QProcess process;
    QScopedPointer<RecordingWebSocket> client;
    if (server) {
        // Assigned without deleting, which relies on cleanup having freed and nulled the previous
        // row's server.
        m_pServer = new EchoServer;
        QVERIFY(tls ? m_pServer->start(m_dir.filePath(QStringLiteral("server.pem")),
                                       m_dir.filePath(QStringLiteral("server.key")))
                    : m_pServer->start());
        // Both transports connect by the name localhost.
        arguments << QStringLiteral("connect")
                  << QStringLiteral("%1://localhost:%2/").arg(tls ? "wss" : "ws").arg(m_pServer->serverPort());
        if (tls)
            arguments << QStringLiteral("--ca") << caFile;
        arguments << QStringLiteral("--writes") << writes;
        process.start(Peers::systemPython(), arguments);
        QVERIFY(process.waitForStarted(10000));
    } else {
        arguments << QStringLiteral("serve");
        if (tls)
            arguments << QStringLiteral("--tls") << m_dir.filePath(QStringLiteral("server.pem"))
                      << m_dir.filePath(QStringLiteral("server.key"));
        arguments << QStringLiteral("--writes") << writes;
        process.start(Peers::systemPython(), arguments);
        QVERIFY(process.waitForStarted(10000));
        QElapsedTimer timer;
        timer.start();
        // Polls in steps of 200 ms for a complete line for up to 20 s, and stops early if the peer
        // exits. canReadLine keeps a partly written line from being read.
        while (!process.canReadLine() && process.state() == QProcess::Running && timer.elapsed() < 20000)
            process.waitForReadyRead(200);
        const QString listen = QString::fromUtf8(process.readLine()).trimmed();
        QVERIFY2(listen.startsWith(QLatin1String("LISTEN ")), qPrintable(listen));
        // mid(7) skips "LISTEN " so that "LISTEN 40123" gives port 40123.
        client.reset(connectClient(quint16(listen.mid(7).toUInt()), tls ? caFile : QString()));
        QVERIFY(client);
        // Makes the client role echo like the server role; the peer's echo=yes depends on this.
        client->m_bEcho = true;
        // The peer answers our first message with its own and Close.
        client->write("start");
    }
    // Waits up to 60 s with the event loop running, so our endpoint can still echo and answer the
    // Close.
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 60000);
    const QString output = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    // Only the last output line is compared, so earlier lines from the peer do not matter.
    QVERIFY2(output.split(QLatin1Char('\n')).last() == expected,
             qPrintable(output + QLatin1Char('\n') + QString::fromUtf8(process.readAllStandardError())));
    RecordingWebSocket *pEndpoint = server ? m_pServer->lastEndpoint() : client.data();
    QVERIFY(pEndpoint);
    // Only the peer's message counts: "start" was sent by us and is not among the received
    // messages.
    QCOMPARE(pEndpoint->m_messages, QList<QByteArray> { "echo me" });
    QTRY_COMPARE(pEndpoint->state(), WebSocket::Closed);
}

// Runs the test with a QCoreApplication event loop, without a GUI.
QTEST_GUILESS_MAIN(TestWebSocketPeers)
#include "tst_websocketpeers.moc"
