// The preview's PDF work on a thread of its own: opening a report, measuring its pages and
// drawing them. Answers reach the window thread through the poster, in the order asked.
#pragma once

#include <QImage>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/reports/pdf_preview.h"
#include "app/shell/window_relay.h"

namespace vostrel::app {

// Past this a page shows that it takes too long to draw.
inline constexpr std::chrono::milliseconds kPageRenderBudget{2000};

struct PreviewPages {
    std::string error;          // empty on success
    std::vector<QSize> pixels;  // each page at its own scale target / width in points
    std::vector<QSizeF> points;
};

struct PreviewImage {
    int index = 0;
    QImage image;
    bool too_long = false;
    std::string error;  // empty on success or when too long
};

// One document. Destroying the worker cancels what it does and drops what it would answer;
// its thread ends on its own once the library call it is in returns.
class PreviewWorker {
  public:
    PreviewWorker(std::shared_ptr<PdfRenderer> renderer, PostToWindow post);
    ~PreviewWorker();
    PreviewWorker(const PreviewWorker&) = delete;
    PreviewWorker& operator=(const PreviewWorker&) = delete;

    // Opens the file (once) and measures every page for a page width of target pixels.
    void measure(const QString& path, int target, std::function<void(PreviewPages)> done);
    // Draws a page at the scale within kPageRenderBudget.
    void render(int index, double scale, std::function<void(PreviewImage)> done);
    // Drops the renders asked for and not yet answered, and stops the one under way.
    void cancel_renders();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vostrel::app
