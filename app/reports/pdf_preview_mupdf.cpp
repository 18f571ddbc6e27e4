// The preview's renderer on MuPDF. Each document has a context of its own with a capped
// allocator; every library call runs inside fz_try, and a caught error becomes a PdfError
// once the library's error frame has been left.
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "app/reports/pdf_preview.h"
#include "platform/file_io.h"
#include "platform/platform_utils.h"

namespace vostrel::app {

namespace {

// --- allocator with a ceiling ---------------------------------------------------------------

struct Allowance {
    // Sum of the sizes handed out, without the headers. It never exceeds limit, so limit - used
    // cannot wrap.
    std::size_t used = 0;
    std::size_t limit = kPdfMemoryLimit;
};

constexpr std::size_t kHeader = 16;  // keeps the library's 16-byte alignment

// Stores the size in a header before the returned pointer, since capped_free() gets no size and
// must know how much to give back.
void* capped_malloc(void* user, std::size_t size) {
    auto* a = static_cast<Allowance*>(user);
    // Compared by subtraction, so a huge size cannot overflow a sum. With 1000 of 1024 MiB used, a
    // request for 24 MiB passes and one for 25 fails.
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

// Follows the C rules: a null pointer allocates, size zero frees. Otherwise only the growth counts
// against the limit, though a moved block may briefly exist twice.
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
    // The first test lets shrinking through and keeps size - old_size from wrapping.
    if (size > old_size && size - old_size > a->limit - a->used) {
        return nullptr;
    }
    auto* grown = static_cast<unsigned char*>(std::realloc(block, size + kHeader));
    // The old block, its header and the count are still valid here, as the library goes on owning
    // it after a failed resize.
    if (grown == nullptr) {
        return nullptr;
    }
    // realloc carried the old size over in the header, so it has to be replaced or a later free
    // would give back the wrong amount.
    std::memcpy(grown, &size, sizeof size);
    a->used = a->used - old_size + size;
    return grown + kHeader;
}

// Replaces MuPDF's default callbacks, which print to stderr.
void ignore_message(void*, const char*) {}

// The library's own cache of decoded objects, per document.
constexpr std::size_t kStoreSize = std::size_t{64} << 20;

// --- time budget ----------------------------------------------------------------------------

// Sets the cookie's abort flag from a thread of its own once the budget is spent or the
// caller cancels; the library looks at the flag between the page's drawing operations.
class Watch {
  public:
    // Done also stands for "not stopped so far"; run() changes it at most once.
    enum class Outcome { Done, TimedOut, Cancelled };

    Watch(fz_cookie& cookie, const RenderLimits& limits) : cookie_(cookie), limits_(limits) {
        if (limits.budget.count() > 0 || limits.cancelled != nullptr) {
            // Started in the body, when all members exist: thread_ is declared before the mutex
            // and flags that run() uses. Without a budget or a cancel flag no thread is needed.
            thread_ = std::thread([this] { run(); });
        }
    }
    ~Watch() { stop(); }

    // Ends the watch and tells whether it stepped in. After the join nothing writes outcome_ or
    // the cookie, so both can be read without the lock. A second call, as from the destructor,
    // returns the same outcome.
    Outcome stop() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
        return outcome_;
    }

  private:
    void run() {
        const auto deadline = std::chrono::steady_clock::now() + limits_.budget;
        std::unique_lock lock(mutex_);
        while (!finished_) {
            // Looked at before the deadline, so a cancelled render that is also late counts as
            // cancelled.
            if (limits_.cancelled != nullptr && limits_.cancelled->load()) {
                outcome_ = Outcome::Cancelled;
            } else if (limits_.budget.count() > 0 && std::chrono::steady_clock::now() >= deadline) {
                outcome_ = Outcome::TimedOut;
            }
            if (outcome_ != Outcome::Done) {
                cookie_.abort = 1;
                return;
            }
            // The caller's atomic flag cannot signal the condition variable, so it is polled every
            // 5 ms; stop() ends the wait early.
            wake_.wait_for(lock, std::chrono::milliseconds(5));
        }
    }

