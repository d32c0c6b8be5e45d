// The PDF wrapper over MuPDF: loading with passwords, page counts, text items in their modes
// (against mutool's structured text of the same files), ink tightening, rendering, the worker
// thread and the render-result event. Fixtures are made here: PDFs that Ghostscript writes from
// PostScript, and small hand-written PDFs for the odd cases.

#include "pdfdocument.h"

#include "messagelog.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QXmlStreamReader>
#include <QtTest>

#include <memory>

using Mu::PdfDocument;
using Mu::PdfTextItem;
using Mu::PdfTextItemList;

namespace {

// The file descriptors this process holds open.
int openFileCount()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size();
}

// A PDF with one page per content stream (612 x 792 points). Fonts: F1 Helvetica and F2
// Times-Roman in WinAnsiEncoding, F3 Helvetica with code 13 as a carriage return and 160 as a
// no-break space. p_qbaCount replaces the page count that the page tree claims.
QByteArray minimalPdf(const QList<QByteArray> &p_pages, const QByteArray &p_qbaCount = QByteArray())
{
    // Entries map to object numbers one higher than their index: catalog 1, page tree 2, and fonts
    // F1, F2 and F3 as objects 3, 4 and 5. The empty entry reserves slot 2 for the page tree,
    // which is written after the kids are known.
    QList<QByteArray> objects { "<< /Type /Catalog /Pages 2 0 R >>", QByteArray(),
                                "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
                                "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding /WinAnsiEncoding >>",
                                "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Type /Encoding "
                                "/BaseEncoding /WinAnsiEncoding /Differences [13 /uni000D 160 /uni00A0] >> >>" };
    QByteArray kids;
    for (const QByteArray &content : p_pages) {
        // With the five fixed objects in place, the first page becomes object 6 and its content
        // stream object 7, the second page 8 and 9, and so on.
        const int pageObject = objects.size() + 1;
        kids += QByteArray::number(pageObject) + " 0 R ";
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + QByteArray::number(pageObject + 1)
                        + " 0 R /Resources << /Font << /F1 3 0 R /F2 4 0 R /F3 5 0 R >> >> >>";
        // /Length must equal the byte count of the stream data alone; the newline added before
        // endstream is not part of it.
        objects << "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "\nendstream";
    }
    // An empty override writes the true count. A text such as "-5" or "2147483647" is written as
    // given, so /Count can claim pages while /Kids still lists only the real ones.
    const QByteArray count = p_qbaCount.isEmpty() ? QByteArray::number(p_pages.size()) : p_qbaCount;
    // The page tree stays object 2 because the catalog and every page refer to "2 0 R".
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + count + " >>";

    QByteArray pdf = "%PDF-1.4\n";
    QList<int> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        // Each offset is taken before the "N 0 obj" header is appended, so the xref entry points
        // at the start of the object.
        offsets << pdf.size();
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const int xref = pdf.size();
    // The table covers objects.size() + 1 entries, because object 0 is the free head entry. Every
    // entry is exactly 20 bytes: ten digits, a space, five digits, a space, a flag, a space and a
    // newline.
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const int offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    // startxref holds the byte offset of the "xref" keyword, recorded just before the table was
    // appended.
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
            + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

QByteArray textLine(const QByteArray &p_qbaFont, const QByteArray &p_qbaText)
{
    // PDF user space has its origin at the bottom left, so on the 792-point page y = 720 puts the
    // baseline 72 points below the top. The text is placed inside a literal string as given, so
    // PDF escapes in p_qbaText pass through unchanged.
    return "BT /" + p_qbaFont + " 24 Tf 72 720 Td (" + p_qbaText + ") Tj ET";
}

// Pages of the hand-written fixture, one odd case each.
enum OddPage {
    // Each enumerator is the page index of the matching entry in oddPages(), so the two orders
    // must stay in step.
    HelloWorld,
    PiIsOk,
    End,
    DotFive,
    DoubleSpace,
    OnlySpaces,
    NoBreakSpace,
    CarriageReturn,
    FontChange,
    TinyFont,
    // Equals the number of pages, 10, because it follows the last page enumerator.
    OddPageCount
};

QList<QByteArray> oddPages()
{
    QList<QByteArray> pages;
    // "\\240" reaches the PDF as the octal escape \240, code 160, which F3 maps to the no-break
    // space; "\\015" is code 13, the carriage return. The FontChange page switches from F1 to F2
    // inside one text object with no space between "ab" and "cd", and the TinyFont page sets
    // 0.1-point text.
    pages << textLine("F1", "Hello, world.") << textLine("F1", "Pi is 3.14, ok") << textLine("F1", "end.")
          << textLine("F1", ".5 a.,b") << textLine("F1", "a  b") << textLine("F1", "   ")
          << textLine("F3", "a\\240b c") << textLine("F3", "a\\015b c")
          << "BT /F1 24 Tf 72 720 Td (ab) Tj /F2 24 Tf (cd) Tj ET" << "BT /F1 0.1 Tf 72 720 Td (tiny) Tj ET";
    return pages;
}

// Three letter-size pages with known words at known places (PostScript origin bottom-left), an
// outline entry, and an empty third page.
const char s_wordsJob[] = "%!PS\n"
                          "<< /PageSize [612 792] >> setpagedevice\n"
                          "[/Title (Chapter) /Page 1 /OUT pdfmark\n"
                          "/Helvetica findfont 24 scalefont setfont 72 700 moveto (Hello, world.) show\n"
                          "/Times-Roman findfont 12 scalefont setfont 72 600 moveto (Pi is 3.14, ok) show\n"
                          "/Courier findfont 10 scalefont setfont 300 400 moveto (ID:4711 end.) show\n"
                          "showpage\n"
                          "/Helvetica findfont 18 scalefont setfont 100 500 moveto (Second page words) show\n"
                          "showpage\n"
                          "showpage\n";

bool runGhostscript(const QString &p_qsPostScript, const QString &p_qsPdf, const QStringList &p_qslExtra)
{
    QProcess gs;
    // The extra options come before the input file. With -dNOPAUSE and -dBATCH, gs processes the
    // job and exits without waiting for input.
    gs.start(QStringLiteral("gs"), QStringList { "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
                                                 "-sOutputFile=" + p_qsPdf }
                                           + p_qslExtra + QStringList { p_qsPostScript });
    // Success requires three things: the process ends within 60 seconds, it exits with code 0, and
    // the output file exists.
    return gs.waitForFinished(60000) && gs.exitCode() == 0 && QFile::exists(p_qsPdf);
}

// One word as mutool sees it: its characters and the union of their boxes, in page space.
struct ReferenceItem
{
    QString text;
    QRectF rect;
};

// mutool's structured text, cut at white space the simple way: one list of items per page.
QList<QList<ReferenceItem>> referenceItems(const QByteArray &p_qbaStext)
{
    QList<QList<ReferenceItem>> pages;
    QXmlStreamReader xml(p_qbaStext);
    ReferenceItem word;
    // Appends the collected word to the current page only if it has characters, so runs of white
    // space never make empty items. Then it starts a fresh word.
    const auto flush = [&] {
        if (!word.text.isEmpty())
            pages.last() << word;
        word = ReferenceItem();
    };
    while (!xml.atEnd()) {
        xml.readNext();
        // Each page element opens a new list even if the page has no text, so list indices line up
        // with page indices.
        if (xml.isStartElement() && xml.name() == QLatin1String("page")) {
            pages << QList<ReferenceItem>();
        } else if (xml.isEndElement() && xml.name() == QLatin1String("line")) {
            flush();
        } else if (xml.isStartElement() && xml.name() == QLatin1String("char")) {
            const QString c = xml.attributes().value(QLatin1String("c")).toString();
            // Only space, tab and newline split words. A no-break space or a carriage return stays
            // inside the word, as modes() expects of the wrapper.
            if (c == QLatin1String(" ") || c == QLatin1String("\t") || c == QLatin1String("\n")) {
                flush();
                continue;
            }
            // A quad lists four corner points as eight numbers, x and y alternating. The loop
            // takes the minimum and maximum over all of them, so a skewed glyph still gives its
            // axis-aligned bounds.
            const QStringList quad = xml.attributes().value(QLatin1String("quad")).toString().split(QLatin1Char(' '));
            qreal x0 = quad[0].toDouble(), y0 = quad[1].toDouble(), x1 = x0, y1 = y0;
            for (int i = 0; i + 1 < quad.size(); i += 2) {
                x0 = qMin(x0, quad[i].toDouble());
                x1 = qMax(x1, quad[i].toDouble());
                y0 = qMin(y0, quad[i + 1].toDouble());
                y1 = qMax(y1, quad[i + 1].toDouble());
            }
            word.text += c;
            // After flush the rect is null, so the first character sets it and each later
            // character widens it by union.
            word.rect = word.rect.isNull() ? QRectF(QPointF(x0, y0), QPointF(x1, y1))
                                           : word.rect.united(QRectF(QPointF(x0, y0), QPointF(x1, y1)));
        }
    }
    return pages;
}

// mutool's structured text of the file; "@" in the arguments stands for the output file.
QByteArray mutoolStext(QStringList p_qslArguments, const QString &p_qsPdf, const QString &p_qsOutput)
{
    // The anchored pattern replaces only an argument that is exactly "@". The PDF path is then
    // appended as the last argument.
    p_qslArguments.replaceInStrings(QRegularExpression(QStringLiteral("^@$")), p_qsOutput);
    QProcess mutool;
    mutool.start(QStringLiteral("mutool"), p_qslArguments << p_qsPdf);
    // The exit status is not checked; the result is whatever the output file holds afterwards.
    mutool.waitForFinished(60000);
    return TestSupport::readFile(p_qsOutput);
}

bool nearlyEqual(const QRectF &p_a, const QRectF &p_b, qreal p_tolerance)
{
    // All four edges must agree within p_tolerance. With 0.01, boxes that differ by a hundredth of
    // a point still match.
    return qAbs(p_a.left() - p_b.left()) <= p_tolerance && qAbs(p_a.top() - p_b.top()) <= p_tolerance
            && qAbs(p_a.right() - p_b.right()) <= p_tolerance && qAbs(p_a.bottom() - p_b.bottom()) <= p_tolerance;
}

QStringList texts(const PdfTextItemList &p_items)
{
    QStringList list;
    for (const PdfTextItem &item : p_items)
        list << item.text();
    return list;
}

// A 1-bit image of 8 x p_iRows pixels with ink (index 1) in the given rows.
QImage monoRows(int p_iRows, const QList<int> &p_inkRows)
{
    // At 8 pixels wide each row of a Format_Mono image is one byte.
    QImage image(8, p_iRows, QImage::Format_Mono);
    // Index 0 is white and index 1 black, so fill(0) clears the image to white. Each listed row
    // then gets a single black pixel, in column 3.
    image.setColorTable({ qRgb(255, 255, 255), qRgb(0, 0, 0) });
    image.fill(0);
    for (const int row : p_inkRows)
        image.setPixel(3, row, 1);
    return image;
}

} // namespace

