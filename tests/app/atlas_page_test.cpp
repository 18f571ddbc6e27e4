// The Atlas tab: its row of controls, the scan it starts and what the plot shows.
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "app/atlas/atlas_page.h"
#include "app/atlas/map_view.h"
#include "app/shell/main_window.h"
#include "app/theme/theme.h"
#include "engine/settings_manager.h"
#include "platform/log.h"
#include "tests/app/event_loop_watchdog.h"
#include "tests/app/gps_photos.h"
#include "tests/app/hostile_map_caches.h"
#include "tools/local_tile_server.h"

using namespace vostrel;
using app::AtlasPage;
using engine::Json;
namespace fs = std::filesystem;

namespace {

// Paths for one test case, all inside a temporary folder that goes away with this object.
// reports() and dest() merely build names and create nothing. Declare it before the settings and
// the page, because locals are destroyed in reverse order and those two still use files below it
// while they close.
struct Folder {
    QTemporaryDir dir;
    fs::path path() const { return dir.path().toStdString(); }
    fs::path reports() const { return path() / "reports"; }
    fs::path dest() const { return path() / "Camera1"; }
};

// Settings with one card (or none) and the report folder in the temporary folder.
std::unique_ptr<engine::SettingsManager> make_settings(const Folder& f, bool with_card) {
    auto settings = std::make_unique<engine::SettingsManager>(f.path() / "settings.json");
    settings->set("report_directory", f.reports().string());
    // Port 1 on the local machine stands for a server that gives no tiles, so a page can be built
    // and shown without the internet. The cases that need tiles overwrite this value with the
    // address of a LocalTileServer before they build the page.
    settings->set("tile_server", "https://127.0.0.1:1");
    // With a card the value is one label mapped to a list of one destination folder. Without one
    // it is an empty object, which the start-up case relies on to mean that there is nothing to
    // scan.
    settings->set("target_drives",
                  with_card ? Json{{"SD_CARD01", {f.dest().string()}}} : Json::object());
    return settings;
}

// Start-up timers that never fire, for the tests that scan on their own.
const AtlasPage::StartTimer kNoTimer = [](int, std::function<void()>) {};

// Keeps the order of the map's own marker list, so a comparison with a QStringList checks the
// order of the pins as well as their labels.
QStringList marker_texts(const AtlasPage& page) {
    QStringList out;
    for (const auto& m : page.map_widget->markers()) {
        out << m.text;
    }
    return out;
}

}  // namespace

// Each case builds its own Folder, settings and page, and most pass kNoTimer so that no start-up
// scan mixes with the one they ask for. A scan ends later, through the event loop, so a case sets
// a QSignalSpy on scan_finished first, starts the scan by button or by load_atlas_markers(), waits
// with QTRY_COMPARE and then reads the status line and the markers. Tile cases wait on the local
// server's request list instead.
class AtlasPageTest : public QObject {
    Q_OBJECT

  private slots:
    // Qt Test runs a slot of this name once before the cases and does not count it as one of them.
    void initTestCase();
    void top_row_and_style_toggle();
    void refresh_scans_and_plots();
    void one_place_centres_at_zoom_15();
    void startup_scan_only_with_a_card_even_when_hidden();
    void a_failed_scan_reports_in_red();
    void a_request_during_a_scan_waits_for_it();
    void tile_server_setting();
    void tiles_from_the_server_in_both_styles();
    void main_window_holds_the_page();
    void photos_in_two_destinations_count_once();
    void marker_click_lists_its_files_and_fit_all_reframes();
    void status_reads_on_both_themes();
    void hostile_map_cache_never_stalls_the_page();
};

// A first page, so that the process's one-time start-up (the TLS backend with the system's
// certificates, fonts) is not counted as a stall by the case that watches the window.
void AtlasPageTest::initTestCase() {
    Folder f;
    auto settings = make_settings(f, false);
    AtlasPage page(nullptr, *settings, kNoTimer);
    page.show();
}

