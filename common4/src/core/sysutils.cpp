/*
 * Resolves optional Windows functions by name into a shared table at run time, and provides small
 * helpers. The helpers build a report of the thread's last system error with the system's text for
 * it, read whole files while flagging short reads, and map accented Latin letters to ASCII one
 * UTF-16 unit at a time. formatLastError resolves the table itself, so callers need no set-up
 * call. A table entry stays null when its library or symbol is missing, and users must check it
 * before calling.
 */
#include "sysutils.h"

#include "platform/windows.h"

#include <QDebug>
#include <QFile>

namespace {

typedef DWORD (*FormatMessageWFunction)(DWORD, LPCVOID, DWORD, DWORD, LPWSTR, DWORD, void *);

struct SystemFunction {
    const char *name;
    FARPROC proc;
};

// The optional system functions, in the order they are resolved.
enum SystemFunctionIndex {
    FnGetProcessMemoryInfo,
    FnFormatMessageW,
    FnFormatMessageA,
    FnGetSystemInfo,
    FnGetNativeSystemInfo,
    FnGlobalMemoryStatusEx,
    FnGetDeviceCaps,
    FnGetDC,
    FnReleaseDC,
    FnCount
};

// Entries must stay in the order of SystemFunctionIndex, since that index selects them.
SystemFunction s_systemFunctions[FnCount] = {
    { "GetProcessMemoryInfo", nullptr }, { "FormatMessageW", nullptr }, { "FormatMessageA", nullptr },
    { "GetSystemInfo", nullptr },        { "GetNativeSystemInfo", nullptr }, { "GlobalMemoryStatusEx", nullptr },
    { "GetDeviceCaps", nullptr },        { "GetDC", nullptr },         { "ReleaseDC", nullptr },
};

// p_iFirst and p_iLast are inclusive indices. The library is loaded only while an entry in the
// range is still null and is never freed, so the resolved pointers stay valid.
void resolveFrom(const char *p_pLibrary, int p_iFirst, int p_iLast)
{
    bool bMissing = false;
    for (int i = p_iFirst; i <= p_iLast; ++i)
        bMissing = bMissing || !s_systemFunctions[i].proc;
    if (!bMissing)
        return;
    HMODULE module = LoadLibraryA(p_pLibrary);
    for (int i = p_iFirst; i <= p_iLast; ++i) {
        SystemFunction &function = s_systemFunctions[i];
        if (function.proc)
            continue;
        // A missing symbol or library leaves the entry null; the next resolve call tries it again.
        function.proc = module ? GetProcAddress(module, function.name) : nullptr;
        if (!function.proc)
            qWarning() << "Failed to resolve symbol" << function.name;
    }
}

// Each group: the base letter, then the letters that become it.
const char16_t *const s_letterGroups[] = {
    u"A\u00C0\u00C1\u00C2\u00C3\u00C4\u00C5\u00C6\u0100\u0102\u0104",
    u"C\u00C7\u0106\u0108\u010A\u010C",
    u"D\u010E\u0110",
    u"E\u00C8\u00C9\u00CA\u00CB\u0112\u0114\u0116\u0118\u011A",
    u"G\u011C\u011E\u0120\u0122",
    u"H\u0124\u0126",
    u"I\u00CC\u00CD\u00CE\u00CF\u0128\u012A\u012C\u012E\u0130",
    u"J\u0134",
    u"K\u0136",
    u"L\u0139\u013B\u013D\u013F\u0141",
    u"N\u00D1\u0143\u0145\u0147\u014A",
    u"O\u00D2\u00D3\u00D4\u00D5\u00D6\u00D8\u014C\u014E\u0150\u0152",
    u"R\u0154\u0156\u0158",
    u"S\u015A\u015C\u015E\u0160",
    u"T\u0162\u0164\u0166",
    u"U\u00D9\u00DA\u00DB\u00DC\u0168\u016A\u016C\u016E\u0170\u0172",
    u"W\u0174",
    u"Y\u00DD\u0176\u0178",
    u"Z\u0179\u017B\u017D",
    u"a\u00E0\u00E1\u00E2\u00E3\u00E4\u00E5\u00E6\u0101\u0103\u0105",
    u"c\u00E7\u0107\u0109\u010B\u010D",
    u"d\u010F\u0111",
    u"e\u00E8\u00E9\u00EA\u00EB\u0113\u0115\u0117\u0119\u011B",
    u"g\u011D\u011F\u0121\u0123",
    u"h\u0125\u0127",
    u"i\u00EC\u00ED\u00EE\u00EF\u0129\u012B\u012D\u012F\u0131",
    u"j\u0135",
    u"k\u0137\u0138",
    u"l\u013A\u013C\u013E\u0140\u0142",
    u"n\u00F1\u0144\u0146\u0148\u0149\u014B",
    u"o\u00F2\u00F3\u00F4\u00F5\u00F6\u00F8\u014D\u014F\u0151\u0153",
    u"r\u0155\u0157\u0159",
    u"s\u015B\u015D\u015F\u0161",
    u"t\u0163\u0165\u0167",
    u"u\u00F9\u00FA\u00FB\u00FC\u0169\u016B\u016D\u016F\u0171\u0173",
    u"w\u0175",
    u"y\u00FD\u00FF\u0177",
    u"z\u017A\u017C\u017E",
};

// The table as one lookup over U+00C0 to U+017F; 0 marks units without a base letter.
struct LetterMap {
    // Indexed by code unit minus 0xC0, covering 0xC0 units up to 0x17F.
    char16_t base[0x180 - 0xC0] = {};
    LetterMap()
    {
        for (const char16_t *group : s_letterGroups) {
            for (const char16_t *letter = group + 1; *letter; ++letter) {
                char16_t &slot = base[*letter - 0xC0];
                // Keeps the first group that lists a unit, so a unit listed twice maps to the
                // earlier base letter.
                if (!slot)
                    slot = group[0];
            }
        }
    }
};

} // namespace

