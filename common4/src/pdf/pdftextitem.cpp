/*
 * An implicitly shared text item. Both constructors allocate a fresh PdfTextItemData, and copies
 * share it through QSharedDataPointer. The const accessors read it without detaching.
 */
#include "pdftextitem.h"

#include <QSharedData>

namespace Mu {

class PdfTextItemData : public QSharedData
{
public:
    QString text;
    QRectF inkRect;
    QRectF charRect;
};

PdfTextItem::PdfTextItem() : d(new PdfTextItemData) {}

PdfTextItem::PdfTextItem(const QString &p_qsText, const QRectF &p_inkRect, const QRectF &p_charRect)
    : d(new PdfTextItemData)
{
    d->text = p_qsText;
    d->inkRect = p_inkRect;
    d->charRect = p_charRect;
}

// These are defaulted here because PdfTextItemData is complete only in this file.
PdfTextItem::PdfTextItem(const PdfTextItem &p_other) = default;
PdfTextItem &PdfTextItem::operator=(const PdfTextItem &p_other) = default;
PdfTextItem::~PdfTextItem() = default;

QString PdfTextItem::text() const
{
    return d->text;
}

QRectF PdfTextItem::inkRect() const
{
    return d->inkRect;
}

QRectF PdfTextItem::charRect() const
{
    return d->charRect;
}

} // namespace Mu
