// The main window: start-up timers, monitoring control, drive status rows, Activity Log,
// theme switching.
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "app/atlas/atlas_page.h"
#include "app/dashboard/activity_log.h"
#include "app/dashboard/dashboard_page.h"
#include "app/settings/drive_entry_dialog.h"
#include "app/settings/extension_manager_dialog.h"
#include "app/settings/settings_page.h"
#include "app/shell/main_window.h"
#include "app/theme/theme.h"
#include "app/widgets/copy_progress.h"
#include "app/widgets/rounded_field.h"
#include "app/widgets/value_holder.h"
#include "engine/drive_watcher.h"
#include "engine/settings_manager.h"
#include "platform/host_seam.h"
#include "platform/log.h"

using namespace vostrel;
using namespace vostrel::app;
using engine::Json;

namespace {

// A watcher loop that records its runs and ends on its stop event.
struct FakeWatcher {
    // Guards the fields below it: the loops write them on their own threads while the window
    // thread reads and sets them. cv uses the same mutex for its wait on released.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> runs_on_thread;  // runs seen by the thread that ran each loop
    // Not owned. A test compares these addresses with the events the window hands out, to see
    // which event each run was given.
    std::vector<engine::StopEvent*> events;
    int running = 0;
    bool hold_after_stop = false;  // the first run keeps "copying" after its stop
    // Lets a held run end. Set under the mutex and followed by notify_all, by the test itself or,
    // at the latest, by ~Window.
    bool released = false;

    // Makes the loop that VostrelGUI runs in place of the engine's. The returned function keeps
    // this, so the FakeWatcher has to live until its last loop has ended; that is why Window
    // deletes gui while its watcher member still exists.
    WatcherMain main() {
        return [this](engine::SettingsManager&, engine::StopEvent& stop, const WatcherCallbacks&) {
            bool hold = false;
            {
                std::lock_guard lock(mutex);
                // Counted per thread, so the recorded number tells whether a thread was used
                // again: two starts on two fresh threads record {1, 1}, two starts on one reused
                // thread would record {1, 2}.
                thread_local int runs_here = 0;
                runs_on_thread.push_back(++runs_here);
                events.push_back(&stop);
                ++running;
                // Decided under the lock that also covered the push_back, so the size is 1 for the
                // first run alone, even if two loops should start close together.
                hold = hold_after_stop && runs_on_thread.size() == 1;
            }
            cv.notify_all();
            // Waits in short steps until the stop event is set; the body is empty because a fake
            // watcher has no drives to look at.
            while (!stop.wait_for(std::chrono::milliseconds(20))) {
            }
            // Stands for a watcher that was told to stop in the middle of a card. The wait takes a
            // predicate, so a release that came before this point is seen too and the loop does
            // not sleep for ever.
            if (hold) {
                std::unique_lock lock(mutex);
                cv.wait(lock, [this] { return released; });
            }
            {
                // Counted down only after the hold, so a run that was stopped but still "copies"
                // counts as running.
                std::lock_guard lock(mutex);
                --running;
            }
            cv.notify_all();
        };
    }
    // Counts loops that have begun, whether or not they have ended. Takes the lock because tests
    // poll it from the window thread while a loop may be adding its entry.
    size_t runs() {
        std::lock_guard lock(mutex);
        return runs_on_thread.size();
    }
};

// A VostrelGUI on a temporary folder of its own, with hooks that count calls instead of acting on
// them. The order of the members matters: they are destroyed from last to first, so root goes
// before settings, settings before host and host before dir, and the hooks' targets outlive gui,
// which the destructor deletes first.
struct Window {
    QTemporaryDir dir;
    std::unique_ptr<platform::ScopedHost> host;  // the window's own media folder
    std::unique_ptr<engine::SettingsManager> settings;
    std::unique_ptr<QMainWindow> root;
    // Deleted by hand in ~Window, ahead of the members it works with.
    VostrelGUI* gui = nullptr;
    // How often each hook was called. A fresh Window starts them at 0, so a test can compare with
    // plain totals.
    int dialogs = 0, monitoring_starts = 0, update_checks = 0, chimes = 0;
    std::vector<std::pair<int, std::function<void()>>> timers;  // armed, not yet fired
    FakeWatcher watcher;

    // media_folder: where the card chooser opens; an empty folder of its own when not given.
    explicit Window(const Json& preset = Json::object(), WatcherMain watcher_main = {},
                    const QString& media_folder = {}) {
        // The folder is created in either case, so the override below names one that exists.
        const QString media = media_folder.isEmpty() ? dir.filePath("media") : media_folder;
        QDir().mkpath(media);
        platform::HostOverrides overrides;
        overrides.media_folders = std::vector<std::filesystem::path>{media.toStdString()};
        // In force before the settings and the window are built, so that their start-up already
        // sees this media folder and not the one of the machine the test runs on.
        host = std::make_unique<platform::ScopedHost>(std::move(overrides));
        settings = std::make_unique<engine::SettingsManager>(
            QDir(dir.path()).filePath("settings.json").toStdString());
        // Stored before VostrelGUI is constructed, because its constructor already acts on them:
        // the theme, the Atlas tab and the start-up timers depend on these values.
        for (const auto& [key, value] : preset.items()) {
            settings->set(key, value);
        }
        root = std::make_unique<QMainWindow>();
        GuiHooks hooks;
        hooks.open_drive_dialog = [this] { ++dialogs; };
        hooks.start_monitoring = [this] { ++monitoring_starts; };
        hooks.check_for_updates = [this] { ++update_checks; };
        hooks.play_chime = [this] { ++chimes; };
        // Keeps the timer instead of arming it. Nothing fires by itself; a test reads the delays
        // and calls the actions when it wants them, so no test has to wait out 500 to 2000 ms.
        hooks.start_timer = [this](int delay_ms, std::function<void()> action) {
            timers.emplace_back(delay_ms, std::move(action));
        };
        // A test that passes no loop gets the fake one. The watcher member is then the place to
        // look for runs and events; with a loop of the test's own it stays empty.
        hooks.watcher_main = watcher_main ? std::move(watcher_main) : watcher.main();
        hooks.assets_dir = QStringLiteral(VOSTREL_ASSETS_DIR);
        gui = new VostrelGUI(root.get(), *settings, hooks);
    }
    ~Window() {
        {
            // Frees a run that is still held, before gui goes: a loop waiting for released would
            // otherwise not end. The flag changes under the mutex, so a loop that has just checked
            // it and is about to sleep cannot miss the notify.
            std::lock_guard lock(watcher.mutex);
            watcher.released = true;
        }
        watcher.cv.notify_all();
        // Done here and not left to the members' own destruction, since the hooks write to the
        // counters and timers of this Window and the fake loop uses watcher.
        delete gui;
    }

    // Registers one card per label, each a row of the Settings page's table.
    void add_table(const QStringList& labels) {
        // Replaces the whole target_drives setting, so a card from the preset without a label here
        // loses its row: kOneCard followed by add_table({"OTHER"}) leaves OTHER alone in the
        // table.
        Json drives = Json::object();
        for (const QString& label : labels) {
            drives[label.toStdString()] = Json::array({"/photos"});
        }
        settings->set("target_drives", drives);
        gui->settings_page()->refresh_settings_list();
    }
    // topLevelItem gives a null pointer for a row that does not exist, so the table must be
    // filled, by add_table or refresh_settings_list, before a test reads a cell.
    QTreeWidgetItem* row(int i = 0) const { return gui->tree()->topLevelItem(i); }

    // Posts from a watcher-like thread and lets the window thread apply it.
    void report(const std::string& label, const std::string& status,
                std::optional<int> files = std::nullopt,
                std::optional<std::string> verification = std::nullopt) {
        // The join comes before processEvents, so the update is already queued when the events are
        // run and a test can read the row as soon as report() returns. It also keeps the
        // arguments, captured by reference, alive for the thread.
        std::thread([&] {
            gui->update_drive_status_threadsafe(label, status, files, verification);
        }).join();
        QCoreApplication::processEvents();
    }
    Json metadata(const std::string& label) const {
        // Both lookups have a default, so a label without a record gives a null Json instead of an
        // error.
        return settings->get("drive_metadata", Json::object()).value(label, Json());
    }
    // Holds only what has reached the view. Log lines pass through a queue first, so tests either
    // call poll_log_queue() before reading or retry with QTRY_VERIFY.
    QString log_text() const { return gui->txt_log()->text_widget->toPlainText(); }
};

// One card with one destination; the innermost braces make the list of destinations. A Window
// given this preset counts as having a card, so its 500 ms drive dialog timer is not armed.
const Json kOneCard = {{"target_drives", {{"SD_CARD01", {"/photos/Camera1"}}}}};

}  // namespace

