// Reading TIFF files through QImageReader with our plugin: Ghostscript's TIFF devices against its
// PNG rendering of the same job, odd tags set with libtiff-tools, and bad input.

#include "messagelog.h"
#include "qtiffhandler.h"
#include "testsupport.h"
#include "tiffsupport.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtPlugin>
#include <QtTest>

#include <memory>

// Checks how QImageReader reads TIFF files through the statically imported TIFF plugin.
// initTestCase renders one three-page PostScript job with Ghostscript into several TIFF devices
// and matching PNG references in a temporary directory, and writes a palette TIFF from the colour
// references; every later test reads from that directory. ghostscriptPages compares each page's
// format, size, resolution and pixels with its reference. oddTags rewrites a fixture with tiffset
// or tiffcp and compares it with the reference as a viewer would show it. badInput feeds damaged
// bytes from a buffer and expects libtiff's error handler in the shared log, which init clears
// before every test function.
Q_IMPORT_PLUGIN(QTiffPlugin)

using TestSupport::MessageLog;

namespace {

// The picture a viewer shows for a stored page with the given Orientation tag.
QImage displayed(const QImage &p_stored, int p_iOrientation)
{
    // The stored page is first brought to RGB32 so that pixel() and setPixel() work the same for
    // mono, gray, palette and colour references.
    const QImage stored = p_stored.convertToFormat(QImage::Format_RGB32);
    const int w = stored.width();
    const int h = stored.height();
    // Orientations 5 to 8 swap the axes, so the result is h wide and w high; a 4x2 stored page
    // becomes 2x4.
    const bool bSwapped = p_iOrientation >= 5;
    QImage result(bSwapped ? h : w, bSwapped ? w : h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            QPoint target;
            switch (p_iOrientation) {
            // Each case sends stored pixel (x, y) to where a viewer shows it. Example for
            // orientation 6 on a 4x2 page: (0, 0) goes to (1, 0) and (3, 1) to (0, 3), a quarter
            // turn clockwise. Orientation 1 and any value outside 2 to 8 fall to the default and
            // leave the page as stored.
            case 2: target = QPoint(w - 1 - x, y); break;
            case 3: target = QPoint(w - 1 - x, h - 1 - y); break;
            case 4: target = QPoint(x, h - 1 - y); break;
            case 5: target = QPoint(y, x); break;
            case 6: target = QPoint(h - 1 - y, x); break;
            case 7: target = QPoint(h - 1 - y, w - 1 - x); break;
            case 8: target = QPoint(y, w - 1 - x); break;
            default: target = QPoint(x, y); break;
            }
            result.setPixel(target, stored.pixel(x, y));
        }
    }
    return result;
}

// The offset of a directory as tiffdump reports it.
qint64 directoryOffset(const QString &p_qsPath, int p_iDirectory)
{
    // Runs tiffdump on the file and searches its text for "Directory N: offset D"; directory
    // numbers count from 0, so 1 is the second page. Without a match the result is -1, which
    // badInput_data rejects with its check for offsets above 0.
    const QByteArray dump = TiffSupport::runTool("tiffdump", { p_qsPath }).output;
    const QRegularExpression line(QStringLiteral("Directory %1: offset (\\d+)").arg(p_iDirectory));
    const QRegularExpressionMatch match = line.match(QString::fromLatin1(dump));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

// Appends 4000 bytes from a generator seeded with the given value to the header, so each seed
// gives the same bytes on every run and a failing row can be repeated.
QByteArray randomBytesAfterHeader(const QByteArray &p_qbaHeader, quint32 p_iSeed)
{
    QRandomGenerator random(p_iSeed);
    QByteArray data = p_qbaHeader;
    for (int i = 0; i < 4000; ++i)
        data.append(char(random.bounded(256)));
    return data;
}

} // namespace

// Test functions share one temporary directory of fixtures made once in initTestCase and one
// message log that captures Qt messages, cleared before every function.
class TestTiffRead : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void ghostscriptPages_data();
    void ghostscriptPages();
    void oddTags_data();
    void oddTags();
    void badInput_data();
    void badInput();

