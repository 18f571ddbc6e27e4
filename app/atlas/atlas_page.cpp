/*
 * Builds the map tab and drives the scans that fill it. The constructor lays out the toolbar and
 * the map, picks the tile source and arms a first scan. A scan runs on scan_thread_ and posts
 * closures through relay_; these update the status, replace the markers and end in scan_done,
 * which starts one more scan if a request came in meanwhile. Markers and marker_files_ share one
 * numbering, so a click on the map leads back to the photo paths.
 */
#include "app/atlas/atlas_page.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <mutex>
#include <system_error>

#include "app/atlas/map_view.h"
#include "app/shell/dialog_hooks.h"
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
    // Trailing slashes go before the path check below, so "host/" passes while "host/tiles" is
    // refused for its path.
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
    // The leading dot in the suffix matters: "maps.google.com" matches, "notgoogle.com" does not.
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
    layout->addLayout(build_toolbar());
    layout->addLayout(build_map(), 1);
    // The order counts from here: use_tile_server needs map_widget, and show_source needs the
    // host_ it sets.
    use_tile_server();
    show_source();
    schedule_first_scan(std::move(start_timer));
}

QHBoxLayout* AtlasPage::build_toolbar() {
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
    // A long status wraps rather than widening the window past a small screen.
    lbl_status->setWordWrap(true);
    lbl_status->setMinimumWidth(120);
    top->addWidget(lbl_status, 1);
    top->addSpacing(10);
    top->addStretch(1);
    return top;
}

QVBoxLayout* AtlasPage::build_map() {
    // The report folder holds the tile database; it exists before the map is made.
    const std::filesystem::path reports = engine::resolve_report_directory(settings_);
    std::error_code ec;
    // The error_code form does not throw, so a folder that cannot be made does not stop the page
    // from being built.
    std::filesystem::create_directories(reports, ec);
    const QString db = QString::fromStdString(platform::path_to_utf8(reports / "map_cache.db"));

    auto* map_box = new QVBoxLayout;
    map_box->setContentsMargins(5, 5, 5, 5);
    map_widget = new MapView(this, 0, db);
    map_widget->setObjectName(QStringLiteral("map_widget"));
    map_widget->set_user_agent("Vostrel/" + VostrelGUI::VERSION.toUtf8() +
                               " (desktop photo backup; map tiles)");
    map_box->addWidget(map_widget, 1);
    connect(map_widget, &MapView::fit_all_requested, this, [this] { fit_all_photos(); });
    connect(map_widget, &MapView::markers_clicked, this,
            [this](const std::vector<std::size_t>& markers) { show_marker_files(markers); });
    return map_box;
}

void AtlasPage::use_tile_server() {
    const QString server_text = QString::fromStdString(settings_.get(engine::keys::tile_server));
    if (const auto host = tile_host(server_text)) {
        // host_ is set only for an accepted address. show_source appends the tile path to it,
        // which is why it must have no trailing slash.
        host_ = *host;
        map_widget->set_attribution(attribution_for(host_));
    } else {
        log::error("Tile server must be an HTTPS address: " +
                   log::escape(server_text.toStdString()));
    }
}

