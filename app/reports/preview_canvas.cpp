/*
 * Places the rendered pages in one column and provides the scrolling view that shows them.
 * layout_preview() is pure arithmetic on the canvas width and page sizes; the view reports each
 * size change through resized(), so its owner can lay out again. Wheel movement comes in through
 * scroll_units(), not the view's own handler.
 */
#include "app/reports/preview_canvas.h"

#include <QResizeEvent>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>

namespace vostrel::app {

namespace {

const QColor kCanvasBackground(0x33, 0x33, 0x33);
constexpr int kTopMargin = 20;  // above the first page, and below the last
constexpr int kPageGap = 30;    // between two pages

// Floor division, as the page's x position is rounded down.
int floor_div(int a, int b) {
    // Division truncates toward zero, which is one too high for negative odd values: -305 / 2
    // gives -152, corrected to -153. This happens when a page is wider than the canvas.
    const int q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

int wheel_units(int delta) {
    return -delta / 120;  // C++ division truncates toward zero
}

int preview_canvas_width(int canvas_width) {
    return canvas_width < 100 ? 600 : canvas_width;
}

// Two pages 800 high start at y 20 and 850, and the region is 1700 high.
PreviewLayout layout_preview(int canvas_width, const std::vector<QSize>& sizes) {
    PreviewLayout out;
    out.width = preview_canvas_width(canvas_width);
    out.target_width = out.width - 2 * kPreviewPageMargin;
    std::int64_t y = kTopMargin;
    for (const QSize& size : sizes) {
        const std::int64_t height = std::max(0, size.height());
        if (y + height + kPageGap + kTopMargin > kMaxPreviewHeight) {
            // The first page that does not fit ends the list, so pages may be shorter than sizes.
            break;
        }
        const int x1 = floor_div(out.width - size.width(), 2);
        out.pages.emplace_back(x1, static_cast<int>(y), size.width(), static_cast<int>(height));
        y += height + kPageGap;
    }
    out.scroll_region = QRect(0, 0, out.width, static_cast<int>(y + kTopMargin));
    return out;
}

PreviewCanvas::PreviewCanvas(QWidget* parent) : QGraphicsView(parent) {
    setObjectName(QStringLiteral("report_canvas"));
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);
    setBackgroundBrush(kCanvasBackground);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setTransformationAnchor(QGraphicsView::NoAnchor);
    setResizeAnchor(QGraphicsView::NoAnchor);
    // A bar that came and went would change the viewport width the layout depends on.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

int PreviewCanvas::canvas_width() const {
    return viewport()->width();
}

void PreviewCanvas::scroll_units(int units) {
    // A tenth of the visible height per unit, but at least one pixel.
    const int unit = std::max(1, viewport()->height() / 10);
    verticalScrollBar()->setValue(verticalScrollBar()->value() + units * unit);
}

void PreviewCanvas::resizeEvent(QResizeEvent* event) {
    QGraphicsView::resizeEvent(event);
    emit resized();
}

void PreviewCanvas::wheelEvent(QWheelEvent* event) {
    // The base class is not called, or the view would scroll a second time.
    event->accept();  // the application-wide binding scrolls the canvas
}

}  // namespace vostrel::app
