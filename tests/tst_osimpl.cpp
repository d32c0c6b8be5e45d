// The operating-system services against real processes and connections, and the process,
// security and IP helper functions beneath them.

#include "messagelog.h"
#include "osimpl.h"
#include "osimpl_win32.h"
#include "platform/windows.h"
#include "sysutils.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QNetworkInterface>
#include <QProcess>
#include <QRegularExpression>
#include <QScopedPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <memory>
#include <unistd.h>

namespace {

// This process's id in decimal, the form the pid lookups return.
QString ownPid()
{
    return QString::number(QCoreApplication::applicationPid());
}

// A process that connects to a server of the test and holds the connection until the test
// closes its end.
class ConnectingChild
{
public:
    ConnectingChild() = default;
    ConnectingChild(const ConnectingChild &) = delete;
    ConnectingChild &operator=(const ConnectingChild &) = delete;
    // A child still running when the object goes, after a failed check for instance, is killed and
    // waited for up to five seconds.
    ~ConnectingChild()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // Starts the program and returns the server's end of its connection, or null.
    QTcpSocket *connect(QTcpServer *p_pServer, const QString &p_qsProgram, const QStringList &p_qslArguments)
    {
        // The child's standard error goes straight to the test's.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(p_qsProgram, p_qslArguments);
        // Allows ten seconds for the start and ten for the server to accept; on either timeout the
        // result is null. The caller deletes the socket it gets.
        if (!m_process.waitForStarted(10000) || !p_pServer->waitForNewConnection(10000))
            return nullptr;
        return p_pServer->nextPendingConnection();
    }
    QString pid() const { return QString::number(m_process.processId()); }
    // Kills the child and reports whether it ended within ten seconds.
    bool end()
    {
        m_process.kill();
        return m_process.waitForFinished(10000);
    }

private:
    QProcess m_process;
};

QString pythonConnect(const QString &p_qsBindAddress, quint16 p_uBindPort, quint16 p_uServerPort)
{
    const QString bind = p_qsBindAddress.isEmpty()
            ? QString()
            : QStringLiteral("s.bind(('%1', %2)); ").arg(p_qsBindAddress).arg(p_uBindPort);
    return QStringLiteral("import socket; s = socket.socket(); %1s.connect(('127.0.0.1', %2)); s.recv(1)")
            .arg(bind)
            .arg(p_uServerPort);
}

QString bashConnect(quint16 p_uServerPort)
{
    // bash opens the connection on descriptor 3 and blocks reading a line from it.
    return QStringLiteral("exec 3<>/dev/tcp/127.0.0.1/%1 && read -r -u 3 line").arg(p_uServerPort);
}

// A connection of this process to its own server: the client end and the accepted end.
struct OwnConnection {
    QTcpSocket client;
    // Allocated by the server; each test deletes it at its end.
    QTcpSocket *accepted = nullptr;
};

bool connectTo(QTcpServer *p_pServer, const QHostAddress &p_address, OwnConnection *p_pConnection)
{
    // Allows five seconds for the client to connect and five for the server to accept. Returns
    // false if either times out or nothing is pending.
    p_pConnection->client.connectToHost(p_address, p_pServer->serverPort());
    if (!p_pConnection->client.waitForConnected(5000) || !p_pServer->waitForNewConnection(5000))
        return false;
    p_pConnection->accepted = p_pServer->nextPendingConnection();
    return p_pConnection->accepted != nullptr;
}

// Resolves GetTcpTable2 at run time, asks for the size with an empty buffer, then fills a buffer
// of that size, sorted. The result code goes to p_pResult. An empty array comes back when the
// function is absent or the first call doesn't report ERROR_INSUFFICIENT_BUFFER.
QByteArray tcpTable(ULONG *p_pResult)
{
    typedef ULONG (*GetTcpTable2Function)(PMIB_TCPTABLE2, PULONG, BOOL);
    const auto getTcpTable2 =
            reinterpret_cast<GetTcpTable2Function>(GetProcAddress(LoadLibraryA("IPHLPAPI.DLL"), "GetTcpTable2"));
    if (!getTcpTable2) {
        *p_pResult = ERROR_PROC_NOT_FOUND;
        return QByteArray();
    }
    ULONG size = 0;
    *p_pResult = getTcpTable2(nullptr, &size, TRUE);
    if (*p_pResult != ERROR_INSUFFICIENT_BUFFER)
        return QByteArray();
    QByteArray buffer(int(size), '\0');
    *p_pResult = getTcpTable2(reinterpret_cast<PMIB_TCPTABLE2>(buffer.data()), &size, TRUE);
    return buffer;
}

// No bounds check is made, so callers keep the index below dwNumEntries.
const MIB_TCPROW2 *rowAt(const QByteArray &p_qbaTable, DWORD p_dwIndex)
{
    return &reinterpret_cast<const MIB_TCPTABLE2 *>(p_qbaTable.constData())->table[p_dwIndex];
}

} // namespace

