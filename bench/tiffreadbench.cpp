// Reads every page of TIFF files through QImageReader with our plugin and, in the same run, lets
// libtiff's own tiffcp decode the same files ("tiffcp -c none"); prints the ratio of the times and
// the process's memory high-water mark after the first pages and after the last.
//
// Usage: tiffreadbench <repetitions> <scratch directory> <file.tif>...

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QtPlugin>

#include <cstdio>

// Links the TIFF plugin in statically. main clears the library paths, so no plugin loaded from
// disk can serve the .tif files instead.
Q_IMPORT_PLUGIN(QTiffPlugin)

namespace {

// The early high-water mark is taken after this many pages, or after the last page when a file has
// fewer.
const int s_iEarlyPage = 10;

void quiet(QtMsgType p_type, const QMessageLogContext &, const QString &p_qsMessage)
{
    if (p_type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(p_qsMessage));
}

// The process's resident-memory high-water mark in KiB.
long highWaterKib()
{
    // Linux only. Returns -1 when the file cannot be opened or has no VmHWM line.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

struct PluginRun
{
    qint64 iNanoseconds = 0;
    int iPages = 0;
    long iEarlyHighWaterKib = 0;
    long iFinalHighWaterKib = 0;
};

PluginRun readThroughPlugin(const QString &p_qsPath)
{
    PluginRun run;
    QElapsedTimer timer;
    timer.start();
    QImageReader reader(p_qsPath);
    // The loop runs for imageCount pages; a count of 0 or less reads nothing and leaves iPages at
    // 0.
    const int count = reader.imageCount();
    QImage image;
    for (int page = 0; page < count; ++page) {
        if (!reader.read(&image) || image.isNull()) {
            std::fprintf(stderr, "%s: page %d not read: %s\n", qPrintable(p_qsPath), page,
                         qPrintable(reader.errorString()));
            // Stops at the first page that fails, so iPages counts only pages actually read.
            break;
        }
        ++run.iPages;
        // With 25 pages the mark is taken after page 10; with 3 pages, after page 3.
        if (run.iPages == qMin(s_iEarlyPage, count))
            run.iEarlyHighWaterKib = highWaterKib();
    }
    // The time includes opening the reader and counting the pages.
    run.iNanoseconds = timer.nsecsElapsed();
    run.iFinalHighWaterKib = highWaterKib();
    return run;
}

qint64 decodeWithTiffcp(const QString &p_qsPath, const QString &p_qsOutput)
{
    // Removed before and after each run, so every run writes a fresh file and the scratch
    // directory is left empty.
    QFile::remove(p_qsOutput);
    QElapsedTimer timer;
    timer.start();
    const int exitCode = QProcess::execute(QStringLiteral("tiffcp"), { "-c", "none", p_qsPath, p_qsOutput });
    const qint64 nanoseconds = timer.nsecsElapsed();
    QFile::remove(p_qsOutput);
    // A failed tiffcp still returns its time, which then enters the comparison.
    if (exitCode != 0)
        std::fprintf(stderr, "tiffcp failed on %s\n", qPrintable(p_qsPath));
    return nanoseconds;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    qInstallMessageHandler(quiet);
    // With no library paths, only statically imported plugins are available.
    QCoreApplication::setLibraryPaths(QStringList());
    const QStringList arguments = application.arguments();
    if (arguments.size() < 4) {
        std::fprintf(stderr, "usage: tiffreadbench <repetitions> <scratch directory> <file.tif>...\n");
        return 2;
    }
    // At least one repetition, even for 0 or text that is not a number.
    const int repetitions = qMax(1, arguments.at(1).toInt());
    const QString output = arguments.at(2) + QStringLiteral("/tiffcp-output.tif");
    bool bWithinTarget = true;
    for (const QString &path : arguments.mid(3)) {
        qint64 pluginBest = -1;
        qint64 tiffcpBest = -1;
        PluginRun last;
        for (int i = 0; i < repetitions; ++i) {
            last = readThroughPlugin(path);
            const qint64 tiffcp = decodeWithTiffcp(path, output);
            // Keeps the fastest time of each side over all repetitions; -1 means none yet.
            pluginBest = pluginBest < 0 ? last.iNanoseconds : qMin(pluginBest, last.iNanoseconds);
            tiffcpBest = tiffcpBest < 0 ? tiffcp : qMin(tiffcpBest, tiffcp);
        }
        // Plugin time over tiffcp time. Any file above 1.5 makes the exit status 1.
        const double ratio = double(pluginBest) / double(tiffcpBest);
        bWithinTarget = bWithinTarget && ratio <= 1.5;
        std::printf("%s: %d pages; plugin %.1f ms, tiffcp -c none %.1f ms, ratio %.2f (target <= 1.50)\n",
                    qPrintable(path), last.iPages, pluginBest / 1e6, tiffcpBest / 1e6, ratio);
        std::printf("  memory high-water: %.1f MiB after page %d, %.1f MiB after page %d\n",
                    last.iEarlyHighWaterKib / 1024.0, qMin(s_iEarlyPage, last.iPages),
                    last.iFinalHighWaterKib / 1024.0, last.iPages);
    }
    return bWithinTarget ? 0 : 1;
}
