// Processor, memory and screen information.

#include "windows.h"

#include <cstdio>
#include <cstring>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace {

// Chosen at compile time from the target's predefined macros, so the result names the architecture
// the binary was built for; a target not listed reports PROCESSOR_ARCHITECTURE_UNKNOWN.
WORD processorArchitecture()
{
#if defined(__x86_64__)
    return PROCESSOR_ARCHITECTURE_AMD64;
#elif defined(__i386__)
    return PROCESSOR_ARCHITECTURE_INTEL;
#elif defined(__aarch64__)
    return PROCESSOR_ARCHITECTURE_ARM64;
#elif defined(__arm__)
    return PROCESSOR_ARCHITECTURE_ARM;
#else
    return PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
}

// Reads one "Name:   value kB" line of /proc/self/status, in bytes.
SIZE_T statusValue(const char *p_pName)
{
    // The file is opened and closed on every call, so each value costs one pass over it; if it
    // cannot be opened the value is 0.
    FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return 0;
    char line[256];
    SIZE_T value = 0;
    const size_t nameLength = std::strlen(p_pName);
    while (std::fgets(line, sizeof line, status)) {
        // The colon check stops a name from matching a longer one that starts with it: "Vm" does
        // not match the line "VmRSS:".
        if (std::strncmp(line, p_pName, nameLength) == 0 && line[nameLength] == ':') {
            unsigned long long kilobytes = 0;
            // sscanf skips the spaces after the colon, so "VmRSS:    1234 kB" gives 1234 * 1024 =
            // 1263616 bytes; a line without a number leaves 0, and the search stops at the first
            // matching line either way.
            if (std::sscanf(line + nameLength + 1, "%llu", &kilobytes) == 1)
                value = SIZE_T(kilobytes * 1024);
            break;
        }
    }
    std::fclose(status);
    return value;
}


} // namespace

struct PlatformDeviceContext {
};

void GetSystemInfo(LPSYSTEM_INFO p_pSystemInfo)
{
    // Zeroing leaves the address range, processor type, level and revision at 0, since none of
    // them is filled in below.
    std::memset(p_pSystemInfo, 0, sizeof *p_pSystemInfo);
    const long pageSize = sysconf(_SC_PAGESIZE);
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    p_pSystemInfo->wProcessorArchitecture = processorArchitecture();
    // Falls back to 4096-byte pages and one processor when sysconf fails or returns 0.
    p_pSystemInfo->dwPageSize = DWORD(pageSize > 0 ? pageSize : 4096);
    p_pSystemInfo->dwNumberOfProcessors = DWORD(processors > 0 ? processors : 1);
    // One bit per online processor, so 4 processors give binary 1111 = 15; from 64 processors on
    // all bits are set instead, so the shift count never reaches 64.
    p_pSystemInfo->dwActiveProcessorMask =
            p_pSystemInfo->dwNumberOfProcessors >= 64 ? ~DWORD_PTR(0)
                                                      : (DWORD_PTR(1) << p_pSystemInfo->dwNumberOfProcessors) - 1;
    // A fixed 64 KiB, not queried from the system.
    p_pSystemInfo->dwAllocationGranularity = 65536;
}

void GetNativeSystemInfo(LPSYSTEM_INFO p_pSystemInfo)
{
    GetSystemInfo(p_pSystemInfo);
}

BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX p_pBuffer)
{
    // As with the Windows call, the caller must set dwLength to sizeof(MEMORYSTATUSEX) before
    // calling.
    if (!p_pBuffer || p_pBuffer->dwLength != sizeof(MEMORYSTATUSEX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    // sysinfo counts memory in units of mem_unit bytes, and a unit of 0 is treated as 1: totalram
    // 2097152 with mem_unit 4096 gives 8 GiB.
    const DWORDLONG unit = info.mem_unit ? info.mem_unit : 1;
    p_pBuffer->ullTotalPhys = DWORDLONG(info.totalram) * unit;
    // Buffer memory is counted as available together with free memory.
    p_pBuffer->ullAvailPhys = DWORDLONG(info.freeram + info.bufferram) * unit;
    // The page file is modelled as RAM plus swap, and the virtual totals below repeat those two
    // values.
    p_pBuffer->ullTotalPageFile = DWORDLONG(info.totalram + info.totalswap) * unit;
    p_pBuffer->ullAvailPageFile = DWORDLONG(info.freeram + info.freeswap) * unit;
    p_pBuffer->ullTotalVirtual = p_pBuffer->ullTotalPageFile;
    p_pBuffer->ullAvailVirtual = p_pBuffer->ullAvailPageFile;
    p_pBuffer->ullAvailExtendedVirtual = 0;
    // The share of physical memory in use, truncated: 8 GiB total with 2 GiB available gives 100 -
    // 25 = 75; a zero total gives 0 instead of dividing by zero.
    p_pBuffer->dwMemoryLoad = p_pBuffer->ullTotalPhys
            ? DWORD(100 - p_pBuffer->ullAvailPhys * 100 / p_pBuffer->ullTotalPhys)
            : 0;
    return TRUE;
}

HANDLE GetCurrentProcess()
{
    return INVALID_HANDLE_VALUE;   // the pseudo handle of the calling process
}

BOOL GetProcessMemoryInfo(HANDLE p_hProcess, PPROCESS_MEMORY_COUNTERS p_pCounters, DWORD p_cb)
{
    // Only the calling process can be queried, and p_cb must be at least the size of the structure
    // that is written.
    if (p_hProcess != GetCurrentProcess() || !p_pCounters || p_cb < sizeof(PROCESS_MEMORY_COUNTERS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::memset(p_pCounters, 0, sizeof *p_pCounters);
    p_pCounters->cb = sizeof(PROCESS_MEMORY_COUNTERS);
    // Each value is a separate read of /proc/self/status: resident set as working set, its
    // high-water mark as peak, data segment size as page file usage and peak virtual size as its
    // peak.
    p_pCounters->WorkingSetSize = statusValue("VmRSS");
    p_pCounters->PeakWorkingSetSize = statusValue("VmHWM");
    p_pCounters->PagefileUsage = statusValue("VmData");
    p_pCounters->PeakPagefileUsage = statusValue("VmPeak");
    return TRUE;
}

HDC GetDC(HWND p_hWnd)
{
    // One static context stands for the screen, so every successful call returns the same pointer
    // and ReleaseDC has nothing to free.
    static PlatformDeviceContext s_screenContext;
    // Only the screen, a null window, is supported; any window handle fails with
    // ERROR_INVALID_HANDLE.
    if (p_hWnd) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return &s_screenContext;
}

int ReleaseDC(HWND, HDC p_hDC)
{
    // Nothing is released; the result is 1 for any non-null context and 0 for null.
    return p_hDC ? 1 : 0;
}

int GetDeviceCaps(HDC p_hDC, int p_iIndex)
{
    if (!p_hDC)
        return 0;
    // Any non-null context reports 96 on both axes and 0 for every other index.
    return (p_iIndex == LOGPIXELSX || p_iIndex == LOGPIXELSY) ? 96 : 0;
}