private:
    QString path(const QString &p_qsName) const { return m_dir.filePath(p_qsName); }
    // Pages count from 0 here while the rendered file names count from 1: page 0 of png16m is read
    // from "png16m-1.png". A missing file gives a null image, which ghostscriptPages checks for.
    QImage reference(const QString &p_qsDevice, int p_iPage) const
    {
        return QImage(path(QStringLiteral("%1-%2.png").arg(p_qsDevice).arg(p_iPage + 1)));
    }

    // Holds every fixture for the whole run; its files are removed when the test object goes away.
    QTemporaryDir m_dir;
    // Created in initTestCase after the plugin check, so it is null until then; init and badInput
    // both rely on it.
    std::unique_ptr<MessageLog> m_log;
};

void TestTiffRead::initTestCase()
{
    // Fails the whole run unless useOurPluginOnly succeeds, before any image is read.
    QVERIFY(TiffSupport::useOurPluginOnly());
    m_log = std::make_unique<MessageLog>();
    QVERIFY(m_dir.isValid());
    // The job is written once and rendered twice below; the nine devices give the TIFF fixtures
    // and the three PNG references they are compared with.
    QVERIFY(TestSupport::writeFile(path("job.ps"), TiffSupport::postScriptJob()));
    QVERIFY(TiffSupport::renderJob(m_dir.path(), path("job.ps"),
                                   { "tiffg4", "tiffcrle", "tiffpack", "tiffgray", "tiff24nc", "tiff48nc", "pngmono",
                                     "pnggray", "png16m" }));
    // Ghostscript separates with ICC profiles, libtiff turns CMYK into RGB by plain arithmetic: the
    // CMYK fixture and its reference both use Ghostscript's arithmetic colour conversion.
    QVERIFY(TiffSupport::renderJob(m_dir.path(), path("job.ps"), { "tiff32nc", "png16m" }, "fast-",
                                   { "-dUseFastColor" }));
    // Palette pages written by libtiff from the colours of Ghostscript's rendering.
    QList<QImage> palettePages;
    // Three pages, matching the three that ghostscriptPages expects from every file.
    for (int page = 0; page < 3; ++page) {
        // ThresholdDither maps each pixel to one palette entry without spreading error, and the
        // check below stops the run if a page would need more than the 256 entries an 8-bit
        // palette holds.
        palettePages << reference("png16m", page).convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
        QVERIFY(palettePages.last().colorCount() <= 256);
    }
    QVERIFY(TiffSupport::writePaletteTiff(path("palette.tif"), palettePages));
}

void TestTiffRead::init()
{
    m_log->clear();
}

void TestTiffRead::ghostscriptPages_data()
{
    QTest::addColumn<QString>("tiff");
    QTest::addColumn<QString>("reference");
    QTest::addColumn<int>("format");

    // The format column holds the QImage::Format as an int, which is compared with
    // int(image.format()). Sixteen bits per sample (tiff48nc) are still expected as RGB32 and
    // checked against the same 8-bit png16m reference as tiff24nc.
    QTest::newRow("tiffg4") << "tiffg4" << "pngmono" << int(QImage::Format_Mono);
    QTest::newRow("tiffcrle") << "tiffcrle" << "pngmono" << int(QImage::Format_Mono);
    QTest::newRow("tiffpack") << "tiffpack" << "pngmono" << int(QImage::Format_Mono);
    QTest::newRow("tiffgray") << "tiffgray" << "pnggray" << int(QImage::Format_Indexed8);
    QTest::newRow("tiff24nc") << "tiff24nc" << "png16m" << int(QImage::Format_RGB32);
    QTest::newRow("tiff48nc") << "tiff48nc" << "png16m" << int(QImage::Format_RGB32);
    // The CMYK file is expected as premultiplied ARGB32 and is checked against the reference from
    // the fast-colour pass, not the plain png16m one.
    QTest::newRow("tiff32nc") << "fast-tiff32nc" << "fast-png16m" << int(QImage::Format_ARGB32_Premultiplied);
    QTest::newRow("palette") << "palette" << "png16m" << int(QImage::Format_Indexed8);
}

