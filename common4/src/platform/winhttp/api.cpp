// The entry points of the HTTP library. Each one is traced and may be failed by the fault
// switch (trace.h); none lets an exception out.

#include "internet.h"
#include "request.h"
#include "text.h"
#include "trace.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

// Gives the entry points C linkage and default visibility, so they are exported from the shared
// object under their plain, unmangled names.
#define WINHTTP_EXPORT extern "C" __attribute__((visibility("default")))

using namespace winhttp;

namespace {

// Sets the thread's last error and returns false, so a lambda can fail in one expression; callers
// wrap the result in BOOL.
bool failWith(DWORD p_dwError)
{
    SetLastError(p_dwError);
    return false;
}

// curl_global_init runs once per process under call_once, however many threads open sessions at
// the same time; the result is cached, so after a failed initialisation it is never retried and
// every later openSession fails.
bool initialiseCurl()
{
    static std::once_flag s_once;
    static bool s_bReady = false;
    std::call_once(s_once, [] { s_bReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return s_bReady;
}

// The entries of a list separated by ";" or white space.
std::vector<std::string> splitList(const std::string &p_text)
{
    std::vector<std::string> entries;
    // Runs of separators yield no empty entries: "a; b" gives "a" and "b"; npos from find_first_of
    // is clamped to the size so the last entry ends with the text.
    size_t start = 0;
    while (start < p_text.size()) {
        const size_t end = std::min(p_text.find_first_of("; \t", start), p_text.size());
        if (end > start)
            entries.push_back(p_text.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

// "[<scheme>=][http://]<host>[:<port>]" entries.
bool parseProxies(const std::string &p_text, std::vector<ProxyEntry> *p_pEntries)
{
    std::vector<ProxyEntry> entries;
    for (std::string item : splitList(p_text)) {
        ProxyEntry entry;
        const size_t equals = item.find('=');
        // A prefix such as "https=" limits the entry to that scheme; any scheme other than http or
        // https rejects the whole list.
        if (equals != std::string::npos) {
            entry.scheme = lowerCase(item.substr(0, equals));
            item = item.substr(equals + 1);
            if (entry.scheme != "http" && entry.scheme != "https")
                return false;
        }
        if (lowerCase(item.substr(0, 7)) == "http://")
            item = item.substr(7);
        std::string port;
        // Bracketed IPv6 hosts: "[::1]:8080" gives host "::1" and port "8080"; anything after "]"
        // other than ":port" rejects the list.
        if (!item.empty() && item[0] == '[') {
            const size_t close = item.find(']');
            if (close == std::string::npos)
                return false;
            entry.host = item.substr(1, close - 1);
            if (close + 1 < item.size()) {
                if (item[close + 1] != ':')
                    return false;
                port = item.substr(close + 2);
            }
        } else {
            // Without brackets the first colon splits the host from the port.
            const size_t colon = item.find(':');
            entry.host = item.substr(0, colon);
            if (colon != std::string::npos)
                port = item.substr(colon + 1);
        }
        if (!port.empty()) {
            // At most five digits, so atoi cannot overflow; the range check below then rejects
            // values such as "0" or "70000".
            if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
                return false;
            entry.port = std::atoi(port.c_str());
        }
        // One bad entry rejects the whole list.
        if (entry.host.empty() || hasControlCharacter(entry.host) || entry.port < 1 || entry.port > 65535)
            return false;
        entries.push_back(entry);
    }
    // A list of only separators fails, so a named proxy always has at least one entry; *p_pEntries
    // is written only on success.
    if (entries.empty())
        return false;
    *p_pEntries = entries;
    return true;
}

HINTERNET announce(const std::shared_ptr<InternetObject> &p_object)
{
    // The object is registered before the notification so that HANDLE_CREATED can carry the new
    // handle; the callback gets a pointer to this local copy, valid only during the call.
    HINTERNET handle = registerObject(p_object);
    p_object->notify(WINHTTP_CALLBACK_STATUS_HANDLE_CREATED, &handle, sizeof(handle));
    return handle;
}

HINTERNET openSession(LPCWSTR p_pAgent, DWORD p_dwAccessType, LPCWSTR p_pProxy, LPCWSTR p_pBypass, DWORD p_dwFlags)
{
    if (p_dwFlags & WINHTTP_FLAG_ASYNC) {
        SetLastError(ERROR_NOT_SUPPORTED); // this library works synchronously only
        return nullptr;
    }
    std::vector<ProxyEntry> proxies;
    std::vector<std::string> bypass;
    switch (p_dwAccessType) {
    // Default and no-proxy sessions ignore the proxy and bypass arguments.
    case WINHTTP_ACCESS_TYPE_DEFAULT_PROXY:
    case WINHTTP_ACCESS_TYPE_NO_PROXY:
        break;
    case WINHTTP_ACCESS_TYPE_NAMED_PROXY:
        if (!p_pProxy || !parseProxies(toUtf8(wideText(p_pProxy)), &proxies)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // Bypass entries are only split, not checked.
        bypass = splitList(toUtf8(wideText(p_pBypass)));
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string agent = toUtf8(wideText(p_pAgent));
    if (hasControlCharacter(agent)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The argument checks come first, so bad arguments fail with ERROR_INVALID_PARAMETER even
    // where curl cannot start.
    if (!initialiseCurl()) {
        SetLastError(ERROR_WINHTTP_INTERNAL_ERROR);
        return nullptr;
    }
    auto session = std::make_shared<Session>(p_dwAccessType, proxies, bypass, agent);
    // A session whose share() fails is dropped before it is registered, so it gets no handle and
    // sends no HANDLE_CREATED notification.
    if (!session->share()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return announce(session);
}

HINTERNET connect(HINTERNET p_hSession, LPCWSTR p_pServer, INTERNET_PORT p_iPort, DWORD p_dwReserved)
{
    std::shared_ptr<Session> session = lookup<Session>(p_hSession, HandleKind::Session);
    // A handle that is not a session makes lookup return null, and no error is set here.
    if (!session)
        return nullptr;
    // A null or empty server name and any nonzero reserved value are parameter errors.
    if (!p_pServer || !*p_pServer || p_dwReserved) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string server = toUtf8(wideText(p_pServer));
    // A control character in the host name is reported as an invalid URL, not as a bad parameter.
    if (hasControlCharacter(server)) {
        SetLastError(ERROR_WINHTTP_INVALID_URL);
        return nullptr;
    }
    return announce(std::make_shared<Connection>(session, server, p_iPort));
}

bool isUnsafe(unsigned char p_c)
{
    // Space, every byte from 0x80 up (so every byte of a multi-byte UTF-8 sequence) and the listed
    // punctuation are escaped; control characters never get here, because requestTarget rejects
    // them first.
    return p_c == ' ' || p_c >= 0x80 || std::strchr("\"<>`{}|\\^", p_c) != nullptr;
}

// The object name as it goes on the wire. Without WINHTTP_FLAG_NULL_CODEPAGE it is UTF-8 with
// unsafe characters escaped, unless escaping is disabled; with it, each unit is one byte.
bool requestTarget(LPCWSTR p_pObject, DWORD p_dwFlags, std::string *p_pTarget)
{
    // A null object name requests "/".
    const std::u16string object = p_pObject ? wideText(p_pObject) : std::u16string(u"/");
    std::string bytes;
    const bool bNullCodepage = p_dwFlags & WINHTTP_FLAG_NULL_CODEPAGE;
    if (bNullCodepage) {
        // A failed conversion is reported by openRequest as an invalid URL.
        if (!toLatin1(object, &bytes))
            return false;
    } else {
        bytes = toUtf8(object);
    }
    // Control characters would break the request line, whatever the flags.
    if (hasControlCharacter(bytes) || bytes.find('\t') != std::string::npos)
        return false;
    std::string target;
    // NULL_CODEPAGE or ESCAPE_DISABLE turns off all escaping; the query flag below only narrows it
    // further.
    const bool bEscape = !bNullCodepage && !(p_dwFlags & WINHTTP_FLAG_ESCAPE_DISABLE);
    bool bQuery = false;
    for (const char c : bytes) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // Once a '?' is seen, it and everything after it count as the query; bQuery never goes
        // back to false.
        bQuery = bQuery || c == '?';
        // With ESCAPE_DISABLE_QUERY the query is copied as it stands while the path before it is
        // still escaped.
        const bool bEscapeHere = bEscape && !(bQuery && (p_dwFlags & WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
        // '%' is escaped only with ESCAPE_PERCENT, so escapes already in the name such as "%20"
        // otherwise pass through; "/a b/é" becomes "/a%20b/%C3%A9".
        if (bEscapeHere && (isUnsafe(byte) || (c == '%' && (p_dwFlags & WINHTTP_FLAG_ESCAPE_PERCENT)))) {
            static const char s_hex[] = "0123456789ABCDEF";
            target += '%';
            target += s_hex[byte >> 4];
            target += s_hex[byte & 0x0F];
        } else {
            target += c;
        }
    }
    // A target that does not start with "/" gets one prepended, unless it is "*" or an absolute
    // URL containing "://": "index.html" becomes "/index.html".
    if (target.empty() || (target[0] != '/' && target != "*" && target.find("://") == std::string::npos))
        target = "/" + target;
    *p_pTarget = target;
    return true;
}

HINTERNET openRequest(HINTERNET p_hConnect, LPCWSTR p_pVerb, LPCWSTR p_pObject, LPCWSTR p_pVersion, LPCWSTR p_pReferrer,
                      LPCWSTR *p_ppAcceptTypes, DWORD p_dwFlags)
{
    std::shared_ptr<Connection> connection = lookup<Connection>(p_hConnect, HandleKind::Connection);
    if (!connection)
        return nullptr;
    // A null verb means GET and a null version HTTP/1.1; only HTTP/1.0 and HTTP/1.1 are accepted,
    // in any case.
    const std::string verb = p_pVerb ? toUtf8(wideText(p_pVerb)) : std::string("GET");
    const std::string version = p_pVersion ? toUtf8(wideText(p_pVersion)) : std::string("HTTP/1.1");
    const bool bVersion = equalsIgnoreCase(version, "HTTP/1.1") || equalsIgnoreCase(version, "HTTP/1.0");
    // A verb with a space or tab would split the request line.
    if (verb.empty() || verb.find_first_of(" \t") != std::string::npos || hasControlCharacter(verb) || !bVersion) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string target;
    if (!requestTarget(p_pObject, p_dwFlags, &target)) {
        SetLastError(ERROR_WINHTTP_INVALID_URL);
        return nullptr;
    }
    std::vector<HeaderField> fields;
    // An empty referrer adds no header.
    if (p_pReferrer && *p_pReferrer)
        fields.push_back({ "Referer", toUtf8(wideText(p_pReferrer)) });
    std::string accept;
    for (LPCWSTR *type = p_ppAcceptTypes; type && *type; ++type)
        accept += (accept.empty() ? "" : ", ") + toUtf8(wideText(*type));
    if (!accept.empty())
        fields.push_back({ "Accept", accept });
    // Control characters in either header value would break the header block, so the request is
    // refused.
    for (const HeaderField &field : fields) {
        if (hasControlCharacter(field.value)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    }
    // The version is sent in its canonical upper-case form whatever case the caller used.
    const std::string versionText = equalsIgnoreCase(version, "HTTP/1.0") ? "HTTP/1.0" : "HTTP/1.1";
    return announce(std::make_shared<Request>(connection, verb, target, versionText, fields, p_dwFlags));
}

// Runs an entry point's work, turning an escaping exception into a failure.
template <typename Result, typename Work>
Result guarded(Result p_failure, Work p_work)
{
    // No exception crosses the C boundary: std::bad_alloc becomes ERROR_NOT_ENOUGH_MEMORY,
    // anything else ERROR_WINHTTP_INTERNAL_ERROR, and the caller gets p_failure.
    try {
        return p_work();
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        SetLastError(ERROR_WINHTTP_INTERNAL_ERROR);
    }
    return p_failure;
}

// The work of an entry point on a request handle: none when the fault switch fails the call,
// else the function on the request behind the handle.
template <typename Function>
BOOL onRequest(const ApiCall &p_call, HINTERNET p_hRequest, Function p_function)
{
    // A faulted call returns FALSE without looking up the handle.
    if (p_call.faulted())
        return FALSE;
    return guarded<BOOL>(FALSE, [&] {
        // Holding the shared_ptr keeps the request object alive while p_function runs; a handle of
        // another kind gives FALSE.
        std::shared_ptr<Request> request = lookup<Request>(p_hRequest, HandleKind::Request);
        return request ? p_function(*request) : FALSE;
    });
}

std::string acceptTypesArgument(LPCWSTR *p_ppTypes)
{
    // Formats the accept-types array for the trace: "NULL" for a null array, otherwise "{a, b}" up
    // to the first null entry.
    if (!p_ppTypes)
        return "NULL";
    std::string text = "{";
    for (LPCWSTR *type = p_ppTypes; *type; ++type)
        text += (type == p_ppTypes ? "" : ", ") + traceText(*type);
    return text + "}";
}

} // namespace

WINHTTP_EXPORT HINTERNET WINAPI WinHttpOpen(LPCWSTR pszAgentW, DWORD dwAccessType, LPCWSTR pszProxyW,
                                            LPCWSTR pszProxyBypassW, DWORD dwFlags)
{
    // Every entry point has the same shape: the ApiCall is made first, the fault switch can fail
    // the call before any work, the work runs guarded, and the trace gets the arguments, the
    // result and whether it failed.
    ApiCall call("WinHttpOpen");
    HINTERNET result = nullptr;
    if (!call.faulted())
        result = guarded<HINTERNET>(
                nullptr, [&] { return openSession(pszAgentW, dwAccessType, pszProxyW, pszProxyBypassW, dwFlags); });
    // The arguments are traced as passed, even when the call failed before reading them.
    call.trace(
            [&] {
                return traceText(pszAgentW) + ", " + traceNumber(dwAccessType) + ", " + traceText(pszProxyW) + ", "
                        + traceText(pszProxyBypassW) + ", " + traceHex(dwFlags);
            },
            traceHandle(result), !result);
    return result;
}

WINHTTP_EXPORT HINTERNET WINAPI WinHttpConnect(HINTERNET hSession, LPCWSTR pswzServerName, INTERNET_PORT nServerPort,
                                               DWORD dwReserved)
{
    ApiCall call("WinHttpConnect");
    HINTERNET result = nullptr;
    if (!call.faulted())
        result = guarded<HINTERNET>(nullptr,
                                    [&] { return connect(hSession, pswzServerName, nServerPort, dwReserved); });
    call.trace(
            [&] {
                return traceHandle(hSession) + ", " + traceText(pswzServerName) + ", " + traceNumber(nServerPort) + ", "
                        + traceNumber(dwReserved);
            },
            traceHandle(result), !result);
    return result;
}

WINHTTP_EXPORT HINTERNET WINAPI WinHttpOpenRequest(HINTERNET hConnect, LPCWSTR pwszVerb, LPCWSTR pwszObjectName,
                                                   LPCWSTR pwszVersion, LPCWSTR pwszReferrer, LPCWSTR *ppwszAcceptTypes,
                                                   DWORD dwFlags)
{
    ApiCall call("WinHttpOpenRequest");
    HINTERNET result = nullptr;
    if (!call.faulted())
        result = guarded<HINTERNET>(nullptr, [&] {
            return openRequest(hConnect, pwszVerb, pwszObjectName, pwszVersion, pwszReferrer, ppwszAcceptTypes,
                               dwFlags);
        });
    call.trace(
            [&] {
                return traceHandle(hConnect) + ", " + traceText(pwszVerb) + ", " + traceText(pwszObjectName) + ", "
                        + traceText(pwszVersion) + ", " + traceText(pwszReferrer) + ", "
                        + acceptTypesArgument(ppwszAcceptTypes) + ", " + traceHex(dwFlags);
            },
            traceHandle(result), !result);
    return result;
}

WINHTTP_EXPORT BOOL WINAPI WinHttpQueryAuthSchemes(HINTERNET hRequest, LPDWORD lpdwSupportedSchemes,
                                                   LPDWORD lpdwFirstScheme, LPDWORD pdwAuthTarget)
{
    ApiCall call("WinHttpQueryAuthSchemes");
    const BOOL result = onRequest(call, hRequest, [&](Request &p_request) {
        return p_request.queryAuthSchemes(lpdwSupportedSchemes, lpdwFirstScheme, pdwAuthTarget);
    });
    call.trace(
            [&] {
                // The out values are dereferenced for the trace only when the call succeeded; a
                // failure shows "-" instead.
                return traceHandle(hRequest) + ", " + (result ? traceHex(*lpdwSupportedSchemes) : "-") + ", "
                        + (result ? traceHex(*lpdwFirstScheme) : "-") + ", "
                        + traceOut(result ? pdwAuthTarget : nullptr);
            },
            traceBool(result), !result);
    return result;
}

WINHTTP_EXPORT BOOL WINAPI WinHttpQueryDataAvailable(HINTERNET hRequest, LPDWORD lpdwNumberOfBytesAvailable)
{
    ApiCall call("WinHttpQueryDataAvailable");
    BOOL result = FALSE;
    DWORD reported = 0;
    // The fault switch can supply a byte count instead of the request; that path needs a non-null
    // out pointer and skips the handle lookup entirely.
    if (lpdwNumberOfBytesAvailable && call.reportsAvailable(&reported)) {
        *lpdwNumberOfBytesAvailable = reported;
        result = TRUE;
    } else {
        result = onRequest(call, hRequest,
                           [&](Request &p_request) { return p_request.queryDataAvailable(lpdwNumberOfBytesAvailable); });
    }
    call.trace([&] { return traceHandle(hRequest) + ", " + traceOut(result ? lpdwNumberOfBytesAvailable : nullptr); },
               traceBool(result), !result);
    return result;
}

WINHTTP_EXPORT BOOL WINAPI WinHttpQueryHeaders(HINTERNET hRequest, DWORD dwInfoLevel, LPCWSTR pwszName, LPVOID lpBuffer,
                                               LPDWORD lpdwBufferLength, LPDWORD lpdwIndex)
{
    ApiCall call("WinHttpQueryHeaders");
    // The length is saved before the call because the trace shows what was passed in and, after
    // "->", what the out parameter holds afterwards.
    const DWORD given = lpdwBufferLength ? *lpdwBufferLength : 0;
    const BOOL result = onRequest(call, hRequest, [&](Request &p_request) {
        return p_request.queryHeaders(dwInfoLevel, pwszName, lpBuffer, lpdwBufferLength, lpdwIndex);
    });
    call.trace(
            [&] {
                return traceHandle(hRequest) + ", " + traceHex(dwInfoLevel) + ", " + traceText(pwszName) + ", "
                        + tracePointer(lpBuffer) + ", " + traceNumber(given) + " -> " + traceOut(lpdwBufferLength)
                        + ", " + traceOut(lpdwIndex);
            },
            traceBool(result), !result);
    return result;
}

WINHTTP_EXPORT BOOL WINAPI WinHttpReadData(HINTERNET hRequest, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead,
                                           LPDWORD lpdwNumberOfBytesRead)
{
    ApiCall call("WinHttpReadData");
    const BOOL result = onRequest(call, hRequest, [&](Request &p_request) {
        return p_request.readData(lpBuffer, dwNumberOfBytesToRead, lpdwNumberOfBytesRead);
    });
    call.trace(
            [&] {
                return traceHandle(hRequest) + ", " + tracePointer(lpBuffer) + ", " + traceNumber(dwNumberOfBytesToRead)
                        + ", " + traceOut(result ? lpdwNumberOfBytesRead : nullptr);
            },
            traceBool(result), !result);
    return result;
}

WINHTTP_EXPORT BOOL WINAPI WinHttpReceiveResponse(HINTERNET hRequest, LPVOID lpReserved)
{
    ApiCall call("WinHttpReceiveResponse");
    const BOOL result = onRequest(call, hRequest, [&](Request &p_request) {
        // A non-null reserved pointer fails inside the request work, after the handle lookup, so
        // an invalid handle is reported first.
        return lpReserved ? BOOL(failWith(ERROR_INVALID_PARAMETER)) : p_request.receiveResponse();
    });
    call.trace([&] { return traceHandle(hRequest) + ", " + tracePointer(lpReserved); }, traceBool(result), !result);
    return result;
}

WINHTTP_EXPORT BOOL WINAPI WinHttpSendRequest(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength,
                                              LPVOID lpOptional, DWORD dwOptionalLength, DWORD dwTotalLength,
                                              DWORD_PTR dwContext)
{
    ApiCall call("WinHttpSendRequest");
    const BOOL result = onRequest(call, hRequest, [&](Request &p_request) {
        // A null pointer or zero length means no extra headers.
        const std::u16string headers
                = lpszHeaders && dwHeadersLength ? wideText(lpszHeaders, dwHeadersLength) : std::u16string();
        return p_request.send(headers, lpOptional, dwOptionalLength, dwTotalLength, dwContext);
    });
    call.trace(
            [&] {
                return traceHandle(hRequest) + ", " + traceHeaderText(lpszHeaders, dwHeadersLength) + ", "
                        + traceNumber(dwHeadersLength) + ", " + tracePointer(lpOptional) + ", "
                        + traceNumber(dwOptionalLength) + ", " + traceNumber(dwTotalLength) + ", "
                        + traceNumber(dwContext);
            },
            traceBool(result), !result);
    return result;
}

WINHTTP_EXPORT BOOL WINAPI WinHttpSetCredentials(HINTERNET hRequest, DWORD AuthTargets, DWORD AuthScheme,
                                                 LPCWSTR pwszUserName, LPCWSTR pwszPassword, LPVOID pAuthParams)
{
    ApiCall call("WinHttpSetCredentials");
    const BOOL result = onRequest(call, hRequest, [&](Request &p_request) {
        return pAuthParams ? BOOL(failWith(ERROR_INVALID_PARAMETER))
                           : p_request.setCredentials(AuthTargets, AuthScheme, pwszUserName, pwszPassword);
    });
    call.trace(
            [&] {
                // The password itself is never traced, only whether one was given.
                return traceHandle(hRequest) + ", " + traceNumber(AuthTargets) + ", " + traceHex(AuthScheme) + ", "
                        + traceText(pwszUserName) + ", " + (pwszPassword ? "******" : "NULL") + ", "
                        + tracePointer(pAuthParams);
            },
            traceBool(result), !result);
    return result;
}

WINHTTP_EXPORT BOOL WINAPI WinHttpWriteData(HINTERNET hRequest, LPCVOID lpBuffer, DWORD dwNumberOfBytesToWrite,
                                            LPDWORD lpdwNumberOfBytesWritten)
{
    ApiCall call("WinHttpWriteData");
    const BOOL result = onRequest(call, hRequest, [&](Request &p_request) {
        return p_request.write(lpBuffer, dwNumberOfBytesToWrite, lpdwNumberOfBytesWritten);
    });
    call.trace(
            [&] {
                return traceHandle(hRequest) + ", " + tracePointer(lpBuffer) + ", "
                        + traceNumber(dwNumberOfBytesToWrite) + ", "
                        + traceOut(result ? lpdwNumberOfBytesWritten : nullptr);
            },
            traceBool(result), !result);
    return result;
}

WINHTTP_EXPORT BOOL WINAPI WinHttpCloseHandle(HINTERNET hInternet)
{
    ApiCall call("WinHttpCloseHandle");
    BOOL result = FALSE;
    if (!call.faulted())
        result = guarded<BOOL>(FALSE, [&] { return BOOL(closeObject(hInternet)); });
    call.trace([&] { return traceHandle(hInternet); }, traceBool(result), !result);
    return result;
}

WINHTTP_EXPORT BOOL WINAPI WinHttpAddRequestHeaders(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength,
                                                    DWORD dwModifiers)
{
    ApiCall call("WinHttpAddRequestHeaders");
    const BOOL result = onRequest(call, hRequest, [&](Request &p_request) {
        // Null headers fail; the length is passed to wideText as given.
        return lpszHeaders ? p_request.addHeaders(wideText(lpszHeaders, dwHeadersLength), dwModifiers)
                           : BOOL(failWith(ERROR_INVALID_PARAMETER));
    });
    call.trace(
            [&] {
                return traceHandle(hRequest) + ", " + traceHeaderText(lpszHeaders, dwHeadersLength) + ", "
                        + traceNumber(dwHeadersLength) + ", " + traceHex(dwModifiers);
            },
            traceBool(result), !result);
    return result;
}

WINHTTP_EXPORT BOOL WINAPI WinHttpSetTimeouts(HINTERNET hInternet, int nResolveTimeout, int nConnectTimeout,
                                              int nSendTimeout, int nReceiveTimeout)
{
    ApiCall call("WinHttpSetTimeouts");
    BOOL result = FALSE;
    if (!call.faulted())
        result = guarded<BOOL>(FALSE, [&] {
            // Timeouts can be set on a handle of any kind.
            std::shared_ptr<InternetObject> object = lookupObject(hInternet);
            if (!object)
                return FALSE;
            const int values[] = { nResolveTimeout, nConnectTimeout, nSendTimeout, nReceiveTimeout };
            // Every value is checked before any is stored, so one value below -1 leaves all the
            // timeouts unchanged.
            for (const int value : values) {
                if (value < -1)
                    return BOOL(failWith(ERROR_INVALID_PARAMETER));
            }
            // 0 and -1 both wait without limit.
            const auto limit = [](int p_iValue) { return p_iValue < 0 ? 0 : p_iValue; };
            // For example (-1, 60000, 30000, 0) stores (0, 60000, 30000, 0).
            object->setTimeouts(
                    { limit(nResolveTimeout), limit(nConnectTimeout), limit(nSendTimeout), limit(nReceiveTimeout) });
            return TRUE;
        });
    call.trace(
            [&] {
                return traceHandle(hInternet) + ", " + std::to_string(nResolveTimeout) + ", "
                        + std::to_string(nConnectTimeout) + ", " + std::to_string(nSendTimeout) + ", "
                        + std::to_string(nReceiveTimeout);
            },
            traceBool(result), !result);
    return result;
}

WINHTTP_EXPORT WINHTTP_STATUS_CALLBACK WINAPI WinHttpSetStatusCallback(HINTERNET hInternet,
                                                                       WINHTTP_STATUS_CALLBACK lpfnInternetCallback,
                                                                       DWORD dwNotificationFlags, DWORD_PTR dwReserved)
{
    ApiCall call("WinHttpSetStatusCallback");
    // The failure value doubles as the failure test below; on success the result is whatever
    // setCallback returns.
    WINHTTP_STATUS_CALLBACK result = WINHTTP_INVALID_STATUS_CALLBACK;
    if (!call.faulted())
        result = guarded<WINHTTP_STATUS_CALLBACK>(WINHTTP_INVALID_STATUS_CALLBACK, [&] {
            std::shared_ptr<InternetObject> object = lookupObject(hInternet);
            if (!object)
                return WINHTTP_INVALID_STATUS_CALLBACK;
            // A nonzero reserved value fails only after the handle lookup, so an unknown handle is
            // reported first.
            if (dwReserved) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return WINHTTP_INVALID_STATUS_CALLBACK;
            }
            return object->setCallback(lpfnInternetCallback, dwNotificationFlags);
        });
    const bool bFailed = result == WINHTTP_INVALID_STATUS_CALLBACK;
    call.trace(
            [&] {
                return traceHandle(hInternet) + ", "
                        + tracePointer(reinterpret_cast<const void *>(lpfnInternetCallback)) + ", "
                        + traceHex(dwNotificationFlags) + ", " + traceNumber(dwReserved);
            },
            bFailed ? "WINHTTP_INVALID_STATUS_CALLBACK" : tracePointer(reinterpret_cast<const void *>(result)),
            bFailed);
    return result;
}
