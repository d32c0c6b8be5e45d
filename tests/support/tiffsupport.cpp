/*
 * Helpers for the TIFF plugin tests that build fixtures and check results from outside the plugin.
 * Ghostscript renders one PostScript job at the fixture resolution, and libtiff writes palette
 * files directly. tiffdump output, run through runTool, is parsed into tag maps and directory
 * counts. readPages reads through QImageReader only after confirming that the plugin's handler
 * took the file, while readRgbaScanlines reads raw scanlines with libtiff for comparison.
 * pixelDifference reports the first pixel that differs beyond a tolerance.
 */
#include "tiffsupport.h"

#include "qtiffhandler.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QProcess>
#include <QRegularExpression>
#include <QVariant>

#include <memory>
#include <vector>
#include <tiffio.h>

namespace TiffSupport {

bool useOurPluginOnly()
{
    // An empty library path list keeps Qt from loading plugins from the system directories, so the
    // three format checks succeed only through a plugin linked into the test.
    QCoreApplication::setLibraryPaths(QStringList());
    return QImageReader::supportedImageFormats().contains("tiff")
            && QImageReader::supportedImageFormats().contains("tif")
            && QImageReader::supportedMimeTypes().contains("image/tiff");
}

namespace {

// Deleter for std::unique_ptr<TIFF>; unique_ptr never calls it with null, so a failed TIFFOpen is
// never passed to TIFFClose.
struct TiffCloser
{
    void operator()(TIFF *p_pTiff) const { TIFFClose(p_pTiff); }
};

} // namespace

QByteArray postScriptJob()
{
    // Page sizes are in points (1/72 inch): 144x108, 108x144 and 180x72; jobPageSizes holds their
    // pixel sizes at the fixture resolution.
    return QByteArrayLiteral("%!PS\n"
                             "/Helvetica findfont 14 scalefont setfont\n"
                             "<< /PageSize [144 108] >> setpagedevice\n"
                             "1 0 0 setrgbcolor 10 10 40 30 rectfill\n"
                             "0 1 0 setrgbcolor 60 10 40 30 rectfill\n"
                             "0 0 1 setrgbcolor 100 10 30 30 rectfill\n"
                             "0 setgray 10 60 moveto (Page one) show\n"
                             "showpage\n"
                             "<< /PageSize [108 144] >> setpagedevice\n"
                             "0.6 setgray 0 0 54 144 rectfill\n"
                             "0.2 setgray 54 0 54 72 rectfill\n"
                             "1 1 0 setrgbcolor 60 80 40 40 rectfill\n"
                             "0 setgray 10 100 moveto (Two) show\n"
                             "showpage\n"
                             "<< /PageSize [180 72] >> setpagedevice\n"
                             "0 setgray 20 10 140 50 rectfill\n"
                             "1 setgray 30 30 moveto (Three) show\n"
                             "0 setgray 2 setlinewidth 0 0 moveto 180 72 lineto stroke\n"
                             "showpage\n");
}

QList<QSize> jobPageSizes()
{
    // Points are scaled by 100/72 horizontally and 50/72 vertically: page one, 144x108, gives
    // 200x75; page two, 108x144, gives 150x100; page three, 180x72, gives 250x50.
    return { QSize(200, 75), QSize(150, 100), QSize(250, 50) };
}

QString fixtureResolution()
{
    // Ghostscript -r form, horizontal x vertical dpi; writePaletteTiff writes the same 100 and 50
    // as its resolution tags.
    return QStringLiteral("100x50");
}

ToolRun runTool(const QString &p_qsProgram, const QStringList &p_qslArguments)
{
    const TestSupport::ProgramRun run =
            TestSupport::runProgram(p_qsProgram, p_qslArguments, QProcessEnvironment::systemEnvironment());
    ToolRun result;
    // Only a started run that finished with exit code 0 counts; standard output is kept either
    // way, and standard error is logged only on failure.
    result.bOk = run.started && run.finished && run.exitCode == 0;
    result.output = run.standardOutput;
    if (!result.bOk)
        qWarning() << "tool failed:" << p_qsProgram << p_qslArguments << run.standardError;
    return result;
}

bool renderJob(const QString &p_qsDirectory, const QString &p_qsJob, const QStringList &p_qslDevices,
               const QString &p_qsPrefix, const QStringList &p_qslExtra)
{
    // Every Ghostscript process is started before any is waited on, so the devices render at the
    // same time; the unique_ptrs keep each QProcess alive until the wait loop ends.
    std::vector<std::unique_ptr<QProcess>> processes;
    for (const QString &device : p_qslDevices) {
        const bool bPng = device.startsWith(QLatin1String("png"));
        // PNG devices write one file per page through Ghostscript's %d page number, e.g. device
        // png16m with prefix a gives apng16m-1.png, apng16m-2.png and so on; other devices get a
        // single .tif name for the whole job.
        const QString output = p_qsDirectory + QLatin1Char('/') + p_qsPrefix + device
                + (bPng ? QStringLiteral("-%d.png") : QStringLiteral(".tif"));
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral("gs"),
                       QStringList { "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=" + device,
                                     "-r" + fixtureResolution(), "-sOutputFile=" + output }
                               + p_qslExtra + QStringList { p_qsJob });
        processes.push_back(std::move(process));
    }
    bool bOk = true;
    for (const auto &process : processes) {
        // waitForFinished comes first and bOk last in the conjunction, so every process is still
        // waited for after an earlier one failed; each gets up to 60 seconds.
        bOk = process->waitForFinished(60000) && process->exitStatus() == QProcess::NormalExit
                && process->exitCode() == 0 && bOk;
    }
    return bOk;
}