class TestOSImpl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void instanceIsOneObject();
    void ownConnectionGivesOwnPid();
    void dualStackServer();
    void childProcessGivesChildPid_data();
    void childProcessGivesChildPid();
    void childOfAnotherUser();
    void spoofedAddressIsNeverOwnPid();
    void endedPeerIsNotFound();
    void notLoopback();
    void badProcessIds_data();
    void badProcessIds();
    void currentUser();
    void createProcessAsUserStartsNothing();
    void connectionTable();
    void handlesAndAccounts();

private:
    QTcpServer m_server;

    // Held by pointer so it starts in initTestCase and ends in cleanupTestCase, around every test
    // function.
    std::unique_ptr<TestSupport::MessageLog> m_log;
};

void TestOSImpl::initTestCase()
{
    // Debug lines stay out of the test output; every other message goes on to the test framework.
    m_log = std::make_unique<TestSupport::MessageLog>(TestSupport::MessageLog::PassOn::AllButDebug);
    // Listens on loopback with a port the system picks; children connect to it.
    QVERIFY(m_server.listen(QHostAddress::LocalHost));
}

void TestOSImpl::cleanupTestCase()
{
    m_log.reset();
}

void TestOSImpl::instanceIsOneObject()
{
    OSImpl *first = OSImpl::instance();
    QVERIFY(first);
    QCOMPARE(OSImpl::instance(), first);
    // The instance is the OSImpl_WIN32 implementation.
    QVERIFY(dynamic_cast<OSImpl_WIN32 *>(first));
}

void TestOSImpl::ownConnectionGivesOwnPid()
{
    OwnConnection connection;
    QVERIFY(connectTo(&m_server, QHostAddress::LocalHost, &connection));
    // Both ends of a connection inside this process lead to this process: the lookup works from
    // the accepted end and from the client end.
    QCOMPARE(OSImpl::instance()->getPeerPidFromLocalhostSocket(connection.accepted), ownPid());
    QCOMPARE(OSImpl::instance()->getPeerPidFromLocalhostSocket(&connection.client), ownPid());
    delete connection.accepted;
}

void TestOSImpl::dualStackServer()
{
    QTcpServer server;
    // With QHostAddress::Any the server listens on IPv4 and IPv6 at once, so the accepted socket
    // may see its IPv4 peer as an IPv4-mapped IPv6 address. The lookup must still find this
    // process.
    QVERIFY(server.listen(QHostAddress::Any));
    OwnConnection connection;
    QVERIFY(connectTo(&server, QHostAddress::LocalHost, &connection));
    QCOMPARE(OSImpl::instance()->getPeerPidFromLocalhostSocket(connection.accepted), ownPid());
    delete connection.accepted;
}

void TestOSImpl::childProcessGivesChildPid_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    const quint16 port = m_server.serverPort();
    // Two kinds of child, each holding one connection to m_server until it is killed.
    QTest::newRow("bash") << "/bin/bash" << QStringList { "-c", bashConnect(port) };
    QTest::newRow("python") << "/usr/bin/python3" << QStringList { "-c", pythonConnect(QString(), 0, port) };
}

