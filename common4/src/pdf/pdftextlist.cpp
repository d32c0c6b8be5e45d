// The text items of a page, made from MuPDF's structured text.

#include "pdfdocument.h"
#include "pdfdocument_p.h"

#include <QDebug>

namespace Mu {

namespace {

// Ink tightening renders at 300 dpi. 300 / 72 ≈ 4.167 pixels per point converts between page space
// and image pixels.
const double s_dInkResolution = 300.0;
const double s_dInkScale = s_dInkResolution / 72.0;

// Only single UTF-16 units count: space, tab and new line.
bool isWhiteSpace(const QString &p_qsChar)
{
    return p_qsChar.size() == 1
            && (p_qsChar[0] == QLatin1Char(' ') || p_qsChar[0] == QLatin1Char('\t') || p_qsChar[0] == QLatin1Char('\n'));
}

// Comma, full stop, semicolon and colon are the only punctuation the splitting modes know.
bool isPunctuation(const QString &p_qsChar)
{
    if (p_qsChar.size() != 1)
        return false;
    const QChar unit = p_qsChar[0];
    return unit == QLatin1Char(',') || unit == QLatin1Char('.') || unit == QLatin1Char(';') || unit == QLatin1Char(':');
}

void addRect(QRectF &p_target, const QRectF &p_rect)
{
    // A rectangle with zero width and zero height counts as unset and is replaced, not united, so
    // the union does not stretch to the origin.
    if (p_target.width() == 0 && p_target.height() == 0)
        p_target = p_rect;
    else
        p_target = p_target.united(p_rect);
}

// Text with the two unions of its character boxes.
struct Run
{
    QString text;
    QRectF ink;
    QRectF chars;

    bool isEmpty() const { return text.isEmpty(); }
    void add(const QString &p_qsChar, const QRectF &p_ink, const QRectF &p_chars)
    {
        text += p_qsChar;
        addRect(ink, p_ink);
        addRect(chars, p_chars);
    }
    void add(const Run &p_run)
    {
        text += p_run.text;
        addRect(ink, p_run.ink);
        addRect(chars, p_run.chars);
    }
    void reset() { *this = Run(); }
};

// Splits the characters of one span (one line of the structured text) into items.
class SpanSplitter
{
public:
    SpanSplitter(int p_iMode, PdfTextItemList &p_list) : m_iMode(p_iMode), m_list(p_list) {}

    void character(const QString &p_qsChar, const QRectF &p_box, const QRectF &p_raw, bool p_bLast)
    {
        if (m_iMode == TextSplitWhiteSpace)
            whiteSpaceTokens(p_qsChar, p_box, p_raw);
        else if (m_iMode == TextSplitWords)
            words(p_qsChar, p_box, p_raw, p_bLast);
        else
            wordsAndPunctuation(p_qsChar, p_box, p_raw);
    }

    void finish()
    {
        // In words mode m_held is always empty by now. The span's last character merges the held
        // mark, emits it, or is whitespace that flushes it.
        if (m_bPending)
            emitRun(m_word);
    }

private:
    void emitRun(Run &p_run)
    {
        m_list.append(PdfTextItem(p_run.text, p_run.ink, p_run.chars));
        p_run.reset();
    }
    void emitChar(const QString &p_qsChar, const QRectF &p_box, const QRectF &p_raw)
    {
        m_list.append(PdfTextItem(p_qsChar, p_box, p_raw));
    }

    void whiteSpaceTokens(const QString &p_qsChar, const QRectF &p_box, const QRectF &p_raw)
    {
        // Whitespace closes the pending token, and anything else joins it, punctuation included,
        // so "a, b" yields "a," and "b".
        if (isWhiteSpace(p_qsChar)) {
            if (m_bPending)
                emitRun(m_word);
            m_bPending = false;
        } else {
            m_word.add(p_qsChar, p_box, p_raw);
            m_bPending = true;
        }
    }

