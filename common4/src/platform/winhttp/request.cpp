/*
 * Runs one WinHTTP request through a curl easy handle in a multi handle of its own, driven on the
 * calling thread. send builds a Transfer, sets curl up and drives until the request head is out;
 * write appends to the BodyStore and resumes curl; receiveResponse drives until a head and a body
 * or a clean end; queryDataAvailable and readData drive until body bytes are buffered. curl
 * callbacks fill the Transfer and raise the status notifications. Every curl call runs under the
 * session's recursive mutex, since connections are shared. Header and scheme queries read the
 * parsed heads without calling curl.
 */
#include "request.h"

#include "text.h"

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winhttp {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds of what is held in memory for one exchange.
const size_t s_iMaxResponseHead = 1024 * 1024;
// Once this many unread body bytes wait in the buffer, onBody pauses curl until the caller reads.
const size_t s_iReceiveBuffer = 256 * 1024;
// Written bytes are handed to curl once this many wait; then curl takes them all.
const uint64_t s_iSendHighWater = 1024 * 1024;
const long s_iCurlReceiveBuffer = 64 * 1024;
const long s_iCurlSendBuffer = 256 * 1024;
// The requests one handle may put on the wire, those that curl sends by itself to answer a
// challenge included (a server that calls every nonce stale would be answered for ever); the
// caller's transport allows as many rounds of its own.
const int s_iMaxRequests = 10;

} // namespace

// One WinHttpSendRequest and what follows it, until the next send or the closing of the handle.
struct Transfer
{
    // requestsSent is bound to the request's counter, so s_iMaxRequests covers every transfer of
    // the handle, not just this one.
    explicit Transfer(Request *p_pRequest)
        : request(p_pRequest), session(p_pRequest->m_connection->session()), requestsSent(p_pRequest->m_iRequestsSent)
    {
    }
    ~Transfer()
    {
        // The easy handle leaves its multi before it is cleaned up, and all of it runs under the
        // session lock, since the share may be in use by other requests.
        std::lock_guard<std::recursive_mutex> lock(session->curlMutex());
        if (multi && easy && !removed)
            curl_multi_remove_handle(multi, easy);
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
        curl_slist_free_all(headers);
    }
    Transfer(const Transfer &) = delete;
    Transfer &operator=(const Transfer &) = delete;

    void touch() { lastActivity = Clock::now(); }
    // bufferOffset marks the bytes already handed to readData; e.g. a buffer of 100 bytes with
    // offset 30 leaves 70.
    size_t buffered() const { return buffer.size() - bufferOffset; }
    // Bytes the caller has written that curl has not read yet.
    uint64_t unsent() const { return body.size() - readOffset; }

    Request *request;
    std::shared_ptr<Session> session;
    CURL *easy = nullptr;
    CURLM *multi = nullptr;
    // Set once abortTransfer has taken the easy handle out of the multi, so the destructor does
    // not remove it a second time.
    bool removed = false;
    curl_slist *headers = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};
    int &requestsSent; // of the whole handle, kept by the request
    // Used for the resolving-name notification; for a proxy it is the proxy URL after its scheme,
    // that is host and port.
    std::string peerName; // the host connected to: the server, or the proxy

    // Request body
    BodyStore body;
    // The body length given to send; curl's reads stop here.
    uint64_t total = 0;
    uint64_t readOffset = 0;
    // Set when onReadBody paused curl for lack of written bytes; write and receiveResponse clear
    // it and resume curl.
    bool readPaused = false;

    // Progress
    bool tunnelling = false;
    // send drives until onDebug sets this.
    bool headSent = false;
    std::string sentHead;
    // Set by onOpenSocket and cleared by onPrerequest, so connected-to-server is reported once for
    // each new socket.
    bool newConnection = false;
    bool nameNotified = false;
    bool connected = false;
    // Refreshed by every callback that shows progress; drive measures idle time against the send
    // or receive time-out from here.
    Clock::time_point lastActivity = Clock::now();

    // Response
    ResponseHead response;
    // Set by the first body bytes; together with a complete head it makes the response available.
    bool bodyStarted = false;
    // Set by receiveResponse; after it write is refused and the data and header queries are
    // allowed.
    bool received = false;
    std::string buffer;
    size_t bufferOffset = 0;
    // Set when onBody paused curl because the buffer was full; resumeReceiving clears it.
    bool writePaused = false;

    bool done = false;
    DWORD error = 0;      // what ended the transfer; 0 when it succeeded
    DWORD localError = 0; // a failure in one of our callbacks, which curl reports as an abort
};

