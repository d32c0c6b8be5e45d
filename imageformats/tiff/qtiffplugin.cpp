/*
 * Answers Qt's image plugin queries for TIFF. capabilities() decides from the format name or, when
 * none is given, by probing the open device. create() builds a QTiffHandler bound to the device
 * and format.
 */
#include "qtiffplugin.h"

#include "qtiffhandler.h"
#include "qtiffhandler_p.h"

#include <QIODevice>
#include <QVariant>

QImageIOPlugin::Capabilities QTiffPlugin::capabilities(QIODevice *p_device, const QByteArray &p_qbaFormat) const
{
    // A named tiff or tif format claims both reading and writing without looking at the device;
    // any other name claims nothing.
    if (p_qbaFormat == "tiff" || p_qbaFormat == "tif")
        return Capabilities(CanRead | CanWrite);
    if (!p_qbaFormat.isEmpty())
        return Capabilities();
    if (!p_device || !p_device->isOpen())
        return Capabilities();
    Capabilities capabilities;
    if (p_device->isReadable() && QTiffHandler::canRead(p_device))
        capabilities |= CanRead;
    if (p_device->isWritable())
        capabilities |= CanWrite;
    return capabilities;
}

QImageIOHandler *QTiffPlugin::create(QIODevice *p_device, const QByteArray &p_qbaFormat) const
{
    // The static local registers the handler pointer type once, before a QVariant holding it is
    // first stored.
    static const int s_iHandlerTypeId = qRegisterMetaType<QImageIOHandler *>("QImageIOHandler*");
    Q_UNUSED(s_iHandlerTypeId)
    QTiffHandler *handler = new QTiffHandler;
    if (p_device) {
        // The handler is published as a property of the device so code that holds only the device
        // can reach it.
        p_device->setProperty(g_szHandlerProperty, QVariant::fromValue<QImageIOHandler *>(handler));
        handler->d->m_pPublishedDevice = p_device;
    }
    handler->setDevice(p_device);
    handler->setFormat(p_qbaFormat);
    return handler;
}
