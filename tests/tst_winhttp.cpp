// The native transport of HttpClient over the project's WinHTTP library, against real servers
// started here: apache2 (Basic and Digest), squid (proxy authentication), openssl s_server (TLS
// with a CA made for the run) and the Dokarta stand-in (recorded requests, scripted answers).
// The library's call trace (LIBWINHTTP_TRACE) shows the calls; its fault switch
// (LIBWINHTTP_FAULT) makes single calls fail. Cases that need a process of their own (no
// library, a library without one entry point, a memory limit) run winhttp_probe.

#include "bodydevice.h"
#include "httpclient.h"
#include "httpclient_p.h"
#include "messagelog.h"
#include "peers/peerprocess.h"
#include "peers/peerscript.h"
#include "peers/tlsserver.h"
#include "peers/webservers.h"
#include "testsupport.h"

#include <QAuthenticator>
#include <QBuffer>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

using Peers::DokartaPeer;
using Peers::PeerProcess;
using Peers::Script;
using TestSupport::SequentialBody;
using TestSupport::MessageLog;

namespace {

// Web credentials that startApache writes into htpasswd and htdigest. The authentication handlers
// in the tests hand out the same pair, so only rows that use "wrong" are refused.
const QString s_qsUser = QStringLiteral("webuser");
const QString s_qsPassword = QStringLiteral("web-pass-1");
// Proxy credentials. startSquid hashes the password into the passwd file that basic_ncsa_auth
// checks. Stored-credential rows and signal rows both answer with this pair.
const QString s_qsProxyUser = QStringLiteral("proxyuser");
const QString s_qsProxyPassword = QStringLiteral("proxy-pass-2");

// Sets an environment variable for the life of the object.
class ScopedEnvironment
{
public:
    // Records whether the variable existed and what it held before overwriting it. The destructor
    // can then put back the exact earlier state.
    ScopedEnvironment(const char *p_pName, const QByteArray &p_qbaValue) : m_pName(p_pName)
    {
        m_bHad = qEnvironmentVariableIsSet(p_pName);
        m_qbaOld = qgetenv(p_pName);
        qputenv(p_pName, p_qbaValue);
    }
    // A variable that was set, even to an empty value, gets its old value back. One that was unset
    // is removed again, so a later test sees the environment as it was before this object.
    ~ScopedEnvironment()
    {
        if (m_bHad)
            qputenv(m_pName, m_qbaOld);
        else
            qunsetenv(m_pName);
    }
    // Copying is disabled so that only one object restores the variable. A second copy restoring
    // on its own destruction would undo changes made in between.
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object. Every use in this file passes
    // a string literal.
    const char *m_pName;
    bool m_bHad = false;
    QByteArray m_qbaOld;
};

// The library's call trace, written to a file of its own while the object lives.
class CallTrace
{
public:
    // m_qsPath is declared before m_environment, so it is initialised first. The variable then
    // points the library at this path. Any file left by an earlier CallTrace at the same path is
    // removed, so lines() and text() see only calls traced from now on.
    explicit CallTrace(const QString &p_qsPath)
        : m_qsPath(p_qsPath), m_environment("LIBWINHTTP_TRACE", p_qsPath.toUtf8())
    {
        QFile::remove(p_qsPath);
    }
    // Reads the file afresh on each call, so it reflects every call traced up to that moment.
    // Empty lines are dropped.
    QStringList lines() const
    {
        return QString::fromUtf8(TestSupport::readFile(m_qsPath)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The calls of one function, without their numbers.
    QStringList calls(const QString &p_qsFunction) const
    {
        QStringList found;
        const QStringList all = lines();
        for (const QString &line : all) {
            const int space = line.indexOf(QLatin1Char(' '));
            if (line.midRef(space + 1).startsWith(p_qsFunction + QLatin1Char('(')))
                found << line.mid(space + 1);
        }
        return found;
    }
    // The whole trace unsplit, for substring checks that may span calls, such as that a secret
    // never appears anywhere.
    QString text() const { return QString::fromUtf8(TestSupport::readFile(m_qsPath)); }

private:
    QString m_qsPath;
    ScopedEnvironment m_environment;
};

// Gives the same bytes for the same size and seed, so a test can rebuild a served or uploaded body
// and compare it byte for byte. Size 0 gives an empty array. The size is cast to int, which holds
// the 50 MiB used here.
QByteArray patternBytes(qint64 p_iSize, int p_iSeed)
{
    QByteArray bytes(int(p_iSize), Qt::Uninitialized);
    // The seed is spread over the 32-bit state, so neighbouring seeds such as 1 and 2 start far
    // apart.
    quint32 value = quint32(p_iSeed) * 2654435761u + 1;
    for (int i = 0; i < bytes.size(); ++i) {
        value = value * 1103515245u + 12345u;
        // Each byte is the top eight bits of the state after one multiply-and-add step.
        bytes[i] = char(value >> 24);
    }
    return bytes;
}

// Lower-case hex digest, the form the peer writes into body_sha256 of its records.
QString sha256(const QByteArray &p_qbaData)
{
    return QString::fromLatin1(QCryptographicHash::hash(p_qbaData, QCryptographicHash::Sha256).toHex());
}

// Owner gets everything; group and others may enter and read. With p_bWritable they may also
// create files, which the squid directories need. Returns false if the permissions could not be
// set.
bool makePublic(const QString &p_qsPath, bool p_bWritable)
{
    QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
            | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
    if (p_bWritable)
        permissions |= QFileDevice::WriteGroup | QFileDevice::WriteOther;
    return QFile::setPermissions(p_qsPath, permissions);
}

// What winhttp_probe reports of its one request.
struct ProbeRun
{
    // The JSON object parsed from the last line of the probe's standard output. It is empty if
    // that line was not a JSON object.
    QJsonObject outcome;
    // "messages" is an array of [type, text] pairs. Only pairs whose type equals QtWarningMsg are
    // kept, in their order.
    QStringList warnings() const
    {
        QStringList texts;
        const QJsonArray messages = outcome.value(QStringLiteral("messages")).toArray();
        for (const QJsonValue &message : messages) {
            if (message.toArray().at(0).toInt() == QtWarningMsg)
                texts << message.toArray().at(1).toString();
        }
        return texts;
    }
};

// LD_LIBRARY_PATH selects which library build the probe loads. The trace and fault variables are
// removed so the child does not inherit settings from a live CallTrace or ScopedEnvironment in
// this process. Extra variables are "NAME=value", split at the first '='. "ASAN_OPTIONS=a=1:b=2"
// becomes name "ASAN_OPTIONS" and value "a=1:b=2".
ProbeRun runProbe(const QString &p_qsLibraryDir, const QStringList &p_qslArguments,
                  const QStringList &p_qslEnvironment = QStringList())
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_LIBRARY_PATH"), p_qsLibraryDir);
    environment.remove(QStringLiteral("LIBWINHTTP_TRACE"));
    environment.remove(QStringLiteral("LIBWINHTTP_FAULT"));
    for (const QString &variable : p_qslEnvironment)
        environment.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
    // The probe gets an empty standard input and up to 60 seconds.
    const TestSupport::ProgramRun run =
            TestSupport::runProgram(QStringLiteral(WINHTTP_PROBE), p_qslArguments, environment, QByteArray(), 60000);
    ProbeRun probe;
    // The socket transport writes its "CONNECTING: " lines before the outcome.
    probe.outcome = QJsonDocument::fromJson(run.standardOutput.trimmed().split('\n').last()).object();
    // An empty outcome is logged with the exit code and error output. Every caller then fails its
    // own check on isEmpty().
    if (probe.outcome.isEmpty())
        qWarning() << "winhttp_probe:" << run.exitCode << run.standardError;
    return probe;
}

// Rebuilds the exact three-line warning the transport logs for a failed API call. The callers'
// messages already end in "\r\n", so the text reads message, "\r\n", ".\n".
QString errorReport(const QString &p_qsApi, int p_iCode, const QString &p_qsMessage)
{
    return QStringLiteral("HttpClientPrivate::WinHttpRequest(): ERROR: API        = %1.\n       error code = %2.\n"
                          "       message    = %3.\n")
            .arg(p_qsApi)
            .arg(p_iCode)
            .arg(p_qsMessage);
}

} // namespace

// The servers are started once in initTestCase and shared by every case. Tests therefore find a
// given request by counting records or log lines taken before it.
class TestWinHttp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void downloads_data();
    void downloads();
    void headRequest();
    void uploads_data();
    void uploads();
    void bodyAfterChallenge_data();
    void bodyAfterChallenge();
    void serverAuthentication_data();
    void serverAuthentication();
    void proxyAuthentication_data();
    void proxyAuthentication();
    void tls_data();
    void tls();

    void requestFlags_data();
    void requestFlags();
    void headerFieldsUnchanged();
    void responses_data();
    void responses();
    void failures_data();
    void failures();
    void cancelDuringDownload();
    void bearerToken();
    void credentialsWithControlCharacters_data();
    void credentialsWithControlCharacters();
    void newTargetGetsNewConnection();
    void keepAliveAndClosing();
    void authenticationRoundsBounded_data();
    void authenticationRoundsBounded();
    void sameResponseBothTransports_data();
    void sameResponseBothTransports();