// Qt Test calls each private slot as a test; a slot whose name ends in _data fills the table of
// rows for the slot it is named after. Every test builds its own Window, so settings and counters
// do not carry over from one to the next.
class MainWindowTest : public QObject {
    Q_OBJECT
  private slots:
    void window_has_title_header_and_tabs_in_order();
    void atlas_tab_follows_enable_atlas();
    void startup_timers_data();
    void startup_timers();
    void status_sequence_colours_row_and_records_completion();
    void completion_counts_and_verification_data();
    void completion_counts_and_verification();
    void error_after_completion_keeps_results();
    void unknown_label_shows_default_record();
    void completion_without_row_still_records();
    void chime_only_with_sound_notifications();
    void toggle_monitoring_texts_styles_and_log_lines();
    void stop_then_start_gives_new_thread_and_event();
    void new_watcher_waits_for_the_one_still_finishing();
    void log_burst_from_background_thread_drains_in_order();
    void log_view_is_read_only_and_drops_debug_lines();
    void log_view_keeps_the_users_selection_and_place();
    void light_theme_status_reads_on_its_background();
    void every_page_is_reachable_at_800_by_600_data();
    void every_page_is_reachable_at_800_by_600();
    void window_fits_the_screen_data();
    void window_fits_the_screen();
    void log_line_format();
    void theme_switch_stores_theme_row_height_and_logo();
    void stored_theme_other_than_dark_is_light_data();
    void stored_theme_other_than_dark_is_light();
    void focus_window_restores_and_shows_dashboard();
    void table_rows_are_30_px_until_the_theme_switches();
    void theme_stays_in_vostrels_windows_data();
    void theme_stays_in_vostrels_windows();
    void window_poster_runs_in_order_and_drops_work_after_close();
    void engine_watcher_reports_reach_the_row();
    void copy_progress_reaches_the_dashboard();
    void closing_mid_copy_leaves_no_temporary_copies();
    void missing_logo_files_show_no_logo_and_log_nothing();
};

void MainWindowTest::window_has_title_header_and_tabs_in_order() {
    Window w(kOneCard);
    QCOMPARE(w.root->windowTitle(), QStringLiteral("Vostrel v1.3.2"));
    QCOMPARE(w.gui->lbl_title()->text(), QStringLiteral("Vostrel"));
    QCOMPARE(w.gui->lbl_subtitle()->text(), QStringLiteral("Professional Media Ingest | v1.3.2"));
    QVERIFY(w.gui->lbl_update_link()->text().isEmpty());
    QCOMPARE(w.gui->lbl_update_link()->cursor().shape(), Qt::PointingHandCursor);
    // The state is read without show(), so the constructor itself must have asked for a maximized
    // window. Tests that need a fixed size clear this state before they resize.
    QVERIFY(w.root->windowState() & Qt::WindowMaximized);
    QStringList tabs;
    for (int i = 0; i < w.gui->notebook()->count(); ++i) {
        tabs << w.gui->notebook()->tabText(i);
    }
    QCOMPARE(tabs, (QStringList{"Dashboard", "Reports", "Atlas", "Settings"}));
    QCOMPARE(w.gui->btn_start()->text(), QStringLiteral("Start Monitoring"));
    QCOMPARE(button_style(w.gui->btn_start()), QStringLiteral("Action.TButton"));
    QCOMPARE(w.gui->lbl_status()->text(), QStringLiteral("Status: Idle"));
}

void MainWindowTest::atlas_tab_follows_enable_atlas() {
    Json preset = kOneCard;
    preset["enable_atlas"] = false;
    Window w(preset);
    QCOMPARE(w.gui->notebook()->count(), 3);
    // With the setting off the Atlas page still exists but is not in the notebook. indexOf gives
    // -1 and Settings moves up from index 3 to 2, so code that wants a page should go by its
    // widget and not by a fixed index.
    QCOMPARE(w.gui->notebook()->indexOf(w.gui->tab_atlas()), -1);
    QVERIFY(w.gui->tab_atlas() != nullptr);
    QCOMPARE(w.gui->notebook()->tabText(2), QStringLiteral("Settings"));
}

void MainWindowTest::startup_timers_data() {
    QTest::addColumn<bool>("has_card");
    QTest::addColumn<bool>("run_on_startup");
    QTest::addColumn<bool>("auto_update_check");
    QTest::newRow("first start") << false << false << true;
    QTest::newRow("card, monitor at start-up") << true << true << true;
    QTest::newRow("no card, monitor, no update check") << false << true << false;
}

void MainWindowTest::startup_timers() {
    QFETCH(bool, has_card);
    QFETCH(bool, run_on_startup);
    QFETCH(bool, auto_update_check);
    // The row without a card stores an empty target_drives object, not a missing key, which is how
    // a user's settings look with no card registered.
    Json preset = has_card ? kOneCard : Json{{"target_drives", Json::object()}};
    preset["run_on_startup"] = run_on_startup;
    preset["auto_update_check"] = auto_update_check;
    Window w(preset);

    // Armed in the order of their delays, each once; none has fired yet.
    std::vector<int> delays;
    for (const auto& timer : w.timers) {
        delays.push_back(timer.first);
    }
    // Built in the order 500, 1000, 2000, so the comparison checks the order as well as the
    // choice. "first start" expects {500, 2000}, the second row {1000, 2000} and the third {500,
    // 1000}.
    std::vector<int> expected;
    if (!has_card) {
        expected.push_back(500);
    }
    if (run_on_startup) {
        expected.push_back(1000);
    }
    if (auto_update_check) {
        expected.push_back(2000);
    }
    QCOMPARE(delays, expected);
    // The counters only grow from 0, so a sum of 0 means that none of the three hooks has run.
    QCOMPARE(w.dialogs + w.monitoring_starts + w.update_checks, 0);

    // Each timer runs its own action.
    const std::map<int, const int*> counter = {
        {500, &w.dialogs}, {1000, &w.monitoring_starts}, {2000, &w.update_checks}};
    // at() would throw on a delay not in the map, but the comparison with expected has already
    // ruled that out. The check inside the loop shows that an action moves its own counter; the
    // totals after it show that it moved no other.
    for (auto& [delay, action] : w.timers) {
        const int before = *counter.at(delay);
        action();
        QCOMPARE(*counter.at(delay), before + 1);
    }
    QCOMPARE(w.dialogs, has_card ? 0 : 1);
    QCOMPARE(w.monitoring_starts, run_on_startup ? 1 : 0);
    QCOMPARE(w.update_checks, auto_update_check ? 1 : 0);
}

void MainWindowTest::status_sequence_colours_row_and_records_completion() {
    Window w(kOneCard);
    w.add_table({"SD_CARD01"});
    w.report("SD_CARD01", "Connected");
    QCOMPARE(w.row()->text(4), QStringLiteral("Connected"));
    QCOMPARE(row_tag(w.row()), QStringLiteral("yellow"));
    w.report("SD_CARD01", "Copying");
    QCOMPARE(w.row()->text(4), QStringLiteral("Copying"));
    QCOMPARE(row_tag(w.row()), QStringLiteral("yellow"));
    QCOMPARE(w.chimes, 0);
    w.report("SD_CARD01", "Completed", 12, "PASSED");
    QCOMPARE(w.row()->text(4), QStringLiteral("Completed"));
    QCOMPARE(row_tag(w.row()), QStringLiteral("green"));
    // Checks only the shape of the time, as in "2024-03-07 14:05", because the value is the moment
    // the test ran. The exact text is compared with the stored record further down.
    QVERIFY(QRegularExpression("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}$")
                .match(w.row()->text(3))
                .hasMatch());
    QCOMPARE(w.row()->text(5), QStringLiteral("12"));
    QCOMPARE(w.row()->text(6), QStringLiteral("PASSED"));
    QCOMPARE(w.chimes, 1);
    QCOMPARE(w.row()->background(0).color(),
             parse_color(AppTheme::instance().tag_colors("green").background));

    const Json entry = w.metadata("SD_CARD01");
    // The defaults -1 and "" differ from the expected values, so a missing key fails the test
    // instead of passing by chance.
    QCOMPARE(entry.value("files", -1), 12);
    QCOMPARE(entry.value("verification", ""), std::string("PASSED"));
    QCOMPARE(QString::fromStdString(entry.value("last_synced", "")), w.row()->text(3));
    // Saved to the file as well.
    engine::SettingsManager reread(w.settings->path());
    // A second manager on the same path can know only what is in the file, so this tells a saved
    // record from one held just in memory.
    QCOMPARE(reread.get("drive_metadata", Json::object())["SD_CARD01"]["files"].get<int>(), 12);
}