// QTest runs the private slots in declaration order. Each *_data slot supplies the rows for the
// slot of the same name without the suffix.
class TestPdfDocument : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void load_data();
    void load();
    void emptyFileName();
    void loadsOnce();
    void destructorFreesWhatWasOpened();
    void pageCounts_data();
    void pageCounts();
    void failedPageIsTriedAgain();

    void modes_data();
    void modes();
    void knownWordsAndPositions();
    void agreesWithMutool_data();
    void agreesWithMutool();
    void textListOutOfRange();

    void inkBoundingRect_data();
    void inkBoundingRect();
    void inkTightening();
    void tinyBoxesKeepTheirBox();

    void renderSizes_data();
    void renderSizes();
    void blankPageIsWhite();
    void textIsDrawn();
    void renderOutOfRange();

    void workerThread_data();
    void workerThread();
    void renderResultEvent();
    void textItemIsShared();

private:
    QString path(const QString &p_qsName) const { return m_dir.filePath(p_qsName); }
    std::unique_ptr<PdfDocument> open(const QString &p_qsName, const QByteArray &p_qbaPassword = QByteArray()) const
    {
        // loadFromFileS returns a raw pointer, or null on failure. The unique_ptr owns the
        // document, so each test frees it when it returns.
        return std::unique_ptr<PdfDocument>(PdfDocument::loadFromFileS(path(p_qsName), p_qbaPassword));
    }

    // Holds every fixture for the whole run; the directory and its files are removed when the test
    // object is destroyed.
    QTemporaryDir m_dir;
};

