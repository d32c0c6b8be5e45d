// The TIFF plugin's handler: the documented edge cases, writing (checked with libtiff-tools),
// failing devices, the device property and large images.

#include "messagelog.h"
#include "qtiffhandler.h"
#include "qtiffhandler_p.h"
#include "qtiffplugin.h"
#include "testsupport.h"
#include "tiffsupport.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QtPlugin>
#include <QtTest>

#include <csignal>
#include <functional>
#include <memory>
#include <sys/resource.h>

// Linking the plugin in statically lets QImageReader and QImageWriter find it without loading it
// from disk.
Q_IMPORT_PLUGIN(QTiffPlugin)

using TestSupport::MessageLog;

// Each edge case is a callable that edgeCases() runs. A QVERIFY or QCOMPARE that fails inside the
// lambda returns from the lambda, and QTest records the failure, so the runner needs no result of
// its own.
typedef std::function<void()> EdgeCase;
// Naming the map type keeps the comma out of QFETCH, which would otherwise split QMap<int,
// QString> into two macro arguments.
typedef QMap<int, QString> TagValues;
// Registering the callable type lets QTest::addColumn<EdgeCase> store it in the data table.
Q_DECLARE_METATYPE(EdgeCase)

namespace {

// A buffer that refuses writes reaching past a byte limit, as a full disk does.
class LimitedBuffer : public QBuffer
{
public:
    // The limit is an absolute byte position in the buffer, not a count of bytes still allowed.
    explicit LimitedBuffer(qint64 p_iLimit) : m_iLimit(p_iLimit) {}

protected:
    qint64 writeData(const char *p_pData, qint64 p_iLength) override
    {
        // A write that would pass the limit is refused whole, never cut short. With a limit of 100
        // and pos 90, 10 bytes go through, but 20 bytes return -1 and nothing is stored.
        if (pos() + p_iLength > m_iLimit)
            return -1;
        return QBuffer::writeData(p_pData, p_iLength);
    }

private:
    qint64 m_iLimit;
};

// The pattern is drawn in ARGB32 and then converted, so every format gets the same opaque pattern.
// For example, pixel (10, 3) is (70, 33, 30). The default size is 37 x 23.
QImage filledImage(QImage::Format p_format, const QSize &p_size = QSize(37, 23))
{
    QImage image(p_size, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgba(x * 7 % 256, y * 11 % 256, (x * y) % 256, 255));
    }
    return image.convertToFormat(p_format);
}

// Entry i is gray i when rising and gray 255 - i when falling. write() expects the rising table to
// be written as min-is-black and the falling one as min-is-white.
QVector<QRgb> grayRamp(bool p_bRising)
{
    QVector<QRgb> table;
    for (int i = 0; i < 256; ++i)
        table << qRgb(p_bRising ? i : 255 - i, p_bRising ? i : 255 - i, p_bRising ? i : 255 - i);
    return table;
}

// The image is 29 x 17 pixels, each taking index (x * 13 + y * 5) modulo the table size, so every
// index stays inside the table. With three colours, pixel (1, 0) takes index 1.
QImage indexedImage(const QVector<QRgb> &p_colorTable)
{
    QImage image(29, 17, QImage::Format_Indexed8);
    image.setColorTable(p_colorTable);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, uint((x * 13 + y * 5) % p_colorTable.size()));
    }
    return image;
}

// The image is 45 x 21 pixels in three-pixel stripes that shift by one stripe on each row. The
// flag only decides which colour index 0 holds, so the bits stay the same while the colours swap.
QImage monoImage(bool p_bWhiteFirst, QImage::Format p_format = QImage::Format_Mono)
{
    QImage image(45, 21, p_format);
    image.setColorTable(p_bWhiteFirst ? QVector<QRgb> { 0xffffffff, 0xff000000 }
                                      : QVector<QRgb> { 0xff000000, 0xffffffff });
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, uint((x / 3 + y) % 2));
    }
    return image;
}

// One row of the first page as libtiff decodes it, reading from the top as CCITT RLE requires.
QByteArray rowByLibtiff(const QString &p_qsPath, uint32_t p_row)
{
    // Returns an empty array if libtiff cannot open the file.
    TIFF *tiff = TIFFOpen(QFile::encodeName(p_qsPath).constData(), "r");
    if (!tiff)
        return QByteArray();
    // One buffer is reused for every row, so on success it holds row p_row. A failed read returns
    // an empty array, never a partial row.
    QByteArray row(int(TIFFScanlineSize(tiff)), '\0');
    for (uint32_t y = 0; y <= p_row; ++y) {
        if (TIFFReadScanline(tiff, row.data(), y, 0) < 0) {
            row.clear();
            break;
        }
    }
    TIFFClose(tiff);
    return row;
}

// Limits the size of files the process writes, as a full disk does; writes past it fail.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t p_limit)
    {
        // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
        // process, so the handler's failure path can be observed.
        std::signal(SIGXFSZ, SIG_IGN);
        // The previous limits are saved for the destructor, and only the soft limit is changed.
        getrlimit(RLIMIT_FSIZE, &m_previous);
        rlimit limit = m_previous;
        limit.rlim_cur = p_limit;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limits must be restored on scope exit because they apply to every later write of the
    // process.
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &m_previous); }
    // Copying is forbidden so that the old limits are restored exactly once.
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit m_previous {};
};

