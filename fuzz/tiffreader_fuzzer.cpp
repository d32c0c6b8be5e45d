// Reads every page of the input through QImageReader with the TIFF plugin.

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QtPlugin>

#include <cstddef>
#include <cstdint>

Q_IMPORT_PLUGIN(QTiffPlugin)

namespace {

// Pages above this size are skipped: their pixel buffer alone would exceed the fuzzer's memory limit.
const qint64 s_iMaxPixels = qint64(1) << 24;
const int s_iMaxPages = 64;

void dropMessage(QtMsgType, const QMessageLogContext &, const QString &)
{
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *p_piArgc, char ***p_pppArgv)
{
    static QCoreApplication s_application(*p_piArgc, *p_pppArgv);
    QCoreApplication::setLibraryPaths(QStringList());
    qInstallMessageHandler(dropMessage);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *p_pData, size_t p_size)
{
    QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char *>(p_pData), int(qMin<size_t>(p_size, INT_MAX)));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "tiff");
    const int count = qMin(reader.imageCount(), s_iMaxPages);
    for (int page = 0; page < count; ++page) {
        reader.jumpToImage(page);
        const QSize size = reader.size();
        if (!size.isValid() || qint64(size.width()) * size.height() > s_iMaxPixels)
            continue;
        QImage image;
        reader.read(&image);
    }
    return 0;
}