void TestPdfDocument::initTestCase()
{
    // Builds every fixture once, before any test runs. A missing gs binary makes the whole run
    // fail here.
    QVERIFY(m_dir.isValid());
    QVERIFY(TestSupport::writeFile(path("words.ps"), s_wordsJob));
    QVERIFY(runGhostscript(path("words.ps"), path("words.pdf"), {}));
    // locked.pdf needs a password to open, and either the user or the owner password opens it.
    // Both passwords contain a space, so the whole string must pass through unchanged.
    QVERIFY(runGhostscript(path("words.ps"), path("locked.pdf"),
                           { "-sOwnerPassword=owner secret", "-sUserPassword=user secret", "-dEncryptionR=3",
                             "-dKeyLength=128" }));
    // With no user password set, owner-only.pdf is encrypted but opens without a password.
    QVERIFY(runGhostscript(path("words.ps"), path("owner-only.pdf"),
                           { "-sOwnerPassword=owner secret", "-dEncryptionR=3", "-dKeyLength=128" }));
    // The same bytes under a .txt name and under a non-ASCII name check that loading goes by
    // content and that the path is passed on correctly.
    QVERIFY(QFile::copy(path("words.pdf"), path("words.txt")));
    QVERIFY(QFile::copy(path("words.pdf"), path("račun št. 7.pdf")));
    QVERIFY(TestSupport::writeFile(path("not-a-pdf.pdf"), "Just some text, no PDF at all.\n"));

    QVERIFY(TestSupport::writeFile(path("odd.pdf"), minimalPdf(oddPages())));
    const QList<QByteArray> hello { textLine("F1", "Hello") };
    // Forged /Count values over a single real page. pageCounts expects -5 to give 0 pages and both
    // huge values to give 1, while 3 is believed as claimed.
    QVERIFY(TestSupport::writeFile(path("count-negative.pdf"), minimalPdf(hello, "-5")));
    QVERIFY(TestSupport::writeFile(path("count-huge.pdf"), minimalPdf(hello, "2000000000")));
    QVERIFY(TestSupport::writeFile(path("count-max.pdf"), minimalPdf(hello, "2147483647")));
    QVERIFY(TestSupport::writeFile(path("count-three.pdf"), minimalPdf(hello, "3")));
    QVERIFY(TestSupport::writeFile(path("no-pages.pdf"), minimalPdf({})));
}

void TestPdfDocument::load_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("password");
    // pages is -1 for rows where the load must fail, and warning is then a substring the log must
    // contain.
    QTest::addColumn<int>("pages");        // -1: the load fails
    QTest::addColumn<QString>("warning");

    QTest::newRow("plain") << "words.pdf" << QByteArray() << 3 << QString();
    QTest::newRow("other extension") << "words.txt" << QByteArray() << 3 << QString();
    QTest::newRow("non-ASCII name") << "račun št. 7.pdf" << QByteArray() << 3 << QString();
    QTest::newRow("user password") << "locked.pdf" << QByteArray("user secret") << 3 << QString();
    QTest::newRow("owner password") << "locked.pdf" << QByteArray("owner secret") << 3 << QString();
    // Without the password, and with a wrong one, the load fails at authentication.
    QTest::newRow("no password") << "locked.pdf" << QByteArray() << -1
                                 << "PdfDocument::loadFromFile: error \"fz_authenticate_password\"";
    QTest::newRow("wrong password") << "locked.pdf" << QByteArray("guess") << -1
                                    << "PdfDocument::loadFromFile: error \"fz_authenticate_password\"";
    QTest::newRow("empty user password") << "owner-only.pdf" << QByteArray() << 3 << QString();
    QTest::newRow("no pages") << "no-pages.pdf" << QByteArray() << 0 << QString();
    QTest::newRow("not a PDF") << "not-a-pdf.pdf" << QByteArray() << -1 << "PdfDocument::loadFromFile: error";
    QTest::newRow("missing file") << "missing.pdf" << QByteArray() << -1
                                  << "PdfDocument::loadFromFile: error \"cannot open";
}