    fz_cookie& cookie_;
    RenderLimits limits_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool finished_ = false;
    Outcome outcome_ = Outcome::Done;
};

// --- document --------------------------------------------------------------------------------

class MupdfDocument : public PdfDocument {
  public:
    explicit MupdfDocument(const QString& path) {
        const fz_alloc_context alloc{&allowance_, capped_malloc, capped_realloc, capped_free};
        // No lock functions are passed, so only one thread at a time may use this context. Watch's
        // thread therefore touches the cookie and never calls the library.
        ctx_ = fz_new_context(&alloc, nullptr, kStoreSize);
        if (ctx_ == nullptr) {
            throw PdfError("cannot create the PDF context");
        }
        fz_set_warning_callback(ctx_, ignore_message, nullptr);
        fz_set_error_callback(ctx_, ignore_message, nullptr);

        // Read whole through one handle: nothing then holds the file open, and nothing but
        // a regular file within the bound is read.
        try {
            data_ = platform::read_regular_file(platform::path_from_utf8(path.toStdString()),
                                                kPdfFileLimit);
        } catch (const platform::FileError& e) {
            // The destructor does not run when a constructor throws, so the context must be
            // released by hand here and below.
            close();
            throw PdfError(e.error() == EFBIG    ? "the file is larger than 256 MiB"
                           : e.error() == EINVAL ? "not a regular file"
                                                 : e.what());
        }
        std::string error = open_memory();
        if (error.empty()) {
            error = count_pages();
        }
        if (!error.empty()) {
            close();
            throw PdfError(error);
        }
    }

    ~MupdfDocument() override { close(); }

    int page_count() override { return count_; }

    QSizeF page_size(int index) override {
        const fz_rect r = bounds(index);
        return {r.x1 - r.x0, r.y1 - r.y0};
    }

    // Gives the size without drawing, by the same rounding as render(). A 595 x 842 point page
    // starting at the origin gives 892.5 x 1263 at scale 1.5, hence 893 x 1263 pixels.
    QSize pixel_size(int index, double scale) override {
        const fz_irect box = pixel_box(bounds(index), scale);
        return {box.x1 - box.x0, box.y1 - box.y0};
    }

    QImage render(int index, double scale, const RenderLimits& limits) override {
        // Called before fz_try, because bounds() can throw and a C++ exception must not leave the
        // library's error frame.
        const fz_rect r = bounds(index);
        fz_page* page = nullptr;
        fz_pixmap* pix = nullptr;
        fz_device* dev = nullptr;
        std::string error;
        fz_cookie cookie{};
        // Declared after the cookie, so it is destroyed first and its thread cannot write to a
        // dead cookie. The budget runs from here and includes loading the page.
        Watch watch(cookie, limits);
        // fz_var keeps the values assigned inside fz_try readable after the error jump.
        fz_var(page);
        fz_var(pix);
        fz_var(dev);
        fz_try(ctx_) {
            page = fz_load_page(ctx_, doc(), index);
            const auto s = static_cast<float>(scale);
            const fz_matrix ctm = fz_scale(s, s);
            // The pixmap takes the origin of the scaled page box, so a page that does not start at
            // 0,0 still fills it. The final 0 asks for no alpha channel.
            pix = fz_new_pixmap_with_bbox(ctx_, fz_device_rgb(ctx_),
                                          fz_round_rect(fz_transform_rect(r, ctm)), nullptr, 0);
            fz_clear_pixmap_with_value(ctx_, pix, 0xff);
            // The device already holds the scale, so the page is run with the identity matrix;
            // passing ctm twice would scale twice.
            dev = fz_new_draw_device(ctx_, ctm, pix);
            fz_run_page(ctx_, page, dev, fz_identity, &cookie);
            fz_close_device(ctx_, dev);
        }
        // Runs on success and failure alike. The pixmap is left out because it is the result.
        fz_always(ctx_) {
            fz_drop_device(ctx_, dev);
            fz_drop_page(ctx_, page);
        }
        fz_catch(ctx_) {
            error = fz_caught_message(ctx_);
        }
        // Asked before the error is looked at: an aborted drawing can end without an error and
        // leave a half-drawn page.
        const Watch::Outcome outcome = watch.stop();
        if (outcome != Watch::Outcome::Done) {
            fz_drop_pixmap(ctx_, pix);
            if (outcome == Watch::Outcome::TimedOut) {
                throw PdfTimeout("the page takes too long");
            }
            throw PdfError("cancelled");
        }
        if (!error.empty()) {
            // check() throws below, before drop exists, so the pixmap has to be released first.
            fz_drop_pixmap(ctx_, pix);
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
        // Wraps the library's samples without copying. The stride is needed because QImage
        // otherwise assumes rows padded to 4 bytes: 893 pixels take 2679 bytes, not 2680.
        const QImage rgb(fz_pixmap_samples(ctx_, pix), w, h,
                         static_cast<qsizetype>(fz_pixmap_stride(ctx_, pix)),
                         QImage::Format_RGB888);
        // Changing the format makes an image with memory of its own, which outlives the pixmap
        // that drop releases on return.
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
            // MuPDF reads data_ in place, so the string must not change or go away before close().
            stream = fz_open_memory(ctx_, reinterpret_cast<const unsigned char*>(data_.data()),
                                    static_cast<std::size_t>(data_.size()));
            pdf_ = pdf_open_document_with_stream(ctx_, stream);
        }
        fz_always(ctx_) {
            // The opened document keeps its own reference to the stream, so this one is dropped in
            // either case.
            fz_drop_stream(ctx_, stream);
        }
        fz_catch(ctx_) {
            error = fz_caught_message(ctx_);
        }
        return error;
    }

