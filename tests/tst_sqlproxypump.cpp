// The tunnel's data pump: values of every length class both ways between PostgreSQL and the
// driver (md5 on both sides) in every message shape the proxy stand-in can send, with and without
// deflate; a 100 MB value; exact byte counts through an echoing proxy; SCRAM, LISTEN/NOTIFY and a
// database password that PostgreSQL refuses, all through the tunnel.

#include "database.h"
#include "messagelog.h"
#include "sqlproxyclient.h"
#include "sqlproxyclientsocket.h"
#include "sqlproxytunnelsupport.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QtTest>

using TestSupport::MessageLog;
using namespace TunnelTest;

namespace {

// Bytes in a mebibyte, 1048576; the ten-fold row size below is 10485760 bytes and the three-fold
// one is 3145728.
const int s_iMegabyte = 1024 * 1024;

// Fills whole 32-bit words with one fillRange call, then the 0 to 3 leftover bytes one at a time.
// For p_iSize 7, iWords is 1, so bytes 0 to 3 come from fillRange and the loop fills 4 to 6. For
// p_iSize 1, iWords is 0 and only the loop runs.
QByteArray randomBytes(int p_iSize)
{
    // Left uninitialised because every byte is overwritten below.
    QByteArray qbaData(p_iSize, Qt::Uninitialized);
    const int iWords = p_iSize / 4;
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(qbaData.data()), iWords);
    for (int i = iWords * 4; i < p_iSize; ++i)
        qbaData[i] = char(QRandomGenerator::global()->bounded(256));
    return qbaData;
}

// Letters only, as a text column takes them.
QByteArray randomText(int p_iSize)
{
    // The cast to quint8 matters where char is signed: byte -1 becomes 255, and 255 % 26 = 21
    // gives 'v'. Without the cast the remainder could be negative and fall outside 'a'..'z'.
    QByteArray qbaData = randomBytes(p_iSize);
    for (char &c : qbaData)
        c = char('a' + quint8(c) % 26);
    return qbaData;
}

// Lower-case hex, 32 characters, which is the form PostgreSQL's md5() returns, so the server's
// digest compares directly with the local one as text.
QString md5Hex(const QByteArray &p_qbaData)
{
    return QString::fromLatin1(QCryptographicHash::hash(p_qbaData, QCryptographicHash::Md5).toHex());
}

} // namespace

// One ProxyBed is shared by every test. initTestCase starts it once, and init resets the peer
// before each test function and data row, so the settings one row gives with set() never leak into
// the next.
class TestSqlProxyPump : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void postgresValues_data();
    void postgresValues();
    void hundredMegabytes();
    void echoedBytes_data();
    void echoedBytes();
    void lastBytesBeforeTheEnd_data();
    void lastBytesBeforeTheEnd();
    void scramLogin();
    void listenNotify();
    void wrongDatabasePassword();

private:
    ProxyBed m_bed;
};

void TestSqlProxyPump::initTestCase()
{
    // If initTestCase fails, QtTest runs none of the test functions, so everything below can
    // assume the bed is up.
    QVERIFY2(m_bed.start(), qPrintable(m_bed.errorString()));
    // The client singleton must exist, because echoedBytes calls newConnection and moveToPool on
    // it directly.
    QVERIFY(SqlProxyClient::instance());
}

void TestSqlProxyPump::init()
{
    // Clears the settings the previous row passed to set(), so a row with empty settings really
    // gets the peer's defaults.
    QVERIFY(m_bed.peer().reset());
}

void TestSqlProxyPump::postgresValues_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QJsonObject>("settings");

    for (const int iSize : { 1, 125, 126, 65535, 65536, 10 * s_iMegabyte }) {
        QTest::addRow("%d bytes, deflate", iSize) << iSize << QJsonObject();
        QTest::addRow("%d bytes, no deflate", iSize) << iSize << QJsonObject { { "deflate", false } };
    }
    // Every shape row carries 300000 bytes and keeps deflate at the default.
    const int iShaped = 300000;
    const QList<QPair<const char *, QJsonObject>> shapes {
        { "messages cut at random sizes", { { "chunks", QJsonArray { 1, 3000 } } } },
        { "binary messages", { { "opcode", "binary" } } },
        { "fragmented, with pings", { { "fragments", 4 }, { "pings", true } } },
        { "empty messages between", { { "empty", true }, { "chunks", QJsonArray { 500, 9000 } } } },
        { "deflate agreed, sent plain", { { "compress", false } } },
        { "no context takeover", { { "extension_params", ";server_no_context_takeover;client_no_context_takeover" } } },
        { "server window bits 10", { { "extension_params", ";server_max_window_bits=10" } } },
    };
    for (const auto &shape : shapes)
        QTest::newRow(shape.first) << iShaped << shape.second;
}

