// Job intake: the print job is copied into the job file while the stream is scanned for the extern id.

#include "spoolgrab.h"

#include "bytesearch.h"
#include "chunkcopy.h"
#include "sysutils.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

const int s_iStdinChunk = 8192;
const int s_iFileChunk = 16384;

// Waits until standard input has data or its end; false when it cannot be waited for.
bool waitForStdin()
{
    pollfd input {};
    input.fd = STDIN_FILENO;
    input.events = POLLIN;
    for (;;) {
        if (::poll(&input, 1, -1) >= 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// Reads up to p_iSize bytes from standard input; -1 on a read error, 0 at the end of the data.
// A parent may hand over a non-blocking pipe: a read that would block waits for data instead.
ssize_t readStdin(char *p_pBuffer, int p_iSize)
{
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, p_pBuffer, size_t(p_iSize));
        if (n >= 0)
            return n;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitForStdin())
                return -1;
        } else if (errno != EINTR) {
            return n;
        }
    }
}

// A pipe from the port monitor holds 64 KiB; a larger one lets each read take a whole block and
// spares the writer and us half of the switches between the two. Nothing else changes when the
// input is no pipe or the system refuses.
void widenStdinPipe()
{
#ifdef F_SETPIPE_SZ
    ::fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
#endif
}

bool openOrSayWhy(QFile &p_file, QIODevice::OpenMode p_mode)
{
    if (p_file.open(p_mode))
        return true;
    qWarning() << "Spoolgrab::readInputFile: cannot open" << p_file.fileName() << p_file.errorString();
    return false;
}

} // namespace

QString userTag()
{
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    QString tag = QString::fromLocal8Bit(qgetenv("REDMON_USER"));
    tag.replace(whiteSpace, QStringLiteral("_"));
    tag = transliterateToAscii(tag);
    // The tag becomes part of file names: it must not name another directory.
    for (QChar &unit : tag) {
        if (unit == QLatin1Char('/') || unit == QLatin1Char('\\') || unit.isNull())
            unit = QLatin1Char('_');
    }
    return tag;
}

// Scans one chunk for the extern id: the text after the pattern up to the next ")".
void Spoolgrab::scanChunk(const char *p_pData, int p_iSize, const QByteArray &p_qbaPattern, bool &p_bFound,
                          bool &p_bComplete)
{
    if (p_bComplete || p_qbaPattern.isEmpty())
        return;
    if (m_options.bExternIdTest)
        qDebug() << "Spoolgrab::scanChunk(): chunk" << QByteArray::fromRawData(p_pData, p_iSize);

    int begin = 0;
    int searchFrom = 0;
    if (!p_bFound) {
        const int position = int(indexOfBytes(p_pData, size_t(p_iSize), p_qbaPattern));
        if (position < 0)
            return;
        begin = position + p_qbaPattern.size();
        searchFrom = position;
    }
    const char *close = static_cast<const char *>(memchr(p_pData + searchFrom, ')', size_t(p_iSize - searchFrom)));
    int end = p_iSize;
    if (close) {
        const int closeAt = int(close - p_pData);
        if (closeAt >= begin)
            end = closeAt;
        p_bComplete = true;
    }
    m_qsExternId += QString::fromLatin1(p_pData + begin, end - begin);
    p_bFound = true;
}

