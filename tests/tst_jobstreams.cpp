// The streaming pieces of the print-job road, without the program around them: the byte search,
// the chunked copy of the intake, the extern-id scan of text that arrives in pieces, the search over a running program's output, and the compression
// of a file in blocks, which must give the bytes of qCompress().

#include "bytesearch.h"
#include "chunkcopy.h"
#include "externidtext.h"
#include "outputsearch.h"
#include "streamcompress.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Deterministic bytes: runs of text, repeats and noise, so that deflate uses every kind of block.
QByteArray mixedBytes(int p_iSize, quint32 p_iSeed)
{
    // Reserving p_iSize up front avoids regrowing the array, since whole runs are appended until
    // the size is reached or passed.
    QByteArray bytes;
    bytes.reserve(p_iSize);
    quint32 state = p_iSeed;
    while (bytes.size() < p_iSize) {
        // One step of a linear congruential generator; the same seed yields the same bytes on
        // every run, so a failing row repeats exactly.
        state = state * 1103515245u + 12345u;
        // Bits 16 and up choose the run: 0 appends the fixed text line, 1 appends 0 to 299 copies
        // of one byte, and anything else appends 200 noise bytes, each from a further step.
        switch ((state >> 16) % 3) {
        case 0:
            bytes += "72 720 moveto (The quick brown fox jumps over the lazy dog) show\n";
            break;
        case 1:
            bytes += QByteArray(int((state >> 8) % 300), char(state >> 24));
            break;
        default:
            for (int i = 0; i < 200; ++i) {
                state = state * 1103515245u + 12345u;
                bytes += char(state >> 24);
            }
        }
    }
    // Runs go in whole, so the last one usually passes p_iSize: after 65 bytes of text, a 200-byte
    // noise run reaches 265, and a request for 100 is cut back to 100.
    bytes.truncate(p_iSize);
    return bytes;
}

// Feeds the text in pieces of p_iPiece bytes.
ExternIdTextScan scanInPieces(const QByteArray &p_qbaPattern, const QByteArray &p_qbaText, int p_iPiece)
{
    ExternIdTextScan scan(p_qbaPattern);
    // The last piece takes what is left: 10 bytes in pieces of 4 go in as 4, 4 and 2, so a pattern
    // or an id can be split at any byte.
    for (int i = 0; i < p_qbaText.size(); i += p_iPiece)
        scan.addText(p_qbaText.constData() + i, qMin(p_iPiece, p_qbaText.size() - i));
    return scan;
}

} // namespace

// Each private slot is one test function run by QTest; each _data slot fills the rows that its
// matching test reads with QFETCH.
class TestJobStreams : public QObject
{
    Q_OBJECT

private slots:
    void byteSearch();
    void chunkedCopy_data();
    void chunkedCopy();
    void textScan_data();
    void textScan();
    void processOutput();
    void processOutputTimeOut();
    void compression_data();
    void compression();
    void compressionOfMissingFile();

private:
    // Created once with the object and shared by compression and compressionOfMissingFile; each
    // compression row overwrites the same file in it.
    QTemporaryDir m_dir;
};