// Random bytes to PostgreSQL and back: the server's md5 of what it stored, and the bytes read
// back, match what the driver sent.
void TestSqlProxyPump::postgresValues()
{
    QFETCH(int, size);
    QFETCH(QJsonObject, settings);
    // The session count is read before the open, so it is the index of the session this open
    // creates, and the waits below look at that session.
    QVERIFY(m_bed.peer().set(settings));
    const int iSession = m_bed.peer().sessionCount();
    bool bOk = false;
    // The data tag goes into the URL, so each row opens its own connection.
    QSqlDatabase db = Database::openByUrl(m_bed.urlText(QStringLiteral("value-") + QTest::currentDataTag()), &bOk);
    QVERIFY2(bOk, qPrintable(Database::lastError() + db.lastError().text()));

    // Random bytes include zeros and every other byte value, so the whole binary range crosses the
    // tunnel in both directions.
    const QByteArray qbaValue = randomBytes(size);
    QSqlQuery insert(db);
    // Bound as a parameter, so the value travels as bind data rather than SQL text. The returned
    // id lets the later queries find this row.
    QVERIFY(insert.prepare(QStringLiteral("insert into blobs (data) values (?) returning id")));
    insert.addBindValue(qbaValue);
    QVERIFY2(insert.exec() && insert.next(), qPrintable(insert.lastError().text()));
    const int iId = insert.value(0).toInt();

    QSqlQuery check(db);
    // The server computes md5 and length of what it actually stored. This checks the
    // driver-to-server direction on its own, apart from the read path.
    QVERIFY(check.exec(QStringLiteral("select md5(data), length(data) from blobs where id = %1").arg(iId)) && check.next());
    QCOMPARE(check.value(0).toString(), md5Hex(qbaValue));
    QCOMPARE(check.value(1).toInt(), size);

    QSqlQuery select(db);
    // Reading the value back checks the server-to-driver direction.
    QVERIFY(select.exec(QStringLiteral("select data from blobs where id = %1").arg(iId)) && select.next());
    const QByteArray qbaBack = select.value(0).toByteArray();
    QCOMPARE(qbaBack.size(), size);
    QCOMPARE(md5Hex(qbaBack), md5Hex(qbaValue));

    // Both byte counts must exceed the value's size, because the value travels wrapped in protocol
    // messages. Random data does not shrink under deflate.
    QJsonObject session = m_bed.peer().waitForSession(iSession, QStringLiteral("pump"));
    // toBool(true) gives rows that have no "deflate" key the expectation that deflate was agreed.
    QCOMPARE(session.value("deflate").toBool(), settings.value("deflate").toBool(true));
    QVERIFY(session.value("from_client").toObject().value("bytes").toDouble() > size);
    QVERIFY(session.value("to_client").toObject().value("bytes").toDouble() > size);
    if (settings.value("pings").toBool()) {
        // The last pong may still be on its way to the stand-in.
        QVERIFY(TestSupport::spinUntil([&] {
            session = m_bed.peer().waitForSession(iSession, QStringLiteral("pump"));
            return session.value("pongs_matched").toInt() == session.value("pings_sent").toInt();
        }, 5000));
        QVERIFY(session.value("pings_sent").toInt() > 0);
        QCOMPARE(session.value("pongs_unmatched").toInt(), 0);
    }
    db.close();
}

