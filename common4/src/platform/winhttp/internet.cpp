/*
 * Implements the handle objects and the table behind the handles. Each InternetObject keeps its
 * status callback, notification flags, context and time-outs under its own mutex, and a child
 * copies them from its parent when it is made. A Session owns a curl share of connections, name
 * lookups and TLS sessions, guarded by eight mutexes picked by data kind, and a recursive mutex
 * that serialises curl calls, and picks the proxy for a host. The table maps increasing integer
 * values to shared objects: registerObject inserts, lookupObject finds, and closeObject removes,
 * marks closing, notifies and calls closed().
 */
#include "internet.h"

#include "text.h"

#include <fnmatch.h>
#include <unordered_map>

namespace winhttp {

InternetObject::InternetObject(HandleKind p_kind, const InternetObject *p_pParent) : m_kind(p_kind)
{
    if (!p_pParent)
        return;
    // A child inherits the callback and the time-outs its parent has when it is made.
    std::lock_guard<std::mutex> lock(p_pParent->m_mutex);
    m_callback = p_pParent->m_callback;
    m_dwNotifications = p_pParent->m_dwNotifications;
    m_timeouts = p_pParent->m_timeouts;
}

void InternetObject::notify(DWORD p_dwStatus, LPVOID p_pInformation, DWORD p_dwLength) const
{
    WINHTTP_STATUS_CALLBACK callback = nullptr;
    DWORD_PTR context = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The flags are checked and the callback copied under the lock, but the callback runs
        // after the lock is released, so a callback that calls back into this object does not
        // block on the non-recursive mutex.
        if (!(m_dwNotifications & p_dwStatus))
            return;
        callback = m_callback;
        context = m_context;
    }
    if (callback)
        callback(m_handle, context, p_dwStatus, p_pInformation, p_dwLength);
}

WINHTTP_STATUS_CALLBACK InternetObject::setCallback(WINHTTP_STATUS_CALLBACK p_callback, DWORD p_dwFlags)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    WINHTTP_STATUS_CALLBACK previous = m_callback;
    m_callback = p_callback;
    // Clearing the callback also clears the flags, so notify returns early when there is none.
    m_dwNotifications = p_callback ? p_dwFlags : 0;
    return previous;
}

Timeouts InternetObject::timeouts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_timeouts;
}

void InternetObject::setTimeouts(const Timeouts &p_timeouts)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timeouts = p_timeouts;
}

// Session

