/*
 * Holds a request body as it is appended, so that it can be read back at any offset still held.
 * Small bodies stay in a string; past the limit, while every byte is kept, the string is moved
 * into an unlinked temporary file and only newer bytes stay in memory. append adds bytes and
 * spills them when needed, taken lets the read tail go when nothing is kept, and read maps an
 * absolute offset onto the file or the tail.
 */
#include "bodystore.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace winhttp {

namespace {

// Once the body lies in the file, the memory part is written out in pieces of this size.
const size_t s_iFilePiece = 1024 * 1024;

int openTemporaryFile()
{
    const char *dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/winhttp-body-XXXXXX";
    // mkostemp replaces the six X's in place, so the path must be writable; O_CLOEXEC keeps the
    // descriptor out of child processes.
    const int file = mkostemp(&path[0], O_CLOEXEC);
    if (file >= 0)
        unlink(path.c_str()); // the file goes with its descriptor
    return file;
}

bool writeAll(int p_iFile, const char *p_pData, size_t p_iSize)
{
    while (p_iSize > 0) {
        const ssize_t written = ::write(p_iFile, p_pData, p_iSize);
        if (written < 0 && errno == EINTR)
            continue;
        // A write that makes no progress counts as a failure, so the loop cannot spin for ever.
        if (written <= 0)
            return false;
        p_pData += written;
        p_iSize -= size_t(written);
    }
    return true;
}

} // namespace

BodyStore::~BodyStore()
{
    if (m_iFile >= 0)
        ::close(m_iFile);
}

bool BodyStore::append(const char *p_pData, size_t p_iSize, DWORD *p_pdwError)
{
    m_tail.append(p_pData, p_iSize);
    // Before a file exists the body stays in memory up to s_iMemoryLimit, so 4 MiB plus one byte
    // opens the file; after that, the tail is flushed each time it reaches one piece.
    const bool bSpill = m_iFile >= 0 ? m_tail.size() >= s_iFilePiece : m_tail.size() > s_iMemoryLimit;
    // When bytes are not kept nothing goes to the file; the tail is let go through taken()
    // instead.
    return !m_bKeepAll || !bSpill || spill(p_pdwError);
}

void BodyStore::taken(uint64_t p_iOffset)
{
    // Only a tail read to its very end is dropped, so bytes still to be read are never lost.
    if (m_bKeepAll || p_iOffset != size())
        return;
    m_iReleased += m_tail.size();
    m_tail.clear();
}

bool BodyStore::spill(DWORD *p_pdwError)
{
    if (m_iFile < 0)
        m_iFile = openTemporaryFile();
    if (m_iFile < 0 || !writeAll(m_iFile, m_tail.data(), m_tail.size())) {
        *p_pdwError = platformErrorFromErrno(errno);
        return false;
    }
    m_iFileSize += m_tail.size();
    m_tail.clear();
    return true;
}

long long BodyStore::read(uint64_t p_iOffset, char *p_pBuffer, size_t p_iMax) const
{
    if (p_iOffset < m_iReleased)
        return -1;
    // Offsets are absolute over the whole body; subtracting what was let go makes them relative to
    // the start of the file.
    p_iOffset -= m_iReleased;
    if (p_iOffset < m_iFileSize) {
        const size_t want = size_t(std::min<uint64_t>(p_iMax, m_iFileSize - p_iOffset));
        ssize_t got = 0;
        do {
            got = ::pread(m_iFile, p_pBuffer, want, off_t(p_iOffset));
        } while (got < 0 && errno == EINTR);
        return got > 0 ? got : -1;
    }
    const uint64_t tailOffset = p_iOffset - m_iFileSize;
    if (tailOffset >= m_tail.size())
        return 0;
    const size_t n = std::min<size_t>(p_iMax, m_tail.size() - size_t(tailOffset));
    std::memcpy(p_pBuffer, m_tail.data() + tailOffset, n);
    return static_cast<long long>(n);
}

} // namespace winhttp
