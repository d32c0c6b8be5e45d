// The SQL proxy stand-in itself, before any tunnel of ours talks to it: its cipher against openssl
// and KOVSymetricCrypt, the certificates it serves, every check of the handshake request, the
// answer variants, the login check and replies, and the pump in front of a real PostgreSQL server
// in every message shape, driven by raw sockets and by python3-websockets as an outside client.

#include "kovsymetriccrypt.h"
#include "peers/sqlproxypeer.h"
#include "postgresserver.h"
#include "sqlproxytunnelsupport.h"
#include "settingssupport.h"
#include "sqlproxyclient.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtTest>

using Peers::PeerProcess;
using namespace TunnelTest;

namespace {

const QString s_qsProgram = QStringLiteral("/opt/kov/bin/spoolgrab");
// Appended to the client's key before hashing in acceptFor.
const QByteArray s_qbaAcceptGuid("258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
// Large enough for many frames of every length form; PostgreSQL carries it as hex text.
const int s_iLargeValue = 300000;

QString token()
{
    return QString::fromLatin1(SqlProxyClient::subprotocolToken());
}

// "DOKARTASqlProxy" as our cipher makes it: the UTC time, then the program.
QByteArray timeAndProgram(int p_iOffsetSeconds, const QString &p_qsProgram)
{
    const QDateTime time = QDateTime::currentDateTimeUtc().addSecs(p_iOffsetSeconds);
    const QString qsText = time.toString(Qt::ISODate) + p_qsProgram;
    return KOVSymetricCrypt::encrypt(qsText.toUtf8(), QByteArray()).toHex();
}

QByteArray acceptFor(const QByteArray &p_qbaKey)
{
    // The Sec-WebSocket-Accept value a correct server returns: the SHA-1 of key plus GUID, in
    // base64.
    return QCryptographicHash::hash(p_qbaKey + s_qbaAcceptGuid, QCryptographicHash::Sha1).toBase64();
}

QByteArray randomBytes(int p_iSize)
{
    QByteArray qbaData(p_iSize, '\0');
    for (char &c : qbaData)
        c = char(QRandomGenerator::global()->bounded(256));
    return qbaData;
}

QJsonObject jsonObject(const QByteArray &p_qbaJson)
{
    // Text that is not JSON, or not a JSON object, gives an empty object; login() relies on this
    // to tell text replies apart.
    return QJsonDocument::fromJson(p_qbaJson).object();
}

// The answer head of the stand-in: its status line and fields by lower-case name.
struct Head
{
    // Every byte read, including any that came after the blank line.
    QByteArray raw;
    QByteArray statusLine;
    QMap<QByteArray, QList<QByteArray>> fields;
    // True only when the blank line ending the head arrived.
    bool complete = false;

    // Gives the first value, or an empty array when the field is absent. Empty and null
    // QByteArrays compare equal, so has() is needed to tell an absent field apart.
    QByteArray value(const char *p_pName) const { return fields.value(p_pName).value(0); }
    bool has(const char *p_pName) const { return fields.contains(p_pName); }
};

Head readHead(QAbstractSocket &p_socket, int p_iTimeoutMs)
{
    Head head;
    QElapsedTimer timer;
    timer.start();
    // Stops at the blank line or when the time runs out, whichever comes first.
    while (!head.raw.contains("\r\n\r\n") && timer.elapsed() < p_iTimeoutMs) {
        // Waits only when nothing is buffered, and only for the time that is left.
        if (p_socket.bytesAvailable() == 0 && !p_socket.waitForReadyRead(int(p_iTimeoutMs - timer.elapsed())))
            break;
        head.raw += p_socket.readAll();
    }
    // For an incomplete head iEnd is -1, and left(-1) yields all of raw, so whatever arrived is
    // still parsed.
    const int iEnd = head.raw.indexOf("\r\n\r\n");
    head.complete = iEnd >= 0;
    const QList<QByteArray> lines = head.raw.left(iEnd).split('\n');
    head.statusLine = lines.value(0).trimmed();
    for (int i = 1; i < lines.size(); ++i) {
        const int iColon = lines.at(i).indexOf(':');
        // Names are lower-cased and trimmed; the trim also drops each line's '\r'. A name that
        // appears more than once keeps its values in order.
        head.fields[lines.at(i).left(iColon).trimmed().toLower()] << lines.at(i).mid(iColon + 1).trimmed();
    }
    return head;
}

// The fields a good handshake request carries, in order.
using Fields = QList<QPair<QByteArray, QByteArray>>;

Fields goodRequestFields(const QByteArray &p_qbaKey)
{
    return { { "Host", "127.0.0.1" },
             { "Upgrade", "websocket" },
             { "Connection", "Upgrade" },
             { "Sec-WebSocket-Key", p_qbaKey },
             { "Sec-WebSocket-Version", "13" },
             { "Sec-WebSocket-Extensions", "permessage-deflate" },
             { "Sec-WebSocket-Protocol", SqlProxyClient::subprotocolToken() },
             { "DOKARTASqlProxy", timeAndProgram(0, s_qsProgram) },
             { "DOKARTASqlProxyConnection", s_qsConnection.toUtf8() } };
}

// "Name: value" replaces (or adds) a field, "Name:" removes it, "+Name: value" adds one more.
void applyEdits(Fields &p_fields, const QStringList &p_qslEdits)
{
    for (const QString &edit : p_qslEdits) {
        const bool bAdd = edit.startsWith(QLatin1Char('+'));
        const QString qsEdit = bAdd ? edit.mid(1) : edit;
        const QByteArray qbaName = qsEdit.section(QLatin1Char(':'), 0, 0).toUtf8();
        const QByteArray qbaValue = qsEdit.section(QLatin1Char(':'), 1).trimmed().toUtf8();
        if (bAdd) {
            p_fields.append({ qbaName, qbaValue });
            continue;
        }
        auto it = std::find_if(p_fields.begin(), p_fields.end(), [&](const auto &p) { return p.first == qbaName; });
        // Trace: "Host:" has an empty value and removes Host. "Connection: keep-alive" replaces
        // the existing value. An unknown name with a value is appended, and an unknown name
        // without one is ignored.
        if (qbaValue.isEmpty() && it != p_fields.end())
            p_fields.erase(it);
        else if (it != p_fields.end())
            it->second = qbaValue;
        else if (!qbaValue.isEmpty())
            p_fields.append({ qbaName, qbaValue });
    }
}

QByteArray requestHead(const QByteArray &p_qbaPath, const Fields &p_fields)
{
    // Fields go out in list order with CRLF endings, and a blank line closes the head.
    QByteArray qbaHead = "GET " + p_qbaPath + " HTTP/1.1\r\n";
    for (const auto &field : p_fields)
        qbaHead += field.first + ": " + field.second + "\r\n";
    return qbaHead + "\r\n";
}

QStringList jsonStrings(const QJsonValue &p_value)
{
    QStringList result;
    // A value that is not an array gives an empty list.
    for (const QJsonValue &value : p_value.toArray())
        result << value.toString();
    return result;
}

// The lines of the reference client that carry a tag, as JSON.
QJsonObject taggedLine(const QStringList &p_qslLines, const QString &p_qsTag)
{
    for (const QString &line : p_qslLines) {
        // The first line that starts with the tag and a space wins. An absent tag gives an empty
        // object.
        if (line.startsWith(p_qsTag + QLatin1Char(' ')))
            return jsonObject(line.mid(p_qsTag.size() + 1).toUtf8());
    }
    return QJsonObject();
}

// Who we are, then values of the sizes that matter to the framing, up and down, each checked by
// PostgreSQL's md5 and ours.
void exchangeValues(const QSqlDatabase &p_db)
{
    QSqlQuery query(p_db);
    // Also proves the session logged in as the expected user on the expected database.
    QVERIFY(query.exec(QStringLiteral("select current_database(), current_user")) && query.next());
    QCOMPARE(query.value(0).toString(), s_qsDbName);
    QCOMPARE(query.value(1).toString(), s_qsDbUser);
    // The sizes include 125, 126, 65535 and 65536, the edges of the WebSocket payload-length
    // forms, and one large value that spans many frames.
    for (const int size : { 1, 125, 126, 65535, 65536, s_iLargeValue }) {
        const QByteArray qbaValue = randomBytes(size);
        // The server returns the md5 of what it stored, which is compared with the md5 of what was
        // sent.
        QVERIFY(query.prepare(QStringLiteral("insert into blobs (data) values (?) returning id, md5(data)")));
        query.addBindValue(qbaValue);
        QVERIFY2(query.exec() && query.next(), qPrintable(query.lastError().text()));
        const QByteArray qbaMd5 = QCryptographicHash::hash(qbaValue, QCryptographicHash::Md5).toHex();
        QCOMPARE(query.value(1).toByteArray(), qbaMd5);
        const int iId = query.value(0).toInt();
        // The value is read back by its id and hashed here, which checks the downward direction
        // too.
        QVERIFY(query.exec(QStringLiteral("select data from blobs where id = %1").arg(iId)) && query.next());
        QCOMPARE(QCryptographicHash::hash(query.value(0).toByteArray(), QCryptographicHash::Md5).toHex(), qbaMd5);
    }
}

} // namespace

class TestSqlProxyPeer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void cipherAgrees_data();
    void cipherAgrees();
    void certificates_data();
    void certificates();
    void requestChecks_data();
    void requestChecks();
    void answerVariants_data();
    void answerVariants();
    void login_data();
    void login();
    void pumpToPostgres_data();
    void pumpToPostgres();
    void earlyBytesAndTextEcho();
    void endings_data();
    void endings();

private:
    void trustTestCa(QSslSocket &p_socket) const;
    QStringList refClientArguments(const QStringList &p_qslExtra = QStringList()) const;
    bool startBridge(PeerProcess &p_client, quint16 *p_piPort);
    bool connectThroughBridge(PeerProcess &p_client, QTcpSocket &p_socket);

