// The map view: position and zoom, markers, painting and input. Its tiles are placed and
// drawn in map_view_tiles.cpp.
#include "app/atlas/map_view.h"

#include <QKeyEvent>
#include <QLineF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSslCertificate>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace vostrel::app {

namespace {

// Keeps the view as a centre in world coordinates (0 to 1 on both axes) and a whole zoom level,
// and turns input, the buttons and the setters into changes of those two. Such changes end in
// view_changed, which looks after the tiles and schedules a repaint. Painting and clicking both
// ask marker_groups, which works from the current centre and zoom, so a click is tested against
// the grouping that is drawn. A fitted box stays in pending_fit_ and is applied again on resize
// until another move of the map drops it.
constexpr int kMemoryKilobytes = 96 * 1024;
const QColor kPinColor(0xe5, 0x39, 0x35);
const QColor kBadgeColor(0x00, 0x7a, 0xcc);

// The pin's tip in its image.
const QPointF kPinTip(12, 31);

// A drop 20 wide and 28 high, its tip at kPinTip, with a white dot.
QImage make_pin() {
    // The drop spans x 2 to 22 and y 2 to 31 here, which leaves room around it for the white
    // outline.
    QImage image(24, 33, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(kPinTip);
    QPainterPath path;
    path.moveTo(0, 0);
    path.cubicTo(-4, -9, -10, -13, -10, -19);
    // Starts at the left end (180 degrees), where the first curve stopped at (-10, -19), and
    // sweeps clockwise over the top to (10, -19), where the next curve begins.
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
      memory_(kMemoryKilobytes),
      fetcher_(std::make_unique<TileFetcher>(
          database_path, [this](quint64 key) { return memory_.contains(key); })),
      pin_(make_pin()),
      badge_images_(2 * 1024),
      label_images_(16 * 1024) {
    // keyPressEvent needs the keyboard focus; this policy gives it on a click as well as by Tab.
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::OpenHandCursor);
    setMinimumSize(64, 64);
    setAttribute(Qt::WA_OpaquePaintEvent);
    connect(fetcher_.get(), &TileFetcher::tile_ready, this, &MapView::place_tile);
    // A change of availability alters what offline_notice returns, so a repaint is enough; no tile
    // has to be placed.
    connect(fetcher_.get(), &TileFetcher::availability_changed, this, [this] { update(); });
    connect(fetcher_.get(), &TileFetcher::retry_due, this, [this] { update_tiles(); });

    auto button = [this](const QString& text, const char* name, const QString& tip) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(QLatin1String(name));
        b->setToolTip(tip);
        // A child without a cursor of its own would show the map's open hand.
        b->setCursor(Qt::ArrowCursor);
        return b;
    };
    btn_zoom_in = button(QStringLiteral("+"), "btn_zoom_in", QStringLiteral("Zoom in"));
    btn_zoom_out = button(QString::fromUtf8("\u2212"), "btn_zoom_out", QStringLiteral("Zoom out"));
    // Square buttons: the sign fills them, without the padding of the text buttons.
    for (QPushButton* b : {btn_zoom_in, btn_zoom_out}) {
        b->setStyleSheet(
            QStringLiteral("QPushButton { padding: 0px; font-size: 16px; "
                           "font-weight: bold; }"));
    }
    btn_fit_all = button(QStringLiteral("Fit all photos"), "btn_fit_all",
                         QStringLiteral("Show every photo on the map"));
    connect(btn_zoom_in, &QPushButton::clicked, this, [this] {
        zoom_at({width() / 2.0, height() / 2.0}, 1);
    });
    connect(btn_zoom_out, &QPushButton::clicked, this, [this] {
        zoom_at({width() / 2.0, height() / 2.0}, -1);
    });
    connect(btn_fit_all, &QPushButton::clicked, this, [this] { emit fit_all_requested(); });
    place_buttons();
}

// The zoom buttons stand at the top right, the fit button below them.
void MapView::place_buttons() {
    // The side follows the font but stays at 32 or more: a font height of 16 gives 28, raised to
    // 32, and the fit button then starts at 8 + 2 * 36 = 80.
    const int side = std::max(btn_zoom_in->fontMetrics().height() + 12, 32);
    const int x = width() - side - 8;
    btn_zoom_in->setGeometry(x, 8, side, side);
    btn_zoom_out->setGeometry(x, 8 + side + 4, side, side);
    const QSize fit = btn_fit_all->sizeHint();
    btn_fit_all->setGeometry(width() - fit.width() - 8, 8 + 2 * (side + 4), fit.width(),
                             fit.height());
}

QString MapView::offline_notice() const {
    if (!fetcher_->has_source() || (fetcher_->fetching() && !fetcher_->unanswered())) {
        return {};
    }
    // Said only while the view lacks tiles: a failed tile among shown ones is no outage.
    for (const tiles::TileId& tile : visible_tiles()) {
        if (!memory_.contains(key_of(tile))) {
            return QStringLiteral("Offline: showing stored tiles only");
        }
    }
    return {};
}

// The fetcher goes first: it waits for its database's thread and drops what was posted.
MapView::~MapView() {
    fetcher_.reset();
}

void MapView::set_tile_server(const QString& address_template, int max_zoom) {
    max_zoom_ = std::clamp(max_zoom, 0, tiles::kMaxZoom);
    // A lower limit pulls the current zoom down with it: at zoom 18, a server ending at 16 leaves
    // 16. Raising the limit later does not bring the old zoom back.
    zoom_ = std::min(zoom_, max_zoom_);
    fetcher_->set_source(address_template);
    view_changed();
}

QString MapView::tile_server() const {
    return fetcher_->source();
}

void MapView::set_attribution(const QString& text) {
    attribution_ = text;
    update();
}

void MapView::set_user_agent(const QByteArray& user_agent) {
    fetcher_->set_user_agent(user_agent);
}

void MapView::add_trusted_certificates(const QList<QSslCertificate>& certificates) {
    fetcher_->add_trusted_certificates(certificates);
}

void MapView::delete_all_markers() {
    markers_.clear();
    // Label images are kept by marker index, so they must go with the markers; otherwise the next
    // marker 0 would show the old one's text. Badge images depend on the count and can stay.
    label_images_.clear();
    update();
}

void MapView::set_marker(GeoPoint position, const QString& text, int count) {
    // The projection is done once here, so grouping at each paint only scales and shifts. A count
    // below 1 is raised to 1. Appending leaves earlier indices, and with them the cached labels,
    // valid.
    markers_.push_back({position, text, std::max(count, 1), tiles::project(position)});
    update();
}

GeoPoint MapView::position() const {
    return tiles::unproject(centre_);
}

void MapView::set_position(GeoPoint position) {
    // Without this the next resize would throw the view back to the last fitted box.
    pending_fit_.reset();
    centre_ = tiles::project(position);
    clamp_centre();
    view_changed();
}

void MapView::set_zoom(int zoom) {
    pending_fit_.reset();
    // Cut to the limit in force now, so a zoom meant for a deeper server has to be set after
    // set_tile_server.
    zoom_ = std::clamp(zoom, 0, max_zoom_);
    view_changed();
}

void MapView::fit_bounding_box(GeoPoint top_left, GeoPoint bottom_right) {
    // Remembered as well as applied, because the zoom depends on the widget's size, which layout
    // may still change; resizeEvent repeats the fit.
    pending_fit_ = Box{top_left, bottom_right};
    apply_fit(*pending_fit_);
}

// Must leave pending_fit_ alone: callers pass a reference to the box stored in it. The centre is
// the middle of the projected corners, not of the latitudes, since web map projection stretches
// latitude unevenly.
void MapView::apply_fit(const Box& box) {
    const tiles::WorldPoint a = tiles::project(box.top_left);
    const tiles::WorldPoint b = tiles::project(box.bottom_right);
    centre_ = {(a.x + b.x) / 2, (a.y + b.y) / 2};
    zoom_ = tiles::fit_zoom(box.top_left, box.bottom_right, width(), height(), 0, max_zoom_);
    clamp_centre();
    view_changed();
}

// Holds the middle of the view on the map, though its edges may reach past it. The centre stops at
// the 180 degree meridian and does not wrap round.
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
    // Rounded down to whole pixels so that tiles sit on the pixel grid: a centre at world pixel
    // 512 in a view 801 wide gives 111.5, hence 111.
    return {std::floor(centre_.x * s - width() / 2.0), std::floor(centre_.y * s - height() / 2.0)};
}