void AtlasPageTest::top_row_and_style_toggle() {
    Folder f;
    auto settings = make_settings(f, false);
    AtlasPage page(nullptr, *settings, kNoTimer);
    QCOMPARE(page.btn_refresh->text(), QStringLiteral("Refresh Map (Scan Photos)"));
    QCOMPARE(app::button_style(page.btn_refresh), app::kActionButton);
    QCOMPARE(page.btn_style->text(), QStringLiteral("Satellite View"));
    QVERIFY(page.lbl_status->text().isEmpty());
    QVERIFY(fs::is_directory(f.reports()));  // made before the map
    QCOMPARE(page.map_widget->tile_server(),
             QStringLiteral("https://127.0.0.1:1") + app::kRoadTilePath);
    QCOMPARE(page.map_widget->max_zoom(), 22);

    // A marker set by hand acts as a probe. If a change of style started a scan or plotted anew,
    // this pin would not survive, since the settings name no card whose photos could bring it
    // back.
    page.map_widget->set_marker({1, 2}, QStringLiteral("x.jpg"));
    // The button names the view that a click leads to, not the one on show. The page starts on the
    // road map with "Satellite View"; the first click shows satellite tiles and the text becomes
    // "Standard View", the second goes back, and the third proves that the toggle still works
    // after a full round.
    const QStringList expected_texts = {"Standard View", "Satellite View", "Standard View"};
    for (const QString& text : expected_texts) {
        QTest::mouseClick(page.btn_style, Qt::LeftButton);
        QCOMPARE(page.btn_style->text(), text);
        QCOMPARE(page.is_satellite, text == QLatin1String("Standard View"));
        QCOMPARE(page.map_widget->tile_server(),
                 QStringLiteral("https://127.0.0.1:1") +
                     (page.is_satellite ? app::kSatelliteTilePath : app::kRoadTilePath));
        QCOMPARE(page.map_widget->max_zoom(), 22);
    }
    // No scan, no new plot.
    QVERIFY(!page.scanning());
    QVERIFY(page.lbl_status->text().isEmpty());
    QCOMPARE(marker_texts(page), QStringList{"x.jpg"});
}

void AtlasPageTest::refresh_scans_and_plots() {
    Folder f;
    auto settings = make_settings(f, true);
    // The strings are degrees, minutes and seconds as fractions: 10/1 30/1 0/1 is 10 + 30/60 =
    // 10.5, and 20/1 15/1 0/1 is 20.25. The first two photos share that place and the third lies
    // one degree east at 21.25, so three photos give two clusters. b.jpg sits in a subfolder to
    // show that the scan goes below the destination.
    test_util::make_jpeg(f.dest() / "a.jpg", "10/1 30/1 0/1", "20/1 15/1 0/1");
    test_util::make_jpeg(f.dest() / "2024" / "b.jpg", "10/1 30/1 0/1", "20/1 15/1 0/1");
    test_util::make_jpeg(f.dest() / "c.jpg", "10/1 30/1 0/1", "21/1 15/1 0/1");
    AtlasPage page(nullptr, *settings, kNoTimer);
    page.resize(900, 600);
    page.show();
    log::Capture logs;
    QSignalSpy finished(&page, &AtlasPage::scan_finished);
    QTest::mouseClick(page.btn_refresh, Qt::LeftButton);
    // The busy state is read straight after the click, before the test goes back to waiting on the
    // event loop. Once QTRY_COMPARE has run, the result has already replaced this text and colour.
    QVERIFY(!page.btn_refresh->isEnabled());
    QCOMPARE(page.lbl_status->text(), QStringLiteral("Scanning for photos..."));
    QCOMPARE(page.status_color(), QStringLiteral("blue"));
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(page.lbl_status->text(), QStringLiteral("Plotted 2 marker clusters (3 photos)."));
    QCOMPARE(page.status_color(), QStringLiteral("green"));
    QVERIFY(page.btn_refresh->isEnabled());
    // A cluster of several photos is labelled with their number, a cluster of one with its file
    // name.
    QCOMPARE(marker_texts(page), (QStringList{"2 photos", "c.jpg"}));
    QVERIFY(logs.contains("Atlas map refreshed."));
    QVERIFY(fs::exists(f.reports() / "coordinates_cache.json"));
    // Both markers at one latitude: the box, not one position, is shown.
    const auto centre = page.map_widget->position();
    // The middle of the box is (20.25 + 21.25) / 2 = 20.75. A map centred on either pin would be
    // half a degree off and fail the 0.01 tolerance.
    QVERIFY(std::fabs(centre.lon - 20.75) < 0.01);
    QVERIFY(page.map_widget->zoom() < 15);
}

