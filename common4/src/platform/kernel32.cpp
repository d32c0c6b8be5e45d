// Error state, process identity, local memory and messages.

#include "messages.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// The last error is kept per thread, so a failure on one thread never overwrites the value another
// thread is about to read. GetLastError and the WSA pair read and write this same slot.
thread_local DWORD t_dwLastError = ERROR_SUCCESS;

// System message texts, each ending in CR LF as the system writes them.
const PlatformMessage s_systemMessages[] = {
    { ERROR_SUCCESS, "The operation completed successfully.\r\n" },
    { ERROR_INVALID_FUNCTION, "Incorrect function.\r\n" },
    { ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n" },
    { ERROR_PATH_NOT_FOUND, "The system cannot find the path specified.\r\n" },
    { ERROR_ACCESS_DENIED, "Access is denied.\r\n" },
    { ERROR_INVALID_HANDLE, "The handle is invalid.\r\n" },
    { ERROR_BAD_LENGTH, "The program issued a command but the command length is incorrect.\r\n" },
    { ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command.\r\n" },
    { ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation.\r\n" },
    { ERROR_WRITE_FAULT, "The system cannot write to the specified device.\r\n" },
    { ERROR_READ_FAULT, "The system cannot read from the specified device.\r\n" },
    { ERROR_HANDLE_DISK_FULL, "The disk is full.\r\n" },
    { ERROR_NOT_SUPPORTED, "The request is not supported.\r\n" },
    { ERROR_FILE_EXISTS, "The file exists.\r\n" },
    { ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n" },
    { ERROR_DISK_FULL, "There is not enough space on the disk.\r\n" },
    { ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small.\r\n" },
    { ERROR_MOD_NOT_FOUND, "The specified module could not be found.\r\n" },
    { ERROR_PROC_NOT_FOUND, "The specified procedure could not be found.\r\n" },
    { ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists.\r\n" },
    { ERROR_NO_DATA, "The pipe is being closed.\r\n" },
    { ERROR_MORE_DATA, "More data is available.\r\n" },
    { ERROR_NOT_FOUND, "Element not found.\r\n" },
    { ERROR_NONE_MAPPED, "No mapping between account names and security IDs was done.\r\n" },
    { ERROR_INVALID_SID, "The security ID structure is invalid.\r\n" },
    { ERROR_INTERNAL_ERROR, "An internal error occurred.\r\n" },
    { ERROR_INVALID_OPERATION, "The operation identifier is not valid.\r\n" },
};

// Linear search of the system table. It returns null when the code has no entry, and lookupMessage
// turns that into ERROR_MR_MID_NOT_FOUND.
const char *systemMessage(DWORD p_dwCode)
{
    for (const PlatformMessage &message : s_systemMessages) {
        if (message.code == p_dwCode)
            return message.text;
    }
    return nullptr;
}

// Copies a message into the caller's buffer or into one allocated with LocalAlloc.
template <typename Char>
DWORD deliverMessage(const std::basic_string<Char> &p_text, DWORD p_dwFlags, Char *p_pBuffer, DWORD p_nSize)
{
    const DWORD length = DWORD(p_text.size());
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER, the buffer argument is really the address of a pointer.
    // That pointer receives a LocalAlloc block, which the caller releases with LocalFree. Here
    // p_nSize is a minimum size, not a limit.
    if (p_dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        if (!p_pBuffer) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        // Allocates at least the text plus its terminator, or more if the caller asked. For
        // example, a 40-unit text with p_nSize 100 gets 100 units.
        const DWORD units = length + 1 > p_nSize ? length + 1 : p_nSize;
        Char *allocated = static_cast<Char *>(LocalAlloc(LPTR, units * sizeof(Char)));
        if (!allocated) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(allocated, p_text.c_str(), (length + 1) * sizeof(Char));
        *reinterpret_cast<Char **>(p_pBuffer) = allocated;
        // The returned count excludes the terminator, as it does in the caller-buffer path below.
        return length;
    }
    // p_nSize counts characters, and the terminator must fit as well: a 37-character text needs
    // p_nSize of at least 38.
    if (!p_pBuffer || p_nSize < length + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(p_pBuffer, p_text.c_str(), (length + 1) * sizeof(Char));
    return length;
}

// The module's table first (with FORMAT_MESSAGE_FROM_HMODULE), then the system's.
const char *lookupMessage(DWORD p_dwFlags, LPCVOID p_pSource, DWORD p_dwMessageId)
{
    // A module table is consulted only when a source handle is also given. FROM_HMODULE with a
    // null source, and no FROM_SYSTEM, is rejected as an invalid parameter.
    const bool bModule = (p_dwFlags & FORMAT_MESSAGE_FROM_HMODULE) && p_pSource;
    const bool bSystem = p_dwFlags & FORMAT_MESSAGE_FROM_SYSTEM;
    if (!bModule && !bSystem) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const char *text = nullptr;
    if (bModule)
        text = platformModuleMessage(static_cast<HMODULE>(const_cast<void *>(p_pSource)), p_dwMessageId);
    // The system texts are used only as a fallback, when the module has no entry for the id.
    if (!text && bSystem)
        text = systemMessage(p_dwMessageId);
    if (!text)
        SetLastError(ERROR_MR_MID_NOT_FOUND);
    return text;
}

} // namespace

DWORD GetLastError()
{
    return t_dwLastError;
}

void SetLastError(DWORD p_dwErrCode)
{
    t_dwLastError = p_dwErrCode;
}

// Socket errors share the thread's last-error slot, so a value set with WSASetLastError is also
// what GetLastError reports.
int WSAGetLastError()
{
    return int(t_dwLastError);
}

void WSASetLastError(int p_iError)
{
    t_dwLastError = DWORD(p_iError);
}

// Maps errno values to the nearest error code. Zero becomes ERROR_SUCCESS, ESRCH becomes
// ERROR_INVALID_PARAMETER, and any value not listed falls to ERROR_INVALID_FUNCTION.
DWORD platformErrorFromErrno(int p_iErrno)
{
    switch (p_iErrno) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case ENOSPC:
        return ERROR_DISK_FULL;
    case ERANGE:
        return ERROR_INSUFFICIENT_BUFFER;
    case ESRCH:
        return ERROR_INVALID_PARAMETER;
    case ENOSYS:
    case ENOTSUP:
        return ERROR_NOT_SUPPORTED;
    case EPIPE:
        return ERROR_NO_DATA;
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

DWORD GetCurrentProcessId()
{
    return DWORD(getpid());
}

HLOCAL LocalAlloc(unsigned p_uFlags, SIZE_T p_uBytes)
{
    // A zero-byte request is raised to one byte, so that a successful call still returns a
    // non-null pointer; malloc(0) is allowed to return null, and callers read null as failure.
    void *memory = (p_uFlags & LMEM_ZEROINIT) ? std::calloc(1, p_uBytes ? p_uBytes : 1)
                                              : std::malloc(p_uBytes ? p_uBytes : 1);
    if (!memory)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return memory;
}

HLOCAL LocalFree(HLOCAL p_hMem)
{
    std::free(p_hMem);
    // Always returns null, which is the success result callers expect.
    return nullptr;
}

// The language id and the argument list are ignored, and the stored text is delivered as it is.
DWORD FormatMessageW(DWORD p_dwFlags, LPCVOID p_pSource, DWORD p_dwMessageId, DWORD, LPWSTR p_pBuffer, DWORD p_nSize,
                     void *)
{
    const char *text = lookupMessage(p_dwFlags, p_pSource, p_dwMessageId);
    if (!text)
        return 0;
    // The system texts are ASCII, so each byte is one UTF-16 unit.
    std::u16string wide;
    // Each byte is widened through unsigned char, so a byte above 0x7F becomes the unit of the
    // same value rather than a sign-extended one.
    for (const char *p = text; *p; ++p)
        wide.push_back(char16_t(static_cast<unsigned char>(*p)));
    return deliverMessage<char16_t>(wide, p_dwFlags, p_pBuffer, p_nSize);
}

DWORD FormatMessageA(DWORD p_dwFlags, LPCVOID p_pSource, DWORD p_dwMessageId, DWORD, LPSTR p_pBuffer, DWORD p_nSize,
                     void *)
{
    const char *text = lookupMessage(p_dwFlags, p_pSource, p_dwMessageId);
    if (!text)
        return 0;
    // The narrow variant passes the stored bytes through unchanged.
    return deliverMessage<char>(std::string(text), p_dwFlags, p_pBuffer, p_nSize);
}