// Each row is a second completion after a first one of 12 files and "FAILED", and names what the
// table must show afterwards.
void MainWindowTest::completion_counts_and_verification_data() {
    QTest::addColumn<int>("files");  // -1: no value given
    QTest::addColumn<QString>("verification");
    QTest::addColumn<QString>("shown_files");
    QTest::addColumn<QString>("shown_verification");
    QTest::newRow("zero files shows 0") << 0 << "PASSED"
                                        << "0"
                                        << "PASSED";
    QTest::newRow("empty verification keeps text") << 3 << ""
                                                   << "3"
                                                   << "FAILED";
    QTest::newRow("no count keeps count") << -1 << "SKIPPED"
                                          << "12"
                                          << "SKIPPED";
}

void MainWindowTest::completion_counts_and_verification() {
    QFETCH(int, files);
    QFETCH(QString, verification);
    QFETCH(QString, shown_files);
    QFETCH(QString, shown_verification);
    Window w(kOneCard);
    w.add_table({"SD_CARD01"});
    // Puts known results in place, so that a value that was kept can be told from one that was
    // replaced.
    w.report("SD_CARD01", "Completed", 12, "FAILED");
    // A negative count becomes nullopt, while 0 is passed on as a real count: -1 leaves "12"
    // standing and 0 shows "0". The verification is always given, so the empty text arrives as a
    // present but empty value, and "FAILED" has to stay.
    w.report("SD_CARD01", "Completed", files < 0 ? std::nullopt : std::optional<int>(files),
             verification.toStdString());
    QCOMPARE(w.row()->text(5), shown_files);
    QCOMPARE(w.row()->text(6), shown_verification);
    // The stored record must hold the same count as the cell, also when the second report brought
    // none.
    QCOMPARE(QString::number(w.metadata("SD_CARD01")["files"].get<int>()), shown_files);
}

// A card can fail after its files are safely copied, for instance when it does not eject. The
// later "Error" changes status and colour only; the time, count and verification of the completed
// copy stay, and no second chime sounds.
void MainWindowTest::error_after_completion_keeps_results() {
    Window w(kOneCard);
    w.add_table({"SD_CARD01"});
    w.report("SD_CARD01", "Completed", 12, "PASSED");
    const QString synced = w.row()->text(3);
    w.report("SD_CARD01", "Error");
    QCOMPARE(w.row()->text(4), QStringLiteral("Error"));
    QCOMPARE(row_tag(w.row()), QStringLiteral("red"));
    QCOMPARE(w.row()->text(3), synced);
    QCOMPARE(w.row()->text(5), QStringLiteral("12"));
    QCOMPARE(w.row()->text(6), QStringLiteral("PASSED"));
    QCOMPARE(w.chimes, 1);
}

void MainWindowTest::unknown_label_shows_default_record() {
    Window w(kOneCard);
    // NEW_CARD is registered but has no metadata yet. It is the second label and so row 1, with
    // OTHER in row 0 to show that a report leaves other rows alone.
    w.add_table({"OTHER", "NEW_CARD"});
    w.report("NEW_CARD", "Connected");
    QCOMPARE(w.row(1)->text(3), QStringLiteral("Never"));
    QCOMPARE(w.row(1)->text(5), QStringLiteral("0"));
    QCOMPARE(w.row(1)->text(6), QStringLiteral("-"));
    QCOMPARE(row_tag(w.row(0)), QStringLiteral("gray"));  // only the first matching row
    w.report("NEW_CARD", "Idle");
    QCOMPARE(row_tag(w.row(1)), QStringLiteral("gray"));
    QCOMPARE(w.row(1)->text(4), QStringLiteral("Idle"));
}

// The table can lack a card that is still being copied. The result must reach drive_metadata all
// the same, and the one row there is, another card's, must stay as it was.
void MainWindowTest::completion_without_row_still_records() {
    Window w(kOneCard);
    w.add_table({"OTHER"});
    w.report("SD_CARD01", "Completed", 4, "SKIPPED");
    QCOMPARE(w.metadata("SD_CARD01")["files"].get<int>(), 4);
    QCOMPARE(w.row()->text(4), QStringLiteral("Idle"));
}

void MainWindowTest::chime_only_with_sound_notifications() {
    Json preset = kOneCard;
    preset["sound_notifications"] = false;
    Window w(preset);
    // No table is filled here: a completion is handled without a row too, so the missing chime can
    // come only from the setting.
    w.report("SD_CARD01", "Completed", 1, "PASSED");
    QCOMPARE(w.chimes, 0);
}

void MainWindowTest::toggle_monitoring_texts_styles_and_log_lines() {
    Window w(kOneCard);
    w.root->show();  // style sheet colours reach the palette of shown widgets
    // Begins before the first click, so it holds the lines of both the start and the stop.
    log::Capture capture;
    w.gui->btn_start()->click();
    QVERIFY(w.gui->is_running());
    QCOMPARE(w.gui->btn_start()->text(), QStringLiteral("Stop Monitoring"));
    QCOMPARE(button_style(w.gui->btn_start()), QStringLiteral("Stop.TButton"));
    QCOMPARE(w.gui->lbl_status()->text(), QStringLiteral("Status: Monitoring..."));
    // "green" is the X11 colour, not Qt's darker #008000.
    QCOMPARE(w.gui->lbl_status()->palette().color(QPalette::WindowText), QColor("#00ff00"));
    QVERIFY(capture.contains("Starting monitoring service..."));

    w.gui->btn_start()->click();
    QVERIFY(!w.gui->is_running());
    QCOMPARE(w.gui->btn_start()->text(), QStringLiteral("Start Monitoring"));
    QCOMPARE(button_style(w.gui->btn_start()), QStringLiteral("Action.TButton"));
    QCOMPARE(w.gui->lbl_status()->text(), QStringLiteral("Status: Idle"));
    QCOMPARE(w.gui->lbl_status()->palette().color(QPalette::WindowText), QColor("#ff0000"));
    QVERIFY(capture.contains("Signaled monitoring thread to stop. It will stop shortly."));
    // After a stop the window still hands out the event of the run it stopped; a new one takes its
    // place at the next start.
    QVERIFY(w.gui->stop_event()->is_set());
}

void MainWindowTest::stop_then_start_gives_new_thread_and_event() {
    Window w(kOneCard);
    w.gui->toggle_monitoring();
    // Keeps a handle on the first event beyond the stop. It therefore stays alive while the second
    // is made, and the two cannot share an address when they are compared.
    const auto first = w.gui->stop_event();
    // Waits until the loop is really running; without this the stop below could arrive before the
    // first run had begun and been counted.
    QTRY_COMPARE(w.watcher.runs(), size_t(1));
    w.gui->toggle_monitoring();
    w.gui->toggle_monitoring();  // at once
    const auto second = w.gui->stop_event();
    QVERIFY(first != second);
    QVERIFY(first->is_set());
    QVERIFY(!second->is_set());
    QTRY_COMPARE(w.watcher.runs(), size_t(2));
    {
        std::lock_guard lock(w.watcher.mutex);
        // Each loop ran on a thread of its own.
        QCOMPARE(w.watcher.runs_on_thread, (std::vector<int>{1, 1}));
        QCOMPARE(w.watcher.events[1], second.get());
        // Two runs have begun and one is left, so the first had already counted itself out when
        // the second was counted in.
        QCOMPARE(w.watcher.running, 1);  // the first ended on its own event
    }
    QCOMPARE(w.gui->watcher().threads_started(), 2);
}

// Stop only signals a watcher, which may still be busy with a card. A start in that time must not
// put a second loop beside it, or two would copy the same card; the new one begins after the old
// one has ended.
void MainWindowTest::new_watcher_waits_for_the_one_still_finishing() {
    Window w(kOneCard);
    // Set before the first start, because the loop reads it once, as it begins.
    w.watcher.hold_after_stop = true;
    w.gui->toggle_monitoring();
    QTRY_COMPARE(w.watcher.runs(), size_t(1));
    w.gui->toggle_monitoring();  // stop: the first keeps copying its card
    w.gui->toggle_monitoring();  // start again
    // Runs the event loop for 200 ms, ten of the fake watcher's 20 ms steps, so a second loop that
    // did not wait would have time to show up in runs().
    QTest::qWait(200);
    QCOMPARE(w.watcher.runs(), size_t(1));  // not two watchers on one card
    {
        std::lock_guard lock(w.watcher.mutex);
        w.watcher.released = true;
    }
    w.watcher.cv.notify_all();
    QTRY_COMPARE(w.watcher.runs(), size_t(2));
}

