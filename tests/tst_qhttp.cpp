// The asynchronous HTTP engine against a scripted peer in this process (responses in pieces,
// closes, challenges) and openssl s_server for TLS.

#include "bodydevice.h"
#include "httpsocketserver.h"
#include "peers/peerprocess.h"
#include "peers/scriptpeer.h"
#include "qhttp.h"
#include "testsupport.h"

#include <QAuthenticator>
#include <QBuffer>
#include <QElapsedTimer>
#include <QMetaMethod>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using Peers::Exchange;
using Peers::ScriptPeer;
using TestSupport::SequentialBody;

using Exchanges = QList<Exchange>;
using IntList = QList<int>;
// Drives QHttp requests against ScriptPeer, which plays scripted exchanges over local TCP and
// records each request it receives, and against openssl s_server for TLS. Each test queues
// exchanges on m_peer, which init() clears, then issues requests and waits through Recorder.
// Recorder collects every signal of one QHttp into plain lists for comparison. Responses are built
// with ok() and challenge401(), and the small devices make response writes and body reads fall
// short. Exchanges is registered as a metatype so that data rows can carry lists of scripted
// exchanges.
Q_DECLARE_METATYPE(Exchanges)

namespace {

// A complete 200 response whose Content-Length is the body size; ok("hello") sends
// "Content-Length: 5".
QByteArray ok(const QByteArray &p_qbaBody)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(p_qbaBody.size()) + "\r\n\r\n" + p_qbaBody;
}

// A 401 with the given challenge. p_qbaExtra is inserted unchanged before the length, so it must
// end in CR LF. The length 12 matches the "unauthorized" body, so a kept-open connection can read
// past it to the next response.
QByteArray challenge401(const QByteArray &p_qbaChallenge, const QByteArray &p_qbaExtra = QByteArray())
{
    return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + p_qbaChallenge + "\r\n" + p_qbaExtra
            + "Content-Length: 12\r\n\r\nunauthorized";
}

// Everything one run of the engine reports.
class Recorder : public QObject
{
public:
    // The authentication handlers hand the user and password, when a user is given.
    explicit Recorder(QHttp *p_pHttp, const QString &p_qsUser = QString(), const QString &p_qsPassword = QString())
        : m_pHttp(p_pHttp), m_qsUser(p_qsUser), m_qsPassword(p_qsPassword)
    {
        // Each handler appends to a list, so tests can compare whole sequences of ids, statuses
        // and states.
        connect(p_pHttp, &QHttp::requestStarted, this, [this](int id) { m_started << id; });
        connect(p_pHttp, &QHttp::requestFinished, this, [this](int id, bool bError) {
            m_finished << id;
            m_finishedErrors << bError;
        });
        // done is counted rather than flagged, so tests can check that it came exactly once.
        connect(p_pHttp, &QHttp::done, this, [this](bool bError) {
            m_iDone++;
            m_bDoneError = bError;
        });
        connect(p_pHttp, &QHttp::responseHeaderReceived, this,
                [this](const QHttpResponseHeader &p_head) { m_statuses << p_head.statusCode(); });
        // Reads everything available at each signal, so m_qbaBody holds the body as it was
        // delivered.
        connect(p_pHttp, &QHttp::readyRead, this, [this] {
            QByteArray qbaChunk(int(m_pHttp->bytesAvailable()), '\0');
            m_pHttp->read(qbaChunk.data(), qbaChunk.size());
            m_qbaBody += qbaChunk;
        });
        connect(p_pHttp, &QHttp::stateChanged, this, [this](int iState) { m_states << iState; });
        // Both authentication signals count their calls and fill the authenticator through hand().
        connect(p_pHttp, &QHttp::authenticationRequired, this,
                [this](const QString &, ushort, QAuthenticator *p_pAuthenticator) {
                    ++m_iAsked;
                    hand(p_pAuthenticator);
                });
        connect(p_pHttp, &QHttp::proxyAuthenticationRequired, this,
                [this](const QNetworkProxy &, QAuthenticator *p_pAuthenticator) {
                    ++m_iProxyAsked;
                    hand(p_pAuthenticator);
                });
    }

    // Spins the event loop in 5 ms steps until done has arrived or the timeout has passed, and
    // returns whether done came.
    bool waitDone(int p_iTimeoutMs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        while (m_iDone == 0 && timer.elapsed() < p_iTimeoutMs)
            QTest::qWait(5);
        return m_iDone > 0;
    }

    void hand(QAuthenticator *p_pAuthenticator)
    {
        // With no user, the authenticator is left as the engine gave it; the tests use this to
        // make authentication fail.
        if (m_qsUser.isEmpty())
            return;
        p_pAuthenticator->setUser(m_qsUser);
        p_pAuthenticator->setPassword(m_qsPassword);
    }

    // Read from in the readyRead handler. The recorder does not delete it.
    QHttp *m_pHttp;
    QString m_qsUser;
    QString m_qsPassword;
    QList<int> m_started;
    QList<int> m_finished;
    // One entry per requestFinished, true where that request ended in error.
    QList<bool> m_finishedErrors;
    int m_iDone = 0;
    // Error flag of the most recent done.
    bool m_bDoneError = false;
    QList<int> m_statuses;
    QByteArray m_qbaBody;
    // Every state the engine announced, in order.
    QList<int> m_states;
    int m_iAsked = 0;
    int m_iProxyAsked = 0;
};

// A device that takes only part of what it is given.
class ShortWriteDevice : public QIODevice
{
public:
    // Opened at construction, so the engine can write to it at once.
    ShortWriteDevice() { open(QIODevice::WriteOnly); }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    // Accepts one byte less than offered when more than one byte is offered, for example 9 of 10.
    // A lone byte is taken whole.
    qint64 writeData(const char *, qint64 p_iSize) override { return p_iSize > 1 ? p_iSize - 1 : p_iSize; }
};

// A body device whose size promises more than it delivers.
class LyingBody : public QIODevice
{
public:
    LyingBody() { open(QIODevice::ReadOnly); }
    // Claims 10000 bytes, far more than readData delivers.
    qint64 size() const override { return 10000; }

protected:
    qint64 readData(char *p_pData, qint64 p_iMax) override
    {
        // Delivers 'x' only up to position 100. At pos 60 with room for 4096 it returns 40, and
        // from 100 on it returns 0, so the reader gets far less than size() promised.
        const qint64 n = qMin<qint64>(p_iMax, 100 - pos());
        memset(p_pData, 'x', size_t(qMax<qint64>(n, 0)));
        return qMax<qint64>(n, 0);
    }
    qint64 writeData(const char *, qint64) override { return -1; }
};

// Chunk sizes are hex: 1a is 26, the alphabet, followed by a chunk extension after the semicolon;
// then 5 for "hello"; then the last chunk, 0, carries a trailer line. The head ends at offset 47.
const QByteArray s_qbaChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n"
                                "5\r\nhello\r\n"
                                "0\r\nX-Trailer: one\r\n\r\n";

} // namespace