namespace {

std::u16string wide(const std::string &p_bytes)
{
    return fromBytes(p_bytes);
}

void notifyText(const Request *p_pRequest, DWORD p_dwStatus, const std::string &p_text)
{
    std::u16string text = wide(p_text);
    p_pRequest->notify(p_dwStatus, &text[0], DWORD((text.size() + 1) * sizeof(char16_t)));
}

long curlScheme(DWORD p_dwScheme)
{
    switch (p_dwScheme) {
    case WINHTTP_AUTH_SCHEME_BASIC:
        return long(CURLAUTH_BASIC);
    case WINHTTP_AUTH_SCHEME_NTLM:
        return long(CURLAUTH_NTLM);
    case WINHTTP_AUTH_SCHEME_DIGEST:
        return long(CURLAUTH_DIGEST);
    case WINHTTP_AUTH_SCHEME_NEGOTIATE:
        return long(CURLAUTH_NEGOTIATE);
    default:
        // Any other flag, Passport included, maps to CURLAUTH_NONE.
        return long(CURLAUTH_NONE);
    }
}

// Whether curl answers a challenge with these credentials itself, sending the request again.
bool answersChallenges(const Credentials &p_credentials)
{
    // Basic goes out with the first request, so curl never has to resend for it; any other scheme
    // that is set may make curl send the request, body included, again.
    return p_credentials.scheme && p_credentials.scheme != WINHTTP_AUTH_SCHEME_BASIC;
}

// Negotiate needs Kerberos credentials: a ticket cache in a file that exists, or a cache of
// another type (keyring, KCM), which is taken as set up.
bool kerberosReady()
{
    std::string cache;
    if (const char *name = std::getenv("KRB5CCNAME"))
        cache = name;
    else
        cache = "FILE:/tmp/krb5cc_" + std::to_string(getuid());
    const size_t colon = cache.find(':');
    const std::string type = colon == std::string::npos ? "FILE" : cache.substr(0, colon);
    // Only a file cache can be checked; any other type counts as ready.
    if (type != "FILE")
        return true;
    // A name without a type prefix is itself the path: /tmp/cc gives type FILE and path /tmp/cc,
    // and FILE:/x gives /x.
    const std::string path = colon == std::string::npos ? cache : cache.substr(colon + 1);
    struct stat info {};
    // The cache must exist as a regular file.
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

DWORD secureFailureFlags(CURL *p_pEasy)
{
    long verify = X509_V_OK;
    // If curl cannot report a result, verify stays X509_V_OK and the failure is taken as a name
    // mismatch.
    curl_easy_getinfo(p_pEasy, CURLINFO_SSL_VERIFYRESULT, &verify);
    switch (verify) {
    case X509_V_OK:
    case X509_V_ERR_UNSPECIFIED:
        // The chain was good and curl's own check refused the name (it reports it as unspecified).
        return WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID;
    case X509_V_ERR_CERT_REVOKED:
        return WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED;
    case X509_V_ERR_INVALID_PURPOSE:
        return WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        return WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA;
    default:
        return WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT;
    }
}

// The Windows error for the way curl ended a transfer, and the flags of a secure failure.
DWORD errorForCurl(CURLcode p_code, CURL *p_pEasy, DWORD *p_pdwSecureFlags)
{
    switch (p_code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
        return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
        return ERROR_WINHTTP_TIMEOUT;
    case CURLE_PEER_FAILED_VERIFICATION:
        *p_pdwSecureFlags = secureFailureFlags(p_pEasy);
        return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
        *p_pdwSecureFlags = WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR;
        return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
        return ERROR_WINHTTP_CONNECTION_ERROR;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_HTTP2:
    case CURLE_BAD_CONTENT_ENCODING:
        return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_URL_MALFORMAT:
        return ERROR_WINHTTP_INVALID_URL;
    case CURLE_OUT_OF_MEMORY:
        return ERROR_NOT_ENOUGH_MEMORY;
    case CURLE_LOGIN_DENIED:
    case CURLE_REMOTE_ACCESS_DENIED:
        return ERROR_WINHTTP_LOGIN_FAILURE;
    default:
        return ERROR_WINHTTP_INTERNAL_ERROR;
    }
}

void parseStatusLine(const std::string &p_line, ResponseHead *p_pHead)
{
    const std::string line = trimmed(p_line);
    const size_t space = line.find(' ');
    // Without a space the whole line is the version and the status stays 0.
    p_pHead->version = line.substr(0, space);
    p_pHead->status = 0;
    if (space == std::string::npos)
        return;
    size_t i = space + 1;
    // Digits are read until a non-digit or until the status reaches 1000; e.g. "HTTP/1.1 404 Not
    // Found" gives 404 with reason "Not Found".
    while (i < line.size() && line[i] >= '0' && line[i] <= '9' && p_pHead->status < 1000)
        p_pHead->status = p_pHead->status * 10 + DWORD(line[i++] - '0');
    // The reason is whatever follows the digits, trimmed, and may be empty.
    p_pHead->reason = trimmed(line.substr(std::min(i, line.size())));
}

// curl callbacks; each gets the transfer as its user data.

size_t onHeader(char *p_pData, size_t p_iSize, size_t p_iCount, void *p_pTransfer)
{
    Transfer &t = *static_cast<Transfer *>(p_pTransfer);
    const size_t n = p_iSize * p_iCount;
    t.touch();
    std::string line(p_pData, n);
    ResponseHead &head = t.response;
    // A line starting with HTTP/ inside the field section is read as a field, not as a new status
    // line.
    const bool bStatusLine = line.compare(0, 5, "HTTP/") == 0;
    if (bStatusLine && head.state != ResponseHead::State::Fields) {
        // Starting afresh drops the previous head, such as a 401 before curl's own retry.
        head = ResponseHead();
        parseStatusLine(line, &head);
        head.raw = trimmed(line) + "\r\n";
        head.state = ResponseHead::State::Fields;
        return n;
    }
    if (head.state != ResponseHead::State::Fields)
        return n; // trailer fields of a chunked body
    const std::string content = line.substr(0, line.find_last_not_of("\r\n") + 1);
    // The 2 counts the CR LF appended below. Past the limit the callback returns 0, which curl
    // takes as a failure, and localError supplies the Windows error.
    if (head.raw.size() + content.size() + 2 > s_iMaxResponseHead) {
        t.localError = ERROR_WINHTTP_HEADER_SIZE_OVERFLOW;
        return 0;
    }
    head.raw += content + "\r\n";
    if (content.empty()) {
        // An interim 1xx head is reported and dropped; the head of the final response follows it.
        if (head.status >= 100 && head.status < 200) {
            DWORD status = head.status;
            t.request->notify(WINHTTP_CALLBACK_STATUS_INTERMEDIATE_RESPONSE, &status, sizeof(status));
            head = ResponseHead();
        } else {
            head.state = ResponseHead::State::Complete;
        }
        return n;
    }
    // A line starting with white space continues the previous field and is joined to it with one
    // space.
    if ((content[0] == ' ' || content[0] == '\t') && !head.fields.empty()) {
        head.fields.back().value += " " + trimmed(content);
        return n;
    }
    const size_t colon = content.find(':');
    // Lines without a colon stay in the raw text but are not made fields.
    if (colon != std::string::npos)
        head.fields.push_back({ trimmed(content.substr(0, colon)), trimmed(content.substr(colon + 1)) });
    return n;
}

size_t onBody(char *p_pData, size_t p_iSize, size_t p_iCount, void *p_pTransfer)
{
    Transfer &t = *static_cast<Transfer *>(p_pTransfer);
    const size_t n = p_iSize * p_iCount;
    // When the buffer is full, the pause return makes curl keep this chunk and deliver it again
    // once resumeReceiving resumes it.
    if (t.buffered() >= s_iReceiveBuffer) {
        t.writePaused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // A buffer read to its end is reset before appending, so its memory is reused and the offset
    // starts again at zero.
    if (t.bufferOffset > 0 && t.bufferOffset == t.buffer.size()) {
        t.buffer.clear();
        t.bufferOffset = 0;
    }
    // The check comes before appending, so the buffer may pass s_iReceiveBuffer by one chunk.
    t.buffer.append(p_pData, n);
    t.bodyStarted = true;
    t.touch();
    return n;
}

size_t onReadBody(char *p_pBuffer, size_t p_iSize, size_t p_iCount, void *p_pTransfer)
{
    Transfer &t = *static_cast<Transfer *>(p_pTransfer);
    // Once total bytes have been read, 0 tells curl that the body is finished.
    if (t.readOffset >= t.total)
        return 0;
    const long long n = t.body.read(t.readOffset, p_pBuffer, p_iSize * p_iCount);
    // -1 from the store (a file failure, or bytes already let go) aborts the transfer with
    // ERROR_READ_FAULT.
    if (n < 0) {
        t.localError = ERROR_READ_FAULT;
        return CURL_READFUNC_ABORT;
    }
    if (n == 0) {
        // The caller has not written the next bytes yet.
        t.readPaused = true;
        // Everything before readOffset has been read, so when bytes are not kept the store may let
        // its tail go before curl pauses.
        t.body.taken(t.readOffset);
        return CURL_READFUNC_PAUSE;
    }
    t.readOffset += uint64_t(n);
    t.touch();
    return size_t(n);
}

int onSeekBody(void *p_pTransfer, curl_off_t p_iOffset, int p_iOrigin)
{
    Transfer &t = *static_cast<Transfer *>(p_pTransfer);
    char probe = 0;
    // A seek may only land on a byte the store still holds, or on its very end; e.g. once a
    // streamed body has been let go, a rewind to 0 reads -1 and curl is told it cannot seek.
    const bool bAvailable = p_iOffset >= 0 && (uint64_t(p_iOffset) == t.body.size()
                                               || t.body.read(uint64_t(p_iOffset), &probe, 1) == 1);
    // Only seeks from the start of the body are supported.
    if (p_iOrigin != SEEK_SET || !bAvailable)
        return CURL_SEEKFUNC_CANTSEEK;
    t.readOffset = uint64_t(p_iOffset);
    return CURL_SEEKFUNC_OK;
}

int onDebug(CURL *, curl_infotype p_type, char *p_pData, size_t p_iSize, void *p_pTransfer)
{
    // Only outgoing heads are used; data and incoming records return at once.
    if (p_type != CURLINFO_HEADER_OUT)
        return 0;
    Transfer &t = *static_cast<Transfer *>(p_pTransfer);
    std::string head(p_pData, p_iSize);
    // In a tunnel the CONNECT head goes to the proxy, so it does not count as the request being
    // sent.
    if (t.tunnelling && head.compare(0, 8, "CONNECT ") == 0)
        return 0;
    // A new request on the wire: curl sends again within the transfer (a challenge it answers
    // itself, or a keep-alive connection that was gone); what came back before is not the answer.
    t.sentHead = head;
    t.headSent = true;
    t.response = ResponseHead();
    t.touch();
    DWORD bytes = DWORD(p_iSize);
    t.request->notify(WINHTTP_CALLBACK_STATUS_REQUEST_SENT, &bytes, sizeof(bytes));
    return 0;
}

curl_socket_t onOpenSocket(void *p_pTransfer, curlsocktype, curl_sockaddr *p_pAddress)
{
    Transfer &t = *static_cast<Transfer *>(p_pTransfer);
    char address[INET6_ADDRSTRLEN] = {};
    const sockaddr *pAddress = &p_pAddress->addr;
    if (pAddress->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(pAddress)->sin_addr, address, sizeof(address));
    else if (pAddress->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(pAddress)->sin6_addr, address, sizeof(address));
    // Name resolution is reported once per transfer, at the first socket; a later socket in the
    // same transfer is reported only as connecting.
    if (!t.nameNotified) {
        t.nameNotified = true;
        notifyText(t.request, WINHTTP_CALLBACK_STATUS_RESOLVING_NAME, t.peerName);
        notifyText(t.request, WINHTTP_CALLBACK_STATUS_NAME_RESOLVED, address);
    }
    notifyText(t.request, WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER, address);
    t.newConnection = true;
    // SOCK_CLOEXEC keeps the socket out of child processes; a failed socket() returns -1, which
    // curl takes as a bad socket.
    return socket(p_pAddress->family, p_pAddress->socktype | SOCK_CLOEXEC, p_pAddress->protocol);
}

// Connections outlive the request that opened them; their closing is told to the session.
int onCloseSocket(void *p_pSession, curl_socket_t p_socket)
{
    const Session *pSession = static_cast<const Session *>(p_pSession);
    // The user data is the session, not the Transfer, since a connection may close after this
    // transfer is gone.
    pSession->notify(WINHTTP_CALLBACK_STATUS_CLOSING_CONNECTION, nullptr, 0);
    const int result = ::close(p_socket);
    pSession->notify(WINHTTP_CALLBACK_STATUS_CONNECTION_CLOSED, nullptr, 0);
    return result;
}

int onPrerequest(void *p_pTransfer, char *p_pPrimaryIp, char *, int, int)
{
    Transfer &t = *static_cast<Transfer *>(p_pTransfer);
    // curl calls this once the connection is up and just before each request goes out, so it marks
    // the connection and counts each request sent.
    t.connected = true;
    t.touch();
    // E.g. the eleventh request on one handle aborts it with ERROR_WINHTTP_LOGIN_FAILURE.
    if (++t.requestsSent > s_iMaxRequests) {
        t.localError = ERROR_WINHTTP_LOGIN_FAILURE;
        return CURL_PREREQFUNC_ABORT;
    }
    if (t.newConnection) {
        t.newConnection = false;
        notifyText(t.request, WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER, p_pPrimaryIp ? p_pPrimaryIp : "");
    }
    t.request->notify(WINHTTP_CALLBACK_STATUS_SENDING_REQUEST, nullptr, 0);
    return CURL_PREREQFUNC_OK;
}

void applyPause(Transfer &p_transfer)
{
    std::lock_guard<std::recursive_mutex> lock(p_transfer.session->curlMutex());
    // The mask names the directions to keep paused, so each call sets both at once; e.g.
    // readPaused alone gives CURLPAUSE_SEND and lets receiving go on.
    const int mask = (p_transfer.readPaused ? CURLPAUSE_SEND : 0) | (p_transfer.writePaused ? CURLPAUSE_RECV : 0);
    curl_easy_pause(p_transfer.easy, mask);
}

// Ends the transfer with a failure of our own (time-out, closed handle, file error).
void abortTransfer(Transfer &p_transfer, DWORD p_dwError)
{
    // done and error are set before the handle is removed, so drive stops at its next check.
    p_transfer.done = true;
    p_transfer.error = p_dwError;
    std::lock_guard<std::recursive_mutex> lock(p_transfer.session->curlMutex());
    if (!p_transfer.removed) {
        curl_multi_remove_handle(p_transfer.multi, p_transfer.easy);
        p_transfer.removed = true;
    }
}

void completeTransfer(Transfer &p_transfer, CURLcode p_result)
{
    p_transfer.done = true;
    if (p_result == CURLE_OK)
        return;
    long connectCode = 0;
    curl_easy_getinfo(p_transfer.easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    const ResponseHead &head = p_transfer.response;
    // A tunnel the proxy refused fails in curl, but its complete answer becomes the response with
    // error left at 0; e.g. a connect code of 407 and a head with status 407.
    if (connectCode >= 300 && head.state == ResponseHead::State::Complete && long(head.status) == connectCode)
        return; // the proxy refused the tunnel: its answer is the response
    DWORD secureFlags = 0;
    // A failure in one of our callbacks is more precise than curl's abort code, so it takes
    // precedence.
    p_transfer.error = p_transfer.localError ? p_transfer.localError
                                             : errorForCurl(p_result, p_transfer.easy, &secureFlags);
    if (secureFlags)
        p_transfer.request->notify(WINHTTP_CALLBACK_STATUS_SECURE_FAILURE, &secureFlags, sizeof(secureFlags));
}

bool isTokenCharacter(char p_c)
{
    const unsigned char c = static_cast<unsigned char>(p_c);
    // Visible ASCII characters other than the separators of the HTTP token grammar.
    return c > 0x20 && c < 0x7F && !std::strchr("()<>@,;:\\\"/[]?={}", c);
}

bool validFieldName(const std::string &p_name)
{
    return !p_name.empty() && std::all_of(p_name.begin(), p_name.end(), isTokenCharacter);
}

// The field names of the query levels that name one field.
const char *const s_levelNames[] = {
    "Mime-Version", "Content-Type", "Content-Transfer-Encoding", "Content-ID", "Content-Description",
    "Content-Length", "Content-Language", "Allow", "Public", "Date", "Expires", "Last-Modified", "Message-ID",
    "URI", "Derived-From", "Cost", "Link", "Pragma", nullptr /* version */, nullptr /* status code */,
    nullptr /* status text */, nullptr /* raw */, nullptr /* raw CR LF */, "Connection", "Accept",
    "Accept-Charset", "Accept-Encoding", "Accept-Language", "Authorization", "Content-Encoding", "Forwarded",
    "From", "If-Modified-Since", "Location", "Orig-URI", "Referer", "Retry-After", "Server", "Title",
    "User-Agent", "WWW-Authenticate", "Proxy-Authenticate", "Accept-Ranges", "Set-Cookie", "Cookie",
    nullptr /* request method */, "Refresh", "Content-Disposition", "Age", "Cache-Control", "Content-Base",
    "Content-Location", "Content-MD5", "Content-Range", "ETag", "Host", "If-Match", "If-None-Match", "If-Range",
    "If-Unmodified-Since", "Max-Forwards", "Proxy-Authorization", "Range", "Transfer-Encoding", "Upgrade", "Vary",
    "Via", "Warning", "Expect", "Proxy-Connection", "Unless-Modified-Since", nullptr, nullptr, nullptr, nullptr,
    "Proxy-Support", "Authentication-Info", "PassportURLs", "PassportConfig",
};

// The fields of a head written as text (the request head curl sent).
ResponseHead parseSentHead(const std::string &p_text)
{
    ResponseHead head;
    const std::vector<std::string> lines = splitLines(p_text);
    // Reading stops at the first empty line after the request line, which ends the head; the
    // request line goes into the raw text only.
    for (size_t i = 0; i < lines.size() && !(i > 0 && lines[i].empty()); ++i) {
        head.raw += lines[i] + "\r\n";
        const size_t colon = lines[i].find(':');
        if (i > 0 && colon != std::string::npos)
            head.fields.push_back({ trimmed(lines[i].substr(0, colon)), trimmed(lines[i].substr(colon + 1)) });
    }
    // The raw text always ends with an empty line, as a response head does.
    head.raw += "\r\n";
    return head;
}

bool fillText(const std::u16string &p_text, void *p_pBuffer, DWORD *p_pdwLength)
{
    // Bytes needed including the terminator; e.g. "OK" needs 6.
    const size_t needed = (p_text.size() + 1) * sizeof(char16_t);
    // A null buffer is a size query: the needed length comes back with ERROR_INSUFFICIENT_BUFFER.
    if (!p_pBuffer || *p_pdwLength < needed) {
        *p_pdwLength = DWORD(needed);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::memcpy(p_pBuffer, p_text.c_str(), needed);
    *p_pdwLength = DWORD(needed - sizeof(char16_t));
    return true;
}

template <typename Value>
bool fillValue(const Value &p_value, void *p_pBuffer, DWORD *p_pdwLength)
{
    if (!p_pBuffer || *p_pdwLength < sizeof(Value)) {
        *p_pdwLength = DWORD(sizeof(Value));
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::memcpy(p_pBuffer, &p_value, sizeof(Value));
    *p_pdwLength = DWORD(sizeof(Value));
    return true;
}

bool parseDecimal(const std::string &p_text, unsigned long long *p_piValue)
{
    const std::string digits = trimmed(p_text);
    // At most 19 digits always fits in an unsigned 64-bit value; signs and inner spaces are
    // refused.
    if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *p_piValue = std::strtoull(digits.c_str(), nullptr, 10);
    return true;
}

// One formatted value of a query, with the modifier flags applied.
bool fillQuery(const std::string &p_value, DWORD p_dwModifiers, void *p_pBuffer, DWORD *p_pdwLength)
{
    if (p_dwModifiers & (WINHTTP_QUERY_FLAG_NUMBER | WINHTTP_QUERY_FLAG_NUMBER64)) {
        unsigned long long number = 0;
        if (!parseDecimal(p_value, &number)) {
            SetLastError(ERROR_WINHTTP_INVALID_QUERY_REQUEST);
            return false;
        }
        if (p_dwModifiers & WINHTTP_QUERY_FLAG_NUMBER64)
            return fillValue<uint64_t>(number, p_pBuffer, p_pdwLength);
        return fillValue<DWORD>(DWORD(number), p_pBuffer, p_pdwLength);
    }
    if (p_dwModifiers & WINHTTP_QUERY_FLAG_SYSTEMTIME) {
        // curl_getdate parses HTTP date forms into seconds since the epoch and returns -1 when it
        // cannot.
        const time_t when = curl_getdate(p_value.c_str(), nullptr);
        struct tm parts {};
        if (when < 0 || !gmtime_r(&when, &parts)) {
            SetLastError(ERROR_WINHTTP_INVALID_QUERY_REQUEST);
            return false;
        }
        // The fields follow SYSTEMTIME order: year, month, day of week, day, hour, minute, second,
        // milliseconds.
        const SYSTEMTIME systemTime { WORD(parts.tm_year + 1900), WORD(parts.tm_mon + 1), WORD(parts.tm_wday),
                                      WORD(parts.tm_mday),        WORD(parts.tm_hour),    WORD(parts.tm_min),
                                      WORD(parts.tm_sec),         0 };
        return fillValue(systemTime, p_pBuffer, p_pdwLength);
    }
    return fillText(wide(p_value), p_pBuffer, p_pdwLength);
}

// The schemes of the challenges in WWW-Authenticate or Proxy-Authenticate values, in order. A
// challenge begins with a scheme token not followed by "="; the auth-params after it are skipped.
std::vector<std::string> challengeSchemes(const std::vector<std::string> &p_values)
{
    std::vector<std::string> schemes;
    for (const std::string &value : p_values) {
        size_t i = 0;
        bool bElementStart = true;
        while (i < value.size()) {
            const char c = value[i];
            // Quoted strings are skipped whole, escapes included, so commas and tokens inside them
            // are never seen.
            if (c == '"') {
                for (++i; i < value.size() && value[i] != '"'; ++i) {
                    if (value[i] == '\\')
                        ++i;
                }
                ++i;
                continue;
            }
            // A comma starts a new list element; only the first token of an element can be a
            // scheme.
            if (c == ',') {
                bElementStart = true;
                ++i;
                continue;
            }
            if (c == ' ' || c == '\t') {
                ++i;
                continue;
            }
            size_t end = i;
            while (end < value.size() && isTokenCharacter(value[end]))
                ++end;
            // A single separator character is stepped over.
            if (end == i) {
                ++i;
                continue;
            }
            size_t after = end;
            while (after < value.size() && (value[after] == ' ' || value[after] == '\t'))
                ++after;
            // A token followed by = is a parameter name; e.g. Basic realm="a", charset=UTF-8, NTLM
            // gives basic and ntlm.
            const bool bParam = after < value.size() && value[after] == '=';
            if (bElementStart && !bParam)
                schemes.push_back(lowerCase(value.substr(i, end - i)));
            bElementStart = false;
            i = end;
        }
    }
    return schemes;
}

DWORD schemeFlag(const std::string &p_scheme)
{
    // The scheme comes in lower case; an unknown one gives 0.
    if (p_scheme == "basic")
        return WINHTTP_AUTH_SCHEME_BASIC;
    if (p_scheme == "ntlm")
        return WINHTTP_AUTH_SCHEME_NTLM;
    if (p_scheme == "passport1.4")
        return WINHTTP_AUTH_SCHEME_PASSPORT;
    if (p_scheme == "digest")
        return WINHTTP_AUTH_SCHEME_DIGEST;
    if (p_scheme == "negotiate")
        return WINHTTP_AUTH_SCHEME_NEGOTIATE;
    return 0;
}

std::vector<std::string> fieldValues(const ResponseHead &p_head, const std::string &p_name)
{
    std::vector<std::string> values;
    for (const HeaderField &field : p_head.fields) {
        // Names compare without case; repeated fields each give a value, in the order they came.
        if (equalsIgnoreCase(field.name, p_name))
            values.push_back(field.value);
    }
    return values;
}

bool validHost(const std::string &p_host)
{
    // Characters that would change the URL's structure are refused; an IPv6 literal is bracketed
    // later, when the authority is built.
    return !p_host.empty() && !hasControlCharacter(p_host)
            && p_host.find_first_of(" /?#@\\[]") == std::string::npos;
}

// The URL curl works with: its path is the request target where that makes a URL, since Digest
// answers name it; the request line itself always carries the target as given.
std::string transferUrl(const std::string &p_origin, const std::string &p_target)
{
    const std::string url = p_origin + (p_target.compare(0, 1, "/") == 0 ? p_target : "/");
    CURLU *parsed = curl_url();
    const bool bValid = parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) == CURLUE_OK;
    curl_url_cleanup(parsed);
    // If curl's parser refuses the joined URL, the origin with / is used; the request line still
    // carries the target through CURLOPT_REQUEST_TARGET.
    return bValid ? url : p_origin + "/";
}

std::string caSetting(const char *p_pName)
{
    const char *value = std::getenv(p_pName);
    return value ? std::string(value) : std::string();
}

} // namespace

// Request

Request::Request(const std::shared_ptr<Connection> &p_connection, const std::string &p_verb,
                 const std::string &p_target, const std::string &p_version,
                 const std::vector<HeaderField> &p_openFields, DWORD p_dwFlags)
    : InternetObject(HandleKind::Request, p_connection.get()), m_connection(p_connection), m_verb(p_verb),
      m_target(p_target), m_version(p_version), m_dwFlags(p_dwFlags), m_fields(p_openFields)
{
}

Request::~Request()
{
    // The Transfer's destructor calls curl and takes the same lock again, which the recursive
    // mutex allows.
    std::lock_guard<std::recursive_mutex> lock(m_connection->session()->curlMutex());
    m_transfer.reset();
}

DWORD Request::answerableSchemes()
{
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    // Basic and Digest are always offered; NTLM and Negotiate depend on curl's features, and
    // Negotiate also on a Kerberos cache.
    DWORD schemes = WINHTTP_AUTH_SCHEME_BASIC | WINHTTP_AUTH_SCHEME_DIGEST;
    if (info->features & CURL_VERSION_NTLM)
        schemes |= WINHTTP_AUTH_SCHEME_NTLM;
    if ((info->features & CURL_VERSION_SPNEGO) && kerberosReady())
        schemes |= WINHTTP_AUTH_SCHEME_NEGOTIATE;
    return schemes;
}

bool Request::fail(DWORD p_dwError) const
{
    SetLastError(p_dwError);
    return false;
}

bool Request::transferFailed() const
{
    // True only for a transfer that has ended with an error; one still running or one that
    // succeeded gives false.
    return m_transfer && m_transfer->done && m_transfer->error;
}

void Request::closed()
{
    std::lock_guard<std::recursive_mutex> lock(m_connection->session()->curlMutex());
    // Wakes a curl_multi_poll waiting in drive on another thread, so that it sees m_bClosing
    // without waiting out its poll.
    if (m_transfer && m_transfer->multi)
        curl_multi_wakeup(m_transfer->multi);
}

BOOL Request::addHeaders(const std::u16string &p_text, DWORD p_dwModifiers)
{
    std::vector<HeaderField> lines;
    // Every line is checked before any change, so a malformed line leaves the fields as they were.
    for (const std::string &line : splitLines(toUtf8(p_text))) {
        if (line.empty())
            continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos || hasControlCharacter(line))
            return fail(ERROR_WINHTTP_INVALID_HEADER);
        HeaderField field { trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)) };
        if (!validFieldName(field.name))
            return fail(ERROR_WINHTTP_INVALID_HEADER);
        lines.push_back(field);
    }
    // Text with only empty lines is refused.
    if (lines.empty())
        return fail(ERROR_INVALID_PARAMETER);

    for (const HeaderField &field : lines) {
        auto existing = std::find_if(m_fields.begin(), m_fields.end(),
                                     [&](const HeaderField &p_f) { return equalsIgnoreCase(p_f.name, field.name); });
        const bool bExists = existing != m_fields.end();
        // With REPLACE an empty value deletes the field, and a missing field is added only with
        // ADD; a failure on a later line returns after earlier lines have been applied.
        if (p_dwModifiers & WINHTTP_ADDREQ_FLAG_REPLACE) {
            if (bExists) {
                if (field.value.empty())
                    m_fields.erase(existing);
                else
                    existing->value = field.value;
            } else if (p_dwModifiers & WINHTTP_ADDREQ_FLAG_ADD) {
                m_fields.push_back(field);
            } else {
                return fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
            }
        } else if (p_dwModifiers & WINHTTP_ADDREQ_FLAG_ADD_IF_NEW) {
            if (bExists)
                return fail(ERROR_WINHTTP_HEADER_ALREADY_EXISTS);
            m_fields.push_back(field);
        } else if (bExists && (p_dwModifiers & WINHTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA)) {
            existing->value += ", " + field.value;
        } else if (bExists && (p_dwModifiers & WINHTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON)) {
            existing->value += "; " + field.value;
        } else {
            m_fields.push_back(field);
        }
    }
    return TRUE;
}

BOOL Request::setCredentials(DWORD p_dwTarget, DWORD p_dwScheme, LPCWSTR p_pUser, LPCWSTR p_pPassword)
{
    if (p_dwTarget != WINHTTP_AUTH_TARGET_SERVER && p_dwTarget != WINHTTP_AUTH_TARGET_PROXY)
        return fail(ERROR_INVALID_PARAMETER);
    // One scheme that this library can answer; Passport, or Negotiate without Kerberos, cannot be.
    if (!(p_dwScheme & answerableSchemes()) || (p_dwScheme & (p_dwScheme - 1)))
        return fail(ERROR_INVALID_PARAMETER);
    // Negotiate may go without a user name and take the identity from the Kerberos cache.
    if (!p_pUser && p_dwScheme != WINHTTP_AUTH_SCHEME_NEGOTIATE)
        return fail(ERROR_INVALID_PARAMETER);
    Credentials credentials;
    credentials.scheme = p_dwScheme;
    // As the socket transport does, user names and passwords go out in ISO-8859-1.
    if (!toLatin1(wideText(p_pUser), &credentials.user) || !toLatin1(wideText(p_pPassword), &credentials.password))
        return fail(ERROR_INVALID_PARAMETER);
    (p_dwTarget == WINHTTP_AUTH_TARGET_PROXY ? m_proxy : m_server) = credentials;
    return TRUE;
}

curl_slist *Request::buildHeaderList() const
{
    curl_slist *list = nullptr;
    const auto has = [this](const char *p_pName) {
        return std::any_of(m_fields.begin(), m_fields.end(),
                           [&](const HeaderField &p_field) { return equalsIgnoreCase(p_field.name, p_pName); });
    };
    const auto add = [&list](const std::string &p_line) {
        // When an append fails the line is skipped and the list kept; a list left null makes
        // startTransfer fail.
        if (curl_slist *grown = curl_slist_append(list, p_line.c_str()))
            list = grown;
    };
    for (const HeaderField &field : m_fields) {
        // The body is framed by the total length given to the send.
        if (equalsIgnoreCase(field.name, "Content-Length") || equalsIgnoreCase(field.name, "Transfer-Encoding"))
            continue;
        // An empty value is written as "Name;", curl's form for a header without a value, since
        // "Name:" would remove it.
        add(field.value.empty() ? field.name + ";" : field.name + ": " + field.value);
    }
    if (m_dwFlags & WINHTTP_FLAG_REFRESH) {
        if (!has("Pragma"))
            add("Pragma: no-cache");
        if (m_version != "HTTP/1.0" && !has("Cache-Control"))
            add("Cache-Control: no-cache");
    }
    const std::string &agent = m_connection->session()->agent();
    if (!agent.empty() && !has("User-Agent"))
        add("User-Agent: " + agent);
    // Leave out what curl would add of its own.
    if (!has("Accept"))
        add("Accept:");
    if (!has("Expect"))
        add("Expect:");
    return list;
}

void Request::configureCredentials(CURL *p_pEasy, bool p_bProxy) const
{
    const Credentials &credentials = p_bProxy ? m_proxy : m_server;
    if (!credentials.scheme)
        return;
    curl_easy_setopt(p_pEasy, p_bProxy ? CURLOPT_PROXYAUTH : CURLOPT_HTTPAUTH, curlScheme(credentials.scheme));
    curl_easy_setopt(p_pEasy, p_bProxy ? CURLOPT_PROXYUSERNAME : CURLOPT_USERNAME, credentials.user.c_str());
    curl_easy_setopt(p_pEasy, p_bProxy ? CURLOPT_PROXYPASSWORD : CURLOPT_PASSWORD, credentials.password.c_str());
}

void Request::configureBody(CURL *p_pEasy) const
{
    Transfer &t = *m_transfer;
    // HEAD sends no body and reads none.
    if (m_verb == "HEAD") {
        curl_easy_setopt(p_pEasy, CURLOPT_NOBODY, 1L);
        return;
    }
    // POST and PUT always go as uploads, so they carry a length even when it is 0; other verbs
    // upload only when the body has bytes.
    if (t.total > 0 || m_verb == "POST" || m_verb == "PUT") {
        curl_easy_setopt(p_pEasy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(p_pEasy, CURLOPT_INFILESIZE_LARGE, curl_off_t(t.total));
        curl_easy_setopt(p_pEasy, CURLOPT_READFUNCTION, &onReadBody);
        curl_easy_setopt(p_pEasy, CURLOPT_READDATA, &t);
        curl_easy_setopt(p_pEasy, CURLOPT_SEEKFUNCTION, &onSeekBody);
        curl_easy_setopt(p_pEasy, CURLOPT_SEEKDATA, &t);
        curl_easy_setopt(p_pEasy, CURLOPT_UPLOAD_BUFFERSIZE, s_iCurlSendBuffer);
    } else {
        curl_easy_setopt(p_pEasy, CURLOPT_HTTPGET, 1L);
    }
    // The custom verb replaces the one curl's mode implies; e.g. an upload sent as POST instead of
    // PUT.
    if (m_verb != "GET")
        curl_easy_setopt(p_pEasy, CURLOPT_CUSTOMREQUEST, m_verb.c_str());
}

bool Request::startTransfer(const std::string &p_url, const std::string &p_proxy, const std::string &p_target,
                            bool p_bFreshConnection)
{
    Transfer &t = *m_transfer;
    t.easy = curl_easy_init();
    t.multi = curl_multi_init();
    t.headers = buildHeaderList();
    if (!t.easy || !t.multi || !t.headers)
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    CURL *e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, p_url.c_str());
    // The request line carries the target as given, while CURLOPT_URL supplies scheme, host and
    // port.
    curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, p_target.c_str());
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    // An empty proxy string makes curl connect directly, ignoring proxy environment variables.
    curl_easy_setopt(e, CURLOPT_PROXY, p_proxy.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals, which matters when requests run on several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SHARE, m_connection->session()->share());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     m_version == "HTTP/1.0" ? long(CURL_HTTP_VERSION_1_0) : long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, s_iCurlReceiveBuffer);
    // Set for a streamed body, so that a reused connection found closed cannot ask for a resend
    // the store could not serve.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, p_bFreshConnection ? 1L : 0L);

    // Name resolution and connecting share curl's one connect time-out; no limit when either is
    // without one. Sending and receiving are watched by drive().
    const Timeouts timeouts = this->timeouts();
    const bool bUnlimited = timeouts.resolve == 0 || timeouts.connect == 0;
    // E.g. resolve 5000 and connect 60000 give 65000 ms; 0x7FFFFFFF ms, the largest 32-bit value,
    // waits in effect without limit.
    const long connectMs = bUnlimited ? 0x7FFFFFFFL : long(timeouts.resolve) + long(timeouts.connect);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connectMs);

    // The system's certificate store, or the one the environment names (as OpenSSL reads it).
    const std::string caFile = caSetting("SSL_CERT_FILE");
    const std::string caDir = caSetting("SSL_CERT_DIR");
    // When a variable is not set, curl's own default store is used.
    if (!caFile.empty())
        curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
    if (!caDir.empty())
        curl_easy_setopt(e, CURLOPT_CAPATH, caDir.c_str());
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    // Peer and host are always checked; a failure becomes ERROR_WINHTTP_SECURE_FAILURE through
    // errorForCurl.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    // curl calls the debug function only when verbose, and onDebug is how each sent head is seen.
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &onDebug);
    curl_easy_setopt(e, CURLOPT_DEBUGDATA, &t);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &onCloseSocket);
    // The close callback gets the session, since connections may close after this transfer is
    // gone.
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, m_connection->session().get());
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &onPrerequest);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);

    configureBody(e);
    configureCredentials(e, false);
    if (!p_proxy.empty())
        configureCredentials(e, true);

    // Like every curl call that may reach the shared state, adding the handle happens under the
    // session lock.
    std::lock_guard<std::recursive_mutex> lock(m_connection->session()->curlMutex());
    if (curl_multi_add_handle(t.multi, e) != CURLM_OK)
        return fail(ERROR_WINHTTP_INTERNAL_ERROR);
    return true;
}

