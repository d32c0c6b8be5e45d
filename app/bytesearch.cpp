#include "bytesearch.h"

#include <cstring>

// The C library's memmem skips through the data with vector instructions: several times faster on
// a print job than a generic byte matcher.
std::ptrdiff_t indexOfBytes(const char *p_pData, std::size_t p_size, const QByteArray &p_qbaPattern)
{
    if (p_qbaPattern.isEmpty())
        return 0;
    const void *found = ::memmem(p_pData, p_size, p_qbaPattern.constData(), std::size_t(p_qbaPattern.size()));
    return found ? static_cast<const char *>(found) - p_pData : -1;
}
