// Drawing a page into an image.

#include "pdfdocument.h"
#include "pdfdocument_p.h"

#include <QDebug>
#include <QRgb>

namespace Mu {

namespace {

// A 1 x 1 white image, so that callers get a usable image on every failure.
QImage failureImage()
{
    QImage image(1, 1, QImage::Format_RGB32);
    image.fill(Qt::white);
    return image;
}

// The pixmap's samples as an image: RGB32 for three samples per pixel, ARGB32 otherwise.
QImage imageFromPixmap(fz_context *p_ctx, fz_pixmap *p_pixmap)
{
    // The component count n includes alpha, so the alpha pixmap that renderToImage makes has n = 4
    // and yields ARGB32.
    const int width = fz_pixmap_width(p_ctx, p_pixmap);
    const int height = fz_pixmap_height(p_ctx, p_pixmap);
    const int n = fz_pixmap_components(p_ctx, p_pixmap);
    qDebug().nospace() << "PdfDocument::renderToImage(): convert; size=(" << width << "x" << height
                       << "), image->n = " << n;
    QImage image(width, height, n == 3 ? QImage::Format_RGB32 : QImage::Format_ARGB32);
    if (image.isNull()) {
        qWarning() << "PdfDocument::renderToImage(): QImage is null!!! Something went wrong!";
        return image;
    }
    const unsigned char *samples = fz_pixmap_samples(p_ctx, p_pixmap);
    // Rows are addressed through the stride, which may exceed width times n.
    const ptrdiff_t stride = fz_pixmap_stride(p_ctx, p_pixmap);
    for (int y = 0; y < height; ++y) {
        const unsigned char *source = samples + y * stride;
        QRgb *target = reinterpret_cast<QRgb *>(image.scanLine(y));
        if (n == 4) {
            for (int x = 0; x < width; ++x, source += 4)
                target[x] = qRgba(source[0], source[1], source[2], source[3]);
        } else if (n == 3) {
            for (int x = 0; x < width; ++x, source += 3)
                target[x] = qRgb(source[0], source[1], source[2]);
        }
    }
    return image;
}

} // namespace

QImage PdfDocument::renderToImage(int p_iPage, double p_dXRes, double p_dYRes)
{
    // Page numbers run from 0. A number outside 0 to pageCount() - 1, which covers every page of
    // an unloaded document, gives the failure image.
    if (p_iPage < 0 || p_iPage >= pageCount()) {
        qWarning().nospace() << "PdfDocument::renderToImage: page number out of range " << p_iPage << "(" << 0
                             << "," << pageCount() << ")";
        return failureImage();
    }
    // pageAt loads and caches the page; it is null when MuPDF cannot load it.
    pdf_page *page = d->pageAt(p_iPage);
    if (!page) {
        qWarning() << "PdfDocument::renderToImage(): no page!!!!" << p_iPage;
        return failureImage();
    }

    fz_context *ctx = d->ctx;
    fz_pixmap *volatile pixmap = nullptr;
    fz_device *volatile device = nullptr;
    fz_try(ctx) {
        qDebug() << "PdfDocument::renderToImage(): d->ctx=" << static_cast<void *>(ctx) << "xres=" << p_dXRes
                 << "yres=" << p_dYRes << ", this=" << this;
        qDebug() << "PdfDocument::renderToImage(): scale";
        // PDF space has 72 points per inch, so the scale is resolution / 72. At 144 dpi a 612 x
        // 792 point page becomes 1224 x 1584 pixels.
        const fz_matrix matrix = fz_scale(float(p_dXRes / 72.0), float(p_dYRes / 72.0));
        qDebug() << "PdfDocument::renderToImage(): scaled";
        qDebug() << "PdfDocument::renderToImage(): fz_bound_page";
        fz_rect bounds = fz_bound_page(ctx, &page->super);
        qDebug() << "PdfDocument::renderToImage(): fz_transform_rect";
        bounds = fz_transform_rect(bounds, matrix);
        qDebug() << "PdfDocument::renderToImage(): fz_round_rect";
        const fz_irect box = fz_round_rect(bounds);
        qDebug() << "PdfDocument::renderToImage(): fz_device_rgb";
        fz_colorspace *colorspace = fz_device_rgb(ctx);
        qDebug() << "PdfDocument::renderToImage(): colorspace=" << static_cast<void *>(colorspace);
        qDebug() << "PdfDocument::renderToImage(): fz_new_pixmap_with_bbox";
        // One alpha channel, with every sample then set to 255, gives an opaque white background
        // for the drawing.
        pixmap = fz_new_pixmap_with_bbox(ctx, colorspace, box, nullptr, 1);
        qDebug() << "PdfDocument::renderToImage(): image=" << static_cast<void *>(pixmap);
        fz_clear_pixmap_with_value(ctx, pixmap, 255);
        // The draw device keeps the identity matrix; fz_run_page applies the scaling through
        // matrix.
        device = fz_new_draw_device(ctx, fz_identity, pixmap);
        qDebug() << "PdfDocument::renderToImage(): idev=" << static_cast<void *>(device);
        fz_run_page(ctx, &page->super, device, matrix, nullptr);
        fz_close_device(ctx, device);
    }
    fz_always(ctx) {
        fz_drop_device(ctx, device);
    }
    // pixmap is volatile so that it is still valid here; fz_always has already dropped the device.
    fz_catch(ctx) {
        fz_drop_pixmap(ctx, pixmap);
        logError("PdfDocument::renderToImage", ctx);
        return failureImage();
    }
    // The samples are copied into the QImage, so the pixmap can be freed right after.
    const QImage image = imageFromPixmap(ctx, pixmap);
    fz_drop_pixmap(ctx, pixmap);
    qDebug() << "PdfDocument::renderToImage(): img size" << image.size();
    return image;
}

} // namespace Mu