void Request::performStep()
{
    Transfer &t = *m_transfer;
    std::lock_guard<std::recursive_mutex> lock(t.session->curlMutex());
    int running = 0;
    // The callbacks run inside this call, on this thread, with the lock held.
    if (curl_multi_perform(t.multi, &running) != CURLM_OK) {
        abortTransfer(t, ERROR_WINHTTP_INTERNAL_ERROR);
        return;
    }
    int queued = 0;
    // Only one easy handle is in this multi, so a done message ends this transfer.
    while (CURLMsg *message = curl_multi_info_read(t.multi, &queued)) {
        if (message->msg == CURLMSG_DONE)
            completeTransfer(t, message->data.result);
    }
}

void Request::drive(const std::function<bool()> &p_until)
{
    Transfer &t = *m_transfer;
    // Time spent in the caller between calls does not count against the time-outs.
    t.touch();
    for (;;) {
        // The condition is checked before and after each step, so a call that is already met
        // returns without touching curl.
        if (p_until() || t.done)
            return;
        if (m_bClosing) {
            abortTransfer(t, ERROR_WINHTTP_OPERATION_CANCELLED);
            return;
        }
        performStep();
        if (p_until() || t.done)
            return;
        const Timeouts timeouts = this->timeouts();
        // Until the head is out or while body bytes remain, the send time-out applies; after that
        // the receive time-out does.
        const bool bSending = !t.headSent || t.readOffset < t.total;
        const int limit = bSending ? timeouts.send : timeouts.receive;
        int wait = 1000;
        // Idle time counts only once connected, since before that curl's connect time-out rules.
        // The poll waits at most a second, or less so that it wakes when the limit runs out; e.g.
        // limit 30000 and idle 29500 wait 500 ms.
        if (limit > 0 && t.connected) {
            const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.lastActivity);
            if (idle.count() >= limit) {
                abortTransfer(t, ERROR_WINHTTP_TIMEOUT);
                return;
            }
            wait = int(std::min<long long>(wait, limit - idle.count()));
        }
        // Returns early on socket activity or on curl_multi_wakeup from closed().
        curl_multi_poll(t.multi, nullptr, 0, wait, nullptr);
    }
}