    void missingEntryPoints_data();
    void missingEntryPoints();
    void outOfMemory();
    void socketTransportNeverLoadsLibrary();

private:
    bool startApache();
    bool startSquid();
    QJsonObject lastRecord() const;
    // Every CallTrace uses this same path. Its constructor deletes the previous file, so only one
    // trace can be read at a time.
    QString tracePath() const { return m_dir.filePath(QStringLiteral("trace.log")); }
    QString peerUrl(const QString &p_qsPath) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_iPeerPort).arg(p_qsPath);
    }

    // m_dir is declared first, so it is destroyed last, after the servers whose files live inside
    // it.
    QTemporaryDir m_dir;
    DokartaPeer m_peer;
    // The three ports come from m_peer.tcpPorts() in the order of the listen specs given to
    // start().
    quint16 m_iPeerPort = 0;
    quint16 m_iSecondPeerPort = 0;
    quint16 m_iBearerPort = 0;
    Peers::ApacheServer m_apache;
    QMap<qint64, QByteArray> m_files; // the files apache serves under /files/, by size
    Peers::SquidProxy m_squid;
    Peers::SquidProxy m_ntlmSquid; // offers NTLM (any answer passes) and Basic
    Peers::TlsServer m_tls;
    // Python peer started with a count file. authenticationRoundsBounded reads that file to learn
    // how many requests reached it.
    PeerProcess m_authLoop;
    quint16 m_iAuthLoopPort = 0;
    PeerProcess m_staleLoop; // every answer a stale Digest nonce; gives up after 60 requests
    quint16 m_iStaleLoopPort = 0;
};

// The peer must start before apache, because apache's configuration proxies /digest/upload to
// m_iPeerPort. A port of 0 there would break the 6 MiB Digest row.
void TestWinHttp::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The temporary directory becomes readable by other accounts so the servers can reach their
    // files beneath it.
    QVERIFY(makePublic(m_dir.path(), false));
    // Three TCP listeners on ports chosen by the system; the third demands the bearer token
    // "token-secret-3". Every request is recorded in records.jsonl, which records() reads back.
    QVERIFY(m_peer.start(m_dir.filePath(QStringLiteral("records.jsonl")),
                         { "tcp:0", "tcp:0", "tcp:0:bearer=token-secret-3" }, {}, { "--silent-seconds", "3" }));
    m_iPeerPort = m_peer.tcpPorts().at(0);
    m_iSecondPeerPort = m_peer.tcpPorts().at(1);
    m_iBearerPort = m_peer.tcpPorts().at(2);
    QVERIFY2(startApache(), "apache2 did not start");
    QVERIFY2(startSquid(), "squid did not start");
    const QString qsNtlmDir = m_dir.filePath(QStringLiteral("squid-ntlm"));
    QVERIFY(QDir().mkpath(qsNtlmDir));
    // Squid needs to create files in its own directory, hence the writable form.
    makePublic(qsNtlmDir, true);
    QVERIFY2(m_ntlmSquid.start(qsNtlmDir, "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\n"
                                          "auth_param ntlm children 2 startup=1 idle=1\n"
                                          "auth_param basic program /usr/lib/squid/basic_fake_auth\n"
                                          "auth_param basic children 1 startup=1 idle=1\n"
                                          "acl authenticated proxy_auth REQUIRED\nhttp_access allow authenticated\n"
                                          "http_access deny all\n"),
             "squid with NTLM did not start");
    const QString qsTlsDir = m_dir.filePath(QStringLiteral("tls"));
    QVERIFY(QDir().mkpath(qsTlsDir));
    QVERIFY2(m_tls.start(qsTlsDir), "openssl s_server did not start");
    QVERIFY(m_authLoop.start(Peers::systemPython(),
                             { QStringLiteral(TESTS_SOURCE_DIR "/peers/authloop_peer.py"), "--count-file",
                               m_dir.filePath(QStringLiteral("authloop.count")) },
                             QStringLiteral("READY")));
    // The port is the field at index 2, counting from 0 and splitting at spaces, of the first line
    // the peer printed. With no line, value(0) is empty and the port becomes 0.
    m_iAuthLoopPort = quint16(m_authLoop.startLines().value(0).section(QLatin1Char(' '), 2).toUInt());
    QVERIFY(m_staleLoop.start(Peers::systemPython(),
                              { QStringLiteral(TESTS_SOURCE_DIR "/peers/authloop_peer.py"), "--count-file",
                                m_dir.filePath(QStringLiteral("staleloop.count")), "--stale-digest", "--give-up",
                                "60" },
                              QStringLiteral("READY")));
    m_iStaleLoopPort = quint16(m_staleLoop.startLines().value(0).section(QLatin1Char(' '), 2).toUInt());
    // The tests decide which CA store the library uses, and that Kerberos is not set up.
    qunsetenv("SSL_CERT_FILE");
    qunsetenv("SSL_CERT_DIR");
    qputenv("KRB5CCNAME", m_dir.filePath(QStringLiteral("no-such-cache")).prepend(QStringLiteral("FILE:")).toUtf8());
}

// Creates the document tree, the served files, the two credential files and the location rules,
// then starts apache with the needed modules. Returns false if a directory cannot be made or
// apache does not start.
bool TestWinHttp::startApache()
{
    const QDir dir(m_dir.filePath(QStringLiteral("apache")));
    if (!dir.mkpath(QStringLiteral("htdocs/files")) || !dir.mkpath(QStringLiteral("htdocs/basic"))
        || !dir.mkpath(QStringLiteral("htdocs/digest")))
        return false;
    int seed = 0;
    // QtTest runs initTestCase before any data function, so m_files is filled by the time
    // downloads_data lists its rows.
    const qint64 sizes[] = { 0, 1, 65537, 5 * 1024 * 1024 + 3, 50 * 1024 * 1024 };
    for (const qint64 size : sizes) {
        // Seeds 1 to 5 in order, so every file has different bytes. m_files keeps a copy for
        // comparing downloads.
        m_files.insert(size, patternBytes(size, ++seed));
        TestSupport::writeFile(dir.filePath(QStringLiteral("htdocs/files/size-%1.bin").arg(size)), m_files.value(size));
    }
    TestSupport::writeFile(dir.filePath(QStringLiteral("htdocs/basic/file.txt")), "basic secret\n");
    TestSupport::writeFile(dir.filePath(QStringLiteral("htdocs/digest/file.txt")), "digest secret\n");
    // The {SHA} htpasswd form is the base64 SHA-1 of the password.
    const QByteArray sha1 = QCryptographicHash::hash(s_qsPassword.toUtf8(), QCryptographicHash::Sha1).toBase64();
    TestSupport::writeFile(dir.filePath(QStringLiteral("htpasswd")), s_qsUser.toUtf8() + ":{SHA}" + sha1 + "\n");
    // The htdigest line is user:realm:hex MD5 of "user:realm:password". The realm must equal the
    // AuthName "digest realm" below, or apache rejects every Digest answer.
    const QByteArray ha1 = QCryptographicHash::hash(s_qsUser.toUtf8() + ":digest realm:" + s_qsPassword.toUtf8(),
                                                    QCryptographicHash::Md5)
                                   .toHex();
    TestSupport::writeFile(dir.filePath(QStringLiteral("htdigest")), s_qsUser.toUtf8() + ":digest realm:" + ha1 + "\n");
    const QByteArray base = dir.path().toUtf8();
    // /digest/upload is proxied to the peer's /digest-upload after apache has checked Digest. The
    // peer's record then shows whether the body resent after the challenge arrived whole.
    const QByteArray directives = "TypesConfig /etc/mime.types\n<Location /basic>\n  AuthType Basic\n  AuthName \"basic realm\"\n"
                                  "  AuthBasicProvider file\n  AuthUserFile " + base + "/htpasswd\n"
                                  "  Require valid-user\n</Location>\n"
                                  "<Location /digest>\n  AuthType Digest\n  AuthName \"digest realm\"\n"
                                  "  AuthDigestDomain /digest\n  AuthDigestProvider file\n"
                                  "  AuthUserFile " + base + "/htdigest\n  Require valid-user\n</Location>\n"
                                  "<Location /digest/upload>\n  ProxyPass http://127.0.0.1:"
            + QByteArray::number(m_iPeerPort) + "/digest-upload\n</Location>\n";
    // Each level from the base down gets read and enter permission, since apache must pass through
    // every directory on the way to a file.
    const QStringList entries = QStringList { "", "/htdocs", "/htdocs/files", "/htdocs/basic", "/htdocs/digest" };
    for (const QString &entry : entries)
        makePublic(dir.path() + entry, false);
    return m_apache.start(dir.path(),
                          { "authn_core", "authn_file", "authz_user", "auth_basic", "auth_digest", "mime", "proxy",
                            "proxy_http" },
                          directives);
}