void resolveSystemFunctions()
{
    resolveFrom("psapi.dll", FnGetProcessMemoryInfo, FnGetProcessMemoryInfo);
    // This range starts again at GetProcessMemoryInfo, so kernel32 is tried for it whenever psapi
    // did not provide it.
    resolveFrom("kernel32.dll", FnGetProcessMemoryInfo, FnGlobalMemoryStatusEx);
    resolveFrom("gdi32", FnGetDeviceCaps, FnGetDeviceCaps);
    resolveFrom("user32", FnGetDC, FnReleaseDC);
}

QString formatLastError(const QString &p_qsApi, QString *p_pqsMessage)
{
    // Read before resolving, because the LoadLibrary and GetProcAddress calls can overwrite the
    // thread's last error.
    const DWORD code = GetLastError();
    resolveSystemFunctions();
    QString message;
    if (auto formatMessage = reinterpret_cast<FormatMessageWFunction>(s_systemFunctions[FnFormatMessageW].proc)) {
        LPWSTR buffer = nullptr;
        // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function allocates the text with LocalAlloc and
        // stores its address through the buffer argument, hence the cast of &buffer; the text is
        // freed with LocalFree.
        const DWORD length = formatMessage(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code,
                                           LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
        if (length && buffer)
            message = QString::fromUtf16(buffer);
        LocalFree(buffer);
    }
    if (p_pqsMessage)
        *p_pqsMessage = message;
    return formatErrorReport(p_qsApi, code, message);
}

QString formatErrorReport(const QString &p_qsApi, quint32 p_iCode, const QString &p_qsMessage)
{
    // Example: ("X", 2, "m") gives three lines, "ERROR: API        = X.", "       error code = 2."
    // and "       message    = m.", each ending in a newline.
    return QStringLiteral("ERROR: API        = ") + p_qsApi + QStringLiteral(".\n") + QStringLiteral("       error code = ")
            + QString::number(p_iCode) + QStringLiteral(".\n") + QStringLiteral("       message    = ") + p_qsMessage
            + QStringLiteral(".\n");
}

QByteArray fileReadAll(const QString &p_qsPath, bool *p_pbOk)
{
    QFile file(p_qsPath);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "fileReadAll: open file" << p_qsPath << "failed:" << file.errorString();
        if (p_pbOk)
            *p_pbOk = false;
        return QByteArray();
    }
    const QByteArray data = file.readAll();
    const qint64 size = file.size();
    // An empty file reads as empty with a matching size, so it counts as success.
    if (data.size() != size)
        qWarning() << "fileReadAll: sizes differ" << p_qsPath << ", file size=" << size << ", read=" << data.size();
    if (p_pbOk)
        *p_pbOk = data.size() == size;
    return data;
}

QString transliterateToAscii(const QString &p_qsText)
{
    // Built once, on the first call.
    static const LetterMap s_map;
    QString result = p_qsText;
    for (QChar &unit : result) {
        const char16_t value = unit.unicode();
        if (value < 0xC0)
            continue;
        // Units from 0xC0 to 0xFF without a base letter are kept. From 0x100 on, any unit without
        // a base becomes '_', including each half of a surrogate pair, so one character outside
        // the basic plane becomes "__".
        const char16_t base = value < 0x180 ? s_map.base[value - 0xC0] : 0;
        if (base)
            unit = QChar(base);
        else if (value >= 0x100)
            unit = QLatin1Char('_');
    }
    return result;
}