// Against QByteArray::indexOf on every place of short texts over a small alphabet, so that partial
// matches abound, and at both ends of longer ones.
void TestJobStreams::byteSearch()
{
    // A generator separate from mixedBytes, seeded with a fixed value so all 20000 rounds repeat
    // on every run.
    quint32 state = 99;
    auto next = [&state](quint32 p_iRange) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % p_iRange;
    };
    for (int round = 0; round < 20000; ++round) {
        // Texts of 0 to 89 bytes and patterns of 0 to 7 bytes use only a, b and c, so empty
        // patterns, patterns longer than the text and near misses all occur.
        QByteArray text(int(next(90)), '\0');
        for (char &byte : text)
            byte = char('a' + next(3));
        QByteArray pattern(int(next(8)), '\0');
        for (char &byte : pattern)
            byte = char('a' + next(3));
        const std::ptrdiff_t found = indexOfBytes(text.constData(), size_t(text.size()), pattern);
        // QByteArray::indexOf is the reference; both give -1 when there is no match.
        QCOMPARE(int(found), text.indexOf(pattern));
    }
    const QByteArray pattern("DOCID(");
    for (int size = 6; size < 80; ++size) {
        // The run of D's shares its first byte with the pattern, e.g. size 8 gives DDDOCID( with
        // the match at 2; with the last byte cut off, nothing may be found.
        const QByteArray atEnd = QByteArray(size - 6, 'D') + pattern;
        QCOMPARE(int(indexOfBytes(atEnd.constData(), size_t(atEnd.size()), pattern)), size - 6);
        const QByteArray cut = atEnd.left(size - 1);
        QCOMPARE(int(indexOfBytes(cut.constData(), size_t(cut.size()), pattern)), -1);
    }
    // An empty pattern is expected to match at 0, even in empty text.
    QCOMPARE(int(indexOfBytes("", 0, QByteArray())), 0);
    // A pattern longer than the text cannot match.
    QCOMPARE(int(indexOfBytes("ab", 2, QByteArray("abc"))), -1);
}

void TestJobStreams::chunkedCopy_data()
{
    QTest::addColumn<int>("chunk");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("longestRead");
    // (3 << 20) + 5 is 3145733 bytes: 384 full chunks of 8192 and a last one of 5.
    QTest::newRow("stdin, full reads") << 8192 << (3 << 20) + 5 << (1 << 20);
    QTest::newRow("stdin, short reads") << 8192 << (3 << 20) + 5 << 5000;
    // 2 << 20 splits into exactly 128 chunks of 16384, so there is no short last chunk.
    QTest::newRow("file, short reads") << 16384 << (2 << 20) << 70000;
    QTest::newRow("one short chunk") << 8192 << 100 << 7;
    // An empty input must give no chunk at all.
    QTest::newRow("nothing") << 8192 << 0 << 100;
}

// However the reads come, the scanner sees the chunks of whole reads and the writer every byte.
void TestJobStreams::chunkedCopy()
{
    QFETCH(int, chunk);
    QFETCH(int, size);
    QFETCH(int, longestRead);
    const QByteArray input = mixedBytes(size, 5);
    qint64 offset = 0;
    quint32 state = 3;
    QByteArray written;
    QList<QByteArray> chunks;
    // The arguments are the chunk size, a read callback, a write callback and a callback for each
    // chunk; here a read returns 0 once the input is used up, which ends the copy.
    const ChunkCopyResult result = copyInChunks(
            chunk,
            [&](char *p_pBuffer, qint64 p_iSize) {
                state = state * 1103515245u + 12345u;
                // A read returns 1 to longestRead bytes, never more than asked or than is left;
                // with longestRead 7, many reads are needed to fill one chunk of 8192.
                const qint64 n = qMin(qMin(p_iSize, qint64(1 + (state >> 8) % quint32(longestRead))), size - offset);
                memcpy(p_pBuffer, input.constData() + offset, size_t(n));
                offset += n;
                return n;
            },
            [&](const char *p_pData, qint64 p_iSize) {
                written.append(p_pData, int(p_iSize));
                return true;
            },
            [&](const char *p_pData, int p_iSize) { chunks << QByteArray(p_pData, p_iSize); });
    QVERIFY(!result.bReadFailed && !result.bWriteFailed);
    QCOMPARE(result.size, qint64(size));
    QCOMPARE(written, input);
    // The ceiling of size / chunk: 100 bytes in chunks of 8192 give one chunk, and 0 bytes give
    // none.
    QCOMPARE(chunks.size(), (size + chunk - 1) / chunk);
    // mid() stops at the end of the input, so the last chunk is compared with only the bytes left.
    for (int i = 0; i < chunks.size(); ++i)
        QCOMPARE(chunks[i], input.mid(i * chunk, chunk));
}

