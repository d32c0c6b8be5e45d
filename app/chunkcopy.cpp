#include "chunkcopy.h"

#include <memory>

namespace {

// A multiple of every chunk size in use, so that blocks begin at chunk boundaries, and small
// enough to stay in the processor cache between the read and the write, as cat's buffer does.
const qint64 s_iBlock = 1 << 17;

} // namespace

ChunkCopyResult copyInChunks(int p_iChunk, const ChunkReader &p_read, const BlockWriter &p_write,
                             const ChunkScanner &p_scan)
{
    ChunkCopyResult result;
    const std::unique_ptr<char[]> block(new char[s_iBlock]);
    qint64 used = 0;
    qint64 scanned = 0;
    for (;;) {
        if (used == s_iBlock) {
            if (!p_write(block.get(), used)) {
                result.bWriteFailed = true;
                return result;
            }
            used = 0;
            scanned = 0;
        }
        const qint64 n = p_read(block.get() + used, s_iBlock - used);
        if (n < 0) {
            result.bReadFailed = true;
            return result;
        }
        if (n == 0)
            break;
        used += n;
        result.size += n;
        for (; used - scanned >= p_iChunk; scanned += p_iChunk)
            p_scan(block.get() + scanned, p_iChunk);
    }
    if (used > scanned)
        p_scan(block.get() + scanned, int(used - scanned));
    if (used > 0 && !p_write(block.get(), used))
        result.bWriteFailed = true;
    return result;
}
