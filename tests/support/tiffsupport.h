#ifndef TESTS_TIFFSUPPORT_H
#define TESTS_TIFFSUPPORT_H

// Fixtures and outside checks for the TIFF plugin tests: Ghostscript renderings of one PostScript
// job, libtiff-tools runs and pixel comparison.

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QMap>
#include <QSize>
#include <QString>
#include <QStringList>

class QIODevice;

namespace TiffSupport {

// Three pages of different sizes: colour fills and text; gray fills; a black fill with white text
// and a diagonal line. Only values that every device renders exactly (0, 0.2, 0.6, 1).
// Leaves the system's plugin directories out, so that only our static plugin reads TIFF; true when
// it answers for "tiff", "tif" and "image/tiff".
bool useOurPluginOnly();

QByteArray postScriptJob();
// The page sizes of the job at the fixtures' resolution, 100 x 50 dpi.
QList<QSize> jobPageSizes();
QString fixtureResolution();
const int g_iFixtureDotsPerMetreX = 3937;
const int g_iFixtureDotsPerMetreY = 1969;

struct ToolRun
{
    bool bOk = false;
    QByteArray output;
};

// Runs a program to its end; ok when it exits with 0.
ToolRun runTool(const QString &p_qsProgram, const QStringList &p_qslArguments);

// Renders the job file with each of the Ghostscript devices at the fixtures' resolution
// concurrently. Output file names: "<device>.tif" for TIFF devices, "<device>-<page>.png" for PNG
// devices (pages from 1); p_qslExtra goes to every run.
bool renderJob(const QString &p_qsDirectory, const QString &p_qsJob, const QStringList &p_qslDevices,
               const QString &p_qsPrefix = QString(), const QStringList &p_qslExtra = QStringList());

// Writes Indexed8 images as 8-bit palette pages with libtiff (ColorMap = colour x 257) at the
// fixtures' resolution.
bool writePaletteTiff(const QString &p_qsPath, const QList<QImage> &p_pages);

// tiffdump's view of one directory: tag number -> the values between "<" and ">".
QMap<int, QString> tiffTags(const QString &p_qsPath, int p_iDirectory);
int tiffDirectoryCount(const QString &p_qsPath);

// A file's pages through QImageReader, after checking that our handler serves the device.
QList<QImage> readPages(const QString &p_qsPath, QString *p_pqsError = nullptr);
bool servedByOurHandler(QIODevice *p_device);

// Pixels of an uncompressed 8-bit RGBA file as libtiff reads its scanlines (tiff2rgba's output).
QImage readRgbaScanlines(const QString &p_qsPath);

// Empty when both images have the same size and, as RGB32 or as premultiplied ARGB32 when
// p_bAlpha, the same pixels within the tolerance; else the first difference.
QString pixelDifference(const QImage &p_actual, const QImage &p_expected, int p_iTolerance = 0, bool p_bAlpha = false);

} // namespace TiffSupport

#endif