BOOL Request::send(const std::u16string &p_headers, const void *p_pOptional, DWORD p_dwOptionalLength,
                   DWORD p_dwTotalLength, DWORD_PTR p_context)
{
    if (p_dwOptionalLength && !p_pOptional)
        return fail(ERROR_INVALID_PARAMETER);
    // Headers passed to send replace existing ones of the same name, or are added.
    if (!p_headers.empty() && !addHeaders(p_headers, WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
        return FALSE;
    setContext(p_context);
    {
        std::lock_guard<std::recursive_mutex> lock(m_connection->session()->curlMutex());
        // A new send drops the previous transfer and its curl handles, under the lock because the
        // destructor calls curl.
        m_transfer.reset(new Transfer(this));
    }
    Transfer &t = *m_transfer;
    // The body length is the larger of the declared total and the optional data; e.g. total 0 with
    // 10 optional bytes gives 10.
    t.total = std::max(p_dwTotalLength, p_dwOptionalLength);

    const bool bSecure = m_dwFlags & WINHTTP_FLAG_SECURE;
    const std::string scheme = bSecure ? "https" : "http";
    const std::string &host = m_connection->host();
    if (!validHost(host))
        return fail(ERROR_WINHTTP_INVALID_URL);
    // Port 0 picks the scheme's default: 443 when secure, 80 otherwise.
    const int port = m_connection->port() ? m_connection->port()
                                          : (bSecure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
    const std::string authority =
            (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    const std::string proxy = m_connection->session()->proxyFor(scheme, host);
    // HTTPS through a proxy runs in a CONNECT tunnel, whose head onDebug must skip.
    t.tunnelling = bSecure && !proxy.empty();
    // Through a proxy a plain request names its target in absolute form.
    const bool bAbsolute = !proxy.empty() && !bSecure && !m_target.empty() && m_target[0] == '/';
    const std::string target = bAbsolute ? scheme + "://" + authority + m_target : m_target;
    t.peerName = proxy.empty() ? host : proxy.substr(proxy.find("://") + 3);

    // Only a challenge that curl answers itself makes it send the body again within the exchange
    // (Basic goes out with the first request). A large body that no such challenge can ask for is
    // not kept, and goes over a connection of its own, so that a keep-alive connection found
    // closed cannot ask for it either.
    const bool bStreamed = t.total > BodyStore::s_iMemoryLimit && !answersChallenges(m_server)
            && !(answersChallenges(m_proxy) && !proxy.empty());
    t.body.setKeepAll(!bStreamed);
    // bStreamed also asks curl for a fresh connection.
    if (!startTransfer(transferUrl(scheme + "://" + authority, m_target), proxy, target, bStreamed))
        return FALSE;
    DWORD error = 0;
    // The optional data is appended after curl is set up; curl reads it only once driven.
    if (p_dwOptionalLength && !t.body.append(static_cast<const char *>(p_pOptional), p_dwOptionalLength, &error))
        return fail(error);
    // send returns once the request head is on the wire or the transfer has ended; body bytes may
    // still be unsent.
    drive([&t] { return t.headSent; });
    if (t.error)
        return fail(t.error);
    return TRUE;
}

BOOL Request::write(const void *p_pData, DWORD p_dwSize, DWORD *p_pdwWritten)
{
    if (!p_pdwWritten || (p_dwSize && !p_pData))
        return fail(ERROR_INVALID_PARAMETER);
    // Writing is refused before a send and after receiveResponse.
    if (!m_transfer || m_transfer->received)
        return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    Transfer &t = *m_transfer;
    if (t.error)
        return fail(t.error);
    // Writing past the declared total is refused; e.g. with total 10 and 8 bytes written, 3 more
    // are refused.
    if (t.body.size() + p_dwSize > t.total)
        return fail(ERROR_INVALID_PARAMETER);
    DWORD error = 0;
    if (!t.body.append(static_cast<const char *>(p_pData), p_dwSize, &error)) {
        // A failure of the store ends the whole transfer, not just this call.
        abortTransfer(t, error);
        return fail(error);
    }
    *p_pdwWritten = p_dwSize;
    if (t.done)
        return TRUE; // the server has answered already; the answer waits for WinHttpReceiveResponse
    // curl paused itself for lack of bytes; now that there are some, it is told to read again.
    if (t.readPaused) {
        t.readPaused = false;
        applyPause(t);
    }
    // Above the high-water mark the caller is held until curl has read all it can and paused
    // again.
    if (t.unsent() > s_iSendHighWater)
        drive([&t] { return t.readPaused; });
    if (t.error)
        return fail(t.error);
    return TRUE;
}

bool Request::responseAvailable() const
{
    const Transfer &t = *m_transfer;
    // The head must be complete, and either body bytes have come or the transfer ended without
    // error; e.g. a 204 without a body is available once done.
    return t.response.state == ResponseHead::State::Complete && (t.bodyStarted || (t.done && !t.error));
}

size_t Request::bufferedBytes() const
{
    return m_transfer->buffered();
}

void Request::resumeReceiving()
{
    Transfer &t = *m_transfer;
    if (t.writePaused && !t.done) {
        t.writePaused = false;
        applyPause(t);
    }
}

BOOL Request::receiveResponse()
{
    if (!m_transfer)
        return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    Transfer &t = *m_transfer;
    if (t.received)
        return TRUE;
    if (t.error)
        return fail(t.error);
    // The whole declared body must have been written first.
    if (t.body.size() < t.total)
        return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    notify(WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE, nullptr, 0);
    // curl may be paused waiting for body bytes; with the body complete it is resumed so it can
    // finish reading and see the end.
    if (t.readPaused && !t.done) {
        t.readPaused = false;
        applyPause(t);
    }
    drive([this] { return responseAvailable(); });
    // drive also returns on closing or a time-out; without an available response the error is the
    // transfer's, or an invalid response when it ended cleanly without one.
    if (!responseAvailable())
        return fail(t.error ? t.error : ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
    t.received = true;
    DWORD bytes = DWORD(t.response.raw.size());
    notify(WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED, &bytes, sizeof(bytes));
    return TRUE;
}

BOOL Request::queryHeaders(DWORD p_dwLevel, LPCWSTR p_pName, void *p_pBuffer, DWORD *p_pdwLength,
                           DWORD *p_pdwIndex)
{
    if (!p_pdwLength)
        return fail(ERROR_INVALID_PARAMETER);
    const DWORD modifiers = p_dwLevel & WINHTTP_QUERY_MODIFIER_FLAGS_MASK;
    const DWORD level = p_dwLevel & WINHTTP_QUERY_HEADER_MASK;
    const bool bRequest = modifiers & WINHTTP_QUERY_FLAG_REQUEST_HEADERS;
    // Response headers need receiveResponse first; request headers need the head to have been
    // sent.
    if (!m_transfer || (!bRequest && !m_transfer->received) || (bRequest && !m_transfer->headSent))
        return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    const Transfer &t = *m_transfer;
    // The request head is parsed from the text curl last sent, so it includes the fields curl
    // added, such as Host.
    const ResponseHead head = bRequest ? parseSentHead(t.sentHead) : t.response;

    switch (level) {
    case WINHTTP_QUERY_RAW_HEADERS_CRLF:
        return fillText(wide(head.raw), p_pBuffer, p_pdwLength);
    case WINHTTP_QUERY_RAW_HEADERS: {
        std::u16string lines = wide(head.raw);
        std::u16string separated;
        size_t start = 0;
        // Splits the raw text at each CR LF into zero-terminated lines, stopping at the empty
        // line; e.g. "A\r\nB\r\n\r\n" becomes A, zero, B, zero, and the added zero ends the list.
        for (size_t end = lines.find(u"\r\n"); end != std::u16string::npos && end > start;
             start = end + 2, end = lines.find(u"\r\n", start))
            separated += lines.substr(start, end - start) + u'\0';
        separated += u'\0';
        // The length reported leaves out the final terminator, as for every text.
        return fillText(separated.substr(0, separated.size() - 1), p_pBuffer, p_pdwLength);
    }
    default:
        break;
    }

    // Status code, text and version come from the status line, not from fields; for a request head
    // these levels fall through to the table.
    if (!bRequest && (level == WINHTTP_QUERY_STATUS_CODE || level == WINHTTP_QUERY_STATUS_TEXT
                      || level == WINHTTP_QUERY_VERSION)) {
        const std::string value = level == WINHTTP_QUERY_STATUS_CODE ? std::to_string(head.status)
                : level == WINHTTP_QUERY_STATUS_TEXT                 ? head.reason
                                                                     : head.version;
        return fillQuery(value, modifiers, p_pBuffer, p_pdwLength);
    }
    if (bRequest && level == WINHTTP_QUERY_REQUEST_METHOD)
        return fillQuery(m_verb, modifiers, p_pBuffer, p_pdwLength);

    std::string name;
    if (level == WINHTTP_QUERY_CUSTOM) {
        if (!p_pName)
            return fail(ERROR_INVALID_PARAMETER);
        name = toUtf8(wideText(p_pName));
    } else if (level < sizeof(s_levelNames) / sizeof(s_levelNames[0]) && s_levelNames[level]) {
        name = s_levelNames[level];
    } else {
        return fail(ERROR_WINHTTP_INVALID_QUERY_REQUEST);
    }
    const std::vector<std::string> values = fieldValues(head, name);
    // The index picks among repeated fields and advances on success so a caller can loop; e.g. two
    // Set-Cookie fields are read with index 0 then 1, and index 2 fails.
    const DWORD index = p_pdwIndex ? *p_pdwIndex : 0;
    if (index >= values.size())
        return fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
    if (!fillQuery(values[index], modifiers, p_pBuffer, p_pdwLength))
        return FALSE;
    if (p_pdwIndex)
        *p_pdwIndex = index + 1;
    return TRUE;
}

BOOL Request::queryDataAvailable(DWORD *p_pdwAvailable)
{
    if (!p_pdwAvailable)
        return fail(ERROR_INVALID_PARAMETER);
    if (!m_transfer || !m_transfer->received)
        return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    Transfer &t = *m_transfer;
    // With nothing buffered and the transfer still running, receiving is resumed and driven until
    // bytes come or the transfer ends.
    if (t.buffered() == 0 && !t.done) {
        resumeReceiving();
        drive([&t] { return t.buffered() > 0; });
    }
    // Buffered bytes are reported even after an error; the error shows only once they are all
    // read.
    if (t.buffered() == 0 && t.error)
        return fail(t.error);
    *p_pdwAvailable = DWORD(std::min<size_t>(t.buffered(), 0xFFFFFFFFu));
    return TRUE;
}

BOOL Request::readData(void *p_pBuffer, DWORD p_dwSize, DWORD *p_pdwRead)
{
    if (!p_pdwRead || (p_dwSize && !p_pBuffer))
        return fail(ERROR_INVALID_PARAMETER);
    if (!m_transfer || !m_transfer->received)
        return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    Transfer &t = *m_transfer;
    *p_pdwRead = 0;
    // A zero-size read succeeds without driving curl.
    if (p_dwSize == 0)
        return TRUE;
    if (t.buffered() == 0 && !t.done) {
        resumeReceiving();
        drive([&t] { return t.buffered() > 0; });
    }
    if (t.buffered() == 0)
        return t.error ? fail(t.error) : TRUE;
    const size_t n = std::min<size_t>(p_dwSize, t.buffered());
    std::memcpy(p_pBuffer, t.buffer.data() + t.bufferOffset, n);
    t.bufferOffset += n;
    // A buffer read to its end is cleared; a partly read one is compacted once its read part
    // reaches s_iReceiveBuffer, so the read prefix cannot keep growing.
    if (t.bufferOffset == t.buffer.size()) {
        t.buffer.clear();
        t.bufferOffset = 0;
    } else if (t.bufferOffset >= s_iReceiveBuffer) {
        t.buffer.erase(0, t.bufferOffset);
        t.bufferOffset = 0;
    }
    *p_pdwRead = DWORD(n);
    return TRUE;
}

BOOL Request::queryAuthSchemes(DWORD *p_pdwSupported, DWORD *p_pdwFirst, DWORD *p_pdwTarget)
{
    if (!p_pdwSupported || !p_pdwFirst || !p_pdwTarget)
        return fail(ERROR_INVALID_PARAMETER);
    if (!m_transfer || !m_transfer->received)
        return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    const ResponseHead &head = m_transfer->response;
    // A 407 asks about proxy challenges; any other status asks about the server's.
    const bool bProxy = head.status == 407;
    const std::vector<std::string> values = fieldValues(head, bProxy ? "Proxy-Authenticate" : "WWW-Authenticate");
    if (values.empty())
        return fail(ERROR_INVALID_OPERATION);
    // Only what can be answered is reported, so that a caller never picks a scheme it cannot use.
    const DWORD answerable = answerableSchemes();
    DWORD supported = 0;
    DWORD first = 0;
    for (const std::string &scheme : challengeSchemes(values)) {
        // Unknown or unanswerable schemes give 0; when the first challenge is one of them, first
        // stays 0 and the next answerable scheme becomes first.
        const DWORD flag = schemeFlag(scheme) & answerable;
        if (!first)
            first = flag;
        supported |= flag;
    }
    *p_pdwSupported = supported;
    *p_pdwFirst = first;
    *p_pdwTarget = bProxy ? WINHTTP_AUTH_TARGET_PROXY : WINHTTP_AUTH_TARGET_SERVER;
    return TRUE;
}

} // namespace winhttp
