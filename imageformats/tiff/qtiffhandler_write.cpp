// Writing a QImage as a TIFF page: a new file, or a page appended to the pages already on the device.

#include "qtiffhandler.h"
#include "qtiffhandler_p.h"

#include <QDebug>
#include <QFileDevice>
#include <QMap>
#include <QStringList>

#include <vector>

namespace {

const QRgb s_white = 0xffffffff;
// 16777216 bytes is 16 MiB, the amount of pixel data writeRows aims to copy and convert per chunk.
const qint64 s_iChunkBytes = 16777216;

// How one image becomes a TIFF page.
struct PageLayout
{
    uint16_t photometric = PHOTOMETRIC_RGB;
    uint16_t compression = COMPRESSION_NONE;
    uint16_t bitsPerSample = 8;
    uint16_t samplesPerPixel = 0;          // 0: the tag is not written
    bool bColorMap = false;
    bool bAlpha = false;
    int iBytesPerPixel = 1;                // the estimate that sizes the chunks
    QImage::Format chunkFormat = QImage::Format_Invalid; // Format_Invalid: rows as they are
};

// An empty colour table counts as min-is-black.
uint16_t grayPhotometric(const QImage &p_image)
{
    const QVector<QRgb> colorTable = p_image.colorTable();
    // Only the first table entry decides: white at index 0 means pixel value 0 is white.
    return !colorTable.isEmpty() && colorTable.first() == s_white ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK;
}

// Mono and MonoLSB become 1-bit CCITT RLE pages, Indexed8 stays 8-bit with PackBits, and every
// other format becomes 8-bit RGB or RGBA with LZW; without compression each uses COMPRESSION_NONE.
PageLayout pageLayout(const QImage &p_image, bool p_bCompressed)
{
    PageLayout layout;
    switch (p_image.format()) {
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB:
        layout.photometric = grayPhotometric(p_image);
        layout.compression = p_bCompressed ? COMPRESSION_CCITTRLE : COMPRESSION_NONE;
        layout.bitsPerSample = 1;
        // Converting chunks to Format_Mono gives MonoLSB rows the most-significant-bit-first
        // order; samplesPerPixel stays 0, so no sample count is written.
        layout.chunkFormat = QImage::Format_Mono;
        return layout;
    case QImage::Format_Indexed8:
        // A grey table keeps the page grey with no colour map, any other table makes it a palette
        // page; the indexed rows are written unconverted, one byte per pixel.
        layout.bColorMap = !isGrayColorTable(p_image.colorTable());
        layout.photometric = layout.bColorMap ? uint16_t(PHOTOMETRIC_PALETTE) : grayPhotometric(p_image);
        layout.compression = p_bCompressed ? COMPRESSION_PACKBITS : COMPRESSION_NONE;
        return layout;
    default:
        break;
    }
    // Every other format, including wider or float ones, is written as 8 bits per sample; e.g.
    // ARGB32 gives 4 samples, RGBA8888 chunks and 4 as the bytes-per-pixel estimate.
    layout.bAlpha = p_image.hasAlphaChannel();
    layout.compression = p_bCompressed ? COMPRESSION_LZW : COMPRESSION_NONE;
    layout.samplesPerPixel = layout.bAlpha ? 4 : 3;
    layout.iBytesPerPixel = layout.samplesPerPixel;
    layout.chunkFormat = layout.bAlpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888;
    return layout;
}

bool setColorMap(TIFF *p_pTiff, const QImage &p_image)
{
    // All 256 entries are passed, since the colour map for 8 bits per sample has 256 of them;
    // entries past a shorter table stay black.
    std::vector<uint16_t> red(256, 0);
    std::vector<uint16_t> green(256, 0);
    std::vector<uint16_t> blue(256, 0);
    const QVector<QRgb> colorTable = p_image.colorTable();
    for (int i = 0; i < qMin(256, colorTable.size()); ++i) {
        // Multiplying by 257 spreads 8-bit channels over the 16-bit range of a TIFF colour map:
        // 255 becomes 65535 and 128 becomes 32896.
        red[i] = uint16_t(qRed(colorTable.at(i)) * 257);
        green[i] = uint16_t(qGreen(colorTable.at(i)) * 257);
        blue[i] = uint16_t(qBlue(colorTable.at(i)) * 257);
    }
    return TIFFSetField(p_pTiff, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
}

bool setResolution(TIFF *p_pTiff, const QImage &p_image)
{
    const int dotsPerMetreX = p_image.dotsPerMeterX();
    const int dotsPerMetreY = p_image.dotsPerMeterY();
    // Whole dots per centimetre are written per centimetre, e.g. 3900 dots per metre gives 39;
    // otherwise the logical DPI, which QImage rounds from the dots per metre, is written per inch,
    // e.g. 3780 gives 96.
    if (dotsPerMetreX % 100 != 0 || dotsPerMetreY % 100 != 0)
        return TIFFSetField(p_pTiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH)
                && TIFFSetField(p_pTiff, TIFFTAG_XRESOLUTION, double(p_image.logicalDpiX()))
                && TIFFSetField(p_pTiff, TIFFTAG_YRESOLUTION, double(p_image.logicalDpiY()));
    return TIFFSetField(p_pTiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER)
            && TIFFSetField(p_pTiff, TIFFTAG_XRESOLUTION, double(dotsPerMetreX / 100))
            && TIFFSetField(p_pTiff, TIFFTAG_YRESOLUTION, double(dotsPerMetreY / 100));
}

// The chain stops at the first field libtiff rejects. Samples per pixel precedes the extra-sample
// field and bits per sample precedes the colour map, because libtiff checks or sizes those against
// the earlier values.
bool setPageFields(TIFF *p_pTiff, const QImage &p_image, const PageLayout &p_layout)
{
    // Unassociated alpha: the rows are written from non-premultiplied RGBA8888 chunks.
    uint16_t extraSample = EXTRASAMPLE_UNASSALPHA;
    return TIFFSetField(p_pTiff, TIFFTAG_IMAGEWIDTH, uint32_t(p_image.width()))
            && TIFFSetField(p_pTiff, TIFFTAG_IMAGELENGTH, uint32_t(p_image.height()))
            && TIFFSetField(p_pTiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) && setResolution(p_pTiff, p_image)
            && TIFFSetField(p_pTiff, TIFFTAG_PHOTOMETRIC, p_layout.photometric)
            && TIFFSetField(p_pTiff, TIFFTAG_COMPRESSION, p_layout.compression)
            && (p_layout.samplesPerPixel == 0
                || TIFFSetField(p_pTiff, TIFFTAG_SAMPLESPERPIXEL, p_layout.samplesPerPixel))
            && TIFFSetField(p_pTiff, TIFFTAG_BITSPERSAMPLE, p_layout.bitsPerSample)
            && (!p_layout.bAlpha || TIFFSetField(p_pTiff, TIFFTAG_EXTRASAMPLES, 1, &extraSample))
            && (!p_layout.bColorMap || setColorMap(p_pTiff, p_image));
}

// Copies and converts about 16 MiB of pixel data at a time, never the whole image.
bool writeRows(TIFF *p_pTiff, const QImage &p_image, const PageLayout &p_layout)
{
    const int width = p_image.width();
    const int height = p_image.height();
    // Integer division plus one: a 4000 × 3000 RGB image estimates 36,000,000 bytes, giving 2 + 1
    // = 3 chunks of 1000 rows; any image under 16 MiB is one chunk.
    const qint64 chunkCount = qint64(width) * height * p_layout.iBytesPerPixel / s_iChunkBytes + 1;
    // qMax keeps the step at least one row when there are more chunks than rows; the last chunk
    // may be shorter, which qMin below handles.
    const int chunkHeight = qMax(1, int(height / chunkCount));
    for (int firstRow = 0; firstRow < height; firstRow += chunkHeight) {
        const int rows = qMin(chunkHeight, height - firstRow);
        QImage chunk = p_image.copy(0, firstRow, width, rows);
        if (p_layout.chunkFormat != QImage::Format_Invalid)
            chunk = chunk.convertToFormat(p_layout.chunkFormat);
        // A null chunk means the copy or the conversion produced no image, e.g. when memory could
        // not be allocated.
        if (chunk.isNull())
            return false;
        for (int row = 0; row < rows; ++row) {
            // Rows are written in increasing order with sample 0 as contiguous data; any result
            // other than 1 fails the page.
            if (TIFFWriteScanline(p_pTiff, chunk.scanLine(row), uint32_t(firstRow + row), 0) != 1)
                return false;
        }
    }
    return true;
}

// The last strip and the directory go out with checked results, so a failed write is no success.
bool finishPage(TIFF *p_pTiff, QIODevice *p_device)
{
    if (!TIFFWriteDirectory(p_pTiff)) {
        qWarning() << "QTiffHandler::write: failed to write the directory";
        return false;
    }
    // Only file devices are flushed; other devices keep the data as they buffer it.
    QFileDevice *file = qobject_cast<QFileDevice *>(p_device);
    if (file && !file->flush()) {
        qWarning() << "QTiffHandler::write: failed to flush" << file->errorString();
        return false;
    }
    return true;
}

} // namespace

// Parses parts separated by blank lines as key and value; only keys starting with tiffio_, in any
// case, are kept, with the value trimmed and lowercased, e.g. "tiffio_append: TRUE" gives
// tiffio_append = true. Keys keep their case, and a later duplicate replaces an earlier one.
QMap<QString, QString> writerSettings(const QString &p_qsDescription)
{
    QMap<QString, QString> settings;
    if (p_qsDescription.isEmpty())
        return settings;
    const QStringList parts = p_qsDescription.split(QStringLiteral("\n\n"));
    for (const QString &part : parts) {
        // Searching from index 1 skips a part that starts with the colon, so an empty key never
        // counts.
        const int colon = part.indexOf(QLatin1Char(':'), 1);
        if (colon < 1)
            continue;
        const QString key = part.left(colon);
        if (key.startsWith(QLatin1String("tiffio_"), Qt::CaseInsensitive))
            settings.insert(key, part.mid(colon + 1).trimmed().toLower());
    }
    return settings;
}

bool QTiffHandler::write(const QImage &p_image)
{
    QIODevice *device = this->device();
    char szMode[] = "a";
    QtIODeviceOpen(device, szMode);
    if (!device || !device->isWritable())
        return false;
    const QMap<QString, QString> settings = writerSettings(d->m_qsDescription);
    // Appending needs the key spelled exactly tiffio_append, as the lookup is case-sensitive, and
    // a device that already holds data; an empty device gets a new file.
    const bool bAppend = settings.value(QStringLiteral("tiffio_append")) == QLatin1String("true") && device->size() > 0;
    TiffHandle tiff(this, 'a');
    if (!tiff)
        return false;
    if (bAppend) {
        // Moves to the last existing page before the new one is begun; when no page is counted the
        // handle stays where it opened.
        const tdir_t count = TIFFNumberOfDirectories(tiff.tiff());
        if (count >= 1)
            TIFFSetDirectory(tiff.tiff(), count - 1);
        TIFFWriteDirectory(tiff.tiff());
    }
    // Any non-zero compression setting selects the compressed scheme for the image's format.
    const PageLayout layout = pageLayout(p_image, d->m_iCompression != 0);
    // Fields, rows and directory are written in this order; the first failure returns false with
    // no further writing.
    if (!setPageFields(tiff.tiff(), p_image, layout) || !writeRows(tiff.tiff(), p_image, layout)
        || !finishPage(tiff.tiff(), device))
        return false;
    tiff.close();
    return true;
}
