/*
 * Answers the QImageIOHandler queries of the TIFF handler: recognising the header, counting and
 * selecting pages, and reporting size, description, compression and resolution as options.
 * Selecting a page only stores a number in the private state. Size and resolution queries each
 * open their own libtiff handle, go to the page the next read() will return, and close the handle,
 * which also closes the device. The helpers that go to a page and convert resolution tags to dots
 * per metre are shared with the reading code.
 */
#include "qtiffhandler.h"

#include "qtiffhandler_p.h"

#include <QDebug>
#include <QIODevice>
#include <QPoint>
#include <QPointF>
#include <QSize>
#include <QVariant>

#include <climits>

// The destructor uses this property name, and the private header declares it extern so other files
// can share it.
const char *const g_szHandlerProperty = "QImageIOHandler";

namespace {

// Asks for the resolution in dots per metre; no member of QImageIOHandler::ImageOption.
const int s_iResolutionOption = 100;

// Page numbers above this are refused by setTiffDirectory instead of being cut down by the cast to
// tdir_t.
const qint64 s_iMaxDirectory = 0xffffffff; // tdir_t is 32 bits wide

// The largest floats whose rounding still fits an int.
const float s_fRoundLimit = 2147483520.0f;
// 2147483647 is exactly representable as a double, so this bound is INT_MAX itself. Both limits
// are compared strictly, and NaN fails every comparison.
const double s_dRoundLimit = 2147483647.0;

// Operations end with the device closed by libtiff; a seek back only applies to a device still open.
void restorePosition(QIODevice *p_device, qint64 p_iPosition)
{
    if (p_device && p_device->isOpen())
        p_device->seek(p_iPosition);
}

// A missing or closed device counts as position 0.
qint64 devicePosition(const QIODevice *p_device)
{
    return p_device && p_device->isOpen() ? p_device->pos() : 0;
}

// Gives the size of the page the next read() returns, at m_iCurrentDirectory + 1, so -1 before the
// first read asks for page 0. When the handle or the page fails, QSize() stays (-1, -1) and the
// result is an empty QVariant. A page without the tags reports 0 x 0, which QSize counts as valid.
QVariant imageSize(const QTiffHandler *p_handler, int p_iCurrentDirectory)
{
    QIODevice *device = p_handler->device();
    const qint64 position = devicePosition(device);
    TiffHandle tiff(p_handler, 'r');
    QSize size;
    if (tiff && setTiffDirectory(tiff.tiff(), qint64(p_iCurrentDirectory) + 1)) {
        uint32_t width = 0;
        uint32_t height = 0;
        TIFFGetField(tiff.tiff(), TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tiff.tiff(), TIFFTAG_IMAGELENGTH, &height);
        size = QSize(int(width), int(height));
    }
    tiff.close();
    restorePosition(device, position);
    return size.isValid() ? QVariant(size) : QVariant();
}

// Needs all three tags. A null point means no answer. A value out of int range becomes 0 only in
// its own coordinate.
QPoint dotsPerMetre(TIFF *p_pTiff)
{
    uint16_t unit = 0;
    float x = 0;
    float y = 0;
    if (!TIFFGetField(p_pTiff, TIFFTAG_RESOLUTIONUNIT, &unit) || !TIFFGetField(p_pTiff, TIFFTAG_XRESOLUTION, &x)
        || !TIFFGetField(p_pTiff, TIFFTAG_YRESOLUTION, &y)) {
        qWarning() << "QTiffHandler::option: failed to get TIFFTAG_RESOLUTIONUNIT";
        return QPoint();
    }
    qDebug() << "QTiffHandler::option: resUnit=" << unit;
    if (unit == RESUNIT_INCH)
        return QPoint(inchResolutionToDotsPerMetre(x), inchResolutionToDotsPerMetre(y));
    if (unit == RESUNIT_CENTIMETER)
        return QPoint(centimetreResolutionToDotsPerMetre(x), centimetreResolutionToDotsPerMetre(y));
    return QPoint();
}

// Uses the same page selection as imageSize. A null point (both coordinates 0) becomes an empty
// QVariant, and anything else becomes a QPointF.
QVariant resolution(const QTiffHandler *p_handler, int p_iCurrentDirectory)
{
    QIODevice *device = p_handler->device();
    const qint64 position = devicePosition(device);
    TiffHandle tiff(p_handler, 'r');
    qDebug() << "QTiffHandler::option: tiff=" << static_cast<void *>(tiff.tiff());
    QPoint point;
    if (tiff) {
        if (!setTiffDirectory(tiff.tiff(), qint64(p_iCurrentDirectory) + 1))
            qWarning() << "QTiffHandler::option: failed to set directory " << p_iCurrentDirectory;
        else
            point = dotsPerMetre(tiff.tiff());
    }
    tiff.close();
    restorePosition(device, position);
    return point.isNull() ? QVariant() : QVariant(QPointF(point));
}

} // namespace

