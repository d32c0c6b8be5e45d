#ifndef IMAGEFORMATS_TIFF_QTIFFHANDLER_H
#define IMAGEFORMATS_TIFF_QTIFFHANDLER_H

#include <QImageIOHandler>
#include <QMetaType>

#include <memory>

class QTiffHandlerPrivate;

// Reads and writes TIFF files through libtiff: multi-page reading, appending a page on write, the
// resolution as option 100. libtiff closes the device after every operation; the next one reopens it.
class QTiffHandler : public QImageIOHandler
{
public:
    QTiffHandler();
    ~QTiffHandler() override;

    QByteArray name() const override;
    bool canRead() const override;
    bool read(QImage *p_image) override;
    bool write(const QImage &p_image) override;
    QVariant option(ImageOption p_option) const override;
    void setOption(ImageOption p_option, const QVariant &p_value) override;
    bool supportsOption(ImageOption p_option) const override;
    bool jumpToImage(int p_iImageNumber) override;
    int imageCount() const override;

    // Whether the device starts with a little-endian or big-endian TIFF header (peeked, not consumed).
    static bool canRead(QIODevice *p_device);

private:
    friend class QTiffPlugin;
    std::unique_ptr<QTiffHandlerPrivate> d;
};

// The device property "QImageIOHandler" holds the handler that works on the device.
Q_DECLARE_METATYPE(QImageIOHandler *)

#endif