bool TestWinHttp::startSquid()
{
    const QString qsDir = m_dir.filePath(QStringLiteral("squid"));
    QDir().mkpath(qsDir);
    makePublic(qsDir, true);
    // "openssl passwd -1" prints an MD5-crypt hash, a form basic_ncsa_auth accepts. A run longer
    // than ten seconds fails the start.
    QProcess crypt;
    crypt.start(QStringLiteral("openssl"), { "passwd", "-1", s_qsProxyPassword });
    if (!crypt.waitForFinished(10000))
        return false;
    const QString qsPasswd = qsDir + QStringLiteral("/passwd");
    // Writes the passwd line as "user:hash".
    TestSupport::writeFile(qsPasswd, s_qsProxyUser.toUtf8() + ":" + crypt.readAllStandardOutput().trimmed() + "\n");
    makePublic(qsPasswd, false);
    // Every request must carry valid proxy credentials, and any request without them is denied.
    const QByteArray rules = "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + qsPasswd.toUtf8() + "\n"
                             "auth_param basic children 2 startup=1 idle=1\nauth_param basic realm proxy\n"
                             "auth_param basic casesensitive on\n"
                             "acl authenticated proxy_auth REQUIRED\nhttp_access allow authenticated\n"
                             "http_access deny all\n";
    return m_squid.start(qsDir, rules);
}

// Returns an empty object when nothing has been recorded. A value() on it is undefined and the
// comparison fails rather than crashing.
QJsonObject TestWinHttp::lastRecord() const
{
    const QList<QJsonObject> records = m_peer.records();
    return records.isEmpty() ? QJsonObject() : records.last();
}

// Bodies and heads

void TestWinHttp::downloads_data()
{
    // One row per file apache serves, read into the client. One extra row writes the 5 MiB + 3
    // file into a device.
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("toDevice");
    for (const qint64 size : m_files.keys())
        QTest::addRow("%lld bytes", size) << size << false;
    QTest::newRow("5 MiB into a device") << qint64(5 * 1024 * 1024 + 3) << true;
}

void TestWinHttp::downloads()
{
    QFETCH(qint64, size);
    QFETCH(bool, toDevice);

    MessageLog log(MessageLog::PassOn::AllButDebug);
    HttpClient client;
    QBuffer target;
    target.open(QIODevice::WriteOnly);
    QList<QPair<int, int>> progress;
    // Collects every progress pair, so both "there was progress" and the final pair can be
    // checked.
    connect(&client, &HttpClient::dataReadProgress, this, [&](int p_iDone, int p_iTotal) {
        progress << qMakePair(p_iDone, p_iTotal);
    });
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/files/size-%2.bin").arg(m_apache.port()).arg(size));
    // With a target the body is written to the buffer; with nullptr the client keeps it for
    // readAll().
    QVERIFY2(client.get(url, toDevice ? &target : nullptr), qPrintable(client.errorString()));
    QCOMPARE(client.lastResponse().statusCode(), 200);
    QCOMPARE(client.lastResponse().value(QStringLiteral("content-length")), QString::number(size));
    const QByteArray body = toDevice ? target.data() : client.readAll();
    QCOMPARE(body.size(), int(size));
    QVERIFY(body == m_files.value(size));
    // A body written into the target leaves nothing behind in the client.
    if (toDevice)
        QVERIFY(client.readAll().isEmpty());
    // The raw head is there, so the progress knows no total.
    QVERIFY(!progress.isEmpty());
    // For the 65537-byte file the last pair must be (65537, 0). For the empty file it is (0, 0).
    QCOMPARE(progress.last(), qMakePair(int(size), 0));
}

void TestWinHttp::headRequest()
{
    // Counts the access log lines first, so the line for this HEAD is the last one once at least
    // one more line is present.
    const int before = m_apache.accessLog().size();
    HttpClient client(QStringLiteral("127.0.0.1"), m_apache.port());
    QVERIFY2(client.head(QStringLiteral("/files/size-65537.bin")), qPrintable(client.errorString()));
    QCOMPARE(client.lastResponse().statusCode(), 200);
    QCOMPARE(client.lastResponse().value(QStringLiteral("Content-Length")), QStringLiteral("65537"));
    // The answer names a length of 65537, yet a HEAD response has no body to read.
    QVERIFY(client.readAll().isEmpty());
    const QString logged = m_apache.accessLog(before + 1).last();
    // The log line starts with the request line and the status, proving the method on the wire was
    // HEAD.
    QVERIFY2(logged.startsWith(QLatin1String("HEAD /files/size-65537.bin HTTP/1.1 200 ")), qPrintable(logged));
}

void TestWinHttp::uploads_data()
{
    QTest::addColumn<qint64>("size");
    // The sizes include an empty body, one byte, and two bodies above 4 MiB.
    const qint64 sizes[] = { 0, 1, 4096, 4 * 1024 * 1024 + 1, 50 * 1024 * 1024 };
    for (const qint64 size : sizes)
        QTest::addRow("%lld bytes", size) << size;
}

void TestWinHttp::uploads()
{
    QFETCH(qint64, size);

    MessageLog log(MessageLog::PassOn::AllButDebug);
    // The seed is the size modulo 1000. For 4 MiB + 1 = 4194305 bytes that is 305, so each row's
    // data differs.
    const QByteArray data = patternBytes(size, int(size % 1000));
    // A file in m_dir is used as the body device, so the client reads from a device of known size
    // rather than from memory.
    QTemporaryFile file(m_dir.filePath(QStringLiteral("upload-XXXXXX")));
    QVERIFY(file.open());
    QCOMPARE(file.write(data), size);
    // Writing leaves the position at the end. Without the seek the client would read nothing and
    // send an empty body.
    QVERIFY(file.seek(0));
    HttpClient client(QStringLiteral("127.0.0.1"), m_iPeerPort);
    QPair<int, int> lastProgress;
    connect(&client, &HttpClient::dataSendProgress, this,
            [&](int p_iDone, int p_iTotal) { lastProgress = qMakePair(p_iDone, p_iTotal); });
    const QString path = QStringLiteral("/upload-%1").arg(size);
    QVERIFY2(client.post(path, &file), qPrintable(client.errorString()));
    QCOMPARE(client.lastResponse().statusCode(), 200);
    QCOMPARE(client.readAll(), QByteArray("OK"));
    const QJsonObject record = lastRecord();
    QCOMPARE(record.value("request_line").toString(), QStringLiteral("POST %1 HTTP/1.1").arg(path));
    // JSON numbers come back as double. The cast is exact for sizes up to 50 MiB.
    QCOMPARE(qint64(record.value("body_size").toDouble()), size);
    QCOMPARE(record.value("body_sha256").toString(), sha256(data));
    // An empty body is not required to report any progress, so no pair is checked for it.
    if (size > 0)
        QCOMPARE(lastProgress, qMakePair(int(size), int(size)));
}

// A body answered with 401 goes again whole, or the request fails: a sequential device cannot
// go back to its start, and an empty body in its place would be reported as a success.
void TestWinHttp::bodyAfterChallenge_data()
{
    QTest::addColumn<bool>("sequential");

    QTest::newRow("buffer: sent again") << false;
    QTest::newRow("sequential device: refused") << true;
}

void TestWinHttp::bodyAfterChallenge()
{
    QFETCH(bool, sequential);

    // Both devices hold the same 10000 bytes, so either can be passed. The records' hashes show
    // whether the body went whole.
    const QByteArray data = patternBytes(10000, 5);
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    // A sequential device holding the same bytes. Once read, it cannot be wound back.
    SequentialBody stream(data);
    HttpClient client(QStringLiteral("127.0.0.1"), m_iPeerPort);
    connect(&client, &HttpClient::authenticationRequired, this, [&](const QString &, ushort, QAuthenticator *p_pAuth) {
        p_pAuth->setUser(s_qsUser);
        p_pAuth->setPassword(s_qsPassword);
    });
    QHttpRequestHeader head(QStringLiteral("POST"), QStringLiteral("/challenged-upload"));
    // The peer is asked to require these Basic credentials, so the first request is answered with
    // 401 and the signal supplies the pair for the second.
    head.setValue(QStringLiteral("X-Peer-Mode"), QLatin1String("basic=") + s_qsUser + QLatin1Char(':') + s_qsPassword);
    // Taking only the records after this count isolates this test's requests from everything the
    // shared peer has seen.
    const int before = m_peer.records().size();
    MessageLog log(MessageLog::PassOn::AllButDebug);
    const bool bOk = client.request(head, sequential ? static_cast<QIODevice *>(&stream) : &buffer);
    const QList<QJsonObject> records = m_peer.records().mid(before);
    QVERIFY(!records.isEmpty());
    // The first attempt carries the full body in both rows. Only the second attempt differs.
    QCOMPARE(records.first().value("body_sha256").toString(), sha256(data));
    // The sequential device is refused after the 401: exactly one request reached the peer, with
    // error 12032 and its own text.
    if (sequential) {
        QVERIFY(!bOk);
        QCOMPARE(records.size(), 1);
        QCOMPARE(client.error(), 12032);
        QCOMPARE(client.errorString(), QStringLiteral("The request body cannot be sent again"));
        return;
    }
    QVERIFY2(bOk, qPrintable(client.errorString()));
    QCOMPARE(client.lastResponse().statusCode(), 200);
    // The buffer is read again from its start: two requests, both with the same hash.
    QCOMPARE(records.size(), 2);
    QCOMPARE(records.last().value("body_sha256").toString(), sha256(data));
}

// Authentication