    // Punctuation after a word is held until the next character decides. A letter merges it, so
    // "3.14" stays one item. Whitespace, more punctuation or the end of the line separates word
    // and mark, so "end." yields "end" and ".".
    void words(const QString &p_qsChar, const QRectF &p_box, const QRectF &p_raw, bool p_bLast)
    {
        if (isWhiteSpace(p_qsChar)) {
            if (m_bPending)
                emitRun(m_word);
            if (!m_held.isEmpty())
                emitRun(m_held);
            m_bPending = false;
        } else if (isPunctuation(p_qsChar)) {
            if (!m_bPending) {
                emitChar(p_qsChar, p_box, p_raw);
            } else if (!m_held.isEmpty()) {
                emitRun(m_word);
                emitRun(m_held);
                emitChar(p_qsChar, p_box, p_raw);
                m_bPending = false;
            } else if (!p_bLast) {
                m_held.add(p_qsChar, p_box, p_raw);
            } else {
                emitRun(m_word);
                emitChar(p_qsChar, p_box, p_raw);
                m_bPending = false;
            }
        } else {
            if (!m_held.isEmpty()) {
                m_word.add(m_held);
                m_held.reset();
            }
            m_word.add(p_qsChar, p_box, p_raw);
            m_bPending = true;
        }
    }

    // Each punctuation mark becomes an item of its own, so "3.14" yields "3", "." and "14".
    void wordsAndPunctuation(const QString &p_qsChar, const QRectF &p_box, const QRectF &p_raw)
    {
        if (isWhiteSpace(p_qsChar)) {
            whiteSpaceTokens(p_qsChar, p_box, p_raw);
        } else if (isPunctuation(p_qsChar)) {
            if (m_bPending)
                emitRun(m_word);
            emitChar(p_qsChar, p_box, p_raw);
            m_bPending = false;
        } else {
            m_word.add(p_qsChar, p_box, p_raw);
            m_bPending = true;
        }
    }

