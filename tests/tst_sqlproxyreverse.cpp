// The SQL proxy tunnel's reverse connections against the proxy stand-in, with a test driver that
// carries the reverse-port signal: how the driver's reverse port is agreed with the proxy, the
// reverse connections that carry the database server's bytes to the driver and back, the
// proxy's commands, turning reverse connections off, which messages are reverse messages, and
// the check of the older proxies' binary header.

#include "database.h"
#include "messagelog.h"
#include "peers/peerprocess.h"
#include "reversetestdriver.h"
#include "sqlproxyclient.h"
#include "sqlproxyclientsocket.h"
#include "sqlproxytunnelsupport.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QSqlDatabase>
#include <QTcpServer>
#include <QtEndian>
#include <QtTest>

#include <memory>

using TestSupport::MessageLog;
using namespace TunnelTest;

namespace {

// The time a reverse-port exchange waits for the peer's answer. Rows that wait until the deadline
// expect 4900 to 6999 ms; the others must finish under 4000 ms.
const int s_iExchangeMs = 5000;
// Bytes the peer sends next to a reverse answer. They are database data and must reach the driver
// unchanged, once for each answer.
const QByteArray s_qbaExtra = QByteArrayLiteral("database bytes beside the answer");
// %1 is filled with the method name, negotiateReverseConnectionPort or setReverseConnectionPort,
// in the expected debug line.
const QString s_qsSameMachine = QStringLiteral("SqlProxyClientWebSocket::%1: we are on the same machine as proxy, so "
                                               "we don't need the reverse connection");
// The warning is matched by this prefix and counted in proxyCommands.
const QString s_qsConnectFailed = QStringLiteral("SqlProxyClientWebSocket::incomingMessage: connect failed, error=");

// A reverse-connection message as the proxy writes it.
QByteArray reverseMessage(char p_command, quint16 p_iPort, quint16 p_iSockId, const QByteArray &p_qbaPayload)
{
    char fields[4];
    qToBigEndian(p_iPort, fields);
    qToBigEndian(p_iSockId, fields + 2);
    return SqlProxyClient::reverseMessagePrefix() + p_command + QByteArray(fields, 4) + p_qbaPayload;
}

QString md5Hex(const QByteArray &p_qbaData)
{
    return QString::fromLatin1(QCryptographicHash::hash(p_qbaData, QCryptographicHash::Md5).toHex());
}

// The client's reverse messages the stand-in recorded, without the data ("f").
QJsonArray controlMessages(const QJsonObject &p_reverse)
{
    // "f" entries carry data and vary with timing, so only the other commands are kept, in the
    // order recorded.
    QJsonArray messages;
    for (const QJsonValue &entry : p_reverse.value("from_client").toArray()) {
        if (entry.toObject().value("command").toString() != QLatin1String("f"))
            messages.append(entry);
    }
    return messages;
}

// Joins the commands with commas, for example "m,g", in the same form as portAgreement's "sent"
// column.
QString commandsOf(const QJsonArray &p_messages)
{
    QStringList qslCommands;
    for (const QJsonValue &entry : p_messages)
        qslCommands << entry.toObject().value("command").toString();
    return qslCommands.join(QLatin1Char(','));
}

} // namespace

// open() records each connection name and session index, so cleanup can close them, wait for their
// sessions to end and remove them. m_iSync numbers the sync tokens so each is unique.
class TestSqlProxyReverse : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void portAgreement_data();
    void portAgreement();
    void forwarding_data();
    void forwarding();
    void quitRightAfterData();
    void proxyCommands();
    void reverseSocketLifetime();
    void disabling();
    void messageBoundary_data();
    void messageBoundary();
    void legacyHeader_data();
    void legacyHeader();

private:
    // One test connection: the database handle, the ReverseTestDriver behind it, and the index of
    // its session at the peer, which is -1 until open() sets it.
    struct Opened
    {
        QSqlDatabase db;
        ReverseTestDriver *pDriver = nullptr;
        int iSession = -1;
    };

    // A connection of the test driver through a tunnel, with the stand-in's settings as they are.
    bool open(const QString &p_qsTag, Opened &p_opened);
    // The same, with a reverse port the stand-in suggests, on which the driver then listens.
    bool openWithReversePort(const QString &p_qsTag, Opened &p_opened, quint16 *p_piPort, bool p_bEcho = true);
    // Data through the tunnel and back to the driver: what the client sent before has reached the
    // stand-in, and what the stand-in sent before has reached the driver.
    QByteArray sync(ReverseTestDriver &p_driver);
    // Fetches the session's reverse record with a third argument of 1, for a record that is
    // expected to exist already.
    QJsonObject reverseRecord(int p_iSession);
    // Adds the command name and the session index to the request. The answer carries "ok", and for
    // "random" data also the md5 of what the peer sent.
    QJsonObject sendReverse(int p_iSession, QJsonObject p_request);
    // Waits until the client's "f" messages of the id have carried the bytes; the reverse record.
    QJsonObject waitForStream(int p_iSession, int p_iSockId, int p_iBytes);
    // An answer without ok gives an empty object, so the command list compared afterwards is empty
    // and the comparison fails.
    QJsonObject waitForCommand(int p_iSession, const QString &p_qsCommand, int p_iCount);

    ProxyBed m_bed;
    QStringList m_qslConnections;
    QList<int> m_sessions;
    int m_iSync = 0;
};

