// The map view's tiles: which are shown, asking the fetcher for them, keeping the finished
// images in memory and drawing them.
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "app/atlas/map_view.h"

namespace vostrel::app {

namespace {

constexpr int kGridStep = 32;
const QColor kGroundColor(0xdd, 0xdd, 0xdd);
const QColor kGridColor(0xc8, 0xc8, 0xc8);

}  // namespace

std::vector<tiles::TileId> MapView::visible_tiles() const {
    std::vector<tiles::TileId> out;
    const QPointF o = origin();
    const int n = tiles::tiles_per_side(zoom_);
    const int size = tiles::kTileSize;
    const int x0 = std::max(0, static_cast<int>(std::floor(o.x() / size)));
    const int y0 = std::max(0, static_cast<int>(std::floor(o.y() / size)));
    const int x1 = std::min(n - 1, static_cast<int>(std::floor((o.x() + width() - 1) / size)));
    const int y1 = std::min(n - 1, static_cast<int>(std::floor((o.y() + height() - 1) / size)));
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            out.push_back({zoom_, x, y});
        }
    }
    // Nearest the centre first.
    const double cx = centre_.x * n - 0.5;
    const double cy = centre_.y * n - 0.5;
    std::sort(out.begin(), out.end(), [&](const tiles::TileId& a, const tiles::TileId& b) {
        return std::hypot(a.x - cx, a.y - cy) < std::hypot(b.x - cx, b.y - cy);
    });
    return out;
}

void MapView::update_tiles() {
    if (!isVisible() || !fetcher_->has_source() || width() <= 0 || height() <= 0) {
        return;
    }
    fetcher_->show(visible_tiles());
}

// A finished image from the fetcher, of a tile shown now or a moment ago.
void MapView::place_tile(quint64 key, const QImage& image) {
    const int cost = std::max<int>(1, static_cast<int>(image.sizeInBytes() / 1024));
    memory_.insert(key, new QImage(image), cost);
    update();
}

void MapView::paint_tiles(QPainter& painter, QPointF o) {
    painter.fillRect(rect(), kGroundColor);
    painter.setPen(kGridColor);
    // Lines at every kGridStep world pixels, so the grid moves with the map.
    auto first_line = [](double start) {
        const int rest = static_cast<int>(std::fmod(start, kGridStep) + kGridStep) % kGridStep;
        return (kGridStep - rest) % kGridStep;
    };
    for (int x = first_line(o.x()); x < width(); x += kGridStep) {
        painter.drawLine(x, 0, x, height());
    }
    for (int y = first_line(o.y()); y < height(); y += kGridStep) {
        painter.drawLine(0, y, width(), y);
    }
    if (!fetcher_->has_source()) {
        return;
    }
    const int size = tiles::kTileSize;
    for (const tiles::TileId& tile : visible_tiles()) {
        const QRectF target(tile.x * size - o.x(), tile.y * size - o.y(), size, size);
        if (const QImage* image = memory_.object(key_of(tile))) {
            painter.drawImage(target, *image);
            continue;
        }
        // A coarser tile already in memory, enlarged, while this one is missing.
        tiles::TileId up = tile;
        for (int levels = 1; levels <= 4 && up.z > 0; ++levels) {
            up = up.parent();
            const QImage* coarse = memory_.object(key_of(up));
            if (coarse == nullptr) {
                continue;
            }
            const double part = static_cast<double>(coarse->width()) / (1 << levels);
            const QRectF from((tile.x % (1 << levels)) * part, (tile.y % (1 << levels)) * part,
                              part, part);
            painter.drawImage(target, *coarse, from);
            break;
        }
    }
}

}  // namespace vostrel::app