class TestQHttp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void metaObjectOrder();
    void readBuffer();
    void nullPointerRead();

    void responses_data();
    void responses();
    void chunkedSplitPoints();
    void bodilessKeepsConnection_data();
    void bodilessKeepsConnection();
    void continueAfterHead();

    void connectionFailures_data();
    void connectionFailures();
    void reconnectWhileSending();

    void resendAfter401_data();
    void resendAfter401();
    void unchangedAuthenticator_data();
    void unchangedAuthenticator();
    void boundedRounds();
    void refusedCredentials();
    void bodyDeviceResent();
    void sequentialBodyNotResent_data();
    void sequentialBodyNotResent();
    void sequentialBodyChunked();
    void deviceReadFailure();
    void continueHoldBack_data();
    void continueHoldBack();
    void challengeWhileHeldBack();
    void credentialsStayWithTheirTarget();

    void shortWritingDevice();
    void abort();
    void strayFinish();
    void largeBodies();
    void throughCachingProxy();
    void tls_data();
    void tls();

private:
    QByteArray bodyOf(QHttp &p_http, const QString &p_qsMethod = QStringLiteral("GET"));

    ScriptPeer m_peer;
    QTemporaryDir m_dir;
    Peers::PeerProcess m_tlsServer;
    quint16 m_iTlsPort = 0;
};