// Writes through a bare QTiffHandler into an in-memory buffer and returns an empty array when the
// write fails, which callers check. An empty description sets no option at all.
QByteArray writeToBytes(const QImage &p_image, int p_iCompression = 0, const QString &p_qsDescription = QString())
{
    QBuffer buffer;
    QTiffHandler handler;
    handler.setDevice(&buffer);
    handler.setOption(QImageIOHandler::CompressionRatio, p_iCompression);
    if (!p_qsDescription.isEmpty())
        handler.setOption(QImageIOHandler::Description, p_qsDescription);
    return handler.write(p_image) ? buffer.data() : QByteArray();
}

} // namespace

// QTest runs the slots in declaration order, and each _data function feeds its rows to the slot
// declared after it.
class TestTiffHandler : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void edgeCases_data();
    void edgeCases();
    void write_data();
    void write();
    void semiTransparentRoundTrip();
    void failingDevice_data();
    void failingDevice();
    void fullDiskThroughImageWriter_data();
    void fullDiskThroughImageWriter();
    void deviceProperty();
    void largeMonoImageInChunks();

private:
    // Every fixture and output file lives in the temporary directory, which is removed together
    // with the test object.
    QString path(const QString &p_qsName) const { return m_dir.filePath(p_qsName); }
    QString tiffWithResolution(const QString &p_qsName, const QStringList &p_qslTiffsetArguments);

    QTemporaryDir m_dir;
    // The log is created in initTestCase and cleared before each test by init, so contains() sees
    // only the current test's messages.
    std::unique_ptr<MessageLog> m_log;
    // This plugin instance is used directly for capabilities() and create(), without going through
    // QImageReader.
    QTiffPlugin m_plugin;
};

void TestTiffHandler::initTestCase()
{
    // Checked first, so that every later read and write goes through this plugin.
    QVERIFY(TiffSupport::useOurPluginOnly());
    m_log = std::make_unique<MessageLog>();
    QVERIFY(m_dir.isValid());
    // The PostScript job is rendered into tiffg4.tif and tiffgray.tif, which later tests read. The
    // tests expect tiffg4.tif to have three pages.
    QVERIFY(TestSupport::writeFile(path("job.ps"), TiffSupport::postScriptJob()));
    QVERIFY(TiffSupport::renderJob(m_dir.path(), path("job.ps"), { "tiffg4", "tiffgray" }));
}

void TestTiffHandler::init()
{
    m_log->clear();
}

// Copies tiffg4.tif and runs tiffset once for each option/value pair. The value is split on
// spaces, so "-s", "XResolution 300" becomes tiffset -s XResolution 300 file. An unpaired last
// element is ignored. Returns an empty string if the copy or any tool run fails.
QString TestTiffHandler::tiffWithResolution(const QString &p_qsName, const QStringList &p_qslTiffsetArguments)
{
    const QString file = path(p_qsName + ".tif");
    // QFile::copy does not overwrite, so a copy left over from an earlier run must be removed
    // first.
    QFile::remove(file);
    if (!QFile::copy(path("tiffg4.tif"), file))
        return QString();
    for (int i = 0; i + 1 < p_qslTiffsetArguments.size(); i += 2) {
        const QString option = p_qslTiffsetArguments.at(i);
        QStringList arguments { option };
        arguments << p_qslTiffsetArguments.at(i + 1).split(QLatin1Char(' ')) << file;
        if (!TiffSupport::runTool("tiffset", arguments).bOk)
            return QString();
    }
    return file;
}

