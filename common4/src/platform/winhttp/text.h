#ifndef COMMON4_PLATFORM_WINHTTP_TEXT_H
#define COMMON4_PLATFORM_WINHTTP_TEXT_H

// Text conversions of the HTTP library: its interface speaks UTF-16, curl and HTTP speak bytes.

#include "../windows.h"

#include <string>
#include <vector>

namespace winhttp {

// A zero-terminated UTF-16 text, or of the given length (in units) when it is not (DWORD)-1.
std::u16string wideText(LPCWSTR p_pText, DWORD p_dwLength = DWORD(-1));
std::string toUtf8(const std::u16string &p_text);
// UTF-8 when the bytes are valid UTF-8, else one unit per byte (ISO-8859-1).
std::u16string fromBytes(const std::string &p_bytes);
// One byte per unit; false when a unit is above 0xFF.
bool toLatin1(const std::u16string &p_text, std::string *p_pBytes);

bool equalsIgnoreCase(const std::string &p_a, const std::string &p_b);
std::string lowerCase(std::string p_text);
std::string trimmed(const std::string &p_text);
bool hasControlCharacter(const std::string &p_text);
// The lines of a text, split at LF, each without a CR before it.
std::vector<std::string> splitLines(const std::string &p_text);

} // namespace winhttp

#endif