void TestQHttp::initTestCase()
{
    // The scripted peer listens on a local port that most tests use.
    QVERIFY(m_peer.listen());
    QVERIFY(m_dir.isValid());
    QProcess openssl;
    openssl.setWorkingDirectory(m_dir.path());
    // Creates a self-signed EC certificate for localhost in m_dir. The engine does not accept it,
    // so the TLS tests see sslErrors.
    openssl.start(QStringLiteral("openssl"),
                  { "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    "key.pem", "-out", "cert.pem", "-days", "2", "-subj", "/CN=localhost" });
    QVERIFY(openssl.waitForFinished(30000) && openssl.exitCode() == 0);
    m_iTlsPort = TestSupport::freePort();
    QVERIFY(m_tlsServer.start(QStringLiteral("openssl"),
                              { "s_server", "-accept", QStringLiteral("127.0.0.1:%1").arg(m_iTlsPort), "-cert",
                                m_dir.filePath("cert.pem"), "-key", m_dir.filePath("key.pem"), "-www" },
                              QStringLiteral("ACCEPT")));
}

void TestQHttp::init()
{
    // Drops the exchanges, records and connection count left by the previous test.
    m_peer.reset();
}

void TestQHttp::metaObjectOrder()
{
    // Signals come first in declaration order, then the slots, including the private ones;
    // strayFinish calls one of those by name.
    const QStringList expected {
        "stateChanged(int)",
        "responseHeaderReceived(QHttpResponseHeader)",
        "readyRead(QHttpResponseHeader)",
        "dataSendProgress(int,int)",
        "dataReadProgress(int,int)",
        "requestStarted(int)",
        "requestFinished(int,bool)",
        "done(bool)",
        "proxyAuthenticationRequired(QNetworkProxy,QAuthenticator*)",
        "authenticationRequired(QString,ushort,QAuthenticator*)",
        "sslErrors(QList<QSslError>)",
        "abort()",
        "ignoreSslErrors()",
        "_q_startNextRequest()",
        "_q_slotReadyRead()",
        "_q_slotConnected()",
        "_q_slotError(QAbstractSocket::SocketError)",
        "_q_slotClosed()",
        "_q_slotBytesWritten(qlonglong)",
        "_q_slotEncryptedBytesWritten(qlonglong)",
        "_q_slotDoFinished()",
        "_q_slotSendRequest()",
        "_q_continuePost()",
    };
    const QMetaObject &meta = QHttp::staticMetaObject;
    // Only the methods QHttp declares itself are counted, after those of its base classes: 23
    // entries.
    QCOMPARE(meta.methodCount() - meta.methodOffset(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        const QMetaMethod method = meta.method(meta.methodOffset() + i);
        QCOMPARE(QString::fromLatin1(method.methodSignature()), expected.at(i));
        // The first 11 entries, indices 0 to 10 (stateChanged through sslErrors), are signals, and
        // the rest are slots.
        QCOMPARE(method.methodType(), i <= 10 ? QMetaMethod::Signal : QMetaMethod::Slot);
    }
}

void TestQHttp::readBuffer()
{
    // Through the engine: a body in many small pieces comes out whole, in any read sizes.
    QByteArray qbaBody;
    // The body "0,1,...,11999," is 60890 bytes. It is sent below in 62 pieces of up to 997 bytes,
    // with a 2 ms pause after each.
    for (int i = 0; i < 12000; ++i)
        qbaBody += QByteArray::number(i) + ',';
    Exchange exchange;
    exchange.send("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(qbaBody.size()) + "\r\n\r\n");
    for (int i = 0; i < qbaBody.size(); i += 997)
        exchange.send(qbaBody.mid(i, 997)).pause(2);
    m_peer.add(exchange);

    QHttp http;
    http.setHost(QStringLiteral("127.0.0.1"), m_peer.port());
    QByteArray qbaRead;
    int iStep = 1;
    QObject::connect(&http, &QHttp::readyRead, [&] {
        // Take less than there is, so that blocks stay behind between arrivals.
        QByteArray qbaChunk(int(qMin<qint64>(http.bytesAvailable(), iStep)), '\0');
        QCOMPARE(http.read(qbaChunk.data(), qbaChunk.size()), qint64(qbaChunk.size()));
        qbaRead += qbaChunk;
        // Read sizes run 1, 4, 13, 40, 121 and onward, and stay between 1 and 5003.
        iStep = iStep * 3 % 5003 + 1;
    });
    QSignalSpy done(&http, &QHttp::done);
    http.get(QStringLiteral("/"));
    QVERIFY(done.wait(10000));
    QCOMPARE(done.first().first().toBool(), false);
    // Bytes the readyRead handler left behind are drained after done, in pieces of up to 777
    // bytes.
    while (http.bytesAvailable() > 0) {
        QByteArray qbaChunk(int(qMin<qint64>(http.bytesAvailable(), 777)), '\0');
        QCOMPARE(http.read(qbaChunk.data(), qbaChunk.size()), qint64(qbaChunk.size()));
        qbaRead += qbaChunk;
    }
    QCOMPARE(qbaRead.size(), qbaBody.size());
    QCOMPARE(qbaRead, qbaBody);
    char ch;
    // Once the buffer is drained, a read returns 0, not -1.
    QCOMPARE(http.read(&ch, 1), qint64(0));
}

void TestQHttp::nullPointerRead()
{
    QHttp http;
    QTest::ignoreMessage(QtWarningMsg, "QHttp::read: Null pointer error");
    // A null buffer with a size is refused with -1 and a warning. With size 0 the call returns 0.
    QCOMPARE(http.read(nullptr, 5), qint64(-1));
    QCOMPARE(http.read(nullptr, 0), qint64(0));
}

QByteArray TestQHttp::bodyOf(QHttp &p_http, const QString &p_qsMethod)
{
    // The recorder lives only for this call, so its connections end with it.
    Recorder recorder(&p_http);
    QHttpRequestHeader head(p_qsMethod, QStringLiteral("/"));
    // The request head is built by hand, so the Host field has to be set here.
    head.setValue(QStringLiteral("Host"), QStringLiteral("127.0.0.1"));
    p_http.request(head);
    // Failures come back as text, so a QCOMPARE of the result shows what went wrong.
    if (!recorder.waitDone())
        return "(not done)";
    return recorder.m_bDoneError ? "(error) " + p_http.errorString().toLatin1() : recorder.m_qbaBody;
}

void TestQHttp::responses_data()
{
    QTest::addColumn<Exchanges>("exchanges");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("errorText");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<IntList>("statuses");

    // The error column is compared with the numeric QHttp::error() value; 0 means the request
    // succeeded.
    const QString qsChunked = QStringLiteral("Invalid HTTP chunked body");
    const QString qsLength = QStringLiteral("Wrong content length");
    const QString qsUnexpected = QStringLiteral("Server closed connection unexpectedly");
    // An exchange that only sends its data. thenClose also closes the connection afterwards, which
    // is the only way a body without a length can end.
    const auto one = [](const QByteArray &p_qbaData) { return Exchanges { Exchange().send(p_qbaData) }; };
    const auto thenClose = [](const QByteArray &p_qbaData) { return Exchanges { Exchange().send(p_qbaData).close() }; };
    const QByteArray qbaChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

    QTest::newRow("fixed length") << one(ok("hello")) << 0 << "Unknown error" << QByteArray("hello") << IntList { 200 };
    QTest::newRow("empty fixed length") << one(ok("")) << 0 << "Unknown error" << QByteArray() << IntList { 200 };
    // No length and no chunking: the body runs until the peer closes.
    QTest::newRow("until close") << thenClose("HTTP/1.1 200 OK\r\n\r\nall of it") << 0 << "Unknown error"
                                 << QByteArray("all of it") << IntList { 200 };
    QTest::newRow("until close in pieces")
            << Exchanges { Exchange().send("HTTP/1.0 200 OK\r\n\r\nfirst ").pause(30).send("second").pause(30).close() }
            << 0 << "Unknown error" << QByteArray("first second") << IntList { 200 };
    QTest::newRow("connection close after a fixed length")
            << one("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc") << 0 << "Unknown error"
            << QByteArray("abc") << IntList { 200 };
    QTest::newRow("chunked with extension and trailer") << one(s_qbaChunked) << 0 << "Unknown error"
                                                        << QByteArray("abcdefghijklmnopqrstuvwxyzhello") << IntList { 200 };
    QTest::newRow("chunk size with blanks") << one(qbaChunkedHead + "  3 \r\nabc\r\n0\r\n\r\n") << 0 << "Unknown error"
                                            << QByteArray("abc") << IntList { 200 };
    QTest::newRow("chunk size LF only") << one(qbaChunkedHead + "3\nabc\r\n0\n\n") << 0 << "Unknown error"
                                        << QByteArray("abc") << IntList { 200 };
    // Malformed chunk sizes follow: letters, a sign, a 0x prefix, an empty line, and 80000000,
    // which is above the largest signed 32-bit value.
    QTest::newRow("chunk size zz") << one(qbaChunkedHead + "zz\r\n") << 6 << qsChunked << QByteArray() << IntList { 200 };
    QTest::newRow("negative chunk size") << one(qbaChunkedHead + "-5\r\nhello\r\n") << 6 << qsChunked << QByteArray()
                                         << IntList { 200 };
    QTest::newRow("chunk size 0x5") << one(qbaChunkedHead + "0x5\r\nhello\r\n") << 6 << qsChunked << QByteArray()
                                    << IntList { 200 };
    QTest::newRow("chunk size beyond 32 bits") << one(qbaChunkedHead + "80000000\r\n") << 6 << qsChunked << QByteArray()
                                               << IntList { 200 };
    QTest::newRow("empty chunk size") << one(qbaChunkedHead + "\r\n") << 6 << qsChunked << QByteArray() << IntList { 200 };
    // After 3 bytes the chunk must end with CR LF, but XY stands there instead.
    QTest::newRow("chunk without CR LF") << one(qbaChunkedHead + "3\r\nabcXY0\r\n\r\n") << 6 << qsChunked << QByteArray()
                                         << IntList { 200 };
    // Rows cut off by a close keep the part of the body that arrived before the close.
    QTest::newRow("chunked body cut by close") << thenClose(qbaChunkedHead + "5\r\nhel") << 6 << qsLength << QByteArray("hel")
                                               << IntList { 200 };
    QTest::newRow("trailer cut by close") << thenClose(qbaChunkedHead + "2\r\nhi\r\n0\r\nX-T: 1\r\n") << 6 << qsLength
                                          << QByteArray("hi") << IntList { 200 };
    QTest::newRow("fixed length cut by close") << thenClose("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc") << 6
                                               << qsLength << QByteArray("abc") << IntList { 200 };
    // A head cut short fails before any status is reported, so the statuses list is empty.
    QTest::newRow("head cut by close") << thenClose("HTTP/1.1 200 OK\r\nContent-Le") << 4 << qsUnexpected << QByteArray()
                                       << IntList {};
    QTest::newRow("invalid head") << one("HTTP/1.1 abc\r\n\r\n") << 5 << "Invalid HTTP response header" << QByteArray()
                                  << IntList {};
    // A NUL inside a field value makes the whole head invalid, so none of the body is delivered.
    QTest::newRow("NUL before the length")
            << one(QByteArray("HTTP/1.1 200 OK\r\nX-A: ") + '\0' + "\r\nContent-Length: 5\r\n\r\nhelloEXTRA") << 5
            << "Invalid HTTP response header" << QByteArray() << IntList {};
    QTest::newRow("white space before the colon") << one("HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\nhello") << 5
                                                  << "Invalid HTTP response header" << QByteArray() << IntList {};
    // A head of 1100 * 1024 = 1126400 bytes with no end goes past the limit named in the warning
    // that responses() expects.
    QTest::newRow("head without end") << one("HTTP/1.1 200 OK\r\nX-Long: " + QByteArray(1100 * 1024, 'a')) << 5
                                      << "Invalid HTTP response header" << QByteArray() << IntList {};
    // A 100 response is skipped whether it arrives together with the final response, alone, or
    // with part of the next head; only the 200 is reported.
    QTest::newRow("100 then 200 at once") << one("HTTP/1.1 100 Continue\r\n\r\n" + ok("hello")) << 0 << "Unknown error"
                                          << QByteArray("hello") << IntList { 200 };
    QTest::newRow("100 alone, then 200")
            << Exchanges { Exchange().send("HTTP/1.1 100 Continue\r\n\r\n").pause(30).send(ok("later")) } << 0
            << "Unknown error" << QByteArray("later") << IntList { 200 };
    QTest::newRow("100 and head together, body later")
            << Exchanges { Exchange()
                                   .send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirst")
                                   .pause(30)
                                   .send("-next") }
            << 0 << "Unknown error" << QByteArray("first-next") << IntList { 200 };
    QTest::newRow("100, part of the head, rest later")
            << Exchanges { Exchange()
                                   .send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-")
                                   .pause(30)
                                   .send("Length: 4\r\n\r\nrest") }
            << 0 << "Unknown error" << QByteArray("rest") << IntList { 200 };
    // A 102 is taken as the final response, body and all.
    QTest::newRow("102 read as final") << one("HTTP/1.1 102 Processing\r\nContent-Length: 2\r\n\r\nok") << 0
                                       << "Unknown error" << QByteArray("ok") << IntList { 102 };
    // Negotiate is a challenge the engine cannot answer.
    QTest::newRow("unknown authentication method") << one(challenge401("Negotiate")) << 8
                                                   << "Unknown authentication method" << QByteArray() << IntList {};
}

void TestQHttp::responses()
{
    QFETCH(Exchanges, exchanges);
    QFETCH(int, error);
    QFETCH(QString, errorText);
    QFETCH(QByteArray, body);
    QFETCH(IntList, statuses);

    for (const Exchange &exchange : exchanges)
        m_peer.add(exchange);
    // Only this row expects the head-size warning.
    if (QByteArray(QTest::currentDataTag()) == "head without end")
        QTest::ignoreMessage(QtWarningMsg, "QHttpPrivate::readHead: response head larger than 1048576 bytes");
    QHttp http;
    http.setHost(QStringLiteral("127.0.0.1"), m_peer.port());
    Recorder recorder(&http);
    const int iId = http.get(QStringLiteral("/path"));
    QVERIFY(recorder.waitDone());
    QCOMPARE(recorder.m_started, IntList { iId });
    QCOMPARE(recorder.m_finished, IntList { iId });
    // The requestFinished error flag and done's flag must both match whether an error is expected.
    QCOMPARE(recorder.m_finishedErrors, QList<bool> { error != 0 });
    QCOMPARE(recorder.m_bDoneError, error != 0);
    QCOMPARE(int(http.error()), error);
    QCOMPARE(http.errorString(), errorText);
    QCOMPARE(recorder.m_qbaBody, body);
    QCOMPARE(recorder.m_statuses, statuses);
    // Each row sends exactly one request to the peer.
    QCOMPARE(m_peer.records().size(), 1);
}

void TestQHttp::chunkedSplitPoints()
{
    const QByteArray qbaExpected = "abcdefghijklmnopqrstuvwxyzhello";
    // 47, the first byte after the head, so every split falls inside the chunked body or the
    // trailer.
    const int iBodyStart = s_qbaChunked.indexOf("\r\n\r\n") + 4;
    QHttp http;
    http.setHost(QStringLiteral("127.0.0.1"), m_peer.port());
    // Every split point from the first size line to the trailer's last byte.
    for (int iSplit = iBodyStart; iSplit < s_qbaChunked.size(); ++iSplit) {
        // Sends up to the split, pauses 15 ms so the two parts arrive separately, then sends the
        // rest.
        m_peer.add(Exchange().send(s_qbaChunked.left(iSplit)).pause(15).send(s_qbaChunked.mid(iSplit)));
        QCOMPARE(bodyOf(http), qbaExpected);
    }
    // And one byte at a time.
    Exchange bytewise;
    for (const char c : s_qbaChunked)
        bytewise.send(QByteArray(1, c)).pause(1);
    m_peer.add(bytewise);
    QCOMPARE(bodyOf(http), qbaExpected);
    // All of them ran over one kept-open connection: nothing of a response was left behind.
    QCOMPARE(m_peer.connections(), 1);
}

void TestQHttp::bodilessKeepsConnection_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("status");

    // HEAD responses and statuses 204, 205 and 304 carry no body, whatever Content-Length says.
    QTest::newRow("HEAD") << "HEAD" << 200;
    QTest::newRow("204") << "GET" << 204;
    QTest::newRow("205") << "GET" << 205;
    QTest::newRow("304") << "GET" << 304;
}

void TestQHttp::bodilessKeepsConnection()
{
    QFETCH(QString, method);
    QFETCH(int, status);

    // The length field announces a body that is not there; the next response follows at once.
    m_peer.add(Exchange().send("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: 100\r\n\r\n"));
    m_peer.add(Exchange().send(ok("next")));
    QHttp http;
    http.setHost(QStringLiteral("127.0.0.1"), m_peer.port());
    // Nothing is read as body, so the next response is not swallowed.
    QCOMPARE(bodyOf(http, method), QByteArray());
    QCOMPARE(bodyOf(http), QByteArray("next"));
    QCOMPARE(m_peer.connections(), 1);
}

void TestQHttp::continueAfterHead()
{
    // The state goes back silently after a skipped 100 and is announced again for the final head.
    m_peer.add(Exchange().send("HTTP/1.1 100 Continue\r\n\r\n").pause(50).send(ok("x")));
    QHttp http;
    http.setHost(QStringLiteral("127.0.0.1"), m_peer.port());
    Recorder recorder(&http);
    http.get(QStringLiteral("/"));
    QVERIFY(recorder.waitDone());
    // Reading appears twice: once for the 100, and once more for the final head after the state
    // went back.
    QCOMPARE(recorder.m_states, (IntList { QHttp::Connecting, QHttp::Sending, QHttp::Reading, QHttp::Reading,
                                           QHttp::Connected }));
}

void TestQHttp::connectionFailures_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("errorText");

    // A free port has no listener, so the connection is refused.
    QTest::newRow("refused") << "127.0.0.1" << int(QHttp::ConnectionRefused) << "Connection refused (or timed out)";
    // A name under .invalid never resolves.
    QTest::newRow("host not found") << "no-such-host.invalid" << int(QHttp::HostNotFound)
                                    << "Host no-such-host.invalid not found";
    // A null host means setHost is never called.
    QTest::newRow("no host") << QString() << int(QHttp::UnknownError) << "No server set to connect to";
}

void TestQHttp::connectionFailures()
{
    QFETCH(QString, host);
    QFETCH(int, error);
    QFETCH(QString, errorText);

    QHttp http;
    if (!host.isNull())
        http.setHost(host, TestSupport::freePort());
    Recorder recorder(&http);
    const int iFirst = http.get(QStringLiteral("/"));
    http.get(QStringLiteral("/dropped"));
    // A longer timeout allows for name lookup.
    QVERIFY(recorder.waitDone(20000));
    // After an error the whole queue is dropped; the second request never started.
    QCOMPARE(recorder.m_started, IntList { iFirst });
    QCOMPARE(recorder.m_finished, IntList { iFirst });
    QCOMPARE(recorder.m_iDone, 1);
    QVERIFY(recorder.m_bDoneError);
    QCOMPARE(int(http.error()), error);
    QCOMPARE(http.errorString(), errorText);
    // The state settles after done, so it is polled.
    QTRY_COMPARE(http.state(), QHttp::Unconnected);
}

void TestQHttp::reconnectWhileSending()
{
    // The peer closes twice while the request is being sent; the third connection answers.
    m_peer.add(Exchange().close());
    m_peer.add(Exchange().close());
    m_peer.add(Exchange().awaitBody().send(ok("third")));
    QHttp http;
    http.setHost(QStringLiteral("127.0.0.1"), m_peer.port());
    Recorder recorder(&http);
    QBuffer body;
    body.setData("the body");
    body.open(QIODevice::ReadOnly);
    http.post(QStringLiteral("/upload"), &body);
    QVERIFY(recorder.waitDone());
    QVERIFY2(!recorder.m_bDoneError, qPrintable(http.errorString()));
    QCOMPARE(recorder.m_qbaBody, QByteArray("third"));
    // One record per connection: the body was sent again each time and arrived whole on the third.
    QCOMPARE(m_peer.records().size(), 3);
    QCOMPARE(m_peer.records().last().qbaBody, QByteArray("the body"));

    // A third close ends the request.
    m_peer.reset();
    // Three closes in a row: after two reconnects, the third close ends the request with
    // UnexpectedClose.
    for (int i = 0; i < 3; ++i)
        m_peer.add(Exchange().close());
    Recorder again(&http);
    http.post(QStringLiteral("/upload"), QByteArray("x"));
    QVERIFY(again.waitDone());
    QVERIFY(again.m_bDoneError);
    QCOMPARE(int(http.error()), int(QHttp::UnexpectedClose));
}

void TestQHttp::resendAfter401_data()
{
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<int>("connections");

    // A kept-open 401 is answered on the same connection once its body is read. With either close
    // field the engine reconnects, which gives 2 connections.
    QTest::newRow("kept open: body read and dropped") << QByteArray() << 1;
    QTest::newRow("connection: close") << QByteArray("Connection: close\r\n") << 2;
    QTest::newRow("proxy-connection: close") << QByteArray("Proxy-Connection: close\r\n") << 2;
}

void TestQHttp::resendAfter401()
{
    QFETCH(QByteArray, extra);
    QFETCH(int, connections);

    Exchange first;
    first.send(challenge401("Basic realm=\"r\"", extra));
    // With a close field, the peer also closes after sending the challenge.
    if (!extra.isEmpty())
        first.close();
    m_peer.add(first);
    m_peer.add(Exchange().send(ok("granted")));
    QHttp http;
    http.setHost(QStringLiteral("127.0.0.1"), m_peer.port());
    {
        Recorder recorder(&http, QStringLiteral("Aladdin"), QStringLiteral("open sesame"));
        const int iId = http.get(QStringLiteral("/secret"));
        QVERIFY(recorder.waitDone());
        QVERIFY2(!recorder.m_bDoneError, qPrintable(http.errorString()));
        // One request id for both rounds; the 401 is not reported as a response.
        QCOMPARE(recorder.m_finished, IntList { iId });
        QCOMPARE(recorder.m_statuses, IntList { 200 });
        QCOMPARE(recorder.m_qbaBody, QByteArray("granted"));
        // The handler is asked once, and the second round is not reported as a separate request.
        QCOMPARE(recorder.m_iAsked, 1);
    }
    const QList<ScriptPeer::Record> records = m_peer.records();
    QCOMPARE(records.size(), 2);
    // The first request went out without credentials and the second with them.
    QVERIFY(ScriptPeer::field(records.at(0).qbaHead, "authorization").isNull());
    QCOMPARE(ScriptPeer::field(records.at(1).qbaHead, "authorization"), QByteArray("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="));
    QCOMPARE(m_peer.connections(), connections);

    // The next request answers at once, without a challenge.
    m_peer.add(Exchange().send(ok("again")));
    // Credentials from the last round go out with the next request before any challenge arrives.
    QCOMPARE(bodyOf(http), QByteArray("again"));
    QCOMPARE(ScriptPeer::field(m_peer.records().last().qbaHead, "authorization"),
             QByteArray("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="));
}

void TestQHttp::unchangedAuthenticator_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("errorText");

    // The error names the side that asked: the server for 401, the proxy for 407.
    QTest::newRow("401") << 401 << int(QHttp::AuthenticationRequiredError) << "Authentication required";
    QTest::newRow("407") << 407 << int(QHttp::ProxyAuthenticationRequiredError) << "Proxy authentication required";
}

void TestQHttp::unchangedAuthenticator()
{
    QFETCH(int, status);
    QFETCH(int, error);
    QFETCH(QString, errorText);

    // A 407 carries its challenge in Proxy-Authenticate.
    const QByteArray qbaField = status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate";
    m_peer.add(Exchange().send("HTTP/1.1 " + QByteArray::number(status) + " No\r\n" + qbaField
                               + ": Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n"));
    QHttp http;
    http.setHost(QStringLiteral("127.0.0.1"), m_peer.port());
    Recorder recorder(&http);
    http.get(QStringLiteral("/"));
    QVERIFY(recorder.waitDone());
    // Only the matching handler is asked, and only once. With no user given, the authenticator
    // stays unchanged and the engine gives up instead of retrying.
    QCOMPARE(recorder.m_iAsked + recorder.m_iProxyAsked, 1);
    QCOMPARE(status == 407 ? recorder.m_iProxyAsked : recorder.m_iAsked, 1);
    QVERIFY(recorder.m_bDoneError);
    QCOMPARE(int(http.error()), error);
    QCOMPARE(http.errorString(), errorText);
}

void TestQHttp::boundedRounds()
{
    // A server that calls every nonce stale would be answered for ever.
    for (int i = 0; i < 10; ++i)
        m_peer.add(Exchange().send(challenge401("Digest realm=\"r\", nonce=\"n" + QByteArray::number(i)
                                                + "\", stale=true")));
    QHttp http;
    http.setHost(QStringLiteral("127.0.0.1"), m_peer.port());
    Recorder recorder(&http, QStringLiteral("u"), QStringLiteral("p"));
    http.get(QStringLiteral("/"));
    QVERIFY(recorder.waitDone());
    QVERIFY(recorder.m_bDoneError);
    QCOMPARE(int(http.error()), int(QHttp::AuthenticationRequiredError));
    QCOMPARE(http.errorString(), QStringLiteral("Authentication required"));
    // Ten stale challenges are queued but only 6 requests arrive: the engine stops after that many
    // rounds and ends with AuthenticationRequiredError.
    QCOMPARE(m_peer.records().size(), 6);
}

void TestQHttp::refusedCredentials()
{
    // A control character in the user name would have to go into the answer's quoted value. (One in
    // the challenge makes the response head invalid before any credentials are asked for.)
    m_peer.add(Exchange().send(challenge401("Digest realm=\"a\", nonce=\"n\"")));
    QHttp http;
    http.setHost(QStringLiteral("127.0.0.1"), m_peer.port());
    // The user name contains the control character \x01.
    Recorder recorder(&http, QStringLiteral("u\x01"), QStringLiteral("p"));
    http.get(QStringLiteral("/"));
    // The refusal is logged as a warning that mentions the control character.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("control character"));
    QVERIFY(recorder.waitDone());
    QCOMPARE(recorder.m_iAsked, 1);
    QVERIFY(recorder.m_bDoneError);
    QCOMPARE(int(http.error()), int(QHttp::AuthenticationRequiredError));
    QCOMPARE(http.errorString(), QStringLiteral("Authentication required"));
    // Only the challenged request reached the peer; no answer was sent with the refused name.
    QCOMPARE(m_peer.records().size(), 1);
}

void TestQHttp::bodyDeviceResent()
{
    // Both exchanges wait for the full body, so each round's body is recorded.
    m_peer.add(Exchange().awaitBody().send(challenge401("Basic realm=\"r\"")));
    m_peer.add(Exchange().awaitBody().send(ok("stored")));
    QHttp http;
    http.setHost(QStringLiteral("127.0.0.1"), m_peer.port());
    Recorder recorder(&http, QStringLiteral("u"), QStringLiteral("p"));
    QBuffer body;
    // 10000 bytes plus "end" makes 10003, the length checked below on the second round.
    body.setData(QByteArray(10000, 'd') + "end");
    body.open(QIODevice::ReadOnly);
    http.post(QStringLiteral("/upload"), &body);
    QVERIFY(recorder.waitDone());
    QVERIFY2(!recorder.m_bDoneError, qPrintable(http.errorString()));
    const QList<ScriptPeer::Record> records = m_peer.records();
    QCOMPARE(records.size(), 2);
    // The QBuffer is read again from the start for the resend, so both records hold the same body.
    QCOMPARE(records.at(0).qbaBody, body.data());
    QCOMPARE(records.at(1).qbaBody, body.data());
    QCOMPARE(ScriptPeer::field(records.at(1).qbaHead, "content-length"), QByteArray("10003"));
}

// However the challenge comes (after the body, before it, with the connection closing, from the
// proxy), the request ends with one error and the engine is ready for the next one.
void TestQHttp::sequentialBodyNotResent_data()
{
    QTest::addColumn<Exchanges>("exchanges");
    QTest::addColumn<bool>("proxy");

    const QByteArray basic = "Basic realm=\"r\"";
    // In the "before the body" row, early() lets the peer answer without waiting for the body.
    QTest::newRow("401 after the body") << Exchanges { Exchange().awaitBody().send(challenge401(basic)) } << false;
    QTest::newRow("401 before the body") << Exchanges { Exchange().early().send(challenge401(basic)) } << false;
    QTest::newRow("401, connection: close")
            << Exchanges { Exchange().awaitBody().send(challenge401(basic, "Connection: close\r\n")).close() }
            << false;
    // The 407 row sends the request through a proxy, which is the same peer.
    QTest::newRow("407 after the body")
            << Exchanges { Exchange().awaitBody().send("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                                       "Proxy-Authenticate: " + basic + "\r\nContent-Length: 0\r\n\r\n") }
            << true;
}

void TestQHttp::sequentialBodyNotResent()
{
    QFETCH(Exchanges, exchanges);
    QFETCH(bool, proxy);

    for (const Exchange &exchange : exchanges)
        m_peer.add(exchange);
    QHttp http;
    http.setHost(QStringLiteral("127.0.0.1"), m_peer.port());
    if (proxy)
        http.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), m_peer.port()));
    {
        Recorder recorder(&http, QStringLiteral("u"), QStringLiteral("p"));
        // A body the engine cannot send a second time, holding the 9 bytes of "once only" to match
        // the Content-Length set below.
        SequentialBody body("once only");
        QHttpRequestHeader head(QStringLiteral("PUT"), QStringLiteral("/x"));
        head.setContentLength(9);
        http.request(head, &body);
        // Instead of resending, the engine warns that the body cannot be sent again.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot be sent again"));
        QVERIFY(recorder.waitDone());
        // No second request went out: one record, one done, one failed request.
        QCOMPARE(m_peer.records().size(), 1);
        QCOMPARE(recorder.m_iDone, 1);
        QCOMPARE(recorder.m_finishedErrors, QList<bool> { true });
        QCOMPARE(int(http.error()), int(QHttp::UnknownError));
        QCOMPARE(http.errorString(), QStringLiteral("The request body cannot be sent again"));
        // The connection is gone: the engine does not stay in Closing.
        QTRY_COMPARE_WITH_TIMEOUT(int(http.state()), int(QHttp::Unconnected), 5000);
        QCOMPARE(recorder.m_states.last(), int(QHttp::Unconnected));
    }
    // The engine is usable again afterwards.
    m_peer.add(Exchange().send(ok("next")));
    QCOMPARE(bodyOf(http), QByteArray("next"));
}

