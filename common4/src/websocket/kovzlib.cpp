/*
 * Compresses and decompresses whole byte arrays through zlib streams that the caller sets up with
 * initDeflate or initInflate and passes in on each call. Both directions feed the input in slices
 * of s_iChunkSize bytes. For each slice they grow the output by one chunk-sized area at a time
 * until zlib leaves part of an area unused, and they trim the unused tail after every zlib call. A
 * call ends the stream itself only when p_bEnd is set; otherwise the stream keeps its state, so
 * one stream can carry several messages in order. Failures are logged, reported through the
 * optional Result, and give an empty array.
 */
#include "kovzlib.h"

#include <QDebug>

#include <climits>

namespace {

// The outcome is written only when the caller passed a non-null pointer for it.
void setResult(KOVZlib::Result *p_pResult, KOVZlib::Result p_result)
{
    if (p_pResult)
        *p_pResult = p_result;
}

// Makes room for one output area at the end of p_qbaOut and points the stream at it; false when
// the array cannot grow.
bool openOutputArea(z_stream *p_pStream, QByteArray &p_qbaOut)
{
    const int used = p_qbaOut.size();
    // This keeps used + s_iChunkSize + 1 within int before the sum is formed; with 16384-byte
    // chunks, an array already holding INT_MAX - 16384 bytes is refused.
    if (used > INT_MAX - KOVZlib::s_iChunkSize - 1)
        return false;
    p_qbaOut.resize(used + KOVZlib::s_iChunkSize);
    // The size is checked again so that the stream is pointed only at bytes the array really
    // holds.
    if (p_qbaOut.size() != used + KOVZlib::s_iChunkSize)
        return false;
    // zlib writes straight into the array after the bytes already produced; a later resize may
    // move the data, so this pointer is only good until the area is closed.
    p_pStream->next_out = reinterpret_cast<Bytef *>(p_qbaOut.data() + used);
    p_pStream->avail_out = uInt(KOVZlib::s_iChunkSize);
    return true;
}

// Cuts the unused part of the last output area off again.
void closeOutputArea(z_stream *p_pStream, QByteArray &p_qbaOut)
{
    // avail_out is the part of the last area that zlib left unwritten: after a call that filled
    // 1000 of 16384 bytes, the array shrinks by 15384.
    p_qbaOut.resize(p_qbaOut.size() - int(p_pStream->avail_out));
}

} // namespace

bool KOVZlib::initDeflate(z_stream *p_pStream, bool p_bRaw, int p_iLevel, int p_iWindowBits)
{
    p_pStream->zalloc = Z_NULL;
    p_pStream->zfree = Z_NULL;
    p_pStream->opaque = Z_NULL;
    // A negative window size selects a raw stream without zlib header or checksum, as p_bRaw asks;
    // 8 is passed as the memory level.
    const int ret = deflateInit2(p_pStream, p_iLevel, Z_DEFLATED, p_bRaw ? -p_iWindowBits : p_iWindowBits, 8,
                                 Z_DEFAULT_STRATEGY);
    if (ret != Z_OK) {
        qWarning() << "KOVZlib::initDeflate: Failed to initialize deflate state:" << ret;
        return false;
    }
    return true;
}

bool KOVZlib::initInflate(z_stream *p_pStream, bool p_bRaw, int p_iWindowBits)
{
    p_pStream->zalloc = Z_NULL;
    p_pStream->zfree = Z_NULL;
    p_pStream->opaque = Z_NULL;
    // Empty input and a null message are set before init, so the warning below reads msg only when
    // zlib itself filled it in.
    p_pStream->avail_in = 0;
    p_pStream->next_in = Z_NULL;
    p_pStream->msg = Z_NULL;
    if (inflateInit2(p_pStream, p_bRaw ? -p_iWindowBits : p_iWindowBits) != Z_OK) {
        qWarning() << "KOVZlib::initInflate: inflateInit2; FAILED: error="
                   << QString::fromLatin1(p_pStream->msg ? p_pStream->msg : "");
        return false;
    }
    return true;
}

