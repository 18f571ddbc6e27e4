// The map view: position and zoom, painting and input. Its tiles come from map_view_fetch.cpp.
#include "app/atlas/map_view.h"

#include <QDateTime>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPainterPath>
#include <QSslCertificate>
#include <QUrl>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "engine/atlas/tile_cache.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::app {

namespace {

constexpr int kMemoryKilobytes = 96 * 1024;
constexpr int kGridStep = 32;
const QColor kGroundColor(0xdd, 0xdd, 0xdd);
const QColor kGridColor(0xc8, 0xc8, 0xc8);
const QColor kPinColor(0xe5, 0x39, 0x35);
const QColor kBadgeColor(0x00, 0x7a, 0xcc);

// The pin's tip in its image.
const QPointF kPinTip(12, 31);

// A drop 20 wide and 28 high, its tip at kPinTip, with a white dot.
QImage make_pin() {
    QImage image(24, 33, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(kPinTip);
    QPainterPath path;
    path.moveTo(0, 0);
    path.cubicTo(-4, -9, -10, -13, -10, -19);
    path.arcTo(QRectF(-10, -29, 20, 20), 180, -180);
    path.cubicTo(10, -13, 4, -9, 0, 0);
    path.closeSubpath();
    painter.setPen(QPen(Qt::white, 1.5));
    painter.setBrush(kPinColor);
    painter.drawPath(path);
    painter.setBrush(Qt::white);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPointF(0, -19), 3.5, 3.5);
    return image;
}

}  // namespace

MapView::MapView(QWidget* parent, int corner_radius, const QString& database_path)
    : QWidget(parent),
      corner_radius_(corner_radius),
      cache_(std::make_unique<engine::atlas::TileCache>(
          platform::path_from_utf8(database_path.toStdString()))),
      network_(new QNetworkAccessManager(this)),
      ssl_(QSslConfiguration::defaultConfiguration()),
      memory_(kMemoryKilobytes),
      pin_(make_pin()),
      badge_images_(2 * 1024),
      label_images_(16 * 1024) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::OpenHandCursor);
    setMinimumSize(64, 64);
    setAttribute(Qt::WA_OpaquePaintEvent);
    ssl_.setPeerVerifyMode(QSslSocket::VerifyPeer);
    retry_timer_.setSingleShot(true);
    retry_timer_.setInterval(std::chrono::milliseconds(kRetryAfter));
    connect(&retry_timer_, &QTimer::timeout, this, [this] { update_tiles(); });
}

MapView::~MapView() {
    for (QNetworkReply* reply : std::as_const(in_flight_)) {
        reply->disconnect(this);
        if (!reply->isFinished()) {
            reply->abort();
        }
    }
}

void MapView::set_tile_server(const QString& address_template, int max_zoom) {
    max_zoom_ = std::clamp(max_zoom, 0, tiles::kMaxZoom);
    zoom_ = std::min(zoom_, max_zoom_);
    source_ = static_cast<int>(sources_.indexOf(address_template));
    if (source_ < 0) {
        sources_.append(address_template);
        source_ = static_cast<int>(sources_.size()) - 1;
    }
    fetching_ = QUrl(address_template).scheme() == QLatin1String("https");
    queue_.clear();
    view_changed();
}

QString MapView::tile_server() const {
    return source_ >= 0 ? sources_.at(source_) : QString();
}

void MapView::set_attribution(const QString& text) {
    attribution_ = text;
    update();
}

void MapView::set_user_agent(const QByteArray& user_agent) {
    user_agent_ = user_agent;
}

void MapView::add_trusted_certificates(const QList<QSslCertificate>& certificates) {
    ssl_.addCaCertificates(certificates);
}

void MapView::delete_all_markers() {
    markers_.clear();
    label_images_.clear();
    update();
}

void MapView::set_marker(GeoPoint position, const QString& text, int count) {
    markers_.push_back({position, text, std::max(count, 1), tiles::project(position)});
    update();
}

GeoPoint MapView::position() const {
    return tiles::unproject(centre_);
}

void MapView::set_position(GeoPoint position) {
    pending_fit_.reset();
    centre_ = tiles::project(position);
    clamp_centre();
    view_changed();
}

void MapView::set_zoom(int zoom) {
    pending_fit_.reset();
    zoom_ = std::clamp(zoom, 0, max_zoom_);
    view_changed();
}

void MapView::fit_bounding_box(GeoPoint top_left, GeoPoint bottom_right) {
    pending_fit_ = Box{top_left, bottom_right};
    apply_fit(*pending_fit_);
}

