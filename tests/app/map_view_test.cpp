// The map view against a tile server on the loopback address.
#include <sqlite3.h>

#include <QFile>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <cmath>
#include <memory>
#include <set>
#include <tuple>

#include "app/atlas/map_view.h"
#include "engine/atlas/map_tiles.h"
#include "engine/atlas/tile_cache.h"
#include "platform/log.h"
#include "tests/app/event_loop_watchdog.h"
#include "tests/app/hostile_map_caches.h"
#include "tools/local_tile_server.h"

using namespace vostrel;
using app::GeoPoint;
using app::MapView;
using app::tiles::TileId;
using tools::LocalTileServer;

namespace {

// A template holds only the path, and make_view puts the server's scheme, host and port in front
// of it. The placeholders {x}, {y} and {z} are filled in per tile. The two templates differ only
// in lyrs, so one tile has two addresses and two separate places in the tile cache.
const QString kRoad = QStringLiteral("/vt/lyrs=m&hl=en&x={x}&y={y}&z={z}&s=Ga");
const QString kSatellite = QStringLiteral("/vt/lyrs=y&hl=en&x={x}&y={y}&z={z}&s=Ga");
const QColor kGround(0xdd, 0xdd, 0xdd);

// Fills the template in with the app's own tile_address, so the result can be compared with the
// paths the server recorded. A template without a host gives a path without one.
QString tile_path(const QString& path_template, TileId t) {
    return QString::fromStdString(app::tiles::tile_address(path_template.toStdString(), t));
}

// Draws the picture the server sends for this path and decodes it, without any network traffic.
// The pixel comparisons rely on draw_tile giving the same picture for the same path each time.
QImage served(const QString& path_template, TileId t) {
    return QImage::fromData(LocalTileServer::draw_tile(tile_path(path_template, t)));
}

// Reads the tiles back out of the recorded paths as (zoom, x, y), the member order of TileId. The
// set drops repeats and order, so tests that care how often the server was asked must count
// requests() instead.
std::set<std::tuple<int, int, int>> requested_tiles(const LocalTileServer& server) {
    static const QRegularExpression pattern(QStringLiteral("x=(\\d+)&y=(\\d+)&z=(\\d+)"));
    std::set<std::tuple<int, int, int>> out;
    for (const QString& path : server.requests()) {
        const auto m = pattern.match(path);
        // The address has x, y, z but the tuple has z, x, y, hence group 3 first: "x=1&y=2&z=2"
        // becomes {2, 1, 2}. A path that does not match would yield {0, 0, 0}, because toInt() of
        // an empty capture is 0.
        out.insert({m.captured(3).toInt(), m.captured(1).toInt(), m.captured(2).toInt()});
    }
    return out;
}

// A view on a server, shown, of the given size.
std::unique_ptr<MapView> make_view(const QString& db, const LocalTileServer* server,
                                   const QString& host, QSize size, int zoom) {
    auto view = std::make_unique<MapView>(nullptr, 0, db);
    if (server != nullptr) {
        // With a null server no certificate is added, which suits tests without a server and is
        // what the untrusted certificate test depends on.
        view->add_trusted_certificates({server->certificate()});
    }
    view->resize(size);
    // The 22 is the deepest zoom of this source and set_zoom is held to it, so the source is set
    // before the zoom.
    view->set_tile_server(host + kRoad, 22);
    view->set_zoom(zoom);
    // Latitude 0, longitude 0 is the exact middle of the square world map. The tile ranges worked
    // out in the tests start from there: at zoom 2 the centre is pixel (512, 512), the corner
    // where four tiles meet.
    view->set_position({0, 0});
    view->show();
    return view;
}

// True once no request is open and none is queued. It does not say that a tile arrived, since
// failed requests end here too, so tests with a server also check how many requests it received.
bool idle(const MapView& view) {
    return view.requests_in_flight() == 0 && view.requests_waiting() == 0;
}

// Counts messages, not occurrences: a message holding the text twice adds one. Tests use it where
// a warning must appear exactly once, which logs.contains() could not show.
int count_containing(const log::Capture& logs, const std::string& text) {
    int n = 0;
    for (const auto& m : logs.messages()) {
        n += m.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

}  // namespace

// Qt Test runs each private slot as a test case, in the order declared. The cases share no files:
// each makes its own temporary directory, and declares it before the views and caches that use it,
// so that those close their database before the directory is removed.
class MapViewTest : public QObject {
    Q_OBJECT

  private slots:
    // Qt Test recognises this name and runs the slot once before all the test cases.
    void initTestCase();
    void tiles_are_fetched_stored_and_shown_offline();
    void satellite_tiles_are_a_source_of_their_own();
    void bad_answers_leave_the_grid();
    void few_requests_at_once_and_gone_tiles_dropped();
    void an_untrusted_certificate_is_refused();
    void drag_wheel_double_click_and_keys();
    void markers_pins_badges_fit_and_centre();
    void damaged_tile_database_leaves_the_view_working();
    void buttons_zoom_and_ask_to_fit_all();
    void badge_click_zooms_to_fit_and_pin_click_lists();
    void labels_that_would_overlap_are_left_out();
    void offline_notice_while_no_tile_arrives();
    void hostile_tile_database_never_stalls_the_view();
    void oversized_tiles_are_refused_before_decoding();
    void redirects_stay_on_the_tile_host();
    void hostile_tile_databases_while_tiles_load();
    void a_tile_database_locked_by_another_writer();
    void destroyed_while_lookups_are_under_way();
};

// A first view, so that the process's one-time start-up (the TLS backend with the system's
// certificates, fonts) is not counted as a stall by the first case that watches the window.
void MapViewTest::initTestCase() {
    QTemporaryDir dir;
    // The returned view is not kept, so it is destroyed at the end of this statement, while dir
    // still exists.
    make_view(dir.filePath(QStringLiteral("map_cache.db")), nullptr,
              QStringLiteral("https://127.0.0.1:1"), {256, 256}, 2);
}

// Follows tiles from the server to the screen and into the database, then opens a second view on
// the same database with the server gone. What that view shows can only have come from the file.
void MapViewTest::tiles_are_fetched_stored_and_shown_offline() {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("map_cache.db"));
    // Held by pointer so that it can be destroyed halfway through the test. The host string is
    // copied out below because it is still needed as the cache key afterwards.
    auto server = std::make_unique<LocalTileServer>();
    QVERIFY(server->start());
    const QString host = server->host();
    {
        // Zoom 2 is 1024 pixels wide: a 512 x 512 view on the middle shows tiles 1..2 x 1..2.
        auto view = make_view(db, server.get(), host, {512, 512}, 2);
        // The wait has to keep the event loop turning, because the server answers on this same
        // thread. The request count guards against an idle view that never asked for anything.
        QTRY_VERIFY(server->requests().size() >= 4 && idle(*view));
        QCOMPARE(requested_tiles(*server),
                 (std::set<std::tuple<int, int, int>>{{2, 1, 1}, {2, 2, 1}, {2, 1, 2}, {2, 2, 2}}));
        QVERIFY(server->requests().contains(tile_path(kRoad, {2, 1, 2})));
        QVERIFY(server->user_agent().startsWith("Vostrel"));
        QVERIFY(server->most_open() <= MapView::kMaxRequests);
        const QImage shot = view->grab().toImage();
        QCOMPARE(shot.pixel(10, 10), served(kRoad, {2, 1, 1}).pixel(10, 10));
        // Screen column 456 is 200 pixels into the second tile and row 346 is 90 pixels into it,
        // so the sample lands in tile (2, 2) at (200, 90). Together with the sample above it shows
        // that tiles are placed correctly and not only loaded.
        QCOMPARE(shot.pixel(256 + 200, 256 + 90), served(kRoad, {2, 2, 2}).pixel(200, 90));
    }
    {
        engine::atlas::TileCache cache(db.toStdString());
        // The cache key is the whole template with its placeholders still in it, plus the tile,
        // and not the finished address. The view above is already destroyed here, so its database
        // has been closed.
        const auto stored = cache.find((host + kRoad).toStdString(), {2, 2, 1});
        QVERIFY(stored.has_value());
        QCOMPARE(QByteArray::fromStdString(stored->data),
                 LocalTileServer::draw_tile(tile_path(kRoad, {2, 2, 1})));
        // Column 0 lies outside the 512 pixel view, so it was never fetched and must not be
        // stored.
        QVERIFY(!cache.find((host + kRoad).toStdString(), {2, 0, 1}).has_value());
    }
    server.reset();  // offline from here on

    // 1024 x 512 shows tiles 0..3 x 1..2: the middle four are stored, the others grey.
    log::Capture logs;
    auto view = make_view(db, nullptr, host, {1024, 512}, 2);
    QTRY_VERIFY(idle(*view));
    QApplication::processEvents();
    const QImage shot = view->grab().toImage();
    QCOMPARE(shot.pixel(256 + 10, 10), served(kRoad, {2, 1, 1}).pixel(10, 10));
    QCOMPARE(shot.pixel(512 + 100, 256 + 100), served(kRoad, {2, 2, 2}).pixel(100, 100));
    // The three points lie in tiles (0, 1), (3, 2) and (0, 2) of zoom 2, none of which the first
    // view showed. Without a stored tile the plain ground colour remains.
    for (const QPoint p : {QPoint(100, 100), QPoint(768 + 100, 256 + 100), QPoint(200, 300)}) {
        QCOMPARE(QColor(shot.pixel(p)), kGround);
    }
    // Destroying the server closed its port, so requests for the outer tiles are refused at once
    // and do not run into a timeout.
    QTRY_VERIFY(logs.contains("Map tiles unavailable: Connection refused"));
}

// Switches one view between two templates and counts requests: four for the road map, four more
// for the satellite map, and none on the way back.
void MapViewTest::satellite_tiles_are_a_source_of_their_own() {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("map_cache.db"));
    LocalTileServer server;
    QVERIFY(server.start());
    auto view = make_view(db, &server, server.host(), {512, 512}, 2);
    QTRY_VERIFY(server.requests().size() >= 4 && idle(*view));
    view->set_tile_server(server.host() + kSatellite, 22);
    QTRY_VERIFY(server.requests().size() >= 8 && idle(*view));
    QVERIFY(server.requests().contains(tile_path(kSatellite, {2, 1, 1})));
    QCOMPARE(view->grab().toImage().pixel(10, 10), served(kSatellite, {2, 1, 1}).pixel(10, 10));