void TestSqlProxyReverse::initTestCase()
{
    QVERIFY2(m_bed.start(false), qPrintable(m_bed.errorString()));
    QVERIFY(SqlProxyClient::instance());
    // Registered once for the whole run, before any open() uses the "revtest" type that init puts
    // into the detail.
    ReverseTestDriver::registerDriver();
}

void TestSqlProxyReverse::init()
{
    QVERIFY(m_bed.peer().reset());
    // Every session in these tests gets this detail, so openByUrl opens the ReverseTestDriver
    // rather than a real database driver.
    QJsonObject detail = ProxyBed::detail();
    detail.insert(QStringLiteral("dbType"), QStringLiteral("revtest"));
    QVERIFY(m_bed.peer().set({ { "detail", detail } }));
}

// The tunnels end with their connections; the drivers go with the names.
void TestSqlProxyReverse::cleanup()
{
    // Closing first lets the tunnels end. Each session then gets a short wait for "ended", and the
    // always-false spin just runs events for 100 ms. removeDatabase comes last, once the test's
    // QSqlDatabase copies are gone, because Qt warns when it removes a connection that is still in
    // use.
    for (const QString &qsName : qAsConst(m_qslConnections))
        QSqlDatabase::database(qsName, false).close();
    for (int iSession : qAsConst(m_sessions))
        m_bed.peer().waitForSession(iSession, QStringLiteral("ended"), 5);
    TestSupport::spinUntil([] { return false; }, 100);
    for (const QString &qsName : qAsConst(m_qslConnections))
        QSqlDatabase::removeDatabase(qsName);
    m_qslConnections.clear();
    m_sessions.clear();
}

bool TestSqlProxyReverse::open(const QString &p_qsTag, Opened &p_opened)
{
    // Read before the open, so it is the index of the session this open creates.
    p_opened.iSession = m_bed.peer().sessionCount();
    bool bOk = false;
    {
        MessageLog log;   // the unknown type "revtest"
        p_opened.db = Database::openByUrl(m_bed.urlText(p_qsTag), &bOk);
    }
    if (!bOk) {
        qWarning() << "open:" << Database::lastError();
        return false;
    }
    m_qslConnections << p_opened.db.connectionName();
    m_sessions << p_opened.iSession;
    // of() may return null if the connection did not get the test driver; the line below treats
    // null as failure.
    p_opened.pDriver = ReverseTestDriver::of(p_opened.db);
    // Success also needs the peer to have a pumping record for the session, so later control
    // requests find it.
    return p_opened.pDriver && !m_bed.peer().waitForSession(p_opened.iSession, QStringLiteral("pump")).isEmpty();
}

bool TestSqlProxyReverse::openWithReversePort(const QString &p_qsTag, Opened &p_opened, quint16 *p_piPort,
                                              bool p_bEcho)
{
    // The peer is told to suggest this port, which was free here. Success means the driver got
    // exactly this port and listens on it.
    const quint16 iFree = TestSupport::freePort();
    if (!m_bed.peer().set({ { "reverse_port", iFree } }) || !open(p_qsTag, p_opened))
        return false;
    *p_piPort = p_opened.pDriver->requestReversePort(0, nullptr, p_bEcho);
    return *p_piPort == iFree && p_opened.pDriver->listening();
}

QByteArray TestSqlProxyReverse::sync(ReverseTestDriver &p_driver)
{
    // Tokens look like "sync-3;". The driver writes one as database bytes, and the peer sends it
    // back; once it ends databaseBytes, everything sent earlier in either direction has passed.
    // Returns empty after 10000 ms without it.
    const QByteArray qbaToken = "sync-" + QByteArray::number(++m_iSync) + ";";
    p_driver.onEnds([&](ReverseDriverEnds &p_ends) { p_ends.writeDatabase(qbaToken); });
    if (!TestSupport::spinUntil([&] { return p_driver.ends().databaseBytes().endsWith(qbaToken); }, 10000))
        return QByteArray();
    return qbaToken;
}

QJsonObject TestSqlProxyReverse::reverseRecord(int p_iSession)
{
    return m_bed.peer().waitForSession(p_iSession, QStringLiteral("pump"), 1).value("reverse").toObject();
}

QJsonObject TestSqlProxyReverse::sendReverse(int p_iSession, QJsonObject p_request)
{
    p_request.insert(QStringLiteral("cmd"), QStringLiteral("reverse"));
    p_request.insert(QStringLiteral("index"), p_iSession);
    return m_bed.peer().control(p_request);
}