void MainWindowTest::log_burst_from_background_thread_drains_in_order() {
    Window w(kOneCard);
    w.gui->txt_log()->resize(600, 300);
    w.root->show();
    QCoreApplication::processEvents();
    // Moves the lines of the window's start-up into the view first, so that before includes them
    // and the growth measured later comes from the burst.
    w.gui->text_handler()->poll_log_queue();
    const int before = w.gui->txt_log()->text_widget->blockCount();
    std::thread([] {
        for (int i = 0; i < 500; ++i) {
            log::info("burst line " + std::to_string(i));
        }
    }).join();
    // A single call has to take all 500 lines; the test calls it directly so that it does not
    // depend on when the handler polls by itself.
    w.gui->text_handler()->poll_log_queue();  // one drain
    const QStringList lines = w.log_text().split('\n');
    QStringList burst;
    for (const QString& line : lines) {
        // Picks out the burst by its text, since other log lines may stand between or around it.
        if (line.contains("burst line")) {
            burst << line;
        }
    }
    QCOMPARE(burst.size(), 500);
    for (int i = 0; i < 500; ++i) {
        QVERIFY2(burst[i].endsWith(QStringLiteral(": burst line %1").arg(i)), qPrintable(burst[i]));
    }
    QVERIFY(w.gui->txt_log()->text_widget->blockCount() >= before + 500);
    QScrollBar* bar = w.gui->txt_log()->text_widget->verticalScrollBar();
    // The view was at its end before the burst, so it must have followed the new lines down.
    QCOMPARE(bar->value(), bar->maximum());
}

void MainWindowTest::log_view_is_read_only_and_drops_debug_lines() {
    Window w(kOneCard);
    QPlainTextEdit* area = w.gui->txt_log()->text_widget;
    QVERIFY(area->isReadOnly());
    w.root->show();
    area->setFocus();
    // The keys go straight to the text widget, so they test its read-only state even if the window
    // system gave the focus elsewhere.
    QTest::keyClicks(area, "typed by the user");
    QVERIFY(!w.log_text().contains("typed by the user"));

    // Logged before the info line on purpose. Once the later line is in the view the debug line
    // has had its turn, so its absence is not a matter of waiting longer.
    log::debug("Failed to play sound: no player");
    log::info("Transfer Reports Enabled.");
    QTRY_VERIFY(w.log_text().contains("Transfer Reports Enabled."));
    QVERIFY(!w.log_text().contains("Failed to play sound"));
}

void MainWindowTest::log_view_keeps_the_users_selection_and_place() {
    Window w(kOneCard);
    w.gui->txt_log()->resize(600, 300);
    w.root->show();
    QPlainTextEdit* area = w.gui->txt_log()->text_widget;
    // 200 lines are far more than a view 300 px high can show, so the scroll bar has a range and
    // "at the end" differs from "at the top".
    for (int i = 0; i < 200; ++i) {
        log::info("earlier line " + std::to_string(i));
    }
    w.gui->text_handler()->poll_log_queue();
    QScrollBar* bar = area->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());

    // The user scrolls up and selects a line to copy while lines keep arriving.
    bar->setValue(0);
    QTextCursor selection(area->document()->findBlockByNumber(3));
    // KeepAnchor leaves the other end at the start of the block, which selects the whole line as a
    // user would by dragging.
    selection.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    area->setTextCursor(selection);
    const QString selected = area->textCursor().selectedText();
    QVERIFY(selected.endsWith("earlier line 3"));
    log::info("a line while the user reads");
    w.gui->text_handler()->poll_log_queue();
    // Appending must neither move the user's cursor nor drop the selection, and the view must stay
    // where the user scrolled, although the new line did arrive.
    QCOMPARE(area->textCursor().selectedText(), selected);
    QCOMPARE(bar->value(), 0);
    QVERIFY(w.log_text().contains("a line while the user reads"));

    // Back at the end, the view follows again.
    bar->setValue(bar->maximum());
    log::info("a line at the end");
    w.gui->text_handler()->poll_log_queue();
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(area->textCursor().selectedText(), selected);
}

// WCAG contrast ratio of two colours.
double contrast(const QColor& a, const QColor& b) {
    // Turns each stored channel back into linear light and weighs the three, green most and blue
    // least. The weights add up to 1, so black gives 0 and white 1.
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) {
            // Dark values lie on a straight line, the others on a power curve: 0.5 becomes ((0.5 +
            // 0.055) / 1.055)^2.4, about 0.21, so a middle grey is far darker than its number
            // suggests.
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    // The lighter colour is always on top, so the order of the arguments does not matter and the
    // result is at least 1. Black on white gives (1 + 0.05) / (0 + 0.05) = 21, the largest value
    // there is.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

void MainWindowTest::light_theme_status_reads_on_its_background() {
    Json preset = kOneCard;
    preset["theme"] = "light";
    Window w(preset);
    w.root->show();
    // Monitoring is started so that the label has its running colour, the green that is harder to
    // read on a light background than on a dark one.
    w.gui->toggle_monitoring();
    // Lets the style sheet reach the label's palette before the colour is read.
    QApplication::processEvents();
    const QColor text = w.gui->lbl_status()->palette().color(QPalette::WindowText);
    const QColor background(theme_palette("light").background);
    QVERIFY2(contrast(text, background) >= 4.5, qPrintable(text.name()));
    w.gui->toggle_monitoring();
}

// Where a widget of a page cannot be seen or scrolled to; empty when every one can.
QStringList unreachable_widgets(QWidget* page) {
    QStringList out;
    // In the page's own coordinates, starting at (0, 0); widgets outside a scroll area are mapped
    // to the same system below.
    const QRect page_rect = page->rect();
    for (QWidget* w : page->findChildren<QWidget*>()) {
        // isVisibleTo asks whether the widget would show if the page did, so hidden widgets are
        // left out. One with no width or height has nothing to reach.
        if (!w->isVisibleTo(page) || w->width() <= 0 || w->height() <= 0) {
            continue;
        }
        // The innermost scroll area around the widget, if any, within the page.
        QAbstractScrollArea* area = nullptr;
        // Climbs from the parent and stops at the page, so scroll areas around the page itself do
        // not count.
        for (QWidget* up = w->parentWidget(); up != nullptr && up != page;
             up = up->parentWidget()) {
            if (auto* a = qobject_cast<QAbstractScrollArea*>(up)) {
                // Only what lies in the viewport is moved by scrolling. The viewport itself and
                // the area's scroll bars are therefore not judged by this area; the climb goes on
                // to an outer one or to the page.
                if (a->viewport() != w && a->viewport()->isAncestorOf(w)) {
                    area = a;
                    break;
                }
            }
        }
        const QString name =
            QString::fromLatin1(w->metaObject()->className()) + " '" + w->objectName() + "'";
        if (area == nullptr) {
            const QRect r(w->mapTo(page, QPoint(0, 0)), w->size());
            // Nothing can scroll this widget into view, so its whole rectangle has to lie within
            // the page.
            if (!page_rect.contains(r)) {
                out << name + QStringLiteral(" outside the page");
            }
            continue;
        }
        // Inside a scroll area: past the viewport only where a scroll bar reaches it.
        const QRect r(w->mapTo(area->viewport(), QPoint(0, 0)), w->size());
        const QRect view = area->viewport()->rect();
        // QRect's right() is left + width - 1, so a widget 100 px wide at 0 in a viewport 100 px
        // wide ends at 99 on both sides and fits. A negative left or top means that the area is
        // already scrolled past the widget's start.
        const bool wide = r.right() > view.right() || r.left() < 0;
        const bool tall = r.bottom() > view.bottom() || r.top() < 0;
        if (wide && !area->horizontalScrollBar()->isVisible()) {
            out << name + QStringLiteral(" cut off on the right, no scroll bar");
        }
        if (tall && !area->verticalScrollBar()->isVisible()) {
            out << name + QStringLiteral(" cut off below, no scroll bar");
        }
    }
    return out;
}

void MainWindowTest::every_page_is_reachable_at_800_by_600_data() {
    QTest::addColumn<QString>("theme");
    QTest::newRow("dark") << "dark";
    QTest::newRow("light") << "light";
}

void MainWindowTest::every_page_is_reachable_at_800_by_600() {
    QFETCH(QString, theme);
    Json preset = kOneCard;
    preset["theme"] = theme.toStdString();
    // A path much longer than 800 px leaves room for, to show that a long folder name does not
    // push other widgets out of the page.
    preset["report_directory"] =
        "/Users/photographer/Pictures/Client Work/2024/A folder with a long name/Reports";
    Window w(preset);
    // The window starts maximized; that state is cleared first so that the size set next is the
    // one it is shown at.
    w.root->setWindowState(Qt::WindowNoState);
    w.root->resize(800, 600);
    w.root->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.root.get()));
    for (int i = 0; i < w.gui->notebook()->count(); ++i) {
        w.gui->notebook()->setCurrentIndex(i);
        // The page just brought to the front gets its final layout here; measuring before this
        // could use the sizes from when it was hidden.
        QApplication::processEvents();
        QWidget* page = w.gui->notebook()->widget(i);
        const QStringList lost = unreachable_widgets(page);
        QVERIFY2(lost.isEmpty(),
                 qPrintable(w.gui->notebook()->tabText(i) + ": " + lost.join("; ")));
    }
}