    // Back on the road map: from memory, nothing asked again.
    view->set_tile_server(server.host() + kRoad, 22);
    // Gives a request started by the switch the chance to go out. Without this the count below
    // could be 8 merely because nothing had run yet.
    QApplication::processEvents();
    QCOMPARE(server.requests().size(), 8);
    QCOMPARE(view->grab().toImage().pixel(10, 10), served(kRoad, {2, 1, 1}).pixel(10, 10));
}

// Runs the same check for three kinds of useless answer. Each must leave the ground colour on
// screen, nothing in the database, and no immediate second attempt.
void MapViewTest::bad_answers_leave_the_grid() {
    const std::pair<const char*, LocalTileServer::Mode> modes[] = {
        {"404", LocalTileServer::Mode::NotFound},
        {"500", LocalTileServer::Mode::ServerError},
        {"garbage", LocalTileServer::Mode::Garbage},
    };
    for (const auto& [name, mode] : modes) {
        // A new directory and server for each mode, so that neither stored tiles nor request
        // counts carry over from the mode before.
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("map_cache.db"));
        LocalTileServer server;
        QVERIFY(server.start());
        server.set_mode(mode);
        auto view = make_view(db, &server, server.host(), {512, 512}, 2);
        QTRY_VERIFY2(server.requests().size() >= 4 && idle(*view), name);
        QCOMPARE(QColor(view->grab().toImage().pixel(100, 100)), kGround);
        engine::atlas::TileCache cache(db.toStdString());
        QVERIFY2(!cache.find((server.host() + kRoad).toStdString(), {2, 1, 1}), name);
        // Failed tiles wait before they are asked for again.
        const auto asked = server.requests().size();
        // Setting the zoom it already has changes nothing on the map but gives the view an
        // occasion to ask again. The count must stay the same, or a failing server would be asked
        // again with each such call.
        view->set_zoom(2);
        QApplication::processEvents();
        QCOMPARE(server.requests().size(), asked);
    }
}

