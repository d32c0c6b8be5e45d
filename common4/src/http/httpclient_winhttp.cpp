// The native transport of HttpClient: the request goes through the Windows HTTP Services
// library, loaded at run time on the first native request ("winhttp.dll"; on this platform the
// project's libwinhttp.dll.so) with its entry points resolved by name.

#include "httpclient_p.h"
#include "httpmessage.h"
#include "qhttpauthenticator_p.h"

#include "platform/windows.h"
#include "sysutils.h"

#include <QAuthenticator>
#include <QDebug>
#include <QLibrary>
#include <QMutexLocker>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// The entry points in the order in which they are resolved.
enum WinHttpEntry {
    // Each value indexes both s_entryNames and WinHttpTable::entries, so a new entry goes in
    // before FnCount, with its name at the same position in s_entryNames.
    FnConnect,
    FnOpen,
    FnOpenRequest,
    FnQueryAuthSchemes,
    FnQueryDataAvailable,
    FnQueryHeaders,
    FnReadData,
    FnReceiveResponse,
    FnSendRequest,
    FnSetCredentials,
    FnWriteData,
    FnCloseHandle,
    FnAddRequestHeaders,
    FnSetTimeouts,
    FnSetStatusCallback,
    // FnCount is not an entry point. It sizes both arrays and bounds the resolving loop.
    FnCount
};

// Positions follow WinHttpEntry. resolveWinHttp looks each entry up by exactly this name, so a
// misspelled name leaves that entry null and the table never becomes complete.
const char *const s_entryNames[FnCount] = {
    "WinHttpConnect",
    "WinHttpOpen",
    "WinHttpOpenRequest",
    "WinHttpQueryAuthSchemes",
    "WinHttpQueryDataAvailable",
    "WinHttpQueryHeaders",
    "WinHttpReadData",
    "WinHttpReceiveResponse",
    "WinHttpSendRequest",
    "WinHttpSetCredentials",
    "WinHttpWriteData",
    "WinHttpCloseHandle",
    "WinHttpAddRequestHeaders",
    "WinHttpSetTimeouts",
    "WinHttpSetStatusCallback",
};

// The process-wide table: filled under the mutex, read without it once an entry is set.
struct WinHttpTable
{
    // Serializes the filling in resolveWinHttp, including the one-time creation of pLibrary.
    QMutex mutex;
    // Null until resolved. A pointer is stored with release and read with acquire in winHttpEntry,
    // so a thread that sees it non-null may call it without taking the mutex.
    std::atomic<QFunctionPointer> entries[FnCount] {};
    // True only after one pass found every entry. While it is false, each later resolveWinHttp
    // call locks and retries the missing entries.
    std::atomic<bool> complete { false };
    QLibrary *pLibrary = nullptr; // stays loaded for the life of the process
};

// A function-local static is built on its first call, and C++ makes that construction thread-safe,
// so the table exists before any entry is read.
WinHttpTable &winHttpTable()
{
    static WinHttpTable s_table;
    return s_table;
}

// The entry as its function type; none when the library does not have it.
template <typename Function>
Function winHttpEntry(WinHttpEntry p_index)
{
    // Until resolveWinHttp has run, every entry reads as null. Callers check the result for null
    // before calling it.
    return reinterpret_cast<Function>(winHttpTable().entries[p_index].load(std::memory_order_acquire));
}

// Double-checked filling: the lock-free fast path returns once the table is complete. Under the
// lock, only entries still null are resolved, so entries found on an earlier pass are kept. A name
// that cannot be resolved is warned about again on every later call.
void resolveWinHttp()
{
    WinHttpTable &table = winHttpTable();
    if (table.complete.load(std::memory_order_acquire))
        return;
    QMutexLocker locker(&table.mutex);
    if (!table.pLibrary)
        table.pLibrary = new QLibrary(QStringLiteral("winhttp.dll"));
    bool bComplete = true;
    for (int i = 0; i < FnCount; ++i) {
        // Relaxed is enough here because this loop runs under the mutex, and it is the only
        // writer.
        if (table.entries[i].load(std::memory_order_relaxed))
            continue;
        const QFunctionPointer function = table.pLibrary->resolve(s_entryNames[i]);
        if (!function) {
            qWarning() << "Failed to resolve symbol" << s_entryNames[i];
            bComplete = false;
            continue;
        }
        // Release pairs with the acquire load in winHttpEntry.
        table.entries[i].store(function, std::memory_order_release);
    }
    table.complete.store(bComplete, std::memory_order_release);
}

// Views the QString's own null-terminated UTF-16 data as a wide string without copying. The
// pointer is valid only while that QString lives unchanged, so the argument must outlive the
// WinHTTP call that uses it.
LPCWSTR wide(const QString &p_qsText)
{
    return reinterpret_cast<LPCWSTR>(p_qsText.utf16());
}

// The system's message for the code: the WinINet table first, then the system's messages.
QString windowsMessage(DWORD p_dwCode)
{
    // Loaded only as a data file to read its message table. If the load fails, only the system
    // table is searched.
    HMODULE module = LoadLibraryExW(u"wininet.dll", nullptr, DONT_RESOLVE_DLL_REFERENCES | LOAD_LIBRARY_AS_DATAFILE);
    // With FROM_HMODULE and FROM_SYSTEM together, the module is searched first and the system
    // second. ALLOCATE_BUFFER makes FormatMessageW allocate the text, which is why the buffer
    // argument is the address of the pointer, cast.
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM
            | (module ? FORMAT_MESSAGE_FROM_HMODULE : 0);
    LPWSTR buffer = nullptr;
    QString message;
    // The message stays empty when neither table has text for the code.
    if (FormatMessageW(flags, module, p_dwCode, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr)
        && buffer)
        message = QString::fromUtf16(buffer);
    // Frees the text that FormatMessageW allocated with ALLOCATE_BUFFER.
    LocalFree(buffer);
    if (module)
        FreeLibrary(module);
    return message;
}