// A body device of unknown length goes out chunked, so that a server never takes the body for
// requests of its own.
void TestQHttp::sequentialBodyChunked()
{
    // HttpSocketServer parses real requests, so a body misread as a request would show up as a
    // second entry in server.requests.
    HttpSocketServer server;
    QVERIFY(server.listenTcp());
    QHttp http;
    http.setHost(QStringLiteral("127.0.0.1"), server.port());
    Recorder recorder(&http);
    // The body starts with a complete request head.
    const QByteArray qbaBody = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n" + QByteArray(10000, 'b');
    SequentialBody body(qbaBody);
    http.post(QStringLiteral("/upload"), &body);
    QVERIFY(recorder.waitDone());
    QVERIFY(!recorder.m_bDoneError);
    QCOMPARE(recorder.m_statuses, IntList { 200 });
    // Exactly one request arrived, to /upload, sent chunked, with its body intact.
    QCOMPARE(server.requests.size(), 1);
    QCOMPARE(server.requests.first().head.path(), QStringLiteral("/upload"));
    QCOMPARE(server.requests.first().head.value(QStringLiteral("transfer-encoding")), QStringLiteral("chunked"));
    QCOMPARE(server.requests.first().body, qbaBody);
}

void TestQHttp::deviceReadFailure()
{
    // The peer answers early but waits 2000 ms first, so the device failure ends the request
    // before that.
    m_peer.add(Exchange().early().pause(2000).send(ok("never")));
    QHttp http;
    http.setHost(QStringLiteral("127.0.0.1"), m_peer.port());
    Recorder recorder(&http);
    LyingBody body;
    // LyingBody gives 100 of the 10000 bytes it claims, and the engine reports the shortfall.
    QTest::ignoreMessage(QtWarningMsg, "Could not read enough bytes from the device");
    http.post(QStringLiteral("/x"), &body);
    QVERIFY(recorder.waitDone());
    QVERIFY(recorder.m_bDoneError);
    QCOMPARE(http.errorString(), QStringLiteral("Could not read enough bytes from the device"));
}

