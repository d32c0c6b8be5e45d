// The WebSocket endpoint, in both roles, against a peer of our own on a bare socket that sends
// exact bytes and checks the exact bytes (or the end of the connection) that come back: framing and
// lengths, pings, fragments, reserved bits and opcodes, closing, compressed messages, data that
// arrives in pieces, oversized lengths and a decompression bomb. The endpoint echoes every message.

#include "peers/peerprocess.h"
#include "websocketsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QtTest>

// Lets the messages column hold a QList<QByteArray> for addColumn and QFETCH.
Q_DECLARE_METATYPE(QList<QByteArray>)

namespace {

// Lower-case hex, the form every payload takes in a script, e.g. "Hello" gives "48656c6c6f".
QString hex(const QByteArray &p_qba)
{
    return QString::fromLatin1(p_qba.toHex());
}

// Describes a run of one byte by its value and count, e.g. repeat('a', 3) gives ["repeat", "61",
// 3]. This keeps 65536-byte payloads out of the JSON text.
QJsonArray repeat(char p_c, int p_iCount)
{
    return QJsonArray { "repeat", hex(QByteArray(1, p_c)), p_iCount };
}

// One script of the raw peer (see tests/peers/ws_raw_peer.py): what it sends and what it expects.
class Script
{
public:
    // Stored under "extensions" in the script's top-level object; a second call replaces the first
    // value.
    Script &extensions(const QString &p_qs) { m_object.insert("extensions", p_qs); return *this; }
    // The peer's own compressor and decompressor settings: each call stores {"wbits",
    // "no_context"} under "deflate" or "inflate", replacing any earlier value.
    Script &peerDeflate(int p_iBits, bool p_bNoContext = false) { return coder("deflate", p_iBits, p_bNoContext); }
    Script &peerInflate(int p_iBits, bool p_bNoContext = false) { return coder("inflate", p_iBits, p_bNoContext); }

    // Takes hex text as it stands, with no conversion.
    Script &send(const QByteArray &p_qbaHex) { return step({ "send", QString::fromLatin1(p_qbaHex) }); }
    // The mode values are appended one by one after the payload. For example, a split of 3 gives
    // ["frame", "81", payload, "split", 3].
    Script &frame(const char *p_szB0, const QJsonValue &p_payload, const QJsonArray &p_mode = {})
    {
        QJsonArray s { "frame", p_szB0, p_payload };
        for (const auto &v : p_mode)
            s.append(v);
        return step(s);
    }
    // First byte 0x81: a final text frame.
    Script &text(const QByteArray &p_qbaText, const QJsonArray &p_mode = {}) { return frame("81", hex(p_qbaText), p_mode); }
    // Several frames in one step, each given as a [first byte, payload] pair.
    Script &frames(const QJsonArray &p_frames, const QJsonArray &p_mode) { return step(QJsonArray { "frames", p_frames } + p_mode); }
    // Takes the length as a double because JSON numbers are doubles, and lengths such as 2^63 lie
    // beyond qint64.
    Script &frameLength(const char *p_szB0, double p_dLength) { return step({ "frame_len", p_szB0, p_dLength }); }
    // These three steps send with first byte c1, a final text frame with RSV1 set, which marks a
    // compressed message.
    Script &deflateFrame(const QByteArray &p_qbaText) { return step({ "deflate_frame", "c1", hex(p_qbaText) }); }
    Script &finalFrame(const QByteArray &p_qbaText) { return step({ "final_frame", "c1", hex(p_qbaText) }); }
    Script &bomb(int p_iSize) { return step({ "bomb", "c1", p_iSize }); }
    // The header argument is added only when non-empty; the rows pass it from header() to pin the
    // exact length form.
    Script &expect(const char *p_szB0, const QJsonValue &p_payload, const QString &p_qsHeader = QString())
    {
        QJsonArray s { "expect", p_szB0, p_payload };
        if (!p_qsHeader.isEmpty())
            s.append(p_qsHeader);
        return step(s);
    }
    Script &expectText(const QByteArray &p_qbaText) { return expect("81", hex(p_qbaText)); }
    // Gives only the message content; used where the rows do not spell out the compressed bytes
    // the endpoint writes.
    Script &expectMessage(const QByteArray &p_qbaText) { return step({ "expect_message", hex(p_qbaText) }); }
    // Code as a number, reason as hex.
    Script &expectClose(int p_iCode, const QByteArray &p_qbaReason)
    {
        return step({ "expect_close", p_iCode, hex(p_qbaReason) });
    }
    Script &expectEof() { return step({ "expect_eof" }); }
    Script &quiet(int p_iMs) { return step({ "quiet", p_iMs }); }