void TestTiffHandler::edgeCases_data()
{
    QTest::addColumn<EdgeCase>("check");

    // Format names are expected to be matched case-sensitively.
    QTest::newRow("capabilities: upper-case TIFF gives nothing") << EdgeCase([this] {
        QCOMPARE(int(m_plugin.capabilities(nullptr, "TIFF")), 0);
    });
    QTest::newRow("capabilities: tif and tiff read and write") << EdgeCase([this] {
        const int both = int(QImageIOPlugin::CanRead | QImageIOPlugin::CanWrite);
        QCOMPARE(int(m_plugin.capabilities(nullptr, "tif")), both);
        QCOMPARE(int(m_plugin.capabilities(nullptr, "tiff")), both);
        QCOMPARE(int(m_plugin.capabilities(nullptr, "png")), 0);
    });
    // With no format name, the answer comes from the device. Null or closed devices give nothing,
    // CanRead is given only when a TIFF header is present, and CanWrite whenever the device is
    // open for writing.
    QTest::newRow("capabilities: empty format asks the device") << EdgeCase([this] {
        QByteArray tiff("II*\0\0\0\0\0", 8);
        QByteArray other("GIF89a", 6);
        QBuffer closed(&tiff);
        QCOMPARE(int(m_plugin.capabilities(&closed, QByteArray())), 0);
        QCOMPARE(int(m_plugin.capabilities(nullptr, QByteArray())), 0);
        QBuffer readOnly(&tiff);
        readOnly.open(QIODevice::ReadOnly);
        QCOMPARE(int(m_plugin.capabilities(&readOnly, QByteArray())), int(QImageIOPlugin::CanRead));
        QBuffer readWrite(&tiff);
        readWrite.open(QIODevice::ReadWrite);
        QCOMPARE(int(m_plugin.capabilities(&readWrite, QByteArray())),
                 int(QImageIOPlugin::CanRead | QImageIOPlugin::CanWrite));
        QBuffer notTiff(&other);
        notTiff.open(QIODevice::ReadWrite);
        QCOMPARE(int(m_plugin.capabilities(&notTiff, QByteArray())), int(QImageIOPlugin::CanWrite));
    });
    // II marks little-endian and MM big-endian, and 42 must follow in the matching byte order. So
    // the swapped forms are refused, four bytes are enough and three are not. Every check must
    // leave the position at 0.
    QTest::newRow("header bytes") << EdgeCase([] {
        const QList<QPair<QByteArray, bool>> headers { { QByteArray("\x49\x49\x2a\x00\x08\0\0\0", 8), true },
                                                       { QByteArray("\x4d\x4d\x00\x2a\0\0\0\x08", 8), true },
                                                       { QByteArray("\x49\x49\x2a\x00", 4), true },
                                                       { QByteArray("\x49\x49\x00\x2a\x08\0\0\0", 8), false },
                                                       { QByteArray("\x4d\x4d\x2a\x00\0\0\0\x08", 8), false },
                                                       { QByteArray("II*", 3), false },
                                                       { QByteArray(), false } };
        for (const auto &header : headers) {
            QByteArray data = header.first;
            QBuffer buffer(&data);
            buffer.open(QIODevice::ReadOnly);
            QCOMPARE(QTiffHandler::canRead(&buffer), header.second);
            QCOMPARE(buffer.pos(), qint64(0));
        }
    });
    // A null device is refused, and the refusal is logged.
    QTest::newRow("header test without device") << EdgeCase([this] {
        QVERIFY(!QTiffHandler::canRead(nullptr));
        QVERIFY(m_log->contains("QTiffHandler::canRead() called with no device"));
    });
    // canRead on an instance, not the static check, is what sets both format and name to tiff.
    QTest::newRow("canRead sets the format") << EdgeCase([this] {
        QFile file(path("tiffg4.tif"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QTiffHandler handler;
        handler.setDevice(&file);
        QVERIFY(handler.canRead());
        QCOMPARE(handler.format(), QByteArray("tiff"));
        QCOMPARE(handler.name(), QByteArray("tiff"));
    });
    // 300 dots per inch is 300 / 0.0254 = 11811.02 dots per metre, giving 11811.
    // ImageTransformation is expected to answer with the same point.
    QTest::newRow("option 100: 300 dots per inch") << EdgeCase([this] {
        const QString file = tiffWithResolution("inch", { "-s", "ResolutionUnit 2", "-s", "XResolution 300",
                                                          "-s", "YResolution 300" });
        QFile device(file);
        QTiffHandler handler;
        handler.setDevice(&device);
        QCOMPARE(handler.option(QImageIOHandler::ImageOption(100)), QVariant(QPointF(11811, 11811)));
        QCOMPARE(handler.option(QImageIOHandler::ImageTransformation), QVariant(QPointF(11811, 11811)));
    });
    // Per-centimetre values are multiplied by 100: 118.11 gives 11811 and 59.06 gives 5906.
    QTest::newRow("option 100: 118.11 dots per centimetre") << EdgeCase([this] {
        const QString file = tiffWithResolution("cm", { "-s", "ResolutionUnit 3", "-s", "XResolution 118.11",
                                                        "-s", "YResolution 59.06" });
        QFile device(file);
        QTiffHandler handler;
        handler.setDevice(&device);
        QCOMPARE(handler.option(QImageIOHandler::ImageOption(100)), QVariant(QPointF(11811, 5906)));
    });
    // Removing the unit tag makes the option invalid and logs the failed tag read. Unit 1, in the
    // next row, also gives an invalid value but logs nothing.
    QTest::newRow("option 100: no resolution unit") << EdgeCase([this] {
        const QString file = tiffWithResolution("nounit", { "-u", "ResolutionUnit" });
        QFile device(file);
        QTiffHandler handler;
        handler.setDevice(&device);
        QVERIFY(!handler.option(QImageIOHandler::ImageOption(100)).isValid());
        QVERIFY(m_log->contains("QTiffHandler::option: failed to get TIFFTAG_RESOLUTIONUNIT"));
    });
    QTest::newRow("option 100: unit none") << EdgeCase([this] {
        const QString file = tiffWithResolution("unitnone", { "-s", "ResolutionUnit 1" });
        QFile device(file);
        QTiffHandler handler;
        handler.setDevice(&device);
        QVERIFY(!handler.option(QImageIOHandler::ImageOption(100)).isValid());
        QVERIFY(!m_log->contains("failed to get TIFFTAG_RESOLUTIONUNIT"));
    });
    // An X resolution of 1e30 does not fit an int, so X is expected as 0 while Y keeps the fixture
    // value. Reading then leaves the X density at a fresh QImage's default.
    QTest::newRow("option 100 and read: resolution beyond int") << EdgeCase([this] {
        const QString file = tiffWithResolution("huge", { "-s", "XResolution 1e30" });
        QFile device(file);
        QTiffHandler handler;
        handler.setDevice(&device);
        QCOMPARE(handler.option(QImageIOHandler::ImageOption(100)),
                 QVariant(QPointF(0, TiffSupport::g_iFixtureDotsPerMetreY)));
        QImage image;
        QVERIFY(handler.read(&image));
        QCOMPARE(image.dotsPerMeterY(), TiffSupport::g_iFixtureDotsPerMetreY);
        QCOMPARE(image.dotsPerMeterX(), QImage(1, 1, QImage::Format_Mono).dotsPerMeterX());
    });
    // The file has only three pages, so option 100 fails on page 5 and the directory failure is
    // logged. jumpToImage's own result is not checked here.
    QTest::newRow("option 100 past the last page") << EdgeCase([this] {
        QFile device(path("tiffg4.tif"));
        QTiffHandler handler;
        handler.setDevice(&device);
        handler.jumpToImage(5);
        QVERIFY(!handler.option(QImageIOHandler::ImageOption(100)).isValid());
        QVERIFY(m_log->contains("QTiffHandler::option: failed to set directory"));
    });
    // Among options 0 to 20, exactly Size, Description, CompressionRatio, ImageFormat and
    // ImageTransformation (0, 2, 5, 14, 18) are reported. Option 100 is answered by option() but
    // never reported here.
    QTest::newRow("supportsOption") << EdgeCase([] {
        QTiffHandler handler;
        for (int option = 0; option <= 20; ++option) {
            const bool bExpected = option == 0 || option == 2 || option == 5 || option == 14 || option == 18;
            QCOMPARE(handler.supportsOption(QImageIOHandler::ImageOption(option)), bExpected);
        }
        QVERIFY(!handler.supportsOption(QImageIOHandler::ImageOption(100)));
    });
    // Without a device the defaults are ARGB32 and compression 0. A compression given as a string
    // is ignored, while an int is kept.
    QTest::newRow("options without a file") << EdgeCase([] {
        QTiffHandler handler;
        QCOMPARE(handler.option(QImageIOHandler::ImageFormat), QVariant(int(QImage::Format_ARGB32)));
        QCOMPARE(handler.option(QImageIOHandler::CompressionRatio), QVariant(0));
        handler.setOption(QImageIOHandler::CompressionRatio, QStringLiteral("7"));
        QCOMPARE(handler.option(QImageIOHandler::CompressionRatio), QVariant(0));
        handler.setOption(QImageIOHandler::CompressionRatio, 7);
        QCOMPARE(handler.option(QImageIOHandler::CompressionRatio), QVariant(7));
        handler.setOption(QImageIOHandler::Description, QStringLiteral("a: b"));
        QCOMPARE(handler.option(QImageIOHandler::Description), QVariant(QStringLiteral("a: b")));
        QVERIFY(!handler.option(QImageIOHandler::Gamma).isValid());
    });
    // jumpToImage selects the page whose size option(Size) reports. A jump to page 7 of 3 is
    // accepted, but the size then becomes invalid.
    QTest::newRow("jumpToImage and option 0") << EdgeCase([this] {
        QFile device(path("tiffg4.tif"));
        QTiffHandler handler;
        handler.setDevice(&device);
        QCOMPARE(handler.imageCount(), 3);
        QVERIFY(handler.jumpToImage(2));
        QCOMPARE(handler.option(QImageIOHandler::Size), QVariant(TiffSupport::jobPageSizes().at(2)));
        QVERIFY(handler.jumpToImage(0));
        QCOMPARE(handler.option(QImageIOHandler::Size), QVariant(TiffSupport::jobPageSizes().at(0)));
        QImage image;
        QVERIFY(handler.read(&image));
        QCOMPARE(image.size(), TiffSupport::jobPageSizes().at(0));
        QVERIFY(handler.jumpToImage(7));
        QVERIFY(!handler.option(QImageIOHandler::Size).isValid());
    });
    // After the last page, one more read succeeds with a null image, and the read after that
    // starts again at page 0.
    QTest::newRow("read cycle over three pages") << EdgeCase([this] {
        QImageReader reader(path("tiffg4.tif"));
        const QList<QSize> sizes = TiffSupport::jobPageSizes();
        QImage image;
        for (int page = 0; page < 3; ++page) {
            QVERIFY(reader.read(&image));
            QCOMPARE(image.size(), sizes.at(page));
        }
        QVERIFY(reader.read(&image));
        QVERIFY(image.isNull());
        QVERIFY(reader.read(&image));
        QCOMPARE(image.size(), sizes.at(0));
    });
    // The bilevel fixture page is min-is-white, so index 0 holds white.
    QTest::newRow("bilevel min-is-white page: colour table white, black") << EdgeCase([this] {
        QImageReader reader(path("tiffg4.tif"));
        const QImage image = reader.read();
        QCOMPARE(image.format(), QImage::Format_Mono);
        QCOMPARE(image.colorTable(), QVector<QRgb>({ 0xffffffff, 0xff000000 }));
    });
    // 8-bit channels are widened into the 16-bit TIFF colour map, so 255 becomes 65535 (255 *
    // 257). Reading maps them back exactly, as the (1, 2, 3) in entry 1 shows.
    QTest::newRow("palette entry 0 with red 65535") << EdgeCase([this] {
        QImage page = indexedImage({ qRgb(255, 0, 0), qRgb(1, 2, 3), qRgb(0, 0, 255) });
        QVERIFY(TiffSupport::writePaletteTiff(path("palette.tif"), { page }));
        QCOMPARE(TiffSupport::tiffTags(path("palette.tif"), 0).value(320).section(QLatin1Char(' '), 0, 0),
                 QStringLiteral("65535"));
        const QImage image = QImageReader(path("palette.tif")).read();
        QCOMPARE(image.format(), QImage::Format_Indexed8);
        QCOMPARE(image.color(0), 0xffff0000);
        QCOMPARE(image.color(1), 0xff010203);
        QCOMPARE(TiffSupport::pixelDifference(image, page), QString());
    });
    // Orientation 6 turns the image a quarter turn, so a 30 x 20 image comes back as 20 x 30.
    QTest::newRow("orientation 6 read as RGB exchanges width and height") << EdgeCase([this] {
        const QString file = path("rotated.tif");
        QVERIFY(TestSupport::writeFile(file, writeToBytes(filledImage(QImage::Format_RGB32, QSize(30, 20)))));
        QVERIFY(TiffSupport::runTool("tiffset", { "-s", "Orientation", "6", file }).bOk);
        const QImage image = QImageReader(file).read();
        QCOMPARE(image.format(), QImage::Format_RGB32);
        QCOMPARE(image.size(), QSize(20, 30));
    });
    // The device already holds one page, so appending adds a second directory of width 8 and
    // leaves page 0's pixels as they were. The value "TRUE" checks that the flag is matched
    // regardless of case.
    QTest::newRow("append on a one-page device") << EdgeCase([this] {
        QByteArray data = writeToBytes(filledImage(QImage::Format_RGB32));
        QBuffer buffer(&data);
        QVERIFY(buffer.open(QIODevice::ReadWrite));
        QImageWriter writer(&buffer, "tiff");
        writer.setText("tiffio_append", "TRUE");
        QVERIFY(writer.write(filledImage(QImage::Format_Indexed8, QSize(8, 9))));
        QVERIFY(TestSupport::writeFile(path("appended.tif"), data));
        QCOMPARE(TiffSupport::tiffDirectoryCount(path("appended.tif")), 2);
        QCOMPARE(TiffSupport::tiffTags(path("appended.tif"), 1).value(256), QStringLiteral("8"));
        const QList<QImage> pages = TiffSupport::readPages(path("appended.tif"));
        QCOMPARE(pages.size(), 2);
        QCOMPARE(TiffSupport::pixelDifference(pages.at(0), filledImage(QImage::Format_RGB32)), QString());
    });
    // Appending to an empty device produces an ordinary one-page file.
    QTest::newRow("append on an empty device") << EdgeCase([this] {
        QByteArray data;
        QBuffer buffer(&data);
        QVERIFY(buffer.open(QIODevice::ReadWrite));
        QImageWriter writer(&buffer, "tiff");
        writer.setText("tiffio_append", "true");
        QVERIFY(writer.write(filledImage(QImage::Format_RGB32)));
        QVERIFY(TestSupport::writeFile(path("appendedempty.tif"), data));
        QCOMPARE(TiffSupport::tiffDirectoryCount(path("appendedempty.tif")), 1);
    });
    // The device is closed before counting pages so that all written data has reached the file.
    QTest::newRow("append to a three-page file keeps its pages") << EdgeCase([this] {
        const QString file = path("append3.tif");
        QFile::remove(file);
        QVERIFY(QFile::copy(path("tiffgray.tif"), file));
        QFile device(file);
        QVERIFY(device.open(QIODevice::ReadWrite));
        QImageWriter writer(&device, "tiff");
        writer.setText("tiffio_append", "true");
        QVERIFY(writer.write(filledImage(QImage::Format_RGB32)));
        device.close();
        QCOMPARE(TiffSupport::tiffDirectoryCount(file), 4);
        const QList<QImage> original = TiffSupport::readPages(path("tiffgray.tif"));
        const QList<QImage> pages = TiffSupport::readPages(file);
        QCOMPARE(pages.size(), 4);
        for (int page = 0; page < 3; ++page)
            QCOMPARE(TiffSupport::pixelDifference(pages.at(page), original.at(page)), QString());
    });
    // Keys keep their capitals and must match exactly, and values are trimmed and lower-cased.
    // Unknown keys and an entry without a key are dropped, and a repeated key takes its last
    // value.
    QTest::newRow("TIFFIO_APPEND keeps its capitals") << EdgeCase([] {
        const QMap<QString, QString> settings =
                writerSettings(QStringLiteral("TIFFIO_APPEND: true\n\nTiffIO_Mode:  Fast \n\nother: x\n\n:y"));
        QCOMPARE(settings.value("TIFFIO_APPEND"), QStringLiteral("true"));
        QCOMPARE(settings.value("TiffIO_Mode"), QStringLiteral("fast"));
        QVERIFY(!settings.contains("tiffio_append"));
        QVERIFY(!settings.contains("other"));
        QCOMPARE(writerSettings(QStringLiteral("tiffio_append: no\n\ntiffio_append: TRUE")).value("tiffio_append"),
                 QStringLiteral("true"));
    });
    // The modes are writable arrays because QtIODeviceOpen rewrites them. "x" leaves the buffer
    // closed with a warning, while "w" becomes "a" and opens the buffer read-write and unbuffered.
    QTest::newRow("unsupported mode letter") << EdgeCase([this] {
        QBuffer buffer;
        char szMode[] = "x";
        QtIODeviceOpen(&buffer, szMode);
        QVERIFY(!buffer.isOpen());
        QVERIFY(m_log->contains("QtIODeviceOpen: [Warning]unsupported open option"));
        char szWrite[] = "w";
        QtIODeviceOpen(&buffer, szWrite);
        QCOMPARE(szWrite[0], 'a');
        QCOMPARE(buffer.openMode(), QIODevice::ReadWrite | QIODevice::Unbuffered);
        QVERIFY(m_log->contains("QtIODeviceOpen: reopened device;"));
    });
    // Counting pages ends with libtiff closing the device. read must reopen it, log that it did,
    // and close it again, and the page count stays 3.
    QTest::newRow("device reopened after libtiff closed it") << EdgeCase([this] {
        QFile device(path("tiffg4.tif"));
        QVERIFY(device.open(QIODevice::ReadOnly));
        QTiffHandler handler;
        handler.setDevice(&device);
        QCOMPARE(handler.imageCount(), 3);
        QVERIFY(!device.isOpen());
        m_log->clear();
        QImage image;
        QVERIFY(handler.read(&image));
        QVERIFY(m_log->contains("QtIODeviceOpen: reopened device;"));
        QVERIFY(!device.isOpen());
        QCOMPARE(handler.imageCount(), 3);
    });
    // A TIFF byte-order mark followed by data libtiff fails on gives zero pages, and libtiff's
    // error must reach the log through the handler's error hook.
    QTest::newRow("libtiff errors are logged") << EdgeCase([this] {
        QByteArray data("II*\0\xff\xff\xff\x0f", 8);
        QBuffer buffer(&data);
        QTiffHandler handler;
        handler.setDevice(&buffer);
        QCOMPARE(handler.imageCount(), 0);
        QVERIFY(m_log->contains(": QtTIFFErrorHandler: "));
    });
    // A device opened read-only makes write return false.
    QTest::newRow("write on a read-only device") << EdgeCase([this] {
        QByteArray data;
        QBuffer buffer(&data);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        QTiffHandler handler;
        handler.setDevice(&buffer);
        QVERIFY(!handler.write(filledImage(QImage::Format_RGB32)));
    });
    // A null image still produces a little-endian header, and write reports success.
    QTest::newRow("empty image writes no rows") << EdgeCase([] {
        QBuffer buffer;
        QTiffHandler handler;
        handler.setDevice(&buffer);
        QVERIFY(handler.write(QImage()));
        QVERIFY(buffer.data().startsWith(QByteArray("II*\0", 4)));
    });
}

void TestTiffHandler::edgeCases()
{
    // Runs the lambda of the current data row.
    QFETCH(EdgeCase, check);
    check();
}

void TestTiffHandler::write_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<int>("compression");
    QTest::addColumn<TagValues>("tags");

    // Tag numbers: 258 BitsPerSample, 259 Compression, 262 Photometric, 277 SamplesPerPixel,
    // 282/283 X/YResolution, 284 PlanarConfig, 296 ResolutionUnit, 338 ExtraSamples; "-" absent.
    const auto tags = [](const QString &p_qsBits, int p_iCompression, int p_iPhotometric, const QString &p_qsSamples,
                         const QString &p_qsExtra) {
        // PlanarConfig is always expected to be 1 (contiguous samples), while the other tags vary
        // from row to row.
        return QMap<int, QString> { { 258, p_qsBits },
                                    { 259, QString::number(p_iCompression) },
                                    { 262, QString::number(p_iPhotometric) },
                                    { 277, p_qsSamples },
                                    { 284, QStringLiteral("1") },
                                    { 338, p_qsExtra } };
    };
    // 3780 dots per metre is 3780 * 0.0254 = 96.01 per inch, so the tags expect unit 2 (inch) with
    // the value 96.
    QImage argb = filledImage(QImage::Format_ARGB32, QSize(100, 100));
    argb.setDotsPerMeterX(3780);
    argb.setDotsPerMeterY(3780);
    QMap<int, QString> argbTags = tags("8 8 8 8", 5, 2, "4", "2");
    argbTags.insert(296, "2");
    argbTags.insert(282, "96");
    argbTags.insert(283, "96");
    // Compression option 1 is expected to give LZW (5) for colour images.
    QTest::newRow("ARGB32 compressed, 3780 dots per metre") << argb << 1 << argbTags;

    // 11800 and 5900 dots per metre are 118 and 59 per centimetre, and here the tags expect unit 3
    // with those values.
    QImage argbMetric = argb;
    argbMetric.setDotsPerMeterX(11800);
    argbMetric.setDotsPerMeterY(5900);
    QMap<int, QString> metricTags = tags("8 8 8 8", 1, 2, "4", "2");
    metricTags.insert(296, "3");
    metricTags.insert(282, "118");
    metricTags.insert(283, "59");
    QTest::newRow("ARGB32 uncompressed, 11800 x 5900 dots per metre") << argbMetric << 0 << metricTags;

    // RGB32 and Grayscale8 are both expected as three 8-bit samples with no ExtraSamples tag.
    QTest::newRow("RGB32") << filledImage(QImage::Format_RGB32) << 0 << tags("8 8 8", 1, 2, "3", "-");
    // Compression option 3 is expected to give LZW, just as 1 does.
    QTest::newRow("RGB888 compressed") << filledImage(QImage::Format_RGB888) << 3 << tags("8 8 8", 5, 2, "3", "-");
    QTest::newRow("Grayscale8 as RGB") << filledImage(QImage::Format_Grayscale8) << 0 << tags("8 8 8", 1, 2, "3", "-");
    QTest::newRow("RGBA8888 premultiplied") << filledImage(QImage::Format_RGBA8888_Premultiplied) << 1
                                            << tags("8 8 8 8", 5, 2, "4", "2");
    // Bilevel images are written with one bit per sample, no SamplesPerPixel tag and CCITT RLE (2)
    // when compressed. The photometric value follows the index that holds black: 1 when black
    // comes first and 0 when white does.
    QTest::newRow("Mono black first, compressed") << monoImage(false) << 1 << tags("1", 2, 1, "-", "-");
    QTest::newRow("Mono white first") << monoImage(true) << 0 << tags("1", 1, 0, "-", "-");
    QTest::newRow("MonoLSB") << monoImage(false, QImage::Format_MonoLSB) << 0 << tags("1", 1, 1, "-", "-");
    // Indexed8 images are compressed with PackBits (32773). A gray ramp is written as gray without
    // a colour map, and any other table as palette (3).
    QTest::newRow("Indexed8 rising gray, compressed") << indexedImage(grayRamp(true)) << 1
                                                      << tags("8", 32773, 1, "-", "-");
    QTest::newRow("Indexed8 falling gray") << indexedImage(grayRamp(false)) << 0 << tags("8", 1, 0, "-", "-");
    QTest::newRow("Indexed8 palette, compressed")
            << indexedImage({ qRgb(255, 0, 0), qRgb(0, 128, 0), qRgb(10, 20, 30), qRgb(255, 255, 255) }) << 1
            << tags("8", 32773, 3, "-", "-");
}

// What we write, as tiffdump sees it and as tiff2rgba decodes it, and read back by the plugin.
void TestTiffHandler::write()
{
    QFETCH(QImage, image);
    QFETCH(int, compression);
    QFETCH(TagValues, tags);

    // The image is written with QImageWriter, not writeToBytes, so the compression passes through
    // the writer's own setting.
    const QString file = path("written.tif");
    QFile::remove(file);
    QImageWriter writer(file, "tiff");
    writer.setCompression(compression);
    QVERIFY2(writer.write(image), qPrintable(writer.errorString()));

    QCOMPARE(TiffSupport::tiffDirectoryCount(file), 1);
    const QMap<int, QString> written = TiffSupport::tiffTags(file, 0);
    // A tag missing from the file reads as "-", which matches the "-" entries in the expected
    // table.
    for (auto tag = tags.cbegin(); tag != tags.cend(); ++tag)
        QCOMPARE(written.value(tag.key(), QStringLiteral("-")), tag.value());
    QCOMPARE(written.value(256), QString::number(image.width()));
    QCOMPARE(written.value(257), QString::number(image.height()));
    // ColorMap (320) must be present exactly when the image is written as palette.
    QCOMPARE(written.contains(320), tags.value(262) == QLatin1String("3"));

    const QString decoded = path("decoded.tif");
    QFile::remove(decoded);
    // tiff2rgba decodes the file without the plugin, so libtiff and the plugin must each match the
    // source image within a difference of 1.
    QVERIFY(TiffSupport::runTool("tiff2rgba", { "-c", "none", file, decoded }).bOk);
    QCOMPARE(TiffSupport::pixelDifference(TiffSupport::readRgbaScanlines(decoded), image, 1, true), QString());

    QString error;
    const QList<QImage> pages = TiffSupport::readPages(file, &error);
    QVERIFY2(pages.size() == 1, qPrintable(error));
    QCOMPARE(TiffSupport::pixelDifference(pages.at(0), image, 1, true), QString());
}

void TestTiffHandler::semiTransparentRoundTrip()
{
    // Alpha runs from 32 at x = 0 to 212 at x = 15, so no pixel is opaque or fully transparent.
    QImage image(16, 8, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgba(200, 150 - x * 4, 40 + y * 20, 32 + x * 12));
    }
    // Compression 1, so the alpha channel also goes through LZW.
    const QByteArray data = writeToBytes(image, 1);
    QVERIFY(!data.isEmpty());
    QVERIFY(TestSupport::writeFile(path("alpha.tif"), data));
    // ExtraSamples 2 marks the alpha as unassociated.
    QCOMPARE(TiffSupport::tiffTags(path("alpha.tif"), 0).value(338), QStringLiteral("2"));

    QImageReader reader(path("alpha.tif"));
    // The reader announces ARGB32 but delivers premultiplied pixels.
    QCOMPARE(reader.imageFormat(), QImage::Format_ARGB32);
    const QImage read = reader.read();
    QCOMPARE(read.format(), QImage::Format_ARGB32_Premultiplied);
    QCOMPARE(TiffSupport::pixelDifference(read, image, 1, true), QString());
    // Straight colours come back within the rounding of premultiplication.
    const QImage straight = read.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb a = straight.pixel(x, y);
            const QRgb e = image.pixel(x, y);
            QVERIFY2(qAbs(qRed(a) - qRed(e)) <= 8 && qAbs(qGreen(a) - qGreen(e)) <= 8
                             && qAbs(qBlue(a) - qBlue(e)) <= 8 && qAlpha(a) == qAlpha(e),
                     qPrintable(QStringLiteral("(%1, %2): %3 for %4").arg(x).arg(y).arg(a, 0, 16).arg(e, 0, 16)));
        }
    }
}