// One value of 100 MB each way, as text (the bytea form would double it on the wire).
void TestSqlProxyPump::hundredMegabytes()
{
    // Deflate is off for the 100 MB run.
    QVERIFY(m_bed.peer().set({ { "deflate", false } }));
    bool bOk = false;
    QSqlDatabase db = Database::openByUrl(m_bed.urlText(QStringLiteral("hundred")), &bOk);
    QVERIFY2(bOk, qPrintable(Database::lastError()));
    // 100 * 1048576 = 104857600 letters.
    const int iSize = 100 * s_iMegabyte;
    QString qsMd5;
    int iId = 0;
    {
        const QByteArray qbaValue = randomText(iSize);
        qsMd5 = md5Hex(qbaValue);
        QSqlQuery insert(db);
        QVERIFY(insert.prepare(QStringLiteral("insert into texts (data) values (?) returning id")));
        // Every character is a lower-case ASCII letter, so Latin-1 and the server's text encoding
        // give the same bytes, and the server's md5 matches the local one.
        insert.addBindValue(QString::fromLatin1(qbaValue));
        QVERIFY2(insert.exec() && insert.next(), qPrintable(insert.lastError().text()));
        iId = insert.value(0).toInt();
    }
    QSqlQuery check(db);
    QVERIFY(check.exec(QStringLiteral("select md5(data), length(data) from texts where id = %1").arg(iId)) && check.next());
    QCOMPARE(check.value(0).toString(), qsMd5);
    QCOMPARE(check.value(1).toInt(), iSize);
    QSqlQuery select(db);
    QVERIFY(select.exec(QStringLiteral("select data from texts where id = %1").arg(iId)) && select.next());
    QCOMPARE(md5Hex(select.value(0).toString().toLatin1()), qsMd5);
    // finish() releases the 100 MB result before the same query object runs the delete.
    select.finish();
    // The row is deleted so a 100 MB value does not stay in the table after the test.
    QVERIFY(select.exec(QStringLiteral("delete from texts where id = %1").arg(iId)));
    db.close();
}

void TestSqlProxyPump::echoedBytes_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QJsonObject>("settings");
    // Sizes sit on each side of 125 and 65535, the largest payloads the 7-bit and 16-bit WebSocket
    // length fields hold, and one byte past 1 MiB (1048577). The echo path adds no protocol of its
    // own.
    for (const int iSize : { 1, 125, 126, 127, 65535, 65536, 65537, s_iMegabyte + 1 })
        QTest::addRow("%d bytes", iSize) << iSize << QJsonObject();
    // The peer cuts its messages at random sizes, from 1 to 700 bytes by the row's settings.
    QTest::newRow("random cuts, no deflate") << 200000 << QJsonObject { { "deflate", false }, { "chunks", QJsonArray { 1, 700 } } };
    QTest::newRow("fragments, binary, pings, empty")
            << 200000 << QJsonObject { { "fragments", 3 }, { "opcode", "binary" }, { "pings", true }, { "empty", true } };
}

// Exactly the bytes the driver writes reach the proxy, and exactly what the proxy sends comes back.
void TestSqlProxyPump::echoedBytes()
{
    QFETCH(int, size);
    QFETCH(QJsonObject, settings);
    // With target "echo" the peer sends back what it receives instead of passing it to PostgreSQL,
    // so byte counts and digests are exact.
    settings.insert(QStringLiteral("target"), QStringLiteral("echo"));
    QVERIFY(m_bed.peer().set(settings));
    const int iSession = m_bed.peer().sessionCount();
    QUrl localUrl;
    SqlProxyClientSocket *pTunnel = nullptr;
    // The tunnel is made directly, without a database connection. localUrl receives the local port
    // that the raw socket below connects to.
    QVERIFY(SqlProxyClient::instance()->newConnection(QStringLiteral("echo"), m_bed.url(QStringLiteral("echo")), localUrl,
                                                      nullptr, &pTunnel));
    QVERIFY(SqlProxyClient::instance()->moveToPool(pTunnel));

    QTcpSocket driver;
    // A plain TCP socket acts as the driver, so exactly these bytes enter the tunnel, with no SQL
    // protocol around them.
    driver.connectToHost(QHostAddress::LocalHost, quint16(localUrl.port()));
    QVERIFY(driver.waitForConnected(5000));
    const QByteArray qbaData = randomBytes(size);
    driver.write(qbaData);
    // Waits up to 20000 ms for size bytes to come back.
    const QByteArray qbaBack = readFor(driver, size, 20000);
    QCOMPARE(qbaBack.size(), size);
    QVERIFY(qbaBack == qbaData);

    const QJsonObject session = m_bed.peer().waitForSession(iSession, QStringLiteral("pump"));
    QCOMPARE(session.value("from_client").toObject().value("bytes").toInt(), size);
    QCOMPARE(session.value("from_client").toObject().value("md5").toString(), md5Hex(qbaData));
    QCOMPARE(session.value("to_client").toObject().value("md5").toString(), md5Hex(qbaData));
    // The client sent no binary frames, even in the row where the peer itself uses the binary
    // opcode.
    QCOMPARE(session.value("client_frames").toObject().value("binary").toInt(), 0);
    driver.close();
    // Closing the driver's socket must end the tunnel's session at the peer.
    QVERIFY(!m_bed.peer().waitForSession(iSession, QStringLiteral("ended")).isEmpty());
}