void TestJobStreams::textScan_data()
{
    QTest::addColumn<QByteArray>("pattern");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QString>("id");

    // Each row gives the pattern, the text, whether the id is expected to be ended, and the id,
    // which is what follows the first match up to an ending byte.
    QTest::newRow("ends at a line feed") << QByteArray("DOCID(") << QByteArray("a\nDOCID(4711\nmore") << true << "4711";
    QTest::newRow("ends at )") << QByteArray("DOCID(") << QByteArray("DOCID(4711)\n") << true << "4711";
    QTest::newRow("ends at a blank") << QByteArray("ID:") << QByteArray("ID:12 34") << true << "12";
    QTest::newRow("ends at U+00A0") << QByteArray("ID:") << QByteArray("ID:12\xa0x") << true << "12";
    QTest::newRow("ends at U+0085") << QByteArray("ID:") << QByteArray("ID:12\x85x") << true << "12";
    QTest::newRow("first occurrence") << QByteArray("ID:") << QByteArray("xID:1 ID:2 ") << true << "1";
    // Without an ending byte the scan stays incomplete but still holds the digits it has seen.
    QTest::newRow("not ended yet") << QByteArray("ID:") << QByteArray("ID:1234") << false << "1234";
    QTest::newRow("pattern at the end") << QByteArray("ID:") << QByteArray("text ID:") << false << "";
    // A blank right after the pattern ends an empty id, which still counts as complete.
    QTest::newRow("empty id") << QByteArray("ID:") << QByteArray("ID: 5") << true << "";
    QTest::newRow("no pattern") << QByteArray("ID:") << QByteArray("I D: ID ID") << false << "";
    // The pattern and the id are bytes above 0x7f; the expected id is those bytes read as Latin-1.
    QTest::newRow("Latin-1") << QByteArray("\xa7") << QByteArray("\xa7\xe8\xfe\n") << true << QString::fromLatin1("\xe8\xfe");
    // The pattern aab begins at offset 2 of aaaab7, after a false start at offset 0, so the id is
    // 7.
    QTest::newRow("overlapping start") << QByteArray("aab") << QByteArray("aaaab7 ") << true << "7";
    QTest::newRow("one-byte pattern") << QByteArray("#") << QByteArray("x#9)") << true << "9";
}

// Every way of cutting the text into pieces gives the result of the whole text at once.
void TestJobStreams::textScan()
{
    QFETCH(QByteArray, pattern);
    QFETCH(QByteArray, text);
    QFETCH(bool, complete);
    QFETCH(QString, id);
    // Piece sizes run from 1 up to the whole text, so every split point is tried; the last pass
    // feeds the text in one call.
    for (int piece = 1; piece <= text.size(); ++piece) {
        const ExternIdTextScan scan = scanInPieces(pattern, text, piece);
        QCOMPARE(scan.isComplete(), complete);
        QCOMPARE(scan.externId(), id);
        // textSize counts every byte fed, including those after the id is complete.
        QCOMPARE(scan.textSize(), qint64(text.size()));
    }
}

// A program that prints the id and then runs on is ended once the id is settled; one that ends by
// itself leaves the id it printed up to its end.
void TestJobStreams::processOutput()
{
    // The shell prints the start of the id, waits a second, prints its end and then becomes a
    // 60-second sleep, so only scanProcessOutput can end it within the time checked below.
    QProcess endless;
    endless.start(QStringLiteral("/bin/sh"), { "-c", "printf 'x DOCID(4711'; sleep 1; printf ')\\n'; exec sleep 60" });
    QVERIFY(endless.waitForStarted());
    ExternIdTextScan scan("DOCID(");
    QElapsedTimer timer;
    timer.start();
    QVERIFY(scanProcessOutput(endless, scan, 30000));
    // The bound is well under the 30000 ms limit and the 60-second sleep, so the scan must stop
    // the program soon after the id is ended.
    QVERIFY2(timer.elapsed() < 20000, "the program was not ended");
    QVERIFY(scan.isComplete());
    QCOMPARE(scan.externId(), QStringLiteral("4711"));
    QCOMPARE(endless.state(), QProcess::NotRunning);

    QProcess ending;
    // Two writes and no ending byte: the program exits by itself, the call still succeeds, and the
    // id joins the digits from both writes.
    ending.start(QStringLiteral("/bin/sh"), { "-c", "printf 'DOCID(12'; printf 34" });
    QVERIFY(ending.waitForStarted());
    ExternIdTextScan rest("DOCID(");
    QVERIFY(scanProcessOutput(ending, rest, 30000));
    QVERIFY(!rest.isComplete());
    QCOMPARE(rest.externId(), QStringLiteral("1234"));
}