void TestTiffRead::ghostscriptPages()
{
    QFETCH(QString, tiff);
    QFETCH(QString, reference);
    QFETCH(int, format);

    QString error;
    // readPages reads every page and fills the error text on failure, which is shown if the page
    // count is not 3.
    const QList<QImage> pages = TiffSupport::readPages(path(tiff + ".tif"), &error);
    QVERIFY2(pages.size() == 3, qPrintable(error));
    for (int page = 0; page < pages.size(); ++page) {
        const QImage &image = pages.at(page);
        QCOMPARE(int(image.format()), format);
        // Sizes and resolutions come from TiffSupport, which also fixed them for the rendering.
        QCOMPARE(image.size(), TiffSupport::jobPageSizes().at(page));
        QCOMPARE(image.dotsPerMeterX(), TiffSupport::g_iFixtureDotsPerMetreX);
        QCOMPARE(image.dotsPerMeterY(), TiffSupport::g_iFixtureDotsPerMetreY);
        const QImage expected = this->reference(reference, page);
        QVERIFY(!expected.isNull());
        // An empty text from pixelDifference means no difference was found; any other text is
        // shown by QCOMPARE.
        QCOMPARE(TiffSupport::pixelDifference(image, expected), QString());
    }
    // The resolution option on the last page read.
    QFile file(path(tiff + ".tif"));
    // A fresh reader, separate from readPages, so that the handler found below belongs to this
    // device.
    QImageReader reader(&file);
    // jumpToImage(1) moves to the second page; size() then reports that page and not the first.
    QVERIFY(reader.jumpToImage(1));
    QCOMPARE(reader.size(), TiffSupport::jobPageSizes().at(1));
    // The handler is looked up through the device's "QImageIOHandler" property; a null result
    // fails here before the option is asked for.
    auto *handler = file.property("QImageIOHandler").value<QImageIOHandler *>();
    QVERIFY(handler);
    // The custom option is expected to give both fixture densities in dots per metre as one
    // QPointF, X first.
    QCOMPARE(handler->option(QImageIOHandler::ImageOption(100)),
             QVariant(QPointF(TiffSupport::g_iFixtureDotsPerMetreX, TiffSupport::g_iFixtureDotsPerMetreY)));
}