// With cards registered, the photos are scanned two seconds after start.
void AtlasPage::schedule_first_scan(StartTimer start_timer) {
    const Json drives = settings_.get(engine::keys::target_drives);
    if (!drives.is_object() || drives.empty()) {
        return;
    }
    // The page is the timer's context: a scan never starts on a page that is gone.
    QPointer<AtlasPage> self(this);
    // A start_timer passed in gets no context object, so the QPointer does that job and turns a
    // late call into a no-op.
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

AtlasPage::~AtlasPage() {
    // The scan thread uses this page's settings_ and relay_, so it has to end before the members
    // are destroyed. Destroying a std::thread that is still joinable would also terminate the
    // process.
    relay_.detach();
    // In the program the process ends before this runs; tests let their scans finish.
    if (scan_thread_.joinable()) {
        scan_thread_.join();
    }
}

void AtlasPage::set_status(const QString& text, const QString& color) {
    lbl_status->setText(text);
    // Keeps the colour word, not the shade, so that a theme change can work out the shade again.
    status_color_ = color;
    show_status_colour();
}

// The status's colour word in the current theme's shade of it, readable on its background.
void AtlasPage::show_status_colour() {
    const ThemePalette& pal = theme_palette(AppTheme::instance().current());
    const bool dark = pal.name == QLatin1String("dark");
    QString shade = status_color_;
    if (status_color_ == QLatin1String("green")) {
        shade = pal.status_monitoring;
    } else if (status_color_ == QLatin1String("blue")) {
        shade = pal.update_link_fg;
    } else if (status_color_ == QLatin1String("red")) {
        shade = dark ? QStringLiteral("#ff6b6b") : QStringLiteral("#c62828");
    }
    // Words without a mapping above go to parse_color as they are; an empty one removes the style
    // sheet and gives the label its default colour back.
    if (shade.isEmpty()) {
        lbl_status->setStyleSheet({});
        return;
    }
    lbl_status->setStyleSheet(QStringLiteral("color: %1;").arg(parse_color(shade).name()));
}

void AtlasPage::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Restyling the label sends these events to the label, not to the page, so this does not call
    // itself again.
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::PaletteChange) {
        show_status_colour();
    }
}

void AtlasPage::show_source() {
    map_widget->set_tile_server(host_ + (is_satellite ? kSatelliteTilePath : kRoadTilePath),
                                kAtlasMaxZoom);
}

void AtlasPage::toggle_map_style() {
    is_satellite = !is_satellite;
    // The button names the view that the next click leads to, not the one on display.
    btn_style->setText(is_satellite ? QStringLiteral("Standard View")
                                    : QStringLiteral("Satellite View"));
    show_source();
}

void AtlasPage::load_atlas_markers() {
    // Several requests during one scan merge into a single flag, so three of them still cause one
    // extra scan.
    if (scanning_) {
        scan_again_ = true;
        return;
    }
    scanning_ = true;
    btn_refresh->setEnabled(false);
    set_status(QStringLiteral("Scanning for photos..."), QStringLiteral("blue"));
    // scanning_ can be false while the old thread is still returning from its last post. It must
    // be joined first, since assigning to a joinable std::thread terminates the process.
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
        // The colour is read when the closure runs, so progress changes the text and keeps the
        // colour then in force.
        post([page, count] {
            page->set_status(QStringLiteral("Scanned %1 photos...").arg(count),
                             page->status_color_);
        });
    };
    callbacks.plot = [post, page = this](CoordinateCache cache) {
        // Sharing the cache means that copying the closure copies a pointer, not every entry.
        auto shared = std::make_shared<CoordinateCache>(std::move(cache));
        post([page, shared] {
            // Plotting comes before scan_done. The other way round, a follow-up scan would start
            // first, and the plot would then overwrite its status and enable the refresh button
            // while it runs.
            page->_plot_markers(*shared);
            page->scan_done();
        });
    };
    callbacks.failed = [post, page = this] {
        post([page] {
            // A failed scan leaves the earlier markers, file lists and frame in place.
            page->set_status(QStringLiteral("Error loading Atlas"), QStringLiteral("red"));
            page->btn_refresh->setEnabled(true);
            page->scan_done();
        });
    };
    engine::atlas::run_atlas_scan(settings_, callbacks);
}

void AtlasPage::scan_done() {
    // Cleared before the signal, so a slot that reacts to scan_finished sees scanning() as false
    // and may ask for a new scan.
    scanning_ = false;
    emit scan_finished();
    if (scan_again_) {
        // Cleared before the restart; left set, it would make every scan trigger another.
        scan_again_ = false;
        load_atlas_markers();
    }
}

