// The SQL proxy manager: one instance with its pool threads, the TLS and debug switches read from
// the environment (in child processes, since they are read once), the subprotocol token, the
// trusted-CA setting, the certificate hash pinned per proxy and the trust question.

#include "messagelog.h"
#include "sqlproxyclient.h"
#include "sqlproxyclientsocket.h"
#include "peers/sqlproxypeer.h"
#include "testsupport.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

using TestSupport::MessageLog;

namespace {

// Counts the entries under /proc/self/task, one per thread of this process, so the count works
// only where that Linux directory exists.
int threadCount()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// The SHA-1 fingerprint as openssl prints it, in the manager's form.
QString opensslSha1(const QString &p_qsPemFile)
{
    // Asks the openssl command line tool for the certificate's SHA-1 fingerprint. The result is an
    // empty string when the tool fails to finish within ten seconds or exits non-zero, and the
    // 40-character check in trustedCertHashPerProxy then fails instead of comparing two empty
    // texts.
    QProcess process;
    process.start(QStringLiteral("openssl"), { "x509", "-noout", "-fingerprint", "-sha1", "-in", p_qsPemFile });
    if (!process.waitForFinished(10000) || process.exitCode() != 0)
        return QString();
    const QString qsLine = QString::fromLatin1(process.readAllStandardOutput()).trimmed();
    // Keeps the text after the first '=', drops the colons and lowers the case, so a line
    // "X=AB:CD:EF" becomes "abcdef".
    return qsLine.section(QLatin1Char('='), 1).remove(QLatin1Char(':')).toLower();
}

int runChildSwitches()
{
    // Prints both switches on one line, which switches() compares whole. main() starts this in a
    // fresh process, so instance() here reads the variables the parent put into that process's
    // environment.
    std::printf("useSsl=%d debug=%d\n", SqlProxyClient::instance()->useSsl() ? 1 : 0, g_bDebugSqlProxyClient ? 1 : 0);
    return 0;
}

} // namespace

// The slots run in declaration order, and instanceStartsItsPool relies on being the first to call
// instance(). The manager lives on for the whole run, so a hash pinned in one slot is still held
// in the later ones.
class TestSqlProxyClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void instanceStartsItsPool();
    void switches_data();
    void switches();
    void subprotocolToken();
    void trustedCaCertificates_data();
    void trustedCaCertificates();
    void trustedCertHashPerProxy();
    void isCertTrusted_data();
    void isCertTrusted();
    void tunnelSignals_data();
    void tunnelSignals();

private:
    QString pem(const QString &p_qsName) const;

    // Holds the certificate files written by initTestCase for as long as the test object lives.
    QTemporaryDir m_dir;
};

void TestSqlProxyClient::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Writes the PEM files that pem() and opensslSha1 read, including ca, good, other-ca and
    // wrong-host.
    QVERIFY(Peers::makeProxyCertificates(m_dir.path()));
}

QString TestSqlProxyClient::pem(const QString &p_qsName) const
{
    // Reads "<name>.pem" from the certificate directory as Latin-1 text, the form both
    // trustedCertHash and the QSslCertificate constructor take here.
    return QString::fromLatin1(TestSupport::readFile(m_dir.filePath(p_qsName + QStringLiteral(".pem"))));
}

// Must run first: the manager is made by the first call.
void TestSqlProxyClient::instanceStartsItsPool()
{
    // Counted before the first instance() call, so the difference below is the pool the manager
    // starts.
    const int iBefore = threadCount();
    SqlProxyClient *pManager = SqlProxyClient::instance();
    QVERIFY(pManager);
    // The first call adds exactly five threads.
    QCOMPARE(threadCount(), iBefore + 5);
    // A second call returns the same object and starts no further threads.
    QCOMPARE(SqlProxyClient::instance(), pManager);
    QCOMPARE(threadCount(), iBefore + 5);
    // The manager object itself belongs to the calling thread, not to one of its pool threads.
    QCOMPARE(pManager->thread(), QThread::currentThread());
}