// The server holds its answers back, which freezes the view with all its request slots taken.
// Moving the map then has to free those slots for the new place, and the abandoned tiles must not
// turn up in the database.
void MapViewTest::few_requests_at_once_and_gone_tiles_dropped() {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("map_cache.db"));
    LocalTileServer server;
    QVERIFY(server.start());
    server.set_mode(LocalTileServer::Mode::Hold);
    // Zoom 6 is 64 tiles wide. 1024 x 768 pixels around the middle touch columns 30..33 and rows
    // 30..33, 16 tiles in all, which is more than may be asked for at once and leaves some
    // waiting.
    auto view = make_view(db, &server, server.host(), {1024, 768}, 6);
    QTRY_COMPARE(server.open_now(), MapView::kMaxRequests);
    QTRY_COMPARE(server.requests().size(), MapView::kMaxRequests);
    QCOMPARE(view->requests_in_flight(), MapView::kMaxRequests);
    QVERIFY(view->requests_waiting() > 0);
    // Taken before the map moves, so it holds exactly the tiles that are about to be dropped.
    const auto first = requested_tiles(server);

    // Latitude 60, longitude 100 falls near column 49, row 18 of zoom 6, so no tile of the first
    // place is still in view.
    view->set_position({60, 100});  // far from every tile asked for
    // The server's list only grows: one full set of requests from the first place plus one from
    // the second. The second set could not start while the first held the slots, as no answer has
    // been sent yet.
    QTRY_COMPARE(server.requests().size(), 2 * MapView::kMaxRequests);
    QTRY_COMPARE(server.open_now(), MapView::kMaxRequests);  // the first ones were dropped
    server.release();
    QTRY_VERIFY(idle(*view));

    engine::atlas::TileCache cache(db.toStdString());
    const std::string source = (server.host() + kRoad).toStdString();
    for (const auto& [z, x, y] : first) {
        QVERIFY(!cache.find(source, {z, x, y}));
    }
    int stored = 0;
    for (const auto& [z, x, y] : requested_tiles(server)) {
        stored += cache.find(source, {z, x, y}) ? 1 : 0;
    }
    // More than one full set was stored, so the tiles that were waiting during the hold were
    // fetched after the release too, not just those already open.
    QVERIFY(stored > MapView::kMaxRequests);
}

// Two ways a fetch must be turned down: an HTTPS server whose certificate the view was not told to
// accept, and an address without TLS.
void MapViewTest::an_untrusted_certificate_is_refused() {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("map_cache.db"));
    LocalTileServer server;
    QVERIFY(server.start());
    auto view = make_view(db, nullptr, server.host(), {512, 512}, 2);  // not trusted
    // The refused handshakes must still count as finished requests. If they stayed open or queued,
    // this wait would time out.
    QTRY_VERIFY(idle(*view));
    QCOMPARE(QColor(view->grab().toImage().pixel(100, 100)), kGround);
    QVERIFY(!engine::atlas::TileCache(db.toStdString())
                 .find((server.host() + kRoad).toStdString(), {2, 1, 1}));

    // A plain-HTTP template is never fetched.
    view->set_tile_server(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()) + kRoad,
                          22);
    QApplication::processEvents();
    QCOMPARE(view->requests_in_flight() + view->requests_waiting(), 0);
}

