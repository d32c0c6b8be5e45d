/*
 * Implements the operating-system queries for Windows. Per-PID queries go through
 * openProcessToken, which turns a decimal PID text into a token handle opened for query. The
 * helpers tokenOwnerAccount and tokenSessionId then read the owner's account and session from that
 * token. Callers either close the handle through ScopedHandle or give it to OSUserToken_WIN32,
 * which closes it on destruction. The peer lookup reads the system's TCP connection table through
 * GetTcpTable2, resolved at run time and cached in an atomic pointer. Failures yield empty text or
 * null, and the token helpers warn with the calling method's name and the step that failed.
 */
#include "osimpl_win32.h"

#include "platform/windows.h"
#include "sysutils.h"

#include <QAbstractSocket>
#include <QDebug>
#include <QHostAddress>
#include <QProcess>

#include <arpa/inet.h>
#include <atomic>

namespace {

typedef ULONG (*GetTcpTable2Function)(PMIB_TCPTABLE2, PULONG, BOOL);

// Shared between threads; a null value means "not resolved yet", so a failed resolution is retried
// on the next call.
std::atomic<GetTcpTable2Function> s_fpGetTcpTable2 { nullptr };

const char *const s_pUsernameLog = "OSImpl_WIN32::getUsernameFromPID";
const char *const s_pSessionLog = "OSImpl_WIN32::getSessionIdFromPID";
const char *const s_pTokenLog = "OSImpl_WIN32::getUserTokenFromPid";

// "<log name>: <text>" as the first item of a log line.
QDebug tagged(QDebug p_stream, const char *p_pLogName, const char *p_pText)
{
    // QDebug is a handle to one pending line, so further << on the returned copy append to the
    // same line; the line is emitted when the last copy is destroyed.
    p_stream << (QByteArray(p_pLogName) + ": " + p_pText).constData();
    return p_stream;
}

// A handle that is closed when it goes out of scope, unless it is released first.
class ScopedHandle
{
public:
    ScopedHandle() = default;
    explicit ScopedHandle(HANDLE p_handle) : m_handle(p_handle) {}
    ~ScopedHandle()
    {
        if (m_handle)
            CloseHandle(m_handle);
    }
    ScopedHandle(const ScopedHandle &) = delete;
    ScopedHandle &operator=(const ScopedHandle &) = delete;

    HANDLE get() const { return m_handle; }
    // Lets an API that writes a handle into an out parameter store it directly into this owner.
    HANDLE *out() { return &m_handle; }
    // Hands the handle to the caller, so the destructor no longer closes it.
    HANDLE release()
    {
        HANDLE handle = m_handle;
        m_handle = nullptr;
        return handle;
    }

private:
    HANDLE m_handle = nullptr;
};

// Memory from LocalAlloc, freed with LocalFree.
class LocalBuffer
{
public:
    // LPTR makes the memory zero-filled; a failed allocation leaves get() null, which callers
    // check.
    explicit LocalBuffer(SIZE_T p_uBytes) : m_pMemory(LocalAlloc(LPTR, p_uBytes)) {}
    ~LocalBuffer() { LocalFree(m_pMemory); }
    LocalBuffer(const LocalBuffer &) = delete;
    LocalBuffer &operator=(const LocalBuffer &) = delete;