void TestSqlProxyClient::switches_data()
{
    // A null QByteArray leaves the variable out of the child's environment, while an empty one
    // sets it to an empty value.
    QTest::addColumn<QByteArray>("useSsl");   // null: unset
    QTest::addColumn<QByteArray>("debug");
    QTest::addColumn<QString>("expected");
    // Only the exact lower-case words change anything: "false" turns TLS off and "true" turns
    // debugging on. Capitals, mixed case, "1", an empty value or a leading or trailing blank all
    // leave the defaults, TLS on and debugging off.
    QTest::newRow("both unset") << QByteArray() << QByteArray() << "useSsl=1 debug=0";
    QTest::newRow("false, true") << QByteArray("false") << QByteArray("true") << "useSsl=0 debug=1";
    QTest::newRow("FALSE, TRUE") << QByteArray("FALSE") << QByteArray("TRUE") << "useSsl=1 debug=0";
    QTest::newRow("False, 1") << QByteArray("False") << QByteArray("1") << "useSsl=1 debug=0";
    QTest::newRow("empty, empty") << QByteArray("") << QByteArray("") << "useSsl=1 debug=0";
    QTest::newRow("with blanks") << QByteArray(" false") << QByteArray("true ") << "useSsl=1 debug=0";
}

void TestSqlProxyClient::switches()
{
    QFETCH(QByteArray, useSsl);
    QFETCH(QByteArray, debug);
    QFETCH(QString, expected);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Both variables are removed first, so values in the test runner's own environment cannot leak
    // into the child.
    environment.remove(QStringLiteral("KOV_PROXY_CLIENT_USE_SSL"));
    environment.remove(QStringLiteral("KOV_DEBUG_SQLPROXYCLIENT"));
    if (!useSsl.isNull())
        environment.insert(QStringLiteral("KOV_PROXY_CLIENT_USE_SSL"), QString::fromLatin1(useSsl));
    if (!debug.isNull())
        environment.insert(QStringLiteral("KOV_DEBUG_SQLPROXYCLIENT"), QString::fromLatin1(debug));
    // Starts this same test binary with --child-switches, so main() prints the switches instead of
    // running the slots.
    const TestSupport::ProgramRun run =
            TestSupport::runProgram(QCoreApplication::applicationFilePath(), { "--child-switches" }, environment);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(QString::fromLatin1(run.standardOutput).trimmed(), expected);
}

// A token of RFC 7230 characters, as the Sec-WebSocket-Protocol field carries it.
void TestSqlProxyClient::subprotocolToken()
{
    const QByteArray qbaToken = SqlProxyClient::subprotocolToken();
    // The token is exactly 19 characters long.
    QCOMPARE(qbaToken.size(), 19);
    const QByteArray qbaSpecials("!#$%&'*+-.^_`|~");
    for (const char c : qbaToken)
        QVERIFY2(QChar::fromLatin1(c).isLetterOrNumber() || qbaSpecials.contains(c), qbaToken.constData());
}

void TestSqlProxyClient::trustedCaCertificates_data()
{
    QTest::addColumn<QString>("file");        // below the test directory; empty: the variable is empty
    QTest::addColumn<QByteArray>("content");  // written to the file first unless null
    QTest::addColumn<QString>("expectedPem"); // the certificate expected, empty for none
    QTest::addColumn<QString>("warning");

    QTest::newRow("unset") << QString() << QByteArray() << QString() << QString();
    QTest::newRow("the CA") << "ca.pem" << QByteArray() << "ca" << QString();
    QTest::newRow("missing file") << "missing.pem" << QByteArray() << QString()
                                  << "SqlProxyClient::trustedCaCertificates(): cannot read";
    QTest::newRow("no certificate") << "garbage.pem" << QByteArray("not a certificate\n") << QString()
                                    << "SqlProxyClient::trustedCaCertificates(): no PEM certificate in";
}