void TestQHttp::continueHoldBack_data()
{
    QTest::addColumn<bool>("serverContinues");
    QTest::addColumn<int>("leastMs");

    QTest::newRow("100 releases the body") << true << 0;
    // Without a 100, the body goes out after about 2 s; the 1900 ms bound allows 100 ms of slack.
    QTest::newRow("after 2 s without 100") << false << 1900;
}

void TestQHttp::continueHoldBack()
{
    QFETCH(bool, serverContinues);
    QFETCH(int, leastMs);

    Exchange exchange;
    // The exchange reads only the head, sends 100 if asked to, then waits for the body.
    exchange.early();
    if (serverContinues)
        exchange.send("HTTP/1.1 100 Continue\r\n\r\n");
    exchange.awaitBody().send(ok("done"));
    m_peer.add(exchange);
    QHttp http;
    http.setHost(QStringLiteral("127.0.0.1"), m_peer.port());
    Recorder recorder(&http);
    QBuffer body;
    body.setData("held back");
    body.open(QIODevice::ReadOnly);
    QHttpRequestHeader head(QStringLiteral("POST"), QStringLiteral("/"));
    head.setValue(QStringLiteral("Expect"), QStringLiteral("100-Continue"));
    QElapsedTimer timer;
    timer.start();
    http.request(head, &body);
    QVERIFY(recorder.waitDone());
    // Without a 100, at least 1900 ms must pass. With one, the body must not wait for the timeout,
    // so the request must finish in under 1500 ms.
    QVERIFY(timer.elapsed() >= leastMs);
    if (serverContinues)
        QVERIFY(timer.elapsed() < 1500);
    QVERIFY2(!recorder.m_bDoneError, qPrintable(http.errorString()));
    QCOMPARE(m_peer.records().first().qbaBody, QByteArray("held back"));
    QCOMPARE(recorder.m_statuses, IntList { 200 });
    QCOMPARE(recorder.m_qbaBody, QByteArray("done"));
}