void TestOSImpl::childProcessGivesChildPid()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    ConnectingChild child;
    QScopedPointer<QTcpSocket> accepted(child.connect(&m_server, program, arguments));
    QVERIFY(accepted);
    const QString pid = OSImpl::instance()->getPeerPidFromLocalhostSocket(accepted.data());
    QCOMPARE(pid, child.pid());
    QVERIFY(pid != ownPid());
    // The child runs as the same user as the test.
    QCOMPARE(OSImpl::instance()->getUsernameFromPID(pid), OSImpl::instance()->currentUserName());
}

void TestOSImpl::childOfAnotherUser()
{
    // Changing user needs root, so without it the test is skipped.
    if (geteuid() != 0)
        QSKIP("starting a process under another user needs root");
    ConnectingChild child;
    // setpriv switches to nobody and nogroup, then runs python in its own place. The child's pid
    // is therefore the pid of the connecting process.
    QScopedPointer<QTcpSocket> accepted(child.connect(
            &m_server, QStringLiteral("/usr/bin/setpriv"),
            { "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c",
              pythonConnect(QString(), 0, m_server.serverPort()) }));
    QVERIFY(accepted);
    OSImpl *os = OSImpl::instance();
    const QString pid = os->getPeerPidFromLocalhostSocket(accepted.data());
    QCOMPARE(pid, child.pid());
    QCOMPARE(os->getUsernameFromPID(pid), QStringLiteral("nobody"));
    const QString session = os->getSessionIdFromPID(pid);
    // The session id is getsid() of that pid, in decimal.
    QCOMPARE(session, QString::number(getsid(pid_t(pid.toInt()))));
    QScopedPointer<OSUserToken> token(os->getUserTokenFromPid(pid));
    QVERIFY(token);
    QCOMPARE(token->userName(), QStringLiteral("nobody"));
    QCOMPARE(token->sessionId(), session);
}

// Another process binds another loopback address with the port of one of our own connections
// that goes to the server's port on a third address: only the whole connection tells them apart.
void TestOSImpl::spoofedAddressIsNeverOwnPid()
{
    const quint16 serverPort = m_server.serverPort();
    QTcpServer decoy;
    if (!decoy.listen(QHostAddress(QStringLiteral("127.0.0.3")), serverPort))
        QSKIP("the server's port is taken on 127.0.0.3");
    QTcpSocket own;
    QVERIFY(own.bind(QHostAddress(QHostAddress::LocalHost), 0));
    own.connectToHost(QHostAddress(QStringLiteral("127.0.0.3")), serverPort);
    QVERIFY(own.waitForConnected(5000));
    QVERIFY(decoy.waitForNewConnection(5000));
    QScopedPointer<QTcpSocket> decoyAccepted(decoy.nextPendingConnection());

    ConnectingChild spoofer;
    QScopedPointer<QTcpSocket> accepted(spoofer.connect(
            &m_server, QStringLiteral("/usr/bin/python3"),
            { "-c", pythonConnect(QStringLiteral("127.0.0.2"), own.localPort(), serverPort) }));
    QVERIFY(accepted);
    // Confirms the bind took effect before the lookup.
    QCOMPARE(accepted->peerAddress(), QHostAddress(QStringLiteral("127.0.0.2")));
    QCOMPARE(accepted->peerPort(), own.localPort());
    const QString pid = OSImpl::instance()->getPeerPidFromLocalhostSocket(accepted.data());
    QVERIFY(pid != ownPid());
    QCOMPARE(pid, spoofer.pid());
}