void TestPdfDocument::load()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, password);
    QFETCH(int, pages);
    QFETCH(QString, warning);

    TestSupport::MessageLog log;
    const std::unique_ptr<PdfDocument> document = open(file, password);
    // Failing rows return early: the document must be null, the warning logged, and any given
    // password absent from the log.
    if (pages < 0) {
        QVERIFY(!document);
        QVERIFY2(log.contains(QtWarningMsg, warning), qPrintable(log.text()));
        if (!password.isEmpty())
            QVERIFY2(!log.contains(QString::fromLatin1(password)), "a password reached the log");
        return;
    }
    QVERIFY2(document, qPrintable(log.text()));
    QCOMPARE(document->pageCount(), pages);
    // A non-empty mode-3 list for page 0 shows the pages can really be read, not only counted.
    if (pages > 0)
        QVERIFY(!document->textList(0, 3, false).isEmpty());
}

void TestPdfDocument::emptyFileName()
{
    TestSupport::MessageLog log;
    // A null QString counts as an empty filename, and the load returns null with a warning.
    QVERIFY(!PdfDocument::loadFromFileS(QString()));
    QVERIFY(log.contains(QtWarningMsg, "Mu::PdfDocument::loadFromFileS: empty filename!"));
}

void TestPdfDocument::loadsOnce()
{
    PdfDocument document;
    // Only the first load succeeds. The second returns false and keeps the first document: odd.pdf
    // has 10 pages, yet the count stays 3.
    QVERIFY(document.loadFromFile(path("words.pdf")));
    QVERIFY(!document.loadFromFile(path("odd.pdf")));
    QCOMPARE(document.pageCount(), 3);
}

// What a document opened is closed with it; the sanitizer run checks that its memory goes too.
void TestPdfDocument::destructorFreesWhatWasOpened()
{
    const int iOpenBefore = openFileCount();
    // A document that never loaded leaves the descriptor count unchanged.
    delete new PdfDocument;
    QCOMPARE(openFileCount(), iOpenBefore);

    // A load that fails on the password has opened the file: the destructor closes it.
    auto locked = std::make_unique<PdfDocument>();
    // The wrong password gives false and a page count of 0, but the file stays open until the
    // destructor runs.
    QVERIFY(!locked->loadFromFile(path("locked.pdf"), "wrong"));
    QCOMPARE(locked->pageCount(), 0);
    QVERIFY(openFileCount() > iOpenBefore);
    locked.reset();
    QCOMPARE(openFileCount(), iOpenBefore);

    std::unique_ptr<PdfDocument> words = open("words.pdf");
    QVERIFY(words);
    QVERIFY(openFileCount() > iOpenBefore);
    words.reset();
    QCOMPARE(openFileCount(), iOpenBefore);
}

// A forged page count never makes the document allocate for it or report pages it lacks.
void TestPdfDocument::pageCounts_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("pages");
    QTest::addColumn<bool>("bounded");

    // bounded marks rows whose claimed count is rejected with a warning. There the page count
    // falls back to what the tree holds, 1 page, or 0 for a negative claim.
    QTest::newRow("negative") << "count-negative.pdf" << 0 << true;
    QTest::newRow("two thousand million") << "count-huge.pdf" << 1 << true;
    QTest::newRow("largest int") << "count-max.pdf" << 1 << true;
    QTest::newRow("three, one page in the tree") << "count-three.pdf" << 3 << false;
}

void TestPdfDocument::pageCounts()
{
    QFETCH(QString, file);
    QFETCH(int, pages);
    QFETCH(bool, bounded);

    TestSupport::MessageLog log;
    const std::unique_ptr<PdfDocument> document = open(file);
    QVERIFY(document);
    QCOMPARE(document->pageCount(), pages);
    // The "file claims" warning appears exactly for rejected counts; the claim of three is taken
    // without a warning.
    QCOMPARE(log.contains(QtWarningMsg, "PdfDocument::loadFromFile(): the file claims"), bounded);
    if (pages > 0)
        QCOMPARE(texts(document->textList(0, 3, false)), QStringList { "Hello" });
    // Page index pages is one past the last page, so rendering it gives the 1 x 1 fallback image.
    // For the negative file that index is 0.
    QCOMPARE(document->renderToImage(pages, 72, 72).size(), QSize(1, 1));
}

void TestPdfDocument::failedPageIsTriedAgain()
{
    // count-three.pdf claims three pages, but its tree holds only page 0, so page 1 cannot be
    // loaded.
    const std::unique_ptr<PdfDocument> document = open("count-three.pdf");
    QVERIFY(document);
    TestSupport::MessageLog log;
    QVERIFY(document->textList(1, 3, false).isEmpty());
    QVERIFY(document->textList(1, 3, false).isEmpty());
    // Two calls produce two load errors. A failed page is not remembered as missing, so each call
    // tries to load it again and logs again.
    QCOMPARE(log.count(QtWarningMsg, "PdfDocumentPrivate::page: error"), 2);
    QCOMPARE(log.count(QtWarningMsg, "PdfDocument::textList(): page not found 1"), 2);
}

