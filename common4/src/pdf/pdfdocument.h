#ifndef COMMON4_MUPDFDOCUMENT_PDFDOCUMENT_H
#define COMMON4_MUPDFDOCUMENT_PDFDOCUMENT_H

#include "pdftextitem.h"

#include <QByteArray>
#include <QEvent>
#include <QImage>
#include <QObject>
#include <QString>
#include <QVariant>

namespace Mu {

class PdfDocumentPrivate;

// Grouping of characters into text items by textList().
enum TextSplit {
    TextSplitWordsAndPunctuation = 0,   // any value other than 2 and 3 behaves like this
    TextSplitWords = 2,                 // words keep inner punctuation ("3.14")
    TextSplitWhiteSpace = 3             // white space alone separates items
};

// One PDF file opened with MuPDF. Pages are loaded lazily, each at most once; every MuPDF
// error is logged as a warning and ends in a failure result.
class PdfDocument : public QObject
{
    Q_OBJECT

public:
    PdfDocument();
    ~PdfDocument() override;

    // The document of the file, owned by the caller, or null when it cannot be loaded.
    static PdfDocument *loadFromFileS(const QString &p_qsFileName, const QByteArray &p_qbaPassword = QByteArray());

    bool loadFromFile(const QString &p_qsFileName, const QByteArray &p_qbaPassword = QByteArray());
    int pageCount() const;

    // The page's text items (page from 0); p_iTS (the mode TS) is a TextSplit value. With p_bImages the boxes
    // are tightened to the ink of a 300 dpi rendering.
    PdfTextItemList textList(int p_iPage, int p_iTS, bool p_bImages);

    // The page drawn on white at the given resolution (dots per inch); 1 x 1 on failure.
    QImage renderToImage(int p_iPage, double p_dXRes, double p_dYRes);

signals:
    void imageRendered(QImage image, int pageNo, double xres, double yres, int x = 0, int y = 0, int w = 0,
                       int h = 0);

protected:
    void customEvent(QEvent *p_event) override;

private:
    PdfDocumentPrivate *d;
};

// Commands between a document and its worker.
class PdfEvent : public QEvent
{
public:
    enum { EventType = QEvent::User + 500 };
    enum Command {
        CommandImageRendered = 2,   // to the document: payload map "image", "page", "xres", "yres", "x", "y", "w", "h"
        CommandStop = 3             // to the worker
    };

    PdfEvent(int p_iCommand, const QVariant &p_payload = QVariant());
    ~PdfEvent() override;

    int command() const { return m_iCommand; }
    QVariant payload() const { return m_payload; }

private:
    int m_iCommand;
    QVariant m_payload;
};

} // namespace Mu

#endif