// The size a window gets on the test's screen: 800 x 600 at most, less on a smaller screen
// (a 1600 x 1000 screen at scale 2 gives 800 x 500).
QSize screen_fit() {
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    return {std::min(800, screen.width()), std::min(600, screen.height())};
}

// Header sections too narrow for their own text.
QStringList cut_headings(QTreeWidget* tree) {
    QStringList out;
    QHeaderView* header = tree->header();
    for (int i = 0; i < header->count(); ++i) {
        // The style's margin stands on both sides of the text, so with a margin of 4 a heading of
        // 60 px needs a section of 68.
        const int margin = header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
        const int needed =
            header->fontMetrics().horizontalAdvance(tree->headerItem()->text(i)) + 2 * margin;
        // Reports the heading with its actual and needed width, so a failure tells how many pixels
        // are lacking.
        if (header->sectionSize(i) < needed) {
            out << QStringLiteral("%1 (%2 < %3)")
                       .arg(tree->headerItem()->text(i))
                       .arg(header->sectionSize(i))
                       .arg(needed);
        }
    }
    return out;
}

void MainWindowTest::window_fits_the_screen_data() {
    QTest::addColumn<QString>("theme");
    QTest::newRow("dark") << "dark";
    QTest::newRow("light") << "light";
}

// At the smallest size the screen allows every page's widgets can be seen or scrolled to,
// the Settings page scrolls, and the card table shows its whole headings.
void MainWindowTest::window_fits_the_screen() {
    QFETCH(QString, theme);
    Json preset = kOneCard;
    preset["theme"] = theme.toStdString();
    Window w(preset);
    if (w.gui->atlas_page() != nullptr) {  // the longest status the Atlas shows
        // The long text is set after this call, so whatever the call writes to the label cannot
        // replace it. It makes the status as wide as it gets, which counts towards the window's
        // minimum width.
        w.gui->atlas_page()->_plot_markers({});
        w.gui->atlas_page()->lbl_status->setText(
            QStringLiteral("Plotted 22222 marker clusters (333333 photos)."));
    }
    const QSize fit = screen_fit();
    // Takes the larger value for width and for height separately: a hint of 700 x 620 and a set
    // minimum of 800 x 400 would give 800 x 620, the smallest size that meets both.
    const QSize minimum = w.root->minimumSizeHint().expandedTo(w.root->minimumSize());
    QVERIFY2(minimum.width() <= fit.width() && minimum.height() <= fit.height(),
             qPrintable(QStringLiteral("minimum %1 x %2 on a screen of %3 x %4")
                            .arg(minimum.width())
                            .arg(minimum.height())
                            .arg(fit.width())
                            .arg(fit.height())));
    w.root->setWindowState(Qt::WindowNoState);
    w.root->resize(fit);
    w.root->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.root.get()));
    // A window cannot be made smaller than its minimum, so an exact match also confirms that
    // nothing held the resize back.
    QCOMPARE(w.root->size(), fit);
    for (int i = 0; i < w.gui->notebook()->count(); ++i) {
        w.gui->notebook()->setCurrentIndex(i);
        QApplication::processEvents();
        const QStringList lost = unreachable_widgets(w.gui->notebook()->widget(i));
        QVERIFY2(lost.isEmpty(),
                 qPrintable(w.gui->notebook()->tabText(i) + ": " + lost.join("; ")));
    }
    w.gui->notebook()->setCurrentWidget(w.gui->tab_settings());
    QApplication::processEvents();
    auto* scroll = w.gui->tab_settings()->findChild<QScrollArea*>();
    QVERIFY(scroll != nullptr);
    // A scroll bar is demanded only when the content is higher than the viewport; otherwise there
    // is nothing to scroll.
    if (scroll->widget()->minimumSizeHint().height() > scroll->viewport()->height()) {
        QVERIFY(scroll->verticalScrollBar()->isVisible());
    }
    QVERIFY2(cut_headings(w.gui->tree()).isEmpty(),
             qPrintable(cut_headings(w.gui->tree()).join("; ")));
}

void MainWindowTest::log_line_format() {
    std::tm local{};
    // std::tm counts years from 1900 and months from 0, so 124 and 2 stand for March 2024.
    local.tm_year = 2024 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 7;
    local.tm_hour = 14;
    local.tm_min = 5;
    local.tm_sec = 9;
    // A negative value lets mktime find out about daylight saving by itself, so the local time
    // comes back as 14:05:09 in whichever time zone the test runs.
    local.tm_isdst = -1;
    const auto time = std::chrono::system_clock::from_time_t(std::mktime(&local)) +
                      std::chrono::milliseconds(123);
    const log::Record record{log::Level::Warning, time, "Starting monitoring service..."};
    // The record carries 123 ms and the level Warning, and neither may appear in the line: it is
    // the local time of day, a colon and the message.
    QCOMPARE(QString::fromStdString(TextHandler::format(record)),
             QStringLiteral("14:05:09: Starting monitoring service..."));
}

void MainWindowTest::theme_switch_stores_theme_row_height_and_logo() {
    Json preset = kOneCard;
    preset["theme"] = "dark";
    Window w(preset);
    // The start-up height of 30 holds until apply_theme() is called; the theme's own 50 comes in
    // only then.
    QCOMPARE(AppTheme::instance().row_height(), 30);  // after start-up
    QCOMPARE(w.settings->get("theme", "").get<std::string>(), std::string("dark"));
    QCOMPARE(w.gui->logo_label()->pixmap().size(), QSize(80, 80));
    QCOMPARE(w.gui->txt_log()->text_widget->palette().color(QPalette::Text), QColor("#00ff00"));
    QCOMPARE(w.gui->txt_log()->bg_color, QStringLiteral("#1e1e1e"));

    w.gui->var_theme()->set(QStringLiteral("light"));
    w.gui->apply_theme();
    // Reads the file itself and not the settings object, so the test proves that the switch was
    // saved.
    QFile file(QString::fromStdString(w.settings->path().string()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QJsonDocument::fromJson(file.readAll()).object().value("theme").toString(),
             QStringLiteral("light"));
    QCOMPARE(AppTheme::instance().row_height(), 50);  // the theme's own height
    QCOMPARE(AppTheme::instance().current(), QStringLiteral("light"));
    QCOMPARE(w.gui->txt_log()->text_widget->palette().color(QPalette::Text), QColor("black"));
    QVERIFY(w.gui->lbl_update_link()->styleSheet().contains("#007acc"));
    // The logo must still be there, at the same size, after the switch has set it again.
    QCOMPARE(w.gui->logo_label()->pixmap().size(), QSize(80, 80));
}

void MainWindowTest::stored_theme_other_than_dark_is_light_data() {
    QTest::addColumn<QString>("stored");  // JSON text of the stored value
    QTest::addColumn<QString>("applied");
    QTest::newRow("dark") << R"("dark")"
                          << "dark";
    QTest::newRow("light") << R"("light")"
                           << "light";
    QTest::newRow("unknown name") << R"("blue")"
                                  << "light";
    QTest::newRow("not a text") << "5"
                                << "light";
}

void MainWindowTest::stored_theme_other_than_dark_is_light() {
    QFETCH(QString, stored);
    QFETCH(QString, applied);
    Json preset = kOneCard;
    // Parsed as JSON, so the row can hold a value of another type: the text 5 becomes a number,
    // while "blue" in its quotes becomes a string.
    preset["theme"] = Json::parse(stored.toStdString());
    Window w(preset);
    QCOMPARE(AppTheme::instance().current(), applied);
    // The setting itself is corrected, not just the look. get<std::string>() would fail on a
    // number left in place, so the row with 5 also checks that a text was stored over it.
    QCOMPARE(QString::fromStdString(w.settings->get("theme", "").get<std::string>()), applied);
}

void MainWindowTest::focus_window_restores_and_shows_dashboard() {
    Window w(kOneCard);
    w.root->show();
    w.gui->notebook()->setCurrentWidget(w.gui->tab_settings());
    // Starts from the opposite of what is expected, another tab and a minimized window, so both
    // changes must come from the call.
    w.root->setWindowState(Qt::WindowMinimized);
    std::thread([&] { w.gui->focus_window_threadsafe(); }).join();
    QCOMPARE(w.gui->notebook()->currentWidget(), w.gui->tab_settings());  // posted, not run yet
    QCoreApplication::processEvents();
    QCOMPARE(w.gui->notebook()->currentWidget(), w.gui->tab_dashboard());
    QVERIFY(!(w.root->windowState() & Qt::WindowMinimized));
}

void MainWindowTest::table_rows_are_30_px_until_the_theme_switches() {
    Window w(kOneCard);
    w.add_table({"SD_CARD01", "CARD_B"});
    w.gui->notebook()->setCurrentWidget(w.gui->tab_settings());
    // Gives the table a size with room for both rows, so that row 1 has a rectangle to measure.
    w.gui->tree()->setGeometry(0, 0, 900, 300);
    w.root->show();
    QCoreApplication::processEvents();
    QCOMPARE(w.gui->tree()->visualItemRect(w.row(1)).height(), 30);
    // No other theme is chosen here: applying the current one is enough to bring the rows from 30
    // to 50 px.
    w.gui->apply_theme();
    // Lays the rows out again at once, so that visualItemRect does not return a height from before
    // the change.
    w.gui->tree()->doItemsLayout();
    QCoreApplication::processEvents();
    QCOMPARE(w.gui->tree()->visualItemRect(w.row(1)).height(), 50);
}

// Runs open(), which shows a modal window, hands that window to inspect() and closes it.
// False when no modal window came.
bool on_modal(const std::function<void()>& open, const std::function<void(QDialog*)>& inspect) {
    bool seen = false;
    QTimer poll;
    // open() does not return while the modal window is up, but that window runs an event loop of
    // its own, and this timer fires inside it.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // Null until the window is active, and also for a modal widget that is no QDialog; the
        // timer then simply tries again 10 ms later.
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) {
            return;
        }
        // Stopped before inspect() runs, because inspect() may open a further modal window. A
        // timer still running would find that inner window and hand it to the outer inspect().
        poll.stop();
        seen = true;
        inspect(dialog);
        // Ends the modal loop so that open() can return. A QVERIFY that fails in inspect() leaves
        // only that function, so this line is reached and the test does not hang.
        dialog->reject();
    });
    poll.start(10);
    open();
    return seen;
}

