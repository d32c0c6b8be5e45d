#ifndef COMMON4_KOVZLIB_H
#define COMMON4_KOVZLIB_H

#include <QByteArray>

#include <zlib.h>

// Whole-buffer compression and decompression over zlib streams that the caller owns. The
// functions keep no state: a stream set up with initDeflate or initInflate is passed to every
// call and ended with deflateEnd or inflateEnd (or by a call with end = true).
class KOVZlib
{
public:
    enum Result {
        Success,
        StreamEnd,   // inflate: the input held the end of the deflate stream (a block with BFINAL set)
        Failure,
        OutputLimit  // inflate: the output would have grown beyond the given limit
    };

    static constexpr int s_iChunkSize = 16384;

    static bool initDeflate(z_stream *p_pStream, bool p_bRaw, int p_iLevel, int p_iWindowBits);
    static bool initInflate(z_stream *p_pStream, bool p_bRaw, int p_iWindowBits);

    // Compresses the whole input, flushing with p_iFlush after its last byte. Empty on failure.
    static QByteArray deflateDirect(z_stream *p_pStream, const QByteArray &p_qbaInput, int p_iFlush, bool p_bEnd,
                                    Result *p_pResult = nullptr);
    // Decompresses the whole input; input after the end of the stream is ignored. Empty on failure.
    // A p_iMaxOutput of 0 or more bounds the output: more than that many bytes fail the call.
    static QByteArray inflateDirect(z_stream *p_pStream, const QByteArray &p_qbaInput, bool p_bEnd,
                                    Result *p_pResult = nullptr, qint64 p_iMaxOutput = -1);

    static int deflateEnd(z_stream *p_pStream);
    static int inflateEnd(z_stream *p_pStream);
};

#endif