// Writes the plain system message into the out parameter, which must not be null, and returns what
// formatErrorReport builds from the API name, the code and that message.
QString formatWinHttpError(const QString &p_qsApi, DWORD p_dwCode, QString *p_pqsMessage)
{
    *p_pqsMessage = windowsMessage(p_dwCode);
    return formatErrorReport(p_qsApi, p_dwCode, *p_pqsMessage);
}

// Returns the first scheme in the preference order whose bit is set. For example, supported = NTLM
// | BASIC yields NTLM. The result is 0 when no listed bit is set.
DWORD ChooseAuthScheme(DWORD p_dwSupportedSchemes)
{
    // Most preferred first.
    static const DWORD s_preference[] = { WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM,
                                          WINHTTP_AUTH_SCHEME_PASSPORT, WINHTTP_AUTH_SCHEME_DIGEST,
                                          WINHTTP_AUTH_SCHEME_BASIC };
    for (const DWORD scheme : s_preference) {
        if (p_dwSupportedSchemes & scheme)
            return scheme;
    }
    return 0;
}

// Uses the two-call pattern. The first call, with no buffer, only reports the size in bytes and
// must fail with ERROR_INSUFFICIENT_BUFFER; any other outcome, such as an absent header, yields an
// empty string. The second call fills the sized buffer.
QString getHeaderValue(HINTERNET p_hRequest, DWORD p_dwLevel)
{
    const auto queryHeaders = winHttpEntry<decltype(&::WinHttpQueryHeaders)>(FnQueryHeaders);
    if (!queryHeaders)
        return QString();
    DWORD size = 0;
    const BOOL bAnswered = queryHeaders(p_hRequest, p_dwLevel, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                                        &size, WINHTTP_NO_HEADER_INDEX);
    // Read before the qDebug line, whose output could overwrite the thread's last error.
    const DWORD code = GetLastError();
    qDebug() << "HttpClientPrivate::WinHttpRequest(): dwSize=" << size;
    if (bAnswered || code != ERROR_INSUFFICIENT_BUFFER)
        return QString();
    // The byte size is turned into WCHARs with one extra zero for the terminator. For example, 10
    // bytes gives 5 + 1 = 6 WCHARs.
    std::vector<WCHAR> buffer(size / sizeof(WCHAR) + 1, 0);
    if (!queryHeaders(p_hRequest, p_dwLevel, WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(), &size,
                      WINHTTP_NO_HEADER_INDEX))
        return QString();
    return QString::fromUtf16(buffer.data());
}

// Maps the client's scheme to WinHTTP's flag. Bearer, Unknown and any other value give 0, because
// WinHTTP has no flag for them.
DWORD winHttpScheme(HttpClient::AuthenticationScheme p_scheme)
{
    switch (p_scheme) {
    case HttpClient::Basic:
        return WINHTTP_AUTH_SCHEME_BASIC;
    case HttpClient::NTLM:
        return WINHTTP_AUTH_SCHEME_NTLM;
    case HttpClient::Passport:
        return WINHTTP_AUTH_SCHEME_PASSPORT;
    case HttpClient::Digest:
        return WINHTTP_AUTH_SCHEME_DIGEST;
    case HttpClient::Negotiate:
        return WINHTTP_AUTH_SCHEME_NEGOTIATE;
    default:
        return 0;
    }
}

// Size of the stack buffer in sendBody and the most bytes read from the body device at a time.
const qint64 s_iBodyChunk = 4096;
// Answers that alternate between 401 and 407 would otherwise send again without end.
const int s_iMaxRounds = 10;

// One native request: the request handle and the state of its send loop.
class NativeExchange
{
public:
    // Holds references only. The header, the devices and d must outlive the exchange, which
    // WinHttpRequest ensures by keeping it on its stack.
    NativeExchange(HttpClientPrivate &p_d, const QHttpRequestHeader &p_header, QIODevice *p_pData, QIODevice *p_pTo)
        : d(p_d), m_header(p_header), m_pData(p_pData), m_pTo(p_pTo)
    {
    }
    // Closes only the request handle. The session and connection belong to HttpClientPrivate, are
    // reused by later requests and are closed by closeWinHttpHandles.
    ~NativeExchange()
    {
        const auto closeHandle = winHttpEntry<decltype(&::WinHttpCloseHandle)>(FnCloseHandle);
        if (m_hRequest && closeHandle)
            closeHandle(m_hRequest);
    }
    // Not copyable, so the request handle has a single owner and is closed once.
    NativeExchange(const NativeExchange &) = delete;
    NativeExchange &operator=(const NativeExchange &) = delete;

    // Runs the whole request. It returns false on any failure, with the error logged and, for most
    // failures, d.m_iError and d.m_qsErrorString set.
    bool run();

private:
    bool openSession();
    bool openConnection();
    bool openRequest();
    bool addHeaderFields();
    bool setInitialCredentials();
    bool addBearerToken();
    bool sendRound();
    bool rewindBody();
    bool setProxyCredentials();
    bool sendBody(bool *p_pbSent);
    bool receiveHead();
    bool answerStatus();
    bool answerServerChallenge();
    bool answerProxyChallenge();
    bool readBody();
    bool storePiece(const char *p_pData, DWORD p_dwSize);

    // Reads GetLastError itself, so it must be called straight after the failing WinHTTP call,
    // before anything else can change the thread's last error.
    bool failCall(const QString &p_qsApi) { return failWithCode(p_qsApi, GetLastError()); }
    bool failWithCode(const QString &p_qsApi, DWORD p_dwCode);
    bool failWithText(const QString &p_qsText);
    bool missing(const char *p_pName);
    bool failOwn(DWORD p_dwCode, const QString &p_qsText);
    bool failRoundLimit();
    bool failUnfitUserName();