    void *get() const { return m_pMemory; }

private:
    HLOCAL m_pMemory;
};

GetTcpTable2Function resolveGetTcpTable2()
{
    GetTcpTable2Function function = s_fpGetTcpTable2.load();
    if (function)
        return function;
    // The library is never freed, so the cached function pointer stays valid for the life of the
    // process. Two threads may resolve it at once; both store the same address.
    HMODULE module = LoadLibraryA("Iphlpapi");
    function = module ? reinterpret_cast<GetTcpTable2Function>(GetProcAddress(module, "GetTcpTable2")) : nullptr;
    if (!function)
        qWarning() << "Failed to resolve symbol" << "GetTcpTable2";
    s_fpGetTcpTable2.store(function);
    return function;
}

// The process's token opened for query, or a null handle after the warning of the step that failed.
HANDLE openProcessToken(const QString &p_qsPid, const char *p_pLogName)
{
    if (p_qsPid.isEmpty()) {
        tagged(qWarning(), p_pLogName, "empty PID");
        return nullptr;
    }
    bool bOk = false;
    // Base 10 only. "12a", "-5" and "0" are all rejected, so the system idle process id 0 is never
    // opened.
    const DWORD processId = p_qsPid.toUInt(&bOk, 10);
    if (!bOk || processId == 0) {
        tagged(qWarning(), p_pLogName, "failed to get PID");
        return nullptr;
    }
    // The process handle is closed on return; the token opened from it stays valid on its own.
    const ScopedHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId));
    if (!process.get()) {
        tagged(qWarning(), p_pLogName, "failed to get process handle");
        return nullptr;
    }
    ScopedHandle token;
    if (!OpenProcessToken(process.get(), TOKEN_QUERY, token.out())) {
        tagged(qWarning(), p_pLogName, "failed to get process token");
        return nullptr;
    }
    // Reached only if the call reported success without a handle; the null is still returned, and
    // callers treat it as failure.
    if (!token.get())
        tagged(qWarning(), p_pLogName, "failed to get process token (null)");
    // Ownership passes to the caller.
    return token.release();
}

struct Account {
    QString name;
    QString domain;
};

// The account of the token's owner; false after the warning of the step that failed.
bool tokenOwnerAccount(HANDLE p_hToken, const char *p_pLogName, Account *p_pAccount)
{
    DWORD length = 0;
    // This sizing call passes no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER
    // while it fills in length; any other failure ends the lookup.
    if (!GetTokenInformation(p_hToken, TokenOwner, nullptr, 0, &length) && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        tagged(qWarning(), p_pLogName, "preliminary call to GetTokenInformation failed");
        return false;
    }
    tagged(qDebug(), p_pLogName, "len=") << length;
    const LocalBuffer owner(length);
    if (!owner.get() || !GetTokenInformation(p_hToken, TokenOwner, owner.get(), length, &length)) {
        tagged(qWarning(), p_pLogName, "failed to get process token owner, error=")
                << formatLastError(QStringLiteral("GetTokenInformation"));
        return false;
    }
    char name[256] = {};
    char domain[256] = {};
    // In: buffer capacity. Out: the length written, or the size needed when the buffer is too
    // small.
    DWORD nameLength = sizeof name;
    DWORD domainLength = sizeof domain;
    SID_NAME_USE use = SidTypeUnknown;
    if (!LookupAccountSidA(nullptr, static_cast<TOKEN_OWNER *>(owner.get())->Owner, name, &nameLength, domain,
                           &domainLength, &use)) {
        tagged(qWarning(), p_pLogName, "failed to lookup SID account name");
        return false;
    }
    p_pAccount->name = QString::fromUtf8(name);
    p_pAccount->domain = QString::fromUtf8(domain);
    tagged(qDebug(), p_pLogName, "got user=") << p_pAccount->name << "domain=" << p_pAccount->domain;
    return true;
}

bool tokenSessionId(HANDLE p_hToken, DWORD *p_pSessionId)
{
    DWORD length = 0;
    // TokenSessionId is a single DWORD, so it is written straight into the caller's variable
    // without a sizing call.
    return GetTokenInformation(p_hToken, TokenSessionId, p_pSessionId, sizeof(DWORD), &length);
}

// A connection row of the peer: its local end is the socket's peer and its remote end the socket's
// local end, in the established state.
bool isPeerRow(const MIB_TCPROW2 &p_row, quint32 p_uLocalAddress, quint16 p_uLocalPort, quint32 p_uPeerAddress,
               quint16 p_uPeerPort)
{
    return p_row.dwState == MIB_TCP_STATE_ESTAB && ntohl(p_row.dwLocalAddr) == p_uPeerAddress
            && ntohs(quint16(p_row.dwLocalPort)) == p_uPeerPort && ntohl(p_row.dwRemoteAddr) == p_uLocalAddress
            && ntohs(quint16(p_row.dwRemotePort)) == p_uLocalPort;
}

