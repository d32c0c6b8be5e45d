#ifndef COMMON4_PLATFORM_WINDOWS_H
#define COMMON4_PLATFORM_WINDOWS_H

// The Windows interfaces that the common library calls, implemented over POSIX and /proc.
// Names, types, sizes and error codes follow the Windows conventions the callers rely on:
// WCHAR is one UTF-16 unit, DWORD is 32 bits, handles are opaque pointers, and every function
// reports failure through its result and the calling thread's last error code.

#include <cstddef>
#include <cstdint>

typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef ULONG *PULONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORDLONG;
typedef size_t SIZE_T;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef char CHAR;
typedef char16_t WCHAR;
typedef CHAR *LPSTR;
typedef const CHAR *LPCSTR;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef DWORD *LPDWORD;
typedef DWORD *PDWORD;
typedef void *HANDLE;
typedef HANDLE *PHANDLE;
typedef void *HLOCAL;
typedef struct PlatformModule *HMODULE;
typedef void (*FARPROC)();

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// Error codes
#define ERROR_SUCCESS 0u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_BAD_LENGTH 24u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_OUTOFMEMORY 14u
#define ERROR_WRITE_FAULT 29u
#define ERROR_READ_FAULT 30u
#define ERROR_HANDLE_DISK_FULL 39u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_FILE_EXISTS 80u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_DISK_FULL 112u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_PROC_NOT_FOUND 127u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_NO_DATA 232u
#define ERROR_MORE_DATA 234u
#define ERROR_NOT_FOUND 1168u
#define ERROR_NONE_MAPPED 1332u
#define ERROR_INVALID_SID 1337u
#define ERROR_INTERNAL_ERROR 1359u
#define ERROR_INVALID_OPERATION 4317u
#define NO_ERROR 0u
#define ERROR_MR_MID_NOT_FOUND 317u

// The calling thread's last error. It is one value per thread for the whole process: the
// program and the libraries that stand in for system DLLs share it through this layer.
DWORD GetLastError();
void SetLastError(DWORD p_dwErrCode);
// The socket library's last error, which is the thread's last error.
int WSAGetLastError();
void WSASetLastError(int p_iError);
// Maps a POSIX errno value to the nearest Windows error code.
DWORD platformErrorFromErrno(int p_iErrno);

DWORD GetCurrentProcessId();
BOOL GetUserNameW(LPWSTR p_pBuffer, LPDWORD p_pcbBuffer);

// Processes: a process handle holds what it can answer about the process as it was when opened.
#define PROCESS_VM_READ 0x0010u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
HANDLE OpenProcess(DWORD p_dwDesiredAccess, BOOL p_bInheritHandle, DWORD p_dwProcessId);
BOOL CloseHandle(HANDLE p_hObject);

// Security: a process's token carries its effective user and its session. Users map to
// identifiers of the form S-1-22-1-<uid>, looked up in the passwd database.
#define TOKEN_QUERY 0x0008u
#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15
typedef struct _SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;
typedef struct _SID {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    DWORD SubAuthority[1];
} SID;
typedef void *PSID;
typedef struct _TOKEN_OWNER {
    PSID Owner;
} TOKEN_OWNER, *PTOKEN_OWNER;
typedef enum _TOKEN_INFORMATION_CLASS {
    TokenUser = 1,
    TokenGroups,
    TokenPrivileges,
    TokenOwner,
    TokenPrimaryGroup,
    TokenDefaultDacl,
    TokenSource,
    TokenType,
    TokenImpersonationLevel,
    TokenStatistics,
    TokenRestrictedSids,
    TokenSessionId
} TOKEN_INFORMATION_CLASS;
typedef enum _SID_NAME_USE {
    SidTypeUser = 1,
    SidTypeGroup,
    SidTypeDomain,
    SidTypeAlias,
    SidTypeWellKnownGroup,
    SidTypeDeletedAccount,
    SidTypeInvalid,
    SidTypeUnknown,
    SidTypeComputer,
    SidTypeLabel
} SID_NAME_USE, *PSID_NAME_USE;
BOOL OpenProcessToken(HANDLE p_hProcess, DWORD p_dwDesiredAccess, PHANDLE p_phToken);
BOOL GetTokenInformation(HANDLE p_hToken, TOKEN_INFORMATION_CLASS p_tokenInformationClass,
                         LPVOID p_pTokenInformation, DWORD p_dwTokenInformationLength, PDWORD p_pdwReturnLength);
BOOL LookupAccountSidA(LPCSTR p_pSystemName, PSID p_pSid, LPSTR p_pName, LPDWORD p_pcchName,
                       LPSTR p_pReferencedDomainName, LPDWORD p_pcchReferencedDomainName, PSID_NAME_USE p_peUse);

