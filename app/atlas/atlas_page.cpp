#include "app/atlas/atlas_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <mutex>
#include <system_error>

#include "app/atlas/map_view.h"
#include "app/shell/main_window.h"
#include "app/theme/theme.h"
#include "app/widgets/canvas_items.h"
#include "engine/atlas/clusters.h"
#include "engine/atlas/scan.h"
#include "engine/settings_keys.h"
#include "engine/settings_manager.h"
#include "engine/transfer_report.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::app {

using engine::atlas::Cluster;
using engine::atlas::ClusterPlot;
using engine::atlas::CoordinateCache;
using engine::atlas::ScanCallbacks;
using engine::atlas::ViewFrame;

using engine::Json;

std::optional<QString> tile_host(const QString& setting) {
    QString text = setting.trimmed();
    while (text.endsWith(QLatin1Char('/'))) {
        text.chop(1);
    }
    if (!text.contains(QLatin1String("://"))) {
        text.prepend(QLatin1String("https://"));
    }
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
        !url.path().isEmpty() || url.hasQuery() || !url.userInfo().isEmpty()) {
        return std::nullopt;
    }
    return text;
}

namespace {

QString attribution_for(const QString& host) {
    const QString name = QUrl(host).host();
    if (name == QLatin1String("google.com") || name.endsWith(QLatin1String(".google.com"))) {
        return QStringLiteral("Map data \u00a9 Google");
    }
    return QStringLiteral("Map tiles: %1").arg(name);
}

}  // namespace