// The range is checked before the cast to tdir_t, so a negative number or one beyond 32 bits
// cannot wrap to some other page. For example, 4294967296 would otherwise become 0.
bool setTiffDirectory(TIFF *p_pTiff, qint64 p_iDirectory)
{
    if (p_iDirectory < 0 || p_iDirectory > s_iMaxDirectory)
        return false;
    return TIFFSetDirectory(p_pTiff, tdir_t(p_iDirectory)) != 0;
}

// A metre is 39.37007874015748 inches, and the product is formed in double. Example: 300 per inch
// gives 11811.02, which rounds to 11811. NaN, infinities and magnitudes of INT_MAX or more give 0.
int inchResolutionToDotsPerMetre(float p_fResolution)
{
    const double dotsPerMetre = double(p_fResolution) * 39.37007874015748;
    if (!(dotsPerMetre > -s_dRoundLimit && dotsPerMetre < s_dRoundLimit))
        return 0;
    return qRound(dotsPerMetre);
}

// The product is formed in float and checked against the float limit. Example: 118.11 per
// centimetre gives about 11811. NaN and out-of-range products give 0.
int centimetreResolutionToDotsPerMetre(float p_fResolution)
{
    const float dotsPerMetre = p_fResolution * 100.0f;
    if (!(dotsPerMetre > -s_fRoundLimit && dotsPerMetre < s_fRoundLimit))
        return 0;
    return qRound(dotsPerMetre);
}

QTiffHandler::QTiffHandler() : d(new QTiffHandlerPrivate)
{
}

// The property is cleared only while it still holds this handler, so a handler that took over the
// device keeps its entry. The QPointer is null once the device is gone.
QTiffHandler::~QTiffHandler()
{
    QIODevice *device = d->m_pPublishedDevice.data();
    if (device && device->property(g_szHandlerProperty).value<QImageIOHandler *>() == this)
        device->setProperty(g_szHandlerProperty, QVariant());
}

QByteArray QTiffHandler::name() const
{
    return QByteArrayLiteral("tiff");
}

bool QTiffHandler::canRead(QIODevice *p_device)
{
    if (!p_device) {
        qWarning() << "QTiffHandler::canRead() called with no device";
        return false;
    }
    const QByteArray header = p_device->peek(4);
    // Only byte order and version are checked. A device with fewer than four bytes fails both
    // comparisons.
    return header == QByteArray("II*\0", 4) || header == QByteArray("MM\0*", 4);
}

// Records the format name on success; setFormat is callable from a const method.
bool QTiffHandler::canRead() const
{
    if (!canRead(device()))
        return false;
    setFormat("tiff");
    return true;
}

QVariant QTiffHandler::option(ImageOption p_option) const
{
    qDebug() << "QTiffHandler::option: option=" << int(p_option);
    // Switching on int lets option 100, which is not an ImageOption value, share the switch.
    switch (int(p_option)) {
    case Size:
        return imageSize(this, d->m_iCurrentDirectory);
    case Description:
        return d->m_qsDescription;
    case CompressionRatio:
        return d->m_iCompression;
    case ImageFormat:
        // The same format is reported for every page, whatever format read() actually produces.
        return int(QImage::Format_ARGB32);
    case ImageTransformation:
    case s_iResolutionOption:
        return resolution(this, d->m_iCurrentDirectory);
    default:
        return QVariant();
    }
}

void QTiffHandler::setOption(ImageOption p_option, const QVariant &p_value)
{
    // Compression is taken only from an Int variant, and other types are ignored. Description
    // accepts any value and converts it to text.
    if (p_option == CompressionRatio && p_value.type() == QVariant::Int)
        d->m_iCompression = p_value.toInt();
    else if (p_option == Description)
        d->m_qsDescription = p_value.toString();
}

bool QTiffHandler::supportsOption(ImageOption p_option) const
{
    return p_option == Size || p_option == Description || p_option == CompressionRatio || p_option == ImageFormat
            || p_option == ImageTransformation;
}

// Stores the page before the requested one, because read() increments before it reads. Example:
// jumpToImage(3) stores 2, and read() then loads page 3. qMax keeps INT_MIN from wrapping. Always
// reports success; a missing page only shows up in read().
bool QTiffHandler::jumpToImage(int p_iImageNumber)
{
    d->m_iCurrentDirectory = int(qMax<qint64>(INT_MIN, qint64(p_iImageNumber) - 1));
    return true;
}

// Rewinds an open device so libtiff starts at the header. The result is libtiff's directory count
// capped at INT_MAX, or 0 when no handle opens.
int QTiffHandler::imageCount() const
{
    restorePosition(device(), 0);
    TiffHandle tiff(this, 'r');
    if (!tiff)
        return 0;
    return int(qMin<tdir_t>(TIFFNumberOfDirectories(tiff.tiff()), INT_MAX));
}