void TestQHttp::challengeWhileHeldBack()
{
    // The server refuses the head before the body went out: that connection is given up, so the
    // held-back body cannot land in the next exchange.
    m_peer.add(Exchange().early().send(challenge401("Basic realm=\"r\"")));
    // The second exchange continues properly and receives the body.
    m_peer.add(Exchange().early().send("HTTP/1.1 100 Continue\r\n\r\n").awaitBody().send(ok("in")));
    QHttp http;
    http.setHost(QStringLiteral("127.0.0.1"), m_peer.port());
    Recorder recorder(&http, QStringLiteral("u"), QStringLiteral("p"));
    QBuffer body;
    body.setData("payload");
    body.open(QIODevice::ReadOnly);
    QHttpRequestHeader head(QStringLiteral("POST"), QStringLiteral("/"));
    head.setValue(QStringLiteral("Expect"), QStringLiteral("100-continue"));
    http.request(head, &body);
    QVERIFY(recorder.waitDone());
    QVERIFY2(!recorder.m_bDoneError, qPrintable(http.errorString()));
    // Wait past the continue time: nothing more arrives anywhere.
    QTest::qWait(2300);
    const QList<ScriptPeer::Record> records = m_peer.records();
    QCOMPARE(records.size(), 2);
    // The refused head got no body. The body went out once, on connection 2, with credentials.
    QCOMPARE(records.at(0).qbaBody, QByteArray());
    QCOMPARE(records.at(1).qbaBody, QByteArray("payload"));
    QCOMPARE(records.at(1).iConnection, 2);
    QVERIFY(!ScriptPeer::field(records.at(1).qbaHead, "authorization").isNull());
}