void TestSqlProxyClient::trustedCaCertificates()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(QString, expectedPem);
    QFETCH(QString, warning);
    // The "unset" row leaves the path empty, so the variable is set but names no file.
    const QString qsPath = file.isEmpty() ? QString() : m_dir.filePath(file);
    if (!content.isNull())
        QVERIFY(TestSupport::writeFile(qsPath, content));
    // The variable is set only around the call and removed before any comparison, so a failing
    // check cannot leave it set for later slots.
    qputenv(SqlProxyClient::trustedCaVariable(), qsPath.toLocal8Bit());
    // Created before the call, so it catches the warning that trustedCaCertificates() logs.
    MessageLog log;
    const QList<QSslCertificate> certificates = SqlProxyClient::trustedCaCertificates();
    qunsetenv(SqlProxyClient::trustedCaVariable());

    if (expectedPem.isEmpty()) {
        QVERIFY(certificates.isEmpty());
    } else {
        QCOMPARE(certificates.size(), 1);
        QCOMPARE(certificates.first(), QSslCertificate(pem(expectedPem).toLatin1(), QSsl::Pem));
    }
    // Exactly one warning when the row names one, and none otherwise.
    QCOMPARE(log.texts(QtWarningMsg).size(), warning.isEmpty() ? 0 : 1);
    if (!warning.isEmpty())
        QVERIFY2(log.contains(QtWarningMsg, warning), qPrintable(log.text()));
}