void MapView::apply_fit(const Box& box) {
    const tiles::WorldPoint a = tiles::project(box.top_left);
    const tiles::WorldPoint b = tiles::project(box.bottom_right);
    centre_ = {(a.x + b.x) / 2, (a.y + b.y) / 2};
    zoom_ = tiles::fit_zoom(box.top_left, box.bottom_right, width(), height(), 0, max_zoom_);
    clamp_centre();
    view_changed();
}

void MapView::clamp_centre() {
    centre_.x = std::clamp(centre_.x, 0.0, 1.0);
    centre_.y = std::clamp(centre_.y, 0.0, 1.0);
}

void MapView::view_changed() {
    update_tiles();
    update();
}

QPointF MapView::origin() const {
    const double s = scale();
    return {std::floor(centre_.x * s - width() / 2.0), std::floor(centre_.y * s - height() / 2.0)};
}

void MapView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (pending_fit_) {
        apply_fit(*pending_fit_);
    } else {
        update_tiles();
    }
}

void MapView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    update_tiles();
}

void MapView::zoom_at(QPointF pos, int steps) {
    const int zoom = std::clamp(zoom_ + steps, 0, max_zoom_);
    if (zoom == zoom_) {
        return;
    }
    pending_fit_.reset();
    const double old_scale = scale();
    const QPointF from_middle(pos.x() - width() / 2.0, pos.y() - height() / 2.0);
    const tiles::WorldPoint under{centre_.x + from_middle.x() / old_scale,
                                  centre_.y + from_middle.y() / old_scale};
    zoom_ = zoom;
    const double s = scale();
    centre_ = {under.x - from_middle.x() / s, under.y - from_middle.y() / s};
    clamp_centre();
    view_changed();
}

void MapView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        dragging_ = true;
        press_pos_ = event->position();
        press_centre_ = centre_;
        setCursor(Qt::ClosedHandCursor);
    }
}

void MapView::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_) {
        return;
    }
    pending_fit_.reset();
    const QPointF delta = event->position() - press_pos_;
    const double s = scale();
    centre_ = {press_centre_.x - delta.x() / s, press_centre_.y - delta.y() / s};
    clamp_centre();
    view_changed();
}

void MapView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        dragging_ = false;
        setCursor(Qt::OpenHandCursor);
    }
}

void MapView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        zoom_at(event->position(), 1);
    }
}

void MapView::wheelEvent(QWheelEvent* event) {
    wheel_rest_ += event->angleDelta().y();
    const int steps = wheel_rest_ / 120;
    wheel_rest_ -= steps * 120;
    if (steps != 0) {
        zoom_at(event->position(), steps);
    }
    event->accept();
}

void MapView::keyPressEvent(QKeyEvent* event) {
    const QPointF middle(width() / 2.0, height() / 2.0);
    const double step = 0.25 / scale();
    switch (event->key()) {
        case Qt::Key_Plus:
        case Qt::Key_Equal:
            zoom_at(middle, 1);
            return;
        case Qt::Key_Minus:
        case Qt::Key_Underscore:
            zoom_at(middle, -1);
            return;
        case Qt::Key_Left:
            centre_.x -= step * width();
            break;
        case Qt::Key_Right:
            centre_.x += step * width();
            break;
        case Qt::Key_Up:
            centre_.y -= step * height();
            break;
        case Qt::Key_Down:
            centre_.y += step * height();
            break;
        default:
            QWidget::keyPressEvent(event);
            return;
    }
    pending_fit_.reset();
    clamp_centre();
    view_changed();
}