// Drives the view with synthetic input and checks it through positions in world units, where the
// whole map is 1 wide. Multiplying by world_pixels(zoom) turns these into pixels. Nothing here
// needs a tile to arrive.
void MapViewTest::drag_wheel_double_click_and_keys() {
    QTemporaryDir dir;
    MapView view(nullptr, 0, dir.filePath(QStringLiteral("map_cache.db")));
    view.resize(800, 600);
    view.set_tile_server(QStringLiteral("https://127.0.0.1:1") + kRoad, 22);
    view.set_zoom(10);
    view.set_position({48.0, 11.0});
    view.show();
    const double scale = app::tiles::world_pixels(10);
    const auto world = [&] { return app::tiles::project(view.position()); };

    // Drag by (100, 50): the map follows the pointer.
    const auto before = world();
    // Sends the event straight to the view, so the test depends neither on the real pointer nor on
    // window focus.
    const auto send = [&](QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, view.mapToGlobal(at), Qt::LeftButton, buttons, {});
        QApplication::sendEvent(&view, &event);
    };
    send(QEvent::MouseButtonPress, {400, 300}, Qt::LeftButton);
    send(QEvent::MouseMove, {450, 325}, Qt::LeftButton);
    send(QEvent::MouseMove, {500, 350}, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, {500, 350}, Qt::NoButton);
    // Pulling the map right moves its centre left, so the old centre minus the new one is
    // positive: 100 pixels across and 50 down. The tolerance allows about one pixel of rounding.
    QVERIFY(std::fabs((before.x - world().x) * scale - 100) < 1.01);
    QVERIFY(std::fabs((before.y - world().y) * scale - 50) < 1.01);

    // The wheel zooms around the pointer: the place under it stays under it.
    const QPointF pointer(200, 150);
    // Finds the place shown at a widget point: the centre plus the point's distance from the
    // middle of the view, divided by the world's width in pixels. For (200, 150) in 800 x 600 that
    // distance is (-200, -150). It reads zoom and position afresh, so it can be called before and
    // after a zoom.
    const auto under = [&](QPointF p) {
        const double s = app::tiles::world_pixels(view.zoom());
        const auto c = world();
        return app::tiles::unproject(
            {c.x + (p.x() - view.width() / 2.0) / s, c.y + (p.y() - view.height() / 2.0) / s});
    };
    const GeoPoint target = under(pointer);
    // A wheel notch is 120 units of angle, so 240 is two notches and takes the zoom from 10 to 12.
    QWheelEvent wheel(pointer, view.mapToGlobal(pointer), {}, {0, 240}, Qt::NoButton, {},
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view, &wheel);
    QCOMPARE(view.zoom(), 12);
    QVERIFY(std::fabs(under(pointer).lat - target.lat) < 1e-4);
    QVERIFY(std::fabs(under(pointer).lon - target.lon) < 1e-4);

    QMouseEvent dbl(QEvent::MouseButtonDblClick, pointer, view.mapToGlobal(pointer), Qt::LeftButton,
                    Qt::LeftButton, {});
    QApplication::sendEvent(&view, &dbl);
    QCOMPARE(view.zoom(), 13);
    // The double click also zooms around the pointer, so the place first picked before the wheel
    // turned is still under it at zoom 13.
    QVERIFY(std::fabs(under(pointer).lon - target.lon) < 1e-4);

    QTest::keyClick(&view, Qt::Key_Plus);
    QCOMPARE(view.zoom(), 14);
    QTest::keyClick(&view, Qt::Key_Minus);
    QTest::keyClick(&view, Qt::Key_Minus);
    QCOMPARE(view.zoom(), 12);
    // A zoom beyond the source's deepest level is cut to 22 and not refused, and the plus key
    // stops at the same limit.
    view.set_zoom(40);
    QCOMPARE(view.zoom(), 22);
    QTest::keyClick(&view, Qt::Key_Plus);
    QCOMPARE(view.zoom(), 22);
}