int Spoolgrab::dumpStdin(const QString &p_qsOutFile, const QString &p_qsPattern)
{
    qDebug() << "Spoolgrab::dumpStdin(): begin; buflen" << s_iStdinChunk;
    QElapsedTimer timer;
    timer.start();

    FILE *job = std::fopen(p_qsOutFile.toLocal8Bit().constData(), "wb");
    if (!job) {
        qWarning() << "Spoolgrab::dumpStdin(): fopen_s failed" << p_qsOutFile << qt_error_string(errno);
        return 1;
    }

    // The chunks are gathered into large blocks, each written with one call.
    std::setvbuf(job, nullptr, _IONBF, 0);
    widenStdinPipe();
    const QByteArray pattern = p_qsPattern.toLatin1();
    bool bFound = false;
    bool bComplete = false;
    const ChunkCopyResult copy = copyInChunks(
            s_iStdinChunk,
            [](char *p_pBuffer, qint64 p_iSize) {
                const ssize_t n = readStdin(p_pBuffer, int(p_iSize));
                if (n < 0)
                    qWarning() << "Spoolgrab::dumpStdin(): read failed:" << qt_error_string(errno);
                return qint64(n);
            },
            [job](const char *p_pData, qint64 p_iSize) {
                return std::fwrite(p_pData, 1, size_t(p_iSize), job) == size_t(p_iSize);
            },
            [&](const char *p_pData, int p_iSize) { scanChunk(p_pData, p_iSize, pattern, bFound, bComplete); });
    const bool bReadFailed = copy.bReadFailed;
    bool bWriteFailed = copy.bWriteFailed;
    const qint64 size = copy.size;
    if (std::fclose(job) != 0)
        bWriteFailed = true;
    if (bWriteFailed)
        qWarning() << "Spoolgrab::dumpStdin(): write failed:" << qt_error_string(errno) << p_qsOutFile;

    qDebug().nospace() << "Spoolgrab::dumpStdin(): end; " << double(timer.elapsed()) / 1000.0 << ", size " << size;
    if (bReadFailed || bWriteFailed) {
        QFile::remove(p_qsOutFile);
        return 2;
    }
    return 0;
}

bool Spoolgrab::readInputFile(const QString &p_qsInFile, bool p_bClearIn, const QString &p_qsOutFile,
                              const QString &p_qsPattern)
{
    qDebug().nospace() << "Spoolgrab::readInputFile: qsPattern=" << p_qsPattern << ", g_bOwnInFile=" << p_bClearIn
                       << ", g_qsInFile=" << p_qsInFile << ", out_file=" << p_qsOutFile;

    if (p_qsPattern.isEmpty()) {
        if (p_bClearIn) {
            qDebug() << "Spoolgrab::readInputFile: rename";
            // Across file systems the move is a copy, which may fail half-way.
            QFile input(p_qsInFile);
            if (input.rename(p_qsOutFile))
                return true;
            qWarning() << "Spoolgrab::readInputFile: rename failed:" << input.errorString() << p_qsOutFile;
            QFile::remove(p_qsOutFile);
            return false;
        }
        // Copied as the scan copies: a failure then names the system's reason.
        qDebug() << "Spoolgrab::readInputFile: copy";
    }

    // Both unbuffered: the copy gathers its own large blocks.
    QFile input(p_qsInFile);
    QFile job(p_qsOutFile);
    if (!openOrSayWhy(input, QIODevice::ReadOnly | QIODevice::Unbuffered)
        || !openOrSayWhy(job, QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        return false;

    const QByteArray pattern = p_qsPattern.toLatin1();
    bool bFound = false;
    bool bComplete = false;
    // Closing the file forgets why a write failed.
    QString qsWriteError;
    const ChunkCopyResult copy = copyInChunks(
            s_iFileChunk,
            [&input](char *p_pBuffer, qint64 p_iSize) {
                const qint64 n = input.read(p_pBuffer, p_iSize);
                if (n < 0)
                    qWarning() << "Spoolgrab::readInputFile: read failed:" << input.errorString();
                return n;
            },
            [&job, &qsWriteError](const char *p_pData, qint64 p_iSize) {
                // A short write says nothing; the next one meets the system's reason (a full disk).
                for (qint64 written = 0; written < p_iSize;) {
                    const qint64 n = job.write(p_pData + written, p_iSize - written);
                    if (n <= 0) {
                        qsWriteError = job.errorString();
                        return false;
                    }
                    written += n;
                }
                return true;
            },
            [&](const char *p_pData, int p_iSize) { scanChunk(p_pData, p_iSize, pattern, bFound, bComplete); });
    bool bCopied = !copy.bReadFailed && !copy.bWriteFailed;
    input.close();
    if (!job.flush()) {
        bCopied = false;
        qsWriteError = job.errorString();
    }
    job.close();
    if (!bCopied || job.error() != QFileDevice::NoError) {
        if (qsWriteError.isEmpty())
            qsWriteError = job.errorString();
        qWarning() << "Spoolgrab::readInputFile: copy failed:" << qsWriteError << p_qsOutFile;
        job.remove();
        return false;
    }
    if (p_bClearIn)
        input.remove();
    return true;
}