    // The client's private state. The shared session and connection handles, the credentials, the
    // last response and the error fields live there.
    HttpClientPrivate &d;
    const QHttpRequestHeader &m_header;
    // Body to send; may be null for a request without a body.
    QIODevice *m_pData;
    // Destination of the response body. When null, the body is collected in d.m_qbaBody instead.
    QIODevice *m_pTo;
    HINTERNET m_hRequest = nullptr;
    // Status code of the latest round's response.
    DWORD m_dwStatus = 0;
    // Ends the send loop in run once set.
    bool m_bDone = false;
    // Status of the round before the current one, used to stop after two 401s or two 407s in a
    // row.
    DWORD m_dwPreviousStatus = 0;
    // Non-zero once a server scheme was set up front or chosen from a challenge; a later 401 then
    // skips querying the schemes.
    DWORD m_dwServerScheme = 0;
    // Non-zero after a 407 chose a proxy scheme; from then on, every round sets proxy credentials
    // before sending.
    DWORD m_dwProxyScheme = 0;
    // Filled by WinHttpQueryAuthSchemes on a 401 and passed to WinHttpSetCredentials.
    DWORD m_dwTarget = WINHTTP_AUTH_TARGET_SERVER;
    // Result that run returns. It becomes true once a response status was read, and false when a
    // later query or credential call fails.
    bool m_bOutcome = false;
    // From the Content-Length field when the head is built field by field; 0 otherwise. It is the
    // total reported in read progress.
    qint64 m_iContentLength = 0;
    int m_iRound = 0;
    bool m_bBodyTaken = false; // bytes were read from the body device
};

// Fixed order: resolve the entries, check the body size, open the session, the connection and the
// request, add the fields and preset credentials, then send rounds until one is done. The body is
// read only when the outcome is true. A status such as 404 also ends with outcome true, so its
// body is read and the status is left in d.m_lastResponse.
bool NativeExchange::run()
{
    resolveWinHttp();
    // The total length given to WinHttpSendRequest is a 32-bit DWORD, so 0xFFFFFFFF bytes is the
    // most a body can announce.
    if (m_pData && m_pData->size() > qint64(0xFFFFFFFFu))
        return failOwn(ERROR_INVALID_PARAMETER, QStringLiteral("The request body is larger than 4294967295 bytes"));
    if (!openSession() || !openConnection() || !openRequest() || !addHeaderFields() || !setInitialCredentials())
        return false;
    while (!m_bDone) {
        // Counting starts at 1, so the eleventh round fails with the round limit before it is
        // sent.
        if (++m_iRound > s_iMaxRounds)
            return failRoundLimit();
        if (!sendRound())
            return false;
    }
    if (m_bOutcome && !readBody())
        return false;
    return m_bOutcome;
}

