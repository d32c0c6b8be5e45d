#include "streamcompress.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFile>

#include <zlib.h>

#include <limits>
#include <memory>

namespace {

const qint64 s_iReadBlock = 1 << 20;
const int s_iHeader = 4;
// What one QByteArray can hold, with room for its own header.
const qint64 s_iMaxBuffer = std::numeric_limits<int>::max() - 64;

// A deflate stream as compress2() sets it up (zlib format, default level, window and memory);
// ended on every path.
class Deflater
{
public:
    Deflater() { m_bReady = deflateInit(&m_stream, Z_DEFAULT_COMPRESSION) == Z_OK; }
    ~Deflater()
    {
        if (m_bReady)
            deflateEnd(&m_stream);
    }
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;

    bool isReady() const { return m_bReady; }
    z_stream &stream() { return m_stream; }

private:
    z_stream m_stream {};
    bool m_bReady = false;
};

// Output room in p_qbaOut for the stream, which has written up to its next_out so far. Growing a
// large buffer moves its pages, not its bytes.
bool makeRoom(z_stream &p_stream, QByteArray &p_qbaOut)
{
    const qint64 used = reinterpret_cast<char *>(p_stream.next_out) - p_qbaOut.data();
    const qint64 wanted = qMin(s_iMaxBuffer, qMax<qint64>(used + (1 << 16), used + used / 4));
    if (wanted <= used)
        return false;
    p_qbaOut.resize(int(wanted));
    p_stream.next_out = reinterpret_cast<Bytef *>(p_qbaOut.data() + used);
    p_stream.avail_out = uInt(wanted - used);
    return true;
}

// Runs deflate over the stream's input (and with Z_FINISH to the end of the stream).
bool deflateInput(z_stream &p_stream, QByteArray &p_qbaOut, int p_iFlush)
{
    for (;;) {
        if (p_stream.avail_out == 0 && !makeRoom(p_stream, p_qbaOut))
            return false;
        const int result = deflate(&p_stream, p_iFlush);
        if (result == Z_STREAM_END)
            return true;
        if (result != Z_OK && result != Z_BUF_ERROR)
            return false;
        if (p_iFlush == Z_NO_FLUSH && p_stream.avail_in == 0)
            return true;
    }
}

void putLength(QByteArray &p_qbaOut, quint32 p_iLength)
{
    p_qbaOut[0] = char(p_iLength >> 24);
    p_qbaOut[1] = char(p_iLength >> 16);
    p_qbaOut[2] = char(p_iLength >> 8);
    p_qbaOut[3] = char(p_iLength);
}

} // namespace

bool compressFileLikeQCompress(const QString &p_qsPath, QByteArray &p_qbaCompressed, QString *p_pqsError)
{
    QElapsedTimer timer;
    timer.start();
    p_qbaCompressed.clear();
    QFile file(p_qsPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        *p_pqsError = QStringLiteral("cannot read the document %1").arg(p_qsPath);
        return false;
    }
    const qint64 size = file.size();
    if (size > std::numeric_limits<int>::max()) {
        *p_pqsError = QStringLiteral("the document %1 is too large (%2 bytes)").arg(p_qsPath).arg(size);
        return false;
    }
    // qCompress() gives no data only its length.
    if (size == 0) {
        p_qbaCompressed = QByteArray(s_iHeader, '\0');
        return true;
    }

    Deflater deflater;
    z_stream &stream = deflater.stream();
    // The bound is only reserved: pages that the compressed data does not reach are never touched.
    const qint64 bound = deflater.isReady() ? qMin(s_iMaxBuffer, s_iHeader + qint64(deflateBound(&stream, uLong(size))))
                                            : 0;
    bool bOk = deflater.isReady();
    if (bOk) {
        p_qbaCompressed.resize(int(bound));
        stream.next_out = reinterpret_cast<Bytef *>(p_qbaCompressed.data() + s_iHeader);
        stream.avail_out = uInt(bound - s_iHeader);
    }

    const std::unique_ptr<char[]> block(new char[s_iReadBlock]);
    qint64 read = 0;
    while (bOk) {
        const qint64 n = file.read(block.get(), s_iReadBlock);
        if (n <= 0) {
            bOk = n == 0;
            break;
        }
        read += n;
        stream.next_in = reinterpret_cast<Bytef *>(block.get());
        stream.avail_in = uInt(n);
        bOk = deflateInput(stream, p_qbaCompressed, Z_NO_FLUSH);
    }
    if (bOk && read != size) {
        qWarning() << "compressFileLikeQCompress(): sizes differ" << p_qsPath << ", file size=" << size
                   << ", read=" << read;
        bOk = false;
    }
    if (bOk) {
        stream.avail_in = 0;
        bOk = deflateInput(stream, p_qbaCompressed, Z_FINISH);
    }
    if (!bOk) {
        p_qbaCompressed.clear();
        *p_pqsError = (deflater.isReady() ? QStringLiteral("cannot read the document %1")
                                          : QStringLiteral("cannot compress the document %1"))
                              .arg(p_qsPath);
        return false;
    }
    p_qbaCompressed.resize(int(s_iHeader + qint64(stream.total_out)));
    p_qbaCompressed.squeeze();
    putLength(p_qbaCompressed, quint32(read));
    qDebug() << "compressFileLikeQCompress():" << read << "bytes into" << p_qbaCompressed.size() << "in"
             << timer.elapsed() << "ms";
    return true;
}