void TestOSImpl::endedPeerIsNotFound()
{
    ConnectingChild child;
    QScopedPointer<QTcpSocket> accepted(
            child.connect(&m_server, QStringLiteral("/bin/bash"), { "-c", bashConnect(m_server.serverPort()) }));
    QVERIFY(accepted);
    // With the child gone, no connection from it is left to match, while the accepted socket still
    // holds the ports named in the warning.
    QVERIFY(child.end());
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^OSImpl_WIN32::getPeerPidFromLocalhostSocket: failed to find "
                                                           "process from local address= QHostAddress\\(\"127\\.0\\.0\\.1\"\\) "
                                                           "local port= %1 peer port= %2$")
                                                    .arg(accepted->localPort())
                                                    .arg(accepted->peerPort())));
    QCOMPARE(OSImpl::instance()->getPeerPidFromLocalhostSocket(accepted.data()), QString());
}

void TestOSImpl::notLoopback()
{
    QHostAddress external;
    const QList<QHostAddress> addresses = QNetworkInterface::allAddresses();
    // Takes the last non-loopback IPv4 address found.
    for (const QHostAddress &address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
            external = address;
    }
    if (external.isNull())
        QSKIP("this machine has no address besides loopback");
    QTcpServer server;
    QVERIFY(server.listen(external));
    OwnConnection connection;
    QVERIFY(connectTo(&server, external, &connection));
    // A connection on an address other than loopback is refused with a warning and an empty
    // result.
    QTest::ignoreMessage(QtWarningMsg, "OSImpl_WIN32::getPeerPidFromLocalhostSocket: socket address is not localhost");
    QCOMPARE(OSImpl::instance()->getPeerPidFromLocalhostSocket(connection.accepted), QString());
    delete connection.accepted;
}

void TestOSImpl::badProcessIds_data()
{
    QTest::addColumn<QString>("pid");
    QTest::addColumn<QString>("warning");
    bool bOk = false;
    // A pid one above the system's pid_max can't belong to any process; the fixed number is used
    // when pid_max can't be read.
    const qint64 pidMax = TestSupport::readFile(QStringLiteral("/proc/sys/kernel/pid_max")).trimmed().toLongLong(&bOk);
    // All three lookups give the same text for a row, each after its own function name. Empty
    // input gives "empty PID", text that isn't a pid in range gives "failed to get PID", and a
    // valid number with no process behind it gives "failed to get process handle".
    QTest::newRow("empty") << QString() << "empty PID";
    QTest::newRow("not a number") << "abc" << "failed to get PID";
    QTest::newRow("zero") << "0" << "failed to get PID";
    QTest::newRow("negative") << "-5" << "failed to get PID";
    QTest::newRow("beyond 32 bits") << "4294967296" << "failed to get PID";
    QTest::newRow("no such process") << QString::number(bOk ? pidMax + 1 : 4194305) << "failed to get process handle";
}

void TestOSImpl::badProcessIds()
{
    QFETCH(QString, pid);
    QFETCH(QString, warning);
    OSImpl *os = OSImpl::instance();
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("OSImpl_WIN32::getUsernameFromPID: ") + warning));
    QCOMPARE(os->getUsernameFromPID(pid), QString());
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("OSImpl_WIN32::getSessionIdFromPID: ") + warning));
    QCOMPARE(os->getSessionIdFromPID(pid), QString());
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("OSImpl_WIN32::getUserTokenFromPid: ") + warning));
    // The token lookup returns null rather than an empty string.
    QVERIFY(!os->getUserTokenFromPid(pid));
}

void TestOSImpl::currentUser()
{
    OSImpl *os = OSImpl::instance();
    const QString name = os->currentUserName();
    QVERIFY(!name.isEmpty());
    QCOMPARE(os->getUsernameFromPID(ownPid()), name);
    const QString session = os->currentSessionId();
    // getsid(0) gives the session of the calling process.
    QCOMPARE(session, QString::number(getsid(0)));
    QScopedPointer<OSUserToken> token(os->currentUserToken());
    QVERIFY(token);
    QCOMPARE(token->tokenKind(), 1);
    QCOMPARE(token->userName(), name);
    QCOMPARE(token->sessionId(), session);
    // The zeroed buffer keeps a terminator even if gethostname fills all the space it is given.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    // The domain name is the host name up to its first dot, upper-cased: "host7.lan" gives
    // "HOST7".
    QCOMPARE(token->domainName(), QString::fromLatin1(host).section(QLatin1Char('.'), 0, 0).toUpper());
}