// Checks grouping by sampling colours at places worked out independently of the view's painting:
// blue for a badge, red for a pin.
void MapViewTest::markers_pins_badges_fit_and_centre() {
    QTemporaryDir dir;
    MapView view(nullptr, 0, dir.filePath(QStringLiteral("map_cache.db")));
    view.resize(800, 600);
    view.set_tile_server(QStringLiteral("https://127.0.0.1:1") + kRoad, 22);
    view.show();
    view.set_marker({10.0, 20.0}, QStringLiteral("a.jpg"));
    view.set_marker({10.001, 20.001}, QStringLiteral("3 photos"), 3);
    view.set_marker({9.0, 21.0}, QStringLiteral("far.jpg"));
    QCOMPARE(view.markers().size(), std::size_t(3));

    // The box of the markers fits, one level closer does not.
    view.fit_bounding_box({10.05, 19.95}, {8.95, 21.05});
    const int zoom = view.zoom();
    // The box is 1.1 degrees wide. At zoom 10 that is 801 pixels, just too many for a view of 800,
    // so the result cannot be deeper than 9.
    QCOMPARE(zoom, app::tiles::fit_zoom({10.05, 19.95}, {8.95, 21.05}, 800, 600, 0, 22));
    QVERIFY(zoom > 3);
    const QImage shot = view.grab().toImage();
    // Projects a place to widget pixels the way the view has to: its offset from the centre times
    // the world's width, plus half of 800 and half of 600. It follows the current zoom and
    // position, so it stays usable after the zoom to 17.
    const auto screen = [&](GeoPoint g) {
        const double s = app::tiles::world_pixels(view.zoom());
        const auto c = app::tiles::project(view.position());
        const auto w = app::tiles::project(g);
        return QPointF((w.x - c.x) * s + 400, (w.y - c.y) * s + 300);
    };
    // The two close markers are one badge, the far one a pin.
    const QPointF badge = (screen({10.0, 20.0}) + screen({10.001, 20.001})) / 2;
    QCOMPARE(QColor(shot.pixel((badge + QPointF(-12, 0)).toPoint())), QColor(0x00, 0x7a, 0xcc));
    const QPointF pin = screen({9.0, 21.0});
    // A pin stands on its place with its body above it, so the sample is taken 12 pixels higher.
    // The badge is centred on its place and is sampled 12 pixels to the left.
    QCOMPARE(QColor(shot.pixel((pin + QPointF(0, -12)).toPoint())), QColor(0xe5, 0x39, 0x35));

    // Close in, the badge comes apart into two pins.
    view.set_position({10.0005, 20.0005});
    // At zoom 17 a thousandth of a degree of longitude is about 93 pixels, enough to part the two.
    // The marker that stands for three photos is drawn as a pin as well once it is alone.
    view.set_zoom(17);
    const QImage close = view.grab().toImage();
    for (const GeoPoint g : {GeoPoint{10.0, 20.0}, GeoPoint{10.001, 20.001}}) {
        QCOMPARE(QColor(close.pixel((screen(g) + QPointF(0, -12)).toPoint())),
                 QColor(0xe5, 0x39, 0x35));
    }

    // A southern latitude catches mistakes of sign. The zoom that follows must leave the centre
    // exactly where it was set.
    view.set_position({-33.86, 151.21});
    view.set_zoom(15);
    QCOMPARE(view.zoom(), 15);
    QVERIFY(std::fabs(view.position().lat + 33.86) < 1e-9);
    QVERIFY(std::fabs(view.position().lon - 151.21) < 1e-9);
    view.delete_all_markers();
    QVERIFY(view.markers().empty());
}

// A damaged tile database: the view works without storing anything (the store itself is
// tested with the engine).
void MapViewTest::damaged_tile_database_leaves_the_view_working() {
    QTemporaryDir dir;
    const std::string source = "https://h" + kRoad.toStdString();
    {
        // Not a database: the view works without storing anything.
        const QString db = dir.filePath(QStringLiteral("damaged.db"));
        QFile file(db);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // 4096 bytes of "x" lack the header of an SQLite file, so SQLite rejects it when it is
        // read.
        file.write(QByteArray(4096, 'x'));
        file.close();
        log::Capture logs;
        engine::atlas::TileCache cache(db.toStdString());
        QVERIFY(!cache.is_open());
        // A cache that failed to open still accepts calls: a store reports false and a lookup
        // finds nothing, so callers need no special case.
        QVERIFY(!cache.store(source, {1, 0, 0}, "png", 1));
        QVERIFY(!cache.find(source, {1, 0, 0}));
        bool logged = false;
        for (const auto& m : logs.messages()) {
            // rfind with position 0 tests only the start of the message, since what follows the
            // prefix may vary.
            logged |= m.rfind("Failed to open tile cache ", 0) == 0;
        }
        QVERIFY(logged);
        LocalTileServer server;
        QVERIFY(server.start());
        auto view = make_view(db, &server, server.host(), {512, 512}, 2);
        QTRY_VERIFY(server.requests().size() >= 4 && idle(*view));
        QCOMPARE(view->grab().toImage().pixel(10, 10), served(kRoad, {2, 1, 1}).pixel(10, 10));
    }
}

// Presses the real buttons and checks what each sets off. The zoom goes from 5 to 6, then back by
// two to 4.
void MapViewTest::buttons_zoom_and_ask_to_fit_all() {
    QTemporaryDir dir;
    auto view = make_view(dir.filePath(QStringLiteral("map_cache.db")), nullptr,
                          QStringLiteral("https://127.0.0.1:1"), {800, 600}, 5);
    QSignalSpy fit(view.get(), &MapView::fit_all_requested);
    for (QPushButton* b : {view->btn_zoom_in, view->btn_zoom_out, view->btn_fit_all}) {
        QVERIFY(b->isVisible());
        // geometry() is in the parent's coordinates, so this comparison holds because the buttons
        // sit directly in the view.
        QVERIFY(view->rect().contains(b->geometry()));
    }
    QTest::mouseClick(view->btn_zoom_in, Qt::LeftButton);
    QCOMPARE(view->zoom(), 6);
    QTest::mouseClick(view->btn_zoom_out, Qt::LeftButton);
    QTest::mouseClick(view->btn_zoom_out, Qt::LeftButton);
    QCOMPARE(view->zoom(), 4);
    // Fitting all photos is passed on as a signal, which the spy counts.
    QTest::mouseClick(view->btn_fit_all, Qt::LeftButton);
    QCOMPARE(fit.size(), 1);
    QCOMPARE(view->btn_fit_all->text(), QStringLiteral("Fit all photos"));
}