QJsonObject TestSqlProxyReverse::waitForStream(int p_iSession, int p_iSockId, int p_iBytes)
{
    // The peer waits up to 60 for id's "f" bytes; the control call waits 65000 ms, so the peer's
    // own timeout answers first.
    const QJsonObject answer = m_bed.peer().control({ { "cmd", "wait_reverse" }, { "index", p_iSession },
                                                      { "id", p_iSockId }, { "bytes", p_iBytes }, { "timeout", 60 } },
                                                    65000);
    return answer.value("reverse").toObject();
}

QJsonObject TestSqlProxyReverse::waitForCommand(int p_iSession, const QString &p_qsCommand, int p_iCount)
{
    const QJsonObject answer = m_bed.peer().control({ { "cmd", "wait_reverse" }, { "index", p_iSession },
                                                      { "command", p_qsCommand }, { "count", p_iCount },
                                                      { "timeout", 10 } });
    return answer.value("ok").toBool() ? answer.value("reverse").toObject() : QJsonObject();
}

void TestSqlProxyReverse::portAgreement_data()
{
    // The client's commands follow from the rows: it always sends "m" first, then "g" for a
    // server-chosen port or "s" for a wanted one. It stops after "m" when the peer answers "same"
    // or stays silent, and sends nothing without the feature.
    QTest::addColumn<QJsonObject>("settings");   // of the stand-in
    QTest::addColumn<bool>("askForPort");        // the driver wants a free port P; else the server's choice
    QTest::addColumn<bool>("portTaken");         // P is in use here while the driver asks
    QTest::addColumn<bool>("getsPort");          // the driver gets P; else 0
    QTest::addColumn<QString>("sent");           // the client's reverse messages
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QString>("debugLine");
    QTest::addColumn<int>("extraTimes");         // how often the data beside the answers reached the driver
    QTest::addColumn<bool>("untilDeadline");

    const QString qsNegotiation = QStringLiteral("negotiateReverseConnectionPort");
    const QString qsPortSetting = QStringLiteral("setReverseConnectionPort");
    const QJsonValue noFeatures(QJsonValue::Null);
    // A null "features" means the peer offers no reverse connections: nothing is sent, and the
    // driver gets 0 whether or not it asks for a port.
    QTest::newRow("no reverse feature") << QJsonObject { { "features", noFeatures } } << false << false << false << ""
                                        << "" << "" << 0 << false;
    QTest::newRow("no reverse feature, a port wanted")
            << QJsonObject { { "features", noFeatures } } << true << false << false << "" << "" << "" << 0 << false;
    QTest::newRow("same machine") << QJsonObject { { "reverse_m", "same" } } << false << false << false << "m" << ""
                                  << s_qsSameMachine.arg(qsNegotiation) << 0 << false;
    QTest::newRow("another machine, then s P") << QJsonObject() << false << false << true << "m,g" << "" << "" << 0
                                               << false;
    // The peer suggests the port, but the holder already listens on it here, so the driver cannot
    // take it and gets 0 after "m,g".
    QTest::newRow("suggested port in use here") << QJsonObject() << false << true << false << "m,g" << "" << "" << 0
                                                << false;
    QTest::newRow("e") << QJsonObject { { "reverse_g", "e" } } << false << false << false << "m,g"
                       << "SqlProxyClientWebSocket::negotiateReverseConnectionPort: server failed to suggest a port"
                       << "" << 0 << false;
    QTest::newRow("an answer of no meaning") << QJsonObject { { "reverse_g", "x" } } << false << false << false
                                             << "m,g"
                                             << "SqlProxyClientWebSocket::negotiateReverseConnectionPort: unhadled "
                                                "reverse connection command= x"
                                             << "" << 0 << false;
    QTest::newRow("no answer") << QJsonObject { { "reverse_m", "silent" } } << false << false << false << "m"
                               << "SqlProxyClientWebSocket::negotiateReverseConnectionPort: timeout waiting for "
                                  "response"
                               << "" << 0 << true;
    // The extra data comes with each of the two answers, to "m" and to "g", so the driver sees it
    // twice.
    QTest::newRow("data before each answer") << QJsonObject { { "reverse_extra", "before" } } << false << false << true
                                             << "m,g" << "" << "" << 2 << false;
    QTest::newRow("data after each answer, in the same read")
            << QJsonObject { { "reverse_extra", "after" } } << false << false << true << "m,g" << "" << "" << 2
            << false;
    QTest::newRow("port setting: agreed") << QJsonObject() << true << false << true << "m,s" << "" << "" << 0 << false;
    QTest::newRow("port setting: same machine") << QJsonObject { { "reverse_m", "same" } } << true << false << false
                                                << "m" << "" << s_qsSameMachine.arg(qsPortSetting) << 0 << false;
    QTest::newRow("port setting: e") << QJsonObject { { "reverse_s", "e" } } << true << false << false << "m,s"
                                     << "SqlProxyClientWebSocket::setReverseConnectionPort: failed to se reverse "
                                        "connection port on server"
                                     << "" << 0 << false;
    // Unlike the silent negotiation row, this row expects no warning while still waiting out the
    // deadline.
    QTest::newRow("port setting: no answer") << QJsonObject { { "reverse_m", "silent" } } << true << false << false
                                             << "m" << "" << "" << 0 << true;
    QTest::newRow("port setting: data after each answer")
            << QJsonObject { { "reverse_extra", "after" } } << true << false << true << "m,s" << "" << "" << 2 << false;
}