Session::Session(DWORD p_dwAccessType, const std::vector<ProxyEntry> &p_proxies,
                 const std::vector<std::string> &p_bypass, const std::string &p_agent)
    : InternetObject(HandleKind::Session, nullptr), m_dwAccessType(p_dwAccessType), m_proxies(p_proxies),
      m_bypass(p_bypass), m_agent(p_agent)
{
    // Connections, name lookups and TLS sessions are kept per session, as WinHTTP does.
    m_pShare = curl_share_init();
    // Without a share the session still works; share() then yields null and requests share
    // nothing.
    if (!m_pShare)
        return;
    curl_share_setopt(m_pShare, CURLSHOPT_LOCKFUNC, &Session::lockShare);
    curl_share_setopt(m_pShare, CURLSHOPT_UNLOCKFUNC, &Session::unlockShare);
    // The session itself is the user data, so the lock callbacks can reach its mutex array.
    curl_share_setopt(m_pShare, CURLSHOPT_USERDATA, this);
    curl_share_setopt(m_pShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(m_pShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(m_pShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Session::~Session()
{
    // Closes the idle connections; no request uses the share any more, since each one keeps its
    // session alive.
    if (m_pShare) {
        std::lock_guard<std::recursive_mutex> lock(m_curlMutex);
        curl_share_cleanup(m_pShare);
    }
}

void Session::lockShare(void *, int p_iData, int, void *p_pSession)
{
    // curl's lock data kinds index the eight mutexes; the modulo keeps any value in range, so two
    // kinds may share a mutex but never index past the array.
    static_cast<Session *>(p_pSession)->m_shareLocks[size_t(p_iData) % 8].lock();
}

void Session::unlockShare(void *, int p_iData, void *p_pSession)
{
    static_cast<Session *>(p_pSession)->m_shareLocks[size_t(p_iData) % 8].unlock();
}

namespace {

// "<local>" stands for host names without a dot; other entries are host names with "*" wildcards.
bool bypassed(const std::vector<std::string> &p_bypass, const std::string &p_host)
{
    const std::string host = lowerCase(p_host);
    for (const std::string &entry : p_bypass) {
        const std::string pattern = lowerCase(entry);
        if (pattern == "<local>") {
            // A colon is excluded too, so an IPv6 literal such as ::1 is not counted as local even
            // though it has no dot.
            if (host.find('.') == std::string::npos && host.find(':') == std::string::npos)
                return true;
        } else if (fnmatch(pattern.c_str(), host.c_str(), 0) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

std::string Session::proxyFor(const std::string &p_scheme, const std::string &p_host) const
{
    if (m_dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || bypassed(m_bypass, p_host))
        return std::string();
    const ProxyEntry *chosen = nullptr;
    for (const ProxyEntry &entry : m_proxies) {
        // An entry for the exact scheme wins at once; the first entry without a scheme is kept
        // only as a fallback. E.g. entries (empty, p1) then (https, p2) give p2 for https and p1
        // for http.
        if (entry.scheme == p_scheme) {
            chosen = &entry;
            break;
        }
        if (entry.scheme.empty() && !chosen)
            chosen = &entry;
    }
    if (!chosen)
        return std::string();
    const bool bIpv6 = chosen->host.find(':') != std::string::npos;
    // curl speaks plain HTTP to the proxy; a host containing a colon is an IPv6 literal and needs
    // brackets before the port.
    return "http://" + (bIpv6 ? "[" + chosen->host + "]" : chosen->host) + ":" + std::to_string(chosen->port);
}

// Connection

Connection::Connection(const std::shared_ptr<Session> &p_session, const std::string &p_host, INTERNET_PORT p_iPort)
    : InternetObject(HandleKind::Connection, p_session.get()), m_session(p_session), m_host(p_host), m_iPort(p_iPort)
{
}

// Handle table

namespace {

struct HandleTable
{
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<InternetObject>> objects;
    // Starting above zero keeps every handle value non-null.
    uintptr_t next = 0x100;
};

HandleTable &table()
{
    static HandleTable *s_pTable = new HandleTable; // lives as long as the library
    return *s_pTable;
}

} // namespace

HINTERNET registerObject(const std::shared_ptr<InternetObject> &p_object)
{
    HandleTable &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const uintptr_t value = t.next++;
    HINTERNET handle = reinterpret_cast<HINTERNET>(value);
    // The handle is set before the object enters the table, so no thread can find the object while
    // its handle is still unset.
    p_object->setHandle(handle);
    t.objects.emplace(value, p_object);
    return handle;
}

namespace {

// The object behind an open handle, taken out of the table when p_bRemove; none, with the last
// error set, for a handle that is not open.
std::shared_ptr<InternetObject> findObject(HINTERNET p_handle, bool p_bRemove)
{
    HandleTable &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto found = t.objects.find(reinterpret_cast<uintptr_t>(p_handle));
    if (found == t.objects.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::shared_ptr<InternetObject> object = found->second;
    // The lookup and the erase happen under one lock, so of two threads closing the same handle
    // only one gets the object.
    if (p_bRemove)
        t.objects.erase(found);
    return object;
}

} // namespace

std::shared_ptr<InternetObject> lookupObject(HINTERNET p_handle)
{
    return findObject(p_handle, false);
}

bool closeObject(HINTERNET p_handle)
{
    std::shared_ptr<InternetObject> object = findObject(p_handle, true);
    if (!object)
        return false;
    // Set before the notification, so a call running on the object on another thread sees the
    // close and ends.
    object->m_bClosing = true;
    HINTERNET handle = p_handle;
    // The notification points at a local copy of the handle value; the local shared_ptr keeps the
    // object alive until closed() returns.
    object->notify(WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, &handle, sizeof(handle));
    object->closed();
    return true;
}

} // namespace winhttp