    QString file(const QString &p_qsName) const { return QDir(m_bed.dir()).filePath(p_qsName); }

    ProxyBed m_bed;
};

void TestSqlProxyPeer::initTestCase()
{
    const QJsonObject detail { { "name", "Sales" }, { "host", "db.internal" }, { "port", 5432 }, { "enabled", true },
                               { "dbType", "postgresql" }, { "dbName", s_qsDbName }, { "username", s_qsDbUser },
                               { "password", s_qsDbPassword },
                               { "plainDbParams", QJsonObject { { "connect_timeout", "7" } } } };
    QVERIFY2(m_bed.start(true, { { "detail", detail }, { "program", QJsonValue() } }), qPrintable(m_bed.errorString()));
}

void TestSqlProxyPeer::init()
{
    QVERIFY(m_bed.peer().reset());
}

// Only the test CA, as the tunnel trusts only its own CA list.
void TestSqlProxyPeer::trustTestCa(QSslSocket &p_socket) const
{
    QSslConfiguration configuration = p_socket.sslConfiguration();
    // Replaces the CA list instead of adding to it, so the system store cannot make a certificate
    // pass.
    configuration.setCaCertificates(QSslCertificate::fromPath(file("ca.pem")));
    p_socket.setSslConfiguration(configuration);
}