void AtlasPageTest::one_place_centres_at_zoom_15() {
    Folder f;
    auto settings = make_settings(f, true);
    // The sign on the degrees holds for the whole angle: -(33 + 51/60 + 36/3600) = -33.86. Adding
    // the minutes to -33 instead would give -32.14. The longitude is 151 + 12/60 + 36/3600 =
    // 151.21.
    test_util::make_jpeg(f.dest() / "only.jpg", "-33/1 51/1 36/1", "151/1 12/1 36/1");
    AtlasPage page(nullptr, *settings, kNoTimer);
    QSignalSpy finished(&page, &AtlasPage::scan_finished);
    page.load_atlas_markers();
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(marker_texts(page), QStringList{"only.jpg"});
    // One position has no extent to fit a view around, so the page takes a fixed zoom here, unlike
    // the box of two places in refresh_scans_and_plots().
    QCOMPARE(page.map_widget->zoom(), 15);
    QVERIFY(std::fabs(page.map_widget->position().lat + 33.86) < 1e-6);
    QVERIFY(std::fabs(page.map_widget->position().lon - 151.21) < 1e-6);
    QCOMPARE(page.lbl_status->text(), QStringLiteral("Plotted 1 marker clusters (1 photos)."));
}

// Covers both sides of the start-up rule with an injected timer that records what the page asks
// for, then lets the page's default timer run once for real. None of these pages is ever shown, so
// a scan that waited for the tab to become visible would fail here.
void AtlasPageTest::startup_scan_only_with_a_card_even_when_hidden() {
    for (const bool with_card : {true, false}) {
        Folder f;
        auto settings = make_settings(f, with_card);
        // Declared before the page because the timer function passed to it writes into this vector
        // by reference.
        std::vector<std::pair<int, std::function<void()>>> timers;
        AtlasPage page(nullptr, *settings, [&](int delay, std::function<void()> action) {
            timers.emplace_back(delay, std::move(action));
        });  // never shown
        if (!with_card) {
            QVERIFY(timers.empty());
            continue;
        }
        // Exactly one timer is wanted: a second entry would mean a second scan at start-up.
        QCOMPARE(timers.size(), std::size_t(1));
        QCOMPARE(timers.front().first, 2000);
        QSignalSpy finished(&page, &AtlasPage::scan_finished);
        // Runs the recorded action by hand, which tests the scan without the two seconds of
        // waiting.
        timers.front().second();
        QTRY_COMPARE(finished.size(), 1);
        // No photo was written for this card, and an empty result is still a finished scan with
        // counts of zero, not an error.
        QCOMPARE(page.lbl_status->text(), QStringLiteral("Plotted 0 marker clusters (0 photos)."));
    }
    // The program's own timer: the scan 2000 ms after the page is built.
    Folder f;
    auto settings = make_settings(f, true);
    AtlasPage page(nullptr, *settings);
    QSignalSpy finished(&page, &AtlasPage::scan_finished);
    // The limit has to cover the 2000 ms delay and the scan after it, so it is set well above the
    // usual five seconds of QTRY_COMPARE.
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
}

