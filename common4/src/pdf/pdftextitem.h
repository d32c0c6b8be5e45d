#ifndef COMMON4_MUPDFDOCUMENT_PDFTEXTITEM_H
#define COMMON4_MUPDFDOCUMENT_PDFTEXTITEM_H

#include <QImage>
#include <QList>
#include <QRect>
#include <QRectF>
#include <QSharedDataPointer>
#include <QString>

namespace Mu {

class PdfTextItemData;

// One text item of a page: its text, the union of its character boxes as MuPDF gives them
// (charRect) and the same boxes tightened to the ink of the rendered page (inkRect). Page space
// in points, origin top-left, y downwards. Implicitly shared.
class PdfTextItem
{
public:
    PdfTextItem();
    PdfTextItem(const QString &p_qsText, const QRectF &p_inkRect, const QRectF &p_charRect);
    PdfTextItem(const PdfTextItem &p_other);
    PdfTextItem &operator=(const PdfTextItem &p_other);
    ~PdfTextItem();

    QString text() const;
    QRectF inkRect() const;
    QRectF charRect() const;

private:
    QSharedDataPointer<PdfTextItemData> d;
};

typedef QList<PdfTextItem> PdfTextItemList;

// The rows of ink around the middle row of a 1-bit image, over the full width; a null
// rectangle when there is none.
QRect inkBoundingRect(QImage p_image);

} // namespace Mu

#endif