QStringList TestSqlProxyPeer::refClientArguments(const QStringList &p_qslExtra) const
{
    // Every login value the reference client sends; a row's extra arguments come last.
    return QStringList { Peers::sqlProxyRefClientScript(), "--port", QString::number(m_bed.peer().tlsPort()),
                         "--ca", file("ca.pem"), "--token", token(),
                         "--field", QString::fromLatin1(timeAndProgram(0, s_qsProgram)),
                         "--connection", s_qsConnection, "--proxy-password", s_qsProxyPassword,
                         "--username", s_qsLoginUser, "--database", s_qsLoginDatabase }
            + p_qslExtra;
}

bool TestSqlProxyPeer::startBridge(PeerProcess &p_client, quint16 *p_piPort)
{
    // The client prints READY once it listens. On failure, its start lines and standard error are
    // logged.
    if (!p_client.start(Peers::systemPython(), refClientArguments({ "--bridge" }), QStringLiteral("READY"))) {
        qWarning() << "reference client:" << p_client.startLines() << p_client.standardError();
        return false;
    }
    for (const QString &line : p_client.startLines()) {
        // The bridge reports its local port as "LISTEN <port>".
        if (line.startsWith(QLatin1String("LISTEN ")))
            *p_piPort = quint16(line.mid(7).toUInt());
    }
    // The caller must pass a port set to 0; 0 is still there when no LISTEN line came.
    return *p_piPort != 0;
}

bool TestSqlProxyPeer::connectThroughBridge(PeerProcess &p_client, QTcpSocket &p_socket)
{
    quint16 iPort = 0;
    if (!startBridge(p_client, &iPort))
        return false;
    p_socket.connectToHost(QHostAddress::LocalHost, iPort);
    return p_socket.waitForConnected(5000);
}

void TestSqlProxyPeer::cipherAgrees_data()
{
    QTest::addColumn<QByteArray>("data");
    // The empty input is compared with openssl only, because the check against ours is skipped
    // below.
    QTest::newRow("empty") << QByteArray("");
    // Sizes on both sides of the cipher's 8-byte block.
    for (const int size : { 1, 7, 8, 9, 16, 1000 })
        QTest::addRow("%d bytes", size) << randomBytes(size);
    // The 'ž' makes the UTF-8 text longer than its number of characters.
    QTest::newRow("UTF-8 time and program") << (QStringLiteral("2024-05-01T10:00:00Z") + s_qsProgram + "ž").toUtf8();
}

// The stand-in's Blowfish agrees with openssl and with ours, both ways.
void TestSqlProxyPeer::cipherAgrees()
{
    QFETCH(QByteArray, data);
    const QByteArray qbaOurs = KOVSymetricCrypt::encrypt(data, QByteArray());
    const QByteArray qbaPeer = m_bed.peer().encrypt(data);
    QVERIFY(!qbaPeer.isEmpty());
    QCOMPARE(qbaPeer.toHex(), TestSupport::opensslBlowfish(data, KOVSymetricCrypt::defaultKey(), false).toHex());
    if (!data.isEmpty()) {
        QCOMPARE(qbaPeer.toHex(), qbaOurs.toHex());
        QCOMPARE(m_bed.peer().decrypt(qbaOurs), data);
    }
    QCOMPARE(TestSupport::opensslBlowfish(qbaPeer, KOVSymetricCrypt::defaultKey(), true), data);
    QVERIFY(m_bed.peer().decrypt(data.left(5)).isNull());
}

void TestSqlProxyPeer::certificates_data()
{
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QList<int>>("errors");
    QTest::newRow("good") << "good" << QList<int>();
    QTest::newRow("wrong host") << "wrong-host" << QList<int> { QSslError::HostNameMismatch };
    QTest::newRow("expired") << "expired" << QList<int> { QSslError::CertificateExpired };
    QTest::newRow("self-signed") << "self-signed" << QList<int> { QSslError::SelfSignedCertificate };
    // A certificate from another CA gives two errors, listed in sorted order because the slot
    // sorts what it receives.
    QTest::newRow("other CA") << "other-ca"
                              << QList<int> { QSslError::UnableToGetLocalIssuerCertificate,
                                              QSslError::UnableToVerifyFirstCertificate };
    // Only the purpose is wrong; the tunnel accepts this one (see the failures test).
    QTest::newRow("client authentication only") << "client-auth-only" << QList<int> { QSslError::InvalidPurpose };
}

// What a client that trusts only the test CA reports for each certificate the stand-in serves.
void TestSqlProxyPeer::certificates()
{
    QFETCH(QString, cert);
    QFETCH(QList<int>, errors);
    QVERIFY(m_bed.peer().set({ { "cert", cert } }));
    // The count before connecting is the index the new session gets, which waitForSession uses.
    const int iSession = m_bed.peer().sessionCount();

    QSslSocket socket;
    trustTestCa(socket);
    QList<int> reported;
    // QOverload picks the list overload of sslErrors.
    connect(&socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this,
            [&](const QList<QSslError> &p_errors) {
                for (const QSslError &error : p_errors)
                    reported << int(error.error());
                // Ignoring the errors lets the handshake finish, so the served certificate can be
                // compared.
                socket.ignoreSslErrors();
            });
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_bed.peer().tlsPort());
    QVERIFY2(socket.waitForEncrypted(5000), qPrintable(socket.errorString()));
    // Sorted, because the order of errors from the TLS library is not part of the check.
    std::sort(reported.begin(), reported.end());
    QCOMPARE(reported, errors);
    QCOMPARE(socket.peerCertificate(), QSslCertificate::fromPath(file(cert + ".pem")).value(0));
    // The last flight of the handshake may still wait in the socket.
    socket.flush();
    const QJsonObject record = m_bed.peer().waitForSession(iSession, QStringLiteral("tls"));
    QCOMPARE(record.value("cert").toString(), cert);
}

