#ifndef SPOOLGRAB_CHUNKCOPY_H
#define SPOOLGRAB_CHUNKCOPY_H

#include <QtGlobal>

#include <functional>

// Reads up to the given number of bytes into the buffer: the count, 0 at the end of the data, -1 on
// a read error.
using ChunkReader = std::function<qint64(char *, qint64)>;
// Writes all of the given bytes; false on a write error.
using BlockWriter = std::function<bool(const char *, qint64)>;
// Sees each chunk as it was read.
using ChunkScanner = std::function<void(const char *, int)>;

struct ChunkCopyResult
{
    qint64 size = 0;          // bytes read
    bool bReadFailed = false;
    bool bWriteFailed = false;
};

// Copies a stream in large reads and writes, gathered in blocks of 128 KiB, and hands the scanner the
// stream in chunks of p_iChunk bytes, each beginning at a multiple of p_iChunk from the start: the
// chunks that reads of p_iChunk bytes give when every read is served in full, as from a file or a
// fast writer, without their cost per call. Chunks are scanned in order, each once it is whole, the
// last one at the end of the data.
ChunkCopyResult copyInChunks(int p_iChunk, const ChunkReader &p_read, const BlockWriter &p_write,
                             const ChunkScanner &p_scan);

#endif