void AtlasPageTest::a_failed_scan_reports_in_red() {
    Folder f;
    auto settings = make_settings(f, true);
    AtlasPage page(nullptr, *settings, kNoTimer);
    // A plain file stands where a parent folder is needed, so "a_file/reports" cannot be created.
    // This fails whatever rights the test runs with, which a folder without write permission would
    // not do for an administrator.
    std::ofstream(f.path() / "a_file") << "x";
    // Changed after the page is built, because the constructor makes the report folder itself. The
    // failure then falls into the scan, which therefore has to read the setting again when it
    // starts.
    settings->set("report_directory", (f.path() / "a_file" / "reports").string());
    log::Capture logs;
    QSignalSpy finished(&page, &AtlasPage::scan_finished);
    page.load_atlas_markers();
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(page.lbl_status->text(), QStringLiteral("Error loading Atlas"));
    QCOMPARE(page.status_color(), QStringLiteral("red"));
    // The button has to come back after a failure too, or the user could not try again.
    QVERIFY(page.btn_refresh->isEnabled());
    bool logged = false;
    for (const auto& m : logs.messages()) {
        // rfind with position 0 tests for a prefix. The text after it comes from the system and
        // differs between platforms, so it is left out of the comparison.
        logged |= m.rfind("Atlas thread error: ", 0) == 0;
    }
    QVERIFY(logged);
}

void AtlasPageTest::a_request_during_a_scan_waits_for_it() {
    Folder f;
    auto settings = make_settings(f, true);
    for (int i = 0; i < 300; ++i) {
        std::ofstream(f.dest() / ("p" + std::to_string(i) + ".jpg")) << "x";
    }
    fs::create_directories(f.dest());
    test_util::make_jpeg(f.dest() / "gps.jpg");
    AtlasPage page(nullptr, *settings, kNoTimer);
    QSignalSpy finished(&page, &AtlasPage::scan_finished);
    page.load_atlas_markers();
    page.load_atlas_markers();  // waits
    page.load_atlas_markers();  // folded into the one waiting
    QVERIFY(page.scanning());
    // Three requests make two scans: the first runs, the second waits for it and the third is
    // merged with the second.
    QTRY_COMPARE(finished.size(), 2);
    // A third scan would show up only later, so the count is given some time to go wrong before it
    // is compared again.
    QTest::qWait(200);
    QCOMPARE(finished.size(), 2);
    // The second scan replaces the first one's result and does not add to it: one photo scanned
    // twice is still one.
    QCOMPARE(page.lbl_status->text(), QStringLiteral("Plotted 1 marker clusters (1 photos)."));
}