// What a folder chooser shows: its path field's colours and the height of its list's rows.
struct ChooserLook {
    // Stay invalid colours when the chooser has no path field, which a caller can tell with
    // isValid().
    QColor field, text;
    int row_height = 0;
};

ChooserLook chooser_look(QFileDialog* chooser) {
    ChooserLook look;
    // The caller may pass the result of a failed qobject_cast; the empty look then fails the
    // comparisons instead of crashing here.
    if (chooser == nullptr) {
        return look;
    }
    // Found by the object names that Qt gives the parts of its own file dialog; a chooser without
    // these parts leaves its values at their defaults.
    if (auto* edit = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
        look.field = edit->palette().color(QPalette::Base);
        look.text = edit->palette().color(QPalette::Text);
    }
    auto* list = chooser->findChild<QTreeView*>(QStringLiteral("treeView"));
    if (list == nullptr) {
        return look;
    }
    // The list fills from a thread of its own; a row height of 0 tells it never came.
    (void)QTest::qWaitFor(
        [&] {
            // The first entry below the folder on show. The index is invalid until the folder has
            // been read, and its rectangle is empty until the list is laid out, so both are needed
            // before the height counts.
            const QModelIndex first = list->model()->index(0, 0, list->rootIndex());
            return first.isValid() && list->visualRect(first).height() > 0;
        },
        5000);
    // Asks again instead of relying on the wait: if no entry came within 5 seconds the rectangle
    // is empty and the height 0, which the callers' comparisons turn into a failure.
    look.row_height = list->visualRect(list->model()->index(0, 0, list->rootIndex())).height();
    return look;
}

// Every field, list and text of an own window reads: text against its background at 4.5 : 1
// or more. Texts with colours of their own (their own sheet) are left to their owners.
// Returns the ones that do not read.
QStringList unreadable_texts(QWidget* window) {
    QStringList out;
    // Labels and check boxes are measured against the window's background, while fields and lists
    // have a background of their own, Base.
    const QColor window_bg = window->palette().color(QPalette::Window);
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window)) {
            continue;
        }
        const QPalette& p = w->palette();
        // The highest ratio possible, so a widget that is none of the kinds below, or a label with
        // its own style sheet, passes without being measured.
        double ratio = 21;
        if (qobject_cast<QLineEdit*>(w) || qobject_cast<QAbstractItemView*>(w) ||
            qobject_cast<QComboBox*>(w)) {
            ratio = contrast(p.color(QPalette::Text), p.color(QPalette::Base));
        } else if ((qobject_cast<QLabel*>(w) || qobject_cast<QCheckBox*>(w)) &&
                   w->styleSheet().isEmpty()) {
            ratio = contrast(p.color(QPalette::WindowText), window_bg);
        }
        if (ratio < 4.5) {
            out << QStringLiteral("%1 %2 (%3 : 1)")
                       .arg(w->metaObject()->className(), w->objectName())
                       .arg(ratio, 0, 'f', 2);
        }
    }
    return out;
}

void MainWindowTest::theme_stays_in_vostrels_windows_data() {
    QTest::addColumn<QStringList>("themes");  // at start-up, then each switch
    QTest::newRow("dark") << QStringList{"dark"};
    QTest::newRow("light") << QStringList{"light"};
    QTest::newRow("dark then light") << QStringList{"dark", "light"};
    QTest::newRow("light then dark") << QStringList{"light", "dark"};
}

