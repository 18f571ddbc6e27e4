// The report preview's canvas: where the pages go, and the scene view that shows them.
#pragma once

#include <QGraphicsView>
#include <QRect>
#include <QSize>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vostrel::app {

// Scroll units of a wheel event: -delta / 120, truncated toward zero.
int wheel_units(int delta);

// Space on each side of a page.
inline constexpr int kPreviewPageMargin = 40;

// Where the pages go on a canvas of width W (below 100 counts as 600): each page T = W - 80
// logical pixels wide, centred, from y 20 down with 30 between pages, and the scroll region.
// Pages that would end below kMaxPreviewHeight are left out.
struct PreviewLayout {
    int width = 0;             // W
    int target_width = 0;      // T
    std::vector<QRect> pages;  // x1, y1, pw, ph
    QRect scroll_region;       // (0, 0, W, y + 20)
};
inline constexpr std::int64_t kMaxPreviewHeight = std::int64_t{1} << 30;
int preview_canvas_width(int canvas_width);
// sizes: each page's pixel size at its own scale T / width in points.
PreviewLayout layout_preview(int canvas_width, const std::vector<QSize>& sizes);

// Bounds of the page images: one image has at most this many device pixels and this many on
// a side (a larger page is drawn from a coarser image); all images together are kept under
// the budget, the pages nearest the view first.
inline constexpr std::int64_t kMaxPageImagePixels = std::int64_t{16} << 20;
inline constexpr int kMaxPageImageSide = 32767;
inline constexpr std::size_t kPageImageBudget = std::size_t{192} << 20;

// The preview canvas: a scene view that leaves the wheel to the page's application-wide
// binding and tells about every size change.
class PreviewCanvas : public QGraphicsView {
    Q_OBJECT
  public:
    explicit PreviewCanvas(QWidget* parent);
    int canvas_width() const;
    // One unit of "scroll by units": a tenth of the visible height.
    void scroll_units(int units);

  signals:
    void resized();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
};

}  // namespace vostrel::app