void TestTiffHandler::failingDevice_data()
{
    // limitFromEnd is how many bytes short of the complete file the device stops accepting writes.
    QTest::addColumn<int>("limitFromEnd");
    QTest::addColumn<bool>("succeeds");

    // The image's last strip and its directory are the last things written.
    QTest::newRow("everything fits") << 0 << true;
    QTest::newRow("directory does not fit") << 20 << false;
    QTest::newRow("last strip does not fit") << 600 << false;
}

void TestTiffHandler::failingDevice()
{
    QFETCH(int, limitFromEnd);
    QFETCH(bool, succeeds);

    // The reference bytes come from an unlimited buffer. With limitFromEnd 20, the limited device
    // takes only complete.size() - 20 bytes.
    const QImage image = filledImage(QImage::Format_RGB32, QSize(64, 64));
    const QByteArray complete = writeToBytes(image);
    QVERIFY(!complete.isEmpty());
    LimitedBuffer buffer(complete.size() - limitFromEnd);
    QTiffHandler handler;
    handler.setDevice(&buffer);
    // On success, the output must equal the unlimited write byte for byte, so the limit itself
    // changes nothing.
    QCOMPARE(handler.write(image), succeeds);
    if (succeeds)
        QCOMPARE(buffer.data(), complete);
    else
        QVERIFY(m_log->contains(": QtTIFFErrorHandler: "));
}

