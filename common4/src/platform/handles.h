#ifndef COMMON4_PLATFORM_HANDLES_H
#define COMMON4_PLATFORM_HANDLES_H

// Kernel objects behind the HANDLEs of this layer. Every handle is registered while it is open,
// so that a stale or foreign handle is refused with ERROR_INVALID_HANDLE instead of being used.

#include "windows.h"

#include <sys/types.h>

enum class PlatformObjectKind { Process, Token };

struct PlatformObject {
    PlatformObjectKind kind;
    DWORD access;       // the rights the handle was opened with
    DWORD processId;
    uid_t userId;       // the effective user of the process when it was opened
    DWORD sessionId;    // the process's session (getsid) when it was opened
};

// A new registered handle for a copy of the object.
HANDLE registerPlatformObject(const PlatformObject &p_object);
// The object behind an open handle of the kind, or false (last error ERROR_INVALID_HANDLE).
bool lookupPlatformObject(HANDLE p_handle, PlatformObjectKind p_kind, PlatformObject *p_pObject);

#endif
