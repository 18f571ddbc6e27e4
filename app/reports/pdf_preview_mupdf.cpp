// The preview's renderer on MuPDF. Each document has a context of its own with a capped
// allocator; every library call runs inside fz_try, and a caught error becomes a PdfError
// once the library's error frame has been left.
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <QFile>
#include <QFileInfo>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/reports/pdf_preview.h"

namespace vostrel::app {

namespace {

// --- allocator with a ceiling ---------------------------------------------------------------

struct Allowance {
    std::size_t used = 0;
    std::size_t limit = kPdfMemoryLimit;
};

constexpr std::size_t kHeader = 16;  // keeps the library's 16-byte alignment

void* capped_malloc(void* user, std::size_t size) {
    auto* a = static_cast<Allowance*>(user);
    if (size > a->limit - a->used) {
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (block == nullptr) {
        return nullptr;
    }
    std::memcpy(block, &size, sizeof size);
    a->used += size;
    return block + kHeader;
}

void capped_free(void* user, void* ptr) {
    if (ptr == nullptr) {
        return;
    }
    auto* a = static_cast<Allowance*>(user);
    auto* block = static_cast<unsigned char*>(ptr) - kHeader;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    a->used -= size;
    std::free(block);
}

void* capped_realloc(void* user, void* ptr, std::size_t size) {
    if (ptr == nullptr) {
        return capped_malloc(user, size);
    }
    if (size == 0) {
        capped_free(user, ptr);
        return nullptr;
    }
    auto* a = static_cast<Allowance*>(user);
    auto* block = static_cast<unsigned char*>(ptr) - kHeader;
    std::size_t old_size = 0;
    std::memcpy(&old_size, block, sizeof old_size);
    if (size > old_size && size - old_size > a->limit - a->used) {
        return nullptr;
    }
    auto* grown = static_cast<unsigned char*>(std::realloc(block, size + kHeader));
    if (grown == nullptr) {
        return nullptr;
    }
    std::memcpy(grown, &size, sizeof size);
    a->used = a->used - old_size + size;
    return grown + kHeader;
}

void ignore_message(void*, const char*) {}

// The library's own cache of decoded objects, per document.
constexpr std::size_t kStoreSize = std::size_t{64} << 20;

// --- document --------------------------------------------------------------------------------

class MupdfDocument : public PdfDocument {
  public:
    explicit MupdfDocument(const QString& path) {
        const fz_alloc_context alloc{&allowance_, capped_malloc, capped_realloc, capped_free};
        ctx_ = fz_new_context(&alloc, nullptr, kStoreSize);
        if (ctx_ == nullptr) {
            throw PdfError("cannot create the PDF context");
        }
        fz_set_warning_callback(ctx_, ignore_message, nullptr);
        fz_set_error_callback(ctx_, ignore_message, nullptr);

        // Small files are read whole: nothing then holds the file open.
        const QFileInfo info(path);
        std::string error;
        if (info.exists() && info.size() <= kPdfInMemoryLimit) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                close();
                throw PdfError("cannot open " + path.toStdString() + ": " +
                               file.errorString().toStdString());
            }
            data_ = file.readAll();
            if (file.error() != QFileDevice::NoError) {
                close();
                throw PdfError("cannot read " + path.toStdString() + ": " +
                               file.errorString().toStdString());
            }
            error = open_memory();
        } else {
            error = open_path(path.toUtf8().toStdString());
        }
        if (error.empty()) {
            error = count_pages();
        }
        if (!error.empty()) {
            close();
            throw PdfError(error);
        }
    }

    ~MupdfDocument() override { close(); }

    int page_count() override { return static_cast<int>(bounds_.size()); }

    QSizeF page_size(int index) override {
        const fz_rect r = bounds(index);
        return {r.x1 - r.x0, r.y1 - r.y0};
    }

    QSize pixel_size(int index, double scale) override {
        const fz_irect box = pixel_box(bounds(index), scale);
        return {box.x1 - box.x0, box.y1 - box.y0};
    }