AtlasPage::AtlasPage(QWidget* parent, engine::SettingsManager& settings, StartTimer start_timer)
    : QWidget(parent), settings_(settings) {
    setObjectName(QStringLiteral("atlas_page"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* top = new QHBoxLayout;
    top->setContentsMargins(10, 10, 10, 5);
    top->setSpacing(0);
    btn_refresh = new QPushButton(QStringLiteral("Refresh Map (Scan Photos)"), this);
    btn_refresh->setObjectName(QStringLiteral("btn_refresh_atlas"));
    set_button_style(btn_refresh, kActionButton);
    connect(btn_refresh, &QPushButton::clicked, this, [this] { load_atlas_markers(); });
    top->addWidget(btn_refresh);
    top->addSpacing(10);
    btn_style = new QPushButton(QStringLiteral("Satellite View"), this);
    btn_style->setObjectName(QStringLiteral("btn_map_style"));
    connect(btn_style, &QPushButton::clicked, this, [this] { toggle_map_style(); });
    top->addWidget(btn_style);
    top->addSpacing(20);
    lbl_status = new QLabel(this);
    lbl_status->setObjectName(QStringLiteral("lbl_atlas_status"));
    top->addWidget(lbl_status);
    top->addSpacing(10);
    top->addStretch(1);
    layout->addLayout(top);

    // The report folder holds the tile database; it exists before the map is made.
    const std::filesystem::path reports = engine::resolve_report_directory(settings_);
    std::error_code ec;
    std::filesystem::create_directories(reports, ec);
    const QString db = QString::fromStdString(platform::path_to_utf8(reports / "map_cache.db"));

    auto* map_box = new QVBoxLayout;
    map_box->setContentsMargins(5, 5, 5, 5);
    map_widget = new MapView(this, 0, db);
    map_widget->setObjectName(QStringLiteral("map_widget"));
    map_widget->set_user_agent("Vostrel/" + VostrelGUI::VERSION.toUtf8() +
                               " (desktop photo backup; map tiles)");
    map_box->addWidget(map_widget, 1);
    layout->addLayout(map_box, 1);

    const QString server_text = QString::fromStdString(settings_.get(engine::keys::tile_server));
    if (const auto host = tile_host(server_text)) {
        host_ = *host;
        map_widget->set_attribution(attribution_for(host_));
    } else {
        log::error("Tile server must be an HTTPS address: " +
                   log::escape(server_text.toStdString()));
    }
    show_source();

    const Json drives = settings_.get(engine::keys::target_drives);
    if (drives.is_object() && !drives.empty()) {
        // The page is the timer's context: a scan never starts on a page that is gone.
        QPointer<AtlasPage> self(this);
        auto scan = [self] {
            if (self) {
                self->load_atlas_markers();
            }
        };
        if (start_timer) {
            start_timer(2000, scan);
        } else {
            QTimer::singleShot(2000, this, scan);
        }
    }
}

AtlasPage::~AtlasPage() {
    relay_.detach();
    // In the program the process ends before this runs; tests let their scans finish.
    if (scan_thread_.joinable()) {
        scan_thread_.join();
    }
}

void AtlasPage::set_status(const QString& text, const QString& color) {
    lbl_status->setText(text);
    status_color_ = color;
    lbl_status->setStyleSheet(QStringLiteral("color: %1;").arg(parse_color(color).name()));
}

void AtlasPage::show_source() {
    map_widget->set_tile_server(host_ + (is_satellite ? kSatelliteTilePath : kRoadTilePath),
                                kAtlasMaxZoom);
}

void AtlasPage::toggle_map_style() {
    is_satellite = !is_satellite;
    btn_style->setText(is_satellite ? QStringLiteral("Standard View")
                                    : QStringLiteral("Satellite View"));
    show_source();
}

void AtlasPage::load_atlas_markers() {
    if (scanning_) {
        scan_again_ = true;
        return;
    }
    scanning_ = true;
    btn_refresh->setEnabled(false);
    set_status(QStringLiteral("Scanning for photos..."), QStringLiteral("blue"));
    if (scan_thread_.joinable()) {
        scan_thread_.join();  // the last scan has posted its end and is leaving
    }
    scan_thread_ = std::thread([this] { load_atlas_markers_thread(); });
}

// On the scan's thread: touches no widget, only posts.
void AtlasPage::load_atlas_markers_thread() {
    ScanCallbacks callbacks;
    const PostToWindow post = relay_.poster();
    callbacks.progress = [post, page = this](std::size_t count) {
        post([page, count] {
            page->set_status(QStringLiteral("Scanned %1 photos...").arg(count),
                             page->status_color_);
        });
    };
    callbacks.plot = [post, page = this](CoordinateCache cache) {
        auto shared = std::make_shared<CoordinateCache>(std::move(cache));
        post([page, shared] {
            page->_plot_markers(*shared);
            page->scan_done();
        });
    };
    callbacks.failed = [post, page = this] {
        post([page] {
            page->set_status(QStringLiteral("Error loading Atlas"), QStringLiteral("red"));
            page->btn_refresh->setEnabled(true);
            page->scan_done();
        });
    };
    engine::atlas::run_atlas_scan(settings_, callbacks);
}

void AtlasPage::scan_done() {
    scanning_ = false;
    emit scan_finished();
    if (scan_again_) {
        scan_again_ = false;
        load_atlas_markers();
    }
}

void AtlasPage::_plot_markers(const CoordinateCache& cache) {
    map_widget->delete_all_markers();
    const ClusterPlot plot = engine::atlas::build_clusters(cache);
    for (const Cluster& cluster : plot.clusters) {
        map_widget->set_marker(cluster.position,
                               QString::fromStdString(engine::atlas::cluster_label(cluster)),
                               static_cast<int>(cluster.files.size()));
    }
    const ViewFrame frame = engine::atlas::frame_for(plot.clusters);
    if (frame.kind == ViewFrame::Kind::Box) {
        map_widget->fit_bounding_box(frame.top_left, frame.bottom_right);
    } else if (frame.kind == ViewFrame::Kind::Centre) {
        map_widget->set_position(frame.top_left);
        map_widget->set_zoom(15);
    }
    set_status(QStringLiteral("Plotted %1 marker clusters (%2 photos).")
                   .arg(plot.clusters.size())
                   .arg(plot.photos),
               QStringLiteral("green"));
    btn_refresh->setEnabled(true);
    log::info("Atlas map refreshed.");
}

}  // namespace vostrel::app