void AtlasPageTest::tile_server_setting() {
    // Each pair holds a setting and the host made from it, or nullopt when it is refused. What
    // passes is an HTTPS host with an optional port; a missing scheme becomes https, and outer
    // spaces and a closing slash are dropped. Another scheme, a path, a user name, a query or an
    // empty text is refused as a whole, not cut down to its usable part.
    const std::pair<QString, std::optional<QString>> cases[] = {
        {"https://mt0.google.com", QStringLiteral("https://mt0.google.com")},
        {"tiles.example.org", QStringLiteral("https://tiles.example.org")},
        {" https://127.0.0.1:8443/ ", QStringLiteral("https://127.0.0.1:8443")},
        {"http://tiles.example.org", std::nullopt},
        {"ftp://tiles.example.org", std::nullopt},
        {"https://tiles.example.org/vt", std::nullopt},
        {"https://user:pw@tiles.example.org", std::nullopt},
        {"https://tiles.example.org?x=1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [value, host] : cases) {
        QCOMPARE(app::tile_host(value), host);
    }

    Folder f;
    auto settings = make_settings(f, false);
    settings->set("tile_server", "http://127.0.0.1:1");
    log::Capture logs;
    AtlasPage page(nullptr, *settings, kNoTimer);
    QVERIFY(logs.contains("Tile server must be an HTTPS address: http://127.0.0.1:1"));
    QCOMPARE(page.map_widget->tile_server(), app::kRoadTilePath);  // nothing is fetched

    // A line break in the setting cannot start a log line of its own.
    settings->set("tile_server", "http://x\n2024-03-07 14:05:09,123 [INFO] forged\x1b[2J");
    // A capture of its own, begun just before the second page is built, because the message wanted
    // here comes from that page's constructor.
    log::Capture forged;
    AtlasPage second(nullptr, *settings, kNoTimer);
    // The expected text holds a backslash and an n where the setting had a line break, and the
    // four characters \x1b where it had the escape byte, so the whole value stays on one log line
    // and cannot steer a terminal.
    QVERIFY(
        forged.contains("Tile server must be an HTTPS address: http://x\\n2024-03-07 "
                        "14:05:09,123 [INFO] forged\\x1b[2J"));
}

void AtlasPageTest::tiles_from_the_server_in_both_styles() {
    Folder f;
    auto settings = make_settings(f, false);
    tools::LocalTileServer server;
    QVERIFY(server.start());
    settings->set("tile_server", server.host().toStdString());
    AtlasPage page(nullptr, *settings, kNoTimer);
    // The server identifies itself with its own certificate, which the system's list does not
    // vouch for. It has to be added before the page is shown and begins to ask for tiles over
    // HTTPS.
    page.map_widget->add_trusted_certificates({server.certificate()});
    page.resize(700, 500);
    page.show();
    // Both counters are also zero before the first request goes out, so the list must be non-empty
    // as well before the page counts as settled. The same three-part wait follows the change of
    // style.
    QTRY_VERIFY(!server.requests().isEmpty() && page.map_widget->requests_in_flight() == 0 &&
                page.map_widget->requests_waiting() == 0);
    for (const QString& path : server.requests()) {
        QVERIFY(path.startsWith(QStringLiteral("/vt/lyrs=m&hl=en&x=")) && path.endsWith("&s=Ga"));
    }
    // The request list keeps growing over both styles. This count marks where the road tiles end,
    // so that mid(road) below yields just the requests made after the click.
    const auto road = server.requests().size();
    QTest::mouseClick(page.btn_style, Qt::LeftButton);
    QTRY_VERIFY(server.requests().size() > road && page.map_widget->requests_in_flight() == 0 &&
                page.map_widget->requests_waiting() == 0);
    for (const QString& path : server.requests().mid(road)) {
        QVERIFY(path.startsWith(QStringLiteral("/vt/lyrs=y&hl=en&x=")));
    }
    QVERIFY(fs::file_size(f.reports() / "map_cache.db") > 0);
}

void AtlasPageTest::main_window_holds_the_page() {
    Folder f;
    auto settings = make_settings(f, false);
    // With the Atlas switched off in the settings and no card configured, the window still has to
    // build the page and a direct request still has to scan.
    settings->set("enable_atlas", false);
    settings->set("auto_update_check", false);
    QMainWindow root;
    app::GuiHooks hooks;
    hooks.open_drive_dialog = [] {};
    app::VostrelGUI gui(&root, *settings, hooks);
    QVERIFY(gui.atlas_page() != nullptr);
    QCOMPARE(gui.atlas_page()->parentWidget(), gui.tab_atlas());
    QSignalSpy finished(gui.atlas_page(), &AtlasPage::scan_finished);
    // The call goes to the window but the spy sits on the page, so a signal proves that the window
    // passes the request on.
    gui.load_atlas_markers();
    QTRY_COMPARE(finished.size(), 1);
}

// The same card backed up to two folders: each shot is one photo, and one shot's pin is
// named after it rather than "2 photos".
void AtlasPageTest::photos_in_two_destinations_count_once() {
    Folder f;
    auto settings = make_settings(f, true);
    const fs::path second = f.path() / "Backup2";
    // One label with two folders: the loop below writes three photos into each, six files in all,
    // which have to count as three.
    settings->set("target_drives", Json{{"SD_CARD01", {f.dest().string(), second.string()}}});
    for (const fs::path& root : {f.dest(), second}) {
        test_util::make_jpeg(root / "2024" / "a.jpg", "10/1 30/1 0/1", "20/1 15/1 0/1");
        test_util::make_jpeg(root / "2024" / "b.jpg", "10/1 30/1 0/1", "20/1 15/1 0/1");
        test_util::make_jpeg(root / "2024" / "c.jpg", "10/1 30/1 0/1", "21/1 15/1 0/1");
    }
    // Copies keep their times, as the copy job makes them.
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
        // The two sets were written moments apart and could carry different times. Giving the
        // second set the times of the first makes each pair look like one shot copied twice.
        fs::last_write_time(second / "2024" / name, fs::last_write_time(f.dest() / "2024" / name));
    }
    AtlasPage page(nullptr, *settings, kNoTimer);
    QSignalSpy finished(&page, &AtlasPage::scan_finished);
    page.load_atlas_markers();
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(page.lbl_status->text(), QStringLiteral("Plotted 2 marker clusters (3 photos)."));
    // Four files lie at the first place, yet the pin says "2 photos"; c.jpg exists twice and its
    // pin still bears its name.
    QCOMPARE(marker_texts(page), (QStringList{"2 photos", "c.jpg"}));
}

