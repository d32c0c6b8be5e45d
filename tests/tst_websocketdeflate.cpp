// permessage-deflate and the zlib stream functions: the exact bytes of compressed messages, the
// offer and the answer, context takeover and its restarts, the end of a peer's stream, failures
// and the bound on decompressed output.

#include "httpheader.h"
#include "kovzlib.h"
#include "messagelog.h"
#include "qhttpheader.h"
#include "websocketpermessagedeflate.h"

#include <QRandomGenerator>
#include <QtTest>

using TestSupport::MessageLog;

namespace {

// The plain message that most tests compress and decompress.
const QByteArray s_hello = QByteArrayLiteral("Hello");
// The exact bytes that helloVectors expects a freshly started compressor to produce for s_hello,
// and that a freshly started decompressor turns back into s_hello.
const QByteArray s_helloCompressed = QByteArray::fromHex("f248cdc9c90700");

// A record that has read the peer's extension field.
bool negotiate(WebSocketPerMessageDeflate &p_record, const QString &p_qsField)
{
    // Wraps the field in a 101 response header so that parse reads it as the peer's answer, and
    // returns parse's verdict.
    QHttpResponseHeader head(101);
    head.addValue(QStringLiteral("Sec-WebSocket-Extensions"), p_qsField);
    return p_record.parse(HttpHeader(&head, false));
}

QString offerOf(const WebSocketPerMessageDeflate &p_record)
{
    // Reads back the field the record writes into an empty response. When the record writes none,
    // the result is an empty QString, which is what a server shows before it has parsed anything.
    QHttpResponseHeader head(101);
    p_record.writeExtensionHeader(head);
    return head.value(QStringLiteral("Sec-WebSocket-Extensions"));
}

QByteArray compressible(int p_iSize)
{
    QByteArray out;
    // The fixed seed makes every run produce the same bytes. Space-separated numbers below 1000
    // use few distinct symbols, so deflate shrinks them well. left trims the last number so that
    // the size is exactly p_iSize.
    QRandomGenerator random(42);
    while (out.size() < p_iSize)
        out += QByteArray::number(random.bounded(1000)) + ' ';
    return out.left(p_iSize);
}

} // namespace

// Each slot builds its own records or z_streams, so no state carries over from one test to the
// next.
class TestWebSocketDeflate : public QObject
{
    Q_OBJECT

private slots:
    void offers();
    void helloVectors();
    void roles_data();
    void roles();
    void restartsLeaveNothing();
    void peerEndsItsStream();
    void badDataAndRecovery();
    void outputBound();
    void wholeBuffers_data();
    void wholeBuffers();
    void setUpFailures();
};

void TestWebSocketDeflate::offers()
{
    WebSocketPerMessageDeflate client(WebSocket::ClientMode);
    // A client offers the bare extension, while a server writes nothing until it has read an
    // offer.
    QCOMPARE(offerOf(client), QStringLiteral("permessage-deflate"));
    WebSocketPerMessageDeflate server(WebSocket::ServerMode);
    QCOMPARE(offerOf(server), QString());

    // The server answers with what it read, in a fixed order; later elements are not read.
    QVERIFY(negotiate(server, "permessage-deflate; server_max_window_bits=\"11\"; client_no_context_takeover ; "
                              "server_no_context_takeover; client_max_window_bits=12, permessage-deflate"));
    // The quotes around 11 are dropped and the spaces around the semicolons are ignored. The
    // element after the comma adds nothing to the answer.
    QCOMPARE(offerOf(server), QStringLiteral("permessage-deflate;client_no_context_takeover;server_no_context_takeover;"
                                             "client_max_window_bits=12;server_max_window_bits=11"));
    // A client whose server names no extension sends plain messages.
    QVERIFY(negotiate(client, QString()));
    // An empty field turns compression off, and both directions then pass the bytes through
    // unchanged.
    QVERIFY(!client.m_bEnabled);
    QCOMPARE(client.deflate(s_hello), s_hello);
    QCOMPARE(client.inflate(s_helloCompressed), s_helloCompressed);
    // reset turns compression back on after a negotiation that disabled it.
    client.reset();
    QVERIFY(client.m_bEnabled);
}