void TestWinHttp::serverAuthentication_data()
{
    QTest::addColumn<QString>("path");
    // presetScheme 0 means setUser is not called. requests -1 means the request count is not
    // checked, which is how every Digest row is set up.
    QTest::addColumn<int>("presetScheme");
    QTest::addColumn<QString>("presetPassword");
    QTest::addColumn<QString>("signalPassword");
    QTest::addColumn<int>("bodySize");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("askings");
    QTest::addColumn<int>("requests");

    const int basic = HttpClient::Basic;
    const int digest = HttpClient::Digest;
    // Preset Basic credentials go with the first request: one request, no signal. Credentials from
    // the signal take two requests, the first drawing the 401.
    QTest::newRow("basic, credentials set") << "/basic/file.txt" << basic << s_qsPassword << "" << 0 << 200 << 0 << 1;
    QTest::newRow("basic, credentials from the signal") << "/basic/file.txt" << 0 << "" << s_qsPassword << 0 << 200 << 1
                                                        << 2;
    // A wrong password still gives two requests, and the final 401 is returned as a response, not
    // as a failure.
    QTest::newRow("basic, wrong password set") << "/basic/file.txt" << basic << "wrong" << "" << 0 << 401 << 0 << 2;
    QTest::newRow("basic, wrong password from the signal")
            << "/basic/file.txt" << 0 << "" << "wrong" << 0 << 401 << 1 << 2;
    QTest::newRow("digest, credentials set") << "/digest/file.txt" << digest << s_qsPassword << "" << 0 << 200 << 0
                                             << -1;
    QTest::newRow("digest, credentials from the signal")
            << "/digest/file.txt" << 0 << "" << s_qsPassword << 0 << 200 << 1 << -1;
    QTest::newRow("digest, wrong password from the signal")
            << "/digest/file.txt" << 0 << "" << "wrong" << 0 << 401 << 1 << -1;
    // Above 4 MiB the body that curl sends again after the challenge comes from a temporary file.
    QTest::newRow("digest, POST of 6 MiB") << "/digest/upload" << 0 << "" << s_qsPassword << 6 * 1024 * 1024 << 200
                                           << 1 << -1;
}

void TestWinHttp::serverAuthentication()
{
    QFETCH(QString, path);
    QFETCH(int, presetScheme);
    QFETCH(QString, presetPassword);
    QFETCH(QString, signalPassword);
    QFETCH(int, bodySize);
    QFETCH(int, status);
    QFETCH(int, askings);
    QFETCH(int, requests);

    HttpClient client(QStringLiteral("127.0.0.1"), m_apache.port());
    // Stores the credentials before the request only for rows with a scheme.
    if (presetScheme)
        client.setUser(s_qsUser, presetPassword, HttpClient::AuthenticationScheme(presetScheme));
    int asked = 0;
    connect(&client, &HttpClient::authenticationRequired, this,
            [&](const QString &p_qsHost, ushort p_iPort, QAuthenticator *p_pAuthenticator) {
                ++asked;
                QCOMPARE(p_qsHost, QStringLiteral("127.0.0.1"));
                QCOMPARE(p_iPort, m_apache.port());
                p_pAuthenticator->setUser(s_qsUser);
                p_pAuthenticator->setPassword(signalPassword);
            });
    const int logBefore = m_apache.accessLog().size();
    const QByteArray body = patternBytes(bodySize, 7);
    // A size of 0 sends a GET; any other size POSTs that many pattern bytes to the path.
    const bool bOk = bodySize ? client.post(path, body) : client.get(path);
    // Requests ending in 401 still return true, because the status is the result being tested.
    QVERIFY2(bOk, qPrintable(client.errorString()));
    QCOMPARE(client.lastResponse().statusCode(), status);
    QCOMPARE(asked, askings);
    // Asks apache's log for logBefore + requests lines and checks exactly that many were added.
    if (requests >= 0)
        QCOMPARE(m_apache.accessLog(logBefore + requests).size() - logBefore, requests);
    // Both protected files end in "secret\n". Only a successful GET is expected to carry one.
    if (status == 200 && !bodySize)
        QVERIFY(client.readAll().endsWith("secret\n"));
    // The upload passes through apache's proxy. The peer's record proves the body that followed
    // the challenge arrived whole.
    if (bodySize) {
        QCOMPARE(lastRecord().value("request_line").toString(), QStringLiteral("POST /digest-upload HTTP/1.1"));
        QCOMPARE(lastRecord().value("body_sha256").toString(), sha256(body));
    }
    // After the signal, the private m_qsUserName holds the user the handler gave.
    if (askings)
        QCOMPARE(HttpClientPrivate::get(&client)->m_qsUserName, s_qsUser);
}

void TestWinHttp::proxyAuthentication_data()
{
    QTest::addColumn<bool>("ntlm");
    QTest::addColumn<QString>("storedUser");
    QTest::addColumn<QString>("signalPassword");
    QTest::addColumn<int>("bodySize");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("askings");

    // Stored credentials go out without asking. Rows without them draw one
    // proxyAuthenticationRequired signal.
    QTest::newRow("credentials stored") << false << s_qsProxyUser << "" << 0 << false << 200 << 0;
    QTest::newRow("credentials from the signal, POST of 5 MiB")
            << false << "" << s_qsProxyPassword << 5 * 1024 * 1024 << false << 200 << 1;
    // The handler sets nothing, so the 407 itself is the response.
    QTest::newRow("no credentials") << false << "" << "" << 0 << false << 407 << 1;
    QTest::newRow("wrong password from the signal") << false << "" << "wrong" << 10 << false << 407 << 1;
    QTest::newRow("TLS through the proxy") << false << s_qsProxyUser << "" << 0 << true << 200 << 0;
    // The proxy's refusal of the tunnel is the response.
    QTest::newRow("TLS through the proxy, no credentials") << false << "" << "" << 0 << true << 407 << 1;
    // NTLM is chosen over Basic; curl's handshake sends the kept body (here from a temporary file).
    QTest::newRow("NTLM proxy, POST of 6 MiB") << true << "" << s_qsProxyPassword << 6 * 1024 * 1024 << false << 200
                                              << 1;
}

void TestWinHttp::proxyAuthentication()
{
    QFETCH(bool, ntlm);
    QFETCH(QString, storedUser);
    QFETCH(QString, signalPassword);
    QFETCH(int, bodySize);
    QFETCH(bool, tls);
    QFETCH(int, status);
    QFETCH(int, askings);

    // Every row trusts the test CA, which the TLS rows need to accept the s_server certificate for
    // localhost.
    ScopedEnvironment ca("SSL_CERT_FILE", m_tls.caFile().toUtf8());
    MessageLog log(MessageLog::PassOn::AllButDebug);
    HttpClient client;
    // TLS rows go to s_server by name through the proxy. Other rows reach the first Dokarta
    // listener.
    if (tls)
        client.setHost(QStringLiteral("localhost"), HttpClient::ConnectionModeHttps, m_tls.port());
    else
        client.setHost(QStringLiteral("127.0.0.1"), m_iPeerPort);
    const quint16 iProxyPort = ntlm ? m_ntlmSquid.port() : m_squid.port();
    // The password is stored only together with a user; empty user rows carry neither.
    client.setProxy(QStringLiteral("127.0.0.1"), iProxyPort, storedUser,
                    storedUser.isEmpty() ? QString() : s_qsProxyPassword);
    int asked = 0;
    connect(&client, &HttpClient::proxyAuthenticationRequired, this,
            [&](const QNetworkProxy &p_proxy, QAuthenticator *p_pAuthenticator) {
                ++asked;
                QCOMPARE(p_proxy.port(), iProxyPort);
                // An empty password leaves the authenticator untouched, which is how "no
                // credentials" declines to answer.
                if (!signalPassword.isEmpty()) {
                    p_pAuthenticator->setUser(s_qsProxyUser);
                    p_pAuthenticator->setPassword(signalPassword);
                }
            });
    const QByteArray body = patternBytes(bodySize, 11);
    // The path is made from the row's tag with spaces turned into dashes. "credentials stored"
    // gives "/proxied-credentials-stored".
    const QString path =
            QStringLiteral("/proxied-%1").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    // The trace starts after the setup, so its calls belong to this request only.
    CallTrace trace(tracePath());
    const bool bOk = tls ? client.get(QStringLiteral("/")) : bodySize ? client.post(path, body) : client.get(path);
    QVERIFY2(bOk, qPrintable(client.errorString()));
    QCOMPARE(client.lastResponse().statusCode(), status);
    QCOMPARE(asked, askings);
    // Only plain requests that succeeded reach the peer. For GET rows the hash compared is that of
    // the empty body.
    if (status == 200 && !tls) {
        QCOMPARE(lastRecord().value("request_line").toString(),
                 QStringLiteral("%1 %2 HTTP/1.1").arg(bodySize ? "POST" : "GET", path));
        QCOMPARE(lastRecord().value("body_sha256").toString(), sha256(body));
    }
    // A successful TLS row went through squid as a CONNECT to localhost on the s_server port.
    if (tls && status == 200)
        QVERIFY(m_squid.accessLog().last().contains(QStringLiteral("CONNECT localhost:%1").arg(m_tls.port())));
    // When the signal was used, the first WinHttpSetCredentials call must show ", 1, " followed by
    // the scheme value this row expects: the NTLM value for the NTLM squid, the Basic value
    // otherwise.
    if (asked) {
        const QString scheme = ntlm ? QStringLiteral("0x00000002") : QStringLiteral("0x00000001");
        const QString credentials = trace.calls(QStringLiteral("WinHttpSetCredentials")).value(0);
        QVERIFY2(credentials.contains(QStringLiteral(", 1, %1, ").arg(scheme)), qPrintable(credentials));
    }
}