void TestTiffHandler::fullDiskThroughImageWriter_data()
{
    QTest::addColumn<int>("limitFromEnd");
    QTest::addColumn<bool>("succeeds");

    QTest::newRow("everything fits") << 0 << true;
    QTest::newRow("directory does not fit") << 20 << false;
    // A negative value is an absolute limit: -8 allows only 8 bytes, the size of a TIFF header.
    QTest::newRow("only the header fits") << -8 << false;
}

// A file through QImageWriter, which opens it buffered: the last bytes leave when the file is flushed.
void TestTiffHandler::fullDiskThroughImageWriter()
{
    QFETCH(int, limitFromEnd);
    QFETCH(bool, succeeds);

    const QImage image = filledImage(QImage::Format_RGB32);
    const QByteArray complete = writeToBytes(image);
    QVERIFY(!complete.isEmpty());
    const QString file = path("limited.tif");
    QFile::remove(file);
    bool bWritten = false;
    {
        // The inner scope destroys the writer, which closes and flushes the file, before the limit
        // is lifted. That way the final flush also happens under the limit.
        const FileSizeLimit limit(rlim_t(limitFromEnd < 0 ? -limitFromEnd : complete.size() - limitFromEnd));
        QImageWriter writer(file, "tiff");
        // Compression 0 keeps the file comparable byte for byte with writeToBytes' default output.
        writer.setCompression(0);
        bWritten = writer.write(image);
    }
    QCOMPARE(bWritten, succeeds);
    if (succeeds)
        QCOMPARE(TestSupport::readFile(file), complete);
    else
        QVERIFY(m_log->contains("QTiffHandler::write: failed"));
}