// The first certificate named for a proxy stays pinned; ids differ by port and protocol.
void TestSqlProxyClient::trustedCertHashPerProxy()
{
    SqlProxyClient *pManager = SqlProxyClient::instance();
    const QString qsGood = opensslSha1(m_dir.filePath(QStringLiteral("good.pem")));
    const QString qsOther = opensslSha1(m_dir.filePath(QStringLiteral("other-ca.pem")));
    QCOMPARE(qsGood.size(), 40);
    QCOMPARE(SqlProxyClient::certificateHash(QSslCertificate(pem("good").toLatin1())), qsGood);

    // Trace: asking with no certificate pins nothing and returns empty. Naming good pins its hash.
    // Naming other-ca later still returns good's hash, and so does asking with no certificate.
    // Port 8443 and protocol "wss" are separate proxies: the first pins other-ca, and the second
    // has nothing pinned.
    QCOMPARE(pManager->trustedCertHash(QStringLiteral("proxy.example|443|"), QString()), QString());
    QCOMPARE(pManager->trustedCertHash(QStringLiteral("proxy.example|443|"), pem("good")), qsGood);
    QCOMPARE(pManager->trustedCertHash(QStringLiteral("proxy.example|443|"), pem("other-ca")), qsGood);
    QCOMPARE(pManager->trustedCertHash(QStringLiteral("proxy.example|443|"), QString()), qsGood);
    QCOMPARE(pManager->trustedCertHash(QStringLiteral("proxy.example|8443|"), pem("other-ca")), qsOther);
    QCOMPARE(pManager->trustedCertHash(QStringLiteral("proxy.example|443|wss"), QString()), QString());

    // A text without a certificate pins the digest of nothing, which no peer matches.
    MessageLog log;
    const QString qsEmptyDigest = QStringLiteral("da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // The text holds no certificate, so the digest of no bytes is pinned. The valid certificate
    // named next cannot replace it.
    QCOMPARE(pManager->trustedCertHash(QStringLiteral("broken|1|"), QStringLiteral("no certificate")), qsEmptyDigest);
    QCOMPARE(pManager->trustedCertHash(QStringLiteral("broken|1|"), pem("good")), qsEmptyDigest);
    // Only one warning comes from the two calls, because the second finds the hash already pinned.
    QCOMPARE(log.texts(QtWarningMsg),
             QStringList { "SqlProxyClient::newConnection(): proxyServerCert holds no certificate" });
}

void TestSqlProxyClient::isCertTrusted_data()
{
    QTest::addColumn<int>("listener");   // 0 none, 1 trusts, 2 refuses
    QTest::addColumn<bool>("expected");
    QTest::newRow("nobody listens") << 0 << false;
    QTest::newRow("listener trusts") << 1 << true;
    QTest::newRow("listener refuses") << 2 << false;
}

void TestSqlProxyClient::isCertTrusted()
{
    QFETCH(int, listener);
    QFETCH(bool, expected);
    SqlProxyClient *pManager = SqlProxyClient::instance();
    // The listener number is part of the proxy id, so each row uses an id that no earlier row has
    // pinned in the shared manager.
    const QString qsProxyId = QStringLiteral("asked.example|443|%1").arg(listener);
    const QSslCertificate certificate(pem("wrong-host").toLatin1());
    QSslCertificate asked;
    QMetaObject::Connection connection;
    if (listener > 0) {
        // The lambda writes through a bool reference. That works only because the signal is
        // emitted in this thread and delivered directly, before isCertTrusted returns.
        connection = connect(pManager, &SqlProxyClient::askIfCertTrusted, this,
                             [&](const QSslCertificate &p_cert, bool &bTrust) {
                                 asked = p_cert;
                                 // The manager hands the listener false, even though the caller
                                 // passed true.
                                 QVERIFY(!bTrust);
                                 bTrust = listener == 1;
                             });
    }
    MessageLog log;
    // Starts as true, so the "nobody listens" row proves that the manager clears it to false.
    bool bTrust = true;
    pManager->isCertTrusted(qsProxyId, certificate, bTrust);
    // When no listener was connected, the handle is invalid and disconnect only returns false.
    disconnect(connection);

    QCOMPARE(bTrust, expected);
    QCOMPARE(asked, listener > 0 ? certificate : QSslCertificate());
    // Exactly two log messages appear, the quoted proxy id at the start and the end marker;
    // refusing or finding no listener logs nothing more.
    QCOMPARE(log.texts(), (QStringList { "SqlProxyClient::isCertTrusted: begin \"" + qsProxyId + "\"",
                                         "SqlProxyClient::isCertTrusted: end" }));
    // An accepted certificate is held and wins over any certificate named later.
    const QString qsHeld = pManager->trustedCertHash(qsProxyId, pem("good"));
    // When the certificate was accepted, its hash is held and the good certificate named now is
    // ignored. When it was refused, nothing was held, so good becomes the pin for this id.
    QCOMPARE(qsHeld, expected ? SqlProxyClient::certificateHash(certificate)
                              : SqlProxyClient::certificateHash(QSslCertificate(pem("good").toLatin1())));
}

void TestSqlProxyClient::tunnelSignals_data()
{
    QTest::addColumn<QByteArray>("signature");
    QTest::newRow("connectionEstablished") << QByteArray("connectionEstablished(int)");
    QTest::newRow("connectionFailed") << QByteArray("connectionFailed(QString)");
    QTest::newRow("disconnected") << QByteArray("disconnected()");
    QTest::newRow("askIfCertTrusted") << QByteArray("askIfCertTrusted(QString,QSslCertificate,bool&)");
}

// The tunnel's signals, as other code connects to them by name.
void TestSqlProxyClient::tunnelSignals()
{
    QFETCH(QByteArray, signature);
    // indexOfSignal looks signals up by their normalized signature text, which is why the rows
    // spell the types exactly as moc stores them.
    QVERIFY(SqlProxyClientSocket::staticMetaObject.indexOfSignal(signature.constData()) >= 0);
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Child mode is checked before qExec, so in the child no slot runs and instance() is first
    // called by runChildSwitches.
    if (argc == 2 && qstrcmp(argv[1], "--child-switches") == 0)
        return runChildSwitches();
    TestSqlProxyClient test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sqlproxyclient.moc"