void TestWinHttp::tls_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("caInstalled");
    // secureFailure is the text after "WINHTTP_CALLBACK_STATUS_SECURE_FAILURE " in the expected
    // warning. Empty means the request must succeed.
    QTest::addColumn<QString>("secureFailure");

    QTest::newRow("CA installed") << "localhost" << true << "";
    QTest::newRow("CA not installed") << "localhost" << false << "0x8";
    QTest::newRow("name does not match") << "127.0.0.1" << true << "0x10";
}

void TestWinHttp::tls()
{
    QFETCH(QString, host);
    QFETCH(bool, caInstalled);
    QFETCH(QString, secureFailure);

    // The CA variable is set only for the rows that install it, and is restored when the function
    // returns.
    std::unique_ptr<ScopedEnvironment> ca;
    if (caInstalled)
        ca.reset(new ScopedEnvironment("SSL_CERT_FILE", m_tls.caFile().toUtf8()));
    MessageLog log;
    HttpClient client(host, HttpClient::ConnectionModeHttps, m_tls.port());
    const bool bOk = client.get(QStringLiteral("/"));
    const QStringList warnings = log.texts(QtWarningMsg);
    if (secureFailure.isEmpty()) {
        QVERIFY2(bOk, qPrintable(client.errorString()));
        QCOMPARE(client.lastResponse().statusCode(), 200);
        // The page openssl s_server returns contains "s_server", proving the body came through
        // TLS.
        QVERIFY(client.readAll().contains("s_server"));
        return;
    }
    QVERIFY(!bOk);
    // A refused certificate fails the send with 12175. Both the callback's warning and the error
    // report of WinHttpSendRequest are logged.
    QCOMPARE(client.error(), 12175);
    QCOMPARE(client.errorString(), QStringLiteral("A security error occurred\r\n"));
    QVERIFY2(warnings.contains("HttpClientPrivate::WinHttpStatusCallback(): WINHTTP_CALLBACK_STATUS_SECURE_FAILURE "
                               + secureFailure),
             qPrintable(warnings.join('\n')));
    QVERIFY(warnings.contains(errorReport("WinHttpSendRequest", 12175, "A security error occurred\r\n")));
}

// The calls the transport makes

void TestWinHttp::requestFlags_data()
{
    QTest::addColumn<int>("mode");
    // flags is the exact hex text expected as the last argument of WinHttpOpenRequest in the
    // trace.
    QTest::addColumn<QString>("flags");

    QTest::newRow("http") << int(HttpClient::ConnectionModeHttp) << "0x00000148";
    QTest::newRow("https") << int(HttpClient::ConnectionModeHttps) << "0x00800148";
    // The local mode gets the same flags as plain HTTP, and the peer records a TCP listener.
    QTest::newRow("local connection mode goes over TCP") << int(HttpClient::ConnectionModeLocalHttp) << "0x00000148";
}

void TestWinHttp::requestFlags()
{
    QFETCH(int, mode);
    QFETCH(QString, flags);

    ScopedEnvironment ca("SSL_CERT_FILE", m_tls.caFile().toUtf8());
    const bool bTls = mode == HttpClient::ConnectionModeHttps;
    // The TLS row uses the name localhost and s_server's port. The others use the peer.
    HttpClient client(bTls ? QStringLiteral("localhost") : QStringLiteral("127.0.0.1"),
                      HttpClient::ConnectionMode(mode), bTls ? m_tls.port() : m_iPeerPort);
    CallTrace trace(tracePath());
    QVERIFY2(client.get(QStringLiteral("/flags")), qPrintable(client.errorString()));
    const QStringList opened = trace.calls(QStringLiteral("WinHttpOpenRequest"));
    // One GET opens exactly one request handle, so there is no retry or extra round.
    QCOMPARE(opened.size(), 1);
    // The trailing " = " after the flags makes sure they are the last argument of the call.
    const QString expected = QStringLiteral(", \"GET\", \"/flags\", \"HTTP/1.1\", NULL, {}, %1) = ").arg(flags);
    QVERIFY2(opened.first().contains(expected),
             qPrintable(opened.first()));
    if (!bTls)
        QCOMPARE(lastRecord().value("listener").toString(), QStringLiteral("tcp %1").arg(m_iPeerPort));
}

// Each field is one line, its value as given; "content-type" is spelt the usual way.
void TestWinHttp::headerFieldsUnchanged()
{
    HttpClient client(QStringLiteral("127.0.0.1"), m_iPeerPort);
    QHttpRequestHeader head(QStringLiteral("POST"), QStringLiteral("/fields"));
    head.setValue(QStringLiteral("content-type"), QStringLiteral("text/plain; charset=utf-8"));
    head.setValue(QStringLiteral("Content-Disposition"), QStringLiteral("attachment; filename=\"a; b.txt\""));
    head.setValue(QStringLiteral("X-Spaces"), QStringLiteral(" a ;  b "));
    CallTrace trace(tracePath());
    QVERIFY2(client.request(head, QByteArray("body")), qPrintable(client.errorString()));
    // The peer records fields as [name, value] pairs. The map keys them by the name as it arrived.
    const QJsonArray fields = lastRecord().value("fields").toArray();
    QMap<QString, QString> received;
    for (const QJsonValue &field : fields)
        received.insert(field.toArray().at(0).toString(), field.toArray().at(1).toString());
    QCOMPARE(received.value("Content-Type"), QStringLiteral("text/plain; charset=utf-8"));
    QCOMPARE(received.value("Content-Disposition"), QStringLiteral("attachment; filename=\"a; b.txt\""));
    // The value arrives without its outer spaces, while the two spaces inside are kept.
    QCOMPARE(received.value("X-Spaces"), QStringLiteral("a ;  b"));
    QVERIFY(!received.contains("content-type"));
    const QStringList added = trace.calls(QStringLiteral("WinHttpAddRequestHeaders"));
    // One call per field. The first is the Content-Type line with its length: "Content-Type: " is
    // 14 characters, the value 25 and "\r\n" 2, giving 41.
    QCOMPARE(added.size(), 3);
    QVERIFY2(added.at(0).contains("\"Content-Type: text/plain; charset=utf-8\\r\\n\", 41, 0x01000000) = TRUE"),
             qPrintable(added.at(0)));
    for (const QString &call : added)
        QVERIFY2(call.contains(", 0x01000000) = TRUE"), qPrintable(call));
}

