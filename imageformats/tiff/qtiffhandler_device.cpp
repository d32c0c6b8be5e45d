// libtiff's access to the handler's device, its message handlers, and the handle wrapper.

#include "qtiffhandler.h"
#include "qtiffhandler_p.h"

#include <QDebug>
#include <QIODevice>

#include <cstdio>

namespace {

// TiffHandle passes the handler itself as client data, so every callback reaches the device the
// handler holds at that moment.
QIODevice *deviceOf(thandle_t p_handle)
{
    return static_cast<const QTiffHandler *>(p_handle)->device();
}

// Formats libtiff's message into a fixed buffer, cut at 1023 characters. It then puts the module
// into %1 and the text into %2.
QString tiffMessage(const char *p_szTemplate, const char *p_szModule, const char *p_szFormat, va_list p_args)
{
    char szMessage[1024];
    std::vsnprintf(szMessage, sizeof szMessage, p_szFormat, p_args);
    return QString::fromLatin1(p_szTemplate).arg(QString::fromLatin1(p_szModule), QString::fromLatin1(szMessage));
}

} // namespace

// A null or already open device is left as it is, so an open device keeps its own mode.
void QtIODeviceOpen(QIODevice *p_device, char *p_szMode)
{
    if (!p_device || p_device->isOpen())
        return;
    QIODevice::OpenMode mode;
    switch (p_szMode[0]) {
    case 'a':
        mode = QIODevice::ReadWrite | QIODevice::Unbuffered;
        break;
    case 'r':
        mode = QIODevice::ReadOnly | QIODevice::Unbuffered;
        break;
    case 'w':
        // Rewriting the caller's buffer means TIFFClientOpen receives 'a' as well, so libtiff
        // works on the existing content instead of starting a new file.
        p_szMode[0] = 'a';
        mode = QIODevice::ReadWrite | QIODevice::Unbuffered;
        break;
    default:
        // Any other letter leaves the device closed.
        qWarning() << "QtIODeviceOpen: [Warning]unsupported open option";
        return;
    }
    if (p_device->open(mode))
        qDebug() << "QtIODeviceOpen: reopened device;";
    else
        qWarning() << "QtIODeviceOpen: [Warning]failed to reopen device;";
}

void QtTIFFErrorHandler(const char *p_szModule, const char *p_szFormat, va_list p_args)
{
    qWarning().noquote() << tiffMessage("%1: QtTIFFErrorHandler: %2", p_szModule, p_szFormat, p_args);
}

void QtTIFFWarningHandler(const char *p_szModule, const char *p_szFormat, va_list p_args)
{
    qWarning().noquote() << tiffMessage("%1: QtTIFFWarningHandler: %2", p_szModule, p_szFormat, p_args);
}

// Returns -1 for a device that cannot be read, such as one already open write-only. Otherwise it
// returns whatever QIODevice::read reports.
tmsize_t tiffDeviceRead(thandle_t p_handle, void *p_pBuffer, tmsize_t p_size)
{
    QIODevice *device = deviceOf(p_handle);
    if (!device->isReadable())
        return -1;
    return device->read(static_cast<char *>(p_pBuffer), p_size);
}

tmsize_t tiffDeviceWrite(thandle_t p_handle, void *p_pBuffer, tmsize_t p_size)
{
    return deviceOf(p_handle)->write(static_cast<const char *>(p_pBuffer), p_size);
}

// Example: SEEK_CUR with -8 from position 100 arrives as 2^64 - 8, converts back to -8 and moves
// to 92. An overflowing sum or a negative target leaves the position unchanged. Every path reports
// the position the device ends at.
toff_t tiffDeviceSeek(thandle_t p_handle, toff_t p_offset, int p_iWhence)
{
    QIODevice *device = deviceOf(p_handle);
    // toff_t is unsigned: a relative move backwards arrives as its two's complement.
    const qint64 offset = qint64(p_offset);
    qint64 base = 0;
    switch (p_iWhence) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        base = device->pos();
        break;
    case SEEK_END:
        base = device->size();
        break;
    // An unknown whence value does not move the device.
    default:
        return toff_t(device->pos());
    }
    qint64 target = 0;
    if (!__builtin_add_overflow(base, offset, &target) && target >= 0)
        device->seek(target);
    return toff_t(device->pos());
}

// TIFFClose calls this, so the device is left closed after every TiffHandle. Each later operation
// therefore reopens it through QtIODeviceOpen.
int tiffDeviceClose(thandle_t p_handle)
{
    deviceOf(p_handle)->close();
    return 0;
}

toff_t tiffDeviceSize(thandle_t p_handle)
{
    return toff_t(deviceOf(p_handle)->size());
}

// Returning 0 means no mapping, so libtiff has to use the read and seek callbacks.
int tiffDeviceMap(thandle_t, void **, toff_t *)
{
    return 0;
}

void tiffDeviceUnmap(thandle_t, void *, toff_t)
{
}

// Reopens the device in the given mode before libtiff sees it. Warnings are switched off while
// TIFFClientOpen parses the header and switched back on afterwards, while errors always go to
// qWarning. Without a device the handle stays null and converts to false.
TiffHandle::TiffHandle(const QTiffHandler *p_handler, char p_cMode)
{
    char szMode[] = { p_cMode, '\0' };
    QIODevice *device = p_handler->device();
    QtIODeviceOpen(device, szMode);
    TIFFSetErrorHandler(QtTIFFErrorHandler);
    TIFFSetWarningHandler(nullptr);
    if (device)
        m_pTiff = TIFFClientOpen("QImage", szMode, const_cast<QTiffHandler *>(p_handler), tiffDeviceRead,
                                 tiffDeviceWrite, tiffDeviceSeek, tiffDeviceClose, tiffDeviceSize, tiffDeviceMap,
                                 tiffDeviceUnmap);
    else
        qWarning() << "TiffHandle::TiffHandle(): no device";
    TIFFSetWarningHandler(QtTIFFWarningHandler);
}

TiffHandle::~TiffHandle()
{
    close();
}

// Resetting the pointer lets the destructor run after an explicit close without closing twice.
void TiffHandle::close()
{
    if (m_pTiff)
        TIFFClose(m_pTiff);
    m_pTiff = nullptr;
}