// Separates the two meanings of a click on markers: a badge that can be split zooms in and lists
// nothing, while a pin, or a badge that no zoom can split, emits markers_clicked with marker
// indexes.
void MapViewTest::badge_click_zooms_to_fit_and_pin_click_lists() {
    QTemporaryDir dir;
    auto view = make_view(dir.filePath(QStringLiteral("map_cache.db")), nullptr,
                          QStringLiteral("https://127.0.0.1:1"), {800, 600}, 8);
    view->set_marker({10.0, 20.0}, QStringLiteral("a.jpg"));
    view->set_marker({10.002, 20.003}, QStringLiteral("3 photos"), 3);
    view->set_position({10.001, 20.0015});
    QSignalSpy listed(view.get(), &MapView::markers_clicked);
    auto groups = view->marker_groups();
    QCOMPARE(groups.size(), std::size_t(1));  // one badge of 4
    // The count adds up photos and not markers: one from a.jpg plus three from the second marker.
    QCOMPARE(groups[0].count, 4);
    QVERIFY(!view->click_at({5, 5}));  // beside it: nothing happens
    QCOMPARE(view->zoom(), 8);
    QTest::mouseClick(view.get(), Qt::LeftButton, {}, groups[0].at.toPoint());
    QVERIFY(view->zoom() >= MapView::kClusterBelowZoom);  // close enough to split it
    QVERIFY(listed.isEmpty());
    // The groups are worked out for the current zoom and position, so the earlier ones no longer
    // match the screen and have to be fetched again.
    groups = view->marker_groups();
    QCOMPARE(groups.size(), std::size_t(2));
    for (const auto& g : groups) {
        QVERIFY(view->rect().contains(g.at.toPoint()));
    }
    // A pin lists its own photos.
    const auto& pin = groups[1];
    QTest::mouseClick(view.get(), Qt::LeftButton, {}, (pin.at + QPointF(0, -12)).toPoint());
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed[0][0].value<std::vector<std::size_t>>(), pin.members);

    // Markers at one place stay one badge however close: at the deepest zoom it lists them.
    view->delete_all_markers();
    view->set_marker({10.0, 20.0}, QStringLiteral("x.jpg"));
    view->set_marker({10.0, 20.0}, QStringLiteral("y.jpg"));
    view->set_zoom(10);
    view->set_position({10.0, 20.0});
    groups = view->marker_groups();
    QCOMPARE(groups.size(), std::size_t(1));
    QVERIFY(view->click_at(groups[0].at));
    QCOMPARE(listed.size(), 2);
    // The indexes start at 0 again because delete_all_markers emptied the list. The click came at
    // zoom 10, yet it lists both markers.
    QCOMPARE(listed[1][0].value<std::vector<std::size_t>>(), (std::vector<std::size_t>{0, 1}));
}

// Labels may be left out but markers may not: three pins remain while only two labels are drawn.
void MapViewTest::labels_that_would_overlap_are_left_out() {
    QTemporaryDir dir;
    auto view = make_view(dir.filePath(QStringLiteral("map_cache.db")), nullptr,
                          QStringLiteral("https://127.0.0.1:1"), {800, 600}, 17);
    view->set_position({10.0, 20.0});
    const QString long_name = QStringLiteral("A_rather_long_file_name_0001.JPG");
    view->set_marker({10.0, 20.0}, long_name);
    // At zoom 17 this is about 19 pixels away, far less than the long name takes up. The next
    // marker is about 186 pixels away and keeps its label.
    view->set_marker({10.0, 20.0002}, long_name + "2");  // a few pixels to the east
    view->set_marker({10.0, 20.002}, QStringLiteral("far.jpg"));
    (void)view->grab();
    QCOMPARE(view->marker_groups().size(), std::size_t(3));
    QCOMPARE(view->drawn_labels().size(), std::size_t(2));
    const auto& labels = view->drawn_labels();
    QVERIFY(!labels[0].intersects(labels[1]));
}

// Checks that the notice is absent when tiles arrive, appears when the server cannot be reached,
// and appears at once for an address that cannot be fetched.
void MapViewTest::offline_notice_while_no_tile_arrives() {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("map_cache.db"));
    {
        LocalTileServer server;
        QVERIFY(server.start());
        auto view = make_view(db, &server, server.host(), {512, 512}, 2);
        QTRY_VERIFY(server.requests().size() >= 4 && idle(*view));
        QVERIFY(view->offline_notice().isEmpty());
    }
    // A server that does not answer: the notice, drawn over the map.
    auto view = make_view(db, nullptr, QStringLiteral("https://127.0.0.1:1"), {512, 512}, 3);
    QTRY_COMPARE(view->offline_notice(), QStringLiteral("Offline: showing stored tiles only"));
    const QImage shot = view->grab().toImage();
    // The map's ground has a grey value of 221, so a value below 90 at the top centre can only
    // come from something dark drawn over it.
    QVERIFY(qGray(shot.pixel(256, 12)) < 90);  // the dark box of the notice
    // No address to fetch from at all: the same notice.
    view->set_tile_server(QStringLiteral("file:///tiles/{z}/{x}/{y}.png"), 22);
    // Compared without waiting: the notice must be up as soon as the template is set, since no
    // request will ever fail and bring it up later.
    QCOMPARE(view->offline_notice(), QStringLiteral("Offline: showing stored tiles only"));
}