void TestWebSocketDeflate::helloVectors()
{
    WebSocketPerMessageDeflate server(WebSocket::ServerMode);
    QVERIFY(negotiate(server, "permessage-deflate"));
    QCOMPARE(server.deflate(s_hello).toHex(), s_helloCompressed.toHex());
    // With the context kept, the second identical message is shorter because it refers back to the
    // first.
    QCOMPARE(server.deflate(s_hello).toHex(), QByteArray("f200110000"));
    // An empty message still yields one byte.
    QCOMPARE(server.deflate(QByteArray()).toHex(), QByteArray("00"));

    WebSocketPerMessageDeflate client(WebSocket::ClientMode);
    QVERIFY(negotiate(client, "permessage-deflate"));
    QCOMPARE(client.inflate(s_helloCompressed), s_hello);
    QCOMPARE(client.inflate(QByteArray::fromHex("f200110000")), s_hello);
    KOVZlib::Result result = KOVZlib::Failure;
    // Decompressing that one-byte message gives empty output and counts as a success, not a
    // failure.
    QCOMPARE(client.inflate(QByteArray::fromHex("00"), -1, &result), QByteArray());
    QCOMPARE(result, KOVZlib::Success);
}

// Which parameter restarts which stream in each role.
void TestWebSocketDeflate::roles_data()
{
    // mode is stored as an int and cast back to WebSocket::Mode in roles.
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("compressorRestarts");
    QTest::addColumn<bool>("decompressorRestarts");

    // In client mode, server_no_context_takeover restarts the decompressor and
    // client_no_context_takeover restarts the compressor. Server mode reverses this, as the next
    // two rows show.
    QTest::newRow("client, server_no_context_takeover") << int(WebSocket::ClientMode)
                                                        << "permessage-deflate; server_no_context_takeover" << false << true;
    QTest::newRow("client, client_no_context_takeover") << int(WebSocket::ClientMode)
                                                        << "permessage-deflate; client_no_context_takeover" << true << false;
    QTest::newRow("server, server_no_context_takeover") << int(WebSocket::ServerMode)
                                                        << "permessage-deflate; server_no_context_takeover" << true << false;
    QTest::newRow("server, client_no_context_takeover") << int(WebSocket::ServerMode)
                                                        << "permessage-deflate;client_no_context_takeover" << false << true;
    // With neither parameter present, both streams keep their context.
    QTest::newRow("context takeover") << int(WebSocket::ServerMode) << "permessage-deflate" << false << false;
}

void TestWebSocketDeflate::roles()
{
    QFETCH(int, mode);
    QFETCH(QString, field);
    QFETCH(bool, compressorRestarts);
    QFETCH(bool, decompressorRestarts);

    MessageLog log;
    WebSocketPerMessageDeflate record{ WebSocket::Mode(mode) };
    QVERIFY(negotiate(record, field));
    // The first message only fills the compressor's context. The second shows whether that context
    // survived: a restart reproduces s_helloCompressed, while a kept context gives the shorter
    // back-reference form.
    record.deflate(s_hello);
    QCOMPARE(record.deflate(s_hello), compressorRestarts ? s_helloCompressed : QByteArray::fromHex("f200110000"));
    // This primes the decompressor's context in the same way before the back-referencing message
    // below.
    QCOMPARE(record.inflate(s_helloCompressed), s_hello);
    // A message that refers to the one before only decompresses with the context kept.
    KOVZlib::Result result = KOVZlib::Success;
    const QByteArray second = record.inflate(QByteArray::fromHex("f200110000"), -1, &result);
    // After a restart, the reference points into a history that no longer exists, so inflate fails
    // and returns nothing.
    QCOMPARE(result, decompressorRestarts ? KOVZlib::Failure : KOVZlib::Success);
    QCOMPARE(second, decompressorRestarts ? QByteArray() : s_hello);
}