void TestOSImpl::createProcessAsUserStartsNothing()
{
    // No process is started, so the result is null.
    QCOMPARE(OSImpl::instance()->createProcessAsUser(), static_cast<QProcess *>(nullptr));
}

void TestOSImpl::connectionTable()
{
    OwnConnection connection;
    QVERIFY(connectTo(&m_server, QHostAddress::LocalHost, &connection));
    ULONG result = 0;
    const QByteArray table = tcpTable(&result);
    QCOMPARE(result, NO_ERROR);
    const DWORD count = reinterpret_cast<const MIB_TCPTABLE2 *>(table.constData())->dwNumEntries;
    // The buffer must hold the table header and all dwNumEntries rows.
    QVERIFY(table.size() >= int(offsetof(MIB_TCPTABLE2, table) + count * sizeof(MIB_TCPROW2)));
    int clientRows = 0;
    int listenRows = 0;
    for (DWORD i = 0; i < count; ++i) {
        const MIB_TCPROW2 &row = *rowAt(table, i);
        // Addresses and ports in a row are in network byte order, so the test's values are
        // converted with htonl and htons before comparing.
        if (row.dwLocalAddr == htonl(INADDR_LOOPBACK) && row.dwLocalPort == htons(connection.client.localPort())
            && row.dwRemoteAddr == htonl(INADDR_LOOPBACK) && row.dwRemotePort == htons(m_server.serverPort())) {
            ++clientRows;
            // The client's row is established and owned by this process.
            QCOMPARE(row.dwState, DWORD(MIB_TCP_STATE_ESTAB));
            QCOMPARE(row.dwOwningPid, DWORD(QCoreApplication::applicationPid()));
        }
        // Exactly one listening row for m_server's port must exist, and its remote port is 0.
        if (row.dwLocalPort == htons(m_server.serverPort()) && row.dwState == MIB_TCP_STATE_LISTEN) {
            ++listenRows;
            QCOMPARE(row.dwRemotePort, DWORD(0));
        }
        // A sorted table runs by local address, then by local port, both compared in host order.
        if (i > 0) {
            const MIB_TCPROW2 &previous = *rowAt(table, i - 1);
            QVERIFY(ntohl(previous.dwLocalAddr) < ntohl(row.dwLocalAddr)
                    || (previous.dwLocalAddr == row.dwLocalAddr
                        && ntohs(quint16(previous.dwLocalPort)) <= ntohs(quint16(row.dwLocalPort))));
        }
    }
    QCOMPARE(clientRows, 1);
    QCOMPARE(listenRows, 1);

    typedef ULONG (*GetTcpTable2Function)(PMIB_TCPTABLE2, PULONG, BOOL);
    const auto getTcpTable2 =
            reinterpret_cast<GetTcpTable2Function>(GetProcAddress(LoadLibraryA("iphlpapi"), "GetTcpTable2"));
    // Passes a one-row table with a size too small for the current table. The call reports the
    // buffer too small and sets size to at least the whole table.
    MIB_TCPTABLE2 single {};
    ULONG size = 24;
    QCOMPARE(getTcpTable2(&single, &size, TRUE), ULONG(ERROR_INSUFFICIENT_BUFFER));
    QVERIFY(size >= offsetof(MIB_TCPTABLE2, table) + count * sizeof(MIB_TCPROW2));
    // A null size pointer is refused as an invalid parameter.
    QCOMPARE(getTcpTable2(&single, nullptr, TRUE), ULONG(ERROR_INVALID_PARAMETER));
    delete connection.accepted;
}