void TestSqlProxyReverse::portAgreement()
{
    QFETCH(QJsonObject, settings);
    QFETCH(bool, askForPort);
    QFETCH(bool, portTaken);
    QFETCH(bool, getsPort);
    QFETCH(QString, sent);
    QFETCH(QString, warning);
    QFETCH(QString, debugLine);
    QFETCH(int, extraTimes);
    QFETCH(bool, untilDeadline);

    // freePort returns 0 on failure, and the test stops there because 0 would mean "no port
    // wanted".
    const quint16 iFree = TestSupport::freePort();
    QVERIFY(iFree);
    settings.insert(QStringLiteral("reverse_port"), iFree);
    // Base64, because the settings travel as JSON text.
    settings.insert(QStringLiteral("reverse_extra_data"), QString::fromLatin1(s_qbaExtra.toBase64()));
    QVERIFY(m_bed.peer().set(settings));
    Opened opened;
    QVERIFY(open(QStringLiteral("agree-") + QTest::currentDataTag(), opened));
    // Listening on iFree for every IPv4 address keeps the driver from binding the suggested port.
    // The holder lives until the test ends.
    QTcpServer holder;
    if (portTaken)
        QVERIFY(holder.listen(QHostAddress::AnyIPv4, iFree));

    // Collects only the messages of the exchange, not those of the open above.
    MessageLog log;
    QElapsedTimer timer;
    timer.start();
    bool bDone = false;
    // 0 asks the server to choose; iFree asks for that exact port.
    const quint16 iWanted = askForPort ? iFree : 0;
    // bDone reports that the exchange has finished. It is checked because the port alone cannot
    // tell a finished refusal from no answer.
    const quint16 iPort = opened.pDriver->requestReversePort(iWanted, &bDone);
    const qint64 iElapsedMs = timer.elapsed();
    QVERIFY(bDone);
    QCOMPARE(iPort, getsPort ? iFree : quint16(0));
    QVERIFY(!getsPort || opened.pDriver->listening());
    if (untilDeadline)
        QVERIFY2(iElapsedMs >= s_iExchangeMs - 100 && iElapsedMs < s_iExchangeMs + 2000,
                 qPrintable(QString::number(iElapsedMs)));
    else
        QVERIFY2(iElapsedMs < s_iExchangeMs - 1000, qPrintable(QString::number(iElapsedMs)));
    // The warnings must be exactly the expected one, or none.
    QCOMPARE(log.texts(QtWarningMsg), warning.isEmpty() ? QStringList() : QStringList { warning });
    QVERIFY(debugLine.isEmpty() || log.contains(QtDebugMsg, debugLine));

    // After sync every extra byte has arrived, so the comparison below sees the final stream.
    const QByteArray qbaToken = sync(*opened.pDriver);
    QVERIFY(!qbaToken.isEmpty());
    // The data beside the answers reached the driver once each, and nothing was asked twice.
    QCOMPARE(opened.pDriver->ends().databaseBytes(), s_qbaExtra.repeated(extraTimes) + qbaToken);
    const QJsonArray messages = controlMessages(reverseRecord(opened.iSession));
    QCOMPARE(commandsOf(messages), sent);
    // The port-setting exchange tells the server the wanted port in its own messages.
    for (const QJsonValue &entry : messages) {
        QCOMPARE(entry.toObject().value("port").toInt(), int(iWanted));
        QCOMPARE(entry.toObject().value("id").toInt(), 0);
        QCOMPARE(entry.toObject().value("size").toInt(), 0);
    }

    // An agreed port is the answer to the next request, without another exchange.
    if (getsPort) {
        QCOMPARE(opened.pDriver->requestReversePort(iWanted), iFree);
        QVERIFY(!sync(*opened.pDriver).isEmpty());
        QCOMPARE(commandsOf(controlMessages(reverseRecord(opened.iSession))), sent);
    }
}

void TestSqlProxyReverse::forwarding_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("deflate");
    // Sizes are 1, 125, 65537, 1048576 and 10000000 bytes, all but the last with deflate.
    QTest::newRow("1 byte") << 1 << true;
    QTest::newRow("125 bytes") << 125 << true;
    QTest::newRow("65537 bytes") << 65537 << true;
    QTest::newRow("1 MiB") << 1024 * 1024 << true;
    QTest::newRow("10 MB") << 10 * 1000 * 1000 << true;
    QTest::newRow("10 MB without deflate") << 10 * 1000 * 1000 << false;
}