void TestSqlProxyPeer::requestChecks_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QStringList>("edits");
    QTest::addColumn<QString>("failed");   // the one check that fails; empty: accepted

    const QByteArray path("/_kov_dms_sqlproxy_");
    const QString field = QStringLiteral("DOKARTASqlProxy: ");
    QTest::newRow("good") << path << QStringList() << QString();
    // Sixty seconds of age is still accepted, while 180 seconds either way is refused below.
    QTest::newRow("time a minute old") << path << QStringList { field + timeAndProgram(-60, s_qsProgram) } << QString();
    QTest::newRow("other path") << QByteArray("/") << QStringList() << "path";
    QTest::newRow("host with port") << path << QStringList { "Host: 127.0.0.1:443" } << "host";
    QTest::newRow("no host") << path << QStringList { "Host:" } << "host";
    QTest::newRow("no upgrade") << path << QStringList { "Upgrade:" } << "upgrade";
    QTest::newRow("connection keep-alive") << path << QStringList { "Connection: keep-alive" } << "connection_upgrade";
    // One character short of the 24 that sixteen random bytes make in base64, as the good key is
    // built in requestChecks.
    QTest::newRow("key of 23 characters") << path << QStringList { "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=" }
                                          << "key";
    QTest::newRow("version 8") << path << QStringList { "Sec-WebSocket-Version: 8" } << "version";
    QTest::newRow("no deflate offer") << path << QStringList { "Sec-WebSocket-Extensions:" } << "deflate_offer";
    // A second, identical offer is appended instead of replacing the first, and two offers are
    // refused.
    QTest::newRow("two deflate offers") << path << QStringList { "+Sec-WebSocket-Extensions: permessage-deflate" }
                                        << "deflate_offer";
    QTest::newRow("deflate offer with a parameter")
            << path << QStringList { "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits" }
            << "deflate_offer";
    // The token is compared with its case intact.
    QTest::newRow("token in capitals") << path << QStringList { "Sec-WebSocket-Protocol: " + token().toUpper() }
                                       << "token";
    QTest::newRow("no token") << path << QStringList { "Sec-WebSocket-Protocol:" } << "token";
    QTest::newRow("time three minutes old") << path << QStringList { field + timeAndProgram(-180, s_qsProgram) }
                                            << "time_program";
    QTest::newRow("time three minutes ahead") << path << QStringList { field + timeAndProgram(180, s_qsProgram) }
                                              << "time_program";
    // The time alone, without the program after it, is refused.
    QTest::newRow("time without program") << path << QStringList { field + timeAndProgram(0, QString()) }
                                          << "time_program";
    QTest::newRow("upper-case hex") << path << QStringList { field + timeAndProgram(0, s_qsProgram).toUpper() }
                                    << "time_program";
    // Hex that did not come from the cipher is refused.
    QTest::newRow("not cipher output") << path << QStringList { field + "0011223344556677" } << "time_program";
    // With nothing after the name, applyEdits removes the field entirely.
    QTest::newRow("no time field") << path << QStringList { field } << "time_program";
    QTest::newRow("other connection") << path << QStringList { "DOKARTASqlProxyConnection: other-db" }
                                      << "connection";
    QTest::newRow("no connection field") << path << QStringList { "DOKARTASqlProxyConnection:" } << "connection";
}

// Each check fails alone; a good request gets 101 with everything the client expects.
void TestSqlProxyPeer::requestChecks()
{
    QFETCH(QByteArray, path);
    QFETCH(QStringList, edits);
    QFETCH(QString, failed);
    // Sixteen random bytes in base64 make a fresh 24-character key for each row.
    const QByteArray qbaKey = randomBytes(16).toBase64();
    Fields fields = goodRequestFields(qbaKey);
    applyEdits(fields, edits);
    const int iSession = m_bed.peer().sessionCount();

    QTcpSocket socket;
    // The plain port is used, so the request goes out unencrypted.
    socket.connectToHost(QHostAddress::LocalHost, m_bed.peer().plainPort());
    QVERIFY(socket.waitForConnected(5000));
    socket.write(requestHead(path, fields));
    const Head head = readHead(socket, 5000);
    QVERIFY2(head.complete, head.raw.constData());
    const QJsonObject record = m_bed.peer().waitForSession(iSession, QStringLiteral("handshake"));
    QCOMPARE(jsonStrings(record.value("failed_checks")), failed.isEmpty() ? QStringList() : QStringList { failed });

    if (!failed.isEmpty()) {
        QCOMPARE(head.statusLine, QByteArray("HTTP/1.1 400 Bad Request"));
        // A refused request lists its failed check in a reply field.
        QCOMPARE(head.value("x-failed-checks"), failed.toLatin1());
        return;
    }
    QCOMPARE(head.statusLine, QByteArray("HTTP/1.1 101 Switching Protocols"));
    QCOMPARE(head.value("upgrade"), QByteArray("websocket"));
    QCOMPARE(head.value("connection"), QByteArray("Upgrade"));
    // The accept value is the one computed from this row's key.
    QCOMPARE(head.value("sec-websocket-accept"), acceptFor(qbaKey));
    QCOMPARE(head.value("sec-websocket-protocol"), SqlProxyClient::subprotocolToken());
    QCOMPARE(head.value("sec-websocket-extensions"), QByteArray("permessage-deflate"));
    QCOMPARE(head.value("dokartasqlproxyfeatures"), QByteArray("reverse"));
    const QByteArray qbaChallenge = head.value("dokartasqlproxy-challenge");
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(QString::fromLatin1(qbaChallenge)).hasMatch(),
             qbaChallenge.constData());
    QCOMPARE(record.value("challenge").toString().toLatin1(), qbaChallenge);
    const QJsonObject checks = record.value("checks").toObject();
    const QJsonObject checked = checks.value("time_program").toObject().value("value").toObject();
    QCOMPARE(checked.value("program").toString(), s_qsProgram);
    QVERIFY(qAbs(checked.value("skew").toDouble() - (QTest::currentDataTag() == QByteArray("good") ? 0 : 60)) < 5);
}