void MainWindowTest::theme_stays_in_vostrels_windows() {
    QFETCH(QStringList, themes);
    // The last theme of the row is the one in force when the windows are opened; all colours are
    // compared with it.
    const QString theme = themes.back();
    const ThemePalette& colours = theme_palette(theme);
    QTemporaryDir folders;
    // Three folders give the choosers' lists rows whose height can be measured.
    for (const char* name : {"2024", "2025", "Clients"}) {
        QVERIFY(QDir(folders.path()).mkpath(name));
    }

    // What the platform shows: a chooser in the platform's font that nothing of Vostrel touched.
    ChooserLook platform;
    {
        // Made before this test's window, in a block of its own, so that it is gone again before
        // the first modal window is opened.
        QFileDialog reference(nullptr, QStringLiteral("Reference"), folders.path());
        reference.setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
        reference.setFileMode(QFileDialog::Directory);
        reference.setOption(QFileDialog::ShowDirsOnly, true);
        reference.show();
        platform = chooser_look(&reference);
    }
    QVERIFY(platform.row_height > 0);
    // 50 px is the theme's row height. If the platform used the same one, the comparisons below
    // could not tell whether the theme had leaked into a chooser.
    QVERIFY(platform.row_height != 50);
    // Two looks that both failed to find the field would compare as equal; this makes sure that
    // the reference found it.
    QVERIFY(platform.field.isValid());
    // Over a dark window the system's chooser takes the dark field; its rows stay the platform's.
    const QColor expected_field =
        theme == "dark" ? system_dialog_palette(theme).color(QPalette::Base) : platform.field;
    const QColor expected_text =
        theme == "dark" ? system_dialog_palette(theme).color(QPalette::Text) : platform.text;

    Json preset = kOneCard;
    preset["theme"] = themes.front().toStdString();
    preset["report_directory"] = folders.path().toStdString();
    // The empty second argument selects the fake watcher; it is there only so that the media
    // folder can be given.
    Window w(preset, {}, folders.path());  // the card chooser opens on the same folders
    // Empty for a row with one theme, so apply_theme() is not called and the start-up state is
    // what gets tested.
    for (const QString& next : themes.mid(1)) {
        w.gui->var_theme()->set(next);
        w.gui->apply_theme();
    }
    QCOMPARE(AppTheme::instance().current(), theme);
    w.add_table({"SD_CARD01", "CARD_B"});
    w.gui->notebook()->setCurrentWidget(w.gui->tab_settings());
    w.root->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.root.get()));

    // The main window's tables: 30 px rows from start-up, 50 px once the theme switched.
    w.gui->tree()->doItemsLayout();
    QCoreApplication::processEvents();
    QCOMPARE(w.gui->tree()->visualItemRect(w.row(1)).height(), themes.size() > 1 ? 50 : 30);
    QVERIFY2(unreadable_texts(w.root.get()).isEmpty(),
             qPrintable(unreadable_texts(w.root.get()).join("; ")));

    // Vostrel's own dialogs, as the Settings page opens them.
    QVERIFY(on_modal([&] { w.gui->settings_page()->btn_manage_extensions()->click(); },
                     [&](QDialog* dialog) {
                         // The checks return from this function only, not from the test; the
                         // failure is still recorded, and on_modal closes the dialog.
                         auto* editor = qobject_cast<ExtensionManagerDialog*>(dialog);
                         QVERIFY(editor != nullptr);
                         const QPalette& field = editor->new_entry->palette();
                         QCOMPARE(field.color(QPalette::Base), parse_color(colours.field));
                         QCOMPARE(field.color(QPalette::Text), parse_color(colours.foreground));
                         const QStringList bad = unreadable_texts(editor);
                         QVERIFY2(bad.isEmpty(), qPrintable(bad.join("; ")));
                     }));
    QVERIFY(on_modal(
        [&] { w.gui->settings_page()->btn_add_source()->click(); },
        [&](QDialog* dialog) {
            auto* drive = qobject_cast<DriveEntryDialog*>(dialog);
            QVERIFY(drive != nullptr);
            QCOMPARE(drive->palette().color(QPalette::Window), parse_color(colours.background));
            const QStringList bad = unreadable_texts(drive);
            QVERIFY2(bad.isEmpty(), qPrintable(bad.join("; ")));
            // The chooser its "Browse..." opens is the system's.
            ChooserLook look;
            // A modal window within a modal window: the outer timer is stopped by now, and the
            // inner call has its own. The look is copied out, because the chooser is not there any
            // more once on_modal has returned.
            QVERIFY(on_modal([&] { drive->btn_browse_source->click(); },
                             [&](QDialog* chooser) {
                                 look = chooser_look(qobject_cast<QFileDialog*>(chooser));
                             }));
            QCOMPARE(look.field, expected_field);
            QCOMPARE(look.text, expected_text);
            QCOMPARE(look.row_height, platform.row_height);
        }));

    // The report folder's "Change..." opens the system's chooser in the platform's look.
    ChooserLook look;
    QVERIFY(on_modal([&] { w.gui->settings_page()->btn_change_report_dir()->click(); },
                     [&](QDialog* chooser) {
                         // Checked on its own, because a dialog of another kind would give just an
                         // empty look and a less telling failure.
                         QVERIFY(qobject_cast<QFileDialog*>(chooser) != nullptr);
                         look = chooser_look(qobject_cast<QFileDialog*>(chooser));
                     }));
    QCOMPARE(look.field, expected_field);
    QCOMPARE(look.text, expected_text);
    QCOMPARE(look.row_height, platform.row_height);

    // A message box is the system's too, in the dark colours over a dark window.
    QVERIFY(on_modal(
        [&] { w.gui->settings_page()->save_settings(); },
        [&](QDialog* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            QVERIFY(box != nullptr);
            const QPalette expected = system_dialog_palette(theme);
            QCOMPARE(box->palette().color(QPalette::Window), expected.color(QPalette::Window));
            QCOMPARE(box->palette().color(QPalette::WindowText),
                     expected.color(QPalette::WindowText));
            // Buttons are painted in a colour of their own, so a box with the right background
            // could still carry buttons of the other theme.
            for (auto* button : box->findChildren<QPushButton*>()) {
                QCOMPARE(button->palette().color(QPalette::Button),
                         expected.color(QPalette::Button));
            }
            // Ties the expected palette to something outside system_dialog_palette(): in the dark
            // the theme's background, in the light the application's own palette, which must
            // therefore be free of Vostrel's colours.
            if (theme == "dark") {
                QCOMPARE(box->palette().color(QPalette::Window), parse_color(colours.background));
            } else {
                QCOMPARE(box->palette().color(QPalette::Window),
                         QApplication::palette().color(QPalette::Window));
            }
            const QStringList bad = unreadable_texts(box);
            QVERIFY2(bad.isEmpty(), qPrintable(bad.join("; ")));
        }));

    // The window's own table kept its rows through all of it.
    QCOMPARE(w.gui->tree()->visualItemRect(w.row(1)).height(), themes.size() > 1 ? 50 : 30);
}

void MainWindowTest::missing_logo_files_show_no_logo_and_log_nothing() {
    QTemporaryDir empty;
    Window w(kOneCard);
    // The window was built with the real logo files. Pointing at an empty folder afterwards means
    // that the next apply_theme() finds none and has to clear the logo that is showing.
    w.gui->hooks().assets_dir = empty.path();
    // Begins after the window is built, so lines logged at start-up do not count.
    log::Capture capture;
    w.gui->apply_theme();
    QVERIFY(w.gui->logo_label()->pixmap().isNull());
    QVERIFY(capture.messages().empty());
}

void MainWindowTest::window_poster_runs_in_order_and_drops_work_after_close() {
    // Declared outside the block, like seen, so that the poster can still be called after its
    // window is gone.
    PostToWindow poster;
    std::vector<int> seen;
    {
        Window w(kOneCard);
        poster = w.gui->window_poster();
        // Joined before the check below, so all three pieces of work are queued, and an empty seen
        // means that they were not run on the posting thread.
        std::thread([&] {
            for (int i = 0; i < 3; ++i) {
                poster([&seen, i] { seen.push_back(i); });
            }
        }).join();
        QVERIFY(seen.empty());  // posted, not run on the calling thread
        QCoreApplication::processEvents();
        QCOMPARE(seen, (std::vector<int>{0, 1, 2}));
        poster([&seen] { seen.push_back(99); });  // still queued when the window goes
    }
    // Work posted too late has to vanish as quietly as the 99 that was still queued when the
    // window was destroyed. seen is still alive, so either one would show up as an extra number if
    // it ran.
    poster([&seen] { seen.push_back(100); });
    QCoreApplication::processEvents();
    QCOMPARE(seen, (std::vector<int>{0, 1, 2}));
}

// The engine's own loop with a card that copies into two destinations and fails to eject.
void MainWindowTest::engine_watcher_reports_reach_the_row() {
    engine::WatcherDeps deps;
    deps.get_connected_drives = [](const Json&) {  // stays mounted: the eject fails
        return std::vector<platform::DetectedDrive>{
            {"/media/SD_CARD01", "SD_CARD01", Json::array({"Cam1", "Cam2"})}};
    };
    // The destination decides the result, so the row has to combine two different ones: 5 + 7
    // gives the 12 files, and one skipped verification makes the whole card "SKIPPED".
    deps.copy_files = [](engine::SettingsManager&, const std::string&, const std::string&,
                         const std::string& dest) {
        return dest == "Cam1" ? engine::CopyResult{5, "5/5 Files Verified (SHA256)"}
                              : engine::CopyResult{7, "SKIPPED (Disabled in Settings)"};
    };
    deps.eject_drive = [](const std::string&) { return false; };
    deps.poll_wait = std::chrono::milliseconds(50);
    // Holds its own copy of deps, because the loop runs on the watcher's thread and should not
    // depend on a local of the test.
    WatcherMain main = [deps](engine::SettingsManager& settings, engine::StopEvent& stop,
                              const WatcherCallbacks& callbacks) {
        engine::main(settings, &stop, callbacks.on_drive_detected, callbacks.status_callback, deps);
    };
    Json preset = {{"target_drives", {{"SD_CARD01", {"Cam1", "Cam2"}}}}};
    Window w(preset, main);
    w.add_table({"SD_CARD01"});
    w.gui->notebook()->setCurrentWidget(w.gui->tab_settings());
    w.gui->toggle_monitoring();
    // "Error" comes last, after the copy was reported as completed. The count, the verification
    // and the single chime checked below must therefore have survived it.
    QTRY_COMPARE(w.row()->text(4), QStringLiteral("Error"));  // the eject failed
    QCOMPARE(row_tag(w.row()), QStringLiteral("red"));
    QCOMPARE(w.row()->text(5), QStringLiteral("12"));
    QCOMPARE(w.row()->text(6), QStringLiteral("SKIPPED"));
    QCOMPARE(w.chimes, 1);
    // Settings was in front when monitoring began, so only the watcher's reports can have brought
    // the Dashboard up.
    QCOMPARE(w.gui->notebook()->currentWidget(), w.gui->tab_dashboard());
    QCOMPARE(w.metadata("SD_CARD01")["verification"].get<std::string>(), std::string("SKIPPED"));
    w.gui->toggle_monitoring();
    QVERIFY(w.gui->watcher().wait_idle(std::chrono::seconds(5)));
    // Retried because the line reaches the view through the log queue and can arrive after the
    // loop has ended.
    QTRY_VERIFY(w.log_text().contains("Vostrel stopped by user."));
    QVERIFY(w.log_text().contains("Failed to eject SD_CARD01."));
}

