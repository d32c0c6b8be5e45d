// Process handles over /proc and the handle table of this layer.

#include "handles.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>
#include <unordered_set>

namespace {

// Guards s_openHandles. Registration, lookup and close all hold this lock.
std::mutex s_handleMutex;
// Each open handle is the address of a heap-allocated object. Being in this set is what makes a
// handle valid, so a closed or unrelated pointer is refused without being dereferenced.
std::unordered_set<PlatformObject *> s_openHandles;

// The effective user id from the "Uid:" line of /proc/<pid>/status (real, effective, saved, fs).
bool readEffectiveUser(DWORD p_dwProcessId, uid_t *p_pUserId)
{
    const std::string path = "/proc/" + std::to_string(p_dwProcessId) + "/status";
    // errno is cleared first so that OpenProcess can tell when fopen failed for lack of
    // permission.
    errno = 0;
    FILE *status = std::fopen(path.c_str(), "r");
    if (!status)
        return false;
    char line[256];
    bool bFound = false;
    while (!bFound && std::fgets(line, sizeof line, status)) {
        unsigned long realId = 0, effectiveId = 0;
        // Only the first two numbers of the line are read; the second is the effective user id.
        if (std::sscanf(line, "Uid: %lu %lu", &realId, &effectiveId) == 2) {
            *p_pUserId = uid_t(effectiveId);
            bFound = true;
        }
    }
    std::fclose(status);
    return bFound;
}

} // namespace

HANDLE registerPlatformObject(const PlatformObject &p_object)
{
    // The copy is allocated before the lock is taken, so the locked section covers only the
    // insert.
    PlatformObject *object = new PlatformObject(p_object);
    std::lock_guard<std::mutex> lock(s_handleMutex);
    s_openHandles.insert(object);
    return object;
}

bool lookupPlatformObject(HANDLE p_handle, PlatformObjectKind p_kind, PlatformObject *p_pObject)
{
    std::lock_guard<std::mutex> lock(s_handleMutex);
    const auto found = s_openHandles.find(static_cast<PlatformObject *>(p_handle));
    if (found == s_openHandles.end() || (*found)->kind != p_kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    *p_pObject = **found;
    return true;
}

HANDLE OpenProcess(DWORD p_dwDesiredAccess, BOOL, DWORD p_dwProcessId)
{
    PlatformObject process { PlatformObjectKind::Process, p_dwDesiredAccess, p_dwProcessId, 0, 0 };
    // Process id 0 is refused outright. EACCES from opening the status file becomes access denied;
    // any other failure, such as a missing process, becomes invalid parameter.
    if (p_dwProcessId == 0 || !readEffectiveUser(p_dwProcessId, &process.userId)) {
        SetLastError(p_dwProcessId != 0 && errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const pid_t session = getsid(pid_t(p_dwProcessId));
    if (session < 0) {
        SetLastError(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    process.sessionId = DWORD(session);
    return registerPlatformObject(process);
}

BOOL CloseHandle(HANDLE p_hObject)
{
    std::lock_guard<std::mutex> lock(s_handleMutex);
    const auto found = s_openHandles.find(static_cast<PlatformObject *>(p_hObject));
    if (found == s_openHandles.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The object is deleted and its entry erased under the same lock. Any later CloseHandle or
    // lookup on the same pointer therefore fails with ERROR_INVALID_HANDLE.
    delete *found;
    s_openHandles.erase(found);
    return TRUE;
}
