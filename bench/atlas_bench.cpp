// Atlas window benchmarks (bench/atlas runs them):
//   vostrel-bench-atlas plot REPORTS ROUNDS        the Atlas page's plot of the cache (median ms)
//   vostrel-bench-atlas paint ROUNDS               frames of a 1600 x 1000 map, 10,000 markers
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/atlas/atlas_page.h"
#include "app/atlas/map_view.h"
#include "engine/atlas/clusters.h"
#include "engine/atlas/coordinate_cache.h"
#include "engine/atlas/map_tiles.h"
#include "engine/atlas/tile_cache.h"
#include "engine/settings_manager.h"
#include "platform/log.h"
#include "tools/local_tile_server.h"

namespace fs = std::filesystem;
using namespace vostrel;

namespace {

int usage() {
    std::fprintf(stderr, "usage: vostrel-bench-atlas plot REPORTS ROUNDS | paint ROUNDS\n");
    return 64;
}

// Takes a copy because sorting would reorder the caller's samples. An even count gives the upper
// of the two middle values, so four samples give the one at index 2; an empty list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Times the page plotting the whole cache, then build_clusters alone on the same cache, so that
// the clustering's share of the total can be read from the two medians.
int plot(const fs::path& reports, int rounds) {
    engine::SettingsManager settings_file(reports / "bench_settings.json");
    auto* settings = &settings_file;
    settings->set("tile_server", "none://");
    const engine::atlas::CoordinateCache cache =
        engine::atlas::CoordinateCache::load(reports / engine::atlas::kCoordinateCacheName);
    app::AtlasPage page(nullptr, *settings);
    page.resize(1600, 1000);
    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer timer;
        timer.start();
        // The page is reused, so from the second round on it has been plotted before.
        page._plot_markers(cache);
        // Dividing nanoseconds by 1e6 keeps the fraction: 2,500,000 ns is stored as 2.5 ms.
        ms.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::vector<double> clusters_ms;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer timer;
        timer.start();
        const engine::atlas::ClusterPlot clusters = engine::atlas::build_clusters(cache);
        clusters_ms.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::printf("entries %zu, markers %zu: median %.2f ms, best %.2f ms\n", cache.size(),
                page.map_widget->markers().size(), median(ms),
                *std::min_element(ms.begin(), ms.end()));
    std::printf("  of which the clusters alone: median %.2f ms\n", median(clusters_ms));
    return 0;
}

// Fills a temporary tile database, then renders a view with 10,000 markers into an image at two
// zoom levels and prints the frame times for each.
int paint(int rounds) {
    // The process id in the name keeps benchmarks that run at the same time from sharing a
    // database file.
    const QString db = QString::fromStdString(
        (fs::temp_directory_path() /
         ("vostrel-bench-map-" + std::to_string(QCoreApplication::applicationPid()) + ".db"))
            .string());
    // The same string is given to the cache as the tiles' source and to the view as its tile
    // server; the two have to stay in step.
    const QString source = QStringLiteral("https://127.0.0.1:1") + app::kRoadTilePath;
    const engine::atlas::GeoPoint centre{48.2, 16.37};
    {
        // Every tile of the views below is stored, as the server draws them.
        engine::atlas::TileCache cache(db.toStdString());
        // These zoom levels must match the timing loop further down, or the view is drawn at a
        // zoom with no tiles prepared.
        for (const int zoom : {10, 17}) {
            const engine::atlas::tiles::WorldPoint w = engine::atlas::tiles::project(centre);
            const int n = engine::atlas::tiles::tiles_per_side(zoom);
            // Scaling by the tiles per side and dropping the fraction gives the tile that holds
            // the centre: 0.5 with 1024 tiles a side is column 512.
            const int cx = static_cast<int>(w.x * n);
            const int cy = static_cast<int>(w.y * n);
            // Three rows and four columns on each side of the centre tile make 7 x 9 = 63 tiles
            // for each zoom level. A larger view would need a larger grid.
            for (int y = cy - 3; y <= cy + 3; ++y) {
                for (int x = cx - 4; x <= cx + 4; ++x) {
                    const QString path = QString::fromStdString(engine::atlas::tiles::tile_address(
                        app::kRoadTilePath.toStdString(), {zoom, x, y}));
                    const QByteArray png = tools::LocalTileServer::draw_tile(path);
                    // The string_view points into png's own bytes, so png has to live until the
                    // call returns.
                    cache.store(source.toStdString(), {zoom, x, y},
                                std::string_view(png.constData(), png.size()), 2000000000);
                }
            }
        }
    }
    app::MapView view(nullptr, 0, db);
    view.resize(1600, 1000);
    view.set_tile_server(source, 22);
    // The fixed seed repeats the same random sequence in each run, which keeps the marker
    // positions, and so the timings, comparable.
    std::mt19937 random(11);
    // 10,000 markers over the view at zoom 10 (about 5.5 x 2.2 degrees).
    std::uniform_real_distribution<double> lat(centre.lat - 1.1, centre.lat + 1.1);
    std::uniform_real_distribution<double> lon(centre.lon - 2.7, centre.lon + 2.7);
    for (int i = 0; i < 10000; ++i) {
        // The braces guarantee that the latitude is drawn before the longitude, so the sequence is
        // used in a fixed order.
        view.set_marker({lat(random), lon(random)}, QStringLiteral("IMG_%1.jpg").arg(i));
    }
    view.set_position(centre);
    view.show();
    QImage frame(1600, 1000, QImage::Format_ARGB32_Premultiplied);
    for (const int zoom : {10, 17}) {
        view.set_zoom(zoom);
        // Handles events already waiting after the zoom change, outside the timed part.
        QApplication::processEvents();
        std::vector<double> ms;
        // The extra round makes up for the first frame, which is not counted: rounds of 20 draws
        // 21 frames and keeps 20 times.
        for (int r = 0; r < rounds + 1; ++r) {
            QElapsedTimer timer;
            timer.start();
            // render() paints into the image before it returns, so the timer covers the painting
            // itself and no wait for a screen.
            view.render(&frame);
            if (r > 0) {  // the first frame decodes the tiles
                ms.push_back(timer.nsecsElapsed() / 1e6);
            }
        }
        std::printf("zoom %d, 10000 markers, 1600 x 1000: median %.2f ms, best %.2f ms a frame\n",
                    zoom, median(ms), *std::min_element(ms.begin(), ms.end()));
    }
    fs::remove(db.toStdString());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string command = argv[1];
    // Must happen before QApplication is constructed, since that is when Qt picks its platform
    // plugin. The offscreen plugin needs no display, and a value already set in the environment is
    // kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    log::set_level(log::Level::Warning);
    // argc counts the program name and the command too: plot with its two arguments makes 4, paint
    // with one makes 3. Any other combination falls through to the usage text.
    if (command == "plot" && argc == 4) {
        return plot(argv[2], std::atoi(argv[3]));
    }
    if (command == "paint" && argc == 3) {
        return paint(std::atoi(argv[2]));
    }
    return usage();
}