// A map_cache.db whose tiles is an endless view, or any other file that is no honest tile
// cache: one warning for those that are no cache, and the view paints without them. (With no
// server answering, this runs under Wine too.)
void MapViewTest::hostile_tile_database_never_stalls_the_view() {
    for (const auto& hostile : testing::kHostileMapCaches) {
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("map_cache.db"));
        QVERIFY2(testing::write_map_cache(db, hostile.sql), hostile.name);
        // Started before the view, so that time spent opening the database during construction
        // counts as a stall too.
        testing::EventLoopWatchdog watchdog;
        log::Capture logs;
        auto view = make_view(db, nullptr, QStringLiteral("https://127.0.0.1:1"), {512, 512}, 2);
        QTest::qWait(100);
        QTRY_VERIFY2(idle(*view), hostile.name);  // every lookup answered, every request failed
        QCOMPARE(QColor(view->grab().toImage().pixel(100, 100)), kGround);
        // One warning for the whole file, not one for each lookup, even though several tiles are
        // looked up here.
        QCOMPARE(count_containing(logs, "is not a tile cache"), hostile.not_a_cache ? 1 : 0);
        const qint64 stall = watchdog.longest_gap_ms();
        qInfo("%s: longest window-thread stall %lld ms", hostile.name, stall);
        QVERIFY2(stall <= testing::EventLoopWatchdog::kMaxStallMs,
                 qPrintable(QStringLiteral("%1: %2 ms").arg(hostile.name).arg(stall)));
    }
}

// Tiles of 5600 x 5600 pixels, stored or served, are refused by their size alone.
void MapViewTest::oversized_tiles_are_refused_before_decoding() {
    // Decoded at four bytes a pixel, one such tile would take about 125 MB, and the four in view
    // about 500 MB.
    const QByteArray huge = LocalTileServer::oversized_tile();
    {
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("map_cache.db"));
        const QString host = QStringLiteral("https://127.0.0.1:1");
        {
            // The inner block closes this cache before the view opens the same file.
            engine::atlas::TileCache cache(db.toStdString());
            for (const TileId t :
                 {TileId{2, 1, 1}, TileId{2, 2, 1}, TileId{2, 1, 2}, TileId{2, 2, 2}}) {
                QVERIFY(cache.store((host + kRoad).toStdString(), t,
                                    std::string_view(huge.constData(), huge.size()), 4102444800));
            }
        }
        testing::EventLoopWatchdog watchdog;
        auto view = make_view(db, nullptr, host, {512, 512}, 2);
        // Each round paints and then handles events, so the ground colour is checked both before
        // and after lookup results reach the view.
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(QColor(view->grab().toImage().pixel(100, 100)), kGround);
            QApplication::processEvents();
        }
        const qint64 stall = watchdog.longest_gap_ms();
        qInfo("longest window-thread stall, cached: %lld ms", stall);
        QVERIFY2(stall <= testing::EventLoopWatchdog::kMaxStallMs,
                 qPrintable(QString::number(stall)));
    }
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("map_cache.db"));
    LocalTileServer server;
    QVERIFY(server.start());
    server.set_mode(LocalTileServer::Mode::Oversized);
    testing::EventLoopWatchdog watchdog;
    auto view = make_view(db, &server, server.host(), {512, 512}, 2);
    QTRY_VERIFY(server.requests().size() >= 4 && idle(*view));
    QCOMPARE(QColor(view->grab().toImage().pixel(100, 100)), kGround);
    engine::atlas::TileCache cache(db.toStdString());
    // A refused tile must not be stored, or later views would load it from the database and have
    // to refuse it again.
    QVERIFY(!cache.find((server.host() + kRoad).toStdString(), {2, 1, 1}));
    const qint64 stall = watchdog.longest_gap_ms();
    // The test's server answers on this thread too, so this figure is told, not checked.
    qInfo("longest window-thread stall, served: %lld ms", stall);
}

// A redirect to another host name is not followed: nothing is stored under the first host.
void MapViewTest::redirects_stay_on_the_tile_host() {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("map_cache.db"));
    LocalTileServer server;
    QVERIFY(server.start());
    server.set_mode(LocalTileServer::Mode::RedirectAway);
    auto view = make_view(db, &server, server.host(), {512, 512}, 2);
    // The count shows that the server really was asked and did redirect, so the ground colour
    // below is not simply a view that never started.
    QTRY_VERIFY(server.requests().size() >= 4 && idle(*view));
    QCOMPARE(QColor(view->grab().toImage().pixel(100, 100)), kGround);
    engine::atlas::TileCache cache(db.toStdString());
    QVERIFY(!cache.find((server.host() + kRoad).toStdString(), {2, 1, 1}));
}