QByteArray KOVZlib::deflateDirect(z_stream *p_pStream, const QByteArray &p_qbaInput, int p_iFlush, bool p_bEnd,
                                  Result *p_pResult)
{
    QByteArray out;
    bool bOk = true;
    int ret = Z_OK;
    int offset = 0;
    bool bLast = false;
    // The loop body runs at least once, so empty input still reaches deflate with p_iFlush and
    // yields the flush or finish bytes.
    while (bOk && !bLast) {
        // Only the slice that reaches the end of the input carries the caller's flush mode. For
        // 40000 bytes the slices are 16384, 16384 and 7232, and only the third one flushes.
        const int chunk = qMin(s_iChunkSize, p_qbaInput.size() - offset);
        bLast = offset + chunk >= p_qbaInput.size();
        const int flush = bLast ? p_iFlush : Z_NO_FLUSH;
        p_pStream->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(p_qbaInput.constData() + offset));
        p_pStream->avail_in = uInt(chunk);
        // Output areas are added until deflate leaves part of one free, which means it had nothing
        // more to write for this slice.
        do {
            if (!openOutputArea(p_pStream, out)) {
                qWarning() << "KOVZlib::deflateDirect: failed to write data; wrote=" << out.size();
                bOk = false;
                break;
            }
            const int call = deflate(p_pStream, flush);
            closeOutputArea(p_pStream, out);
            if (call == Z_STREAM_ERROR) {
                qWarning() << "KOVZlib::deflateDirect: Z_STREAM_ERROR";
                bOk = false;
                break;
            }
            // A flush that has already been done once more reports "no progress": nothing is lost.
            if (call != Z_BUF_ERROR)
                ret = call;
        } while (p_pStream->avail_out == 0);
        // zlib must have taken the whole slice; input still left over would be missing from the
        // output, so it fails the call.
        if (bOk && p_pStream->avail_in != 0) {
            qWarning() << "KOVZlib::deflateDirect: Didn't use all input";
            bOk = false;
        }
        offset += chunk;
    }
    // The last real return code must match the flush: Z_FINISH has to end with Z_STREAM_END, and
    // any other flush with Z_OK.
    if (bOk && ret != (p_iFlush == Z_FINISH ? Z_STREAM_END : Z_OK)) {
        qWarning() << "KOVZlib::deflateDirect: stream is not complete";
        bOk = false;
    }
    // The stream is not left pointing into p_qbaInput, which belongs to the caller.
    p_pStream->next_in = Z_NULL;
    p_pStream->avail_in = 0;
    // The stream is ended only on request; otherwise it keeps its window for the next message.
    if (p_bEnd)
        deflateEnd(p_pStream);
    setResult(p_pResult, bOk ? Success : Failure);
    return bOk ? out : QByteArray();
}

QByteArray KOVZlib::inflateDirect(z_stream *p_pStream, const QByteArray &p_qbaInput, bool p_bEnd, Result *p_pResult,
                                  qint64 p_iMaxOutput)
{
    QByteArray out;
    Result result = Success;
    int offset = 0;
    // Unlike deflateDirect, empty input makes no inflate call and returns an empty array with
    // Success.
    while (result == Success && offset < p_qbaInput.size()) {
        const int chunk = qMin(s_iChunkSize, p_qbaInput.size() - offset);
        p_pStream->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(p_qbaInput.constData() + offset));
        p_pStream->avail_in = uInt(chunk);
        do {
            if (!openOutputArea(p_pStream, out)) {
                qWarning() << "KOVZlib::inflateDirect: failed to write data; wrote=" << out.size();
                result = Failure;
                break;
            }
            const int ret = inflate(p_pStream, Z_NO_FLUSH);
            closeOutputArea(p_pStream, out);
            switch (ret) {
            case Z_MEM_ERROR:
                qWarning() << "KOVZlib::inflateDirect: Z_MEM_ERROR";
                result = Failure;
                break;
            case Z_DATA_ERROR:
                qWarning() << "KOVZlib::inflateDirect: Z_DATA_ERROR";
                result = Failure;
                break;
            case Z_STREAM_ERROR:
                qWarning() << "KOVZlib::inflateDirect: Z_STREAM_ERROR";
                result = Failure;
                break;
            case Z_NEED_DICT:
                qWarning() << "KOVZlib::inflateDirect: Z_NEED_DICT";
                result = Failure;
                break;
            // StreamEnd stops both loops, so any input after the end of the stream is never handed
            // to inflate.
            case Z_STREAM_END:
                result = StreamEnd;
                break;
            // Z_OK and Z_BUF_ERROR leave the result at Success, and the loop goes on while areas
            // keep filling.
            default:
                break;
            }
            // The limit is checked after each inflate call, so the output can pass it by up to one
            // chunk before the call fails; with a limit of 0, any produced byte fails.
            if (result == Success && p_iMaxOutput >= 0 && out.size() > p_iMaxOutput) {
                qWarning() << "KOVZlib::inflateDirect: output exceeds" << p_iMaxOutput << "bytes";
                result = OutputLimit;
            }
        } while (result == Success && p_pStream->avail_out == 0);
        offset += chunk;
    }
    p_pStream->next_in = Z_NULL;
    p_pStream->avail_in = 0;
    if (p_bEnd)
        inflateEnd(p_pStream);
    setResult(p_pResult, result);
    // Any failure, including OutputLimit, drops the output produced so far.
    return (result == Success || result == StreamEnd) ? out : QByteArray();
}

int KOVZlib::deflateEnd(z_stream *p_pStream)
{
    // The scope operator reaches zlib's functions rather than these members of the same name.
    return ::deflateEnd(p_pStream);
}

int KOVZlib::inflateEnd(z_stream *p_pStream)
{
    return ::inflateEnd(p_pStream);
}