void TestPdfDocument::modes_data()
{
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QStringList>("items");

    // Mode 3 cuts at white space only, leaving punctuation attached to the word.
    QTest::newRow("3: white space only") << int(HelloWorld) << 3 << QStringList { "Hello,", "world." };
    QTest::newRow("3: punctuation stays") << int(PiIsOk) << 3 << QStringList { "Pi", "is", "3.14,", "ok" };
    // Mode 2 keeps a single punctuation mark between other characters, as in 3.14. It splits off
    // marks at a word's start or end and each mark in a run of two or more, as ".5" and "a.,b"
    // show.
    QTest::newRow("2: inner punctuation") << int(PiIsOk) << 2 << QStringList { "Pi", "is", "3.14", ",", "ok" };
    QTest::newRow("2: last character") << int(End) << 2 << QStringList { "end", "." };
    QTest::newRow("2: leading and doubled") << int(DotFive) << 2 << QStringList { ".", "5", "a", ".", ",", "b" };
    // Modes 0, 1 and 7 make every punctuation mark its own item, even inside numbers.
    QTest::newRow("0: punctuation apart") << int(PiIsOk) << 0 << QStringList { "Pi", "is", "3", ".", "14", ",", "ok" };
    QTest::newRow("1: punctuation apart") << int(PiIsOk) << 1 << QStringList { "Pi", "is", "3", ".", "14", ",", "ok" };
    QTest::newRow("7: punctuation apart") << int(HelloWorld) << 7 << QStringList { "Hello", ",", "world", "." };
    // These pages expect the same items in modes 0, 2 and 3. Doubled spaces make no empty item, a
    // page of spaces gives none, and a no-break space or carriage return does not split a word. A
    // change of font splits even where there is no space.
    for (const int mode : { 0, 2, 3 }) {
        // The mode suffix keeps row names unique across the three passes.
        const QByteArray suffix = " (" + QByteArray::number(mode) + ")";
        QTest::newRow("two spaces" + suffix) << int(DoubleSpace) << mode << QStringList { "a", "b" };
        QTest::newRow("only spaces" + suffix) << int(OnlySpaces) << mode << QStringList();
        QTest::newRow("no-break space" + suffix) << int(NoBreakSpace) << mode << QStringList { "a\u00a0b", "c" };
        QTest::newRow("carriage return" + suffix) << int(CarriageReturn) << mode << QStringList { "a\rb", "c" };
        QTest::newRow("font change" + suffix) << int(FontChange) << mode << QStringList { "ab", "cd" };
    }
}

void TestPdfDocument::modes()
{
    QFETCH(int, page);
    QFETCH(int, mode);
    QFETCH(QStringList, items);

    const std::unique_ptr<PdfDocument> document = open("odd.pdf");
    QVERIFY(document);
    QCOMPARE(document->pageCount(), int(OddPageCount));
    const PdfTextItemList list = document->textList(page, mode, false);
    QCOMPARE(texts(list), items);
    for (const PdfTextItem &item : list) {
        // Without ink tightening the ink box equals the character box.
        QCOMPARE(item.inkRect(), item.charRect());
        QVERIFY(item.charRect().width() > 0);
        // Page space: one line of 24 point text whose baseline lies 72 points below the top.
        QVERIFY2(item.charRect().top() < 72 && item.charRect().bottom() > 72, qPrintable(item.text()));
    }
}

void TestPdfDocument::knownWordsAndPositions()
{
    const std::unique_ptr<PdfDocument> document = open("words.pdf");
    QVERIFY(document);
    const PdfTextItemList first = document->textList(0, 3, false);
    // Ghostscript's output keeps the Courier "ID:4711" whole in mode 3, since it has no white
    // space.
    QCOMPARE(texts(first), (QStringList { "Hello,", "world.", "Pi", "is", "3.14,", "ok", "ID:4711", "end." }));
    // Baselines at 792 - 700, 792 - 600 and 792 - 400 points from the top.
    const QList<QPointF> origins { { 72, 92 }, { 72, 192 }, { 300, 392 } };
    // Indices of the first word on each of the three lines, matching the entries of origins.
    const QList<int> firstOfLine { 0, 2, 6 };
    for (int i = 0; i < origins.size(); ++i) {
        const QRectF rect = first[firstOfLine[i]].charRect();
        // The left edge must match the moveto x within half a point, and the box must straddle the
        // baseline.
        QVERIFY2(qAbs(rect.left() - origins[i].x()) < 0.5, qPrintable(first[firstOfLine[i]].text()));
        QVERIFY(rect.top() < origins[i].y() && rect.bottom() > origins[i].y());
    }
    // "world." starts to the right of the end of "Hello,", so items come in reading order and the
    // space between them belongs to neither box.
    QVERIFY(first[1].charRect().left() > first[0].charRect().right());
    QCOMPARE(texts(document->textList(1, 2, false)), (QStringList { "Second", "page", "words" }));
    // The third page only calls showpage, so it has no items.
    QVERIFY(document->textList(2, 3, false).isEmpty());
}

