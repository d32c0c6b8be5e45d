/*
 * Finds the first occurrence of a byte pattern in a buffer and returns its offset or -1. Trivial
 * lengths are settled first: an empty pattern is at 0, one longer than the data is absent, and one
 * byte goes to memchr. Longer patterns go to an SSE2 scan of sixteen start positions per step when
 * the compiler offers SSE2, otherwise to the C library's memmem.
 */
#include "bytesearch.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

std::ptrdiff_t indexOfByte(const char *p_pData, std::size_t p_size, char p_byte)
{
    const void *found = std::memchr(p_pData, p_byte, p_size);
    return found ? static_cast<const char *>(found) - p_pData : -1;
}

#if defined(__SSE2__)
// Sixteen places at once: a place is a candidate when the pattern's first and last bytes both
// match there, which on print jobs leaves so few that the full comparison hardly counts.
std::ptrdiff_t indexOfPattern(const char *p_pData, std::size_t p_size, const char *p_pPattern, std::size_t p_length)
{
    // This is the last offset at which the whole pattern still fits; indexOfBytes has already
    // ruled out a pattern longer than the data, so the unsigned subtraction cannot wrap.
    const std::size_t lastStart = p_size - p_length;
    const __m128i first = _mm_set1_epi8(p_pPattern[0]);
    const __m128i last = _mm_set1_epi8(p_pPattern[p_length - 1]);
    std::size_t i = 0;
    // The loop runs only while all sixteen starts i..i+15 are at most lastStart, so the second
    // load, ending at i+15+p_length, stays within p_size. With p_size 40 and p_length 4 (lastStart
    // 36), blocks start at 0 and 16, and offsets 32 to 36 fall to the loop below.
    for (; i + 16 <= lastStart + 1; i += 16) {
        const __m128i firsts = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p_pData + i));
        const __m128i lasts = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p_pData + i + p_length - 1));
        // Bit k is set where byte i+k equals the pattern's first byte and byte i+k+p_length-1
        // equals its last.
        unsigned mask = unsigned(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(first, firsts), _mm_cmpeq_epi8(last, lasts))));
        while (mask) {
            // Taking the lowest set bit first makes the earliest candidate win, so the result is
            // the first occurrence.
            const std::size_t at = i + std::size_t(__builtin_ctz(mask));
            // The ends already match, so only the p_length-2 inner bytes are compared; p_length is
            // at least 2 here.
            if (std::memcmp(p_pData + at + 1, p_pPattern + 1, p_length - 2) == 0)
                return std::ptrdiff_t(at);
            mask &= mask - 1;
        }
    }
    for (; i <= lastStart; ++i) {
        if (p_pData[i] == p_pPattern[0] && std::memcmp(p_pData + i, p_pPattern, p_length) == 0)
            return std::ptrdiff_t(i);
    }
    return -1;
}
#else
std::ptrdiff_t indexOfPattern(const char *p_pData, std::size_t p_size, const char *p_pPattern, std::size_t p_length)
{
    const void *found = ::memmem(p_pData, p_size, p_pPattern, p_length);
    return found ? static_cast<const char *>(found) - p_pData : -1;
}
#endif

} // namespace

std::ptrdiff_t indexOfBytes(const char *p_pData, std::size_t p_size, const QByteArray &p_qbaPattern)
{
    const std::size_t length = std::size_t(p_qbaPattern.size());
    if (length == 0)
        return 0;
    if (length > p_size)
        return -1;
    if (length == 1)
        return indexOfByte(p_pData, p_size, p_qbaPattern.at(0));
    return indexOfPattern(p_pData, p_size, p_qbaPattern.constData(), length);
}