// Tile databases that are no honest cache, with a server that answers: the tiles come from
// the server and the window thread never waits on the file.
void MapViewTest::hostile_tile_databases_while_tiles_load() {
    for (const auto& hostile : testing::kHostileMapCaches) {
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("map_cache.db"));
        QVERIFY2(testing::write_map_cache(db, hostile.sql), hostile.name);
        LocalTileServer server;
        QVERIFY(server.start());
        log::Capture logs;
        testing::EventLoopWatchdog watchdog;
        // Zoom 4 is 4096 pixels wide: the view on the middle shows 32 tiles, 4..11 x 6..9.
        auto view = make_view(db, &server, server.host(), {1600, 1000}, 4);
        QTRY_VERIFY2(server.requests().size() >= 32 && idle(*view), hostile.name);
        // The view's left edge is at world pixel 2048 - 800 = 1248 and its top at 2048 - 500 =
        // 1548. Screen (10, 10) is then world (1258, 1558). Taking off the start of tile (4, 6),
        // which is (1024, 1536), leaves (234, 22).
        QCOMPARE(view->grab().toImage().pixel(10, 10), served(kRoad, {4, 4, 6}).pixel(234, 22));
        QCOMPARE(count_containing(logs, "is not a tile cache"), hostile.not_a_cache ? 1 : 0);
        const qint64 stall = watchdog.longest_gap_ms();
        qInfo("%s: longest window-thread stall %lld ms", hostile.name, stall);
        QVERIFY2(stall <= testing::EventLoopWatchdog::kMaxStallMs,
                 qPrintable(QStringLiteral("%1: %2 ms").arg(hostile.name).arg(stall)));
    }
}

// Another program holds the tile database for writing: every store waits for the busy
// timeout, on the database's thread and not the window's.
void MapViewTest::a_tile_database_locked_by_another_writer() {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("map_cache.db"));
    LocalTileServer server;
    QVERIFY(server.start());
    auto view = make_view(db, &server, server.host(), {512, 512}, 2);
    // The first four tiles are stored before the lock is taken, so the database is already open
    // and in use by then.
    QTRY_VERIFY(server.requests().size() >= 4 && idle(*view));

    sqlite3* other = nullptr;
    QCOMPARE(sqlite3_open(db.toUtf8().constData(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock straight away, where a plain BEGIN would wait for the
    // first write. Other connections can still read, but their writes find the database busy.
    QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    testing::EventLoopWatchdog watchdog;
    view->set_zoom(3);  // 512 x 512 on the middle of zoom 3: tiles 3..4 x 3..4
    // Four requests from zoom 2 and four from zoom 3 make eight. The limit is well above the usual
    // five seconds, to leave room for stores that each sit out the busy timeout.
    QTRY_VERIFY_WITH_TIMEOUT(server.requests().size() >= 8 && idle(*view), 20000);
    QCOMPARE(view->grab().toImage().pixel(10, 10), served(kRoad, {3, 3, 3}).pixel(10, 10));
    // Read while the lock is still held, so the figure covers just the locked period.
    const qint64 stall = watchdog.longest_gap_ms();
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    qInfo("locked by another writer: longest window-thread stall %lld ms", stall);
    QVERIFY2(stall <= testing::EventLoopWatchdog::kMaxStallMs, qPrintable(QString::number(stall)));
}

// Views closed while their lookups in a slow database are under way or waiting.
void MapViewTest::destroyed_while_lookups_are_under_way() {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("map_cache.db"));
    // Picked by position, so reordering the table would make this test run on a different
    // database.
    const auto& unkeyed = testing::kHostileMapCaches[3];
    QVERIFY(testing::write_map_cache(db, unkeyed.sql));
    testing::EventLoopWatchdog watchdog;
    // The different waits close the view at different stages, from lookups barely begun to some
    // already answered. All rounds use the same file, so damage from one would show in the check
    // at the end.
    for (int wait_ms : {0, 1, 5, 20}) {
        auto view = make_view(db, nullptr, QStringLiteral("https://127.0.0.1:1"), {1024, 768}, 5);
        // Checked before any wait, to be sure there is work left to interrupt when the view is
        // destroyed.
        QVERIFY(view->requests_waiting() > 0);
        QTest::qWait(wait_ms);
        view.reset();
        QApplication::processEvents();  // nothing posted by the view's thread is left to run
    }
    // Closing waits for the query in hand and for the database's own close (which may sync
    // the file to disk): told, not checked, since only tests close a view before the end.
    qInfo("closed during lookups: longest window-thread stall %lld ms", watchdog.longest_gap_ms());
    // The file is whole after all of them.
    sqlite3* raw = nullptr;
    QCOMPARE(sqlite3_open(db.toUtf8().constData(), &raw), SQLITE_OK);
    sqlite3_stmt* check = nullptr;
    QCOMPARE(sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
    QCOMPARE(sqlite3_step(check), SQLITE_ROW);
    // The text belongs to SQLite and lasts only until the statement is finalized, so it is copied
    // into a QByteArray and compared first. An intact database gives a single row, "ok".
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))),
             QByteArray("ok"));
    // The statement goes first, because sqlite3_close refuses to close a connection that still has
    // one.
    sqlite3_finalize(check);
    sqlite3_close(raw);
}

// Supplies main() with an application object, which widgets need. The moc file is included below
// because a Q_OBJECT class defined in a .cpp file has its generated code compiled along with it.
QTEST_MAIN(MapViewTest)
#include "map_view_test.moc"