// An "f" for a new id opens one connection to the driver's reverse port; what the driver writes
// back comes to the proxy as "f" with the same id and the agreed port; "q" closes it.
void TestSqlProxyReverse::forwarding()
{
    QFETCH(int, size);
    QFETCH(bool, deflate);
    QVERIFY(m_bed.peer().set({ { "deflate", deflate } }));
    Opened opened;
    quint16 iPort = 0;
    QVERIFY(openWithReversePort(QStringLiteral("forward-") + QTest::currentDataTag(), opened, &iPort));

    // Gives each row its own id: 1 makes 701, 125 makes 725, 65537 makes 737, 1048576 makes 776,
    // and 10000000 makes 700.
    const int iSockId = 700 + size % 100;
    // The peer generates size seeded random bytes and returns their md5. The driver echoes them,
    // so they return as the client's "f" messages for this id.
    const QJsonObject sent = sendReverse(opened.iSession, { { "command", "f" }, { "id", iSockId }, { "port", iPort },
                                                            { "random", size }, { "seed", size } });
    QVERIFY(sent.value("ok").toBool());
    // Waits until the client's "f" messages for the id have carried all size bytes back, so both
    // directions are complete.
    const QJsonObject reverse = waitForStream(opened.iSession, iSockId, size);
    const QJsonObject stream = reverse.value("streams").toObject().value(QString::number(iSockId)).toObject();
    QCOMPARE(stream.value("bytes").toInt(), size);
    QCOMPARE(stream.value("md5").toString(), sent.value("md5").toString());
    for (const QJsonValue &entry : reverse.value("from_client").toArray()) {
        if (entry.toObject().value("command").toString() != QLatin1String("f"))
            continue;
        QCOMPARE(entry.toObject().value("port").toInt(), int(iPort));
        QCOMPARE(entry.toObject().value("id").toInt(), iSockId);
    }
    // All the data for one id, however many messages it took, went over a single connection to the
    // driver's port.
    QList<ReverseDriverEnds::Connection> connections = opened.pDriver->ends().connections();
    QCOMPARE(connections.size(), 1);
    QCOMPARE(md5Hex(connections.first().received), sent.value("md5").toString());

    QVERIFY(sendReverse(opened.iSession, { { "command", "q" }, { "id", iSockId } }).value("ok").toBool());
    // "q" closes the driver's connection for the id; no second connection opens.
    QVERIFY(TestSupport::spinUntil([&] { return opened.pDriver->ends().connections().first().closed; }, 5000));
    QCOMPARE(opened.pDriver->ends().connections().size(), 1);
}

// A "q" that follows a large "f" at once: the driver still gets every byte before the end.
void TestSqlProxyReverse::quitRightAfterData()
{
    Opened opened;
    quint16 iPort = 0;
    // The driver does not echo here, so nothing comes back to the peer, and the check is only on
    // what the driver received.
    QVERIFY(openWithReversePort(QStringLiteral("quit-at-once"), opened, &iPort, false));
    const int iSize = 10 * 1000 * 1000;
    // Ten million bytes for id 9, followed at once by "q"; the driver gets up to 30000 ms to see
    // the connection closed with every byte.
    const QJsonObject sent = sendReverse(opened.iSession, { { "command", "f" }, { "id", 9 }, { "random", iSize } });
    QVERIFY(sendReverse(opened.iSession, { { "command", "q" }, { "id", 9 } }).value("ok").toBool());
    QVERIFY(TestSupport::spinUntil(
            [&] {
                const auto connections = opened.pDriver->ends().connections();
                return !connections.isEmpty() && connections.first().closed;
            },
            30000));
    const QByteArray qbaReceived = opened.pDriver->ends().connections().first().received;
    QCOMPARE(qbaReceived.size(), iSize);
    QCOMPARE(md5Hex(qbaReceived), sent.value("md5").toString());
}

