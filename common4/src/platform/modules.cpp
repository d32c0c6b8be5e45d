// Run-time lookup of the functions of this layer by library and function name.

#include "messages.h"

#include <cctype>
#include <cstring>
#include <string>

// One named entry point of a module. proc holds a pointer with its type erased; the caller must
// cast it back to the function's real signature.
struct PlatformExport {
    const char *name;
    FARPROC proc;
};

// An HMODULE points at one of these entries, and the lookup functions dereference it directly. The
// exports and messages arrays each come with their count, and either may be empty.
struct PlatformModule {
    const char *name;
    const PlatformExport *exports;
    size_t count;
    const PlatformMessage *messages;
    size_t messageCount;
};

namespace {

// Casts any function pointer to FARPROC so that tables of differently typed functions share one
// element type. A call through the result must first cast back to the exact original type.
template <typename Function>
FARPROC exported(Function *p_function)
{
    return reinterpret_cast<FARPROC>(p_function);
}

// GetProcessMemoryInfo is listed both here and under psapi, so it resolves through either library
// name.
const PlatformExport s_kernel32[] = {
    { "FormatMessageW", exported(&FormatMessageW) },
    { "FormatMessageA", exported(&FormatMessageA) },
    { "GetCurrentProcessId", exported(&GetCurrentProcessId) },
    { "GetLastError", exported(&GetLastError) },
    { "SetLastError", exported(&SetLastError) },
    { "LocalAlloc", exported(&LocalAlloc) },
    { "LocalFree", exported(&LocalFree) },
    { "GetSystemInfo", exported(&GetSystemInfo) },
    { "GetNativeSystemInfo", exported(&GetNativeSystemInfo) },
    { "GlobalMemoryStatusEx", exported(&GlobalMemoryStatusEx) },
    { "GetCurrentProcess", exported(&GetCurrentProcess) },
    { "GetProcessMemoryInfo", exported(&GetProcessMemoryInfo) },
    { "OpenProcess", exported(&OpenProcess) },
    { "CloseHandle", exported(&CloseHandle) },
};

const PlatformExport s_psapi[] = {
    { "GetProcessMemoryInfo", exported(&GetProcessMemoryInfo) },
};

const PlatformExport s_gdi32[] = {
    { "GetDeviceCaps", exported(&GetDeviceCaps) },
};

const PlatformExport s_user32[] = {
    { "GetDC", exported(&GetDC) },
    { "ReleaseDC", exported(&ReleaseDC) },
};

const PlatformExport s_advapi32[] = {
    { "GetUserNameW", exported(&GetUserNameW) },
    { "OpenProcessToken", exported(&OpenProcessToken) },
    { "GetTokenInformation", exported(&GetTokenInformation) },
    { "LookupAccountSidA", exported(&LookupAccountSidA) },
};

const PlatformExport s_iphlpapi[] = {
    { "GetTcpTable2", exported(&GetTcpTable2) },
};

const PlatformExport s_ws2_32[] = {
    { "WSAGetLastError", exported(&WSAGetLastError) },
    { "WSASetLastError", exported(&WSASetLastError) },
};

// Gives the element count at compile time, which keeps each module's count in step with its array.
template <typename Entry, size_t N>
constexpr size_t countOf(const Entry (&)[N])
{
    return N;
}

// The entries are static, so a handle stays valid for the whole program. Names must be lowercase
// and without ".dll" to match moduleKey. The wininet entry carries only messages, so
// GetProcAddress on it finds nothing.
PlatformModule s_modules[] = {
    { "kernel32", s_kernel32, countOf(s_kernel32), nullptr, 0 },
    { "advapi32", s_advapi32, countOf(s_advapi32), nullptr, 0 },
    { "psapi", s_psapi, countOf(s_psapi), nullptr, 0 },
    { "gdi32", s_gdi32, countOf(s_gdi32), nullptr, 0 },
    { "user32", s_user32, countOf(s_user32), nullptr, 0 },
    { "iphlpapi", s_iphlpapi, countOf(s_iphlpapi), nullptr, 0 },
    { "ws2_32", s_ws2_32, countOf(s_ws2_32), nullptr, 0 },
    { "wininet", nullptr, 0, g_internetMessages, g_iInternetMessageCount },
};

// "KERNEL32.DLL", "kernel32.dll" and "kernel32" all name the same module.
std::string moduleKey(const std::string &p_name)
{
    std::string key;
    for (char c : p_name)
        key.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    const std::string suffix = ".dll";
    // The length check is strict, so a bare ".dll" is kept as it is rather than reduced to an
    // empty key.
    if (key.size() > suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0)
        key.resize(key.size() - suffix.size());
    return key;
}

} // namespace

HMODULE LoadLibraryA(LPCSTR p_pLibFileName)
{
    if (!p_pLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string key = moduleKey(p_pLibFileName);
    // Returns the address of the table entry, so loading the same name twice gives the same
    // handle.
    for (PlatformModule &module : s_modules) {
        if (key == module.name)
            return &module;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

HMODULE LoadLibraryW(LPCWSTR p_pLibFileName)
{
    if (!p_pLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string narrow;
    for (const WCHAR *p = p_pLibFileName; *p; ++p)
        narrow.push_back(*p < 0x80 ? char(*p) : '?');
    return LoadLibraryA(narrow.c_str());
}

// The modules are built in, so loading one as a data file or without its references is the same
// as loading it.
HMODULE LoadLibraryExA(LPCSTR p_pLibFileName, HANDLE p_hFile, DWORD)
{
    // A file handle is refused. The flags argument is ignored.
    if (p_hFile) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return LoadLibraryA(p_pLibFileName);
}

HMODULE LoadLibraryExW(LPCWSTR p_pLibFileName, HANDLE p_hFile, DWORD)
{
    if (p_hFile) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return LoadLibraryW(p_pLibFileName);
}

const char *platformModuleMessage(HMODULE p_hModule, DWORD p_dwMessageId)
{
    // A null handle, or a module without a message table, yields null, which lets the caller fall
    // back to the system texts.
    for (size_t i = 0; p_hModule && i < p_hModule->messageCount; ++i) {
        if (p_hModule->messages[i].code == p_dwMessageId)
            return p_hModule->messages[i].text;
    }
    return nullptr;
}

FARPROC GetProcAddress(HMODULE p_hModule, LPCSTR p_pProcName)
{
    // A null name is reported as an invalid handle as well, not as an invalid parameter. Names are
    // matched exactly and with case.
    if (!p_hModule || !p_pProcName) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    for (size_t i = 0; i < p_hModule->count; ++i) {
        if (std::strcmp(p_hModule->exports[i].name, p_pProcName) == 0)
            return p_hModule->exports[i].proc;
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

// Nothing is released, because the modules are static. Any non-null handle succeeds and remains
// usable afterwards.
BOOL FreeLibrary(HMODULE p_hModule)
{
    if (!p_hModule) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