// The owner of the peer's row, 0 when no row belongs to the peer.
DWORD peerRowOwner(const MIB_TCPTABLE2 *p_pTable, QAbstractSocket *p_pSocket)
{
    const quint32 localAddress = p_pSocket->localAddress().toIPv4Address();
    const quint32 peerAddress = p_pSocket->peerAddress().toIPv4Address();
    const quint16 localPort = p_pSocket->localPort();
    const quint16 peerPort = p_pSocket->peerPort();
    // Returns the first matching row; the loopback side of our own process has the ports swapped,
    // so it does not match.
    for (DWORD i = 0; i < p_pTable->dwNumEntries; ++i) {
        if (isPeerRow(p_pTable->table[i], localAddress, localPort, peerAddress, peerPort))
            return p_pTable->table[i].dwOwningPid;
    }
    return 0;
}

} // namespace

QString OSImpl_WIN32::getPeerPidFromLocalhostSocket(QAbstractSocket *p_pSocket)
{
    const QString none;
    qDebug() << "OSImpl_WIN32::getPeerPidFromLocalhostSocket: begin";
    qDebug() << "OSImpl_WIN32::getPeerPidFromLocalhostSocket: loca address=" << p_pSocket->localAddress();
    if (!p_pSocket->localAddress().isLoopback()) {
        qWarning() << "OSImpl_WIN32::getPeerPidFromLocalhostSocket: socket address is not localhost";
        qDebug() << "OSImpl_WIN32::getPeerPidFromLocalhostSocket: PID=" << none;
        return none;
    }
    const GetTcpTable2Function getTcpTable2 = resolveGetTcpTable2();
    if (!getTcpTable2) {
        qDebug() << "OSImpl_WIN32::getPeerPidFromLocalhostSocket: PID=" << none;
        return none;
    }
    MIB_TCPTABLE2 single {};
    // The first call, with a one-entry table, is there to learn the size the full table needs. If
    // it reports anything but "too small", the buffer falls back to one table's size.
    ULONG size = 24;
    if (getTcpTable2(&single, &size, TRUE) != ERROR_INSUFFICIENT_BUFFER)
        size = sizeof single;
    const LocalBuffer buffer(size);
    if (!buffer.get()) {
        qWarning() << "OSImpl_WIN32::getPeerPidFromLocalhostSocket: Error allocating memory";
        return none;
    }
    const PMIB_TCPTABLE2 table = static_cast<PMIB_TCPTABLE2>(buffer.get());
    // Connections opened between the two calls can make the table outgrow the buffer; that failure
    // is logged and gives an empty PID.
    const ULONG result = getTcpTable2(table, &size, TRUE);
    if (result != NO_ERROR) {
        qWarning() << "OSImpl_WIN32::getPeerPidFromLocalhostSocket: Error calling GetTcpTable2, code=" << result;
        return none;
    }
    // Zero serves as "not found", since the idle process owns no connection rows.
    const DWORD owner = peerRowOwner(table, p_pSocket);
    if (owner == 0) {
        qWarning() << "OSImpl_WIN32::getPeerPidFromLocalhostSocket: failed to find process from local address="
                   << p_pSocket->localAddress() << "local port=" << p_pSocket->localPort()
                   << "peer port=" << p_pSocket->peerPort();
        return none;
    }
    const QString pid = QString::number(owner);
    qDebug() << "OSImpl_WIN32::getPeerPidFromLocalhostSocket: PID=" << pid;
    return pid;
}

QString OSImpl_WIN32::getUsernameFromPID(const QString &p_qsPid)
{
    // The token closes when this returns, whatever the outcome.
    const ScopedHandle token(openProcessToken(p_qsPid, s_pUsernameLog));
    Account account;
    if (!token.get() || !tokenOwnerAccount(token.get(), s_pUsernameLog, &account))
        return QString();
    return account.name;
}