// The proxy's commands beside the data: "q" for an id nobody knows, a second id, "d", and an
// "f" that finds no listener.
void TestSqlProxyReverse::proxyCommands()
{
    Opened opened;
    quint16 iPort = 0;
    QVERIFY(openWithReversePort(QStringLiteral("commands"), opened, &iPort));
    MessageLog log;
    // Returns an empty array for a connection that has not been opened yet, so the polls below can
    // ask before it exists.
    auto received = [&](int p_iConnection) {
        const auto connections = opened.pDriver->ends().connections();
        return p_iConnection < connections.size() ? connections.at(p_iConnection).received : QByteArray();
    };
    auto stream = [](const QJsonObject &p_reverse, int p_iSockId) {
        return p_reverse.value("streams").toObject().value(QString::number(p_iSockId)).toObject();
    };

    sendReverse(opened.iSession, { { "command", "f" }, { "id", 1 }, { "data", "Zmlyc3Qt" } });   // "first-"
    // waitForStream counts what the driver echoed back on id 1, six bytes.
    QCOMPARE(stream(waitForStream(opened.iSession, 1, 6), 1).value("bytes").toInt(), 6);
    // "q" for an unknown id changes nothing: id 1 goes on over its one connection.
    sendReverse(opened.iSession, { { "command", "q" }, { "id", 99 } });
    sendReverse(opened.iSession, { { "command", "f" }, { "id", 1 }, { "data", "c2Vjb25k" } });   // "second"
    // 6 + 6 = 12 bytes echoed on id 1.
    QCOMPARE(stream(waitForStream(opened.iSession, 1, 12), 1).value("bytes").toInt(), 12);
    QCOMPARE(received(0), QByteArray("first-second"));
    // Another id, another connection.
    sendReverse(opened.iSession, { { "command", "f" }, { "id", 2 }, { "data", "b3RoZXI=" } });   // "other"
    QCOMPARE(stream(waitForStream(opened.iSession, 2, 5), 2).value("bytes").toInt(), 5);
    QCOMPARE(opened.pDriver->ends().connections().size(), 2);
    QCOMPARE(received(1), QByteArray("other"));

    // "d" is answered with its id and the port field 0; the reverse sockets no longer forward.
    sendReverse(opened.iSession, { { "command", "d" }, { "id", 5 }, { "port", iPort } });
    // The client answers "d" once: its commands are now "m,g,d", with id 5 and a port field of 0.
    const QJsonArray messages = controlMessages(waitForCommand(opened.iSession, QStringLiteral("d"), 1));
    QCOMPARE(commandsOf(messages), QStringLiteral("m,g,d"));
    QCOMPARE(messages.last().toObject().value("id").toInt(), 5);
    QCOMPARE(messages.last().toObject().value("port").toInt(), 0);
    QCOMPARE(messages.last().toObject().value("size").toInt(), 0);
    sendReverse(opened.iSession, { { "command", "f" }, { "id", 1 }, { "data", "LWxhc3Q=" } });   // "-last"
    QVERIFY(TestSupport::spinUntil([&] { return received(0) == "first-second-last"; }, 5000));
    // Leaves time for any echo of "-last" to arrive before the count is checked, so the 12 shows
    // that nothing came back.
    QTest::qWait(300);
    QVERIFY(!sync(*opened.pDriver).isEmpty());
    QCOMPARE(stream(reverseRecord(opened.iSession), 1).value("bytes").toInt(), 12);

    // Without a port a new id finds nobody: the payload is dropped with a warning.
    sendReverse(opened.iSession, { { "command", "f" }, { "id", 3 }, { "data", "bG9zdA==" } });   // "lost"
    QVERIFY(!sync(*opened.pDriver).isEmpty());
    QCOMPARE(log.count(QtWarningMsg, s_qsConnectFailed), 1);
    QCOMPARE(opened.pDriver->ends().connections().size(), 2);
    // Sizes are logged, never the bytes.
    for (const char *pPayload : { "first-", "second", "other", "-last" })
        QVERIFY2(!log.contains(QString::fromLatin1(pPayload)), pPayload);
}

// A reverse connection that the driver closes is forgotten (the next "f" of its id opens a new
// one, and the proxy is not told); those still open end with the tunnel.
void TestSqlProxyReverse::reverseSocketLifetime()
{
    Opened opened;
    quint16 iPort = 0;
    QVERIFY(openWithReversePort(QStringLiteral("lifetime"), opened, &iPort));
    auto connections = [&] { return opened.pDriver->ends().connections(); };
    sendReverse(opened.iSession, { { "command", "f" }, { "id", 4 }, { "data", "b25l" } });   // "one"
    // The first "f" for id 4 opens one connection, which receives "one".
    QVERIFY(TestSupport::spinUntil([&] { return connections().size() == 1 && connections().first().received == "one"; },
                                   5000));
    // The driver closes its side.
    opened.pDriver->onEnds([](ReverseDriverEnds &p_ends) { p_ends.closeConnections(); });
    QVERIFY(TestSupport::spinUntil([&] { return connections().first().closed; }, 5000));
    // The tunnel learns of it on its own thread; data for the id before then would be lost.
    QTest::qWait(500);
    // The old connection for id 4 is gone, so this "f" opens a second connection.
    sendReverse(opened.iSession, { { "command", "f" }, { "id", 4 }, { "data", "dHdv" } });   // "two"
    QVERIFY(TestSupport::spinUntil([&] { return connections().size() == 2 && connections().at(1).received == "two"; },
                                   5000));
    QVERIFY(!sync(*opened.pDriver).isEmpty());
    // Still only "m,g": closing a reverse connection sends the proxy no message.
    QCOMPARE(commandsOf(controlMessages(reverseRecord(opened.iSession))), QStringLiteral("m,g"));

    // Dropping the session ends the tunnel, and the reverse connection still open closes with it.
    QVERIFY(m_bed.peer().control({ { "cmd", "drop" }, { "index", opened.iSession } }).value("ok").toBool());
    QVERIFY(TestSupport::spinUntil([&] { return connections().at(1).closed; }, 5000));
}