void TestPdfDocument::agreesWithMutool_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("mutool");

    // mutool draw has no structured-text options; mutool convert takes those of the wrapper.
    QTest::newRow("Ghostscript PDF, mutool draw") << "words.pdf" << QStringList { "draw", "-q", "-F", "stext", "-o", "@" };
    QTest::newRow("locked PDF, mutool draw")
            << "locked.pdf" << QStringList { "draw", "-q", "-p", "user secret", "-F", "stext", "-o", "@" };
    QTest::newRow("hand-written PDF, mutool convert")
            << "odd.pdf"
            << QStringList { "convert", "-F", "stext", "-O", "preserve-whitespace,preserve-spans", "-o", "@" };
}

void TestPdfDocument::agreesWithMutool()
{
    QFETCH(QString, file);
    QFETCH(QStringList, mutool);

    // mutool writes its XML next to the PDF, with ".xml" appended to the file name.
    const QList<QList<ReferenceItem>> reference = referenceItems(mutoolStext(mutool, path(file), path(file + ".xml")));
    // Every row passes the user password. For files without encryption the password must not stop
    // the load.
    const std::unique_ptr<PdfDocument> document = open(file, "user secret");
    QVERIFY(document);
    // Reference pages come from page elements, so their number must match the document's page
    // count.
    QCOMPARE(reference.size(), document->pageCount());
    int compared = 0;
    for (int page = 0; page < document->pageCount(); ++page) {
        const PdfTextItemList items = document->textList(page, 3, false);
        QCOMPARE(items.size(), reference[page].size());
        for (int i = 0; i < items.size(); ++i) {
            QCOMPARE(items[i].text(), reference[page][i].text);
            // Each edge of the wrapper's box must lie within 0.01 points of the union of mutool's
            // quads.
            QVERIFY2(nearlyEqual(items[i].charRect(), reference[page][i].rect, 0.01), qPrintable(items[i].text()));
            ++compared;
        }
    }
    // The words file alone has eight words on page 0, so a run whose reference came back empty
    // cannot pass.
    QVERIFY(compared >= 8);
}

void TestPdfDocument::textListOutOfRange()
{
    TestSupport::MessageLog log;
    const std::unique_ptr<PdfDocument> document = open("words.pdf");
    QVERIFY(document->textList(-1, 3, false).isEmpty());
    // Index 3 is one past the last page, and ink tightening does not bypass the range check.
    QVERIFY(document->textList(3, 3, true).isEmpty());
    QVERIFY(log.contains(QtWarningMsg, "PdfDocument::textList(): page not found -1"));
    QVERIFY(log.contains(QtWarningMsg, "PdfDocument::textList(): page not found 3"));
    PdfDocument unloaded;
    // An unloaded document returns an empty list and has no pages to look up.
    QVERIFY(unloaded.textList(0, 3, false).isEmpty());
}

void TestPdfDocument::inkBoundingRect_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<QRect>("expected");

    // As these rows expect, the result always spans the full image width and cuts only rows. It
    // covers the run of inked rows that holds the middle row (5 of 10), or else the first run
    // below it. Ink only above the middle gives an empty rect.
    QTest::newRow("ink across the middle") << monoRows(10, { 2, 3, 4, 5, 6, 7 }) << QRect(0, 2, 8, 6);
    QTest::newRow("ink below the middle only") << monoRows(10, { 7, 8, 9 }) << QRect(0, 7, 8, 3);
    QTest::newRow("ink above an empty middle") << monoRows(10, { 0, 1, 2, 3 }) << QRect();
    QTest::newRow("no ink") << monoRows(10, {}) << QRect();
    // Rows 1 and 9 are separate runs, so only the run 4 to 6 around the middle counts.
    QTest::newRow("two runs, the middle one") << monoRows(10, { 1, 4, 5, 6, 9 }) << QRect(0, 4, 8, 3);
    QImage blackFirst(8, 10, QImage::Format_Mono);
    blackFirst.setColorTable({ qRgb(0, 0, 0), qRgb(255, 255, 255) });
    blackFirst.fill(1);
    blackFirst.setPixel(0, 5, 0);
    blackFirst.setPixel(0, 6, 0);
    // Ink is judged by colour, not by palette index: here index 0 is black and the background is
    // index 1.
    QTest::newRow("black as index 0") << blackFirst << QRect(0, 5, 8, 2);
    QImage colour(6, 9, QImage::Format_RGB32);
    colour.fill(Qt::white);
    colour.setPixel(2, 4, qRgb(0, 0, 0));
    // A 32-bit image works too. With 9 rows the middle row is 9 / 2 = 4, which holds the single
    // black pixel.
    QTest::newRow("deeper image") << colour << QRect(0, 4, 6, 1);
    QTest::newRow("null image") << QImage() << QRect();
    // An image with no columns has no ink to find and gives an empty rect.
    QTest::newRow("no columns") << monoRows(10, {}).copy(0, 0, 0, 10) << QRect();
}

void TestPdfDocument::inkBoundingRect()
{
    QFETCH(QImage, image);
    QFETCH(QRect, expected);
    QCOMPARE(Mu::inkBoundingRect(image), expected);
}