bool writePaletteTiff(const QString &p_qsPath, const QList<QImage> &p_pages)
{
    // The file is closed when tiff goes out of scope, on every early return as well as at the end.
    const std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(QFile::encodeName(p_qsPath).constData(), "w"));
    if (!tiff)
        return false;
    for (const QImage &page : p_pages) {
        // A page of another format ends the write with false; directories already written for
        // earlier pages stay in the file.
        if (page.format() != QImage::Format_Indexed8)
            return false;
        // An 8-bit palette needs 256 entries per channel, and entries beyond colorCount stay 0.
        // Each 8-bit channel is scaled to 16 bits by 257, so 255 becomes 65535 and 128 becomes
        // 32896.
        std::vector<uint16_t> red(256, 0), green(256, 0), blue(256, 0);
        for (int i = 0; i < page.colorCount(); ++i) {
            red[i] = uint16_t(qRed(page.color(i)) * 257);
            green[i] = uint16_t(qGreen(page.color(i)) * 257);
            blue[i] = uint16_t(qBlue(page.color(i)) * 257);
        }
        TIFF *t = tiff.get();
        // The tags are set again for every page because each TIFFWriteDirectory starts a new
        // directory; the resolution is 100 x 50 dots per inch to match fixtureResolution.
        if (!TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(page.width()))
            || !TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(page.height())) || !TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8)
            || !TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1) || !TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE)
            || !TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG)
            || !TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW)
            || !TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) || !TIFFSetField(t, TIFFTAG_XRESOLUTION, 100.0)
            || !TIFFSetField(t, TIFFTAG_YRESOLUTION, 50.0)
            || !TIFFSetField(t, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data()))
            return false;
        for (int y = 0; y < page.height(); ++y) {
            // Only width bytes are copied because an Indexed8 scanline can be padded beyond the
            // width; the copy also gives TIFFWriteScanline a writable buffer.
            QByteArray row(reinterpret_cast<const char *>(page.constScanLine(y)), page.width());
            if (TIFFWriteScanline(t, row.data(), uint32_t(y), 0) != 1)
                return false;
        }
        // Finishes this page's directory so that the next iteration's tags go into a new one; an
        // empty page list writes no directory and returns true.
        if (!TIFFWriteDirectory(t))
            return false;
    }
    return true;
}

QMap<int, QString> tiffTags(const QString &p_qsPath, int p_iDirectory)
{
    QMap<int, QString> tags;
    // A failed run is not treated separately: whatever output it produced is parsed.
    const ToolRun run = runTool(QStringLiteral("tiffdump"), { p_qsPath });
    static const QRegularExpression directoryLine(QStringLiteral("^Directory (\\d+):"));
    // Matches a whole tag line such as 'ImageWidth (256) SHORT (3) 1<200>', capturing the tag
    // number 256 and the text 200 between the angle brackets.
    static const QRegularExpression tagLine(QStringLiteral("^\\S+ \\((\\d+)\\) \\S+ \\(\\d+\\) \\d+<(.*)>$"));
    // The value is -1 until the first Directory line, so lines before it belong to no directory
    // and are never collected.
    int directory = -1;
    const QStringList lines = QString::fromLatin1(run.output).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const QRegularExpressionMatch directoryMatch = directoryLine.match(line);
        if (directoryMatch.hasMatch()) {
            directory = directoryMatch.captured(1).toInt();
            continue;
        }
        const QRegularExpressionMatch tagMatch = tagLine.match(line);
        if (directory == p_iDirectory && tagMatch.hasMatch())
            tags.insert(tagMatch.captured(1).toInt(), tagMatch.captured(2));
    }
    return tags;
}