// Turning reverse connections off tells the proxy with "d" and socket id 0; from then on a
// message with the prefix is database data, and a driver that asks gets 0.
void TestSqlProxyReverse::disabling()
{
    // The port for the peer to suggest is set before the tunnel is made.
    QVERIFY(m_bed.peer().set({ { "reverse_port", TestSupport::freePort() } }));
    const int iSession = m_bed.peer().sessionCount();
    QUrl localUrl;
    QString qsError;
    SqlProxyClientSocket *pTunnel = nullptr;
    QVERIFY2(SqlProxyClient::instance()->newConnection(QStringLiteral("disabling"), m_bed.url(QStringLiteral("disabling")),
                                                       QVariantMap(), localUrl, &qsError, &pTunnel),
             qPrintable(qsError));
    ReverseTestDriver driver;
    // BlockingQueuedConnection makes the driver's request wait until the tunnel's slot has filled
    // in the port through the pointers. The connection is made before moveToPool hands the tunnel
    // over.
    QVERIFY(QObject::connect(&driver, SIGNAL(reverseConnectionPort(uint16_t*,std::atomic_bool*)), pTunnel,
                             SLOT(reverseConnectionPort(uint16_t*,std::atomic_bool*)), Qt::BlockingQueuedConnection));
    // Tracks the tunnel so the end of the test can see it deleted.
    const QPointer<SqlProxyClientSocket> tunnel(pTunnel);
    QVERIFY(SqlProxyClient::instance()->moveToPool(pTunnel));
    // The driver talks straight to the tunnel's local port, with no QSqlDatabase in between.
    QVERIFY(driver.open(QString(), QString(), QString(), QStringLiteral("127.0.0.1"), localUrl.port(), QString()));
    const quint16 iPort = driver.requestReversePort(0);
    QVERIFY(iPort != 0);

    // Runs on the tunnel's thread and returns only after the slot has run.
    QVERIFY(QMetaObject::invokeMethod(tunnel, "setReverseConnectionEnabled", Qt::BlockingQueuedConnection,
                                      Q_ARG(bool, false)));
    const QJsonArray messages = controlMessages(waitForCommand(iSession, QStringLiteral("d"), 1));
    QCOMPARE(commandsOf(messages), QStringLiteral("m,g,d"));
    // Turning the feature off sends "d" with id 0 and the agreed port.
    QCOMPARE(messages.last().toObject().value("id").toInt(), 0);
    QCOMPARE(messages.last().toObject().value("port").toInt(), int(iPort));
    QCOMPARE(messages.last().toObject().value("size").toInt(), 0);

    // After "d", a fully formed reverse message is plain database data: the driver receives its
    // exact bytes, and no reverse connection opens.
    const QByteArray qbaPrefixed = reverseMessage('f', iPort, 1, "now database data");
    QVERIFY(sendReverse(iSession, { { "raw", QString::fromLatin1(qbaPrefixed.toBase64()) } }).value("ok").toBool());
    QVERIFY(TestSupport::spinUntil([&] { return driver.ends().databaseBytes() == qbaPrefixed; }, 5000));
    QVERIFY(driver.ends().connections().isEmpty());
    // Off for good: nothing more is sent, and a request gets 0.
    MessageLog log;
    // Both requests get 0 whatever port they ask for. Switching the feature on and off again sends
    // nothing more and logs no warning.
    QCOMPARE(driver.requestReversePort(0), quint16(0));
    QCOMPARE(driver.requestReversePort(iPort), quint16(0));
    QVERIFY(QMetaObject::invokeMethod(tunnel, "setReverseConnectionEnabled", Qt::BlockingQueuedConnection,
                                      Q_ARG(bool, true)));
    QVERIFY(QMetaObject::invokeMethod(tunnel, "setReverseConnectionEnabled", Qt::BlockingQueuedConnection,
                                      Q_ARG(bool, false)));
    QVERIFY(!sync(driver).isEmpty());
    QCOMPARE(commandsOf(controlMessages(reverseRecord(iSession))), QStringLiteral("m,g,d"));
    QCOMPARE(log.texts(QtWarningMsg), QStringList());

    // Closing the driver ends the session, and the tunnel object is then deleted, which makes the
    // QPointer null.
    driver.close();
    QVERIFY(!m_bed.peer().waitForSession(iSession, QStringLiteral("ended"), 5).isEmpty());
    QVERIFY(TestSupport::spinUntil([&] { return tunnel.isNull(); }, 5000));
}

void TestSqlProxyReverse::messageBoundary_data()
{
    QTest::addColumn<QString>("shape");
    QTest::addColumn<bool>("reverse");   // a reverse message (an "f" with an empty payload); else data
    // 33 bytes is the 28-byte prefix, the command byte and 4 field bytes with nothing after them,
    // the shortest reverse message.
    QTest::newRow("33 bytes with the prefix: an empty payload") << "33" << true;
    QTest::newRow("32 bytes with the prefix: data") << "32" << false;
    QTest::newRow("the prefix alone: data") << "28" << false;
    QTest::newRow("the prefix's last byte differs: data") << "other prefix" << false;
}