void MapView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place_buttons();
    if (pending_fit_) {
        apply_fit(*pending_fit_);
    } else {
        // Centre and zoom stay, but a larger view may uncover more tiles.
        update_tiles();
    }
}

void MapView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    update_tiles();
}

void MapView::zoom_at(QPointF pos, int steps) {
    const int zoom = std::clamp(zoom_ + steps, 0, max_zoom_);
    // At either zoom limit nothing changes, and a pending fit is kept too.
    if (zoom == zoom_) {
        return;
    }
    pending_fit_.reset();
    const double old_scale = scale();
    const QPointF from_middle(pos.x() - width() / 2.0, pos.y() - height() / 2.0);
    // The world point under pos is found at the old scale, then the centre is set so that the same
    // point lies under pos at the new one. If the scale doubles with pos 100 pixels right of the
    // middle, the centre moves right by 50 old pixels. The clamp may shift the point near the
    // map's edge.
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
        // Moves are measured from this centre and the press position, not from the previous move,
        // so clamping at the edge adds up no error and dragging back restores the view.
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
        // A small tremor of the hand still counts as a click: 3 pixels across and 2 down is about
        // 3.6, while 3 and 3 is about 4.2 and does not.
        if (QLineF(press_pos_, event->position()).length() < 4) {
            click_at(event->position());
        }
    }
}