    // Works on a copy of m_object, so it can be called more than once. Compact output keeps the
    // script on one line for a single command-line argument.
    QString json() const
    {
        QJsonObject object = m_object;
        object.insert("steps", m_steps);
        return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    }

private:
    Script &step(const QJsonArray &p_step) { m_steps.append(p_step); return *this; }
    Script &coder(const char *p_szName, int p_iBits, bool p_bNoContext)
    {
        m_object.insert(p_szName, QJsonObject { { "wbits", p_iBits }, { "no_context", p_bNoContext } });
        return *this;
    }

    // Top-level settings (extensions, deflate, inflate); the steps are added under "steps" only in
    // json().
    QJsonObject m_object;
    QJsonArray m_steps;
};

// The role our endpoint plays in a row.
enum Role { ClientEndpoint, ServerEndpoint };

// The header of a frame the endpoint writes: a client's carries the MASK bit.
QString header(Role p_role, const char *p_szHex)
{
    QByteArray bytes = QByteArray::fromHex(p_szHex);
    // Only the second byte changes, so any extended length bytes stay the same: "817d" becomes
    // "81fd" and "817e007e" becomes "81fe007e".
    if (p_role == ClientEndpoint)
        bytes[1] = char(bytes.at(1) | 0x80);
    return hex(bytes);
}

const qint64 s_iDefaultMax = WebSocket::s_iDefaultMaximumMessageSize;
const QByteArray s_hello = QByteArrayLiteral("Hello");
// Seven bytes, matching the length 0x07 in header "c107". The next value is the five-byte form the
// rows expect for a second "Hello" while the compressor keeps its context ("c105").
const QByteArray s_helloCompressed = QByteArray::fromHex("f248cdc9c90700");
const QByteArray s_helloAgainCompressed = QByteArray::fromHex("f200110000");

} // namespace

// Has one data-driven test: each row is a JSON script that ws_raw_peer.py runs against a fresh
// endpoint of ours. The row also lists the messages the endpoint must have received and its
// maximum message size.
class TestWebSocketRaw : public QObject
{
    Q_OBJECT

private slots:
    void table_data();
    void table();

private:
    // Rows are named "server: name" or "client: name", and the columns are filled in the order
    // table_data declares them.
    void addRow(const char *p_szName, Role p_role, const Script &p_script, const QList<QByteArray> &p_messages,
                qint64 p_iMaxSize = s_iDefaultMax);
    // Builds the script once per role, client first, so every name gives two rows; the role lets a
    // script pick role-specific headers.
    void addBoth(const char *p_szName, const std::function<Script(Role)> &p_script, const QList<QByteArray> &p_messages,
                 qint64 p_iMaxSize = s_iDefaultMax);
};

void TestWebSocketRaw::addRow(const char *p_szName, Role p_role, const Script &p_script,
                              const QList<QByteArray> &p_messages, qint64 p_iMaxSize)
{
    QTest::addRow("%s: %s", p_role == ServerEndpoint ? "server" : "client", p_szName)
            << (p_role == ServerEndpoint) << p_script.json() << p_messages << p_iMaxSize;
}

void TestWebSocketRaw::addBoth(const char *p_szName, const std::function<Script(Role)> &p_script,
                               const QList<QByteArray> &p_messages, qint64 p_iMaxSize)
{
    for (Role role : { ClientEndpoint, ServerEndpoint })
        addRow(p_szName, role, p_script(role), p_messages, p_iMaxSize);
}