void TestTiffHandler::deviceProperty()
{
    QByteArray data = writeToBytes(filledImage(QImage::Format_RGB32));
    QBuffer buffer(&data);
    {
        // While the reader's handler is alive, it is recorded as the buffer's "QImageIOHandler"
        // property. The metatype check confirms that the property's pointer type is registered.
        QImageReader reader(&buffer, "tiff");
        QCOMPARE(reader.imageCount(), 1);
        QVERIFY(TiffSupport::servedByOurHandler(&buffer));
        QCOMPARE(QMetaType::type("QImageIOHandler*"), qMetaTypeId<QImageIOHandler *>());
    }
    // The entry disappears once the reader and its handler are destroyed.
    QVERIFY(!buffer.property("QImageIOHandler").isValid());

    // A newer handler on the same device keeps its entry when an older one goes.
    std::unique_ptr<QImageIOHandler> older(m_plugin.create(&buffer, "tiff"));
    std::unique_ptr<QImageIOHandler> newer(m_plugin.create(&buffer, "tiff"));
    older.reset();
    QCOMPARE(buffer.property("QImageIOHandler").value<QImageIOHandler *>(), newer.get());
    newer.reset();
    QVERIFY(!buffer.property("QImageIOHandler").isValid());

    // The device may go first.
    auto *device = new QBuffer(&data);
    std::unique_ptr<QImageIOHandler> handler(m_plugin.create(device, "tiff"));
    QCOMPARE(handler->format(), QByteArray("tiff"));
    QCOMPARE(handler->device(), device);
    // The device is deleted while its handler still exists, and destroying the handler afterwards
    // must still complete.
    delete device;
    handler.reset();
}