void TestQHttp::credentialsStayWithTheirTarget()
{
    // A second peer on its own port stands in for another server.
    ScriptPeer other;
    QVERIFY(other.listen());
    m_peer.add(Exchange().send(challenge401("Basic realm=\"r\"")));
    m_peer.add(Exchange().send(ok("one")));
    other.add(Exchange().send(ok("two")));
    m_peer.add(Exchange().send(ok("three")));
    QHttp http;
    http.setHost(QStringLiteral("127.0.0.1"), m_peer.port());
    {
        Recorder recorder(&http, QStringLiteral("u"), QStringLiteral("p"));
        http.get(QStringLiteral("/"));
        QVERIFY(recorder.waitDone());
        QCOMPARE(recorder.m_qbaBody, QByteArray("one"));
    }
    // Changing the host drops the credentials, so the other server receives none.
    http.setHost(QStringLiteral("127.0.0.1"), other.port());
    QCOMPARE(bodyOf(http), QByteArray("two"));
    QVERIFY(ScriptPeer::field(other.records().first().qbaHead, "authorization").isNull());
    // Back at the first server the state is gone too: its credentials were not kept.
    http.setHost(QStringLiteral("127.0.0.1"), m_peer.port());
    QCOMPARE(bodyOf(http), QByteArray("three"));
    QVERIFY(ScriptPeer::field(m_peer.records().last().qbaHead, "authorization").isNull());

    // The same for proxies: the peers stand in for two of them.
    m_peer.reset();
    other.reset();
    m_peer.add(Exchange().send("HTTP/1.1 407 Login\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n"));
    m_peer.add(Exchange().send(ok("proxied")));
    other.add(Exchange().send(ok("other proxy")));
    // Origin host with the default port; the request actually goes to the proxy peer.
    http.setHost(QStringLiteral("origin.example"));
    http.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), m_peer.port()));
    {
        Recorder recorder(&http, QStringLiteral("u"), QStringLiteral("p"));
        http.get(QStringLiteral("/"));
        QVERIFY(recorder.waitDone());
        QCOMPARE(recorder.m_qbaBody, QByteArray("proxied"));
        QCOMPARE(recorder.m_iProxyAsked, 1);
    }
    QVERIFY(!ScriptPeer::field(m_peer.records().last().qbaHead, "proxy-authorization").isNull());
    // A different proxy gets no Proxy-Authorization from the first one.
    http.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), other.port()));
    QCOMPARE(bodyOf(http), QByteArray("other proxy"));
    QVERIFY(ScriptPeer::field(other.records().first().qbaHead, "proxy-authorization").isNull());
}

void TestQHttp::shortWritingDevice()
{
    m_peer.add(Exchange().send(ok("0123456789")));
    QHttp http;
    http.setHost(QStringLiteral("127.0.0.1"), m_peer.port());
    Recorder recorder(&http);
    // The response goes into a device that keeps one byte less than it is offered each time.
    ShortWriteDevice device;
    const int iId = http.get(QStringLiteral("/"), &device);
    // This request is queued behind the first and is dropped when the first fails.
    http.get(QStringLiteral("/dropped"));
    QVERIFY(recorder.waitDone());
    QCOMPARE(recorder.m_finished, IntList { iId });
    QCOMPARE(recorder.m_iDone, 1);
    QCOMPARE(int(http.error()), int(QHttp::UnknownError));
    QCOMPARE(http.errorString(), QStringLiteral("Error writing response to device"));
    // Only the first request reached the peer.
    QCOMPARE(m_peer.records().size(), 1);
}

