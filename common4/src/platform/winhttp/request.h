#ifndef COMMON4_PLATFORM_WINHTTP_REQUEST_H
#define COMMON4_PLATFORM_WINHTTP_REQUEST_H

// A request handle of the HTTP library and its exchange over curl.
//
// Each WinHttpSendRequest starts one curl transfer on the request, driven on the calling thread
// (every call is synchronous): WinHttpSendRequest returns once the request head is on its way,
// WinHttpWriteData hands body bytes to it, WinHttpReceiveResponse waits for the final response
// head, WinHttpQueryDataAvailable and WinHttpReadData take the body as it arrives. The body is
// kept (BodyStore) so that curl can resend it within the transfer; the caller sends again, with
// the body again, after answering a challenge itself.

#include "bodystore.h"
#include "internet.h"

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace winhttp {

struct HeaderField
{
    std::string name;  // as given
    std::string value; // UTF-8
};

struct Credentials
{
    DWORD scheme = 0; // a WINHTTP_AUTH_SCHEME_* flag; 0 = none set
    std::string user;
    std::string password;
};

// A response head as curl hands its lines over.
struct ResponseHead
{
    enum class State { AwaitingStatus, Fields, Complete };
    State state = State::AwaitingStatus;
    std::string raw; // status line and fields, each with CR LF, and the empty line
    std::string version;
    DWORD status = 0;
    std::string reason;
    std::vector<HeaderField> fields;
};

struct Transfer;

class Request : public InternetObject
{
public:
    Request(const std::shared_ptr<Connection> &p_connection, const std::string &p_verb, const std::string &p_target,
            const std::string &p_version, const std::vector<HeaderField> &p_openFields, DWORD p_dwFlags);
    ~Request() override;

    BOOL addHeaders(const std::u16string &p_text, DWORD p_dwModifiers);
    BOOL setCredentials(DWORD p_dwTarget, DWORD p_dwScheme, LPCWSTR p_pUser, LPCWSTR p_pPassword);
    BOOL send(const std::u16string &p_headers, const void *p_pOptional, DWORD p_dwOptionalLength,
              DWORD p_dwTotalLength, DWORD_PTR p_context);
    BOOL write(const void *p_pData, DWORD p_dwSize, DWORD *p_pdwWritten);
    BOOL receiveResponse();
    BOOL queryHeaders(DWORD p_dwLevel, LPCWSTR p_pName, void *p_pBuffer, DWORD *p_pdwLength, DWORD *p_pdwIndex);
    BOOL queryDataAvailable(DWORD *p_pdwAvailable);
    BOOL readData(void *p_pBuffer, DWORD p_dwSize, DWORD *p_pdwRead);
    BOOL queryAuthSchemes(DWORD *p_pdwSupported, DWORD *p_pdwFirst, DWORD *p_pdwTarget);

    void closed() override;

    // The authentication schemes this library can answer.
    static DWORD answerableSchemes();

private:
    friend struct Transfer;

    bool startTransfer(const std::string &p_url, const std::string &p_proxy, const std::string &p_target,
                       bool p_bFreshConnection);
    curl_slist *buildHeaderList() const;
    void configureCredentials(CURL *p_pEasy, bool p_bProxy) const;
    void configureBody(CURL *p_pEasy) const;
    // Runs the transfer until the condition holds or the transfer has ended.
    void drive(const std::function<bool()> &p_until);
    void performStep();
    bool fail(DWORD p_dwError) const;
    bool transferFailed() const;
    bool responseAvailable() const;
    size_t bufferedBytes() const;
    void resumeReceiving();

    std::shared_ptr<Connection> m_connection;
    std::string m_verb;
    std::string m_target; // the request target as sent
    std::string m_version;
    DWORD m_dwFlags;
    std::vector<HeaderField> m_fields;
    Credentials m_server;
    Credentials m_proxy;
    std::unique_ptr<Transfer> m_transfer;
    int m_iRequestsSent = 0; // on the wire, over all sends
};

} // namespace winhttp

#endif
