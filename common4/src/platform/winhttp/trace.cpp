/*
 * Implements the call trace and fault switch declared in trace.h. All state lives in one
 * never-destroyed SwitchState behind a mutex. Each ApiCall constructor re-reads both environment
 * variables, reopens the trace file or re-parses the fault list when a value has changed, numbers
 * the call and picks the fault entry it matches. An entry point then asks faulted() or
 * reportsAvailable() and ends with trace(), whose arguments the trace* helpers format, masking
 * credential header values.
 */
#include "trace.h"

#include "text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace winhttp {

namespace {

struct FaultEntry
{
    // Zero never matches, because the call counter starts at one; named entries leave it at zero.
    unsigned long number = 0; // the Nth call of any function, when no name is given
    std::string name;
    // Used only with a name; it stays 1 unless the entry is written as Name#N.
    unsigned long occurrence = 1;
    bool available = false;
    DWORD value = 0;
    // Each entry fires at most once per value of the fault variable.
    bool fired = false;
};

// What the environment asked for, re-read at every call so that a test can change it.
struct SwitchState
{
    std::mutex mutex;
    std::string traceSetting;
    FILE *traceFile = nullptr;
    unsigned long callNumber = 0;

    std::string faultSetting;
    std::vector<FaultEntry> faults;
    // Counted only while the fault list is non-empty, and reset together with it, so N counts from
    // the moment the variable took its value.
    unsigned long callsSinceFaultSet = 0;
    std::map<std::string, unsigned long> namedCallsSinceFaultSet;
};

SwitchState &state()
{
    // Never deleted, so entry points called during static destruction still find the state.
    static SwitchState *s_pState = new SwitchState; // lives as long as the library
    return *s_pState;
}

std::string environment(const char *p_pName)
{
    const char *value = std::getenv(p_pName);
    return value ? std::string(value) : std::string();
}

bool parseNumber(const std::string &p_text, unsigned long *p_piValue)
{
    // Only plain decimal digits are accepted; an entry with a sign, space or hex digit is ignored.
    if (p_text.empty() || p_text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *p_piValue = std::strtoul(p_text.c_str(), nullptr, 10);
    return true;
}

// "<call>:<code>" or "<call>:available=<bytes>"; entries that do not parse are ignored.
std::vector<FaultEntry> parseFaults(const std::string &p_setting)
{
    std::vector<FaultEntry> entries;
    size_t start = 0;
    // "<=" lets the text after the last comma be read; an empty setting or a trailing comma yields
    // an empty item, which has no colon and is skipped.
    while (start <= p_setting.size()) {
        size_t end = p_setting.find(',', start);
        if (end == std::string::npos)
            end = p_setting.size();
        const std::string item = trimmed(p_setting.substr(start, end - start));
        start = end + 1;
        const size_t colon = item.find(':');
        if (colon == std::string::npos)
            continue;
        FaultEntry entry;
        const std::string call = item.substr(0, colon);
        std::string action = item.substr(colon + 1);
        // A purely numeric call part counts calls of every function; otherwise it is a name.
        // "WinHttpReadData#2:5" fails the second WinHttpReadData with last error 5, and "3:5"
        // fails the third call of any function.
        if (!parseNumber(call, &entry.number)) {
            const size_t hash = call.find('#');
            entry.name = call.substr(0, hash);
            if (hash != std::string::npos && !parseNumber(call.substr(hash + 1), &entry.occurrence))
                continue;
        }
        const std::string availablePrefix = "available=";
        // "WinHttpQueryDataAvailable:available=10" makes that call report 10 bytes instead of
        // failing.
        if (action.compare(0, availablePrefix.size(), availablePrefix) == 0) {
            entry.available = true;
            action = action.substr(availablePrefix.size());
        }
        unsigned long value = 0;
        if (!parseNumber(action, &value))
            continue;
        entry.value = DWORD(value);
        entries.push_back(entry);
    }
    return entries;
}

void openTrace(SwitchState &p_state)
{
    const std::string setting = environment("LIBWINHTTP_TRACE");
    // The file is reopened only when the variable changes; a failed open leaves tracing off until
    // the value changes again.
    if (setting == p_state.traceSetting)
        return;
    if (p_state.traceFile)
        std::fclose(p_state.traceFile);
    p_state.traceFile = nullptr;
    p_state.traceSetting = setting;
    if (!setting.empty())
        p_state.traceFile = std::fopen(setting.c_str(), "a");
}

void writeTraceLine(SwitchState &p_state, const std::string &p_line)
{
    if (!p_state.traceFile)
        return;
    std::fwrite(p_line.data(), 1, p_line.size(), p_state.traceFile);
    // Flushed after each line, so the file holds every line written even if the process ends
    // abruptly.
    std::fflush(p_state.traceFile);
}

// Marks when the library is loaded, so that a test can tell whether a program loaded it at all.
__attribute__((constructor)) void traceLoad()
{
    SwitchState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    openTrace(s);
    // Numbered #0 because call numbers start at 1.
    writeTraceLine(s, "#0 loaded\n");
}

} // namespace

ApiCall::ApiCall(const char *p_pName) : m_pName(p_pName)
{
    SwitchState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    openTrace(s);
    m_bTracing = s.traceFile != nullptr;
    m_iNumber = ++s.callNumber;

    const std::string setting = environment("LIBWINHTTP_FAULT");
    // A new value re-parses the list, which also clears every fired flag, and restarts both
    // counters.
    if (setting != s.faultSetting) {
        s.faultSetting = setting;
        s.faults = parseFaults(setting);
        s.callsSinceFaultSet = 0;
        s.namedCallsSinceFaultSet.clear();
    }
    if (s.faults.empty())
        return;
    const unsigned long callNumber = ++s.callsSinceFaultSet;
    // Each name has its own count, so Name#2 means the second call of that function whatever other
    // calls ran between.
    const unsigned long namedNumber = ++s.namedCallsSinceFaultSet[p_pName];
    for (FaultEntry &entry : s.faults) {
        const bool bMatch = entry.name.empty() ? entry.number == callNumber
                                               : entry.name == p_pName && entry.occurrence == namedNumber;
        if (!bMatch || entry.fired)
            continue;
        entry.fired = true;
        m_fault = entry.available ? Fault::Available : Fault::Fail;
        m_dwValue = entry.value;
        // Only the first unfired matching entry applies; any other entry for the same call never
        // fires, since the counters move on.
        break;
    }
}

bool ApiCall::faulted() const
{
    if (m_fault != Fault::Fail)
        return false;
    // The last error is set here, so the entry point only has to return its failure value.
    SetLastError(m_dwValue);
    return true;
}

bool ApiCall::reportsAvailable(DWORD *p_pdwBytes) const
{
    if (m_fault != Fault::Available)
        return false;
    *p_pdwBytes = m_dwValue;
    return true;
}

void ApiCall::writeTrace(const std::string &p_arguments, const std::string &p_result, bool p_bFailed) const
{
    std::string line = "#" + std::to_string(m_iNumber) + " " + m_pName + "(" + p_arguments + ") = " + p_result;
    if (p_bFailed)
        line += " error " + std::to_string(GetLastError());
    if (m_fault != Fault::None)
        line += " [fault]";
    line += "\n";
    SwitchState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    writeTraceLine(s, line);
}

namespace {

std::string quoted(const std::string &p_bytes)
{
    std::string text = "\"";
    for (const char c : p_bytes) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // CR, LF, quote and backslash get C-style escapes, other control bytes \xNN (tab becomes
        // \x09), and bytes from 0x80 up pass through unchanged.
        if (c == '\r') {
            text += "\\r";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '"' || c == '\\') {
            text += '\\';
            text += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
            text += escaped;
        } else {
            text += c;
        }
    }
    return text + "\"";
}

bool isCredentialField(const std::string &p_line)
{
    const size_t colon = p_line.find(':');
    if (colon == std::string::npos)
        return false;
    const std::string name = lowerCase(trimmed(p_line.substr(0, colon)));
    // Names are compared trimmed and lower-cased, so " COOKIE :" is masked as well.
    return name == "authorization" || name == "proxy-authorization" || name == "cookie";
}

} // namespace