// Every restart ends the stream before; the sanitizer build's leak check sees any left over.
void TestWebSocketDeflate::restartsLeaveNothing()
{
    WebSocketPerMessageDeflate record(WebSocket::ClientMode);
    QVERIFY(negotiate(record, "permessage-deflate; client_no_context_takeover; server_no_context_takeover"));
    // Both streams restart every round, so each round must give the same bytes as the first.
    for (int i = 0; i < 2000; ++i) {
        QCOMPARE(record.deflate(s_hello), s_helloCompressed);
        QCOMPARE(record.inflate(s_helloCompressed), s_hello);
    }
}

// A deflate block with BFINAL set ends the peer's stream; the next message starts a new one.
void TestWebSocketDeflate::peerEndsItsStream()
{
    WebSocketPerMessageDeflate record(WebSocket::ServerMode);
    QVERIFY(negotiate(record, "permessage-deflate"));
    z_stream stream {};
    // Set up outside the record so that the test can send a message finished with Z_FINISH, which
    // the record itself never produces in these tests.
    QVERIFY(KOVZlib::initDeflate(&stream, true, 9, 15));
    const QByteArray final = KOVZlib::deflateDirect(&stream, s_hello, Z_FINISH, true);
    // These bytes differ from s_helloCompressed only in the first byte.
    QCOMPARE(final.toHex(), QByteArray("f348cdc9c90700"));
    // Each copy ends the record's decompression stream, so every further copy must decode from a
    // newly started stream.
    for (int i = 0; i < 3; ++i) {
        KOVZlib::Result result = KOVZlib::Failure;
        QCOMPARE(record.inflate(final, -1, &result), s_hello);
        QCOMPARE(result, KOVZlib::Success);
    }
    // After the peer's ended stream, an ordinary message that does not end the stream still
    // decodes.
    QCOMPARE(record.inflate(s_helloCompressed), s_hello);
}

void TestWebSocketDeflate::badDataAndRecovery()
{
    WebSocketPerMessageDeflate record(WebSocket::ClientMode);
    QVERIFY(negotiate(record, "permessage-deflate"));
    MessageLog log;
    KOVZlib::Result result = KOVZlib::Success;
    // Invalid input gives empty output and Failure, logs one warning that names Z_DATA_ERROR, and
    // leaves the decompressor uninitialised.
    QCOMPARE(record.inflate(QByteArray::fromHex("ffffffff"), -1, &result), QByteArray());
    QCOMPARE(result, KOVZlib::Failure);
    QCOMPARE(log.texts(QtWarningMsg), QStringList { "KOVZlib::inflateDirect: Z_DATA_ERROR" });
    QVERIFY(!record.m_bInflateInitialised);
    // The next message is decoded by a newly started decompressor.
    QCOMPARE(record.inflate(s_helloCompressed, -1, &result), s_hello);
    QCOMPARE(result, KOVZlib::Success);
}

void TestWebSocketDeflate::outputBound()
{
    WebSocketPerMessageDeflate sender(WebSocket::ServerMode);
    QVERIFY(negotiate(sender, "permessage-deflate"));
    // 8 << 20 is 8388608 zero bytes. Such uniform data compresses to under 16 KiB, so a small
    // payload can claim a very large output.
    const QByteArray zeros(8 << 20, '\0');
    const QByteArray payload = sender.deflate(zeros);
    QVERIFY(payload.size() < 16384);

    WebSocketPerMessageDeflate receiver(WebSocket::ClientMode);
    QVERIFY(negotiate(receiver, "permessage-deflate"));
    KOVZlib::Result result = KOVZlib::Success;
    MessageLog log;
    // A limit one byte below the real size, 8388607, yields OutputLimit and empty output instead
    // of a partial message.
    QCOMPARE(receiver.inflate(payload, zeros.size() - 1, &result), QByteArray());
    QCOMPARE(result, KOVZlib::OutputLimit);
    QCOMPARE(log.texts(QtWarningMsg), QStringList { "KOVZlib::inflateDirect: output exceeds 8388607 bytes" });

    // A fresh record proves that a limit equal to the output size is allowed, so the bound is
    // inclusive.
    WebSocketPerMessageDeflate exact(WebSocket::ClientMode);
    QVERIFY(negotiate(exact, "permessage-deflate"));
    QCOMPARE(exact.inflate(payload, zeros.size(), &result), zeros);
    QCOMPARE(result, KOVZlib::Success);
}

