// Flat shapes in a widget's own pixel coordinates, kept as data so the custom widgets can
// redraw them and tests can inspect them; shared rounded-box routine.
#pragma once

#include <QColor>
#include <QRect>
#include <QString>
#include <vector>

class QPainter;

namespace vostrel::app {

// "#rrggbb", an X11 colour name ("green" is #00ff00), or a grey level such as "gray30".
QColor parse_color(const QString& text);

struct CanvasItem {
    enum class Kind { Oval, Rect };
    Kind kind = Kind::Rect;
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // bounding box
    QColor fill;                         // invalid: not filled
    QColor outline;                      // invalid: no outline

    bool operator==(const CanvasItem&) const = default;
};

// The eight items of a rounded box over (x1, y1, x2, y2): four corner circles, a cross of
// two outlined rectangles, and two fill-only rectangles one pixel inside the cross that
// paint over the inner outline, so only the outer edge shows the outline colour.
std::vector<CanvasItem> round_rect_items(int x1, int y1, int x2, int y2, int r, const QColor& fill,
                                         const QColor& outline);

void paint_items(QPainter& painter, const std::vector<CanvasItem>& items);

}  // namespace vostrel::app