// 65536 x 65280 pixels of one byte each would make a chunk count of zero in 32-bit arithmetic.
void TestTiffHandler::largeMonoImageInChunks()
{
    // 65536 mono pixels make 8192 bytes per row, about 535 MB for the whole image.
    QImage image(65536, 65280, QImage::Format_Mono);
    QVERIFY(!image.isNull());
    image.setColorTable({ 0xff000000, 0xffffffff });
    // With white at index 1, filling with 1 sets every bit, so every byte outside the last row is
    // 0xff.
    image.fill(1);
    uchar *lastRow = image.scanLine(image.height() - 1);
    for (int i = 0; i < image.bytesPerLine(); ++i)
        lastRow[i] = uchar(i);
    const QByteArray expectedLastRow(reinterpret_cast<const char *>(lastRow), image.bytesPerLine());
    const QString file = path("large.tif");
    QImageWriter writer(file, "tiff");
    writer.setCompression(1);
    QVERIFY(writer.write(image));
    image = QImage();

    const QMap<int, QString> tags = TiffSupport::tiffTags(file, 0);
    QCOMPARE(tags.value(256), QStringLiteral("65536"));
    QCOMPARE(tags.value(257), QStringLiteral("65280"));
    QCOMPARE(tags.value(259), QStringLiteral("2"));
    // Row 65279 is the last row, and the row above it must be all white: 8192 bytes of 0xff.
    QCOMPARE(rowByLibtiff(file, 65279), expectedLastRow);
    QCOMPARE(rowByLibtiff(file, 65278), QByteArray(8192, '\xff'));
    QFile device(file);
    QTiffHandler handler;
    handler.setDevice(&device);
    // Reading the size back through the plugin checks that the handler also parses the large
    // file's directory.
    QCOMPARE(handler.option(QImageIOHandler::Size), QVariant(QSize(65536, 65280)));
}

QTEST_GUILESS_MAIN(TestTiffHandler)
#include "tst_tiffhandler.moc"