void MapView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        zoom_at(event->position(), 1);
    }
}

void MapView::wheelEvent(QWheelEvent* event) {
    // A usual wheel notch reports 120; finer devices send less, so the rest is carried over. Three
    // events of 50 reach 150, which gives one step and leaves 30. Division truncates toward zero,
    // so scrolling back works alike: -150 gives -1 and leaves -30.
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
    // A quarter of the view in world units: in a view 800 wide, an arrow key moves the map 200
    // pixels at whatever zoom.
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
    // Reached by the arrow keys alone; the zoom keys return earlier because zoom_at does these
    // steps itself.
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
    // Comes before the notice, which leaves its bold font set on the painter; the attribution
    // starts from the painter's font.
    paint_attribution(painter);
    paint_notice(painter);
}

std::vector<MapView::MarkerGroup> MapView::marker_groups() const {
    std::vector<MarkerGroup> out;
    if (markers_.empty()) {
        return out;
    }
    const QPointF o = origin();
    const double s = scale();
    // Markers just outside are kept, since their pin, label or badge may reach into the view.
    // Those farther out are skipped and do not count towards a badge.
    const double margin = 120;
    const bool cluster = zoom_ < kClusterBelowZoom;
    QHash<qint64, std::size_t> cells;  // cell -> group
    QHash<std::size_t, QPointF> sums;  // group -> sum of its members' points
    for (std::size_t i = 0; i < markers_.size(); ++i) {
        const MapMarker& m = markers_[i];
        const double x = m.world.x * s - o.x();
        const double y = m.world.y * s - o.y();
        if (x < -margin || y < -margin || x > width() + margin || y > height() + margin) {
            continue;
        }
        if (!cluster) {
            // From kClusterBelowZoom on each marker stands alone, even when several share one
            // position.
            out.push_back({{x, y}, {i}, m.count});
            continue;
        }
        // Adding the origin back gives world pixels, so the cells are fixed to the map and panning
        // does not shift their borders. World pixels 95 and 97 fall into cells 1 and 2, so close
        // neighbours across a border stay apart.
        const qint64 cell_x = static_cast<qint64>(std::floor((x + o.x()) / kClusterCell));
        const qint64 cell_y = static_cast<qint64>(std::floor((y + o.y()) / kClusterCell));
        // Column in the upper 32 bits, row in the lower; distinct cells get distinct keys as long
        // as the row is not negative and fits 32 bits.
        const qint64 key = (cell_x << 32) ^ cell_y;
        auto it = cells.find(key);
        if (it == cells.end()) {
            // The index is stored, not a pointer, because out may move its elements as it grows.
            it = cells.insert(key, out.size());
            out.push_back({{x, y}, {}, 0});
        }
        MarkerGroup& g = out[*it];
        g.members.push_back(i);
        g.count += m.count;
        sums[*it] += QPointF(x, y);
    }
    for (std::size_t g = 0; g < out.size(); ++g) {
        if (out[g].members.size() > 1) {
            // A badge stands at the mean of its members' points: 100 and 120 give 110. A lone
            // marker keeps its exact point, as a pin must.
            out[g].at = sums[g] / static_cast<double>(out[g].members.size());
        }
    }
    return out;
}