void TestWinHttp::responses_data()
{
    QTest::addColumn<QString>("script");
    // fault is the LIBWINHTTP_FAULT value for the row. expected starts with "warning:", "trace:"
    // or "head:" to choose the check, or is empty for none.
    QTest::addColumn<QByteArray>("fault");
    QTest::addColumn<int>("scheme");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("askings");
    QTest::addColumn<QString>("expected");

    // The challenge has no blank line yet, so each row can append WWW-Authenticate lines before
    // its own "\r\n\r\n".
    const QByteArray challenge = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n";
    QTest::newRow("404 with a body")
            << Script().send("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here!").field() << QByteArray()
            << 0 << 404 << QByteArray("not here!") << 0
            << "warning:HttpClientPrivate::WinHttpRequest(): Error. Status code 404 returned.";
    // Without the raw head the transport builds one from single fields, and the progress has a total.
    QTest::newRow("no raw head")
            << Script().send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccept: text/*\r\n"
                             "Content-Length: 11\r\n\r\nhello world")
                       .field()
            << QByteArray("WinHttpQueryHeaders#2:12150") << 0 << 200 << QByteArray("hello world") << 0
            << "head:content-length=11;content-type=text/plain;accept=text/*;progress=11/11";
    // An unanswerable scheme ends the request with the 401 as its response, without asking for
    // credentials.
    QTest::newRow("a scheme that cannot be answered")
            << Script().send(challenge + "WWW-Authenticate: Passport1.4 srealm=x\r\n\r\n").field() << QByteArray() << 0
            << 401 << QByteArray() << 0 << "";
    // With only a missing Kerberos cache, the signal is asked once. The credentials go out with
    // the NTLM scheme value and the password masked in the trace.
    QTest::newRow("Negotiate without Kerberos: NTLM is chosen")
            << Script().send(challenge + "WWW-Authenticate: Negotiate\r\nWWW-Authenticate: NTLM\r\n\r\n").field()
            << QByteArray() << 0 << 401 << QByteArray() << 1
            << "trace:, 0, 0x00000002, \"webuser\", ******, NULL) = TRUE";
    // The preset bearer token is refused with 401, and the client returns the 401 without asking
    // the signal.
    QTest::newRow("Bearer refused")
            << Script().send(challenge + "WWW-Authenticate: Bearer realm=\"api\"\r\n\r\n").field() << QByteArray()
            << int(HttpClient::Bearer) << 401 << QByteArray() << 0 << "";
}

void TestWinHttp::responses()
{
    QFETCH(QString, script);
    QFETCH(QByteArray, fault);
    QFETCH(int, scheme);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, askings);
    QFETCH(QString, expected);

    HttpClient client(QStringLiteral("127.0.0.1"), m_iPeerPort);
    // Only the Bearer row stores a token, as the user name with an empty password.
    if (scheme)
        client.setUser(QStringLiteral("token-4"), QString(), HttpClient::AuthenticationScheme(scheme));
    int asked = 0;
    connect(&client, &HttpClient::authenticationRequired, this, [&](const QString &, ushort, QAuthenticator *p_pAuth) {
        ++asked;
        p_pAuth->setUser(s_qsUser);
        p_pAuth->setPassword(s_qsPassword);
    });
    QPair<int, int> progress;
    connect(&client, &HttpClient::dataReadProgress, this,
            [&](int p_iDone, int p_iTotal) { progress = qMakePair(p_iDone, p_iTotal); });
    QHttpRequestHeader head(QStringLiteral("GET"), QStringLiteral("/scripted"));
    // The peer sends the scripted answer named in this field instead of its own.
    head.setValue(QStringLiteral("X-Peer-Script"), script);
    MessageLog log;
    CallTrace trace(tracePath());
    // The fault switch is set last and therefore removed first, before the trace and log objects
    // end.
    ScopedEnvironment faults("LIBWINHTTP_FAULT", fault);
    // Every row returns true; what differs is the status, the body, the asking count and the extra
    // check.
    QVERIFY2(client.request(head), qPrintable(client.errorString()));
    QCOMPARE(client.lastResponse().statusCode(), status);
    QCOMPARE(client.readAll(), body);
    QCOMPARE(asked, askings);
    // The prefixes are cut by their lengths: "warning:" is 8 characters, "trace:" 6, "head:" 5.
    if (expected.startsWith(QLatin1String("warning:")))
        QVERIFY(log.texts(QtWarningMsg).contains(expected.mid(8)));
    if (expected.startsWith(QLatin1String("trace:")))
        QVERIFY2(trace.text().contains(expected.mid(6)), qPrintable(trace.text()));
    if (expected.startsWith(QLatin1String("head:"))) {
        const QHttpResponseHeader response = client.lastResponse();
        const QString built = QStringLiteral("content-length=%1;content-type=%2;accept=%3;progress=%4/%5")
                                      .arg(response.value("content-length"), response.value("content-type"),
                                           response.value("accept"))
                                      .arg(progress.first)
                                      .arg(progress.second);
        QCOMPARE(built, expected.mid(5));
        // A head built from single fields carries no reason phrase.
        QVERIFY(response.reasonPhrase().isEmpty());
    }
}

void TestWinHttp::failures_data()
{
    QTest::addColumn<QString>("kind");
    // An empty api marks a failure outside a library call. An error of 0 means the code is left as
    // it was.
    QTest::addColumn<QString>("api");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("message");

    QTest::newRow("connection refused") << "refused" << "WinHttpSendRequest" << 12029
                                        << "A connection with the server could not be established\r\n";
    QTest::newRow("name not resolved") << "unresolved" << "WinHttpSendRequest" << 12007
                                       << "The server name or address could not be resolved\r\n";
    QTest::newRow("no answer within the receive time-out") << "silent" << "WinHttpReceiveResponse" << 12002
                                                           << "The operation timed out\r\n";
    QTest::newRow("a body write fails") << "writeFault" << "WinHttpWriteData" << 12030
                                        << "The connection with the server was terminated abnormally\r\n";
    QTest::newRow("the connection handle is refused") << "connectFault" << "WinHttpConnect" << 6
                                                      << "The handle is invalid.\r\n";
    QTest::newRow("connection closed within the body") << "truncated" << "WinHttpQueryDataAvailable" << 12030
                                                       << "The connection with the server was terminated abnormally\r\n";
    // With WINHTTP_FLAG_NULL_CODEPAGE each unit is one byte: U+010A would become a line feed.
    QTest::newRow("path with a character above U+00FF") << "widePath" << "WinHttpOpenRequest" << 12005
                                                        << "The URL is invalid\r\n";
    QTest::newRow("credentials for a scheme that cannot be answered") << "passport" << "WinHttpSetCredentials" << 87
                                                                      << "The parameter is incorrect.\r\n";
    QTest::newRow("body device short of its size") << "shortBody" << "" << 0 << "Writing data failed!";
    // The target is the peer's records file opened read-only, so storing the body must fail.
    QTest::newRow("target device cannot be written") << "badTarget" << "" << int(ERROR_WRITE_FAULT)
                                                     << "Cannot store the HTTP response body: ";
}

void TestWinHttp::failures()
{
    QFETCH(QString, kind);
    QFETCH(QString, api);
    QFETCH(int, error);
    QFETCH(QString, message);

    HttpClient client(QStringLiteral("127.0.0.1"), m_iPeerPort);
    QHttpRequestHeader head(QStringLiteral("POST"), QStringLiteral("/failure"));
    QByteArray fault;
    // The body is held through a QIODevice pointer so the shortBody row can swap in another device
    // type. Every other row sends 10000 'f' bytes.
    std::unique_ptr<QIODevice> body(new QBuffer);
    static_cast<QBuffer *>(body.get())->setData(QByteArray(10000, 'f'));
    body->open(QIODevice::ReadOnly);
    QFile target(m_dir.filePath(QStringLiteral("records.jsonl")));
    QIODevice *pTo = nullptr;
    if (kind == QLatin1String("refused")) {
        // Port taken from freePort; the row expects the connection there to be refused.
        client.setHost(QStringLiteral("127.0.0.1"), TestSupport::freePort());
    } else if (kind == QLatin1String("unresolved")) {
        client.setHost(QStringLiteral("no-such-host.invalid"), 80);
    } else if (kind == QLatin1String("silent")) {
        // A 500 ms read timeout against a peer told to stay silent, so the wait for the response
        // runs out.
        client.setReadTimeout(500);
        head.setValue(QStringLiteral("X-Peer-Mode"), QStringLiteral("silent"));
    } else if (kind == QLatin1String("writeFault")) {
        fault = "WinHttpWriteData#2:12030";
    } else if (kind == QLatin1String("connectFault")) {
        fault = "WinHttpConnect:6";
    } else if (kind == QLatin1String("truncated")) {
        // The head promises 100 bytes but only ten arrive before the peer closes the connection.
        head.setValue(QStringLiteral("X-Peer-Script"),
                      Script().send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nten bytes!").close().field());
    } else if (kind == QLatin1String("widePath")) {
        head = QHttpRequestHeader(QStringLiteral("POST"), QStringLiteral("/a\u010Ab"));
    } else if (kind == QLatin1String("passport")) {
        client.setUser(s_qsUser, s_qsPassword, HttpClient::Passport);
    } else if (kind == QLatin1String("shortBody")) {
        body.reset(new TestSupport::BodyDevice(100, 90, 0));
    } else {
        QVERIFY(target.open(QIODevice::ReadOnly));
        pTo = &target;
    }
    MessageLog log;
    ScopedEnvironment faults("LIBWINHTTP_FAULT", fault);
    QElapsedTimer timer;
    timer.start();
    // Every row must fail, and within ten seconds, so no failure may hang on a timeout longer than
    // the test's.
    QVERIFY(!client.request(head, body.get(), pTo));
    QVERIFY(timer.elapsed() < 10000);
    const QStringList warnings = log.texts(QtWarningMsg);
    QCOMPARE(client.error(), error);
    // Failures of a library call log both the error report and the "errCode=" line and set the
    // exact text. Failures with a code but no API only fix the text's start. The rest leave the
    // code at 0 and the text empty.
    if (!api.isEmpty()) {
        QCOMPARE(client.errorString(), message);
        QVERIFY2(warnings.contains(errorReport(api, error, message)), qPrintable(warnings.join('\n')));
        QVERIFY(warnings.contains(QStringLiteral("HttpClientPrivate::WinHttpRequest(): errCode= %1").arg(error)));
    } else if (error) {
        QVERIFY2(client.errorString().startsWith(message), qPrintable(client.errorString()));
    } else {
        // A failure with a text of its own leaves the error code and text as they were.
        QVERIFY(client.errorString().isEmpty());
        QVERIFY(warnings.contains("HttpClientPrivate::WinHttpRequest(): " + message));
    }
}

void TestWinHttp::cancelDuringDownload()
{
    HttpClient client(QStringLiteral("127.0.0.1"), m_iPeerPort);
    const QByteArray piece(64 * 1024, 'd');
    QHttpRequestHeader head(QStringLiteral("GET"), QStringLiteral("/slow"));
    // The head promises 6553600 bytes, which is 100 pieces of 65536. One piece comes at once, then
    // a 200 ms pause, then 99 more, so the body is still arriving when the cancel comes.
    head.setValue(QStringLiteral("X-Peer-Script"),
                  Script().send("HTTP/1.1 200 OK\r\nContent-Length: 6553600\r\n\r\n")
                          .send(piece)
                          .sleep(200)
                          .repeat(piece, 99)
                          .field());
    // From another thread, once the first piece has arrived.
    int reads = 0;
    std::thread canceller;
    // The first progress starts a thread that calls cancel() while the request is running. Any
    // later progress joins that thread.
    connect(&client, &HttpClient::dataReadProgress, this, [&](int, int) {
        if (++reads == 1)
            canceller = std::thread([&client] { client.cancel(); });
        else if (canceller.joinable())
            canceller.join();
    });
    MessageLog log;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!client.request(head));
    // A std::thread still joinable at destruction terminates the process, so the thread is joined
    // whatever the request did.
    if (canceller.joinable())
        canceller.join();
    QVERIFY(timer.elapsed() < 3000);
    QVERIFY(client.wasCanceled());
    QVERIFY(log.texts(QtWarningMsg).contains(QStringLiteral("HttpClientPrivate::WinHttpRequest(): Cancelled!")));
    // A cancel is not an error: the code stays 0 and the text empty, while wasCanceled() reports
    // it.
    QCOMPARE(client.error(), 0);
    QVERIFY(client.errorString().isEmpty());
}

// The token goes as an Authorization field and reaches neither the log nor the trace.
void TestWinHttp::bearerToken()
{
    MessageLog log;
    CallTrace trace(tracePath());
    // The third listener accepts only this token, so the 200 and "welcome" prove it arrived.
    HttpClient client(QStringLiteral("127.0.0.1"), m_iBearerPort);
    client.setUser(QStringLiteral("token-secret-3"), QString(), HttpClient::Bearer);
    QVERIFY2(client.get(QStringLiteral("/bearer")), qPrintable(client.errorString()));
    QCOMPARE(client.lastResponse().statusCode(), 200);
    QCOMPARE(client.readAll(), QByteArray("welcome"));
    // The token goes out as an added field whose value the trace masks, and WinHttpSetCredentials
    // is never called.
    QVERIFY(trace.text().contains(QLatin1String("\"Authorization: ******\\r\\n\"")));
    QVERIFY(trace.calls(QStringLiteral("WinHttpSetCredentials")).isEmpty());
    QVERIFY(!log.text().contains(QLatin1String("token-secret")));
    QVERIFY(!trace.text().contains(QLatin1String("token-secret")));
}

// A credential that goes into the head as text must not carry a line break there: the request
// fails before the credential is sent, and no forged field reaches the server.
void TestWinHttp::credentialsWithControlCharacters_data()
{
    QTest::addColumn<int>("scheme");
    QTest::addColumn<QString>("presetUser");
    QTest::addColumn<QString>("signalUser");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("requests");

    // Preset rows fail before any request is sent (0 records). Signal rows fail after the one
    // challenged request (1 record).
    const QString qsUser = QStringLiteral("alice\r\nX-Injected: user");
    const QString qsUserRefused = QStringLiteral("The user name holds a control character");
    QTest::newRow("Digest user name set up front") << int(HttpClient::Digest) << qsUser << "" << qsUserRefused << 0;
    QTest::newRow("Digest user name from the signal") << 0 << "" << qsUser << qsUserRefused << 1;
    // The literal keeps the character after the NUL, so the user name holds a NUL inside it.
    QTest::newRow("Digest user name with a NUL") << 0 << "" << QStringLiteral("alice\0x") << qsUserRefused << 1;
    QTest::newRow("Bearer token") << int(HttpClient::Bearer) << QStringLiteral("tok\r\nX-Injected: bearer") << ""
                                  << QStringLiteral("The token holds a control character") << 0;
}

void TestWinHttp::credentialsWithControlCharacters()
{
    QFETCH(int, scheme);
    QFETCH(QString, presetUser);
    QFETCH(QString, signalUser);
    QFETCH(QString, error);
    QFETCH(int, requests);

    HttpClient client(QStringLiteral("127.0.0.1"), m_iPeerPort);
    if (scheme)
        client.setUser(presetUser, s_qsPassword, HttpClient::AuthenticationScheme(scheme));
    connect(&client, &HttpClient::authenticationRequired, this, [&](const QString &, ushort, QAuthenticator *p_pAuth) {
        p_pAuth->setUser(signalUser);
        p_pAuth->setPassword(s_qsPassword);
    });
    QHttpRequestHeader head(QStringLiteral("GET"), QStringLiteral("/credentials"));
    // The peer answers once with a Digest challenge, which makes the signal rows ask for
    // credentials.
    head.setValue(QStringLiteral("X-Peer-Script"),
                  Script().send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", "
                                "qop=\"auth\"\r\nContent-Length: 0\r\n\r\n")
                          .field());
    const int before = m_peer.records().size();
    MessageLog log(MessageLog::PassOn::AllButDebug);
    const bool bOk = client.request(head, QByteArray());
    const QList<QJsonObject> records = m_peer.records().mid(before);
    // No recorded head may contain the forged field, whichever row ran.
    for (const QJsonObject &record : records)
        QVERIFY2(!record.value("raw_head").toString().contains(QLatin1String("X-Injected")),
                 qPrintable(record.value("raw_head").toString()));
    QVERIFY(!bOk);
    QCOMPARE(records.size(), requests);
    QCOMPARE(client.error(), 87);
    QCOMPARE(client.errorString(), error);
    // A refused user name from the signal is not stored in the client.
    QVERIFY(HttpClientPrivate::get(&client)->m_qsUserName != signalUser);
}

void TestWinHttp::newTargetGetsNewConnection()
{
    HttpClient client(QStringLiteral("127.0.0.1"), m_iPeerPort);
    QVERIFY(client.get(QStringLiteral("/first")));
    QCOMPARE(lastRecord().value("listener").toString(), QStringLiteral("tcp %1").arg(m_iPeerPort));
    // Changing the port between two requests must open a connection to the new target, as the
    // peer's listener field shows.
    client.setHost(QStringLiteral("127.0.0.1"), m_iSecondPeerPort);
    QVERIFY(client.get(QStringLiteral("/second")));
    QCOMPARE(lastRecord().value("listener").toString(), QStringLiteral("tcp %1").arg(m_iSecondPeerPort));
    QCOMPARE(lastRecord().value("request_line").toString(), QStringLiteral("GET /second HTTP/1.1"));
}

void TestWinHttp::keepAliveAndClosing()
{
    CallTrace trace(tracePath());
    {
        HttpClient client(QStringLiteral("127.0.0.1"), m_iPeerPort);
        QVERIFY(client.get(QStringLiteral("/one")));
        // The peer numbers connections. The same number for both requests shows the connection was
        // kept.
        const int connection = lastRecord().value("connection").toInt();
        QVERIFY(client.get(QStringLiteral("/two")));
        QCOMPARE(lastRecord().value("connection").toInt(), connection);
        // While the client lives, only the two request handles are closed.
        QCOMPARE(trace.calls(QStringLiteral("WinHttpCloseHandle")).size(), 2); // the two request handles
    }
    // The handle values follow " = " in the open and connect calls. Matching on "WinHttpOpen("
    // keeps the WinHttpOpenRequest calls out.
    const QString opened = trace.calls(QStringLiteral("WinHttpOpen")).value(0);
    const QString connected = trace.calls(QStringLiteral("WinHttpConnect")).value(0);
    const QString session = opened.section(QStringLiteral(" = "), 1);
    const QString connection = connected.section(QStringLiteral(" = "), 1);
    const QStringList closed = trace.calls(QStringLiteral("WinHttpCloseHandle"));
    // Destroying the client closes the connection handle and then the session handle, after the
    // two request handles, in that order.
    QCOMPARE(closed.size(), 4);
    QCOMPARE(closed.at(2), QStringLiteral("WinHttpCloseHandle(%1) = TRUE").arg(connection));
    QCOMPARE(closed.at(3), QStringLiteral("WinHttpCloseHandle(%1) = TRUE").arg(session));
}

// Answers that alternate between 407 and 401, and stale Digest nonces that the library answers
// within one send by itself, end after ten requests.
void TestWinHttp::authenticationRoundsBounded_data()
{
    QTest::addColumn<bool>("staleDigest");

    QTest::newRow("407 and 401 in turn") << false;
    QTest::newRow("stale Digest nonces") << true;
}

void TestWinHttp::authenticationRoundsBounded()
{
    QFETCH(bool, staleDigest);

    const QString qsCount = m_dir.filePath(staleDigest ? QStringLiteral("staleloop.count")
                                                       : QStringLiteral("authloop.count"));
    // The count file keeps growing across runs of both rows, so the difference is what matters. A
    // missing file reads as 0.
    const int before = TestSupport::readFile(qsCount).toInt();
    HttpClient client;
    if (staleDigest) {
        client.setHost(QStringLiteral("127.0.0.1"), m_iStaleLoopPort);
        client.setUser(s_qsUser, s_qsPassword, HttpClient::Digest);
    } else {
        client.setHost(QStringLiteral("127.0.0.1"), m_iPeerPort);
        client.setUser(s_qsUser, s_qsPassword, HttpClient::Basic);
        // Basic credentials for the server and stored ones for the authloop proxy, whose answers
        // alternate between 407 and 401.
        client.setProxy(QStringLiteral("127.0.0.1"), m_iAuthLoopPort, s_qsProxyUser, s_qsProxyPassword);
    }
    MessageLog log;
    QVERIFY(!client.get(QStringLiteral("/loop")));
    QCOMPARE(TestSupport::readFile(qsCount).toInt() - before, 10);
    // Both rows end with error 12015 after exactly ten requests.
    QCOMPARE(client.error(), 12015);
    QCOMPARE(client.errorString(), QStringLiteral("The authentication did not succeed within 10 rounds"));
}

void TestWinHttp::sameResponseBothTransports_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("script");

    const QString apache = QStringLiteral("http://127.0.0.1:%1").arg(m_apache.port());
    QTest::newRow("apache, a file") << apache + "/files/size-65537.bin" << "";
    QTest::newRow("apache, not found") << apache + "/files/none.bin" << "";
    QTest::newRow("apache, authentication required") << apache + "/basic/file.txt" << "";
    // A chunked answer with a comma-holding field, so both transports must join the chunks and
    // keep the field alike.
    QTest::newRow("chunked body")
            << peerUrl("/chunked")
            << Script().send("HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\nX-Kind: a, b\r\n\r\n"
                             "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")
                       .field();
}

void TestWinHttp::sameResponseBothTransports()
{
    QFETCH(QString, url);
    QFETCH(QString, script);

    // Index 0 holds the socket transport's result, index 1 the native one.
    QHttpResponseHeader responses[2];
    QByteArray bodies[2];
    for (int native = 0; native < 2; ++native) {
        // Braces avoid the vexing parse: with parentheses this line would declare a function named
        // client.
        HttpClient client { QUrl(url) };
        client.setUseNativeApi(native == 1);
        QHttpRequestHeader head(QStringLiteral("GET"), QUrl(url).path());
        if (!script.isEmpty())
            head.setValue(QStringLiteral("X-Peer-Script"), script);
        QVERIFY2(client.request(head), qPrintable(client.errorString()));
        responses[native] = client.lastResponse();
        bodies[native] = client.readAll();
    }
    QCOMPARE(responses[1].statusCode(), responses[0].statusCode());
    QCOMPARE(responses[1].reasonPhrase(), responses[0].reasonPhrase());
    // Date is the time each response was made and may differ between the two requests, so it is
    // removed before comparing.
    const auto withoutDate = [](QList<QPair<QString, QString>> p_fields) {
        p_fields.erase(std::remove_if(p_fields.begin(), p_fields.end(),
                                      [](const QPair<QString, QString> &p_f) { return p_f.first == "Date"; }),
                       p_fields.end());
        return p_fields;
    };
    // The remaining fields must match in name, value and order.
    QCOMPARE(withoutDate(responses[1].values()), withoutDate(responses[0].values()));
    QCOMPARE(bodies[1], bodies[0]);
}

// In processes of their own

void TestWinHttp::missingEntryPoints_data()
{
    QTest::addColumn<QString>("variant");
    // variant names a library build in WINHTTP_VARIANTS_DIR: "none", or "without-" and one missing
    // function. failure is empty where the request must still succeed.
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("post");
    QTest::addColumn<QString>("failure");

    QTest::newRow("no library") << "none" << "/files/size-1.bin" << false << "Function 'WinHttpOpen' not found!";
    const QStringList required { "WinHttpConnect", "WinHttpOpen", "WinHttpOpenRequest", "WinHttpQueryAuthSchemes",
                                 "WinHttpQueryDataAvailable", "WinHttpQueryHeaders", "WinHttpReadData",
                                 "WinHttpReceiveResponse", "WinHttpSendRequest", "WinHttpSetCredentials",
                                 "WinHttpWriteData", "WinHttpAddRequestHeaders" };
    for (const QString &name : required) {
        // The two authentication functions are reached only after a challenge, hence the Basic
        // path. WinHttpWriteData is reached only with a body, hence the POST.
        const bool bChallenge = name == "WinHttpQueryAuthSchemes" || name == "WinHttpSetCredentials";
        QTest::addRow("without %s", qPrintable(name))
                << "without-" + name << (bChallenge ? "/basic/file.txt" : "/files/size-1.bin")
                << (name == "WinHttpWriteData") << QStringLiteral("Function '%1' not found!").arg(name);
    }
    // The library lacks one of these three, yet the request is expected to succeed.
    for (const char *name : { "WinHttpCloseHandle", "WinHttpSetTimeouts", "WinHttpSetStatusCallback" })
        QTest::addRow("without %s", name) << QStringLiteral("without-%1").arg(name) << "/files/size-1.bin" << false
                                          << "";
}

void TestWinHttp::missingEntryPoints()
{
    QFETCH(QString, variant);
    QFETCH(QString, path);
    QFETCH(bool, post);
    QFETCH(QString, failure);

    // The probe first fails a request to a free port. That leaves "Connection refused" as the
    // error the missing function must not overwrite.
    const QString qsRefused = QStringLiteral("http://127.0.0.1:%1/").arg(TestSupport::freePort());
    const QString qsUrl = QStringLiteral("http://127.0.0.1:%1%2").arg(m_apache.port()).arg(path);
    QStringList args { qsUrl, "--native", "--preset-error", qsRefused };
    if (post)
        args << "--post" << "100";
    const ProbeRun probe = runProbe(QStringLiteral(WINHTTP_VARIANTS_DIR "/") + variant, args);
    QVERIFY2(!probe.outcome.isEmpty(), "winhttp_probe gave no outcome");
    QStringList resolveWarnings;
    const QStringList warnings = probe.warnings();
    for (const QString &warning : warnings) {
        // "Failed to resolve symbol " is 25 characters, so mid(25) leaves the function name.
        if (warning.startsWith(QLatin1String("Failed to resolve symbol ")))
            resolveWarnings << warning.mid(25);
    }
    // "without-WinHttpOpen" gives "WinHttpOpen" as field 1 at '-'.
    const QString missing = variant.section(QLatin1Char('-'), 1);
    if (variant == QLatin1String("none")) {
        const QStringList all { "WinHttpConnect", "WinHttpOpen", "WinHttpOpenRequest", "WinHttpQueryAuthSchemes",
                                "WinHttpQueryDataAvailable", "WinHttpQueryHeaders", "WinHttpReadData",
                                "WinHttpReceiveResponse", "WinHttpSendRequest", "WinHttpSetCredentials",
                                "WinHttpWriteData", "WinHttpCloseHandle", "WinHttpAddRequestHeaders",
                                "WinHttpSetTimeouts", "WinHttpSetStatusCallback" };
        // With no library at all, every one of the 15 functions fails to resolve, and in this
        // order.
        QCOMPARE(resolveWarnings, all);
    } else {
        QCOMPARE(resolveWarnings, QStringList { missing });
    }
    if (failure.isEmpty()) {
        // Success means status 200 and the one-byte file.
        QVERIFY(probe.outcome.value("result").toBool());
        QCOMPARE(probe.outcome.value("status").toInt(), 200);
        QCOMPARE(probe.outcome.value("bodySize").toInt(), 1);
        return;
    }
    QVERIFY(!probe.outcome.value("result").toBool());
    QVERIFY2(warnings.contains("HttpClientPrivate::WinHttpRequest(): " + failure), qPrintable(warnings.join('\n')));
    // The error code and text stay those of the earlier failure.
    QCOMPARE(probe.outcome.value("errorString").toString(), QStringLiteral("Connection refused"));
}

// A library that reports more bytes than the process can hold: the request ends with an error.
void TestWinHttp::outOfMemory()
{
    // The fault makes WinHttpQueryDataAvailable report a byte count too large to buffer.
    QStringList environment { "LIBWINHTTP_FAULT=WinHttpQueryDataAvailable:available=3500000000" };
    QStringList args { peerUrl("/oom"), "--native" };
#ifdef SPOOLGRAB_SANITIZE
    // Under the sanitizer, the allocator is told to return null for large requests instead of
    // aborting, so the failure reaches the client's own handling.
    environment << "ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=1024:detect_leaks=0";
#else
    args << "--memory-headroom" << "1024";
#endif
    // The library from WINHTTP_LIBRARY_DIR is used with the fault switch passed to the probe.
    const ProbeRun probe = runProbe(QStringLiteral(WINHTTP_LIBRARY_DIR), args, environment);
    QVERIFY2(!probe.outcome.isEmpty(), "winhttp_probe gave no outcome");
    QVERIFY(!probe.outcome.value("result").toBool());
    QVERIFY2(probe.warnings().contains(QStringLiteral("Out of memory")), qPrintable(probe.warnings().join('\n')));
    // The failure sets ERROR_NOT_ENOUGH_MEMORY and the system text for it.
    QCOMPARE(probe.outcome.value("error").toInt(), int(ERROR_NOT_ENOUGH_MEMORY));
    QCOMPARE(probe.outcome.value("errorString").toString(),
             QStringLiteral("Not enough memory resources are available to process this command.\r\n"));
}

// The socket transport and the client's destruction leave the library unloaded.
void TestWinHttp::socketTransportNeverLoadsLibrary()
{
    const ProbeRun probe = runProbe(QStringLiteral(WINHTTP_LIBRARY_DIR), { peerUrl("/socket"), "--socket" });
    QVERIFY2(!probe.outcome.isEmpty(), "winhttp_probe gave no outcome");
    QVERIFY(probe.outcome.value("result").toBool());
    QCOMPARE(probe.outcome.value("winhttpLoaded").toBool(), false);
    // The native run must report the library as loaded, which shows the probe's flag does detect
    // loading.
    const ProbeRun native = runProbe(QStringLiteral(WINHTTP_LIBRARY_DIR), { peerUrl("/native"), "--native" });
    QVERIFY(native.outcome.value("result").toBool());
    QCOMPARE(native.outcome.value("winhttpLoaded").toBool(), true);
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication. The moc output is included because
// TestWinHttp is a Q_OBJECT defined in this file.
QTEST_GUILESS_MAIN(TestWinHttp)
#include "tst_winhttp.moc"