    QImage render(int index, double scale) override {
        fz_page* page = nullptr;
        fz_pixmap* pix = nullptr;
        std::string error;
        fz_var(page);
        fz_var(pix);
        fz_try(ctx_) {
            page = fz_load_page(ctx_, doc(), index);
            const auto s = static_cast<float>(scale);
            pix = fz_new_pixmap_from_page(ctx_, page, fz_scale(s, s), fz_device_rgb(ctx_), 0);
        }
        fz_always(ctx_) {
            fz_drop_page(ctx_, page);
        }
        fz_catch(ctx_) {
            error = fz_caught_message(ctx_);
        }
        check(error);
        // Outside the library's frames from here on: Qt may throw.
        struct Drop {
            fz_context* ctx;
            fz_pixmap* pix;
            ~Drop() { fz_drop_pixmap(ctx, pix); }
        } drop{ctx_, pix};
        const int w = fz_pixmap_width(ctx_, pix);
        const int h = fz_pixmap_height(ctx_, pix);
        const QImage rgb(fz_pixmap_samples(ctx_, pix), w, h,
                         static_cast<qsizetype>(fz_pixmap_stride(ctx_, pix)),
                         QImage::Format_RGB888);
        QImage image = rgb.convertToFormat(QImage::Format_RGB32);
        if (image.isNull() && w > 0 && h > 0) {
            throw PdfError("out of memory");
        }
        return image;
    }

  private:
    fz_document* doc() { return &pdf_->super; }

    std::string open_memory() {
        fz_stream* stream = nullptr;
        std::string error;
        fz_var(stream);
        fz_try(ctx_) {
            stream = fz_open_memory(ctx_, reinterpret_cast<const unsigned char*>(data_.constData()),
                                    static_cast<std::size_t>(data_.size()));
            pdf_ = pdf_open_document_with_stream(ctx_, stream);
        }
        fz_always(ctx_) {
            fz_drop_stream(ctx_, stream);
        }
        fz_catch(ctx_) {
            error = fz_caught_message(ctx_);
        }
        return error;
    }

    std::string count_pages() {
        volatile int count = 0;
        std::string error;
        fz_try(ctx_) {
            count = fz_count_pages(ctx_, doc());
        }
        fz_catch(ctx_) {
            error = fz_caught_message(ctx_);
        }
        bounds_.resize(static_cast<std::size_t>(count < 0 ? 0 : count));
        return error;
    }

    std::string open_path(const std::string& utf8_path) {
        std::string error;
        fz_try(ctx_) {
            pdf_ = pdf_open_document(ctx_, utf8_path.c_str());
        }
        fz_catch(ctx_) {
            error = fz_caught_message(ctx_);
        }
        return error;
    }

    const fz_rect& bounds(int index) {
        if (index < 0 || static_cast<std::size_t>(index) >= bounds_.size()) {
            throw PdfError("page " + std::to_string(index + 1) + " out of range");
        }
        auto& cached = bounds_[static_cast<std::size_t>(index)];
        if (!cached) {
            fz_page* page = nullptr;
            std::string error;
            fz_var(page);
            fz_try(ctx_) {
                page = fz_load_page(ctx_, doc(), index);
                // Straight into the cache: a local set here may not survive the error jump.
                cached = fz_bound_page(ctx_, page);
            }
            fz_always(ctx_) {
                fz_drop_page(ctx_, page);
            }
            fz_catch(ctx_) {
                error = fz_caught_message(ctx_);
            }
            check(error);
        }
        return *cached;
    }

    static fz_irect pixel_box(const fz_rect& r, double scale) {
        const auto s = static_cast<float>(scale);
        return fz_round_rect(fz_transform_rect(r, fz_scale(s, s)));
    }

    static void check(const std::string& error) {
        if (!error.empty()) {
            throw PdfError(error);
        }
    }

    void close() {
        if (ctx_ != nullptr) {
            pdf_drop_document(ctx_, pdf_);
            pdf_ = nullptr;
            fz_drop_context(ctx_);
            ctx_ = nullptr;
        }
    }

    Allowance allowance_;
    fz_context* ctx_ = nullptr;
    pdf_document* pdf_ = nullptr;
    QByteArray data_;  // the file's bytes, read by the library while the document is open
    std::vector<std::optional<fz_rect>> bounds_;
};

class MupdfRenderer : public PdfRenderer {
  public:
    std::unique_ptr<PdfDocument> open(const QString& path) override {
        return std::make_unique<MupdfDocument>(path);
    }
};

}  // namespace

std::unique_ptr<PdfRenderer> make_pdf_renderer() {
    return std::make_unique<MupdfRenderer>();
}

}  // namespace vostrel::app
