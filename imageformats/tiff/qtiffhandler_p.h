#ifndef IMAGEFORMATS_TIFF_QTIFFHANDLER_P_H
#define IMAGEFORMATS_TIFF_QTIFFHANDLER_P_H

// Internals of the TIFF handler: its state, the libtiff client procedures over the handler's
// device, the handle wrapper and the pixel helpers of reading.

#include <QImage>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QVector>

#include <cstdarg>
#include <tiffio.h>

class QIODevice;
class QTiffHandler;

class QTiffHandlerPrivate
{
public:
    QString m_qsDescription;          // the Description option; writer settings for write()
    int m_iCompression = 0;           // the CompressionRatio option: 0 uncompressed, else compressed
    int m_iCurrentDirectory = -1;     // page read last, -1 before the first
    QPointer<QIODevice> m_pPublishedDevice; // device whose "QImageIOHandler" property names this handler
};

extern const char *const g_szHandlerProperty;

// Opens a closed device again for libtiff: "r" read-only, "a" read-write, "w" becomes "a" (no
// truncation). The mode text may be rewritten.
void QtIODeviceOpen(QIODevice *p_device, char *p_szMode);

void QtTIFFErrorHandler(const char *p_szModule, const char *p_szFormat, va_list p_args);
void QtTIFFWarningHandler(const char *p_szModule, const char *p_szFormat, va_list p_args);

tmsize_t tiffDeviceRead(thandle_t p_handle, void *p_pBuffer, tmsize_t p_size);
tmsize_t tiffDeviceWrite(thandle_t p_handle, void *p_pBuffer, tmsize_t p_size);
toff_t tiffDeviceSeek(thandle_t p_handle, toff_t p_offset, int p_iWhence);
int tiffDeviceClose(thandle_t p_handle);
toff_t tiffDeviceSize(thandle_t p_handle);
int tiffDeviceMap(thandle_t p_handle, void **p_ppBase, toff_t *p_pSize);
void tiffDeviceUnmap(thandle_t p_handle, void *p_pBase, toff_t p_size);

// One libtiff handle on the handler's device, opened with a mode letter ('r' or 'a'). Closing it
// closes the device.
class TiffHandle
{
public:
    TiffHandle(const QTiffHandler *p_handler, char p_cMode);
    ~TiffHandle();
    TiffHandle(const TiffHandle &) = delete;
    TiffHandle &operator=(const TiffHandle &) = delete;

    TIFF *tiff() const { return m_pTiff; }
    explicit operator bool() const { return m_pTiff != nullptr; }
    void close();

private:
    TIFF *m_pTiff = nullptr;
};

// Goes to a page; false for a number that libtiff cannot hold or a page that does not exist.
bool setTiffDirectory(TIFF *p_pTiff, qint64 p_iDirectory);

// Resolution tag values to dots per metre (0 when out of range).
int inchResolutionToDotsPerMetre(float p_fResolution);
int centimetreResolutionToDotsPerMetre(float p_fResolution);

// Writer settings of the Description text: entries whose keys begin with "tiffio_" in any case,
// keys unchanged, values trimmed and lower-cased.
QMap<QString, QString> writerSettings(const QString &p_qsDescription);

bool isGrayColorTable(const QVector<QRgb> &p_colorTable);
void swapRedBlue(uint32_t *p_pRow, int p_iWidth);
void transposeImage(QImage &p_image);
void transverseImage(QImage &p_image);

#endif
