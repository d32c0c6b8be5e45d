#ifndef COMMON4_PLATFORM_WINHTTP_BODYSTORE_H
#define COMMON4_PLATFORM_WINHTTP_BODYSTORE_H

// The request body as the caller writes it, kept whole so that curl can send it again when an
// authentication round or a lost keep-alive connection makes it rewind. Small bodies stay in
// memory; above a few MiB the body moves into an unnamed temporary file, of which only the
// newest bytes are held in memory.

#include "../windows.h"

#include <cstdint>
#include <string>

namespace winhttp {

class BodyStore
{
public:
    BodyStore() = default;
    ~BodyStore();
    BodyStore(const BodyStore &) = delete;
    BodyStore &operator=(const BodyStore &) = delete;

    // Appends the bytes; false with a Windows error code when the temporary file fails.
    bool append(const char *p_pData, size_t p_iSize, DWORD *p_pdwError);
    // Copies up to p_iMax bytes from the offset; 0 at the end, -1 when the file cannot be read.
    long long read(uint64_t p_iOffset, char *p_pBuffer, size_t p_iMax) const;
    uint64_t size() const { return m_iFileSize + m_tail.size(); }

private:
    bool spill(DWORD *p_pdwError);

    std::string m_tail;       // the bytes after those in the file
    int m_iFile = -1;
    uint64_t m_iFileSize = 0;
};

} // namespace winhttp

#endif
