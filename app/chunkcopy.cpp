#include "chunkcopy.h"

#include <memory>

namespace {

// A multiple of every chunk size in use.
const qint64 s_iBlock = 1 << 20;

} // namespace

ChunkCopyResult copyInChunks(int p_iChunk, const ChunkReader &p_read, const BlockWriter &p_write,
                             const ChunkScanner &p_scan)
{
    ChunkCopyResult result;
    const std::unique_ptr<char[]> block(new char[s_iBlock]);
    qint64 used = 0;
    for (;;) {
        // Every read asks for a whole chunk, also after a short one.
        if (s_iBlock - used < p_iChunk) {
            if (!p_write(block.get(), used)) {
                result.bWriteFailed = true;
                return result;
            }
            used = 0;
        }
        const qint64 n = p_read(block.get() + used, p_iChunk);
        if (n < 0) {
            result.bReadFailed = true;
            return result;
        }
        if (n == 0)
            break;
        p_scan(block.get() + used, int(n));
        used += n;
        result.size += n;
    }
    if (used > 0 && !p_write(block.get(), used))
        result.bWriteFailed = true;
    return result;
}