void TestSqlProxyPeer::answerVariants_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QByteArray>("statusLine");   // empty: no answer at all
    QTest::addColumn<QByteArray>("extensions");   // null: no field
    QTest::addColumn<QByteArray>("features");     // null: no field
    QTest::addColumn<bool>("acceptRight");

    const QByteArray switching("HTTP/1.1 101 Switching Protocols");
    QTest::newRow("deflate off") << QByteArray(R"({"deflate": false})") << false << switching << QByteArray()
                                 << QByteArray("reverse") << true;
    QTest::newRow("window bits the client never offered")
            << QByteArray(R"({"extension_params": ";client_max_window_bits=8"})") << false << switching
            << QByteArray("permessage-deflate;client_max_window_bits=8") << QByteArray("reverse") << true;
    QTest::newRow("no context takeover")
            << QByteArray(R"({"extension_params": ";server_no_context_takeover"})") << true << switching
            << QByteArray("permessage-deflate;server_no_context_takeover") << QByteArray("reverse") << true;
    QTest::newRow("no features") << QByteArray(R"({"features": null})") << false << switching
                                 << QByteArray("permessage-deflate") << QByteArray() << true;
    QTest::newRow("features in capitals") << QByteArray(R"({"features": "REVERSE, other"})") << false << switching
                                          << QByteArray("permessage-deflate") << QByteArray("REVERSE, other") << true;
    QTest::newRow("403") << QByteArray(R"({"answer": "status403"})") << true << QByteArray("HTTP/1.1 403 Forbidden")
                         << QByteArray() << QByteArray() << false;
    QTest::newRow("wrong accept") << QByteArray(R"({"answer": "wrong-accept"})") << false << switching
                                  << QByteArray("permessage-deflate") << QByteArray("reverse") << false;
    QTest::newRow("HTTP/1.0") << QByteArray(R"({"answer": "http10"})") << false
                              << QByteArray("HTTP/1.0 101 Switching Protocols") << QByteArray("permessage-deflate")
                              << QByteArray("reverse") << true;
    QTest::newRow("split head") << QByteArray(R"({"answer": "split-head"})") << true << switching
                                << QByteArray("permessage-deflate") << QByteArray("reverse") << true;
    QTest::newRow("silent") << QByteArray(R"({"answer": "silent"})") << true << QByteArray() << QByteArray()
                            << QByteArray() << false;
    QTest::newRow("silent before TLS") << QByteArray(R"({"answer": "silent-tls"})") << true << QByteArray()
                                       << QByteArray() << QByteArray() << false;
    QTest::newRow("closes") << QByteArray(R"({"answer": "close"})") << false << QByteArray() << QByteArray()
                            << QByteArray() << false;
}

void TestSqlProxyPeer::answerVariants()
{
    QFETCH(QByteArray, settings);
    QFETCH(bool, tls);
    QFETCH(QByteArray, statusLine);
    QFETCH(QByteArray, extensions);
    QFETCH(QByteArray, features);
    QFETCH(bool, acceptRight);
    QVERIFY(m_bed.peer().set(jsonObject(settings)));
    const int iSession = m_bed.peer().sessionCount();
    const bool bSilentTls = QTest::currentDataTag() == QByteArray("silent before TLS");

    QSslSocket socket;
    trustTestCa(socket);
    if (tls) {
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_bed.peer().tlsPort());
        // Expects encryption to fail after one second for the silent-TLS row, and to succeed
        // otherwise.
        QCOMPARE(socket.waitForEncrypted(bSilentTls ? 1000 : 5000), !bSilentTls);
        if (bSilentTls) {
            QCOMPARE(socket.bytesAvailable(), 0);
            return;
        }
    } else {
        socket.connectToHost(QHostAddress::LocalHost, m_bed.peer().plainPort());
        QVERIFY(socket.waitForConnected(5000));
    }
    const QByteArray qbaKey = randomBytes(16).toBase64();
    socket.write(requestHead("/_kov_dms_sqlproxy_", goodRequestFields(qbaKey)));

    if (QTest::currentDataTag() == QByteArray("split head")) {
        QVERIFY(socket.waitForReadyRead(5000));
        // The first piece that arrives must not yet hold the blank line, which proves the head
        // came in at least two reads.
        QVERIFY(!socket.peek(4096).contains("\r\n\r\n"));
    }
    // One second is enough when no answer is expected at all.
    const Head head = readHead(socket, statusLine.isEmpty() ? 1000 : 5000);
    QCOMPARE(head.statusLine, statusLine);
    if (statusLine.isEmpty()) {
        QVERIFY(head.raw.isEmpty());
        socket.abort();
        const QJsonObject record = m_bed.peer().waitForSession(iSession, QStringLiteral("ended"));
        QVERIFY(!jsonStrings(record.value("states")).contains("open"));
        return;
    }
    QCOMPARE(head.value("sec-websocket-extensions"), extensions);
    // The has() checks tell an absent field apart from an empty one, which the value comparison
    // cannot do.
    QCOMPARE(head.has("sec-websocket-extensions"), !extensions.isNull());
    QCOMPARE(head.value("dokartasqlproxyfeatures"), features);
    QCOMPARE(head.has("dokartasqlproxyfeatures"), !features.isNull());
    if (statusLine.contains(" 101 ")) {
        // This check passes only when the accept value matches exactly for the right-accept rows
        // and differs for the others.
        QCOMPARE(head.value("sec-websocket-accept") == acceptFor(qbaKey), acceptRight);
        // Together with the check above, this shows the wrong accept differs from the right one
        // only in letter case.
        QCOMPARE(head.value("sec-websocket-accept").toLower(), acceptFor(qbaKey).toLower());
        QCOMPARE(head.value("dokartasqlproxy-challenge").size(), 32);
    }
}

