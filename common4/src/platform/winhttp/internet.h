#ifndef COMMON4_PLATFORM_WINHTTP_INTERNET_H
#define COMMON4_PLATFORM_WINHTTP_INTERNET_H

// The objects behind the HINTERNET handles of the HTTP library: sessions, connections and
// requests, and the process-wide table that maps handles to them. Every handle value is new
// (values are never reused), so that a closed or foreign handle is refused with
// ERROR_INVALID_HANDLE; a handle of the wrong kind with ERROR_WINHTTP_INCORRECT_HANDLE_TYPE.

#include "../winhttp.h"

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace winhttp {

enum class HandleKind { Session, Connection, Request };

// Time-outs in milliseconds; 0 waits without limit.
struct Timeouts
{
    int resolve = 0;
    int connect = 60000;
    int send = 30000;
    int receive = 30000;
};

class InternetObject
{
public:
    InternetObject(HandleKind p_kind, const InternetObject *p_pParent);
    virtual ~InternetObject() = default;
    InternetObject(const InternetObject &) = delete;
    InternetObject &operator=(const InternetObject &) = delete;

    HandleKind kind() const { return m_kind; }
    HINTERNET handle() const { return m_handle; }
    void setHandle(HINTERNET p_handle) { m_handle = p_handle; }

    // Calls the status callback when its notification flags cover the status.
    void notify(DWORD p_dwStatus, LPVOID p_pInformation, DWORD p_dwLength) const;
    WINHTTP_STATUS_CALLBACK setCallback(WINHTTP_STATUS_CALLBACK p_callback, DWORD p_dwFlags);
    void setContext(DWORD_PTR p_context) { m_context = p_context; }

    Timeouts timeouts() const;
    void setTimeouts(const Timeouts &p_timeouts);

    // Set when the handle is closed; a call still running on the object then ends.
    std::atomic<bool> m_bClosing { false };

    // Called after the handle left the table, on the closing thread.
    virtual void closed() {}

private:
    const HandleKind m_kind;
    HINTERNET m_handle = nullptr;
    WINHTTP_STATUS_CALLBACK m_callback = nullptr;
    DWORD m_dwNotifications = 0;
    DWORD_PTR m_context = 0;
    mutable std::mutex m_mutex;
    Timeouts m_timeouts;
};

// A proxy server as the session names it.
struct ProxyEntry
{
    std::string scheme; // "http", "https" or empty for every scheme
    std::string host;
    int port = 80;
};

class Session : public InternetObject
{
public:
    Session(DWORD p_dwAccessType, const std::vector<ProxyEntry> &p_proxies, const std::vector<std::string> &p_bypass,
            const std::string &p_agent);
    ~Session() override;

    // The proxy URL for a request to the host ("" for a direct connection).
    std::string proxyFor(const std::string &p_scheme, const std::string &p_host) const;
    const std::string &agent() const { return m_agent; }
    CURLSH *share() const { return m_pShare; }
    // Serialises the curl calls of the requests that share this session's connections.
    // (recursive: a status callback may call back into the library).
    std::recursive_mutex &curlMutex() { return m_curlMutex; }

private:
    DWORD m_dwAccessType;
    std::vector<ProxyEntry> m_proxies;
    std::vector<std::string> m_bypass;
    std::string m_agent;
    CURLSH *m_pShare = nullptr;
    std::recursive_mutex m_curlMutex;
    std::mutex m_shareLocks[8];
    static void lockShare(void *, int p_iData, int, void *p_pSession);
    static void unlockShare(void *, int p_iData, void *p_pSession);
};

class Connection : public InternetObject
{
public:
    Connection(const std::shared_ptr<Session> &p_session, const std::string &p_host, INTERNET_PORT p_iPort);

    const std::shared_ptr<Session> &session() const { return m_session; }
    const std::string &host() const { return m_host; }
    INTERNET_PORT port() const { return m_iPort; }

private:
    std::shared_ptr<Session> m_session;
    std::string m_host; // UTF-8
    INTERNET_PORT m_iPort;
};

// Handle table
HINTERNET registerObject(const std::shared_ptr<InternetObject> &p_object);
// The open object of the kind behind the handle, or none with the last error set.
std::shared_ptr<InternetObject> lookupObject(HINTERNET p_handle);
template <typename Object>
std::shared_ptr<Object> lookup(HINTERNET p_handle, HandleKind p_kind)
{
    std::shared_ptr<InternetObject> object = lookupObject(p_handle);
    if (!object)
        return nullptr;
    if (object->kind() != p_kind) {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return std::static_pointer_cast<Object>(object);
}
// Takes the handle out of the table; false (ERROR_INVALID_HANDLE) when it is not open.
bool closeObject(HINTERNET p_handle);

} // namespace winhttp

#endif