void TestTiffRead::oddTags_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("reference");
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("orientation");
    QTest::addColumn<bool>("readable");

    // Each pair is a TIFF fixture and the PNG reference it was rendered beside.
    const QList<QPair<QString, QString>> bases { { "tiffg4", "pngmono" },
                                                 { "tiffgray", "pnggray" },
                                                 { "tiff24nc", "png16m" } };
    for (const auto &base : bases) {
        // Orientations 2 to 8 only: 1 is the stored layout, which the converted rows below already
        // cover. Seven rows per base, 21 in all.
        for (int orientation = 2; orientation <= 8; ++orientation)
            QTest::addRow("%s, orientation %d", qPrintable(base.first), orientation)
                    << base.first << base.second << "tiffset"
                    << QStringList { "-s", "Orientation", QString::number(orientation) } << orientation << true;
    }
    // Rows made with tiffcp keep orientation 1 and expect a readable file unless the last argument
    // says otherwise.
    const auto converted = [](const QString &p_qsName, const QString &p_qsBase, const QString &p_qsReference,
                              const QStringList &p_qslArguments, bool p_bReadable = true) {
        QTest::newRow(qPrintable(p_qsName))
                << p_qsBase << p_qsReference << "tiffcp" << p_qslArguments << 1 << p_bReadable;
    };
    // Tiles of 32x32 pixels.
    converted("tiff24nc, tiles", "tiff24nc", "png16m", { "-t", "-w", "32", "-l", "32" });
    converted("tiff24nc, LZW tiles of 16", "tiff24nc", "png16m", { "-t", "-w", "16", "-l", "16", "-c", "lzw" });
    converted("tiff24nc, separate planes", "tiff24nc", "png16m", { "-p", "separate" });
    converted("tiff24nc, LZW with predictor", "tiff24nc", "png16m", { "-c", "lzw:2" });
    converted("tiff24nc, deflate", "tiff24nc", "png16m", { "-c", "zip" });
    converted("tiff24nc, big-endian", "tiff24nc", "png16m", { "-B" });
    converted("tiffgray, PackBits", "tiffgray", "pnggray", { "-c", "packbits" });
    converted("tiffgray, LZW, big-endian", "tiffgray", "pnggray", { "-c", "lzw", "-B" });
    // Mono pages re-encoded as 2-D G3 instead of G4.
    converted("tiffg4, G3 2-D", "tiffg4", "pngmono", { "-c", "g3:2d" });
    converted("tiffg4, uncompressed, lsb-first", "tiffg4", "pngmono", { "-c", "none", "-f", "lsb2msb" });
    converted("tiffg4, deflate, strips of 7 rows", "tiffg4", "pngmono", { "-c", "zip", "-r", "7" });
    // Bilevel, gray and palette pages are read by scanlines, which tiled files do not offer.
    converted("tiffgray, tiles", "tiffgray", "pnggray", { "-t", "-w", "32", "-l", "32" }, false);
}

void TestTiffRead::oddTags()
{
    QFETCH(QString, base);
    QFETCH(QString, reference);
    QFETCH(QString, tool);
    QFETCH(QStringList, arguments);
    QFETCH(int, orientation);
    QFETCH(bool, readable);

    // One output file reused by every row; it is removed first because QFile::copy does not
    // overwrite and tiffcp would otherwise meet the previous row's file.
    const QString file = path("odd.tif");
    QFile::remove(file);
    if (tool == QLatin1String("tiffset")) {
        QVERIFY(QFile::copy(path(base + ".tif"), file));
        // tiffset edits the copy in place, so the file is its last argument; tiffcp below takes
        // the fixture as input and writes the output file.
        QVERIFY(TiffSupport::runTool(tool, arguments << file).bOk);
    } else {
        QVERIFY(TiffSupport::runTool(tool, arguments << path(base + ".tif") << file).bOk);
    }

    QFile device(file);
    QImageReader reader(&device);
    QImage image;
    // The return of read() must match the row; an unreadable file still has to reach our handler,
    // which the next line checks.
    QCOMPARE(reader.read(&image), readable);
    QVERIFY(TiffSupport::servedByOurHandler(&device));
    if (!readable) {
        // A refused file must leave libtiff's error, passed through QtTIFFErrorHandler, in the
        // log.
        QVERIFY(m_log->contains(": QtTIFFErrorHandler: "));
        return;
    }
    // The reference goes through displayed() with the same orientation, so the reader is expected
    // to apply the tag rather than return the page as stored.
    QCOMPARE(TiffSupport::pixelDifference(image, displayed(this->reference(reference, 0), orientation)), QString());
    // A quarter turn also swaps the densities: with orientation 6 the result's X density is the
    // fixture's Y density.
    const bool bSwapped = orientation >= 5;
    QCOMPARE(image.dotsPerMeterX(),
             bSwapped ? TiffSupport::g_iFixtureDotsPerMetreY : TiffSupport::g_iFixtureDotsPerMetreX);
    QCOMPARE(image.dotsPerMeterY(),
             bSwapped ? TiffSupport::g_iFixtureDotsPerMetreX : TiffSupport::g_iFixtureDotsPerMetreY);
}