void TestSqlProxyPeer::login_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("reply");       // the reply as JSON, or the text when it is none
    QTest::addColumn<QStringList>("failedChecks");   // of the login checks

    const QByteArray detail = QStringLiteral(R"({"name": "Sales", "host": "db.internal", "port": 5432,
        "enabled": true, "dbType": "postgresql", "dbName": "%1", "username": "%2",
        "plainDbParams": {"connect_timeout": "7"}})").arg(s_qsDbName, s_qsDbUser).toUtf8();
    // The cipher text differs from run to run: the test decrypts it and puts 0 in its place.
    const QByteArray detailWithPassword =
            QByteArray(detail).insert(detail.lastIndexOf('}'), ", \"passwordEncrypted\": 0");
    QTest::newRow("good") << QByteArray("{}") << QStringList()
                          << R"({"status": true, "connection": )" + detailWithPassword + "}" << QStringList();
    QTest::newRow("status as text") << QByteArray(R"({"login": "status-text"})") << QStringList()
                                    << R"({"status": "true", "connection": )" + detailWithPassword + "}"
                                    << QStringList();
    // Without the password the reply carries the bare detail.
    QTest::newRow("no password") << QByteArray(R"({"login": "no-password"})") << QStringList()
                                 << R"({"status": true, "connection": )" + detail + "}" << QStringList();
    // Only the challenge answer is wrong, so only the "answer" check fails and the login is
    // refused.
    QTest::newRow("wrong proxy password") << QByteArray("{}") << QStringList { "--proxy-password", "wrong" }
                                          << QByteArray(R"({"status": false, "error": "login refused"})")
                                          << QStringList { "answer" };
    // A wrong user and a wrong database fail two checks, and the reply is the same refusal.
    QTest::newRow("wrong user and database") << QByteArray("{}")
                                             << QStringList { "--username", "nobody", "--database", "other" }
                                             << QByteArray(R"({"status": false, "error": "login refused"})")
                                             << QStringList { "username", "database" };
    QTest::newRow("status false with a text")
            << QByteArray(R"({"login": "status-false", "error_text": "Licenca je potekla"})") << QStringList()
            << QByteArray(R"({"status": false, "error": "Licenca je potekla"})") << QStringList();
    QTest::newRow("status false without a text") << QByteArray(R"({"login": "status-false-no-error"})")
                                                 << QStringList() << QByteArray(R"({"status": false})")
                                                 << QStringList();
    // The reply text is compared byte for byte, since it is not JSON.
    QTest::newRow("not JSON") << QByteArray(R"({"login": "not-json"})") << QStringList()
                              << QByteArray("this is no JSON") << QStringList();
    // An empty reply means the client is expected to time out.
    QTest::newRow("no reply") << QByteArray(R"({"login": "no-reply"})") << QStringList() << QByteArray()
                              << QStringList();
}

