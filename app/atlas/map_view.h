// A slippy map: web-map tiles fetched over HTTPS and kept in a tile database, markers with
// text labels, drag to pan, wheel and double-click to zoom, keyboard + and -.
//
// Tiles come from an address template with {x}, {y} and {z}. At most kMaxRequests are asked
// for at once, nearest the centre first; a request for a tile that has left the view is
// dropped. Tiles stay in the database; one older than kRefreshAfter is shown and fetched anew.
// A tile that is neither in memory nor stored is drawn as a neutral grid (or from a coarser
// tile already in memory) until it arrives; failed requests are retried after kRetryAfter.
#pragma once

#include <QByteArray>
#include <QCache>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QSet>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/atlas/map_tiles.h"

class QFontMetrics;
class QNetworkAccessManager;
class QNetworkReply;
class QSslCertificate;

namespace vostrel::engine::atlas {
class TileCache;
}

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
    static constexpr int kMaxRequests = 4;
    static constexpr std::chrono::seconds kRefreshAfter{30 * 24 * 3600};
    static constexpr std::chrono::seconds kRetryAfter{30};
    // Markers closer than this on screen are drawn as one badge below kClusterBelowZoom.
    static constexpr int kClusterCell = 48;
    static constexpr int kClusterBelowZoom = 16;

    // corner_radius 0 draws square corners. The tile database is opened (or created) at once.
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

    int requests_in_flight() const { return static_cast<int>(in_flight_.size()); }
    int requests_waiting() const { return static_cast<int>(queue_.size()); }

    // Certificates trusted for the tile server besides the system's; verification stays on.
    void add_trusted_certificates(const QList<QSslCertificate>& certificates);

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

    quint64 key_of(tiles::TileId tile) const;
    QPointF origin() const;  // world pixel at the view's top-left corner
    double scale() const { return tiles::world_pixels(zoom_); }
    std::vector<tiles::TileId> visible_tiles() const;
    void clamp_centre();
    void view_changed();
    void zoom_at(QPointF pos, int steps);
    void apply_fit(const Box& box);

    void update_tiles();
    const QImage* tile_image(tiles::TileId tile);
    void start_requests();
    void on_reply(QNetworkReply* reply, quint64 key, tiles::TileId tile, int source);
    void drop_request(quint64 key);

    void paint_tiles(QPainter& painter, QPointF origin);
    void paint_markers(QPainter& painter, QPointF origin);
    void paint_pin(QPainter& painter, QPointF at, std::size_t marker);
    void paint_badge(QPainter& painter, QPointF at, int count);
    void paint_attribution(QPainter& painter);

    int corner_radius_;
    std::unique_ptr<engine::atlas::TileCache> cache_;
    QNetworkAccessManager* network_;
    QSslConfiguration ssl_;
    QByteArray user_agent_ = "Vostrel map view";
    QString attribution_;

    QStringList sources_;  // every template shown so far; keys carry the index
    int source_ = -1;
    bool fetching_ = false;
    int max_zoom_ = tiles::kMaxZoom;
    int zoom_ = 2;
    tiles::WorldPoint centre_{0.5, 0.5};
    std::optional<Box> pending_fit_;  // re-applied on resize until the user moves the map

    QCache<quint64, QImage> memory_;
    QSet<quint64> not_stored_;
    QSet<quint64> stale_;
    QHash<quint64, std::int64_t> failed_;  // key -> when, ms since the epoch
    std::vector<tiles::TileId> queue_;
    QHash<quint64, QNetworkReply*> in_flight_;
    QTimer retry_timer_;
    bool failure_logged_ = false;

    std::vector<MapMarker> markers_;
    QImage pin_;                                // drawn once; its tip at kPinTip
    QCache<int, QImage> badge_images_;          // by count
    QCache<std::size_t, QImage> label_images_;  // by marker

    bool dragging_ = false;
    QPointF press_pos_;
    tiles::WorldPoint press_centre_;
    int wheel_rest_ = 0;
};

}  // namespace vostrel::app