void AtlasPageTest::marker_click_lists_its_files_and_fit_all_reframes() {
    Folder f;
    auto settings = make_settings(f, true);
    test_util::make_jpeg(f.dest() / "a.jpg", "10/1 30/1 0/1", "20/1 15/1 0/1");
    test_util::make_jpeg(f.dest() / "b.jpg", "10/1 30/1 0/1", "20/1 15/1 0/1");
    test_util::make_jpeg(f.dest() / "c.jpg", "10/1 30/1 0/1", "21/1 15/1 0/1");
    AtlasPage page(nullptr, *settings, kNoTimer);
    page.resize(900, 600);
    page.show();
    QSignalSpy finished(&page, &AtlasPage::scan_finished);
    page.load_atlas_markers();
    QTRY_COMPARE(finished.size(), 1);
    // The view framed by the scan is the reference that "Fit all photos" has to restore at the
    // end.
    const int framed = page.map_widget->zoom();
    const auto centre = page.map_widget->position();

    // The pin of the two photos at one place lists both, each with its folder.
    page.map_widget->set_position({10.5, 20.25});
    // With 256-pixel tiles a degree of longitude spans 256 * 2^18 / 360, about 186,000 pixels, at
    // this zoom. c.jpg, one degree away, is far outside the 900-pixel window, which leaves a
    // single group.
    page.map_widget->set_zoom(18);
    const auto groups = page.map_widget->marker_groups();
    QCOMPARE(groups.size(), std::size_t(1));
    // Screen y grows downwards, so the click lands 12 pixels above the group's point, on the body
    // of the pin.
    QVERIFY(page.map_widget->click_at(groups[0].at + QPointF(0, -12)));
    QVERIFY(page.files_dialog != nullptr);
    QVERIFY(page.files_dialog->isVisible());
    QStringList listed;
    for (int i = 0; i < page.files_list->count(); ++i) {
        listed << QString::fromStdString(
            fs::path(page.files_list->item(i)->text().toStdString()).filename().string());
    }
    // The order in the dialog is not part of this check, so the names are sorted before they are
    // compared.
    listed.sort();
    QCOMPARE(listed, (QStringList{"a.jpg", "b.jpg"}));
    QVERIFY(page.files_dialog->findChild<QPushButton*>("btn_show_in_folder") != nullptr);

    // "Fit all photos" brings every photo back into view.
    QTest::mouseClick(page.map_widget->btn_fit_all, Qt::LeftButton);
    QCOMPARE(page.map_widget->zoom(), framed);
    QVERIFY(std::fabs(page.map_widget->position().lon - centre.lon) < 1e-9);
    QCOMPARE(page.map_widget->marker_groups().size(), std::size_t(2));
}