QString OSImpl_WIN32::getSessionIdFromPID(const QString &p_qsPid)
{
    const ScopedHandle token(openProcessToken(p_qsPid, s_pSessionLog));
    QString session;
    DWORD sessionId = 0;
    if (token.get()) {
        if (tokenSessionId(token.get(), &sessionId)) {
            tagged(qDebug(), s_pSessionLog, "session id=") << sessionId;
            session = QString::number(sessionId);
        } else {
            tagged(qWarning(), s_pSessionLog, "failed to get session id");
        }
    }
    // An empty PID was already warned about, so it gets no debug line.
    if (!p_qsPid.isEmpty())
        tagged(qDebug(), s_pSessionLog, "sid=") << session;
    return session;
}

OSUserToken *OSImpl_WIN32::getUserTokenFromPid(const QString &p_qsPid)
{
    HANDLE token = openProcessToken(p_qsPid, s_pTokenLog);
    // The new object takes ownership of the handle; the caller owns the object.
    OSUserToken *userToken = token ? new OSUserToken_WIN32(token) : nullptr;
    if (!p_qsPid.isEmpty())
        tagged(qDebug(), s_pTokenLog, "OSUserToken=") << static_cast<void *>(userToken);
    return userToken;
}

QString OSImpl_WIN32::currentUserName()
{
    WCHAR name[257] = {};
    DWORD length = 257;
    if (!GetUserNameW(name, &length))
        return QString();
    // On success the name ends with a terminator, so it is read up to that point.
    return QString::fromUtf16(name);
}

QString OSImpl_WIN32::currentSessionId()
{
    // Goes through the process token of the current PID, so the session comes from the token
    // rather than from the process table.
    return getSessionIdFromPID(QString::number(GetCurrentProcessId()));
}

OSUserToken *OSImpl_WIN32::currentUserToken()
{
    return getUserTokenFromPid(QString::number(GetCurrentProcessId()));
}

QProcess *OSImpl_WIN32::createProcessAsUser()
{
    QProcess *process = nullptr;
    qDebug() << "OSImpl_WIN32::createProcessAsUser: begin";
    qDebug() << "OSImpl_WIN32::createProcessAsUser: end" << process;
    return process;
}

OSUserToken_WIN32::OSUserToken_WIN32(void *p_hToken) : m_hToken(p_hToken)
{
}

OSUserToken_WIN32::~OSUserToken_WIN32()
{
    if (m_hToken)
        CloseHandle(m_hToken);
}

int OSUserToken_WIN32::tokenKind() const
{
    return 1;
}

QString OSUserToken_WIN32::userName()
{
    const char *const logName = "OSUserToken_WIN32::userName";
    // Each call queries the token again; nothing is cached between the name, domain and session.
    Account account;
    if (!m_hToken) {
        tagged(qWarning(), logName, "failed to get process token (null)");
        return QString();
    }
    return tokenOwnerAccount(m_hToken, logName, &account) ? account.name : QString();
}

QString OSUserToken_WIN32::domainName()
{
    const char *const logName = "OSUserToken_WIN32::domainName";
    Account account;
    if (!m_hToken) {
        tagged(qWarning(), logName, "failed to get process token (null)");
        return QString();
    }
    return tokenOwnerAccount(m_hToken, logName, &account) ? account.domain : QString();
}

QString OSUserToken_WIN32::sessionId()
{
    const char *const logName = "OSUserToken_WIN32::sessionId";
    DWORD sessionId = 0;
    if (!m_hToken) {
        tagged(qWarning(), logName, "failed to get process token (null)");
        return QString();
    }
    if (!tokenSessionId(m_hToken, &sessionId)) {
        tagged(qWarning(), logName, "call to GetTokenInformation failed");
        return QString();
    }
    tagged(qDebug(), logName, "session id=") << sessionId;
    return QString::number(sessionId);
}