    std::string count_pages() {
        // volatile, because it is set inside fz_try and read after a possible error jump.
        volatile int count = 0;
        std::string error;
        fz_try(ctx_) {
            count = fz_count_pages(ctx_, doc());
        }
        fz_catch(ctx_) {
            error = fz_caught_message(ctx_);
        }
        // What the file can hold: a declared count beyond it is not believed.
        const qint64 most = static_cast<qint64>(data_.size()) / kMinPageBytes;
        // A 1600-byte file can have at most 100 pages. The 256 MiB file limit keeps the result
        // within int.
        count_ = static_cast<int>(std::clamp<qint64>(count, 0, most));
        return error;
    }

    const fz_rect& bounds(int index) {
        if (index < 0 || index >= count_) {
            throw PdfError("page " + std::to_string(index + 1) + " out of range");
        }
        // A failed load leaves the entry empty, so the next call tries again. References into an
        // unordered_map survive later insertions, so the returned one stays valid.
        auto& cached = bounds_[index];  // filled as pages are asked for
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

    // Turns a saved message into an exception; call it only after the fz_try block has ended.
    static void check(const std::string& error) {
        if (!error.empty()) {
            throw PdfError(error);
        }
    }

    // The document goes before the context it was made in. The allocator still counts into
    // allowance_ meanwhile, which as a member outlives this call.
    void close() {
        if (ctx_ != nullptr) {
            pdf_drop_document(ctx_, pdf_);
            pdf_ = nullptr;
            fz_drop_context(ctx_);
            ctx_ = nullptr;
        }
    }

    // The library holds its address, so the document object must stay where it was built.
    Allowance allowance_;
    fz_context* ctx_ = nullptr;
    pdf_document* pdf_ = nullptr;
    std::string data_;  // the file's bytes, read by the library while the document is open
    int count_ = 0;
    std::unordered_map<int, std::optional<fz_rect>> bounds_;
};

class MupdfRenderer : public PdfRenderer {
  public:
    std::unique_ptr<PdfDocument> open(const QString& path) override {
        return std::make_unique<MupdfDocument>(path);
    }
};

}  // namespace

// pdf_preview_none.cpp defines the same function, so a build links just one of the two.
std::unique_ptr<PdfRenderer> make_pdf_renderer() {
    return std::make_unique<MupdfRenderer>();
}

}  // namespace vostrel::app
