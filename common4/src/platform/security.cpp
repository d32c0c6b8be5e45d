// Process tokens, their owners and sessions, and account names from the passwd database.

#include "handles.h"

#include <cctype>
#include <cstddef>
#include <cstring>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Identifier authority 22, sub-authority 1: the Unix users, the last sub-authority being the uid.
const BYTE s_unixUserAuthority[6] = { 0, 0, 0, 0, 0, 22 };
// User SIDs carry two sub-authorities: this domain value comes first, then the uid.
const DWORD s_unixUserDomain = 1;
const BYTE s_userSubAuthorities = 2;

// The byte size of a SID with the given number of sub-authorities: the fixed header plus one DWORD
// for each. With 2 sub-authorities that is the header plus 8 bytes.
size_t sidLength(BYTE p_subAuthorityCount)
{
    return offsetof(SID, SubAuthority) + p_subAuthorityCount * sizeof(DWORD);
}

// Accepts only SIDs shaped like those tokenOwner builds. It requires the expected revision,
// authority 22, and exactly two sub-authorities, the first being 1; the second is taken as the
// uid.
bool userIdOfSid(PSID p_pSid, uid_t *p_pUserId)
{
    const SID *sid = static_cast<const SID *>(p_pSid);
    if (!sid || sid->Revision != SID_REVISION || sid->SubAuthorityCount > SID_MAX_SUB_AUTHORITIES)
        return false;
    if (std::memcmp(sid->IdentifierAuthority.Value, s_unixUserAuthority, sizeof s_unixUserAuthority) != 0
        || sid->SubAuthorityCount != s_userSubAuthorities || sid->SubAuthority[0] != s_unixUserDomain)
        return false;
    *p_pUserId = uid_t(sid->SubAuthority[1]);
    return true;
}

// Local accounts belong to the computer: its host name up to the first dot, in capitals.
std::string computerName()
{
    char host[256] = {};
    // If the host name cannot be read, the domain is empty, which still fits a one-character
    // buffer.
    if (gethostname(host, sizeof host - 1) != 0)
        return std::string();
    std::string name(host);
    // find returns npos when there is no dot, and substr then keeps the whole name. For example,
    // "host.lan" becomes "HOST" after the uppercasing below.
    name = name.substr(0, name.find('.'));
    for (char &c : name)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

bool userName(uid_t p_userId, std::string *p_pName)
{
    const long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size_t(bufferSize > 0 ? bufferSize : 16384));
    passwd entry {};
    passwd *result = nullptr;
    // Fails when the uid has no passwd entry or the lookup itself errs. The caller reports both
    // cases as ERROR_NONE_MAPPED.
    if (getpwuid_r(p_userId, &entry, buffer.data(), buffer.size(), &result) != 0 || !result)
        return false;
    *p_pName = result->pw_name;
    return true;
}

// Whether the buffer holds the text and its terminator; the count is in characters.
bool fitsInto(const std::string &p_text, LPSTR p_pBuffer, DWORD p_cchBuffer)
{
    // The count includes the terminator: a 5-character name needs a count of at least 6.
    return p_pBuffer && p_cchBuffer >= p_text.size() + 1;
}