void TestQHttp::abort()
{
    QHttp http;
    http.setHost(QStringLiteral("127.0.0.1"), m_peer.port());
    {
        Recorder idle(&http);
        // Aborting with nothing queued emits no signals at all.
        http.abort();
        QTest::qWait(20);
        QCOMPARE(idle.m_iDone, 0);
        QVERIFY(idle.m_finished.isEmpty());
        QVERIFY(idle.m_states.isEmpty());
    }
    {
        // The peer holds its answer for 3000 ms, so the request is still open when it is aborted.
        m_peer.add(Exchange().pause(3000).send(ok("late")));
        Recorder recorder(&http);
        const int iFirst = http.get(QStringLiteral("/slow"));
        http.get(QStringLiteral("/second"));
        http.get(QStringLiteral("/third"));
        // Aborts only once the first request has reached the peer.
        QTRY_COMPARE(m_peer.records().size(), 1);
        http.abort();
        // Checked right after abort() without waiting: finished and done came during the call, and
        // only for the running request. The two queued requests were dropped without starting.
        QCOMPARE(recorder.m_finished, IntList { iFirst });
        QCOMPARE(recorder.m_finishedErrors, QList<bool> { true });
        QCOMPARE(recorder.m_iDone, 1);
        QVERIFY(recorder.m_bDoneError);
        QCOMPARE(int(http.error()), int(QHttp::Aborted));
        QCOMPARE(http.errorString(), QStringLiteral("Request aborted"));
        QTRY_COMPARE(http.state(), QHttp::Unconnected);
        // 50 ms later there is still only one done, so no late signal follows.
        QTest::qWait(50);
        QCOMPARE(recorder.m_iDone, 1);
        QCOMPARE(recorder.m_started, IntList { iFirst });
    }

    // The engine serves again afterwards.
    m_peer.reset();
    m_peer.add(Exchange().send(ok("fresh")));
    QCOMPARE(bodyOf(http), QByteArray("fresh"));
}

void TestQHttp::strayFinish()
{
    // A finish queued for a request that has ended must not end the one that runs now.
    m_peer.add(Exchange().pause(300).send(ok("whole answer")));
    QHttp http;
    http.setHost(QStringLiteral("127.0.0.1"), m_peer.port());
    Recorder recorder(&http);
    http.get(QStringLiteral("/"));
    QTRY_COMPARE(m_peer.records().size(), 1);
    // Queues a call to the private finishing slot while the request is still waiting for its
    // answer, which is delayed 300 ms.
    QMetaObject::invokeMethod(&http, "_q_slotDoFinished", Qt::QueuedConnection);
    QVERIFY(recorder.waitDone());
    QVERIFY(!recorder.m_bDoneError);
    // The queued finish was ignored: the whole answer arrived without error.
    QCOMPARE(recorder.m_qbaBody, QByteArray("whole answer"));
}

void TestQHttp::largeBodies()
{
    // 307207 bytes, the letters a to z repeated.
    QByteArray qbaUpload(300 * 1024 + 7, Qt::Uninitialized);
    for (int i = 0; i < qbaUpload.size(); ++i)
        qbaUpload[i] = char('a' + i % 26);
    const QByteArray qbaDownload = qbaUpload.toUpper();
    m_peer.add(Exchange().awaitBody().send(ok(qbaDownload)));
    QHttp http;
    http.setHost(QStringLiteral("127.0.0.1"), m_peer.port());
    Recorder recorder(&http);
    QList<QPair<int, int>> sent;
    // Records each send-progress pair (done, total).
    QObject::connect(&http, &QHttp::dataSendProgress, [&](int iDone, int iTotal) { sent.append({ iDone, iTotal }); });
    QBuffer upload(&qbaUpload);
    upload.open(QIODevice::ReadOnly);
    QBuffer download;
    download.open(QIODevice::WriteOnly);
    http.post(QStringLiteral("/big"), &upload, &download);
    QVERIFY(recorder.waitDone());
    QVERIFY2(!recorder.m_bDoneError, qPrintable(http.errorString()));
    QCOMPARE(m_peer.records().first().qbaBody, qbaUpload);
    QCOMPARE(download.data(), qbaDownload);
    // The body went out in pieces of at most 4096 bytes after the head.
    QVERIFY(sent.size() > qbaUpload.size() / 4096);
    // In the last report, done equals total.
    QCOMPARE(sent.last().first, sent.last().second);
    // The gap between consecutive reports is checked from the second report on: each step is at
    // most 4096 bytes.
    for (int i = 2; i < sent.size(); ++i)
        QVERIFY(sent.at(i).first - sent.at(i - 1).first <= 4096);
}

void TestQHttp::throughCachingProxy()
{
    m_peer.add(Exchange().send(ok("via proxy")));
    QHttp http;
    http.setHost(QStringLiteral("origin.example"), 8080);
    http.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), m_peer.port()));
    QCOMPARE(bodyOf(http), QByteArray("via proxy"));
    const QByteArray qbaHead = m_peer.records().first().qbaHead;
    // Through a proxy, the request line carries the absolute URI with host and port.
    QVERIFY2(qbaHead.startsWith("GET http://origin.example:8080/ HTTP/1.1\r\n"), qbaHead.constData());
    // The proxy is asked to keep the connection open.
    QCOMPARE(ScriptPeer::field(qbaHead, "proxy-connection"), QByteArray("keep-alive"));
}

void TestQHttp::tls_data()
{
    QTest::addColumn<bool>("ignoreErrors");

    QTest::newRow("errors ignored") << true;
    QTest::newRow("errors refused") << false;
}

void TestQHttp::tls()
{
    QFETCH(bool, ignoreErrors);

    QHttp http;
    // HTTPS mode on the s_server port.
    http.setHost(QStringLiteral("127.0.0.1"), QHttp::ConnectionModeHttps, m_iTlsPort);
    int iErrors = 0;
    // The self-signed certificate raises errors; ignoring them from inside the handler lets the
    // handshake go on.
    QObject::connect(&http, &QHttp::sslErrors, [&](const QList<QSslError> &p_errors) {
        iErrors += p_errors.size();
        if (ignoreErrors)
            http.ignoreSslErrors();
    });
    const QByteArray qbaBody = bodyOf(http);
    QVERIFY(iErrors > 0);
    if (ignoreErrors) {
        // s_server -www answers with a page about the session.
        QVERIFY2(qbaBody.contains("s_server"), qbaBody.constData());
    } else {
        // Refused certificate errors end the request with this text and UnknownError.
        QCOMPARE(qbaBody, QByteArray("(error) HTTP request failed"));
        QCOMPARE(int(http.error()), int(QHttp::UnknownError));
    }
}

QTEST_GUILESS_MAIN(TestQHttp)
#include "tst_qhttp.moc"
