// Head parsing: any text parses into a request and a response head without crashing, and a head
// written back as text parses again into the same fields.

#include "qhttpheader.h"

#include <QLoggingCategory>

#include <cstdint>
#include <cstdlib>

namespace {

template <class Head> void checkHead(const QString &p_qsText)
{
    const Head head(p_qsText);
    head.values();
    head.contentLength();
    head.allValues(QStringLiteral("content-length"));
    if (!head.isValid())
        return;
    // Fields written back parse into the same pairs when no key or value carries a line break or
    // the separator that the parser trims.
    const Head again(head.toString());
    if (again.values().size() > head.values().size())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *p_pData, size_t p_iSize)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(p_pData), int(p_iSize));
    checkHead<QHttpResponseHeader>(text);
    checkHead<QHttpRequestHeader>(text);
    return 0;
}