void AtlasPage::_plot_markers(const CoordinateCache& cache) {
    // Markers and file lists are emptied together and refilled in the same loop, because the index
    // of a marker is also its index in marker_files_.
    map_widget->delete_all_markers();
    marker_files_.clear();
    const ClusterPlot plot = engine::atlas::build_clusters(cache);
    for (const Cluster& cluster : plot.clusters) {
        map_widget->set_marker(cluster.position,
                               QString::fromStdString(engine::atlas::cluster_label(cluster)),
                               static_cast<int>(cluster.files.size()));
        QStringList paths;
        for (std::string_view p : cluster.paths) {
            // The paths arrive as string views; copying them into QStrings lets marker_files_
            // outlive the cache passed in.
            paths << QString::fromUtf8(p.data(), static_cast<qsizetype>(p.size()));
        }
        marker_files_.push_back(std::move(paths));
    }
    // frame_ must be replaced before fit_all_photos, which reads it here and again whenever the
    // map asks to fit.
    frame_ = engine::atlas::frame_for(plot.clusters);
    fit_all_photos();
    set_status(QStringLiteral("Plotted %1 marker clusters (%2 photos).")
                   .arg(plot.clusters.size())
                   .arg(plot.photos),
               QStringLiteral("green"));
    btn_refresh->setEnabled(true);
    log::info("Atlas map refreshed.");
}

void AtlasPage::fit_all_photos() {
    // There is no frame until the first plot, so an earlier request to fit does nothing.
    if (!frame_) {
        return;
    }
    if (frame_->kind == ViewFrame::Kind::Box) {
        map_widget->fit_bounding_box(frame_->top_left, frame_->bottom_right);
    } else if (frame_->kind == ViewFrame::Kind::Centre) {
        // For the Centre kind, top_left holds the centre itself. A single place has no extent to
        // fit, hence the fixed zoom.
        map_widget->set_position(frame_->top_left);
        map_widget->set_zoom(15);
    }
}

void AtlasPage::show_marker_files(const std::vector<std::size_t>& markers) {
    // The dialog is built on the first click and reused. Closing it merely hides it, since
    // delete-on-close is not set.
    if (files_dialog == nullptr) {
        files_dialog = new QDialog(this);
        files_dialog->setWindowTitle(QStringLiteral("Photos Here"));
        files_dialog->resize(560, 360);
        auto* col = new QVBoxLayout(files_dialog);
        files_list = new QListWidget(files_dialog);
        col->addWidget(files_list, 1);
        auto* buttons = new QDialogButtonBox(files_dialog);
        auto* show =
            buttons->addButton(QStringLiteral("Show in folder"), QDialogButtonBox::ActionRole);
        show->setObjectName(QStringLiteral("btn_show_in_folder"));
        buttons->addButton(QDialogButtonBox::Close);
        col->addWidget(buttons);
        connect(buttons, &QDialogButtonBox::rejected, files_dialog, &QDialog::close);
        connect(show, &QPushButton::clicked, this, [this] {
            QListWidgetItem* item = files_list->currentItem();
            // Without a current row the first one is taken; with an empty list the button does
            // nothing.
            if (item == nullptr && files_list->count() > 0) {
                item = files_list->item(0);
            }
            if (item == nullptr) {
                return;
            }
            // The row's text is the full path, so the folder can be derived from it without a
            // second lookup.
            const auto folder = platform::path_from_utf8(item->text().toStdString()).parent_path();
            if (const auto reason = platform::open_file_or_folder(platform::path_to_utf8(folder))) {
                DialogHooks::standard().message(
                    files_dialog, BoxKind::Error, QStringLiteral("Error"),
                    QStringLiteral("Could not open %1: %2")
                        .arg(QString::fromStdString(platform::path_to_utf8(folder)),
                             QString::fromStdString(*reason)));
            }
        });
        AppTheme::instance().add_window(files_dialog);
    }
    files_list->clear();
    for (std::size_t m : markers) {
        // Indices outside the current marker_files_ are skipped. Several markers clicked together
        // have their files joined in one list.
        if (m < marker_files_.size()) {
            files_list->addItems(marker_files_[m]);
        }
    }
    if (files_list->count() > 0) {
        files_list->setCurrentRow(0);
    }
    // The dialog is not modal, so it may already be open behind the window; raise brings it to the
    // front.
    files_dialog->show();
    files_dialog->raise();
}

}  // namespace vostrel::app
