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

// Copies a stream in reads of p_iChunk bytes, each read handed to the scanner exactly as it came,
// and gathers the chunks in place into large blocks for the writer, so that the job file is
// written with few calls while the reads, and with them what the scan sees, stay as they were.
ChunkCopyResult copyInChunks(int p_iChunk, const ChunkReader &p_read, const BlockWriter &p_write,
                             const ChunkScanner &p_scan);

#endif