// Through python3-websockets: the login is checked against our own answer to the
// challenge, and the reply carries the detail with the database password under our cipher.
void TestSqlProxyPeer::login()
{
    QFETCH(QByteArray, settings);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, failedChecks);
    QVERIFY(m_bed.peer().set(jsonObject(settings)));
    const int iPassword = arguments.indexOf(QStringLiteral("--proxy-password"));
    // The row's own proxy password, when it gives one, is used for the expected challenge answer.
    const QString qsProxyPassword = iPassword >= 0 ? arguments.at(iPassword + 1) : s_qsProxyPassword;
    const int iSession = m_bed.peer().sessionCount();
    // The client waits one second for a reply, and the whole run is allowed twenty seconds.
    const TestSupport::ProgramRun run =
            TestSupport::runProgram(Peers::systemPython(),
                                    refClientArguments(arguments + QStringList { "--reply-timeout", "1" }),
                                    QProcessEnvironment::systemEnvironment(), QByteArray(), 20000);
    QVERIFY2(run.finished && run.exitCode == 0, run.standardOutput + run.standardError);
    const QStringList lines = QString::fromUtf8(run.standardOutput).split(QLatin1Char('\n'));
    const QJsonObject handshake = taggedLine(lines, QStringLiteral("HANDSHAKE"));
    QCOMPARE(handshake.value("subprotocol").toString(), token());
    QCOMPARE(handshake.value("features").toString(), QStringLiteral("reverse"));
    QVERIFY(handshake.value("deflate").toBool());
    const QString qsChallenge = handshake.value("challenge").toString();

    const QJsonObject record = m_bed.peer().waitForSession(iSession, QStringLiteral("ended"));
    QCOMPARE(record.value("challenge").toString(), qsChallenge);
    const QJsonObject login = record.value("login").toObject();
    QCOMPARE(login.value("proxypassword").toString(), challengeAnswer(qsChallenge, qsProxyPassword));
    const QJsonObject checks = record.value("login_checks").toObject();
    // Each recorded login check passed unless the row lists it as failed.
    for (const QString &name : checks.keys())
        QCOMPARE(checks.value(name).toBool(), !failedChecks.contains(name));
    // At least one client frame had RSV1 set, meaning the client compressed what it sent.
    QVERIFY(record.value("client_frames").toObject().value("rsv1").toInt() >= 1);

    const QJsonObject replied = taggedLine(lines, QStringLiteral("REPLY"));
    if (reply.isEmpty()) {
        QVERIFY(replied.value("timeout").toBool());
        return;
    }
    const QByteArray qbaText = replied.value("text").toString().toUtf8();
    const QJsonObject expected = jsonObject(reply);
    // When the expected reply is not a JSON object, the raw text is compared instead.
    if (expected.isEmpty()) {
        QCOMPARE(qbaText, reply);
        return;
    }
    QJsonObject actual = jsonObject(qbaText);
    QJsonObject connection = actual.value("connection").toObject();
    if (connection.contains("passwordEncrypted")) {
        // The password cipher is base64 text. It must decrypt to the real database password, and
        // is then replaced by 0 so the rest compares exactly.
        const QByteArray qbaCipher =
                QByteArray::fromBase64(connection.value("passwordEncrypted").toString().toLatin1());
        QCOMPARE(QString::fromUtf8(KOVSymetricCrypt::decrypt(qbaCipher, QByteArray())), s_qsDbPassword);
        connection.insert("passwordEncrypted", 0);
        actual.insert("connection", connection);
    }
    QCOMPARE(actual, expected);
}

void TestSqlProxyPeer::pumpToPostgres_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<bool>("deflate");

    QTest::newRow("whole reads") << QByteArray("{}") << false;
    QTest::newRow("re-chunked") << QByteArray(R"({"chunks": [1, 700]})") << false;
    QTest::newRow("fragmented, with pings") << QByteArray(R"({"fragments": 3, "pings": true})") << false;
    QTest::newRow("empty messages") << QByteArray(R"({"empty": true})") << false;
    QTest::newRow("compressed") << QByteArray("{}") << true;
    QTest::newRow("compressed, no context takeover, 10 window bits")
            << QByteArray(R"({"extension_params": ";server_no_context_takeover;client_no_context_takeover;)"
                          R"(server_max_window_bits=10"})")
            << true;
    QTest::newRow("everything at once")
            << QByteArray(R"({"chunks": [1, 3000], "fragments": 4, "pings": true, "empty": true})") << true;
}

// A real PostgreSQL session through the stand-in and the reference client: SCRAM login, values
// both ways checked by md5 on both ends, and the bytes each side counted agree.
void TestSqlProxyPeer::pumpToPostgres()
{
    QFETCH(QByteArray, settings);
    QFETCH(bool, deflate);
    QJsonObject variant = jsonObject(settings);
    variant.insert("opcode", "binary");   // python3-websockets refuses Text frames that are not UTF-8
    variant.insert("deflate", deflate);
    QVERIFY(m_bed.peer().set(variant));
    const int iSession = m_bed.peer().sessionCount();
    PeerProcess client;
    quint16 iPort = 0;
    QVERIFY(startBridge(client, &iPort));
    // The login reply arrives before READY, so it is among the start lines.
    const QJsonObject replied = taggedLine(client.startLines(), QStringLiteral("REPLY"));
    const QJsonObject reply = jsonObject(replied.value("text").toString().toUtf8());
    const QJsonObject detail = reply.value("connection").toObject();
    // The database password comes from the reply, decrypted the same way login() does.
    const QString qsPassword = QString::fromUtf8(KOVSymetricCrypt::decrypt(
            QByteArray::fromBase64(detail.value("passwordEncrypted").toString().toLatin1()), QByteArray()));

    const QString qsName = QStringLiteral("pump ") + QTest::currentDataTag();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), qsName);
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(iPort);
        db.setDatabaseName(detail.value("dbName").toString());
        db.setUserName(detail.value("username").toString());
        db.setPassword(qsPassword);
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        exchangeValues(db);
        db.close();
    }
    QSqlDatabase::removeDatabase(qsName);
    // After a failure, the waits below would only add time-outs.
    if (QTest::currentTestFailed())
        return;

    // The client prints its byte counts and hashes only after the database session has closed.
    const QString qsPump = client.waitForLine(QStringLiteral("PUMP "), 10000);
    QVERIFY2(!qsPump.isEmpty(), qPrintable(client.startLines().join('\n')));
    const QJsonObject pump = jsonObject(qsPump.mid(5).toUtf8());
    const QJsonObject record = m_bed.peer().waitForSession(iSession, QStringLiteral("ended"));
    const QJsonObject fromClient = record.value("from_client").toObject();
    const QJsonObject toClient = record.value("to_client").toObject();
    // Both ends must have hashed the same bytes in each direction.
    QCOMPARE(fromClient.value("md5"), pump.value("to_proxy").toObject().value("md5"));
    QCOMPARE(toClient.value("md5"), pump.value("from_proxy").toObject().value("md5"));
    // PostgreSQL sends the value as hex, so a 300000-byte value crosses as 600000 characters each
    // way.
    QVERIFY(fromClient.value("bytes").toInt() > 2 * s_iLargeValue);
    QVERIFY(toClient.value("bytes").toInt() > 2 * s_iLargeValue);
    QCOMPARE(record.value("deflate").toBool(), deflate);
    const QJsonObject frames = record.value("client_frames").toObject();
    QCOMPARE(frames.value("unmasked").toInt(), 0);
    // Client frames carry RSV1 exactly when deflate was negotiated.
    QCOMPARE(frames.value("rsv1").toInt() > 0, deflate);
    if (variant.value("pings").toBool()) {
        // Pings must be frequent, and each one answered by its matching pong.
        QVERIFY(record.value("pings_sent").toInt() > 10);
        QCOMPARE(record.value("pongs_matched"), record.value("pings_sent"));
        QCOMPARE(record.value("pongs_unmatched").toInt(), 0);
    }
    if (variant.contains("chunks")) {
        const int iLargest = variant.value("chunks").toArray().at(1).toInt();
        // With chunks up to 700 bytes, each message carries at most 701 bytes, so 600000 bytes
        // need more than 855 messages.
        QVERIFY(toClient.value("messages").toInt() > toClient.value("bytes").toInt() / (iLargest + 1));
    }
    // The database's own end may come first.
    QVERIFY2(QStringList({ "client sent Close", "target closed" }).contains(record.value("end_reason").toString()),
             qPrintable(record.value("end_reason").toString()));
}

