/*
 * Turns colour texts into QColor values and rounded boxes into lists of plain shapes, then paints
 * such lists. An invalid colour means "do not draw this part" throughout: round_rect_items uses it
 * for its fill-only rectangles and paint_items obeys it.
 */
#include "app/widgets/canvas_items.h"

#include <QPainter>
#include <QRegularExpression>
#include <utility>

namespace vostrel::app {

QColor parse_color(const QString& text) {
    static const QRegularExpression grey(QStringLiteral("^gr[ae]y(\\d{1,3})$"));
    const QString name = text.trimmed().toLower();
    // The level is a percentage, capped at 100 and rounded: gray30 gives 76.5 + 0.5, so 77 in each
    // channel, and gray250 counts as gray100, which is 255.
    if (auto m = grey.match(name); m.hasMatch()) {
        const int level = std::min(100, m.captured(1).toInt());
        const int v = static_cast<int>(level * 255.0 / 100.0 + 0.5);
        return QColor(v, v, v);
    }
    // Colour names are X11 names; these four mean other colours to Qt's SVG table.
    static const std::pair<const char*, QRgb> kX11[] = {
        {"green", 0x00ff00},  {"gray", 0xbebebe},   {"grey", 0xbebebe},
        {"maroon", 0xb03060}, {"purple", 0xa020f0},
    };
    for (const auto& [x11, rgb] : kX11) {
        if (name == QLatin1String(x11)) {
            return QColor(rgb);
        }
    }
    // An unknown name yields an invalid colour, which paint_items leaves undrawn.
    return QColor(name);
}

std::vector<CanvasItem> round_rect_items(int x1, int y1, int x2, int y2, int r, const QColor& fill,
                                         const QColor& outline) {
    using K = CanvasItem::Kind;
    // The ovals are given by bounding box, so a radius of 5 needs boxes 10 wide. List order is
    // paint order: the fill-only rectangles must stay last to cover the inner outlines.
    const int d = 2 * r;
    return {
        {K::Oval, x1, y1, x1 + d, y1 + d, fill, outline},
        {K::Oval, x2 - d, y1, x2, y1 + d, fill, outline},
        {K::Oval, x2 - d, y2 - d, x2, y2, fill, outline},
        {K::Oval, x1, y2 - d, x1 + d, y2, fill, outline},
        {K::Rect, x1 + r, y1, x2 - r, y2, fill, outline},
        {K::Rect, x1, y1 + r, x2, y2 - r, fill, outline},
        {K::Rect, x1 + r, y1 + 1, x2 - r, y2 - 1, fill, QColor()},
        {K::Rect, x1 + 1, y1 + r, x2 - 1, y2 - r, fill, QColor()},
    };
}

void paint_items(QPainter& painter, const std::vector<CanvasItem>& items) {
    painter.save();
    for (const CanvasItem& item : items) {
        const QRectF box(item.x1, item.y1, item.x2 - item.x1, item.y2 - item.y1);
        if (box.width() <= 0 && box.height() <= 0) {
            continue;
        }
        // With an outline, a box from 0 to 20 is drawn from 0.5 to 19.5, so the one-pixel pen
        // covers exactly the outer pixels.
        const bool outlined = item.outline.isValid();
        // An outline of one pixel sits just inside the bounding box.
        const QRectF shape = outlined ? box.adjusted(0.5, 0.5, -0.5, -0.5) : box;
        painter.setPen(outlined ? QPen(item.outline, 1.0) : Qt::NoPen);
        painter.setBrush(item.fill.isValid() ? QBrush(item.fill) : Qt::NoBrush);
        if (item.kind == CanvasItem::Kind::Oval) {
            painter.setRenderHint(QPainter::Antialiasing, true);
            painter.drawEllipse(shape);
        } else {
            // Straight edges stay sharp without smoothing; the hint is set for each item because
            // ovals switch it on.
            painter.setRenderHint(QPainter::Antialiasing, false);
            painter.drawRect(shape);
        }
    }
    painter.restore();
}

}  // namespace vostrel::app