// The session is made once and reused. The proxy is read only here, so a changed d.m_proxy takes
// effect only after closeWinHttpHandles drops the session.
bool NativeExchange::openSession()
{
    if (d.m_hSession)
        return true;
    QString qsProxy;
    // A named proxy is given as "host:port". Without a host name, the system's default proxy setup
    // is used.
    if (!d.m_proxy.hostName().isEmpty())
        qsProxy = d.m_proxy.hostName() + QLatin1Char(':') + QString::number(d.m_proxy.port());
    const auto open = winHttpEntry<decltype(&::WinHttpOpen)>(FnOpen);
    if (!open)
        return missing("WinHttpOpen");
    // Opened with an empty user agent and synchronous flags 0, so every call below blocks until it
    // finishes.
    d.m_hSession = qsProxy.isEmpty()
            ? open(u"", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
            : open(u"", WINHTTP_ACCESS_TYPE_NAMED_PROXY, wide(qsProxy), WINHTTP_NO_PROXY_BYPASS, 0);
    if (!d.m_hSession)
        return failCall(QStringLiteral("WinHttpOpen"));
    qDebug() << "HttpClientPrivate::WinHttpRequest(): qsHost" << d.m_qsHost << ", port" << d.m_iPort;
    // The status callback and the timeouts are optional: when their entry points are missing, the
    // session works without them. The connect timeout serves for both name resolution and
    // connecting.
    if (const auto setStatusCallback = winHttpEntry<decltype(&::WinHttpSetStatusCallback)>(FnSetStatusCallback))
        setStatusCallback(d.m_hSession, &HttpClientPrivate::WinHttpStatusCallback,
                          WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
    if (const auto setTimeouts = winHttpEntry<decltype(&::WinHttpSetTimeouts)>(FnSetTimeouts))
        setTimeouts(d.m_hSession, d.m_iConnectTimeout, d.m_iConnectTimeout, d.m_iWriteTimeout, d.m_iReadTimeout);
    return true;
}

// The connection serves one host, port and mode; another target gets a connection of its own.
bool NativeExchange::openConnection()
{
    // m_qsConnectHost, m_iConnectPort and m_iConnectMode record the target that the current
    // connection handle was opened for.
    const bool bSameTarget = d.m_qsConnectHost == d.m_qsHost && d.m_iConnectPort == d.m_iPort
            && d.m_iConnectMode == d.m_iMode;
    if (d.m_hConnect && !bSameTarget) {
        qDebug() << "HttpClientPrivate::WinHttpRequest(): new target; close m_hConnect" << d.m_hConnect;
        if (const auto closeHandle = winHttpEntry<decltype(&::WinHttpCloseHandle)>(FnCloseHandle))
            closeHandle(d.m_hConnect);
        d.m_hConnect = nullptr;
    }
    if (d.m_hConnect)
        return true;
    const auto connect = winHttpEntry<decltype(&::WinHttpConnect)>(FnConnect);
    if (!connect)
        return missing("WinHttpConnect");
    d.m_hConnect = connect(d.m_hSession, wide(d.m_qsHost), d.m_iPort, 0);
    qDebug() << "HttpClientPrivate::WinHttpRequest(): m_hConnect" << d.m_hConnect;
    if (!d.m_hConnect)
        return failCall(QStringLiteral("WinHttpConnect"));
    // The target is recorded only after a successful connect. A failed connect leaves the handle
    // null, so the next request tries again.
    d.m_qsConnectHost = d.m_qsHost;
    d.m_iConnectPort = d.m_iPort;
    d.m_iConnectMode = d.m_iMode;
    return true;
}

// Opens the request handle on the shared connection, using the method, path and HTTP version taken
// from the header.
bool NativeExchange::openRequest()
{
    const auto openRequest = winHttpEntry<decltype(&::WinHttpOpenRequest)>(FnOpenRequest);
    if (!openRequest)
        return missing("WinHttpOpenRequest");
    const QString qsVersion = QStringLiteral("HTTP/%1.%2").arg(m_header.majorVersion()).arg(m_header.minorVersion());
    qDebug().noquote() << "HttpClientPrivate::WinHttpRequest(): head\n"
                    + HttpMessage::loggableHead(m_header.toString().toUtf8());
    // ESCAPE_DISABLE passes the path unchanged, so any escaping must already be in the header's
    // path. REFRESH asks that no cached copy be used.
    DWORD flags = WINHTTP_FLAG_REFRESH | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_NULL_CODEPAGE;
    if (d.m_iMode == HttpClient::ConnectionModeHttps)
        flags |= WINHTTP_FLAG_SECURE;
    const QString qsMethod = m_header.method();
    const QString qsPath = m_header.path();
    // An empty null-terminated list: the library adds no Accept types of its own.
    LPCWSTR acceptTypes[] = { nullptr };
    m_hRequest = openRequest(d.m_hConnect, wide(qsMethod), wide(qsPath), wide(qsVersion), WINHTTP_NO_REFERER,
                             acceptTypes, flags);
    qDebug().nospace() << "HttpClientPrivate::WinHttpRequest(): WINHTTP_FLAG_SECURE 0x"
                       << QString::number(flags & WINHTTP_FLAG_SECURE, 16);
    if (!m_hRequest)
        return failCall(QStringLiteral("WinHttpOpenRequest"));
    return true;
}

// Each field goes as one line with its value unchanged; the library joins fields of one name.
bool NativeExchange::addHeaderFields()
{
    const auto addRequestHeaders = winHttpEntry<decltype(&::WinHttpAddRequestHeaders)>(FnAddRequestHeaders);
    if (!addRequestHeaders)
        return missing("WinHttpAddRequestHeaders");
    const auto fields = m_header.values();
    for (const auto &field : fields) {
        // Only content-type is respelled, in any case, as Content-Type; every other name is sent
        // as the header holds it.
        const QString qsKey = field.first.compare(QLatin1String("content-type"), Qt::CaseInsensitive) == 0
                ? QStringLiteral("Content-Type")
                : field.first;
        const QString qsLine = qsKey + QLatin1String(": ") + field.second + QLatin1String("\r\n");
        // The length counts UTF-16 units, which is what QString::size returns. A field the library
        // refuses is only logged: the request still goes out without it.
        if (!addRequestHeaders(m_hRequest, wide(qsLine), DWORD(qsLine.size()),
                               WINHTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON)) {
            QString qsMessage;
            const QString qsFull =
                    formatWinHttpError(QStringLiteral("WinHttpAddRequestHeaders"), GetLastError(), &qsMessage);
            qWarning().noquote() << "HttpClientPrivate::WinHttpRequest(): " + qsFull;
        }
    }
    return true;
}

// The user name is not logged: with Bearer it is the token.
bool NativeExchange::setInitialCredentials()
{
    // Bearer needs only the token, kept in the user name. Every other scheme needs both a user
    // name and a password before anything is set ahead of a challenge.
    const bool bBearer = d.m_iAuthScheme == HttpClient::Bearer;
    const bool bCredentials = bBearer ? !d.m_qsUserName.isEmpty()
                                      : !d.m_qsUserName.isEmpty() && !d.m_qsPassword.isEmpty();
    qDebug() << "HttpClientPrivate::WinHttpRequest(): authScheme=" << d.m_iAuthScheme << ", credentials set="
             << bCredentials;
    // Bearer without a token sends no Authorization field.
    if (bBearer)
        return !bCredentials || addBearerToken();
    // With no scheme chosen or no credentials, nothing is preset; a 401 is answered later in
    // answerServerChallenge.
    if (d.m_iAuthScheme == HttpClient::Unknown || !bCredentials)
        return true;
    if (!QHttpAuthenticatorPrivate::fitsHead(d.m_qsUserName))
        return failUnfitUserName();
    const DWORD scheme = winHttpScheme(d.m_iAuthScheme);
    const auto setCredentials = winHttpEntry<decltype(&::WinHttpSetCredentials)>(FnSetCredentials);
    if (!setCredentials)
        return missing("WinHttpSetCredentials");
    if (!setCredentials(m_hRequest, WINHTTP_AUTH_TARGET_SERVER, scheme, wide(d.m_qsUserName), wide(d.m_qsPassword),
                        nullptr))
        return failCall(QStringLiteral("WinHttpSetCredentials"));
    qDebug() << "HttpClientPrivate::WinHttpRequest(): credentials set";
    // Remembered, so a 401 answer uses this scheme instead of querying the server's schemes.
    m_dwServerScheme = scheme;
    return true;
}

// WinHTTP has no Bearer scheme: the token travels as the request's Authorization field.
bool NativeExchange::addBearerToken()
{
    // A line break in the token would end the field and start one of the token's choosing.
    if (!QHttpAuthenticatorPrivate::fitsHead(d.m_qsUserName))
        return failOwn(ERROR_INVALID_PARAMETER, QStringLiteral("The token holds a control character"));
    const auto addRequestHeaders = winHttpEntry<decltype(&::WinHttpAddRequestHeaders)>(FnAddRequestHeaders);
    // ADD with REPLACE replaces an Authorization field taken from the header fields, or adds one
    // if there is none, so only the token's field is sent.
    const QString qsLine = QLatin1String("Authorization: Bearer ") + d.m_qsUserName + QLatin1String("\r\n");
    qDebug() << "HttpClientPrivate::WinHttpRequest(): Authorization Bearer";
    if (!addRequestHeaders(m_hRequest, wide(qsLine), DWORD(qsLine.size()),
                           WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
        return failCall(QStringLiteral("WinHttpAddRequestHeaders"));
    return true;
}

// One round: set proxy credentials once a 407 chose a scheme, rewind the body from the second
// round on, send the head announcing the full length, write the body, then receive the head and
// act on its status.
bool NativeExchange::sendRound()
{
    qDebug() << "HttpClientPrivate::WinHttpRequest(): dwProxyAuthScheme" << m_dwProxyScheme;
    if (m_dwProxyScheme) {
        // setProxyCredentials calls WinHttpSetCredentials without checking for it, and relies on
        // this check.
        if (!winHttpEntry<decltype(&::WinHttpSetCredentials)>(FnSetCredentials))
            return missing("WinHttpSetCredentials");
        if (!setProxyCredentials())
            return false;
    }
    if (m_iRound > 1 && !rewindBody())
        return false;
    const auto sendRequest = winHttpEntry<decltype(&::WinHttpSendRequest)>(FnSendRequest);
    if (!sendRequest)
        return missing("WinHttpSendRequest");
    const qint64 iSize = m_pData ? m_pData->size() : 0;
    // No body bytes go with this call. It only announces the total length, which sendBody then
    // delivers. DWORD(iSize) cannot truncate because run rejected larger bodies.
    const BOOL bResult = sendRequest(m_hRequest, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                                     DWORD(iSize), 0);
    qDebug() << "HttpClientPrivate::WinHttpRequest(): WinHttpSendRequest" << bool(bResult);
    if (!bResult)
        return failCall(QStringLiteral("WinHttpSendRequest"));
    bool bSent = true;
    // A zero-length or absent body skips the writing, so bSent stays true.
    if (m_pData && iSize != 0 && !sendBody(&bSent))
        return false;
    qDebug() << "HttpClientPrivate::WinHttpRequest(): request sent" << bSent;
    if (!bSent)
        return failWithText(QStringLiteral("Writing data failed!"));
    return receiveHead() && answerStatus();
}

// Every round sends the whole body again: a sequential device that gave bytes away cannot.
bool NativeExchange::rewindBody()
{
    if (!m_pData)
        return true;
    // A non-sequential device can always go back to its start. A sequential one can do so only if
    // no bytes were read from it yet.
    if (m_pData->isSequential() && m_bBodyTaken)
        return failOwn(ERROR_WINHTTP_RESEND_REQUEST, QStringLiteral("The request body cannot be sent again"));
    m_pData->reset();
    return true;
}

// Proxy credentials come from the proxy's own user and password. When the user is empty, they are
// asked for through the signal on every round and are not stored.
bool NativeExchange::setProxyCredentials()
{
    QString qsUser = d.m_proxy.user();
    QString qsPassword = d.m_proxy.password();
    if (qsUser.isEmpty()) {
        QAuthenticator authenticator;
        emit d.m_pClient->proxyAuthenticationRequired(d.m_proxy, &authenticator);
        qsUser = authenticator.user();
        qsPassword = authenticator.password();
    }
    qDebug() << "HttpClientPrivate::WinHttpRequest(): proxy user" << qsUser;
    if (!QHttpAuthenticatorPrivate::fitsHead(qsUser))
        return failUnfitUserName();
    const auto setCredentials = winHttpEntry<decltype(&::WinHttpSetCredentials)>(FnSetCredentials);
    setCredentials(m_hRequest, WINHTTP_AUTH_TARGET_PROXY, m_dwProxyScheme, wide(qsUser), wide(qsPassword), nullptr);
    return true;
}

// Writes the body in chunks of up to 4096 bytes, with a progress signal and a cancel check after
// each chunk. For example, a 10000-byte body goes as 4096, 4096 and 1808 bytes. The out flag is
// cleared when fewer bytes reached the library than the device's size.
bool NativeExchange::sendBody(bool *p_pbSent)
{
    const auto writeData = winHttpEntry<decltype(&::WinHttpWriteData)>(FnWriteData);
    if (!writeData)
        return missing("WinHttpWriteData");
    const qint64 iSize = m_pData->size();
    qint64 iSent = 0;
    char buffer[s_iBodyChunk];
    while (!m_pData->atEnd()) {
        const qint64 n = m_pData->read(buffer, s_iBodyChunk);
        if (n <= 0)
            break;
        // Set on the first bytes taken, so rewindBody can refuse to resend from a sequential
        // device.
        m_bBodyTaken = true;
        DWORD written = 0;
        const BOOL bWritten = writeData(m_hRequest, buffer, DWORD(n), &written);
        qDebug() << "HttpClientPrivate::WinHttpRequest(): WinHttpWriteData" << bool(bWritten);
        if (!bWritten)
            return failCall(QStringLiteral("WinHttpWriteData"));
        iSent += n;
        // A short write stops sending. sendRound then fails with "Writing data failed!".
        if (written < DWORD(n)) {
            *p_pbSent = false;
            break;
        }
        // Progress values are cast to int, so both exceed the int range for bodies over 2 GiB.
        emit d.m_pClient->dataSendProgress(int(iSent), int(iSize));
        if (d.isCanceled())
            return failWithText(QStringLiteral("Cancelled!"));
    }
    // Also catches a device that ended early, for example when read returns 0 before size bytes
    // were sent.
    if (iSent != iSize)
        *p_pbSent = false;
    return true;
}

bool NativeExchange::receiveHead()
{
    const auto receiveResponse = winHttpEntry<decltype(&::WinHttpReceiveResponse)>(FnReceiveResponse);
    if (!receiveResponse)
        return missing("WinHttpReceiveResponse");
    const BOOL bReceived = receiveResponse(m_hRequest, nullptr);
    // Captured at once, before the logging lines can change the thread's last error.
    const DWORD code = bReceived ? 0 : GetLastError();
    qDebug() << "HttpClientPrivate::WinHttpRequest(): received=" << bool(bReceived);
    if (!bReceived) {
        qDebug() << "HttpClientPrivate::WinHttpRequest(): WSAGetLastError=" << WSAGetLastError();
        qDebug() << "HttpClientPrivate::WinHttpRequest(): errCode=" << code;
        if (code != 0)
            return failWithCode(QStringLiteral("WinHttpReceiveResponse"), code);
    }

    const auto queryHeaders = winHttpEntry<decltype(&::WinHttpQueryHeaders)>(FnQueryHeaders);
    if (!queryHeaders)
        return missing("WinHttpQueryHeaders");
    DWORD status = 0;
    // With FLAG_NUMBER, the status comes back as a DWORD, so the buffer is the DWORD itself and
    // its size in bytes.
    DWORD size = sizeof(status);
    const BOOL bQueried = queryHeaders(m_hRequest, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                       WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    qDebug() << "HttpClientPrivate::WinHttpRequest(): WinHttpQueryHeaders result=" << bool(bQueried) << "status="
             << status;
    if (!bQueried)
        return failCall(QStringLiteral("WinHttpQueryHeaders"));
    m_dwStatus = status;
    // A read status marks the outcome as successful, whatever its value. answerStatus decides what
    // the value means.
    m_bOutcome = bQueried;

    // When the raw head is available, the whole response head is parsed from it. Otherwise, a head
    // is built from the status and three single fields.
    const QString qsRawHead = getHeaderValue(m_hRequest, WINHTTP_QUERY_RAW_HEADERS_CRLF);
    if (!qsRawHead.isEmpty()) {
        qDebug().noquote() << "HttpClientPrivate::WinHttpRequest(): respose header="
                        + HttpMessage::loggableHead(qsRawHead.toUtf8());
        d.m_lastResponse = QHttpResponseHeader(qsRawHead);
        return true;
    }
    d.m_lastResponse = QHttpResponseHeader(int(status), QString(), 1, 1);
    bool bNumber = false;
    // An absent or non-numeric length counts as 0.
    m_iContentLength = getHeaderValue(m_hRequest, WINHTTP_QUERY_CONTENT_LENGTH).toLongLong(&bNumber);
    if (!bNumber)
        m_iContentLength = 0;
    qDebug() << "HttpClientPrivate::WinHttpRequest(): iContentLength=" << m_iContentLength;
    d.m_lastResponse.setContentLength(int(m_iContentLength));
    d.m_lastResponse.setContentType(getHeaderValue(m_hRequest, WINHTTP_QUERY_CONTENT_TYPE));
    d.m_lastResponse.addValue(QStringLiteral("Accept"), getHeaderValue(m_hRequest, WINHTTP_QUERY_ACCEPT));
    return true;
}

// 200 and any status other than 401 or 407 end the loop. 401 and 407 are answered, and the loop
// sends again unless the handler ended it. The previous status is updated only after the handler,
// so the handler still sees the earlier round's status.
bool NativeExchange::answerStatus()
{
    qDebug() << "HttpClientPrivate::WinHttpRequest(): dwStatusCode" << m_dwStatus;
    switch (m_dwStatus) {
    case 200:
        qDebug() << "HttpClientPrivate::WinHttpRequest(): The resource was successfully retrieved.";
        m_bDone = true;
        break;
    case 401:
        if (!answerServerChallenge())
            return false;
        break;
    case 407:
        if (!answerProxyChallenge())
            return false;
        break;
    default:
        qWarning("HttpClientPrivate::WinHttpRequest(): Error. Status code %d returned.", int(m_dwStatus));
        m_bDone = true;
        break;
    }
    m_dwPreviousStatus = m_dwStatus;
    // A failed query or credential call in a handler ends the loop. run then returns false without
    // reading a body.
    if (!m_bOutcome)
        m_bDone = true;
    return true;
}

// On a 401, chooses a scheme once (unless one was preset), supplies credentials and lets the loop
// resend. Traced: round 1 gets a 401 and credentials are set; round 2 gets a 401 again, and
// because the previous status was 401, the loop ends with that 401 as the result.
bool NativeExchange::answerServerChallenge()
{
    qDebug() << "HttpClientPrivate::WinHttpRequest(): The server requires authentication. Sending credentials...";
    if (!m_dwServerScheme) {
        const auto queryAuthSchemes = winHttpEntry<decltype(&::WinHttpQueryAuthSchemes)>(FnQueryAuthSchemes);
        if (!queryAuthSchemes)
            return missing("WinHttpQueryAuthSchemes");
        DWORD supported = 0;
        DWORD first = 0;
        const BOOL bQueried = queryAuthSchemes(m_hRequest, &supported, &first, &m_dwTarget);
        qDebug() << "HttpClientPrivate::WinHttpRequest(): WinHttpQueryAuthSchemes" << bool(bQueried)
                 << ", dwFirstScheme=" << first << ", dwTarget=" << m_dwTarget << ", dwSupportedSchemes="
                 << supported;
        m_dwServerScheme = ChooseAuthScheme(supported);
        qDebug() << "HttpClientPrivate::WinHttpRequest(): ChooseAuthScheme" << m_dwServerScheme;
        // The server offers none of the known schemes: the 401 stands as the answer.
        if (!m_dwServerScheme)
            m_bDone = true;
        // A failed scheme query makes the outcome false, which ends the loop in answerStatus.
        m_bOutcome = bQueried;
    }
    qDebug() << "HttpClientPrivate::WinHttpRequest(): dwAuthScheme" << m_dwServerScheme << ", dwTarget="
             << m_dwTarget;
    if (m_bOutcome && !m_bDone) {
        qDebug() << "HttpClientPrivate::WinHttpRequest(): user name set" << !d.m_qsUserName.isEmpty();
        QString qsUser = d.m_qsUserName;
        QString qsPassword = d.m_qsPassword;
        const bool bAsk = qsUser.isEmpty();
        if (bAsk) {
            QAuthenticator authenticator;
            emit d.m_pClient->authenticationRequired(d.m_qsHost, d.m_iPort, &authenticator);
            qsUser = authenticator.realm().isEmpty() ? authenticator.user()
                                                     : authenticator.realm() + QLatin1Char('\\') + authenticator.user();
            qsPassword = authenticator.password();
        }
        // A refused name is not kept for later requests either.
        if (!QHttpAuthenticatorPrivate::fitsHead(qsUser))
            return failUnfitUserName();
        // Names given through the signal are kept in d, so later requests on this client send them
        // without asking again.
        if (bAsk) {
            d.m_qsUserName = qsUser;
            d.m_qsPassword = qsPassword;
            qDebug() << "HttpClientPrivate::WinHttpRequest(): from signal userName" << d.m_qsUserName;
        }
        const auto setCredentials = winHttpEntry<decltype(&::WinHttpSetCredentials)>(FnSetCredentials);
        if (!setCredentials)
            return missing("WinHttpSetCredentials");
        const BOOL bSet = setCredentials(m_hRequest, m_dwTarget, m_dwServerScheme, wide(d.m_qsUserName),
                                         wide(d.m_qsPassword), nullptr);
        qDebug() << "HttpClientPrivate::WinHttpRequest(): WinHttpSetCredentials" << bool(bSet);
        m_bOutcome = bSet;
        if (!bSet)
            return failCall(QStringLiteral("WinHttpSetCredentials"));
    }
    // Checked after setting the credentials: a second 401 in a row ends the loop instead of
    // resending.
    if (m_dwPreviousStatus == 401)
        m_bDone = true;
    return true;
}

// Only chooses the proxy scheme. The next sendRound sets the proxy credentials before sending
// again. A chosen scheme of 0 means the next round sends without proxy credentials.
bool NativeExchange::answerProxyChallenge()
{
    qDebug() << "HttpClientPrivate::WinHttpRequest(): The proxy requires authentication.  Sending credentials...";
    const auto queryAuthSchemes = winHttpEntry<decltype(&::WinHttpQueryAuthSchemes)>(FnQueryAuthSchemes);
    if (!queryAuthSchemes)
        return missing("WinHttpQueryAuthSchemes");
    DWORD supported = 0;
    DWORD first = 0;
    DWORD target = 0;
    if (!queryAuthSchemes(m_hRequest, &supported, &first, &target))
        return failCall(QStringLiteral("WinHttpQueryAuthSchemes"));
    qDebug() << "HttpClientPrivate::WinHttpRequest(): dwFirstScheme" << first << ", dwSupportedSchemes" << supported;
    m_dwProxyScheme = ChooseAuthScheme(supported);
    // A second 407 in a row ends the loop with that status as the result.
    if (m_dwPreviousStatus == 407)
        m_bDone = true;
    return true;
}

// Loop: ask how many bytes are ready, allocate that many plus one zeroed byte, read, then store. A
// report of 0 available still makes one read of 0 bytes, and then the loop ends, because 0 marks
// the end of the body.
bool NativeExchange::readBody()
{
    d.m_qbaBody.clear();
    qint64 iReceived = 0;
    for (;;) {
        const auto queryDataAvailable = winHttpEntry<decltype(&::WinHttpQueryDataAvailable)>(FnQueryDataAvailable);
        if (!queryDataAvailable)
            return missing("WinHttpQueryDataAvailable");
        DWORD available = 0;
        if (!queryDataAvailable(m_hRequest, &available))
            return failCall(QStringLiteral("WinHttpQueryDataAvailable"));
        // The extra byte makes the allocation at least one byte, even when 0 bytes are available.
        std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char *>(std::calloc(size_t(available) + 1, 1)),
                                                           &std::free);
        if (!buffer) {
            qWarning() << "Out of memory";
            return failOwn(ERROR_NOT_ENOUGH_MEMORY, windowsMessage(ERROR_NOT_ENOUGH_MEMORY));
        }
        const auto readData = winHttpEntry<decltype(&::WinHttpReadData)>(FnReadData);
        if (!readData)
            return missing("WinHttpReadData");
        DWORD read = 0;
        if (!readData(m_hRequest, buffer.get(), available, &read))
            return failCall(QStringLiteral("WinHttpReadData"));
        if (!storePiece(buffer.get(), read))
            return false;
        iReceived += read;
        // Progress is cast to int. The total is 0 when the head was parsed from the raw fields,
        // because m_iContentLength is set only when the head is built field by field.
        emit d.m_pClient->dataReadProgress(int(iReceived), int(m_iContentLength));
        if (d.m_pClient->wasCanceled())
            return failWithText(QStringLiteral("Cancelled!"));
        if (available == 0)
            break;
    }
    // Bodies may carry secrets and be large: the log gets their size.
    qDebug() << "HttpClientPrivate::WinHttpRequest(): data=" << d.m_qbaBody.size() << "bytes";
    return true;
}

// Sends each piece to the destination device when there is one, and otherwise appends it to
// d.m_qbaBody. A device that accepts fewer bytes than given fails the request with
// ERROR_WRITE_FAULT.
bool NativeExchange::storePiece(const char *p_pData, DWORD p_dwSize)
{
    if (!m_pTo) {
        d.m_qbaBody.append(p_pData, int(p_dwSize));
        return true;
    }
    if (m_pTo->write(p_pData, p_dwSize) == qint64(p_dwSize))
        return true;
    qWarning() << "HttpClientPrivate::WinHttpRequest(): cannot write the response body:" << m_pTo->errorString();
    return failOwn(ERROR_WRITE_FAULT, QStringLiteral("Cannot store the HTTP response body: ") + m_pTo->errorString());
}

// Logs the full report, but d.m_qsErrorString receives only the system's message text, and
// d.m_iError receives the code.
bool NativeExchange::failWithCode(const QString &p_qsApi, DWORD p_dwCode)
{
    // The library ends a request whose challenges it answered by itself past the same limit.
    if (p_dwCode == ERROR_WINHTTP_LOGIN_FAILURE)
        return failRoundLimit();
    QString qsMessage;
    const QString qsFull = formatWinHttpError(p_qsApi, p_dwCode, &qsMessage);
    qWarning().noquote() << "HttpClientPrivate::WinHttpRequest(): " + qsFull;
    d.m_qsErrorString = qsMessage;
    qWarning() << "HttpClientPrivate::WinHttpRequest(): errCode=" << p_dwCode;
    d.m_iError = int(p_dwCode);
    return false;
}

// Only logs: d.m_iError and d.m_qsErrorString keep whatever they held before.
bool NativeExchange::failWithText(const QString &p_qsText)
{
    qWarning().noquote() << "HttpClientPrivate::WinHttpRequest(): " + p_qsText;
    return false;
}

// Reported through failWithText, so a missing entry point sets no error code or text in d.
bool NativeExchange::missing(const char *p_pName)
{
    return failWithText(QStringLiteral("Function '%1' not found!").arg(QLatin1String(p_pName)));
}

// A failure of the transport itself, not of a WinHTTP call: code and text are set as well.
bool NativeExchange::failOwn(DWORD p_dwCode, const QString &p_qsText)
{
    qWarning().noquote() << "HttpClientPrivate::WinHttpRequest(): " + p_qsText;
    d.m_iError = int(p_dwCode);
    d.m_qsErrorString = p_qsText;
    return false;
}

// Used both for the client's own round limit and for the library's ERROR_WINHTTP_LOGIN_FAILURE, so
// both report the same code and text.
bool NativeExchange::failRoundLimit()
{
    return failOwn(ERROR_WINHTTP_LOGIN_FAILURE,
                   QStringLiteral("The authentication did not succeed within %1 rounds").arg(s_iMaxRounds));
}

// The library may write a user name into the head as it is (Digest): one with a line break
// would end the field and start another.
bool NativeExchange::failUnfitUserName()
{
    return failOwn(ERROR_INVALID_PARAMETER, QStringLiteral("The user name holds a control character"));
}

// Names the callback statuses that are logged. Any other status gives null, and the callback
// ignores it.
const char *statusName(DWORD p_dwStatus)
{
    switch (p_dwStatus) {
    case WINHTTP_CALLBACK_STATUS_RESOLVING_NAME:
        return "WINHTTP_CALLBACK_STATUS_RESOLVING_NAME";
    case WINHTTP_CALLBACK_STATUS_NAME_RESOLVED:
        return "WINHTTP_CALLBACK_STATUS_NAME_RESOLVED";
    case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER:
        return "WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER";
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
        return "WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER";
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
        return "WINHTTP_CALLBACK_STATUS_SENDING_REQUEST";
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
        return "WINHTTP_CALLBACK_STATUS_REQUEST_SENT";
    case WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE:
        return "WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE";
    case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
        return "WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED";
    case WINHTTP_CALLBACK_STATUS_CLOSING_CONNECTION:
        return "WINHTTP_CALLBACK_STATUS_CLOSING_CONNECTION";
    case WINHTTP_CALLBACK_STATUS_CONNECTION_CLOSED:
        return "WINHTTP_CALLBACK_STATUS_CONNECTION_CLOSED";
    case WINHTTP_CALLBACK_STATUS_DETECTING_PROXY:
        return "WINHTTP_CALLBACK_STATUS_DETECTING_PROXY";
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        return "WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE";
    default:
        return nullptr;
    }
}

} // namespace

// The entry point of the native transport. The exchange lives on this stack, so its destructor
// closes the request handle on every return, including an exception. An exception returns false
// without setting d's error fields.
bool HttpClientPrivate::WinHttpRequest(const QHttpRequestHeader &p_header, QIODevice *p_pData, QIODevice *p_pTo)
{
    try {
        NativeExchange exchange(*this, p_header, p_pData, p_pTo);
        return exchange.run();
    } catch (...) {
        qWarning() << "HttpClientPrivate::WinHttpRequest(): exception; request ends";
        return false;
    }
}

// Registered on the session in openSession for all notifications. It only logs; it changes no
// state.
void HttpClientPrivate::WinHttpStatusCallback(HINTERNET, DWORD_PTR, DWORD p_dwStatus, LPVOID p_pStatusInformation,
                                              DWORD)
{
    // These two statuses point to a 32-bit value.
    const bool bValue = p_dwStatus == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE
            || p_dwStatus == WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED;
    // A null information pointer reads as 0, so the log shows 0 for that value.
    const DWORD value = bValue && p_pStatusInformation ? *static_cast<const DWORD *>(p_pStatusInformation) : 0;
    if (p_dwStatus == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE) {
        qWarning("HttpClientPrivate::WinHttpStatusCallback(): WINHTTP_CALLBACK_STATUS_SECURE_FAILURE 0x%x", value);
        return;
    }
    const char *name = statusName(p_dwStatus);
    if (!name)
        return;
    if (p_dwStatus == WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED)
        qDebug().noquote() << "HttpClientPrivate::WinHttpStatusCallback():" << QLatin1String(name) + "; bytes" << value;
    else
        qDebug().noquote() << "HttpClientPrivate::WinHttpStatusCallback():" << QLatin1String(name);
}

// Closes the connection before the session it was opened on, and nulls both even when
// WinHttpCloseHandle was never resolved. The next request then opens a new session, reading the
// proxy again, and a new connection.
void HttpClientPrivate::closeWinHttpHandles()
{
    const auto closeHandle = winHttpEntry<decltype(&::WinHttpCloseHandle)>(FnCloseHandle);
    if (m_hConnect && closeHandle)
        closeHandle(m_hConnect);
    m_hConnect = nullptr;
    if (m_hSession && closeHandle)
        closeHandle(m_hSession);
    m_hSession = nullptr;
}