void AtlasPageTest::status_reads_on_both_themes() {
    for (const char* theme : {"light", "dark"}) {
        // The theme object is shared by the whole process. Each round starts from its reset state,
        // and the reset after the loop keeps the dark theme out of the cases that follow.
        app::AppTheme::instance().reset();
        app::AppTheme::instance().apply(theme);
        Folder f;
        auto settings = make_settings(f, true);
        test_util::make_jpeg(f.dest() / "a.jpg");
        AtlasPage page(nullptr, *settings, kNoTimer);
        app::AppTheme::instance().add_window(&page);
        page.show();
        QSignalSpy finished(&page, &AtlasPage::scan_finished);
        page.load_atlas_markers();
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(page.status_color(), QStringLiteral("green"));
        // Takes the colour the label really draws with. status_color() says "green" under both
        // themes, which tells nothing about how well it reads.
        const QColor text = page.lbl_status->palette().color(QPalette::WindowText);
        const QColor ground(app::theme_palette(theme).background);
        // Relative luminance as in the WCAG contrast formula: each sRGB channel is made linear and
        // then weighted, green most. White gives 1 and black 0, so the extreme ratio is 1.05 /
        // 0.05 = 21.
        auto luminance = [](const QColor& c) {
            auto channel = [](double v) {
                return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
            };
            return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
                   0.0722 * channel(c.blueF());
        };
        const double a = luminance(text) + 0.05;
        const double b = luminance(ground) + 0.05;
        // Dividing the larger by the smaller makes one test serve light text on dark and dark on
        // light. 4.5 is the WCAG AA minimum for text of normal size.
        QVERIFY2(std::max(a, b) / std::min(a, b) >= 4.5,
                 qPrintable(QString("%1 on %2").arg(text.name(), ground.name())));
    }
    app::AppTheme::instance().reset();
}

// A map_cache.db in the report folder that is no honest tile cache: the page shows the
// server's tiles, says once when the file is no cache, and its window thread never waits.
void AtlasPageTest::hostile_map_cache_never_stalls_the_page() {
    for (const auto& hostile : testing::kHostileMapCaches) {
        Folder f;
        auto settings = make_settings(f, false);
        tools::LocalTileServer server;
        QVERIFY(server.start());
        settings->set("tile_server", server.host().toStdString());
        // The prepared file has to be in place before the page is built, since the page opens its
        // cache in this folder.
        fs::create_directories(f.reports());
        const QString db = QString::fromStdString((f.reports() / "map_cache.db").string());
        QVERIFY2(testing::write_map_cache(db, hostile.sql), hostile.name);
        log::Capture logs;
        // Started before the page exists, so the time its constructor takes to open the cache
        // counts as well.
        testing::EventLoopWatchdog watchdog;
        // Outlives the inner block, because the page is gone by the time the value is judged. It
        // is read before that block ends, so tearing the page down is not measured.
        qint64 stall = 0;
        {
            AtlasPage page(nullptr, *settings, kNoTimer);
            page.map_widget->add_trusted_certificates({server.certificate()});
            page.resize(1200, 900);
            page.show();
            QTRY_VERIFY2(server.requests().size() >= 12 &&
                             page.map_widget->requests_in_flight() == 0 &&
                             page.map_widget->requests_waiting() == 0,
                         hostile.name);
            QTest::mouseClick(page.btn_style, Qt::LeftButton);
            // The 24 is a total over both styles, since the server's list is not cleared between
            // them.
            QTRY_VERIFY2(server.requests().size() >= 24 &&
                             page.map_widget->requests_in_flight() == 0 &&
                             page.map_widget->requests_waiting() == 0,
                         hostile.name);
            stall = watchdog.longest_gap_ms();
        }
        // Counts the warnings instead of looking for one, so that a message repeated for every
        // tile fails too.
        int warnings = 0;
        for (const auto& m : logs.messages()) {
            warnings += m.find("is not a tile cache") != std::string::npos ? 1 : 0;
        }
        QCOMPARE(warnings, hostile.not_a_cache ? 1 : 0);
        qInfo("%s: longest window-thread stall %lld ms", hostile.name, stall);
        QVERIFY2(stall <= testing::EventLoopWatchdog::kMaxStallMs,
                 qPrintable(QStringLiteral("%1: %2 ms").arg(hostile.name).arg(stall)));
    }
}

// Supplies main() with the QApplication that widgets need. The .moc file is included below it
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(AtlasPageTest)
#include "atlas_page_test.moc"
