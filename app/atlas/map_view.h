// A slippy map: web-map tiles from a TileFetcher (tile database and tile server), markers
// with text labels, drag to pan, wheel and double-click to zoom, keyboard + and -.
//
// Finished tile images are kept in memory; a tile not in memory is drawn as a neutral grid
// (or from a coarser tile already in memory) until it arrives.
#pragma once

#include <QByteArray>
#include <QCache>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

#include "app/atlas/tile_fetcher.h"
#include "engine/atlas/map_tiles.h"

class QPushButton;
class QSslCertificate;

namespace vostrel::app {

// Positions and tiles in the engine's map geometry.
using engine::atlas::GeoPoint;
namespace tiles = engine::atlas::tiles;

struct MapMarker {
    GeoPoint position;
    QString text;
    int count = 1;  // photos it stands for, summed when markers are drawn as one badge
    tiles::WorldPoint world;
};

class MapView : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kMaxRequests = TileFetcher::kMaxRequests;
    // Markers closer than this on screen are drawn as one badge below kClusterBelowZoom.
    static constexpr int kClusterCell = 48;
    static constexpr int kClusterBelowZoom = 16;

    // corner_radius 0 draws square corners. The tile database is opened (or created) at once,
    // on the fetcher's thread.
    MapView(QWidget* parent, int corner_radius, const QString& database_path);
    ~MapView() override;

    // Only https addresses are fetched; any other template shows stored tiles only.
    void set_tile_server(const QString& address_template, int max_zoom);
    QString tile_server() const;
    void set_attribution(const QString& text);
    void set_user_agent(const QByteArray& user_agent);

    void delete_all_markers();
    void set_marker(GeoPoint position, const QString& text, int count = 1);
    const std::vector<MapMarker>& markers() const { return markers_; }

    void fit_bounding_box(GeoPoint top_left, GeoPoint bottom_right);
    void set_position(GeoPoint position);
    void set_zoom(int zoom);
    GeoPoint position() const;
    int zoom() const { return zoom_; }
    int max_zoom() const { return max_zoom_; }

    // Requests open or being stored; tiles waiting for a request or a lookup (TileFetcher).
    int requests_in_flight() const { return fetcher_->requests_in_flight(); }
    int requests_waiting() const { return fetcher_->requests_waiting(); }

    // Certificates trusted for the tile server besides the system's; verification stays on.
    void add_trusted_certificates(const QList<QSslCertificate>& certificates);

    // "Offline: showing stored tiles only", drawn over the map while no tile server is set or
    // it does not answer; empty while tiles arrive.
    QString offline_notice() const;

    // A pin or a badge as drawn: where on the view, and the markers it stands for.
    struct MarkerGroup {
        QPointF at;
        std::vector<std::size_t> members;
        int count = 0;
    };
    std::vector<MarkerGroup> marker_groups() const;
    // A click on the view: a badge zooms to fit its markers; a pin, or a badge that zooming
    // cannot split, is announced by markers_clicked. False when nothing was hit.
    bool click_at(QPointF pos);

    // The labels of the last paint, none overlapping another.
    const std::vector<QRectF>& drawn_labels() const { return drawn_labels_; }

    // The buttons over the map: zoom in, zoom out, and fit all photos (fit_all_requested).
    QPushButton* btn_zoom_in = nullptr;
    QPushButton* btn_zoom_out = nullptr;
    QPushButton* btn_fit_all = nullptr;

  signals:
    void fit_all_requested();
    void markers_clicked(const std::vector<std::size_t>& markers);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    struct Box {
        GeoPoint top_left;
        GeoPoint bottom_right;
    };

    quint64 key_of(tiles::TileId tile) const { return fetcher_->key_of(tile); }
    QPointF origin() const;  // world pixel at the view's top-left corner
    double scale() const { return tiles::world_pixels(zoom_); }
    std::vector<tiles::TileId> visible_tiles() const;
    void clamp_centre();
    void view_changed();
    void zoom_at(QPointF pos, int steps);
    void apply_fit(const Box& box);

    void update_tiles();
    void place_tile(quint64 key, const QImage& image);

    void paint_tiles(QPainter& painter, QPointF origin);
    void paint_markers(QPainter& painter, QPointF origin);
    void paint_pin(QPainter& painter, QPointF at, std::size_t marker);
    void paint_badge(QPainter& painter, QPointF at, int count);
    void paint_attribution(QPainter& painter);
    void paint_notice(QPainter& painter);
    void place_buttons();
    QRectF hit_rect(const MarkerGroup& group) const;

    int corner_radius_;
    QString attribution_;
    QCache<quint64, QImage> memory_;  // finished tiles, by the fetcher's keys
    // Made after memory_ and ended first, by the destructor: it asks whether a tile is held.
    std::unique_ptr<TileFetcher> fetcher_;

    int max_zoom_ = tiles::kMaxZoom;
    int zoom_ = 2;
    tiles::WorldPoint centre_{0.5, 0.5};
    std::optional<Box> pending_fit_;  // re-applied on resize until the user moves the map

    std::vector<MapMarker> markers_;
    QImage pin_;                                // drawn once; its tip at kPinTip
    QCache<int, QImage> badge_images_;          // by count
    QCache<std::size_t, QImage> label_images_;  // by marker
    std::vector<QRectF> drawn_labels_;          // labels of the paint in hand

    bool dragging_ = false;
    QPointF press_pos_;
    tiles::WorldPoint press_centre_;
    int wheel_rest_ = 0;
};

}  // namespace vostrel::app
