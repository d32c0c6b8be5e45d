#ifndef IMAGEFORMATS_TIFF_QTIFFPLUGIN_H
#define IMAGEFORMATS_TIFF_QTIFFPLUGIN_H

#include <QImageIOPlugin>

// Qt image I/O plugin for the format "tiff" (also "tif"), compiled into the program.
class QTiffPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "tiff.json")

public:
    Capabilities capabilities(QIODevice *p_device, const QByteArray &p_qbaFormat) const override;
    QImageIOHandler *create(QIODevice *p_device, const QByteArray &p_qbaFormat = QByteArray()) const override;
};

#endif
