/*
 * Converts between the UTF-16 text of the library's interface and the byte strings of curl and
 * HTTP, and supplies small byte-string helpers for header handling. Writing UTF-8 never fails,
 * since lone surrogates become U+FFFD. Reading bytes tries strict UTF-8 first and falls back to
 * one unit per byte.
 */
#include "text.h"

#include <cctype>

namespace winhttp {

std::u16string wideText(LPCWSTR p_pText, DWORD p_dwLength)
{
    // A null pointer gives empty text whatever the length, so callers may pass null with any
    // length.
    if (!p_pText)
        return std::u16string();
    // (DWORD)-1 means read up to the terminating zero unit; any other value takes exactly that
    // many units, embedded zeros included.
    if (p_dwLength == DWORD(-1))
        return std::u16string(p_pText);
    return std::u16string(p_pText, p_dwLength);
}

std::string toUtf8(const std::u16string &p_text)
{
    std::string bytes;
    bytes.reserve(p_text.size());
    for (size_t i = 0; i < p_text.size(); ++i) {
        char32_t code = p_text[i];
        const bool bHigh = code >= 0xD800 && code <= 0xDBFF;
        // A high surrogate followed by a low one forms one code point: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600, and the low unit is skipped.
        if (bHigh && i + 1 < p_text.size() && p_text[i + 1] >= 0xDC00 && p_text[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (p_text[i + 1] - 0xDC00);
            ++i;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD; // a lone surrogate
        }
        // Encodes by range: below 0x80 one byte, below 0x800 two, below 0x10000 three, else four;
        // U+00E9 becomes C3 A9.
        if (code < 0x80) {
            bytes.push_back(char(code));
        } else if (code < 0x800) {
            bytes.push_back(char(0xC0 | (code >> 6)));
            bytes.push_back(char(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            bytes.push_back(char(0xE0 | (code >> 12)));
            bytes.push_back(char(0x80 | ((code >> 6) & 0x3F)));
            bytes.push_back(char(0x80 | (code & 0x3F)));
        } else {
            bytes.push_back(char(0xF0 | (code >> 18)));
            bytes.push_back(char(0x80 | ((code >> 12) & 0x3F)));
            bytes.push_back(char(0x80 | ((code >> 6) & 0x3F)));
            bytes.push_back(char(0x80 | (code & 0x3F)));
        }
    }
    return bytes;
}

namespace {

// Decodes strict UTF-8; false on any malformed, overlong or surrogate sequence.
bool decodeUtf8(const std::string &p_bytes, std::u16string *p_pText)
{
    std::u16string text;
    text.reserve(p_bytes.size());
    for (size_t i = 0; i < p_bytes.size();) {
        const unsigned char lead = static_cast<unsigned char>(p_bytes[i]);
        int extra = 0;
        char32_t code = 0;
        if (lead < 0x80) {
            code = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            code = lead & 0x07;
        } else {
            return false;
        }
        // The whole sequence must fit before the end; a truncated tail makes the entire text
        // invalid.
        if (extra && i + size_t(extra) >= p_bytes.size())
            return false;
        for (int k = 1; k <= extra; ++k) {
            const unsigned char next = static_cast<unsigned char>(p_bytes[i + size_t(k)]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Two-byte overlongs are already excluded by the lead check, so only three- and four-byte
        // forms are tested; E0 80 80 decodes to 0 and fails here.
        const bool bOverlong = (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000);
        if (bOverlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        if (code >= 0x10000) {
            code -= 0x10000;
            text.push_back(char16_t(0xD800 + (code >> 10)));
            text.push_back(char16_t(0xDC00 + (code & 0x3FF)));
        } else {
            text.push_back(char16_t(code));
        }
        i += size_t(extra) + 1;
    }
    *p_pText = text;
    return true;
}

} // namespace

std::u16string fromBytes(const std::string &p_bytes)
{
    std::u16string text;
    // Text that is not entirely valid UTF-8 is read as Latin-1: a lone byte E9 becomes U+00E9
    // instead of an error.
    if (decodeUtf8(p_bytes, &text))
        return text;
    text.clear();
    for (const char c : p_bytes)
        text.push_back(char16_t(static_cast<unsigned char>(c)));
    return text;
}

bool toLatin1(const std::u16string &p_text, std::string *p_pBytes)
{
    std::string bytes;
    bytes.reserve(p_text.size());
    for (const char16_t unit : p_text) {
        // One unit above 0xFF fails the whole conversion and leaves the output untouched.
        if (unit > 0xFF)
            return false;
        bytes.push_back(char(unit));
    }
    *p_pBytes = bytes;
    return true;
}

bool equalsIgnoreCase(const std::string &p_a, const std::string &p_b)
{
    if (p_a.size() != p_b.size())
        return false;
    for (size_t i = 0; i < p_a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(p_a[i])) != std::tolower(static_cast<unsigned char>(p_b[i])))
            return false;
    }
    return true;
}

std::string lowerCase(std::string p_text)
{
    for (char &c : p_text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return p_text;
}

std::string trimmed(const std::string &p_text)
{
    // Leading and trailing space, tab, CR and LF are removed: "  a b \r\n" gives "a b", and
    // all-whitespace text gives empty.
    const size_t first = p_text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    const size_t last = p_text.find_last_not_of(" \t\r\n");
    return p_text.substr(first, last - first + 1);
}

bool hasControlCharacter(const std::string &p_text)
{
    for (const char c : p_text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // Tab is allowed; every other byte below 0x20, and DEL, counts as a control character.
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
            return true;
    }
    return false;
}

std::vector<std::string> splitLines(const std::string &p_text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // "a\r\nb\n" gives "a" and "b" with no empty last line, "a\n\nb" keeps the empty middle line,
    // and empty text gives no lines.
    while (start < p_text.size()) {
        size_t end = p_text.find('\n', start);
        if (end == std::string::npos)
            end = p_text.size();
        std::string line = p_text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

} // namespace winhttp
