// The renderer of a build without a PDF library.
#include "app/reports/pdf_preview.h"

namespace vostrel::app {

namespace {

class UnavailableRenderer : public PdfRenderer {
  public:
    std::unique_ptr<PdfDocument> open(const QString&) override {
        throw PdfError("PDF preview is not available in this build");
    }
};

}  // namespace

std::unique_ptr<PdfRenderer> make_pdf_renderer() {
    return std::make_unique<UnavailableRenderer>();
}

}  // namespace vostrel::app