int tiffDirectoryCount(const QString &p_qsPath)
{
    const ToolRun run = runTool(QStringLiteral("tiffdump"), { p_qsPath });
    // Counts 'Directory ' only where it follows a newline; -1 distinguishes a failed tiffdump run
    // from a file with no directories.
    return run.bOk ? run.output.count("\nDirectory ") : -1;
}

bool servedByOurHandler(QIODevice *p_device)
{
    // The handler pointer is read from a dynamic property on the device; a missing property or a
    // handler of another type makes the cast yield null.
    const QVariant handler = p_device->property("QImageIOHandler");
    return dynamic_cast<QTiffHandler *>(handler.value<QImageIOHandler *>()) != nullptr;
}

QList<QImage> readPages(const QString &p_qsPath, QString *p_pqsError)
{
    QFile file(p_qsPath);
    QImageReader reader(&file);
    // imageCount makes the reader choose its handler for the file, so it runs before the handler
    // check; a count of 0 or below reads no pages.
    const int count = reader.imageCount();
    QList<QImage> pages;
    if (!servedByOurHandler(&file)) {
        if (p_pqsError)
            *p_pqsError = QStringLiteral("not read by QTiffHandler");
        return pages;
    }
    for (int i = 0; i < count; ++i) {
        QImage page;
        if (!reader.read(&page)) {
            if (p_pqsError)
                *p_pqsError = QStringLiteral("page %1: %2").arg(i).arg(reader.errorString());
            // The first failed page ends reading, e.g. 'page 2: <reason>' with pages 0 and 1
            // returned.
            break;
        }
        pages << page;
    }
    return pages;
}

QImage readRgbaScanlines(const QString &p_qsPath)
{
    const std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(QFile::encodeName(p_qsPath).constData(), "r"));
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t samples = 0;
    // A missing size tag, or any number of samples per pixel other than four, gives a null image.
    if (!tiff || !TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width)
        || !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height)
        || !TIFFGetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples) || samples != 4)
        return QImage();
    // Each libtiff scanline is read straight into an image row; RGBA8888 stores bytes in R, G, B,
    // A order, so a row of width w takes 4*w bytes.
    QImage image(int(width), int(height), QImage::Format_RGBA8888_Premultiplied);
    for (int y = 0; y < image.height(); ++y) {
        if (TIFFReadScanline(tiff.get(), image.scanLine(y), uint32_t(y), 0) < 0)
            return QImage();
    }
    return image;
}

QString pixelDifference(const QImage &p_actual, const QImage &p_expected, int p_iTolerance, bool p_bAlpha)
{
    // A size mismatch is reported before any pixel is compared.
    if (p_actual.size() != p_expected.size())
        return QStringLiteral("size %1x%2, expected %3x%4")
                .arg(p_actual.width())
                .arg(p_actual.height())
                .arg(p_expected.width())
                .arg(p_expected.height());
    // Both images go to one 32-bit format so that pixels compare as QRgb; without p_bAlpha both
    // are opaque RGB32, and the alpha term below is then always 0.
    const QImage::Format format = p_bAlpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    const QImage actual = p_actual.convertToFormat(format);
    const QImage expected = p_expected.convertToFormat(format);
    for (int y = 0; y < actual.height(); ++y) {
        const QRgb *actualRow = reinterpret_cast<const QRgb *>(actual.constScanLine(y));
        const QRgb *expectedRow = reinterpret_cast<const QRgb *>(expected.constScanLine(y));
        for (int x = 0; x < actual.width(); ++x) {
            const QRgb a = actualRow[x];
            const QRgb e = expectedRow[x];
            // The distance is the largest single-channel difference: ff102030 against ff122a30
            // gives max(2, 10, 0, 0) = 10, which fails a tolerance of 8 and is reported as 'pixel
            // (x, y) is ff102030, expected ff122a30'.
            const int distance = qMax(qMax(qAbs(qRed(a) - qRed(e)), qAbs(qGreen(a) - qGreen(e))),
                                      qMax(qAbs(qBlue(a) - qBlue(e)), qAbs(qAlpha(a) - qAlpha(e))));
            if (distance > p_iTolerance)
                return QStringLiteral("pixel (%1, %2) is %3, expected %4")
                        .arg(x)
                        .arg(y)
                        .arg(a, 8, 16, QLatin1Char('0'))
                        .arg(e, 8, 16, QLatin1Char('0'));
        }
    }
    // An empty string means every pixel was within the tolerance.
    return QString();
}

} // namespace TiffSupport