// Boxes shrink to the rows of ink and keep the pixel columns of the cut.
void TestPdfDocument::inkTightening()
{
    const std::unique_ptr<PdfDocument> document = open("words.pdf");
    const PdfTextItemList plain = document->textList(0, 3, false);
    // Tightening keeps the same words and character boxes; only inkRect changes.
    const PdfTextItemList inked = document->textList(0, 3, true);
    QCOMPARE(texts(inked), texts(plain));
    // One pixel at 300 dpi is 72 / 300 = 0.24 points. The ink box may overhang the character box
    // by at most that, because the cut is made in whole pixels.
    const qreal pixel = 72.0 / 300.0;
    for (int i = 0; i < inked.size(); ++i) {
        const QRectF ink = inked[i].inkRect();
        const QRectF chars = inked[i].charRect();
        QCOMPARE(chars, plain[i].charRect());
        QVERIFY2(ink.left() >= chars.left() - pixel && ink.right() <= chars.right() + pixel
                         && ink.top() >= chars.top() - pixel && ink.bottom() <= chars.bottom() + pixel,
                 qPrintable(inked[i].text()));
    }
    // "Hello,": capitals and a comma reach neither the ascender nor the descender line.
    QVERIFY(inked[0].inkRect().height() < inked[0].charRect().height() * 0.8);
    // Together with the upper bound above, the ink must fill between 40% and 80% of the box
    // height.
    QVERIFY(inked[0].inkRect().height() > inked[0].charRect().height() * 0.4);
}

// A character box under one pixel wide or high at 300 dpi gives an empty cut of the page image.
void TestPdfDocument::tinyBoxesKeepTheirBox()
{
    const std::unique_ptr<PdfDocument> document = open("odd.pdf");
    const PdfTextItemList items = document->textList(TinyFont, 3, true);
    QCOMPARE(texts(items), QStringList { "tiny" });
    // At 0.1 points the box is far under 72 / 300 points wide, so the cut holds no pixels and the
    // character box is kept as the ink box.
    QVERIFY(items[0].charRect().width() * 300 / 72 < 1);
    QCOMPARE(items[0].inkRect(), items[0].charRect());
}

void TestPdfDocument::renderSizes_data()
{
    QTest::addColumn<double>("xres");
    QTest::addColumn<double>("yres");
    QTest::addColumn<QSize>("size");

    QTest::newRow("72 dpi") << 72.0 << 72.0 << QSize(612, 792);
    // The size is points times dpi over 72: 612 x 150 / 72 = 1275 and 792 x 150 / 72 = 1650.
    QTest::newRow("150 dpi") << 150.0 << 150.0 << QSize(1275, 1650);
    QTest::newRow("300 dpi") << 300.0 << 300.0 << QSize(2550, 3300);
    // The x and y resolutions scale each axis on its own, so only the height doubles here.
    QTest::newRow("72 x 144 dpi") << 72.0 << 144.0 << QSize(612, 1584);
}

void TestPdfDocument::renderSizes()
{
    QFETCH(double, xres);
    QFETCH(double, yres);
    QFETCH(QSize, size);

    const std::unique_ptr<PdfDocument> document = open("words.pdf");
    const QImage image = document->renderToImage(0, xres, yres);
    QCOMPARE(image.size(), size);
    // Real pages render as ARGB32, unlike the RGB32 1 x 1 fallback used for bad page numbers.
    QCOMPARE(image.format(), QImage::Format_ARGB32);
}

void TestPdfDocument::blankPageIsWhite()
{
    const std::unique_ptr<PdfDocument> document = open("words.pdf");
    const QImage image = document->renderToImage(2, 72, 72);
    QCOMPARE(image.size(), QSize(612, 792));
    for (int y = 0; y < image.height(); ++y) {
        // In ARGB32 each scanline is an array of QRgb. Opaque white is 0xffffffff, so any grey or
        // partly transparent pixel fails.
        const QRgb *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (row[x] != 0xffffffffu)
                QFAIL(qPrintable(QStringLiteral("pixel %1,%2 is %3").arg(x).arg(y).arg(row[x], 8, 16)));
        }
    }
}

// Dark pixels lie where the text items are, and nowhere else.
void TestPdfDocument::textIsDrawn()
{
    const std::unique_ptr<PdfDocument> document = open("words.pdf");
    const QImage image = document->renderToImage(0, 150, 150);
    const PdfTextItemList items = document->textList(0, 3, false);
    // Dividing pixel coordinates by scale gives page points: at 150 dpi one point is 150 / 72,
    // about 2.08 pixels.
    const qreal scale = 150.0 / 72.0;
    int inside = 0;
    int outside = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Only dark pixels, with a grey value of at most 128, are counted.
            if (qGray(image.pixel(x, y)) > 128)
                continue;
            bool bInItem = false;
            for (const PdfTextItem &item : items)
                bInItem = bInItem || item.charRect().adjusted(-1, -1, 1, 1).contains(QPointF(x / scale, y / scale));
            ++(bInItem ? inside : outside);
        }
    }
    // More than a thousand dark pixels inside the boxes shows the text was actually drawn, not
    // just that the page is blank.
    QVERIFY(inside > 1000);
    QCOMPARE(outside, 0);
}

void TestPdfDocument::renderOutOfRange()
{
    TestSupport::MessageLog log;
    const std::unique_ptr<PdfDocument> document = open("words.pdf");
    for (const int page : { -1, 3 }) {
        const QImage image = document->renderToImage(page, 72, 72);
        QCOMPARE(image.size(), QSize(1, 1));
        // Both out-of-range indices give the same 1 x 1 RGB32 fallback image.
        QCOMPARE(image.format(), QImage::Format_RGB32);
    }
    // The warning gives the requested page followed by the valid bounds, 0 and the page count.
    QVERIFY(log.contains(QtWarningMsg, "PdfDocument::renderToImage: page number out of range -1(0,3)"));
    QVERIFY(log.contains(QtWarningMsg, "PdfDocument::renderToImage: page number out of range 3(0,3)"));
    PdfDocument unloaded;
    QCOMPARE(unloaded.renderToImage(0, 72, 72).size(), QSize(1, 1));
    // An unloaded document has 0 pages, so even page 0 is out of range.
    QVERIFY(log.contains(QtWarningMsg, "PdfDocument::renderToImage: page number out of range 0(0,0)"));
}

