// Accounts of the logged-on user.

#include "windows.h"

#include <QString>

#include <cerrno>
#include <pwd.h>
#include <unistd.h>
#include <vector>

// Returns the effective user's login name as UTF-16. It reads the passwd entry for geteuid, using
// a 16384-byte scratch buffer when sysconf reports no limit, and converts the name from the local
// 8-bit encoding. The count covers the terminator: "alice" needs 6. If the buffer is null or
// short, the count is set to that size and ERROR_INSUFFICIENT_BUFFER is returned.
BOOL GetUserNameW(LPWSTR p_pBuffer, LPDWORD p_pcbBuffer)
{
    if (!p_pcbBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size_t(bufferSize > 0 ? bufferSize : 16384));
    passwd entry {};
    passwd *result = nullptr;
    const int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result);
    if (rc != 0 || !result) {
        SetLastError(rc ? platformErrorFromErrno(rc) : ERROR_NONE_MAPPED);
        return FALSE;
    }
    const QString name = QString::fromLocal8Bit(result->pw_name);
    const DWORD needed = DWORD(name.size()) + 1;
    if (!p_pBuffer || *p_pcbBuffer < needed) {
        *p_pcbBuffer = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    for (int i = 0; i < name.size(); ++i)
        p_pBuffer[i] = char16_t(name.at(i).unicode());
    p_pBuffer[name.size()] = 0;
    *p_pcbBuffer = needed;
    return TRUE;
}