void MapView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (corner_radius_ > 0) {
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), corner_radius_, corner_radius_);
        painter.setClipPath(clip);
    }
    const QPointF o = origin();
    paint_tiles(painter, o);
    painter.setRenderHint(QPainter::Antialiasing);
    paint_markers(painter, o);
    paint_attribution(painter);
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
    if (source_ < 0) {
        return;
    }
    const int size = tiles::kTileSize;
    for (const tiles::TileId& tile : visible_tiles()) {
        const QRectF target(tile.x * size - o.x(), tile.y * size - o.y(), size, size);
        if (const QImage* image = tile_image(tile)) {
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

void MapView::paint_markers(QPainter& painter, QPointF o) {
    if (markers_.empty()) {
        return;
    }
    const double s = scale();
    const double margin = 120;
    const bool cluster = zoom_ < kClusterBelowZoom;
    struct Cell {
        double x = 0;
        double y = 0;
        int count = 0;
        int members = 0;
        std::size_t first = 0;
    };
    QHash<qint64, Cell> cells;
    std::vector<qint64> order;
    for (std::size_t i = 0; i < markers_.size(); ++i) {
        const MapMarker& m = markers_[i];
        const double x = m.world.x * s - o.x();
        const double y = m.world.y * s - o.y();
        if (x < -margin || y < -margin || x > width() + margin || y > height() + margin) {
            continue;
        }
        if (!cluster) {
            paint_pin(painter, {x, y}, i);
            continue;
        }
        const qint64 cell_x = static_cast<qint64>(std::floor((x + o.x()) / kClusterCell));
        const qint64 cell_y = static_cast<qint64>(std::floor((y + o.y()) / kClusterCell));
        Cell& cell = cells[(cell_x << 32) ^ cell_y];
        if (cell.members == 0) {
            cell.first = i;
            order.push_back((cell_x << 32) ^ cell_y);
        }
        cell.x += x;
        cell.y += y;
        cell.count += m.count;
        ++cell.members;
    }
    for (qint64 key : order) {
        const Cell& cell = cells[key];
        if (cell.members == 1) {
            paint_pin(painter, {cell.x, cell.y}, cell.first);
        } else {
            paint_badge(painter, {cell.x / cell.members, cell.y / cell.members}, cell.count);
        }
    }
}

// Pins, labels and badges are drawn once into images and then only copied.
void MapView::paint_pin(QPainter& painter, QPointF at, std::size_t marker) {
    painter.drawImage(at - kPinTip, pin_);
    const QString& text = markers_[marker].text;
    if (text.isEmpty()) {
        return;
    }
    QImage* label = label_images_.object(marker);
    if (label == nullptr) {
        const QFontMetrics metrics(font());
        const int w = metrics.horizontalAdvance(text) + 12;
        const int h = metrics.height() + 4;
        auto* image = new QImage(w + 1, h + 1, QImage::Format_ARGB32_Premultiplied);
        image->fill(Qt::transparent);
        QPainter p(image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setFont(font());
        p.setPen(QColor(0x55, 0x55, 0x55));
        p.setBrush(QColor(255, 255, 255, 235));
        p.drawRoundedRect(QRectF(0.5, 0.5, w, h), 4, 4);
        p.setPen(QColor(0x20, 0x20, 0x20));
        p.drawText(QPointF(6.5, 2.5 + metrics.ascent()), text);
        p.end();
        label_images_.insert(marker, image, std::max<int>(1, image->sizeInBytes() / 1024));
        label = image;
    }
    painter.drawImage(QPointF(std::round(at.x() - label->width() / 2.0),
                              std::round(at.y() - 32 - label->height())),
                      *label);
}

void MapView::paint_badge(QPainter& painter, QPointF at, int count) {
    QImage* badge = badge_images_.object(count);
    if (badge == nullptr) {
        const QString text =
            count >= 10000 ? QStringLiteral("%1k").arg(count / 1000) : QString::number(count);
        const int radius = 13 + 3 * static_cast<int>(text.size());
        const int size = 2 * radius + 4;
        auto* image = new QImage(size, size, QImage::Format_ARGB32_Premultiplied);
        image->fill(Qt::transparent);
        QPainter p(image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Qt::white, 2));
        p.setBrush(kBadgeColor);
        p.drawEllipse(QPointF(size / 2.0, size / 2.0), radius, radius);
        QFont bold = font();
        bold.setBold(true);
        p.setFont(bold);
        p.setPen(Qt::white);
        p.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, text);
        p.end();
        badge_images_.insert(count, image, std::max<int>(1, image->sizeInBytes() / 1024));
        badge = image;
    }
    painter.drawImage(QPointF(std::round(at.x() - badge->width() / 2.0),
                              std::round(at.y() - badge->height() / 2.0)),
                      *badge);
}

void MapView::paint_attribution(QPainter& painter) {
    if (attribution_.isEmpty()) {
        return;
    }
    QFont font = painter.font();
    font.setPointSize(8);
    painter.setFont(font);
    const QFontMetrics metrics(font);
    const int w = metrics.horizontalAdvance(attribution_) + 10;
    const int h = metrics.height() + 4;
    const QRect box(width() - w, height() - h, w, h);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 200));
    painter.drawRect(box);
    painter.setPen(QColor(0x33, 0x33, 0x33));
    painter.drawText(box, Qt::AlignCenter, attribution_);
}

}  // namespace vostrel::app