void TestWebSocketRaw::table_data()
{
    QTest::addColumn<bool>("serverEndpoint");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QList<QByteArray>>("messages");   // delivered by the endpoint, in order
    QTest::addColumn<qint64>("maxSize");

    // The expected received messages for the length rows, one per length form.
    const QByteArray a125(125, 'a'), a126(126, 'a'), a65535(65535, 'a'), a65536(65536, 'a');

    // Framing and lengths
    addBoth("shortest length forms", [&](Role r) {
        // Traces the shortest form: 125 fits the 7-bit field ("7d"), and 126 takes marker 126 plus
        // the 16-bit length 007e. 65535 gives 7effff, and 65536 takes marker 127 plus eight length
        // bytes.
        return Script()
                .frame("81", repeat('a', 125)).expect("81", repeat('a', 125), header(r, "817d"))
                .frame("81", repeat('a', 126)).expect("81", repeat('a', 126), header(r, "817e007e"))
                .frame("81", repeat('a', 65535)).expect("81", repeat('a', 65535), header(r, "817effff"))
                .frame("81", repeat('a', 65536)).expect("81", repeat('a', 65536), header(r, "817f0000000000010000"));
    }, { a125, a126, a65535, a65536 });
    // An empty message is a two-byte header with no payload.
    addBoth("empty message", [&](Role r) { return Script().text("").expect("81", "", header(r, "8100")); }, { "" });
    // The echo writes a text frame even for binary input; the received bytes are unchanged.
    addBoth("binary frame comes back as text",
            [](Role) { return Script().frame("82", "00ff80").expect("81", "00ff80"); }, { QByteArray::fromHex("00ff80") });
    addBoth("bytes one at a time",
            [](Role) { return Script().text(s_hello, { "bytewise" }).expectText(s_hello); }, { s_hello });
    // A 200-byte payload has the header 81 7e 00 c8, or with the mask bit 81 fe 00 c8, so cutting
    // after 3 bytes splits the 16-bit length in both roles.
    addBoth("header split inside the extended length",
            [](Role) { return Script().frame("81", repeat('z', 200), { "split", 3 }).expect("81", repeat('z', 200)); },
            { QByteArray(200, 'z') });
    // The header has 4 length bytes, so cutting after 6 falls inside a masked frame's 4-byte key.
    // For an unmasked frame, the cut falls 2 bytes into the payload.
    addBoth("header split inside the masking key or after it",
            [](Role) { return Script().frame("81", repeat('k', 200), { "split", 6 }).expect("81", repeat('k', 200)); },
            { QByteArray(200, 'k') });
    addBoth("two frames and half of a third", [](Role r) {
        // a and b are 3 bytes unmasked, 7 masked: the split falls 3 bytes into the third frame.
        const int split = r == ServerEndpoint ? 7 + 7 + 3 : 3 + 3 + 3;
        return Script()
                .frames({ QJsonArray { "81", hex("a") }, QJsonArray { "81", hex("b") }, QJsonArray { "81", hex("cde") } },
                        { "split", split })
                .expectText("a").expectText("b").expectText("cde");
    }, { "a", "b", "cde" });

    // Pings and pongs
    addBoth("ping answered", [](Role) { return Script().frame("89", hex("hi")).expect("8a", hex("hi")); }, {});
    // A pong may carry at most 125 bytes, so the answer keeps the first 125 of the 200.
    addBoth("ping of 200 bytes gets its first 125 back",
            [](Role) { return Script().frame("89", repeat('p', 200)).expect("8a", repeat('p', 125)); }, {});
    // An unsolicited pong produces nothing; the following text message is the only thing echoed.
    addBoth("pong ignored",
            [](Role) { return Script().frame("8a", hex("x")).text("ok").expectText("ok"); }, { "ok" });

    // Fragmentation with interleaved control frames
    addBoth("fragments with a ping between", [](Role) {
        // 01 starts a text message without FIN, 00 continues it and 80 ends it. The ping arrives
        // mid-message and is answered at once, so the pong comes before the echo of "abcdefghi".
        return Script().frame("01", hex("abc")).frame("89", hex("p")).frame("00", hex("def")).frame("80", hex("ghi"))
                .expect("8a", hex("p")).expectText("abcdefghi");
    }, { "abcdefghi" });
    // Opcode 02 starts a binary message; the four reassembled bytes come back as text.
    addBoth("binary fragments",
            [](Role) { return Script().frame("02", "0001").frame("80", "0203").expect("81", "00010203"); },
            { QByteArray::fromHex("00010203") });
    // A continuation frame with no message under way ends the connection without delivering
    // anything.
    addBoth("continuation without a message",
            [](Role) { return Script().frame("80", hex("abc")).expectEof(); }, {});
    // A new text frame while a fragmented message is still open ends the connection.
    addBoth("text while a message is pending",
            [](Role) { return Script().frame("01", hex("a")).frame("81", hex("b")).expectEof(); }, {});
    // Each 60-byte fragment is under the limit of 100, but together they make 120, so the whole
    // message counts against the limit.
    addBoth("fragments above the maximum message size",
            [](Role) { return Script().frame("01", repeat('a', 60)).frame("80", repeat('b', 60)).expectEof(); },
            {}, 100);

    // Reserved bits and opcodes
    addBoth("reserved opcodes ignored", [](Role) {
        Script script;
        // Opcodes 3 to 7 and B to F, each with FIN set; none of them stops the echo of "ok" that
        // follows.
        for (const char *b0 : { "83", "84", "85", "86", "87", "8b", "8c", "8d", "8e", "8f" })
            script.frame(b0, hex("x"));
        return script.text("ok").expectText("ok");
    }, { "ok" });
    addBoth("RSV bits ignored", [](Role) {
        // a1 sets RSV2, 91 sets RSV3, and c1 sets RSV1 without negotiated deflate; each payload is
        // delivered unchanged.
        return Script().frame("a1", hex("r2")).expectText("r2").frame("91", hex("r3")).expectText("r3")
                .frame("c1", hex("raw")).expectText("raw");
    }, { "r2", "r3", "raw" });

    // Close handshakes and codes
    addBoth("close 1000 bye echoed",
            [](Role) { return Script().frame("88", "03e8" + hex("bye")).expect("88", "03e8" + hex("bye")).expectEof(); },
            {});
    // Code 0 comes back exactly as received.
    addBoth("close code 0 echoed",
            [](Role) { return Script().frame("88", "0000").expect("88", "0000").expectEof(); }, {});
    // An empty Close body comes back empty.
    addBoth("close without a code echoed",
            [](Role) { return Script().frame("88", "").expect("88", "").expectEof(); }, {});
    addBoth("close of 200 bytes cut to 125", [](Role) {
        // The 200-byte body is a 2-byte code plus a 198-byte reason. The answer keeps the code and
        // 123 reason bytes, for 125 in total.
        return Script().frame("88", "03e8" + hex(QByteArray(198, 'r'))).expect("88", "03e8" + hex(QByteArray(123, 'r')))
                .expectEof();
    }, {});
    addBoth("handler exception sends close 1011 once", [](Role) {
        // Both messages are recorded, but only the first gets a Close 1011 whose reason is the
        // text after "throw:". The second waits through quiet(300), and then the peer's Close 1000
        // ends the connection.
        return Script().text("throw:x").expectClose(1011, "x").text("throw:y").quiet(300).frame("88", "03e8")
                .expectEof();
    }, { "throw:x", "throw:y" });

    // Compressed messages
    addBoth("hello vectors", [&](Role r) {
        // The first "Hello" compresses to 7 bytes and the second, with context kept, to 5. An
        // empty message still yields one compressed byte.
        return Script().extensions("permessage-deflate")
                .text(s_hello).expect("c1", hex(s_helloCompressed), header(r, "c107"))
                .text(s_hello).expect("c1", hex(s_helloAgainCompressed), header(r, "c105"))
                .text("").expect("c1", "00", header(r, "c101"));
    }, { s_hello, s_hello, "" });
    addBoth("compressed hello", [](Role) {
        // The endpoint's first outgoing message starts from a fresh compressor, so it reproduces
        // the peer's bytes exactly.
        return Script().extensions("permessage-deflate").frame("c1", hex(s_helloCompressed))
                .expect("c1", hex(s_helloCompressed));
    }, { s_hello });
    addBoth("context takeover across messages", [](Role) {
        // The peer compresses two "Hello"s with its own compressor and then sends the five-byte
        // vector. That vector decodes only while our decompressor keeps the earlier messages in
        // its window.
        return Script().extensions("permessage-deflate").deflateFrame(s_hello).expectMessage(s_hello)
                .deflateFrame(s_hello).expectMessage(s_hello).frame("c1", hex(s_helloAgainCompressed))
                .expectMessage(s_hello);
    }, { s_hello, s_hello, s_hello });
    addBoth("fragmented compressed message", [](Role) {
        // Only the first frame carries RSV1 (41 is a text start without FIN), and the seven bytes
        // are split 3 and 4 across the frames.
        return Script().extensions("permessage-deflate").frame("41", "f248cd").frame("80", "c9c90700")
                .expectMessage(s_hello);
    }, { s_hello });
    // The endpoint's compressor restarts for every message: the parameter follows "; ".
    addRow("no context takeover for our compressor, written with a blank", ClientEndpoint,
           Script().extensions("permessage-deflate; client_no_context_takeover")
                   .text(s_hello).expect("c1", hex(s_helloCompressed)).text(s_hello).expect("c1", hex(s_helloCompressed)),
           { s_hello, s_hello });
    // The server-side counterpart, naming server_no_context_takeover: both echoes come out as the
    // same seven bytes.
    addRow("no context takeover for our compressor, written with a blank", ServerEndpoint,
           Script().extensions("permessage-deflate; server_no_context_takeover")
                   .text(s_hello).expect("c1", hex(s_helloCompressed)).text(s_hello).expect("c1", hex(s_helloCompressed)),
           { s_hello, s_hello });
    // The endpoint's decompressor restarts: a message that refers to the one before is bad data,
    // while its own compressor keeps its context.
    addRow("no context takeover for our decompressor", ClientEndpoint,
           Script().extensions("permessage-deflate ; server_no_context_takeover")
                   .frame("c1", hex(s_helloCompressed)).expect("c1", hex(s_helloCompressed))
                   .text(s_hello).expect("c1", hex(s_helloAgainCompressed))
                   .frame("c1", hex(s_helloAgainCompressed)).expectClose(1007, "invalid compressed data").expectEof(),
           { s_hello, s_hello });
    // The separators " ;" and ";\t" also parse. The first message is decoded and echoed, and the
    // second echo uses the five-byte form because our compressor kept its context. The peer's
    // five-byte message then has no context to refer to, which brings Close 1007.
    addRow("no context takeover for our decompressor", ServerEndpoint,
           Script().extensions("permessage-deflate;\tclient_no_context_takeover")
                   .frame("c1", hex(s_helloCompressed)).expect("c1", hex(s_helloCompressed))
                   .text(s_hello).expect("c1", hex(s_helloAgainCompressed))
                   .frame("c1", hex(s_helloAgainCompressed)).expectClose(1007, "invalid compressed data").expectEof(),
           { s_hello, s_hello });
    // 1500 bytes repeated: with more than 10 window bits the copy would reach too far back.
    const QByteArray wide = bytesMessage(1500, 7).toHex().left(1500);
    addRow("our compressor limited to 10 window bits, quoted", ClientEndpoint,
           Script().extensions("permessage-deflate; client_max_window_bits=\"10\"").peerInflate(10)
                   .text(wide + wide).expectMessage(wide + wide),
           { wide + wide });
    // The server row adds blanks around "=" to the quoted value.
    addRow("our compressor limited to 10 window bits, quoted", ServerEndpoint,
           Script().extensions("permessage-deflate; server_max_window_bits = \"10\"").peerInflate(10)
                   .text(wide + wide).expectMessage(wide + wide),
           { wide + wide });
    // Client role only: server_max_window_bits=9 tells our client the size of the peer's window.
    addRow("peer compresses with 9 window bits", ClientEndpoint,
           Script().extensions("permessage-deflate; server_max_window_bits=9").peerDeflate(9)
                   .deflateFrame(wide + wide).expectMessage(wide + wide),
           { wide + wide });
    // zlib writes no 8-bit windows: the peer's 9-bit stream of short repeats stays within 256 bytes.
    const QByteArray repeats = QByteArray("Hello, hello! ").repeated(100);
    // "Hello, hello! " is 14 bytes, so 100 copies make 1400.
    addRow("peer compresses for 8 window bits", ServerEndpoint,
           Script().extensions("permessage-deflate; client_max_window_bits=8").peerDeflate(9)
                   .deflateFrame(repeats).expectMessage(repeats),
           { repeats });
    addBoth("BFINAL ends the peer's stream", [](Role) {
        // Each message's stream ends with a final block, and the second message must still decode
        // after the first stream has ended.
        return Script().extensions("permessage-deflate").finalFrame(s_hello).expectMessage(s_hello)
                .finalFrame("Hello again").expectMessage("Hello again");
    }, { s_hello, "Hello again" });
    addBoth("bad compressed data closes with 1007", [](Role) {
        // The endpoint sends Close 1007 with this reason, and then the connection ends.
        return Script().extensions("permessage-deflate").frame("c1", "ffffffff").expectClose(1007, "invalid compressed data").expectEof();
    }, {});
    addBoth("decompression bomb", [](Role) {
        // The payload would inflate to 16 MiB against a 1 MiB limit, so the connection ends with
        // nothing delivered.
        return Script().extensions("permessage-deflate").bomb(16 << 20).expectEof();
    }, {}, 1 << 20);
    addBoth("compressed message without the extension is delivered as it came", [](Role) {
        // Without the negotiated extension, RSV1 is ignored: the seven bytes are delivered and
        // echoed as plain text.
        return Script().frame("c1", hex(s_helloCompressed)).expect("81", hex(s_helloCompressed));
    }, { s_helloCompressed });

    // Oversized lengths
    addBoth("64-bit length with its top bit set",
            [](Role) { return Script().frameLength("81", 9223372036854775808.0).expectEof(); }, {});
    // Lengths this large cannot be read as a message size, so the connection simply ends.
    addBoth("64-bit length near 2^64",
            [](Role) { return Script().frameLength("81", 18446744073709549568.0).expectEof(); }, {});
    // Only the header is sent: 1001 over a limit of 1000 ends the connection before any payload
    // arrives.
    addBoth("length above the maximum message size",
            [](Role) { return Script().frameLength("81", 1001).expectEof(); }, {}, 1000);
    // A length equal to the limit is accepted, so the limit is inclusive.
    addBoth("length at the maximum message size",
            [](Role) { return Script().frame("81", repeat('m', 1000)).expect("81", repeat('m', 1000)); },
            { QByteArray(1000, 'm') }, 1000);
}

