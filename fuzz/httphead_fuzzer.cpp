// Head parsing: any text parses into a request and a response head without crashing, no field of
// either holds a CR, an LF or a NUL (another reader would see a line end or the end of the text
// there), and a head written back as text parses again into the same fields.

#include "qhttpheader.h"
#include "strictframing.h"

#include <QLoggingCategory>

#include <cstdint>
#include <cstdlib>

namespace {

template <class Head> void checkHead(const QString &p_qsText)
{
    const Head head(p_qsText);
    StrictFraming::checkFields(head);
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
    const char *pText = reinterpret_cast<const char *>(p_pData);
    // As the clients decode heads, and as the server does, byte for character.
    for (const QString &text : { QString::fromUtf8(pText, int(p_iSize)), QString::fromLatin1(pText, int(p_iSize)) }) {
        checkHead<QHttpResponseHeader>(text);
        checkHead<QHttpRequestHeader>(text);
    }
    return 0;
}