void TestPdfDocument::workerThread_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("thread");

    // As the rows expect, only "false" in any letter case keeps the worker thread. Unset, empty,
    // "0" and "true" all disable it.
    QTest::newRow("unset") << QByteArray() << false;
    QTest::newRow("empty") << QByteArray("") << false;
    QTest::newRow("0") << QByteArray("0") << false;
    QTest::newRow("true") << QByteArray("true") << false;
    QTest::newRow("false") << QByteArray("false") << true;
    QTest::newRow("FALSE") << QByteArray("FALSE") << true;
    QTest::newRow("False") << QByteArray("False") << true;
}

void TestPdfDocument::workerThread()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, thread);

    // A null value means the variable is unset, unlike the "empty" row, which sets it to an empty
    // string.
    if (value.isNull())
        qunsetenv("KOV_PDF_NO_THREAD");
    else
        qputenv("KOV_PDF_NO_THREAD", value);
    TestSupport::MessageLog log;
    auto document = std::make_unique<PdfDocument>();
    // The variable takes effect when the document is constructed, so it is cleared at once and
    // later rows start from a clean environment.
    qunsetenv("KOV_PDF_NO_THREAD");
    // The worker, when there is one, is a QThread child of the document and is already running.
    const QList<QThread *> threads = document->findChildren<QThread *>();
    QCOMPARE(threads.size(), thread ? 1 : 0);
    if (thread)
        QVERIFY(threads.first()->isRunning());
    QVERIFY(document->loadFromFile(path("words.pdf")));
    // Text extraction works the same with or without the worker.
    QCOMPARE(document->textList(0, 3, false).size(), 8);
    document.reset();
    // The destructor logs a wait only when a worker exists; it logs its end in every case.
    QCOMPARE(log.contains("Mu::PdfDocument::~PdfDocument(): wait for thread"), thread);
    QVERIFY(log.contains("Mu::PdfDocument::~PdfDocument(): end"));
}

void TestPdfDocument::renderResultEvent()
{
    PdfDocument document;
    QSignalSpy spy(&document, &PdfDocument::imageRendered);
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(Qt::red);
    const QVariantMap payload { { "image", image }, { "page", 4 }, { "xres", 150.5 }, { "yres", 75.0 },
                                { "y", 7 }, { "w", 8 }, { "h", 9 } };
    Mu::PdfEvent rendered(Mu::PdfEvent::CommandImageRendered, payload);
    // sendEvent delivers synchronously, so the signal has fired by the time the call returns.
    QCoreApplication::sendEvent(&document, &rendered);
    QCOMPARE(spy.count(), 1);
    const QList<QVariant> arguments = spy.takeFirst();
    QCOMPARE(arguments[0].value<QImage>(), image);
    QCOMPARE(arguments[1].toInt(), 4);
    QCOMPARE(arguments[2].toDouble(), 150.5);
    QCOMPARE(arguments[3].toDouble(), 75.0);
    // The fifth argument has no key in the payload and comes out 0. The payload's y, w and h
    // follow as arguments 5 to 7.
    QCOMPARE(arguments[4].toInt(), 0);
    QCOMPARE(arguments[5].toInt(), 7);
    QCOMPARE(arguments[6].toInt(), 8);
    QCOMPARE(arguments[7].toInt(), 9);

    Mu::PdfEvent stop(Mu::PdfEvent::CommandStop);
    // A stop command sent to the document emits nothing.
    QCoreApplication::sendEvent(&document, &stop);
    Mu::PdfEvent notAnImage(Mu::PdfEvent::CommandImageRendered, QVariantMap { { "image", "text" }, { "page", 1 } });
    // A payload whose "image" is not an image still emits once, with a null QImage.
    QCoreApplication::sendEvent(&document, &notAnImage);
    QCOMPARE(spy.count(), 1);
    QVERIFY(spy.takeFirst()[0].value<QImage>().isNull());
    // The custom event type number lies above QEvent::User, which is 1000.
    QCOMPARE(int(rendered.type()), 1500);
}

void TestPdfDocument::textItemIsShared()
{
    // The constructor takes the text, then the ink rect, then the character rect.
    const PdfTextItem item(QStringLiteral("word"), QRectF(1, 2, 3, 4), QRectF(0, 0, 5, 6));
    PdfTextItem copy = item;
    QCOMPARE(copy.text(), QStringLiteral("word"));
    QCOMPARE(copy.inkRect(), QRectF(1, 2, 3, 4));
    QCOMPARE(copy.charRect(), QRectF(0, 0, 5, 6));
    // Assigning a default item to the copy must leave the original untouched, so copies share no
    // mutable state.
    copy = PdfTextItem();
    QVERIFY(copy.text().isEmpty());
    QCOMPARE(item.text(), QStringLiteral("word"));
}

QTEST_GUILESS_MAIN(TestPdfDocument)
#include "tst_pdfdocument.moc"