void TestOSImpl::handlesAndAccounts()
{
    // Process id 0 can't be opened, and the error is ERROR_INVALID_PARAMETER.
    QVERIFY(!OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 0));
    QCOMPARE(GetLastError(), ERROR_INVALID_PARAMETER);
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId());
    QVERIFY(process);
    HANDLE token = nullptr;
    QVERIFY(OpenProcessToken(process, TOKEN_QUERY, &token));
    QVERIFY(token);
    DWORD length = 0;
    // A process handle where a token is expected fails with ERROR_INVALID_HANDLE.
    QVERIFY(!GetTokenInformation(process, TokenOwner, nullptr, 0, &length));
    QCOMPARE(GetLastError(), ERROR_INVALID_HANDLE);
    // Probing with no buffer fails with ERROR_INSUFFICIENT_BUFFER and sets length to the size the
    // owner data needs.
    QVERIFY(!GetTokenInformation(token, TokenOwner, nullptr, 0, &length));
    QCOMPARE(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    QByteArray owner(int(length), '\0');
    QVERIFY(GetTokenInformation(token, TokenOwner, owner.data(), length, &length));
    PSID sid = reinterpret_cast<TOKEN_OWNER *>(owner.data())->Owner;
    // A two-byte name buffer is too small for the user name. The failing call reports the size
    // needed: the name's UTF-8 length plus one for the terminator, so a user "ci" needs 3.
    char name[2] = {};
    char domain[256] = {};
    DWORD nameLength = sizeof name;
    DWORD domainLength = sizeof domain;
    SID_NAME_USE use = SidTypeUnknown;
    QVERIFY(!LookupAccountSidA(nullptr, sid, name, &nameLength, domain, &domainLength, &use));
    QCOMPARE(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    QCOMPARE(nameLength, DWORD(OSImpl::instance()->currentUserName().toUtf8().size() + 1));
    QByteArray bad = owner;
    // Owner points into owner, so the SID sits at the same offset in the copy. Setting its
    // revision to 9 makes it invalid.
    SID *badSid = reinterpret_cast<SID *>(bad.data() + (static_cast<char *>(sid) - owner.data()));
    badSid->Revision = 9;
    QVERIFY(!LookupAccountSidA(nullptr, badSid, name, &nameLength, domain, &domainLength, &use));
    QCOMPARE(GetLastError(), ERROR_INVALID_SID);

    HANDLE noQuery = nullptr;
    // A token opened with no access rights can't be queried.
    QVERIFY(OpenProcessToken(process, 0, &noQuery));
    QVERIFY(!GetTokenInformation(noQuery, TokenOwner, nullptr, 0, &length));
    QCOMPARE(GetLastError(), ERROR_ACCESS_DENIED);
    QVERIFY(CloseHandle(noQuery));
    // A process handle with only PROCESS_VM_READ can't open its token.
    HANDLE vmOnly = OpenProcess(PROCESS_VM_READ, FALSE, GetCurrentProcessId());
    QVERIFY(!OpenProcessToken(vmOnly, TOKEN_QUERY, &noQuery));
    QCOMPARE(GetLastError(), ERROR_ACCESS_DENIED);
    QVERIFY(CloseHandle(vmOnly));

    QVERIFY(CloseHandle(token));
    // A handle closed once fails to close again, with ERROR_INVALID_HANDLE.
    QVERIFY(!CloseHandle(token));
    QCOMPARE(GetLastError(), ERROR_INVALID_HANDLE);
    QVERIFY(CloseHandle(process));

    // formatLastError reads the error set here. message gets the system text with its CRLF, and
    // the returned text holds the code in decimal, 1332 for ERROR_NONE_MAPPED.
    SetLastError(ERROR_NONE_MAPPED);
    QString message;
    const QString text = formatLastError(QStringLiteral("LookupAccountSidA"), &message);
    QCOMPARE(message, QStringLiteral("No mapping between account names and security IDs was done.\r\n"));
    QVERIFY(text.contains(QStringLiteral("error code = 1332.\n")));
}

QTEST_GUILESS_MAIN(TestOSImpl)
#include "tst_osimpl.moc"