// In the server role, an EchoServer with the row's limit faces the peer as client. In the client
// role, the peer serves and a RecordingWebSocket connects to it. Either way the peer must exit
// printing PASS, and the endpoint's received messages must match the row exactly.
void TestWebSocketRaw::table()
{
    QFETCH(bool, serverEndpoint);
    QFETCH(QString, script);
    QFETCH(QList<QByteArray>, messages);
    QFETCH(qint64, maxSize);

    const QString peerScript = QStringLiteral(TESTS_SOURCE_DIR "/peers/ws_raw_peer.py");
    QProcess peer;
    EchoServer server;
    QScopedPointer<RecordingWebSocket> client;
    RecordingWebSocket *pEndpoint = nullptr;
    if (serverEndpoint) {
        // Set before start().
        server.m_iMaxMessageSize = maxSize;
        QVERIFY(server.start());
        peer.start(Peers::systemPython(), { peerScript, "client", "--port", QString::number(server.serverPort()),
                                            "--script", script });
        QVERIFY(peer.waitForStarted(10000));
    } else {
        peer.start(Peers::systemPython(), { peerScript, "server", "--script", script });
        QVERIFY(peer.waitForStarted(10000));
        QVERIFY(peer.waitForReadyRead(10000));
        const QByteArray line = peer.readLine().trimmed();
        QVERIFY2(line.startsWith("LISTEN "), line.constData());
        // Built step by step so that echo and the maximum size are set before start().
        client.reset(new RecordingWebSocket(WebSocket::ClientMode));
        client->m_bEcho = true;
        client->setMaximumMessageSize(maxSize);
        client->setHost(QStringLiteral("127.0.0.1"));
        auto *pSocket = new QTcpSocket;
        client->setSocket(pSocket);
        // mid(7) skips "LISTEN ", e.g. "LISTEN 40123" gives 40123.
        pSocket->connectToHost(QHostAddress::LocalHost, quint16(line.mid(7).toUInt()));
        QVERIFY(pSocket->waitForConnected(10000));
        // Frames may follow the answer at once: the endpoint handles them from the event loop.
        client->start();
        pEndpoint = client.data();
    }
    // The event loop keeps running while this polls, so the endpoint in this thread answers the
    // peer.
    QTRY_VERIFY_WITH_TIMEOUT(peer.state() == QProcess::NotRunning, 30000);
    const QByteArray output = peer.readAllStandardOutput().trimmed();
    // Anything else printed by the peer is shown as the failure message.
    QVERIFY2(output == "PASS", output.constData());
    if (serverEndpoint)
        pEndpoint = server.lastEndpoint();
    QVERIFY(pEndpoint);
    // Compares the whole list in order, so a missing, extra or reordered message fails the row.
    QCOMPARE(pEndpoint->m_messages, messages);
}

QTEST_GUILESS_MAIN(TestWebSocketRaw)
#include "tst_websocketraw.moc"