void MapView::paint_markers(QPainter& painter, QPointF) {
    // Starts the overlap test afresh; within one paint the earlier marker wins the space for its
    // label.
    drawn_labels_.clear();
    for (const MarkerGroup& g : marker_groups()) {
        if (g.members.size() == 1) {
            paint_pin(painter, g.at, g.members.front());
        } else {
            paint_badge(painter, g.at, g.count);
        }
    }
}

QRectF MapView::hit_rect(const MarkerGroup& g) const {
    if (g.members.size() == 1) {
        return QRectF(g.at - kPinTip, QSizeF(pin_.size()));
    }
    const int digits = static_cast<int>(QString::number(g.count).size());
    // Matches the half width of the badge image: a count of 42 gives 13 + 6 + 2 = 21, and
    // paint_badge draws 2 * 19 + 4 = 42 across.
    const double radius = 13 + 3 * digits + 2;
    return QRectF(g.at.x() - radius, g.at.y() - radius, 2 * radius, 2 * radius);
}

bool MapView::click_at(QPointF pos) {
    const std::vector<MarkerGroup> groups = marker_groups();
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {  // the topmost first
        if (!hit_rect(*it).contains(pos)) {
            continue;
        }
        // Inverted limits, so the first member replaces all four.
        double north = -90, south = 90, west = 180, east = -180;
        for (std::size_t i : it->members) {
            const GeoPoint& p = markers_[i].position;
            north = std::max(north, p.lat);
            south = std::min(south, p.lat);
            west = std::min(west, p.lon);
            east = std::max(east, p.lon);
        }
        // Markers at one identical position would stay together however far the view zooms in, so
        // they are announced instead.
        const bool splits = it->members.size() > 1 && (north > south || east > west);
        if (!splits || zoom_ >= max_zoom_) {
            // The numbers passed are indices into markers_, good until delete_all_markers.
            emit markers_clicked(it->members);
            return true;
        }
        // A little room around the photos, so that none sits on the edge.
        const double pad_lat = std::max((north - south) * 0.15, 0.0005);
        const double pad_lon = std::max((east - west) * 0.15, 0.0005);
        pending_fit_ = Box{{north + pad_lat, west - pad_lon}, {south - pad_lat, east + pad_lon}};
        apply_fit(*pending_fit_);
        return true;
    }
    return false;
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
        // One pixel more each way, because the outline is centred on the half pixel and covers 0
        // to w + 1.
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
        // Cost is in kilobytes, at least 1 so that tiny images still count against the limit. The
        // cache takes ownership, so the pointer must not be kept beyond this call: a later insert
        // may evict the image.
        label_images_.insert(marker, image, std::max<int>(1, image->sizeInBytes() / 1024));
        label = image;
    }
    // Whole pixels keep the text sharp when copied. With the tip at y 200 the pin's image starts
    // at 169 and the label ends at 168.
    const QPointF corner(std::round(at.x() - label->width() / 2.0),
                         std::round(at.y() - 32 - label->height()));
    const QRectF box(corner, QSizeF(label->size()));
    // A label that would cover one already drawn is left out: its pin still shows.
    for (const QRectF& drawn : drawn_labels_) {
        if (drawn.intersects(box)) {
            return;
        }
    }
    drawn_labels_.push_back(box);
    painter.drawImage(corner, *label);
}

void MapView::paint_badge(QPainter& painter, QPointF at, int count) {
    QImage* badge = badge_images_.object(count);
    if (badge == nullptr) {
        const QString text =
            count >= 10000 ? QStringLiteral("%1k").arg(count / 1000) : QString::number(count);
        const int radius = 13 + 3 * static_cast<int>(text.size());
        // The 4 extra pixels leave 2 on each side for the outline, half of which lies outside the
        // radius. "12k" gives radius 22 and an image 48 wide.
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

void MapView::paint_notice(QPainter& painter) {
    const QString text = offline_notice();
    if (text.isEmpty()) {
        return;
    }
    QFont bold = font();
    bold.setBold(true);
    painter.setFont(bold);
    const QFontMetrics metrics(bold);
    const int w = metrics.horizontalAdvance(text) + 24;
    const int h = metrics.height() + 12;
    const QRectF box((width() - w) / 2.0, 10, w, h);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x33, 0x33, 0x33, 225));
    painter.drawRoundedRect(box, 6, 6);
    painter.setPen(Qt::white);
    painter.drawText(box, Qt::AlignCenter, text);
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
