#ifndef COMMON4_PLATFORM_WINHTTP_BODYSTORE_H
#define COMMON4_PLATFORM_WINHTTP_BODYSTORE_H

// The request body as the caller writes it. Kept whole, it lets curl send it again when it
// answers an authentication challenge within one exchange: small bodies stay in memory, above a
// few MiB the body moves into an unnamed temporary file, of which only the newest bytes are held
// in memory. A body that nothing can ask for again is not kept: what curl has taken is let go.

#include "../windows.h"

#include <cstdint>
#include <string>

namespace winhttp {

class BodyStore
{
public:
    // Bodies up to this size stay in memory.
    static const uint64_t s_iMemoryLimit = 4 * 1024 * 1024;

    BodyStore() = default;
    ~BodyStore();
    BodyStore(const BodyStore &) = delete;
    BodyStore &operator=(const BodyStore &) = delete;

    // Whether the bytes already read stay available (the default).
    void setKeepAll(bool p_bKeepAll) { m_bKeepAll = p_bKeepAll; }
    // Appends the bytes; false with a Windows error code when the temporary file fails.
    bool append(const char *p_pData, size_t p_iSize, DWORD *p_pdwError);
    // Copies up to p_iMax bytes from the offset; 0 at the end, -1 when they cannot be read (the
    // file fails, or they were let go).
    long long read(uint64_t p_iOffset, char *p_pBuffer, size_t p_iMax) const;
    // Everything up to the offset has been taken; without keeping, it may go.
    void taken(uint64_t p_iOffset);
    uint64_t size() const { return m_iReleased + m_iFileSize + m_tail.size(); }

private:
    bool spill(DWORD *p_pdwError);

    bool m_bKeepAll = true;
    uint64_t m_iReleased = 0; // bytes let go, all before those held
    std::string m_tail;       // the bytes after those in the file
    int m_iFile = -1;
    uint64_t m_iFileSize = 0;
};

} // namespace winhttp

#endif