BOOL tokenOwner(const PlatformObject &p_token, LPVOID p_pInformation, DWORD p_dwLength, PDWORD p_pdwReturnLength)
{
    // The SID is placed right after the TOKEN_OWNER, rounded up to a DWORD boundary, and Owner
    // points into the caller's buffer. The result is therefore valid only while that buffer lives.
    // With an 8-byte TOKEN_OWNER and the usual 8-byte SID header, the total is 8 + 16 = 24 bytes.
    const size_t sidOffset = (sizeof(TOKEN_OWNER) + alignof(DWORD) - 1) / alignof(DWORD) * alignof(DWORD);
    const DWORD needed = DWORD(sidOffset + sidLength(s_userSubAuthorities));
    *p_pdwReturnLength = needed;
    if (!p_pInformation || p_dwLength < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    BYTE *buffer = static_cast<BYTE *>(p_pInformation);
    SID *sid = reinterpret_cast<SID *>(buffer + sidOffset);
    sid->Revision = SID_REVISION;
    sid->SubAuthorityCount = s_userSubAuthorities;
    std::memcpy(sid->IdentifierAuthority.Value, s_unixUserAuthority, sizeof s_unixUserAuthority);
    // The uid is the one captured when the process was opened; it is not read again here.
    const DWORD subAuthorities[s_userSubAuthorities] = { s_unixUserDomain, DWORD(p_token.userId) };
    std::memcpy(buffer + sidOffset + offsetof(SID, SubAuthority), subAuthorities, sizeof subAuthorities);
    static_cast<TOKEN_OWNER *>(p_pInformation)->Owner = sid;
    return TRUE;
}

BOOL tokenSessionId(const PlatformObject &p_token, LPVOID p_pInformation, DWORD p_dwLength, PDWORD p_pdwReturnLength)
{
    *p_pdwReturnLength = sizeof(DWORD);
    // A short buffer here reports ERROR_BAD_LENGTH, whereas the owner query reports
    // ERROR_INSUFFICIENT_BUFFER. The needed size is still set in both cases.
    if (!p_pInformation || p_dwLength < sizeof(DWORD)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    std::memcpy(p_pInformation, &p_token.sessionId, sizeof(DWORD));
    return TRUE;
}

} // namespace

BOOL OpenProcessToken(HANDLE p_hProcess, DWORD p_dwDesiredAccess, PHANDLE p_phToken)
{
    PlatformObject process {};
    if (!p_phToken) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!lookupPlatformObject(p_hProcess, PlatformObjectKind::Process, &process))
        return FALSE;
    // A token can be opened only from a process handle that was opened with one of the query
    // rights.
    if (!(process.access & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The token copies the uid and session captured at OpenProcess. It gets its own handle, which
    // must be closed separately with CloseHandle.
    PlatformObject token = process;
    token.kind = PlatformObjectKind::Token;
    token.access = p_dwDesiredAccess;
    *p_phToken = registerPlatformObject(token);
    return TRUE;
}

BOOL GetTokenInformation(HANDLE p_hToken, TOKEN_INFORMATION_CLASS p_tokenInformationClass, LPVOID p_pTokenInformation,
                         DWORD p_dwTokenInformationLength, PDWORD p_pdwReturnLength)
{
    PlatformObject token {};
    if (!p_pdwReturnLength) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!lookupPlatformObject(p_hToken, PlatformObjectKind::Token, &token))
        return FALSE;
    // Every query needs TOKEN_QUERY in the access the token was opened with.
    if (!(token.access & TOKEN_QUERY)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Only the owner and session id classes are answered; any other class fails with
    // ERROR_NOT_SUPPORTED.
    switch (p_tokenInformationClass) {
    case TokenOwner:
        return tokenOwner(token, p_pTokenInformation, p_dwTokenInformationLength, p_pdwReturnLength);
    case TokenSessionId:
        return tokenSessionId(token, p_pTokenInformation, p_dwTokenInformationLength, p_pdwReturnLength);
    default:
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
}

BOOL LookupAccountSidA(LPCSTR p_pSystemName, PSID p_pSid, LPSTR p_pName, LPDWORD p_pcchName,
                       LPSTR p_pReferencedDomainName, LPDWORD p_pcchReferencedDomainName, PSID_NAME_USE p_peUse)
{
    // Only the local system is supported, named by a null or empty string.
    if (p_pSystemName && *p_pSystemName) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!p_pcchName || !p_pcchReferencedDomainName || !p_peUse) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uid_t userId = 0;
    if (!userIdOfSid(p_pSid, &userId)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    std::string name;
    if (!userName(userId, &name)) {
        SetLastError(ERROR_NONE_MAPPED);
        return FALSE;
    }
    const std::string domain = computerName();
    // If either buffer is short, both counts are set to their needed sizes including the
    // terminator. On success they are instead set to the lengths without it.
    if (!fitsInto(name, p_pName, *p_pcchName) || !fitsInto(domain, p_pReferencedDomainName, *p_pcchReferencedDomainName)) {
        *p_pcchName = DWORD(name.size() + 1);
        *p_pcchReferencedDomainName = DWORD(domain.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(p_pName, name.c_str(), name.size() + 1);
    std::memcpy(p_pReferencedDomainName, domain.c_str(), domain.size() + 1);
    *p_pcchName = DWORD(name.size());
    *p_pcchReferencedDomainName = DWORD(domain.size());
    *p_peUse = SidTypeUser;
    return TRUE;
}