// IP helper: the IPv4 TCP connection table with the owning processes. Addresses and ports are in
// network byte order, each port in the low 16 bits of its DWORD.
typedef enum {
    MIB_TCP_STATE_CLOSED = 1,
    MIB_TCP_STATE_LISTEN = 2,
    MIB_TCP_STATE_SYN_SENT = 3,
    MIB_TCP_STATE_SYN_RCVD = 4,
    MIB_TCP_STATE_ESTAB = 5,
    MIB_TCP_STATE_FIN_WAIT1 = 6,
    MIB_TCP_STATE_FIN_WAIT2 = 7,
    MIB_TCP_STATE_CLOSE_WAIT = 8,
    MIB_TCP_STATE_CLOSING = 9,
    MIB_TCP_STATE_LAST_ACK = 10,
    MIB_TCP_STATE_TIME_WAIT = 11,
    MIB_TCP_STATE_DELETE_TCB = 12
} MIB_TCP_STATE;
typedef enum {
    TcpConnectionOffloadStateInHost,
    TcpConnectionOffloadStateOffloading,
    TcpConnectionOffloadStateOffloaded,
    TcpConnectionOffloadStateUploading,
    TcpConnectionOffloadStateMax
} TCP_CONNECTION_OFFLOAD_STATE;
typedef struct _MIB_TCPROW2 {
    DWORD dwState;
    DWORD dwLocalAddr;
    DWORD dwLocalPort;
    DWORD dwRemoteAddr;
    DWORD dwRemotePort;
    DWORD dwOwningPid;
    TCP_CONNECTION_OFFLOAD_STATE dwOffloadState;
} MIB_TCPROW2, *PMIB_TCPROW2;
#define ANY_SIZE 1
typedef struct _MIB_TCPTABLE2 {
    DWORD dwNumEntries;
    MIB_TCPROW2 table[ANY_SIZE];
} MIB_TCPTABLE2, *PMIB_TCPTABLE2;
ULONG GetTcpTable2(PMIB_TCPTABLE2 p_pTcpTable, PULONG p_pSizePointer, BOOL p_bOrder);

// Local memory
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
HLOCAL LocalAlloc(unsigned p_uFlags, SIZE_T p_uBytes);
HLOCAL LocalFree(HLOCAL p_hMem);

// Messages
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define LANG_USER_DEFAULT 0x0400u
// With FORMAT_MESSAGE_FROM_HMODULE the message is looked up in the module's table first
// (p_pSource is the module), then, with FORMAT_MESSAGE_FROM_SYSTEM, among the system's messages.
DWORD FormatMessageW(DWORD p_dwFlags, LPCVOID p_pSource, DWORD p_dwMessageId, DWORD p_dwLanguageId,
                     LPWSTR p_pBuffer, DWORD p_nSize, void *p_pArguments);
DWORD FormatMessageA(DWORD p_dwFlags, LPCVOID p_pSource, DWORD p_dwMessageId, DWORD p_dwLanguageId,
                     LPSTR p_pBuffer, DWORD p_nSize, void *p_pArguments);

// System and process information
typedef struct _SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;
#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_ARM 5
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_ARM64 12
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xffff
void GetSystemInfo(LPSYSTEM_INFO p_pSystemInfo);
void GetNativeSystemInfo(LPSYSTEM_INFO p_pSystemInfo);

typedef struct _MEMORYSTATUSEX {
    DWORD dwLength;
    DWORD dwMemoryLoad;
    DWORDLONG ullTotalPhys;
    DWORDLONG ullAvailPhys;
    DWORDLONG ullTotalPageFile;
    DWORDLONG ullAvailPageFile;
    DWORDLONG ullTotalVirtual;
    DWORDLONG ullAvailVirtual;
    DWORDLONG ullAvailExtendedVirtual;
} MEMORYSTATUSEX, *LPMEMORYSTATUSEX;
BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX p_pBuffer);

typedef struct _PROCESS_MEMORY_COUNTERS {
    DWORD cb;
    DWORD PageFaultCount;
    SIZE_T PeakWorkingSetSize;
    SIZE_T WorkingSetSize;
    SIZE_T QuotaPeakPagedPoolUsage;
    SIZE_T QuotaPagedPoolUsage;
    SIZE_T QuotaPeakNonPagedPoolUsage;
    SIZE_T QuotaNonPagedPoolUsage;
    SIZE_T PagefileUsage;
    SIZE_T PeakPagefileUsage;
} PROCESS_MEMORY_COUNTERS, *PPROCESS_MEMORY_COUNTERS;
HANDLE GetCurrentProcess();
BOOL GetProcessMemoryInfo(HANDLE p_hProcess, PPROCESS_MEMORY_COUNTERS p_pCounters, DWORD p_cb);

// Device contexts: the screen has no device here; it reports the standard 96 dots per inch.
typedef struct PlatformDeviceContext *HDC;
typedef void *HWND;
#define LOGPIXELSX 88
#define LOGPIXELSY 90
HDC GetDC(HWND p_hWnd);
int ReleaseDC(HWND p_hWnd, HDC p_hDC);
int GetDeviceCaps(HDC p_hDC, int p_iIndex);

// Modules: the libraries of this layer are built in and found by their Windows names
// ("kernel32.dll", "psapi", ...; case-insensitive, ".dll" optional). "wininet" holds only the
// message table of the Internet error codes (12001 and up), for FormatMessage.
#define DONT_RESOLVE_DLL_REFERENCES 0x00000001u
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u
HMODULE LoadLibraryA(LPCSTR p_pLibFileName);
HMODULE LoadLibraryW(LPCWSTR p_pLibFileName);
HMODULE LoadLibraryExA(LPCSTR p_pLibFileName, HANDLE p_hFile, DWORD p_dwFlags);
HMODULE LoadLibraryExW(LPCWSTR p_pLibFileName, HANDLE p_hFile, DWORD p_dwFlags);
FARPROC GetProcAddress(HMODULE p_hModule, LPCSTR p_pProcName);
BOOL FreeLibrary(HMODULE p_hModule);

#endif
