// The Atlas tab: a map of where the backed-up photos were taken. The top row holds the
// refresh button, the map style button and the status; the map fills the rest. Scans run on
// a thread of their own (run_atlas_scan) and post their progress and results back here.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/shell/window_relay.h"
#include "engine/atlas/clusters.h"
#include "engine/atlas/coordinate_cache.h"

class QDialog;
class QHBoxLayout;
class QLabel;
class QListWidget;
class QPushButton;
class QVBoxLayout;

namespace vostrel::engine {
class SettingsManager;
}

namespace vostrel::app {

class MapView;

inline const QString kRoadTilePath = QStringLiteral("/vt/lyrs=m&hl=en&x={x}&y={y}&z={z}&s=Ga");
inline const QString kSatelliteTilePath = QStringLiteral("/vt/lyrs=y&hl=en&x={x}&y={y}&z={z}&s=Ga");
inline constexpr int kAtlasMaxZoom = 22;

// The tile host of a `tile_server` value: "https://host[:port]" without a trailing slash; a
// bare host gets https. Nothing for any other scheme (tiles are only fetched over HTTPS).
std::optional<QString> tile_host(const QString& setting);

class AtlasPage : public QWidget {
    Q_OBJECT
  public:
    // Creates the report folder, builds the tab on the road map and, when a card is
    // registered, scans 2000 ms later.
    // Arms a one-shot timer (delay in ms); none: a QTimer on the page.
    using StartTimer = std::function<void(int, std::function<void()>)>;

    AtlasPage(QWidget* parent, engine::SettingsManager& settings, StartTimer start_timer = {});
    ~AtlasPage() override;

    void toggle_map_style();
    // Starts a scan. While one runs, a request waits and one more scan follows it.
    void load_atlas_markers();
    void _plot_markers(const engine::atlas::CoordinateCache& cache);

    bool is_satellite = false;
    QPushButton* btn_refresh = nullptr;
    QPushButton* btn_style = nullptr;
    QLabel* lbl_status = nullptr;
    MapView* map_widget = nullptr;

    QString status_color() const { return status_color_; }
    // The files of the clicked pin or cluster, with "Show in folder"; null until one is.
    QPointer<QDialog> files_dialog;
    QListWidget* files_list = nullptr;
    // The photo paths of each marker, in marker order.
    const std::vector<QStringList>& marker_files() const { return marker_files_; }
    void show_marker_files(const std::vector<std::size_t>& markers);
    void fit_all_photos();
    bool scanning() const { return scanning_; }

  signals:
    // A scan ended with its plot or its error report.
    void scan_finished();

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void set_status(const QString& text, const QString& color);
    void show_status_colour();
    QHBoxLayout* build_toolbar();
    QVBoxLayout* build_map();
    void use_tile_server();
    void schedule_first_scan(StartTimer start_timer);
    void show_source();
    void load_atlas_markers_thread();
    void scan_done();

    engine::SettingsManager& settings_;
    WindowRelay relay_{this};
    QString host_;
    QString status_color_;
    std::vector<QStringList> marker_files_;
    std::optional<engine::atlas::ViewFrame> frame_;
    std::thread scan_thread_;
    bool scanning_ = false;
    bool scan_again_ = false;
};

}  // namespace vostrel::app