std::string traceText(LPCWSTR p_pText, DWORD p_dwLength)
{
    if (!p_pText)
        return "NULL";
    return quoted(toUtf8(wideText(p_pText, p_dwLength)));
}

std::string traceHeaderText(LPCWSTR p_pText, DWORD p_dwLength)
{
    if (!p_pText)
        return "NULL";
    const std::string text = toUtf8(wideText(p_pText, p_dwLength));
    std::string masked;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // Each line keeps its LF, so the masked text has the same line endings.
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        if (isCredentialField(line)) {
            const size_t colon = line.find(':');
            const size_t lineEnd = line.find_first_of("\r\n");
            // "Authorization: Basic abc\r\n" becomes "Authorization: ******\r\n"; lines without a
            // colon pass unchanged.
            line = line.substr(0, colon + 1) + " ******" + (lineEnd == std::string::npos ? "" : line.substr(lineEnd));
        }
        masked += line;
        start = end;
    }
    return quoted(masked);
}

std::string traceHex(DWORD p_dwValue)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", p_dwValue);
    return text;
}

std::string traceHandle(HINTERNET p_handle)
{
    // Checked first because "%#llx" prints zero without the 0x prefix.
    if (!p_handle)
        return "NULL";
    char text[32];
    std::snprintf(text, sizeof(text), "%#llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p_handle)));
    return text;
}

std::string tracePointer(const void *p_pointer)
{
    // Only whether a buffer was given is traced, never its content.
    return p_pointer ? "ptr" : "NULL";
}

std::string traceBool(BOOL p_bValue)
{
    return p_bValue ? "TRUE" : "FALSE";
}

std::string traceNumber(unsigned long long p_iValue)
{
    return std::to_string(p_iValue);
}

std::string traceOut(const DWORD *p_pdwValue)
{
    // The pointed-to value in brackets, such as "[42]", so in/out counts appear in the trace.
    return p_pdwValue ? "[" + std::to_string(*p_pdwValue) + "]" : "NULL";
}

} // namespace winhttp
