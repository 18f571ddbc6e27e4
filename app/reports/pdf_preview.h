// Rendering PDF pages into images for the report preview. The PDF library sits behind this
// small interface, so the window also builds without it (opening then fails with the reason).
#pragma once

#include <QImage>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>

namespace vostrel::app {

// A failure of the PDF library; what() is its message.
class PdfError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A page whose drawing ran past its time budget.
class PdfTimeout : public PdfError {
  public:
    using PdfError::PdfError;
};

// Bounds of one render: the drawing stops (PdfTimeout) past the budget, or when the flag is
// set (PdfError).
struct RenderLimits {
    std::chrono::milliseconds budget{0};  // 0: none
    const std::atomic<bool>* cancelled = nullptr;
};

// One open document. Every call may throw PdfError.
class PdfDocument {
  public:
    virtual ~PdfDocument() = default;
    virtual int page_count() = 0;
    // The page's size in points.
    virtual QSizeF page_size(int index) = 0;
    // The pixel size of the page rendered at the scale on both axes, rounded as render() does.
    virtual QSize pixel_size(int index, double scale) = 0;
    // The page rendered at the scale on both axes: opaque RGB on white, Format_RGB32.
    virtual QImage render(int index, double scale, const RenderLimits& limits) = 0;
    QImage render(int index, double scale) { return render(index, scale, RenderLimits{}); }
};

class PdfRenderer {
  public:
    virtual ~PdfRenderer() = default;
    // Opens a document by path (UTF-8 through QString): a regular file of at most
    // kPdfFileLimit bytes, read whole through one handle that never blocks. The page count
    // is at most one page for every kMinPageBytes of the file. Throws PdfError.
    virtual std::unique_ptr<PdfDocument> open(const QString& path) = 0;
};

// The build's renderer: MuPDF, or one whose open() fails with "PDF preview is not available
// in this build".
std::unique_ptr<PdfRenderer> make_pdf_renderer();

// Memory the PDF library may use for one open document; beyond it a call fails with the
// library's out-of-memory error instead of exhausting the machine.
inline constexpr std::size_t kPdfMemoryLimit = std::size_t{1} << 30;
// Larger files are not opened. Files are read into memory, so no file handle stays open
// while the page images are drawn.
inline constexpr qint64 kPdfFileLimit = qint64{256} << 20;
// No page takes fewer bytes of a file: a page count beyond it is a damaged or hostile file.
inline constexpr qint64 kMinPageBytes = 16;

}  // namespace vostrel::app
