// libFuzzer target: JsonReader on arbitrary UTF-8 and UTF-16 input, with and without repeated
// member names, and JsonWriter on whatever the reader accepts.

#include "jsonreader.h"
#include "jsonwriter.h"
#include "quietlog.h"

#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

void readAndWrite(const QString &p_qsText)
{
    for (bool bAllowDuplicates : { false, true }) {
        bool bOk = false;
        const QVariant value = JsonReader::parse(p_qsText, bAllowDuplicates, &bOk);
        if (bOk)
            JsonWriter::toString(value);
        else if (value.isValid())
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silenceMessages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *p_pData, size_t p_uSize)
{
    const int size = int(qMin<size_t>(p_uSize, 1 << 20));
    readAndWrite(QString::fromUtf8(reinterpret_cast<const char *>(p_pData), size));
    QString utf16(size / 2, Qt::Uninitialized);
    std::memcpy(utf16.data(), p_pData, size_t(utf16.size()) * sizeof(QChar));
    readAndWrite(utf16);
    return 0;
}