void TestSqlProxyPump::lastBytesBeforeTheEnd_data()
{
    QTest::addColumn<int>("size");
    for (const int iSize : { 1, 65536, 3 * s_iMegabyte })
        QTest::addRow("%d bytes", iSize) << iSize;
}

// The driver writes and closes at once: every byte reaches the proxy before the tunnel ends.
void TestSqlProxyPump::lastBytesBeforeTheEnd()
{
    QFETCH(int, size);
    // The stand-in only counts what it gets: no answer meets the closed driver.
    QVERIFY(m_bed.peer().set({ { "target", QJsonValue() } }));
    const int iSession = m_bed.peer().sessionCount();
    QUrl localUrl;
    SqlProxyClientSocket *pTunnel = nullptr;
    QVERIFY(SqlProxyClient::instance()->newConnection(QStringLiteral("last"), m_bed.url(QStringLiteral("last")), localUrl,
                                                      nullptr, &pTunnel));
    QVERIFY(SqlProxyClient::instance()->moveToPool(pTunnel));

    QTcpSocket driver;
    driver.connectToHost(QHostAddress::LocalHost, quint16(localUrl.port()));
    QVERIFY(driver.waitForConnected(5000));
    // A first byte through shows the tunnel has admitted the driver.
    const QByteArray qbaData = randomBytes(size + 1);
    driver.write(qbaData.left(1));
    // Waits until the peer has counted exactly that first byte, so the rest is written into a
    // tunnel that is already pumping.
    QVERIFY(TestSupport::spinUntil([&] {
        const QJsonObject session = m_bed.peer().waitForSession(iSession, QStringLiteral("pump"));
        return session.value("from_client").toObject().value("bytes").toInt() == 1;
    }, 10000));
    driver.write(qbaData.mid(1));
    // disconnectFromHost waits in ClosingState until pending writes are flushed. The state may
    // already be Unconnected, so the wait is only taken when it is not.
    driver.disconnectFromHost();
    QVERIFY(driver.state() == QAbstractSocket::UnconnectedState || driver.waitForDisconnected(20000));

    const QJsonObject session = m_bed.peer().waitForSession(iSession, QStringLiteral("ended"));
    QVERIFY(!session.isEmpty());
    // The peer counts all size + 1 bytes and their digest after the tunnel has ended, so nothing
    // written just before the close is lost.
    QCOMPARE(session.value("from_client").toObject().value("bytes").toInt(), size + 1);
    QCOMPARE(session.value("from_client").toObject().value("md5").toString(), md5Hex(qbaData));
}

