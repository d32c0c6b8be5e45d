// Reading one page of a TIFF file into a QImage.

#include "qtiffhandler.h"
#include "qtiffhandler_p.h"

#include <QTransform>

namespace {

// Opaque black and white, the two ends of the generated gray tables.
const QRgb s_black = 0xff000000;
const QRgb s_white = 0xffffffff;

// The defaults of one bit and one sample stay in place when those tags cannot be read.
struct PageHeader
{
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t photometric = 0;
    uint16_t bitsPerSample = 1;
    uint16_t samplesPerPixel = 1;
};

// Fails only when width, height or photometric interpretation is missing. Bits per sample and
// samples per pixel are optional.
bool readPageHeader(TIFF *p_pTiff, PageHeader &p_header)
{
    if (!TIFFGetField(p_pTiff, TIFFTAG_IMAGEWIDTH, &p_header.width)
        || !TIFFGetField(p_pTiff, TIFFTAG_IMAGELENGTH, &p_header.height)
        || !TIFFGetField(p_pTiff, TIFFTAG_PHOTOMETRIC, &p_header.photometric))
        return false;
    TIFFGetField(p_pTiff, TIFFTAG_BITSPERSAMPLE, &p_header.bitsPerSample);
    TIFFGetField(p_pTiff, TIFFTAG_SAMPLESPERPIXEL, &p_header.samplesPerPixel);
    return true;
}

// Reuses the caller's image when it already has the size and format.
void prepareImage(QImage *p_image, const PageHeader &p_header, QImage::Format p_format)
{
    const QSize size(int(p_header.width), int(p_header.height));
    // If the allocation fails, the image is left null. Each reader returns true for it, and
    // readPage then fails on isNull.
    if (p_image->size() != size || p_image->format() != p_format)
        *p_image = QImage(size, p_format);
}

// Rejects pages whose libtiff scanline is longer than the Qt row, because TIFFReadScanline fills a
// whole scanline. Example: a 100-pixel Format_Mono row holds 16 bytes (32-bit aligned), and the
// 1-bit scanline needs 13.
bool readScanlines(TIFF *p_pTiff, QImage &p_image)
{
    if (TIFFScanlineSize64(p_pTiff) > uint64_t(p_image.bytesPerLine()))
        return false;
    for (int y = 0; y < p_image.height(); ++y) {
        if (TIFFReadScanline(p_pTiff, p_image.scanLine(y), uint32_t(y), 0) < 0)
            return false;
    }
    return true;
}

bool readBilevel(TIFF *p_pTiff, const PageHeader &p_header, QImage *p_image)
{
    prepareImage(p_image, p_header, QImage::Format_Mono);
    if (p_image->isNull())
        return true;
    // MinIsBlack maps index 0 to black. MinIsWhite, the only other case that reaches here, maps it
    // to white.
    if (p_header.photometric == PHOTOMETRIC_MINISBLACK)
        p_image->setColorTable({ s_black, s_white });
    else
        p_image->setColorTable({ s_white, s_black });
    return readScanlines(p_pTiff, *p_image);
}

bool readGray(TIFF *p_pTiff, const PageHeader &p_header, QImage *p_image)
{
    prepareImage(p_image, p_header, QImage::Format_Indexed8);
    if (p_image->isNull())
        return true;
    // Example: on a MinIsWhite page, index 0 adds 255 * 0x010101 to opaque black, which gives
    // white.
    QVector<QRgb> colorTable(256);
    for (int i = 0; i < 256; ++i) {
        const uint value = p_header.photometric == PHOTOMETRIC_MINISBLACK ? uint(i) : uint(255 - i);
        colorTable[i] = s_black + value * 0x010101u;
    }
    p_image->setColorTable(colorTable);
    return readScanlines(p_pTiff, *p_image);
}

bool readPalette(TIFF *p_pTiff, const PageHeader &p_header, QImage *p_image)
{
    uint16_t *red = nullptr;
    uint16_t *green = nullptr;
    uint16_t *blue = nullptr;
    // All three channel arrays are required. With 8 bits per sample, the loop below reads 256
    // entries from each.
    if (!TIFFGetField(p_pTiff, TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue)
        return false;
    prepareImage(p_image, p_header, QImage::Format_Indexed8);
    if (p_image->isNull())
        return true;
    QVector<QRgb> colorTable(256);
    // Colormap entries are 16-bit, and dividing by 257 scales them to 8 bits. Example: 65535 gives
    // 255 and 0x8080 gives 128.
    for (int i = 0; i < 256; ++i)
        colorTable[i] = s_black + uint(red[i] / 257) * 0x10000u + uint(green[i] / 257) * 0x100u + uint(blue[i] / 257);
    p_image->setColorTable(colorTable);
    return readScanlines(p_pTiff, *p_image);
}

// Every other kind of page through libtiff's RGBA reader. libtiff premultiplies unassociated alpha,
// so pages with an alpha sample become premultiplied images.
bool readRgba(TIFF *p_pTiff, const PageHeader &p_header, QImage *p_image)
{
    // Four or more samples are treated as carrying alpha. Otherwise an ARGB32 image passed in by
    // the caller keeps its format, and anything else becomes RGB32.
    QImage::Format format = QImage::Format_RGB32;
    if (p_header.samplesPerPixel >= 4)
        format = QImage::Format_ARGB32_Premultiplied;
    else if (p_image->format() == QImage::Format_ARGB32)
        format = QImage::Format_ARGB32;
    prepareImage(p_image, p_header, format);
    if (p_image->isNull())
        return true;
    // The reader writes width * height packed pixels across the whole buffer. This works because
    // 32-bit rows carry no padding. The final 1 makes it stop at the first error.
    if (!TIFFReadRGBAImageOriented(p_pTiff, p_header.width, p_header.height,
                                   reinterpret_cast<uint32_t *>(p_image->bits()), ORIENTATION_TOPLEFT, 1))
        return false;
    // libtiff keeps red in the low byte, while Qt's 32-bit formats keep blue there.
    for (int y = 0; y < p_image->height(); ++y)
        swapRedBlue(reinterpret_cast<uint32_t *>(p_image->scanLine(y)), p_image->width());
    return true;
}

void applyResolution(TIFF *p_pTiff, QImage &p_image)
{
    // Without a unit tag the values count as inches. Both values must exist, and any other unit
    // leaves the image's resolution untouched.
    uint16_t unit = RESUNIT_INCH;
    TIFFGetField(p_pTiff, TIFFTAG_RESOLUTIONUNIT, &unit);
    float x = 0;
    float y = 0;
    if (!TIFFGetField(p_pTiff, TIFFTAG_XRESOLUTION, &x) || !TIFFGetField(p_pTiff, TIFFTAG_YRESOLUTION, &y))
        return;
    if (unit == RESUNIT_INCH) {
        p_image.setDotsPerMeterX(inchResolutionToDotsPerMetre(x));
        p_image.setDotsPerMeterY(inchResolutionToDotsPerMetre(y));
    } else if (unit == RESUNIT_CENTIMETER) {
        p_image.setDotsPerMeterX(centimetreResolutionToDotsPerMetre(x));
        p_image.setDotsPerMeterY(centimetreResolutionToDotsPerMetre(y));
    }
}

// The page turns by a quarter: its horizontal resolution becomes the vertical one.
void swapResolution(QImage &p_image)
{
    const int dotsPerMetreX = p_image.dotsPerMeterX();
    p_image.setDotsPerMeterX(p_image.dotsPerMeterY());
    p_image.setDotsPerMeterY(dotsPerMetreX);
}

QImage rotated(const QImage &p_image, qreal p_rDegrees)
{
    // Quarter turns move pixels exactly, so the fast transformation loses nothing.
    return p_image.transformed(QTransform().rotate(p_rDegrees), Qt::FastTransformation);
}

// Pages read through the RGBA reader already have orientations 1 to 4 applied; 5 to 8 arrive
// flipped like 1 to 4 and need the diagonal mirror.
void applyOrientation(QImage &p_image, uint16_t p_orientation, bool p_bReadAsRgba)
{
    if (p_bReadAsRgba) {
        if (p_orientation == ORIENTATION_LEFTTOP || p_orientation == ORIENTATION_RIGHTBOT)
            transposeImage(p_image);
        else if (p_orientation == ORIENTATION_RIGHTTOP || p_orientation == ORIENTATION_LEFTBOT)
            transverseImage(p_image);
        return;
    }
    // Orientations 5 to 8 exchange the axes, so the resolution is exchanged before the turn.
    if (p_orientation >= ORIENTATION_LEFTTOP && p_orientation <= ORIENTATION_LEFTBOT)
        swapResolution(p_image);
    switch (p_orientation) {
    // Orientations 2 to 4 are plain mirrors. Orientations 5 to 8 combine a quarter turn with a
    // mirror.
    case ORIENTATION_TOPRIGHT:
        p_image = p_image.mirrored(true, false);
        break;
    case ORIENTATION_BOTRIGHT:
        p_image = p_image.mirrored(true, true);
        break;
    case ORIENTATION_BOTLEFT:
        p_image = p_image.mirrored(false, true);
        break;
    case ORIENTATION_LEFTTOP:
        p_image = rotated(p_image, 90).mirrored(true, false);
        break;
    case ORIENTATION_RIGHTTOP:
        p_image = rotated(p_image, 90);
        break;
    case ORIENTATION_RIGHTBOT:
        p_image = rotated(p_image, 90).mirrored(false, true);
        break;
    case ORIENTATION_LEFTBOT:
        p_image = rotated(p_image, 270);
        break;
    // Orientation 1 and unknown values leave the image as it is.
    default:
        break;
    }
}

// Chooses the reader from the photometric interpretation and sample layout. Single-sample gray
// pages of 1 or 8 bits and 8-bit palette pages go to the indexed readers, which keep the file's
// values; every other page goes through the RGBA reader. Resolution is applied afterwards, and
// orientation too when its tag exists.
bool readPage(TIFF *p_pTiff, QImage *p_image)
{
    PageHeader header;
    if (!readPageHeader(p_pTiff, header))
        return false;
    const bool bGrayScale = header.photometric == PHOTOMETRIC_MINISWHITE || header.photometric == PHOTOMETRIC_MINISBLACK;
    const bool bOneSample = header.samplesPerPixel == 1;
    bool bReadAsRgba = false;
    bool bRead = false;
    if (bGrayScale && header.bitsPerSample == 1 && bOneSample) {
        bRead = readBilevel(p_pTiff, header, p_image);
    } else if (bGrayScale && header.bitsPerSample == 8 && bOneSample) {
        bRead = readGray(p_pTiff, header, p_image);
    } else if (header.photometric == PHOTOMETRIC_PALETTE && header.bitsPerSample == 8 && bOneSample) {
        bRead = readPalette(p_pTiff, header, p_image);
    } else {
        bReadAsRgba = true;
        bRead = readRgba(p_pTiff, header, p_image);
    }
    // A null image here means an empty page or a failed allocation.
    if (!bRead || p_image->isNull())
        return false;
    applyResolution(p_pTiff, *p_image);
    uint16_t orientation = 0;
    if (TIFFGetField(p_pTiff, TIFFTAG_ORIENTATION, &orientation))
        applyOrientation(*p_image, orientation, bReadAsRgba);
    // Turning the image can also fail to allocate, which leaves it null.
    return !p_image->isNull();
}

// Example: 0xff112233 becomes 0xff332211, with alpha and green unchanged.
inline uint32_t redBlueSwapped(uint32_t p_pixel)
{
    return (p_pixel & 0xff00ff00u) | ((p_pixel & 0xffu) << 16) | ((p_pixel >> 16) & 0xffu);
}

// A new image of the same format with width and height exchanged; the source pixel (x, y) goes to
// the position that p_mapped gives. The resolution goes along with the axes.
template<typename Mapping>
void mirrorAtDiagonal(QImage &p_image, Mapping p_mapped)
{
    // Rows are read as 32-bit pixels. This holds for the RGB32 and ARGB32 formats of the RGBA
    // path, the only caller.
    const int width = p_image.width();
    const int height = p_image.height();
    QImage result(height, width, p_image.format());
    // If the new image cannot be allocated, the caller gets a null image.
    if (!result.isNull()) {
        uchar *const targetBits = result.bits();
        const qsizetype targetStride = result.bytesPerLine();
        for (int y = 0; y < height; ++y) {
            const uint32_t *source = reinterpret_cast<const uint32_t *>(p_image.constScanLine(y));
            for (int x = 0; x < width; ++x) {
                const QPoint target = p_mapped(x, y, width, height);
                reinterpret_cast<uint32_t *>(targetBits + target.y() * targetStride)[target.x()] = source[x];
            }
        }
        result.setDotsPerMeterX(p_image.dotsPerMeterY());
        result.setDotsPerMeterY(p_image.dotsPerMeterX());
    }
    p_image = result;
}

} // namespace

// The direction comes from entry 0: black there means rising, anything else means falling. Only
// exact 256-entry ramps qualify, such as the tables readGray builds.
bool isGrayColorTable(const QVector<QRgb> &p_colorTable)
{
    if (p_colorTable.size() != 256)
        return false;
    const bool bRising = p_colorTable.at(0) == s_black;
    for (int i = 0; i < 256; ++i) {
        const uint value = bRising ? uint(i) : uint(255 - i);
        if (p_colorTable.at(i) != s_black + value * 0x010101u)
            return false;
    }
    return true;
}

// In blocks of eight pixels, which the compiler turns into vector instructions.
void swapRedBlue(uint32_t *p_pRow, int p_iWidth)
{
    int x = 0;
    for (; x + 8 <= p_iWidth; x += 8) {
        for (int i = 0; i < 8; ++i)
            p_pRow[x + i] = redBlueSwapped(p_pRow[x + i]);
    }
    // Handles the remainder. Example: a width of 13 takes one block of eight and then five single
    // pixels.
    for (; x < p_iWidth; ++x)
        p_pRow[x] = redBlueSwapped(p_pRow[x]);
}

// Pixel (x, y) goes to (y, x).
void transposeImage(QImage &p_image)
{
    mirrorAtDiagonal(p_image, [](int p_iX, int p_iY, int, int) { return QPoint(p_iY, p_iX); });
}

// Pixel (x, y) goes to (height - 1 - y, width - 1 - x). Example: in a 3 x 2 image, (0, 0) lands at
// (1, 2).
void transverseImage(QImage &p_image)
{
    mirrorAtDiagonal(p_image, [](int p_iX, int p_iY, int p_iWidth, int p_iHeight) {
        return QPoint(p_iHeight - 1 - p_iY, p_iWidth - 1 - p_iX);
    });
}

// Reopens the device first, because the previous handle closed it. The header is checked only
// before the first page.
bool QTiffHandler::read(QImage *p_image)
{
    char szMode[] = "r";
    QtIODeviceOpen(device(), szMode);
    if (d->m_iCurrentDirectory == -1 && !canRead())
        return false;
    // Moves to the next page; after jumpToImage(n) this gives n.
    ++d->m_iCurrentDirectory;
    TiffHandle tiff(this, 'r');
    if (!tiff)
        return false;
    // Page 0 needs no move, because a freshly opened handle starts there. A page that cannot be
    // selected ends the sequence: the image is cleared and true is returned. The counter goes back
    // to -1, so the following read starts over with the header check.
    if (d->m_iCurrentDirectory > 0 && !setTiffDirectory(tiff.tiff(), d->m_iCurrentDirectory)) {
        d->m_iCurrentDirectory = -1;
        *p_image = QImage();
        return true;
    }
    return readPage(tiff.tiff(), p_image);
}