void TestSqlProxyReverse::messageBoundary()
{
    QFETCH(QString, shape);
    QFETCH(bool, reverse);
    Opened opened;
    quint16 iPort = 0;
    QVERIFY(openWithReversePort(QStringLiteral("boundary-") + QTest::currentDataTag(), opened, &iPort));
    // An "f" for id 3 on the agreed port, with an empty payload; the shapes below cut it or change
    // it.
    QByteArray qbaMessage = reverseMessage('f', iPort, 3, QByteArray());
    if (shape == QLatin1String("32"))
        qbaMessage.chop(1);
    else if (shape == QLatin1String("28"))
        qbaMessage.truncate(28);
    else if (shape == QLatin1String("other prefix"))
        qbaMessage[27] = char(qbaMessage.at(27) ^ 1);
    QVERIFY(sendReverse(opened.iSession, { { "raw", QString::fromLatin1(qbaMessage.toBase64()) } }).value("ok").toBool());

    const QByteArray qbaToken = sync(*opened.pDriver);
    QVERIFY(!qbaToken.isEmpty());
    // A reverse message adds nothing to the database bytes; any other shape arrives as exactly its
    // own bytes, followed by the token.
    QCOMPARE(opened.pDriver->ends().databaseBytes(), (reverse ? QByteArray() : qbaMessage) + qbaToken);
    // The reverse connection opens without waiting on the sync, so the test waits for it.
    if (reverse)
        QVERIFY(TestSupport::spinUntil([&] { return opened.pDriver->ends().connections().size() == 1; }, 5000));
    QCOMPARE(opened.pDriver->ends().connections().size(), reverse ? 1 : 0);
    if (reverse)
        QCOMPARE(opened.pDriver->ends().connections().first().received, QByteArray());
}

void TestSqlProxyReverse::legacyHeader_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<QString>("warning");

    // 16 little-endian bytes: a 4-byte magic, a 4-byte version and an 8-byte length.
    auto header = [](quint32 p_iMagic, quint32 p_iVersion, qint64 p_iLength) {
        QByteArray qbaHeader(16, '\0');
        qToLittleEndian(p_iMagic, qbaHeader.data());
        qToLittleEndian(p_iVersion, qbaHeader.data() + 4);
        qToLittleEndian(p_iLength, qbaHeader.data() + 8);
        return qbaHeader;
    };
    const QString qsMagic = QStringLiteral("SqlProxyClientSocket::conectToHost(): wrong magic!!");
    const QString qsVersion = QStringLiteral("SqlProxyClientSocket::conectToHost(): version not read!!");
    const QString qsLength = QStringLiteral("SqlProxyClientSocket::conectToHost(): header length not read!!");
    QTest::newRow("good") << header(0x6A2F5E91, 1, 24) << true << qint64(24) << "";
    // Bytes after the 16-byte header are ignored. A version of 7 passes, and a length of 1 << 40 =
    // 1099511627776 comes back whole in its 64 bits.
    QTest::newRow("bytes after the header are not read") << header(0x6A2F5E91, 7, 1LL << 40) + "more" << true
                                                         << (qint64(1) << 40) << "";
    QTest::newRow("the magic's bytes reversed") << header(0x915E2F6A, 1, 24) << false << qint64(0) << qsMagic;
    // Each short or bad header fails at its first missing or wrong field: the magic for an empty
    // header, the version after 4 bytes, the length after 12.
    QTest::newRow("empty") << QByteArray() << false << qint64(0) << qsMagic;
    QTest::newRow("the magic alone") << header(0x6A2F5E91, 1, 24).left(4) << false << qint64(0) << qsVersion;
    QTest::newRow("version 0") << header(0x6A2F5E91, 0, 24) << false << qint64(0) << qsVersion;
    QTest::newRow("length 0") << header(0x6A2F5E91, 1, 0) << false << qint64(0) << qsLength;
    QTest::newRow("length cut short") << header(0x6A2F5E91, 1, 24).left(12) << false << qint64(0) << qsLength;
}

void TestSqlProxyReverse::legacyHeader()
{
    QFETCH(QByteArray, header);
    QFETCH(bool, ok);
    QFETCH(qint64, length);
    QFETCH(QString, warning);
    // A socket made only to call isConnectionOk; it connects to nothing.
    SqlProxyClientSocket tunnel(false, QString(), {});
    MessageLog log;
    // -1 stays if the header fails; the length is compared only when ok.
    qint64 iLength = -1;
    QString qsError;
    QCOMPARE(tunnel.isConnectionOk(header, iLength, &qsError), ok);
    // Any failure gives the same fixed error text; a success leaves it empty.
    QCOMPARE(qsError, ok ? QString() : QStringLiteral("KOV Firewall protocol error!"));
    if (ok)
        QCOMPARE(iLength, length);
    QCOMPARE(log.texts(QtWarningMsg), warning.isEmpty() ? QStringList() : QStringList { warning });
    // The error text is optional.
    QCOMPARE(tunnel.isConnectionOk(header, iLength, nullptr), ok);
}

// Runs the tests with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(TestSqlProxyReverse)
#include "tst_sqlproxyreverse.moc"