// The server asks for SCRAM on TCP; the exchange passes the tunnel in both directions.
void TestSqlProxyPump::scramLogin()
{
    QString qsOutput;
    // Every host line in pg_hba must use scram-sha-256; the distinct methods, joined, must be
    // exactly that one word.
    QVERIFY(m_bed.postgres().psql(QStringLiteral("postgres"),
                                  QStringLiteral("select string_agg(distinct auth_method, ',') from pg_hba_file_rules "
                                                 "where type = 'host'"),
                                  &qsOutput));
    QCOMPARE(qsOutput.trimmed(), QStringLiteral("scram-sha-256"));
    // The stored verifier must be SCRAM, so the server cannot fall back to md5. The bare % is a
    // LIKE wildcard, and arg() leaves it alone because it replaces only %1.
    QVERIFY(m_bed.postgres().psql(QStringLiteral("postgres"),
                                  QStringLiteral("select rolpassword like 'SCRAM-SHA-256$%' from pg_authid "
                                                 "where rolname = '%1'").arg(s_qsDbUser),
                                  &qsOutput));
    // psql prints a boolean true as "t".
    QCOMPARE(qsOutput.trimmed(), QStringLiteral("t"));
    bool bOk = false;
    QSqlDatabase db = Database::openByUrl(m_bed.urlText(QStringLiteral("scram")), &bOk);
    QVERIFY2(bOk, qPrintable(Database::lastError()));
    QSqlQuery query(db);
    // current_user answers only after the login, and so the SCRAM exchange, has finished through
    // the tunnel.
    QVERIFY(query.exec(QStringLiteral("select current_user")) && query.next());
    QCOMPARE(query.value(0).toString(), s_qsDbUser);
    db.close();
}

// A notification from another session reaches the driver through the tunnel when it comes.
void TestSqlProxyPump::listenNotify()
{
    bool bOk = false;
    QSqlDatabase db = Database::openByUrl(m_bed.urlText(QStringLiteral("notify")), &bOk);
    QVERIFY2(bOk, qPrintable(Database::lastError()));
    QStringList qslPayloads;
    // QOverload picks the three-argument notification signal.
    connect(db.driver(), QOverload<const QString &, QSqlDriver::NotificationSource, const QVariant &>::of(
                                 &QSqlDriver::notification),
            this, [&](const QString &p_qsName, QSqlDriver::NotificationSource p_source, const QVariant &p_payload) {
                // Only OtherSource counts, because the notifies come from psql's separate session
                // and not from this connection.
                if (p_qsName == QLatin1String("kov_events") && p_source == QSqlDriver::OtherSource)
                    qslPayloads << p_payload.toString();
            });
    // Subscribing sends LISTEN through the tunnel, so the driver's connection waits for these
    // notifications.
    QVERIFY(db.driver()->subscribeToNotification(QStringLiteral("kov_events")));
    // Both notifies run in one psql call. The comparison below expects them to arrive in this
    // order.
    QVERIFY(m_bed.postgres().psql(s_qsDbName, QStringLiteral("notify kov_events, 'first'; notify kov_events, 'second'")));
    QVERIFY(TestSupport::spinUntil([&] { return qslPayloads.size() == 2; }, 5000));
    QCOMPARE(qslPayloads, (QStringList { "first", "second" }));
    db.close();
}

// PostgreSQL's refusal arrives through the tunnel as the driver's error; the tunnel ends.
void TestSqlProxyPump::wrongDatabasePassword()
{
    // The detail the peer is set with carries a password PostgreSQL rejects, while the rest of the
    // detail stays as ProxyBed gives it.
    QJsonObject detail = ProxyBed::detail();
    detail.insert(QStringLiteral("password"), QStringLiteral("not the password"));
    QVERIFY(m_bed.peer().set({ { "detail", detail } }));
    const int iSession = m_bed.peer().sessionCount();
    const QString qsUrl = m_bed.urlText(QStringLiteral("wrong-db-password"));
    MessageLog log;
    // Starts true, so the check below sees openByUrl set it to false.
    bool bOk = true;
    QSqlDatabase db = Database::openByUrl(qsUrl, &bOk);
    QVERIFY(!bOk);
    // The server's own refusal text, naming the user, must reach Database::lastError through the
    // tunnel.
    QVERIFY2(Database::lastError().contains(
                     QStringLiteral("password authentication failed for user \"%1\"").arg(s_qsDbUser)),
             qPrintable(Database::lastError()));
    // A failed open must not stay registered under its connection name, which is the URL with the
    // password masked.
    QVERIFY(!QSqlDatabase::contains(Database::maskPassword(qsUrl)));
    // The refused login must end the tunnel's session at the peer.
    QVERIFY(!m_bed.peer().waitForSession(iSession, QStringLiteral("ended")).isEmpty());
}

int main(int argc, char *argv[])
{
    // A QCoreApplication, with no GUI, supplies the event loop the tunnel and the waits need.
    QCoreApplication app(argc, argv);
    TestSqlProxyPump test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sqlproxypump.moc"