// Inputs and outputs of several 16 KiB chunks, including outputs of exact chunk multiples.
void TestWebSocketDeflate::wholeBuffers_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("flush");

    // 300000 divides by 4, so the 75000 quint32 values fill every byte. Random data barely
    // compresses, so the compressed output is about as large as the input.
    QByteArray random(300000, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(random.data()), random.size() / 4);
    QTest::newRow("empty, finish") << QByteArray() << int(Z_FINISH);
    QTest::newRow("compressible, sync") << compressible(1 << 20) << int(Z_SYNC_FLUSH);
    QTest::newRow("compressible, finish") << compressible(1 << 20) << int(Z_FINISH);
    QTest::newRow("random, sync") << random << int(Z_SYNC_FLUSH);
    QTest::newRow("random, finish") << random << int(Z_FINISH);
    // These sizes aim the compressed output at or near whole 16 KiB chunks, where a buffer that
    // fills exactly could end a read loop too early or too late.
    for (int size : { 16384 - 5, 16384 - 10, 16384 * 2 - 10 })
        QTest::addRow("stored output near %d", size) << random.left(size) << int(Z_SYNC_FLUSH);
}

void TestWebSocketDeflate::wholeBuffers()
{
    QFETCH(QByteArray, input);
    QFETCH(int, flush);

    z_stream deflater {};
    QVERIFY(KOVZlib::initDeflate(&deflater, true, 9, 15));
    KOVZlib::Result result = KOVZlib::Failure;
    const QByteArray compressed = KOVZlib::deflateDirect(&deflater, input, flush, true, &result);
    QCOMPARE(result, KOVZlib::Success);
    // Even empty input finished with Z_FINISH must yield some bytes.
    QVERIFY(!compressed.isEmpty());

    z_stream inflater {};
    QVERIFY(KOVZlib::initInflate(&inflater, true, 15));
    QCOMPARE(KOVZlib::inflateDirect(&inflater, compressed, true, &result), input);
    // Z_FINISH closes the stream, so the inflater reports StreamEnd. A sync flush leaves the
    // stream open, which gives Success.
    QCOMPARE(result, flush == Z_FINISH ? KOVZlib::StreamEnd : KOVZlib::Success);
}

void TestWebSocketDeflate::setUpFailures()
{
    MessageLog log;
    z_stream stream {};
    // Eight window bits are rejected when compressing, and sixteen are rejected when
    // decompressing. Each rejection logs one warning.
    QVERIFY(!KOVZlib::initDeflate(&stream, true, 9, 8));
    QVERIFY(!KOVZlib::initInflate(&stream, true, 16));
    QCOMPARE(log.texts(QtWarningMsg),
             (QStringList { "KOVZlib::initDeflate: Failed to initialize deflate state: -2",
                            "KOVZlib::initInflate: inflateInit2; FAILED: error= \"\"" }));
    // 8 window bits still decompress.
    QVERIFY(KOVZlib::initInflate(&stream, true, 8));
    KOVZlib::inflateEnd(&stream);

    // A compressor that cannot be set up says so instead of handing out an empty message.
    WebSocketPerMessageDeflate record(WebSocket::ServerMode);
    QVERIFY(negotiate(record, "permessage-deflate"));
    // Forcing the window to eight bits makes the server's compressor fail to start.
    record.m_iServerMaxWindowBits = 8;
    bool bOk = true;
    // The failure is reported through bOk, and the compressor stays uninitialised, so the next
    // call tries again.
    QCOMPARE(record.deflate(s_hello, &bOk), QByteArray());
    QVERIFY(!bOk);
    QVERIFY(!record.m_bDeflateInitialised);
}

// The tests need no GUI, and the moc include is required because the Q_OBJECT class is defined in
// this .cpp file.
QTEST_GUILESS_MAIN(TestWebSocketDeflate)
#include "tst_websocketdeflate.moc"