    const int m_iMode;
    PdfTextItemList &m_list;
    Run m_word;
    Run m_held;
    bool m_bPending = false;
};

// The character box narrowed to the rows of ink under it in the 1-bit page image.
QRectF tightenedBox(const QImage &p_page, const QRectF &p_box)
{
    // Example: a box at (72, 144) sized 10 x 12 points becomes the pixel rectangle (300, 600)
    // sized 41 x 50; int() truncates.
    const QRect cut(int(p_box.left() * s_dInkScale), int(p_box.top() * s_dInkScale), int(p_box.width() * s_dInkScale),
                    int(p_box.height() * s_dInkScale));
    // A box narrower or lower than one pixel covers no pixel that could hold ink.
    if (cut.width() <= 0 || cut.height() <= 0)
        return p_box;
    QRect ink = inkBoundingRect(p_page.copy(cut));
    if (!ink.isValid())
        return p_box;
    // The ink rectangle is relative to the cut, so it is moved back to page pixels before scaling
    // down. It keeps the cut's full width, so only the rows are tightened.
    ink.translate(cut.topLeft());
    return QRectF(ink.left() / s_dInkScale, ink.top() / s_dInkScale, ink.width() / s_dInkScale,
                  ink.height() / s_dInkScale);
}

QString characterText(int p_iCodePoint)
{
    char utf8[FZ_UTFMAX];
    // fz_runetochar writes the code point as UTF-8 and returns the number of bytes.
    const int length = fz_runetochar(utf8, p_iCodePoint);
    return QString::fromUtf8(utf8, length);
}

void splitLine(const fz_stext_line *p_line, int p_iMode, const QImage &p_inkImage, PdfTextItemList &p_list)
{
    // Each line gets a new splitter, so no item spans two lines.
    SpanSplitter splitter(p_iMode, p_list);
    for (const fz_stext_char *ch = p_line->first_char; ch; ch = ch->next) {
        const fz_rect bbox = fz_rect_from_quad(ch->quad);
        const QRectF raw(QPointF(bbox.x0, bbox.y0), QPointF(bbox.x1, bbox.y1));
        // Without an ink image, both rectangles are MuPDF's box around the character's quad.
        const QRectF box = p_inkImage.isNull() ? raw : tightenedBox(p_inkImage, raw);
        splitter.character(characterText(ch->c), box, raw, ch->next == nullptr);
    }
    splitter.finish();
}

} // namespace

QRect inkBoundingRect(QImage p_image)
{
    if (p_image.depth() > 1)
        p_image = p_image.convertToFormat(QImage::Format_Mono);
    // No rows or no columns: nothing to scan.
    if (p_image.width() <= 0 || p_image.height() <= 0)
        return QRect();
    const QVector<QRgb> colors = p_image.colorTable();
    // Black pixels count as ink: index 0 when the colour table begins with opaque black, otherwise
    // index 1.
    const uint inkIndex = (!colors.isEmpty() && colors.first() == 0xff000000u) ? 0 : 1;
    const int width = p_image.width();
    const int height = p_image.height();
    const auto hasInk = [&](int p_iRow) {
        for (int x = 0; x < width; ++x) {
            if (uint(p_image.pixelIndex(x, p_iRow)) == inkIndex)
                return true;
        }
        return false;
    };

    const int middle = height / 2;
    int top = -1;
    int bottom = -1;
    // Walks up from the middle row to the top edge of the nearest band of ink at or above it; a
    // blank row after ink ends the walk.
    for (int row = middle; row >= 0; --row) {
        if (hasInk(row))
            top = row;
        else if (top != -1)
            break;
    }
    if (top == -1) {
        // When there is no ink at or above the middle row, the first inked row below it becomes
        // the top.
        for (int row = middle + 1; row < height; ++row) {
            if (hasInk(row)) {
                top = row;
                break;
            }
        }
        if (top == -1)
            return QRect();
    }
    // The bottom row closes the unbroken inked run that starts at the middle row, or at top when
    // top lies lower. A blank middle row with ink above leaves the run empty, and the result is
    // null. Example: height 10 with ink in rows 3 to 7 gives the rectangle (0, 3, width, 5).
    for (int row = qMax(middle, top); row < height && hasInk(row); ++row)
        bottom = row;
    if (bottom == -1)
        return QRect();
    return QRect(0, top, width, bottom - top + 1);
}

PdfTextItemList PdfDocument::textList(int p_iPage, int p_iTS, bool p_bImages)
{
    qDebug() << "Mu::PdfDocument::textList: begin page=" << p_iPage << "TS=" << p_iTS;
    PdfTextItemList list;
    // pageAt also loads the page, so a page that MuPDF cannot load gives an empty list.
    if (p_iPage < 0 || p_iPage >= pageCount() || !d->pageAt(p_iPage)) {
        qWarning() << "PdfDocument::textList(): page not found" << p_iPage;
        return list;
    }
    QImage inkImage;
    // The 300 dpi rendering is thresholded to 1 bit, so each pixel is either ink or paper.
    if (p_bImages)
        inkImage = renderToImage(p_iPage, s_dInkResolution, s_dInkResolution)
                           .convertToFormat(QImage::Format_Mono, Qt::MonoOnly | Qt::ThresholdDither);

    // Walking the structured text calls nothing in MuPDF that can raise an error.
    const fz_stext_page *textPage = d->textAt(p_iPage);
    for (const fz_stext_block *block = textPage ? textPage->first_block : nullptr; block; block = block->next) {
        // Image blocks carry no characters and are skipped.
        if (block->type != FZ_STEXT_BLOCK_TEXT)
            continue;
        for (const fz_stext_line *line = block->u.t.first_line; line; line = line->next)
            splitLine(line, p_iTS, inkImage, list);
    }
    qDebug() << "PdfDocument::textList(): end";
    return list;
}

} // namespace Mu
