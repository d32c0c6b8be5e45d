#ifndef COMMON4_PLATFORM_WINHTTP_TRACE_H
#define COMMON4_PLATFORM_WINHTTP_TRACE_H

// The call trace and the fault switch of the HTTP library, both for tests and both off unless
// their environment variable is set:
//   LIBWINHTTP_TRACE=<file>   appends one line per call: number, name, arguments, result and,
//                             for a failed call, its last error. Passwords and the values of
//                             credential header fields are written as ******.
//   LIBWINHTTP_FAULT=<entry>[,<entry>...]   makes calls fail. An entry is <call>:<code>, where
//                             <call> is N (the Nth call of any function), Name (the first call of
//                             that function) or Name#N (its Nth call), counted from the moment the
//                             variable took its present value; the call then returns its failure
//                             value with <code> as the last error, without doing anything.
//                             "WinHttpQueryDataAvailable...:available=<bytes>" instead makes that
//                             call succeed and report the given count.

#include "../winhttp.h"

#include <string>

namespace winhttp {

// One call of an entry point.
class ApiCall
{
public:
    explicit ApiCall(const char *p_pName);

    bool tracing() const { return m_bTracing; }
    // True when the fault switch makes this call fail; the last error is then set.
    bool faulted() const;
    // True when the fault switch gives this call a count to report.
    bool reportsAvailable(DWORD *p_pdwBytes) const;
    // Writes the trace line (when tracing): the arguments as p_arguments() gives them, the result
    // and, when p_bFailed, the thread's last error. The arguments are formatted only when needed.
    template <typename Arguments>
    void trace(Arguments p_arguments, const std::string &p_result, bool p_bFailed) const
    {
        if (m_bTracing)
            writeTrace(p_arguments(), p_result, p_bFailed);
    }

private:
    void writeTrace(const std::string &p_arguments, const std::string &p_result, bool p_bFailed) const;

    enum class Fault { None, Fail, Available };
    const char *m_pName;
    unsigned long m_iNumber = 0;
    bool m_bTracing = false;
    Fault m_fault = Fault::None;
    DWORD m_dwValue = 0;
};

// Argument texts for the trace.
std::string traceText(LPCWSTR p_pText, DWORD p_dwLength = DWORD(-1));
std::string traceHeaderText(LPCWSTR p_pText, DWORD p_dwLength);
std::string traceHex(DWORD p_dwValue);
std::string traceHandle(HINTERNET p_handle);
std::string tracePointer(const void *p_pointer);
std::string traceBool(BOOL p_bValue);
std::string traceNumber(unsigned long long p_iValue);
std::string traceOut(const DWORD *p_pdwValue);

} // namespace winhttp

#endif