void TestTiffRead::badInput_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("original");
    QTest::addColumn<int>("pageCount");
    QTest::addColumn<int>("intactPages");
    QTest::addColumn<bool>("readFails");

    // Damaged data is built from the gray and RGB fixtures; rows that keep a whole first page name
    // the fixture whose pages they are compared with.
    const QByteArray gray = TestSupport::readFile(path("tiffgray.tif"));
    const QByteArray rgb = TestSupport::readFile(path("tiff24nc.tif"));
    // Offsets of the second directory, where a file can be cut or spoiled after its first page.
    const qint64 grayDirectory1 = directoryOffset(path("tiffgray.tif"), 1);
    const qint64 rgbDirectory1 = directoryOffset(path("tiff24nc.tif"), 1);
    QVERIFY(grayDirectory1 > 0 && rgbDirectory1 > 0);

    // Six bytes are less than the eight-byte header, so no page is counted and the read fails.
    QTest::newRow("truncated inside the header") << gray.left(6) << QString() << 0 << 0 << true;
    // The header and first directory survive, so one page is counted, but its data is cut off and
    // reading it fails.
    QTest::newRow("truncated in the first page's strips") << gray.left(5000) << QString() << 1 << 0 << true;
    // Cut exactly where the second directory would begin: the first page reads intact and the next
    // read gives a null image.
    QTest::newRow("truncated at the second directory") << rgb.left(int(rgbDirectory1)) << "tiff24nc" << 1 << 1 << false;
    QByteArray broken = gray;
    // Sixteen bytes of 0xff over the second directory: two pages are still counted, the first
    // reads intact and the second gives a null image.
    broken.replace(int(grayDirectory1), 16, QByteArray(16, '\xff'));
    QTest::newRow("broken directory chain") << broken << "tiffgray" << 2 << 1 << false;
    // A little-endian header whose first directory offset points far past the eight bytes given.
    QTest::newRow("first directory past the end") << QByteArray("II*\0\xf0\xff\xff\x7f", 8) << QString() << 0 << 0 << true;
    // Seeds 1 to 3 put random bytes where a little-endian header says the first directory is,
    // right after the header.
    for (quint32 seed : { 1u, 2u, 3u })
        QTest::addRow("random bytes after a little-endian header, seed %u", seed)
                << randomBytesAfterHeader(QByteArray("II*\0\x08\0\0\0", 8), seed) << QString() << 0 << 0 << true;
    // The same with a big-endian header and seed 4.
    QTest::newRow("random bytes after a big-endian header")
            << randomBytesAfterHeader(QByteArray("MM\0*\0\0\0\x08", 8), 4) << QString() << 0 << 0 << true;
}

// A clean failure with libtiff's error in the log: never a crash, never garbage as a page.
void TestTiffRead::badInput()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, original);
    QFETCH(int, pageCount);
    QFETCH(int, intactPages);
    QFETCH(bool, readFails);

    // The intact pages are read from the fixture before the log is cleared, so only messages from
    // reading the damaged buffer are checked.
    const QList<QImage> originals = original.isEmpty() ? QList<QImage>() : TiffSupport::readPages(path(original + ".tif"));
    m_log->clear();
    QBuffer buffer(&data);
    // The format is named because a buffer has no file name, and random data must still reach the
    // TIFF handler.
    QImageReader reader(&buffer, "tiff");
    QCOMPARE(reader.imageCount(), pageCount);
    QVERIFY(TiffSupport::servedByOurHandler(&buffer));
    QImage image;
    // Every page the row calls intact must match the fixture exactly.
    for (int page = 0; page < intactPages; ++page) {
        QVERIFY(reader.read(&image));
        QCOMPARE(TiffSupport::pixelDifference(image, originals.at(page)), QString());
    }
    // One read past the intact pages: rows either expect read() to fail or to give a null image.
    const bool bRead = reader.read(&image);
    if (readFails)
        QVERIFY(!bRead);
    else
        QVERIFY(image.isNull());
    // Every row, even one with intact pages, must leave libtiff's error in the log.
    QVERIFY(m_log->contains(": QtTIFFErrorHandler: "));
}

QTEST_GUILESS_MAIN(TestTiffRead)
#include "tst_tiffread.moc"
