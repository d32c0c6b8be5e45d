#ifndef COMMON4_MUPDFDOCUMENT_PDFDOCUMENT_P_H
#define COMMON4_MUPDFDOCUMENT_PDFDOCUMENT_P_H

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <QMutex>

#include <memory>
#include <vector>

class QObject;
class QThread;

namespace Mu {

class PdfDocumentPrivate;

// One page that a caller has asked for; its MuPDF members are made on first use.
struct PdfPageEntry
{
    PdfPageEntry(int p_iIndex, PdfDocumentPrivate *p_owner) : index(p_iIndex), owner(p_owner) {}
    ~PdfPageEntry() { release(); }
    PdfPageEntry(const PdfPageEntry &) = delete;
    PdfPageEntry &operator=(const PdfPageEntry &) = delete;

    // Frees the text page, then the page.
    void release();

    int index;
    PdfDocumentPrivate *owner;
    pdf_page *page = nullptr;
    fz_stext_page *text = nullptr;
};

class PdfDocumentPrivate
{
public:
    PdfDocumentPrivate();
    ~PdfDocumentPrivate();
    PdfDocumentPrivate(const PdfDocumentPrivate &) = delete;
    PdfDocumentPrivate &operator=(const PdfDocumentPrivate &) = delete;

    // Page index from 0 to _pageCount - 1; null when the page cannot be had.
    pdf_page *pageAt(int p_iIndex);
    fz_stext_page *textAt(int p_iIndex);

    pdf_page *page(PdfPageEntry *p_entry);
    fz_stext_page *text(PdfPageEntry *p_entry);

    pdf_document *pdf() const;

    QThread *m_thread = nullptr;
    QObject *m_worker = nullptr;        // none is made; the asynchronous interface reserves it
    fz_context *ctx = nullptr;
    QMutex m_mutexes[4];                // MuPDF's lock numbers 0 to 3
    fz_locks_context m_locks;
    fz_document *_doc = nullptr;
    fz_outline *_outline = nullptr;
    fz_stream *m_stream = nullptr;      // no operation opens one; the destructor closes it when set
    std::vector<std::unique_ptr<PdfPageEntry>> _pages;
    int _pageCount = 0;

private:
    PdfPageEntry *entryAt(int p_iIndex);
};

void lockMutex(void *p_user, int p_iLock);
void unlockMutex(void *p_user, int p_iLock);

// Logs "<place>: error <MuPDF message>" for the error just caught.
void logError(const char *p_pPlace, fz_context *p_ctx);

} // namespace Mu

#endif