// A slow card of several large files through the engine's loop and the real copy job, on a
// host whose volumes are a temporary folder: the Dashboard shows the progress at once and
// keeps it fresh; its counts only grow and end at the totals.
void MainWindowTest::copy_progress_reaches_the_dashboard() {
    namespace fs = std::filesystem;
    using Clock = std::chrono::steady_clock;
    QTemporaryDir tmp;
    const fs::path root(tmp.path().toStdString());
    const fs::path volumes = root / "Volumes";
    fs::create_directories(volumes / "SD_CARD01" / "DCIM");
    constexpr int kFiles = 4;
    // 6 MiB. The four files make 24 MiB, or 25165824 bytes, the total that the reports must name.
    constexpr std::size_t kSize = std::size_t{6} << 20;
    for (int i = 0; i < kFiles; ++i) {
        std::ofstream out(
            volumes / "SD_CARD01" / "DCIM" / ("CLIP_000" + std::to_string(i) + ".MP4"),
            std::ios::binary);
        // Each file is filled with its own letter, so the four differ in content and not only in
        // name.
        const std::string block(kSize, static_cast<char>('a' + i));
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // Declared ahead of the Window, whose own ScopedHost is made later and is undone first.
    platform::ScopedHost host({.os_type = "Darwin", .volumes_folder = volumes});

    engine::WatcherDeps deps;
    deps.poll_wait = std::chrono::milliseconds(50);
    // Small reads give the copy many steps: 6 per file, with a pause of 120 ms after a read. Two
    // files at a time then take well over a second, long enough for several reports on the way.
    deps.copy_options.buffer_size = std::size_t{1} << 20;
    deps.copy_options.max_parallel_files = 2;
    deps.copy_options.after_read = [](const fs::path&, std::uint64_t, std::span<const char>) {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));  // a slow card
    };
    WatcherMain main = [deps](engine::SettingsManager& settings, engine::StopEvent& stop,
                              const WatcherCallbacks& callbacks) {
        // The captured deps cannot be changed in here, and the progress callback is known only
        // once the window starts the loop, so it is put into a copy.
        engine::WatcherDeps d = deps;
        d.progress = callbacks.progress;
        engine::main(settings, &stop, callbacks.on_drive_detected, callbacks.status_callback, d);
    };
    const std::string dest = (root / "Backup").string();
    Json preset = {{"target_drives", {{"SD_CARD01", {dest}}}},
                   {"auto_eject", false},
                   {"generate_report", false}};
    Window w(preset, main);
    // The preset holds the card, but the test reads its row, so the table is filled from the
    // settings first.
    w.gui->settings_page()->refresh_settings_list();
    struct Seen {
        Clock::time_point at;
        engine::CopyProgress progress;
    };
    std::vector<Seen> seen;
    CopyProgressPanel* panel = w.gui->dashboard_page()->copy_progress();
    // Listens to what the panel has shown, not to what the engine has sent, so the times cover the
    // whole way from the copy to the Dashboard.
    QObject::connect(panel, &CopyProgressPanel::progress_shown, [&](const engine::CopyProgress& p) {
        seen.push_back({Clock::now(), p});
    });
    // Taken just before the start, so the one-second limit for the first report includes finding
    // the card.
    const Clock::time_point start = Clock::now();
    w.gui->toggle_monitoring();
    // The test for an empty list comes first, because back() needs an element. The long limit only
    // bounds a slow machine; the speed is judged by the times below.
    QTRY_VERIFY_WITH_TIMEOUT(!seen.empty() && seen.back().progress.finished, 60000);
    QTRY_COMPARE(w.row()->text(4), QStringLiteral("Completed"));
    w.gui->toggle_monitoring();
    QVERIFY(w.gui->watcher().wait_idle(std::chrono::seconds(10)));

    QVERIFY2(seen.size() >= 3, qPrintable(w.log_text()));
    QVERIFY(seen.front().at - start <= std::chrono::seconds(1));
    for (std::size_t i = 1; i < seen.size(); ++i) {
        const engine::CopyProgress& a = seen[i - 1].progress;
        const engine::CopyProgress& b = seen[i].progress;
        // Two neighbouring reports may lie at most a second apart, so a display that stands still
        // during the copy fails even if the final counts are right.
        QVERIFY(seen[i].at - seen[i - 1].at <= std::chrono::seconds(1));
        QVERIFY(b.files_done >= a.files_done);
        QVERIFY(b.bytes_done >= a.bytes_done);
        QCOMPARE(b.files_total, kFiles);
        QCOMPARE(b.bytes_total, std::uint64_t{kFiles} * kSize);
    }
    const engine::CopyProgress& last = seen.back().progress;
    QCOMPARE(last.files_done, last.files_total);
    QCOMPARE(last.bytes_done, last.bytes_total);
    QCOMPARE(QString::fromStdString(last.label), QStringLiteral("SD_CARD01"));
    // The bar is full at 1000, not at 100.
    QCOMPARE(panel->bar_value(), 1000);
    QCOMPARE(panel->title_text(), QStringLiteral("SD_CARD01 is backed up: 4 files in 1 folder, "
                                                 "verified. Safe to format."));
    QVERIFY(panel->detail_text().contains(QStringLiteral("4 files")));
    // Something between the first and the last report showed the copy under way.
    QVERIFY(std::any_of(seen.begin(), seen.end(), [](const Seen& s) {
        // Both limits are strict, so neither a report from before the first byte nor the final one
        // can satisfy this.
        return s.progress.bytes_done > 0 && s.progress.bytes_done < s.progress.bytes_total;
    }));
}

void MainWindowTest::closing_mid_copy_leaves_no_temporary_copies() {
    namespace fs = std::filesystem;
    QTemporaryDir tmp;
    const fs::path root(tmp.path().toStdString());
    const fs::path card = root / "Volumes" / "SD_CARD01" / "DCIM";
    fs::create_directories(card);
    for (int i = 0; i < 6; ++i) {
        std::ofstream out(card / ("CLIP_000" + std::to_string(i) + ".MP4"), std::ios::binary);
        const std::string block(std::size_t{4} << 20, static_cast<char>('a' + i));
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    platform::ScopedHost host({.os_type = "Darwin", .volumes_folder = root / "Volumes"});

    // Set by a copying thread and read by the window thread, hence atomic. It stands before the
    // Window, so it outlives the loop that refers to it.
    std::atomic<bool> copying{false};
    WatcherMain main = [&copying](engine::SettingsManager& settings, engine::StopEvent& stop,
                                  const WatcherCallbacks& callbacks) {
        engine::WatcherDeps d;
        d.poll_wait = std::chrono::milliseconds(50);
        d.copy_options.buffer_size = std::size_t{1} << 20;
        d.copy_options.max_parallel_files = 3;
        // Gives the copy job the window's own signal to abort, so that closing can end it within a
        // card and need not wait for all six files.
        d.copy_options.stop = callbacks.abort_jobs;
        d.copy_options.after_read = [&copying](const fs::path&, std::uint64_t,
                                               std::span<const char>) {
            // Set before the pause, so the test goes on while a file is still only partly read.
            copying = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a slow card
        };
        engine::main(settings, &stop, callbacks.on_drive_detected, callbacks.status_callback, d);
    };
    const fs::path dest = root / "Backup";
    Json preset = {{"target_drives", {{"SD_CARD01", {dest.string()}}}},
                   {"auto_eject", false},
                   {"generate_report", false}};
    Window w(preset, main);
    w.gui->toggle_monitoring();
    // Closing before the first read would leave nothing to clean up, and the test would prove
    // nothing.
    QTRY_VERIFY_WITH_TIMEOUT(copying.load(), 30000);
    // As the entry does once the window has closed.
    QVERIFY(w.gui->prepare_exit(std::chrono::seconds(30)));

    std::vector<std::string> temporaries;
    // The iterator throws when the folder is missing, so this also relies on the job having
    // created the destination before it was stopped.
    for (const auto& entry : fs::recursive_directory_iterator(dest)) {
        if (entry.path().filename().string().find(".vostrel-partial-") != std::string::npos) {
            temporaries.push_back(entry.path().string());
        }
    }
    // The message needs the same condition, because front() must not be called on an empty list.
    QVERIFY2(temporaries.empty(), temporaries.empty() ? "" : temporaries.front().c_str());
    std::size_t copies = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dest)) {
        // Folders are listed too and are not counted; only files are copies.
        copies += entry.is_regular_file() ? 1 : 0;
    }
    // Guards the test itself: had all six files been finished, the absence of temporary copies
    // would say nothing about closing in the middle.
    QVERIFY2(copies < 6, "the job was meant to stop before the end of the card");
}

// Supplies main() with the application object that the widgets need and runs the slots. The moc
// file is included after it because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