// Bytes sent before the local client exists wait at the reference client; Text frames of ASCII
// through the echo target come back unchanged.
void TestSqlProxyPeer::earlyBytesAndTextEcho()
{
    const QByteArray qbaEarly("early bytes before the driver");
    QVERIFY(m_bed.peer().set({ { "target", "echo" }, { "early", QString::fromLatin1(qbaEarly.toBase64()) },
                         { "chunks", QJsonArray { 1, 500 } } }));
    PeerProcess client;
    QTcpSocket socket;
    QVERIFY(connectThroughBridge(client, socket));
    QByteArray qbaText;
    // Builds about 200000 bytes of numbered ASCII lines, so the Text frames stay valid UTF-8.
    while (qbaText.size() < 200000)
        qbaText += "The quick brown fox jumps over the lazy dog " + QByteArray::number(qbaText.size()) + '\n';
    socket.write(qbaText);
    QByteArray qbaReceived;
    QElapsedTimer timer;
    timer.start();
    // Reads until all early and echoed bytes have arrived, or ten seconds have passed.
    while (qbaReceived.size() < qbaEarly.size() + qbaText.size() && timer.elapsed() < 10000) {
        if (socket.waitForReadyRead(1000))
            qbaReceived += socket.readAll();
    }
    // The early bytes come out first and whole, ahead of the echo.
    QCOMPARE(qbaReceived.left(qbaEarly.size()), qbaEarly);
    QVERIFY(qbaReceived.mid(qbaEarly.size()) == qbaText);
}

void TestSqlProxyPeer::endings_data()
{
    QTest::addColumn<QString>("how");   // drop over TCP, with a Close frame, or the client ends
    QTest::addColumn<QString>("reason");
    QTest::newRow("stand-in drops the connection") << "tcp" << "dropped";
    QTest::newRow("stand-in sends Close") << "close" << "dropped";
    QTest::newRow("client ends") << "client" << "client sent Close";
}

// Either side ending reaches the other within a second, and the stand-in records when.
void TestSqlProxyPeer::endings()
{
    QFETCH(QString, how);
    QFETCH(QString, reason);
    QVERIFY(m_bed.peer().set({ { "target", "echo" } }));
    const int iSession = m_bed.peer().sessionCount();
    PeerProcess client;
    QTcpSocket socket;
    QVERIFY(connectThroughBridge(client, socket));
    socket.write("ping");
    QVERIFY(socket.waitForReadyRead(5000));
    // The echo proves the pump is running before the session is ended.
    QCOMPARE(socket.readAll(), QByteArray("ping"));
    QVERIFY(!m_bed.peer().waitForSession(iSession, QStringLiteral("pump")).isEmpty());

    const qint64 iEndMs = QDateTime::currentMSecsSinceEpoch();
    if (how == QLatin1String("client")) {
        socket.disconnectFromHost();
    } else {
        QVERIFY(m_bed.peer().control({ { "cmd", "drop" }, { "index", iSession }, { "how", how } }).value("ok").toBool());
        // The socket may already have closed by the time of this check, so an unconnected state
        // counts too.
        QVERIFY(socket.state() == QAbstractSocket::UnconnectedState || socket.waitForDisconnected(1000));
    }
    const QJsonObject record = m_bed.peer().waitForSession(iSession, QStringLiteral("ended"), 5);
    QCOMPARE(record.value("end_reason").toString(), reason);
    QVERIFY(record.value("ended_at").toDouble() * 1000 - iEndMs < 1000);
    QCOMPARE(record.value("client_frames").toObject().value("close").toInt(), how == QLatin1String("tcp") ? 0 : 1);
}

// Runs the slots with a console application, so no display is needed.
QTEST_GUILESS_MAIN(TestSqlProxyPeer)
#include "tst_sqlproxypeer.moc"
