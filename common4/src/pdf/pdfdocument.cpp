/*
 * Opens a PDF with MuPDF and keeps the context, document, outline and a per-page cache in
 * PdfDocumentPrivate. The constructor builds a context whose locks are the private object's four
 * mutexes, then registers the PDF handler. loadFromFile opens the file, checks the password,
 * bounds the page count and sizes the page cache. Pages and their structured text are loaded on
 * the first pageAt or textAt call and kept until destruction. Rendered images come back through
 * customEvent as the imageRendered signal.
 */
#include "pdfdocument.h"
#include "pdfdocument_p.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QThread>
#include <QVariantMap>

// The PDF handler is part of the library but its declaration is not installed.
extern "C" {
extern fz_document_handler pdf_document_handler;
}

namespace Mu {

namespace {

// MuPDF reports every error it raises and every repair it makes; they belong in the log.
void logMuPdfMessage(void *, const char *p_pMessage)
{
    qDebug() << "Mu::PdfDocument: mupdf:" << p_pMessage;
}

// Structured text as the items expect it: white space kept as written, and a new line whenever
// the font, colour or size changes, so that a line stands for one run of one style.
const fz_stext_options s_textOptions = { FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_PRESERVE_SPANS, 1.0f };

// True when MuPDF can look up the page object at this index; any error raised by the lookup counts
// as absent.
bool pageInTree(fz_context *p_ctx, pdf_document *p_pdf, int p_iIndex)
{
    bool bFound = true;
    fz_try(p_ctx) {
        pdf_lookup_page_obj(p_ctx, p_pdf, p_iIndex);
    }
    fz_catch(p_ctx) {
        bFound = false;
    }
    return bFound;
}

// The page count that a file claims, bounded to what it can hold: MuPDF loads no page of a tree
// that claims a negative count, and every page is an object of its own, so a claim above the
// number of objects is forged; then the pages that the tree really holds are counted.
int boundedPageCount(fz_context *p_ctx, pdf_document *p_pdf, int p_iClaimed)
{
    if (p_iClaimed < 0)
        return 0;
    const int objects = pdf_xref_len(p_ctx, p_pdf);
    if (p_iClaimed <= objects)
        return p_iClaimed;
    // Binary search for the first index whose lookup fails, taking pages 0 to low - 1 as present.
    // Example: 40 objects, a claim of 5000 and 12 real pages make low and high meet at 12; the
    // result never exceeds the object count.
    int low = 0;
    int high = objects;
    while (low < high) {
        const int middle = low + (high - low) / 2;
        if (pageInTree(p_ctx, p_pdf, middle))
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

} // namespace

// MuPDF's lock callback: p_user is the m_mutexes array wired in the constructor, and p_iLock picks
// one of its four mutexes.
void lockMutex(void *p_user, int p_iLock)
{
    static_cast<QMutex *>(p_user)[p_iLock].lock();
}

void unlockMutex(void *p_user, int p_iLock)
{
    static_cast<QMutex *>(p_user)[p_iLock].unlock();
}

void logError(const char *p_pPlace, fz_context *p_ctx)
{
    qWarning().nospace() << p_pPlace << ": error " << QString::fromUtf8(fz_caught_message(p_ctx));
}

void PdfPageEntry::release()
{
    // The owner's context must still be alive here, so entries are cleared before the context is
    // dropped.
    fz_context *ctx = owner->ctx;
    if (text)
        fz_drop_stext_page(ctx, text);
    // The pointers are reset so that a second call, such as the destructor's, frees nothing twice.
    text = nullptr;
    if (page)
        fz_drop_page(ctx, &page->super);
    page = nullptr;
}

PdfDocumentPrivate::PdfDocumentPrivate()
{
    // The lock table must be filled before PdfDocument's constructor passes it to fz_new_context.
    m_locks.user = m_mutexes;
    m_locks.lock = lockMutex;
    m_locks.unlock = unlockMutex;
}

// Frees whatever the document's destructor has not freed yet, in the same order.
PdfDocumentPrivate::~PdfDocumentPrivate()
{
    // Entries go first because their release uses ctx. A null ctx means the document's destructor
    // has already freed everything and cleared the pointers.
    _pages.clear();
    if (ctx) {
        fz_drop_outline(ctx, _outline);
        fz_drop_document(ctx, _doc);
        fz_drop_stream(ctx, m_stream);
        fz_drop_context(ctx);
    }
}

pdf_document *PdfDocumentPrivate::pdf() const
{
    // Null when no document is open; otherwise the PDF view of the document, which loadFromFile
    // requires.
    return _doc ? pdf_specifics(ctx, _doc) : nullptr;
}

PdfPageEntry *PdfDocumentPrivate::entryAt(int p_iIndex)
{
    // Empty before a successful load. The index is not checked here; callers keep it within 0 to
    // _pageCount - 1, as renderToImage and textList do.
    if (_pages.empty())
        return nullptr;
    std::unique_ptr<PdfPageEntry> &entry = _pages[size_t(p_iIndex)];
    // A slot gets its entry on first request, so a page never asked for costs only a null pointer.
    if (!entry)
        entry = std::make_unique<PdfPageEntry>(p_iIndex, this);
    return entry.get();
}

pdf_page *PdfDocumentPrivate::pageAt(int p_iIndex)
{
    PdfPageEntry *entry = entryAt(p_iIndex);
    return entry ? page(entry) : nullptr;
}

fz_stext_page *PdfDocumentPrivate::textAt(int p_iIndex)
{
    PdfPageEntry *entry = entryAt(p_iIndex);
    return entry ? text(entry) : nullptr;
}

pdf_page *PdfDocumentPrivate::page(PdfPageEntry *p_entry)
{
    // The page is loaded at most once. A failed load leaves the page null, so the next call tries
    // again.
    if (p_entry->page)
        return p_entry->page;
    fz_try(ctx) {
        p_entry->page = pdf_load_page(ctx, pdf(), p_entry->index);
    }
    fz_catch(ctx) {
        logError("PdfDocumentPrivate::page", ctx);
    }
    return p_entry->page;
}

fz_stext_page *PdfDocumentPrivate::text(PdfPageEntry *p_entry)
{
    if (p_entry->text)
        return p_entry->text;
    pdf_page *pdfPage = page(p_entry);
    if (!pdfPage)
        return nullptr;
    // These are volatile because fz_try is built on setjmp, and values assigned inside the try
    // block must stay valid in fz_always and fz_catch.
    fz_stext_page *volatile textPage = nullptr;
    fz_device *volatile device = nullptr;
    fz_try(ctx) {
        textPage = fz_new_stext_page(ctx, fz_bound_page(ctx, &pdfPage->super));
        device = fz_new_stext_device(ctx, textPage, &s_textOptions);
        fz_run_page(ctx, &pdfPage->super, device, fz_identity, nullptr);
        fz_close_device(ctx, device);
    }
    // The device is dropped on success and on failure. The text page is dropped only on failure;
    // otherwise the entry keeps it.
    fz_always(ctx) {
        fz_drop_device(ctx, device);
    }
    fz_catch(ctx) {
        fz_drop_stext_page(ctx, textPage);
        logError("PdfDocumentPrivate::text", ctx);
        return nullptr;
    }
    p_entry->text = textPage;
    return p_entry->text;
}

PdfDocument::PdfDocument() : d(new PdfDocumentPrivate)
{
    qDebug() << "Mu::PdfDocument::PdfDocument(): begin" << this;
    // The context uses the mutex-backed locks and an unlimited store. If it cannot be made, ctx
    // stays null and loadFromFile refuses every file.
    d->ctx = fz_new_context(nullptr, &d->m_locks, FZ_STORE_UNLIMITED);
    if (d->ctx) {
        fz_set_error_callback(d->ctx, logMuPdfMessage, nullptr);
        fz_set_warning_callback(d->ctx, logMuPdfMessage, nullptr);
        fz_try(d->ctx) {
            fz_register_document_handler(d->ctx, &pdf_document_handler);
        }
        fz_catch(d->ctx) {
            logError("Mu::PdfDocument::PdfDocument", d->ctx);
        }
    } else {
        qWarning() << "Mu::PdfDocument::PdfDocument(): no MuPDF context";
    }
    qDebug() << "Mu::PdfDocument::PdfDocument(): d->ctx=" << static_cast<void *>(d->ctx);

    const QByteArray noThread = qgetenv("KOV_PDF_NO_THREAD");
    qDebug() << "Mu::PdfDocument::PdfDocument(): KOV_PDF_NO_THREAD=" << noThread;
    // The thread starts only when KOV_PDF_NO_THREAD equals "false" in any letter case; an unset
    // variable or any other value leaves m_thread null.
    if (QString::fromLocal8Bit(noThread).toLower() == QLatin1String("false")) {
        d->m_thread = new QThread(this);
        d->m_thread->start(QThread::InheritPriority);
    }
    qDebug() << "Mu::PdfDocument::PdfDocument(): d->m_thread=" << d->m_thread;
    qDebug() << "Mu::PdfDocument::PdfDocument(): end";
}

PdfDocument::~PdfDocument()
{
    qDebug() << "Mu::PdfDocument::~PdfDocument(): begin" << this;
    // The worker is told to stop and the thread is joined before any MuPDF object is freed, so
    // nothing on that thread can still use them.
    if (d->m_thread) {
        if (d->m_worker)
            QCoreApplication::postEvent(d->m_worker, new PdfEvent(PdfEvent::CommandStop));
        d->m_thread->quit();
        qDebug() << "Mu::PdfDocument::~PdfDocument(): wait for thread";
        d->m_thread->wait();
        qDebug() << "Mu::PdfDocument::~PdfDocument(): done... delete worker";
        delete d->m_worker;
        d->m_worker = nullptr;
    }
    qDebug() << "Mu::PdfDocument::~PdfDocument(): d->ctx=" << static_cast<void *>(d->ctx);
    qDebug() << "Mu::PdfDocument::~PdfDocument(): d->_pages="
             << static_cast<void *>(d->_pages.empty() ? nullptr : d->_pages.data());
    // Objects are freed in dependency order: pages, outline, document, stream, then the context
    // they all need. Each pointer is nulled so that ~PdfDocumentPrivate skips it.
    d->_pages.clear();

    qDebug() << "Mu::PdfDocument::~PdfDocument(): d->_outline=" << static_cast<void *>(d->_outline);
    if (d->_outline)
        fz_drop_outline(d->ctx, d->_outline);
    d->_outline = nullptr;

    qDebug() << "Mu::PdfDocument::~PdfDocument(): d->_doc=" << static_cast<void *>(d->_doc);
    if (d->_doc)
        fz_drop_document(d->ctx, d->_doc);
    d->_doc = nullptr;

    qDebug() << "Mu::PdfDocument::~PdfDocument(): d->m_stream=" << static_cast<void *>(d->m_stream);
    if (d->m_stream)
        fz_drop_stream(d->ctx, d->m_stream);
    d->m_stream = nullptr;

    qDebug() << "Mu::PdfDocument::~PdfDocument(): d->ctx=" << static_cast<void *>(d->ctx);
    if (d->ctx)
        fz_drop_context(d->ctx);
    d->ctx = nullptr;

    qDebug() << "Mu::PdfDocument::~PdfDocument(): d=" << static_cast<void *>(d);
    delete d;
    d = nullptr;
    qDebug() << "Mu::PdfDocument::~PdfDocument(): end";
}

PdfDocument *PdfDocument::loadFromFileS(const QString &p_qsFileName, const QByteArray &p_qbaPassword)
{
    if (p_qsFileName.isEmpty()) {
        qWarning() << "Mu::PdfDocument::loadFromFileS: empty filename!";
        return nullptr;
    }
    // The unique_ptr deletes the document when loading fails; on success ownership passes to the
    // caller.
    auto document = std::make_unique<PdfDocument>();
    if (!document->loadFromFile(p_qsFileName, p_qbaPassword))
        return nullptr;
    return document.release();
}

bool PdfDocument::loadFromFile(const QString &p_qsFileName, const QByteArray &p_qbaPassword)
{
    qDebug() << "PdfDocument::loadFromFile(): begin";
    // A second load on the same object is refused, as is any load without a context.
    if (!d->ctx || d->_doc) {
        qWarning() << "PdfDocument::loadFromFile(): no context or already loaded" << p_qsFileName;
        return false;
    }
    // The path goes to MuPDF with native separators, encoded as UTF-8.
    const QByteArray path = QDir::toNativeSeparators(p_qsFileName).toUtf8();
    fz_context *ctx = d->ctx;
    volatile int claimedCount = 0;
    volatile int pageCount = 0;
    fz_try(ctx) {
        d->_doc = fz_open_document(ctx, path.constData());
        pdf_document *pdf = d->pdf();
        if (!pdf)
            fz_throw(ctx, FZ_ERROR_GENERIC, "not a PDF document");
        // A password is tried only when the file needs one; a wrong or empty password ends in the
        // catch block.
        if (pdf_needs_password(ctx, pdf) && !pdf_authenticate_password(ctx, pdf, p_qbaPassword.constData()))
            fz_throw(ctx, FZ_ERROR_GENERIC, "fz_authenticate_password");
        d->_outline = fz_load_outline(ctx, d->_doc);
        claimedCount = fz_count_pages(ctx, d->_doc);
        pageCount = boundedPageCount(ctx, pdf, claimedCount);
    }
    // On failure _doc may stay set, so a later load on this object is refused; the destructor
    // frees it.
    fz_catch(ctx) {
        logError("PdfDocument::loadFromFile", ctx);
        return false;
    }
    if (pageCount != claimedCount)
        qWarning() << "PdfDocument::loadFromFile(): the file claims" << claimedCount << "pages, it holds" << pageCount;
    d->_pageCount = pageCount;
    qDebug() << "PdfDocument::loadFromFile(): d->_pageCount" << d->_pageCount;
    // One empty slot per page; entryAt fills the slots on demand.
    d->_pages.resize(size_t(d->_pageCount));
    qDebug() << "PdfDocument::loadFromFile(): end";
    return true;
}

int PdfDocument::pageCount() const
{
    return d->_pageCount;
}

void PdfDocument::customEvent(QEvent *p_event)
{
    // Only a PdfEvent carrying CommandImageRendered is handled.
    if (p_event->type() != QEvent::Type(PdfEvent::EventType))
        return;
    const PdfEvent *event = static_cast<const PdfEvent *>(p_event);
    if (event->command() != PdfEvent::CommandImageRendered)
        return;
    // A key missing from the payload map gives a null image or a zero.
    const QVariantMap map = event->payload().toMap();
    emit imageRendered(map.value(QStringLiteral("image")).value<QImage>(), map.value(QStringLiteral("page")).toInt(),
                       map.value(QStringLiteral("xres")).toDouble(), map.value(QStringLiteral("yres")).toDouble(),
                       map.value(QStringLiteral("x")).toInt(), map.value(QStringLiteral("y")).toInt(),
                       map.value(QStringLiteral("w")).toInt(), map.value(QStringLiteral("h")).toInt());
}

PdfEvent::PdfEvent(int p_iCommand, const QVariant &p_payload)
    : QEvent(QEvent::Type(EventType)), m_iCommand(p_iCommand), m_payload(p_payload)
{
}

PdfEvent::~PdfEvent() = default;

} // namespace Mu