void TestJobStreams::processOutputTimeOut()
{
    QProcess silent;
    // The id starts but never ends and the program sleeps on, so the wait can only end at the 1000
    // ms limit.
    silent.start(QStringLiteral("/bin/sh"), { "-c", "printf 'DOCID(1'; exec sleep 60" });
    QVERIFY(silent.waitForStarted());
    ExternIdTextScan scan("DOCID(");
    QElapsedTimer timer;
    timer.start();
    // false marks the time-out; the program must be stopped as well, as the state check below
    // requires.
    QVERIFY(!scanProcessOutput(silent, scan, 1000));
    QVERIFY(timer.elapsed() >= 1000);
    QVERIFY(timer.elapsed() < 20000);
    QCOMPARE(silent.state(), QProcess::NotRunning);
}

void TestJobStreams::compression_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("one byte") << QByteArray("x");
    QTest::newRow("text") << QByteArray("%!PS\n72 720 moveto (Hello) show showpage\n");
    // The sizes are 1 << 20 and (3 << 20) + 17 bytes, so one row is a whole number of MiB and the
    // other has a 17-byte remainder.
    QTest::newRow("one read block") << mixedBytes(1 << 20, 1);
    QTest::newRow("around read blocks") << mixedBytes((3 << 20) + 17, 2);
    // Five MiB of zeros compress to very little, while the noise row below hardly compresses at
    // all.
    QTest::newRow("zeros") << QByteArray(5 << 20, '\0');
    QByteArray noise(3 << 20, '\0');
    quint32 state = 7;
    // Every byte takes the top 8 bits of a fresh generator step seeded with 7, so the noise is the
    // same on every run.
    for (char &byte : noise) {
        state = state * 1103515245u + 12345u;
        byte = char(state >> 24);
    }
    QTest::newRow("noise") << noise;
}

void TestJobStreams::compression()
{
    QFETCH(QByteArray, data);
    QVERIFY(m_dir.isValid());
    const QString path = m_dir.filePath(QStringLiteral("document"));
    QVERIFY(TestSupport::writeFile(path, data));
    QByteArray compressed;
    QString error;
    QVERIFY2(compressFileLikeQCompress(path, compressed, &error), qPrintable(error));
    // The bytes must equal qCompress at its default level, header included; the round trip through
    // qUncompress then checks the data itself.
    QCOMPARE(compressed, qCompress(data));
    QCOMPARE(qUncompress(compressed), data);
}

void TestJobStreams::compressionOfMissingFile()
{
    // Pre-filled so the test can see that a failed read leaves compressed empty instead of keeping
    // the old bytes.
    QByteArray compressed("left over");
    QString error;
    QVERIFY(!compressFileLikeQCompress(m_dir.filePath(QStringLiteral("no such file")), compressed, &error));
    QVERIFY(error.startsWith(QLatin1String("cannot read the document ")));
    QVERIFY(compressed.isEmpty());
}

// A main() with a QCoreApplication and no GUI; the .moc include supplies the metadata for the
// Q_OBJECT class declared in this file.
QTEST_GUILESS_MAIN(TestJobStreams)
#include "tst_jobstreams.moc"
