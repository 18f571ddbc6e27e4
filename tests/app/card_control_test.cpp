// The user's view and control of the card in hand: the result at a glance, Cancel, the
// questions before stopping or closing during a copy, the Activity Log's colours and filter,
// the report list after each card, a damaged settings file, and one Vostrel at a time.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>
#include <QTreeWidget>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "app/dashboard/activity_log.h"
#include "app/dashboard/dashboard_page.h"
#include "app/reports/reports_page.h"
#include "app/settings/settings_page.h"
#include "app/shell/main_window.h"
#include "app/theme/theme.h"
#include "app/widgets/canvas_items.h"
#include "app/widgets/copy_progress.h"
#include "app/widgets/rounded_field.h"
#include "app/widgets/value_holder.h"
#include "engine/drive_watcher.h"
#include "engine/instance_lock.h"
#include "engine/settings_manager.h"
#include "engine/transfer_report.h"
#include "platform/host_seam.h"
#include "platform/log.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

using namespace vostrel;
using namespace vostrel::app;
using engine::Json;
namespace fs = std::filesystem;
namespace ts = vostrel::test_support;

namespace {

// The name of the card's volume folder and its key under target_drives have to be the same for the
// loop to find its destinations, so both come from here. The expected lines below spell it out as
// text.
constexpr const char* kLabel = "SD_CARD01";

// A window with recorded chimes, notices, questions and warning boxes; its timers never fire.
struct Gui {
    // Members are destroyed from the last to the first, so the folder goes after the window and
    // the settings that keep files in it.
    ts::TempDir dir{"vostrel-card-control"};
    std::unique_ptr<engine::SettingsManager> settings;
    std::unique_ptr<QMainWindow> root;
    // A plain pointer that ~Gui deletes, so that it goes before root, the window it was built on.
    VostrelGUI* gui = nullptr;
    int chimes = 0;
    QStringList notices, questions, warnings;
    // Read when the question is asked, not when the window is built, so a case may set it at any
    // time before it stops or closes.
    StopAnswer answer = StopAnswer::Cancel;

    // Fills every hook before the window is built, because the window receives them in its
    // constructor. The hooks keep a pointer to this object, so a Gui has to stay where it was
    // made; the cases use it as a local variable.
    explicit Gui(const Json& preset, WatcherMain main, const std::string& settings_text = {}) {
        const fs::path file = dir / "settings.json";
        // Written ahead of the SettingsManager, which reads the file as it starts. The preset
        // values are then set on top through the normal interface.
        if (!settings_text.empty()) {
            ts::write_file(file, settings_text);
        }
        settings = std::make_unique<engine::SettingsManager>(file);
        for (const auto& [key, value] : preset.items()) {
            settings->set(key, value);
        }
        root = std::make_unique<QMainWindow>();
        GuiHooks hooks;
        hooks.open_drive_dialog = [] {};
        hooks.check_for_updates = [] {};
        hooks.start_timer = [](int, std::function<void()>) {};
        hooks.play_chime = [this] { ++chimes; };
        hooks.notify = [this](const QString&, const QString& text, bool) { notices << text; };
        hooks.warn = [this](const QString&, const QString& text) { warnings << text; };
        // Records the question and answers at once, where a real dialog would block the test.
        hooks.ask_stop = [this](const QString& question) {
            questions << question;
            return answer;
        };
        hooks.watcher_main = std::move(main);
        gui = new VostrelGUI(root.get(), *settings, hooks);
        gui->settings_page()->refresh_settings_list();
    }
    // Runs before any member is destroyed, so the window can still use its root, its settings and
    // the lists its hooks write to.
    ~Gui() { delete gui; }

    // topLevelItem returns null when the list is empty, so this is for the cases that configure a
    // card.
    QTreeWidgetItem* row() const { return gui->tree()->topLevelItem(0); }
    CopyProgressPanel* panel() const { return gui->dashboard_page()->copy_progress(); }
    QString status() const { return gui->lbl_status()->text(); }
};

// A card of `count` files of `size` bytes under volumes/SD_CARD01.
void make_card(const fs::path& volumes, int count, std::size_t size) {
    // Each file is filled with its own letter, so no two have the same content: a count of 3 gives
    // CLIP_0000.MP4 full of a, then b, then c. Counts stay below 11 to keep the names the same
    // length.
    for (int i = 0; i < count; ++i) {
        ts::write_file(volumes / kLabel / "DCIM" / ("CLIP_000" + std::to_string(i) + ".MP4"),
                       std::string(size, static_cast<char>('a' + i)));
    }
}

// Looks for the engine's marker for half-written copies anywhere in the file name. An empty result
// means that a stopped job left no partial file behind.
std::vector<fs::path> temporaries_below(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const fs::path& p : ts::files_below(dir)) {
        if (p.filename().string().find(engine::kPartialMarker) != std::string::npos) {
            found.push_back(p);
        }
    }
    return found;
}

// The engine's loop on the test's host, with the window's callbacks and counted ejects.
struct EngineLoop {
    // Raised on the watcher's thread and read on the test's, hence atomic.
    std::atomic<int> ejects{0};
    // Optional changes to the engine's dependencies. Set it before monitoring starts; it runs at
    // each start of the loop, after the defaults below, so its values win.
    std::function<void(engine::WatcherDeps&)> adjust;

    // The returned function keeps a pointer to this object and runs on the watcher's thread. An
    // EngineLoop therefore has to be declared before the Gui that uses it, so that it is destroyed
    // later.
    WatcherMain main() {
        return [this](engine::SettingsManager& settings, engine::StopEvent& stop,
                      const WatcherCallbacks& callbacks) {
            engine::WatcherDeps d;
            d.poll_wait = std::chrono::milliseconds(50);
            d.progress = callbacks.progress;
            d.card_done = callbacks.card_done;
            // Connects the window's cancel flag to the copy job. Without it neither Cancel nor
            // Stop Now would reach a card that is already being copied.
            d.copy_options.stop = callbacks.abort_jobs;
            d.copy_options.max_parallel_files = 2;
            // Counts the call and reports success, with no real volume to eject.
            d.eject_drive = [this](const std::string&) {
                ++ejects;
                return true;
            };
            // Calling an empty std::function throws, so cases that set nothing are passed over.
            if (adjust) {
                adjust(d);
            }
            engine::main(settings, &stop, callbacks.on_drive_detected, callbacks.status_callback,
                         d);
        };
    }
};

// A card that stays in Copying until released, then completes; it sees the cancel flag.
struct HeldCard {
    // The test sets this to let the card finish. The waiting loop does not look at the stop event,
    // so a case that starts the card also has to release it before the watcher can end.
    std::atomic<bool> release{false};
    std::atomic<bool> aborted{false};

    // Plays the part of the engine through the callbacks alone and touches no files, which lets a
    // case hold the card in Copying for as long as it needs. It has to outlive the Gui, since the
    // returned function uses this object.
    WatcherMain main() {
        return
            [this](engine::SettingsManager&, engine::StopEvent& stop, const WatcherCallbacks& cb) {
                cb.status_callback(kLabel, engine::kStatusConnected, std::nullopt, std::nullopt);
                cb.status_callback(kLabel, engine::kStatusCopying, std::nullopt, std::nullopt);
                while (!release.load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                // Sampled once, after the release. A case therefore answers its question before it
                // sets release, or the flag would be read too early.
                aborted = cb.abort_jobs->load();
                // The last status is Completed in both outcomes; the result beside it tells a
                // cancelled card from a good one.
                cb.status_callback(kLabel, engine::kStatusCompleted, 1,
                                   aborted ? std::string("FAILED") : std::string("PASSED"));
                // Stays alive until stopped, as the engine's loop does, so that the window still
                // counts as monitoring after the card is done.
                while (!stop.wait_for(std::chrono::milliseconds(20))) {
                }
            };
    }
};

// Relative luminance after the WCAG formula, from 0 for black to 1 for white. The power curve
// undoes the sRGB encoding, with a straight piece for very dark values.
double luminance(const QColor& c) {
    auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// Gives the same ratio whichever colour comes first, from 1 for equal colours up to 1.05 / 0.05 =
// 21 for black and white.
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour a line of the Activity Log is drawn in; invalid for the area's own colour.
QColor line_colour(QPlainTextEdit* area, const QString& text) {
    // Compares the end of each line because the log puts its own prefix in front of the message.
    // The first match decides.
    for (QTextBlock b = area->document()->begin(); b.isValid(); b = b.next()) {
        if (b.text().endsWith(text)) {
            // The first run of characters in the line stands for the whole of it. No brush means
            // that no colour was set, which is reported as an invalid QColor and not as black.
            const QTextCharFormat f = b.begin().fragment().charFormat();
            return f.foreground().style() == Qt::NoBrush ? QColor() : f.foreground().color();
        }
    }
    // A colour that no theme value under test uses, so a missing line fails the comparison and
    // does not pass as the area's own colour.
    return QColor(Qt::magenta);  // not found
}

}  // namespace

// Cases about copying run the real engine through EngineLoop on a made-up host, with faults thrown
// from its copy hooks. Cases about questions use HeldCard, so the moment the card ends is theirs
// to choose. In both, the watcher works on its own thread and the window follows through the event
// loop, so results are awaited with QTRY macros before they are read. A slot ending in _data
// supplies the rows for the slot with the same name.
class CardControlTest : public QObject {
    Q_OBJECT
  private slots:
    void card_results_data();
    void card_results();
    void cancel_stops_the_card_in_hand();
    void pulled_card_says_do_not_format();
    void result_lines();
    void stop_question_data();
    void stop_question();
    void close_question_data();
    void close_question();
    void log_levels_filter_copy_and_save();
    void report_list_follows_each_card();
    void report_rows_name_the_card_and_its_result();
    void damaged_settings_are_kept_and_told();
#ifndef _WIN32
    void second_start_brings_the_first_to_the_front();
#endif
};

// The column names have to match the QFETCH names in card_results(), which looks them up by text
// at run time.
void CardControlTest::card_results_data() {
    QTest::addColumn<QStringList>("destinations");
    QTest::addColumn<bool>("read_only");
    QTest::addColumn<int>("runs");  // the card handled again after a restart of monitoring
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<int>("chimes");
    QTest::addColumn<int>("ejects");
    QTest::newRow("read-only destination")
        << QStringList{"Backup"} << true << 1
        << "Do not format SD_CARD01: 3 files are not backed up. See the Activity Log."
        << "red" << 0 << 0;
    QTest::newRow("two destinations")
        << QStringList{"A", "B"} << false << 1
        << "SD_CARD01 is backed up: 3 files in 2 folders, verified. Safe to format."
        << "green" << 1 << 1;
    // The first run copies the files and the second finds them all present. Both are good ends, so
    // each one chimes and ejects, which gives 2 and 2.
    QTest::newRow("nothing new") << QStringList{"Backup"} << false << 2
                                 << "SD_CARD01: nothing new, every file is already backed up."
                                 << "green" << 2 << 2;
}

// The real loop and copy job with a card of three files.
void CardControlTest::card_results() {
    QFETCH(QStringList, destinations);
    QFETCH(bool, read_only);
    QFETCH(int, runs);
    QFETCH(QString, line);
    QFETCH(QString, tag);
    QFETCH(int, chimes);
    QFETCH(int, ejects);
    ts::TempDir tmp;
    make_card(tmp / "Volumes", 3, 300000);
    // For the lifetime of this object the program takes the machine for a Mac whose volumes lie in
    // the temporary folder, so no real drive is seen. It has to be in place before monitoring
    // starts.
    platform::ScopedHost host({.os_type = "Darwin", .volumes_folder = tmp / "Volumes"});
    EngineLoop loop;
    if (read_only) {
        loop.adjust = [](engine::WatcherDeps& d) {
            // Throws the error of a read-only file system at every write. That works the same on
            // each platform and for each user, which changed folder permissions would not.
            d.copy_options.before_write = [](const fs::path&, std::uint64_t, std::span<char>) {
                throw std::system_error(EROFS, std::generic_category());
            };
        };
    }
    Json dests = Json::array();
    for (const QString& d : destinations) {
        dests.push_back((tmp / d.toStdString()).string());
    }
    Gui w({{"target_drives", {{kLabel, dests}}}, {"generate_report", false}}, loop.main());
    for (int run = 1; run <= runs; ++run) {
        w.gui->toggle_monitoring();
        // Waits for this run's notice and also for the card to leave the window's hand. Stopping
        // while a card is still in hand would raise the stop question.
        QTRY_VERIFY_WITH_TIMEOUT(w.notices.size() == run && w.gui->card_in_hand().isEmpty(), 30000);
        w.gui->toggle_monitoring();
        // The old loop has to be gone before the next round starts a new one.
        QVERIFY(w.gui->watcher().wait_idle(std::chrono::seconds(10)));
        // Handles what the watcher's thread had queued for the window before it ended, so the
        // checks below see the final state.
        QApplication::processEvents();
    }
    QCOMPARE(w.panel()->title_text(), line);
    QCOMPARE(row_tag(w.row()), tag);
    QCOMPARE(w.chimes, chimes);
    QCOMPARE(w.notices.size(), runs);  // the window is not in front offscreen
    QCOMPARE(w.notices.last(), line);
    QCOMPARE(loop.ejects.load(), ejects);
    // The bar runs from 0 to 1000. It is full for "nothing new" as well, since the card is done,
    // and stays at 0 when no file could be written, although the card itself was read.
    QCOMPARE(w.panel()->bar_value(), read_only ? 0 : 1000);
    if (destinations.size() == 2) {
        // The whole card, read once for both folders, not one folder's share.
        QCOMPARE(w.panel()->detail_text(),
                 QStringLiteral("3 files to each of 2 folders \u00b7 879 KiB read from the card"));
        QCOMPARE(w.panel()->card_progress().files_total, 3);
        // 3 * 300000 = 900000 bytes, which is 878.9 KiB and shown as 879. Counting each folder
        // separately would give 1800000.
        QCOMPARE(w.panel()->card_progress().bytes_total, 3u * 300000u);
    }
}

void CardControlTest::cancel_stops_the_card_in_hand() {
    ts::TempDir tmp;
    make_card(tmp / "Volumes", 6, std::size_t{4} << 20);
    platform::ScopedHost host({.os_type = "Darwin", .volumes_folder = tmp / "Volumes"});
    EngineLoop loop;
    std::atomic<bool> copying{false};
    loop.adjust = [&copying](engine::WatcherDeps& d) {
        // Files of 4 MiB read 1 MiB at a time, with 100 ms after each read, take at least 0.4 s
        // each. Two run at once, so the six need about 1.2 s, enough time to press Cancel in the
        // middle.
        d.copy_options.buffer_size = std::size_t{1} << 20;
        // Runs on the copy's threads, so it reports through the atomic flag, which is declared
        // before the window and outlives it.
        d.copy_options.after_read = [&copying](const fs::path&, std::uint64_t,
                                               std::span<const char>) {
            copying = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a slow card
        };
    };
    const fs::path dest = tmp / "Backup";
    Gui w({{"target_drives", {{kLabel, {dest.string()}}}}, {"generate_report", false}},
          loop.main());
    w.gui->toggle_monitoring();
    // Waits until bytes really flow, the panel has drawn progress and the button is there. A click
    // before that would test a card that had not begun.
    QTRY_VERIFY_WITH_TIMEOUT(copying.load() && w.panel()->updates() > 0 &&
                                 !w.panel()->btn_cancel()->isHidden() &&
                                 w.gui->card_in_hand() == QLatin1String(kLabel),
                             30000);
    w.panel()->btn_cancel()->click();
    QTRY_VERIFY_WITH_TIMEOUT(w.panel()->result_shown(), 30000);

    QCOMPARE(row_tag(w.row()), QStringLiteral("red"));
    QCOMPARE(w.row()->text(6), QStringLiteral("FAILED"));
    // How many files got through before the click depends on timing, so any number from 1 to 6 is
    // accepted, with the matching verb. Zero is not, because a cancelled card must not pass as
    // complete.
    const QRegularExpression line(
        "^Do not format SD_CARD01: ([1-6]) files? (is|are) not backed up\\. See the Activity "
        "Log\\.$");
    QVERIFY2(line.match(w.panel()->title_text()).hasMatch(), qPrintable(w.panel()->title_text()));
    QCOMPARE(w.chimes, 0);
    // A cancelled card stays mounted, since its files are not all backed up.
    QCOMPARE(loop.ejects.load(), 0);
    QVERIFY(w.panel()->btn_cancel()->isHidden());
    // Files that were finished may stay in the destination, but none under a temporary name.
    const std::vector<fs::path> left = temporaries_below(dest);
    QVERIFY2(left.empty(), left.empty() ? "" : left.front().string().c_str());
    QVERIFY(ts::files_below(dest).size() < 6);
    // Monitoring goes on; the next card starts clean of the cancel.
    QVERIFY(w.gui->is_running());
    QVERIFY(w.gui->text_handler()->shown_text().contains(
        "Cancelling SD_CARD01: the file in hand finishes, the rest is not copied."));
}

// The card goes away during its copy: the loop reports Error and no "Completed".
void CardControlTest::pulled_card_says_do_not_format() {
    ts::TempDir tmp;
    make_card(tmp / "Volumes", 3, 300000);
    platform::ScopedHost host({.os_type = "Darwin", .volumes_folder = tmp / "Volumes"});
    EngineLoop loop;
    loop.adjust = [](engine::WatcherDeps& d) {
        // Every read fails with an I/O error, as when the card is pulled out.
        d.copy_options.after_read = [](const fs::path&, std::uint64_t, std::span<const char>) {
            throw std::system_error(EIO, std::generic_category());
        };
        // Answers the engine's question whether the card is gone. With true, the read error is
        // treated as a lost card and the row ends in Error.
        d.copy_options.card_removed = [](const fs::path&) { return true; };
    };
    Gui w({{"target_drives", {{kLabel, {(tmp / "Backup").string()}}}}, {"generate_report", false}},
          loop.main());
    w.gui->toggle_monitoring();
    QTRY_VERIFY_WITH_TIMEOUT(w.panel()->result_shown(), 30000);
    QCOMPARE(w.row()->text(4), QStringLiteral("Error"));
    QCOMPARE(row_tag(w.row()), QStringLiteral("red"));
    const QRegularExpression line(
        "^Do not format SD_CARD01: [1-3] files? (is|are) not backed up\\. See the Activity "
        "Log\\.$");
    QVERIFY2(line.match(w.panel()->title_text()).hasMatch(), qPrintable(w.panel()->title_text()));
    // Exactly one notice, with the same words as the panel, so the user hears about the loss once.
    QCOMPARE(w.notices, QStringList{w.panel()->title_text()});
    QCOMPARE(w.chimes, 0);
    QCOMPARE(loop.ejects.load(), 0);
    QVERIFY(w.gui->card_in_hand().isEmpty());
}

void CardControlTest::result_lines() {
    using Kind = CardResult::Kind;
    // Each result holds the name, the kind, the files, the folders and the files that are not
    // backed up. With 40 files and 1 missing the line speaks of "1 file is"; with 40 missing it
    // says "40 files are". If the missing count is 0 although the card failed, no number is known
    // and the line falls back to "its files".
    const struct {
        CardResult result;
        const char* line;
    } cases[] = {
        {{"A", Kind::BackedUp, 302, 2, 0},
         "A is backed up: 302 files in 2 folders, verified. Safe to format."},
        {{"A", Kind::BackedUp, 1, 1, 0},
         "A is backed up: 1 file in 1 folder, verified. Safe to format."},
        {{"A", Kind::NotVerified, 5, 1, 0},
         "A is copied: 5 files in 1 folder, not verified (verification is off)."},
        {{"A", Kind::NothingNew, 5, 1, 0}, "A: nothing new, every file is already backed up."},
        {{"A", Kind::NotBackedUp, 40, 2, 40},
         "Do not format A: 40 files are not backed up. See the Activity Log."},
        {{"A", Kind::NotBackedUp, 40, 2, 1},
         "Do not format A: 1 file is not backed up. See the Activity Log."},
        {{"A", Kind::NotBackedUp, 0, 1, 0},
         "Do not format A: its files are not backed up. See the Activity Log."},
    };
    for (const auto& c : cases) {
        QCOMPARE(card_result_text(c.result), QString::fromUtf8(c.line));
    }
}

void CardControlTest::stop_question_data() {
    QTest::addColumn<StopAnswer>("answer");
    QTest::addColumn<bool>("running");    // after the answer
    QTest::addColumn<QString>("status");  // after the answer
    QTest::addColumn<bool>("aborted");    // what the card saw
    QTest::addColumn<QString>("after");   // the status once the card ended
    // Finish and Stop Now both end monitoring at once; they differ in the abort flag, which
    // decides whether the card in hand completes or fails. Cancel leaves everything running.
    QTest::newRow("Finish") << StopAnswer::Finish << false << "Status: Finishing SD_CARD01..."
                            << false << "Status: Idle";
    QTest::newRow("Stop Now") << StopAnswer::StopNow << false << "Status: Stopping SD_CARD01..."
                              << true << "Status: Idle";
    QTest::newRow("Cancel") << StopAnswer::Cancel << true << "Status: Monitoring..." << false
                            << "Status: Monitoring...";
}

void CardControlTest::stop_question() {
    QFETCH(StopAnswer, answer);
    QFETCH(bool, running);
    QFETCH(QString, status);
    QFETCH(bool, aborted);
    QFETCH(QString, after);
    HeldCard card;
    // The destination is never written to, because HeldCard copies nothing. It is there so that
    // the card has a row in the window.
    Gui w({{"target_drives", {{kLabel, {"/photos"}}}}}, card.main());
    w.answer = answer;
    w.gui->toggle_monitoring();
    // The second toggle asks a question only while a card is in hand, so the test waits until the
    // window has heard about it.
    QTRY_COMPARE(w.gui->card_in_hand(), QString(kLabel));
    w.gui->toggle_monitoring();
    QCOMPARE(w.questions, QStringList{VostrelGUI::stop_question()});
    QCOMPARE(w.questions.first(),
             QStringLiteral("A card is being copied. Finish this card first, or stop now?"));
    QCOMPARE(w.gui->is_running(), running);
    // The stop event is set as soon as the answer is given, even for Finish while the card is
    // still being copied: it ends the loop after this card, not the card itself.
    QCOMPARE(w.gui->stop_event()->is_set(), !running);
    QCOMPARE(w.status(), status);
    // From here the card reads the abort flag and completes, so the answer has to have taken
    // effect by now.
    card.release = true;
    QTRY_VERIFY(w.gui->card_in_hand().isEmpty());
    QCOMPARE(card.aborted.load(), aborted);
    QCOMPARE(w.status(), after);
    QCOMPARE(row_tag(w.row()), aborted ? QStringLiteral("red") : QStringLiteral("green"));
    // After Cancel monitoring still runs, and stopping it now goes straight to Idle. The question
    // count stays at 1.
    if (running) {
        w.gui->toggle_monitoring();  // no card in hand: no question
        QCOMPARE(w.questions.size(), 1);
        QCOMPARE(w.status(), QStringLiteral("Status: Idle"));
    }
}

void CardControlTest::close_question_data() {
    QTest::addColumn<bool>("copying");
    QTest::addColumn<StopAnswer>("answer");
    QTest::addColumn<bool>("closed_at_once");
    QTest::addColumn<bool>("closed_after_card");
    QTest::addColumn<bool>("aborted");
    // With no card in hand nothing is asked, so the answer in this row plays no part.
    QTest::newRow("no card") << false << StopAnswer::Cancel << true << true << false;
    QTest::newRow("Finish") << true << StopAnswer::Finish << false << true << false;
    // The window closes while the card is still held; the abort flag is already set and the card
    // sees it once it is released.
    QTest::newRow("Stop Now") << true << StopAnswer::StopNow << true << true << true;
    QTest::newRow("Cancel") << true << StopAnswer::Cancel << false << false << false;
}

void CardControlTest::close_question() {
    QFETCH(bool, copying);
    QFETCH(StopAnswer, answer);
    QFETCH(bool, closed_at_once);
    QFETCH(bool, closed_after_card);
    QFETCH(bool, aborted);
    HeldCard card;
    Gui w({{"target_drives", {{kLabel, {"/photos"}}}}}, card.main());
    w.answer = answer;
    w.root->show();
    if (copying) {
        w.gui->toggle_monitoring();
        QTRY_COMPARE(w.gui->card_in_hand(), QString(kLabel));
    }
    // close() returns false when the window refuses the close event. That is how Finish and Cancel
    // keep it open at first.
    QCOMPARE(w.root->close(), closed_at_once);
    QCOMPARE(w.questions.size(), copying ? 1 : 0);
    QCOMPARE(w.root->isVisible(), !closed_at_once);
    if (copying && answer == StopAnswer::Finish) {
        QCOMPARE(w.status(), QStringLiteral("Status: Finishing SD_CARD01, then closing..."));
        QVERIFY(w.gui->stop_event()->is_set());
    }
    card.release = true;
    if (copying) {
        QTRY_VERIFY(w.gui->card_in_hand().isEmpty());
        QCOMPARE(card.aborted.load(), aborted);
    }
    // For Finish this waits for the delayed close. For Cancel the window has to be visible still
    // after the card has ended.
    QTRY_COMPARE(!w.root->isVisible(), closed_after_card);
    QCOMPARE(w.questions.size(), copying ? 1 : 0);  // the close after the card asks nothing
}

void CardControlTest::log_levels_filter_copy_and_save() {
    HeldCard card;  // never started
    Gui w(Json::object(), card.main());
    log::info("an info line");
    log::warning("a warning line");
    log::error("an error line");
    QPlainTextEdit* area = w.gui->txt_log()->text_widget;
    // Log lines reach the text area through the event loop. The error was logged last, so once it
    // is there the other two are as well.
    QTRY_VERIFY(area->toPlainText().contains("an error line"));
    // The lines were written before either theme was applied, so these checks also prove that a
    // change of theme recolours text already in the log.
    for (const QString& theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
        w.gui->var_theme()->set(theme);
        w.gui->apply_theme();
        const ThemePalette& pal = theme_palette(theme);
        QCOMPARE(line_colour(area, "a warning line"), parse_color(pal.log_warning));
        QCOMPARE(line_colour(area, "an error line"), parse_color(pal.log_error));
        QCOMPARE(line_colour(area, "an info line"), QColor());  // the Part's INFO colour
        // The log colours are measured against the log field they are drawn on, the result colours
        // against the window's background. 4.5 is the WCAG AA minimum for normal text.
        for (const QString& c : {pal.log_warning, pal.log_error}) {
            QVERIFY2(contrast(parse_color(c), parse_color(pal.log_field)) >= 4.5, qPrintable(c));
        }
        for (const QString& c : {pal.result_ok, pal.result_fail}) {
            QVERIFY2(contrast(parse_color(c), parse_color(pal.background)) >= 4.5, qPrintable(c));
        }
    }
    QCOMPARE(theme_palette("dark").log_error, QStringLiteral("#ff6b6b"));
    QCOMPARE(theme_palette("light").log_error, QStringLiteral("#b00020"));

    QComboBox* filter = w.gui->dashboard_page()->log_filter();
    QCOMPARE(filter->itemText(0), QStringLiteral("All"));
    QCOMPARE(filter->itemText(1), QStringLiteral("Problems"));
    // The filter works on lines that are already there, so the info line has to vanish without a
    // new message.
    filter->setCurrentIndex(1);
    QVERIFY(!area->toPlainText().contains("an info line"));
    QVERIFY(area->toPlainText().contains("a warning line"));
    // Logged ahead of the error on purpose: once the error has appeared, the info line has been
    // dealt with too, and its absence means that it was filtered and not merely late.
    log::info("a later info line");
    log::error("a later error line");
    QTRY_VERIFY(area->toPlainText().contains("a later error line"));
    QVERIFY(!area->toPlainText().contains("a later info line"));
    // The filter hides lines and does not discard them. Back on "All", those that came in while it
    // was set stand at their proper place in time.
    filter->setCurrentIndex(0);
    const QString all = area->toPlainText();
    QVERIFY(all.indexOf("an info line") < all.indexOf("a later info line"));
    QVERIFY(all.indexOf("a later info line") < all.indexOf("a later error line"));

    // Made without a parent, so the unique_ptr is the sole owner and deletes it.
    std::unique_ptr<QMenu> menu(w.gui->dashboard_page()->make_log_menu(nullptr));
    QStringList texts;
    for (QAction* a : menu->actions()) {
        texts << a->text();
    }
    QCOMPARE(texts, (QStringList{"Copy", "Copy All", "Save Log As..."}));
    menu->actions()[1]->trigger();
    QCOMPARE(QApplication::clipboard()->text(), area->toPlainText());
    const fs::path saved = w.dir / "saved log.txt";
    // Takes the place of the file dialog, which would wait for a user.
    w.gui->dashboard_page()->choose_save_path = [&] {
        return QString::fromStdString(saved.string());
    };
    menu->actions()[2]->trigger();
    // Line ends of the host (CRLF on Windows).
    QCOMPARE(ts::lines_of(ts::read_file(saved)), ts::lines_of(area->toPlainText().toStdString()));
}

// Without Auto-Scan Atlas the list shows the card's report once the card completes.
void CardControlTest::report_list_follows_each_card() {
    ts::TempDir tmp;
    make_card(tmp / "Volumes", 2, 1000);
    platform::ScopedHost host({.os_type = "Darwin", .volumes_folder = tmp / "Volumes"});
    EngineLoop loop;
    const fs::path reports = tmp / "reports";
    Gui w({{"target_drives", {{kLabel, {(tmp / "Backup").string()}}}},
           {"report_directory", reports.string()},
           {"auto_scan_atlas", false}},
          loop.main());
    QTreeWidget* list = w.gui->reports_page()->tree_reports;
    QCOMPARE(list->topLevelItemCount(), 0);
    w.gui->toggle_monitoring();
    QTRY_VERIFY_WITH_TIMEOUT(w.panel()->result_shown(), 30000);
    // Read without waiting, so the list has to be up to date by the time the result is on the
    // panel.
    QCOMPARE(list->topLevelItemCount(), 1);
    QCOMPARE(list->topLevelItem(0)->text(1), QString(kLabel));
    QCOMPARE(list->topLevelItem(0)->text(2), QStringLiteral("PASSED"));
    // The name starts with the date of the run, so only its end can be compared.
    QVERIFY(list->topLevelItem(0)->text(3).endsWith(QStringLiteral("_SD_CARD01.pdf")));
}

void CardControlTest::report_rows_name_the_card_and_its_result() {
    ts::TempDir dir;
    struct Case {
        const char* name;
        const char* side;  // the engine's file beside it, or none
        const char* device;
        const char* result;
    };
    // With a file beside the report, its first line is the result and its second the card,
    // whatever the name looks like: A_B_3 keeps its 3 and X_1 becomes X. Without one the name has
    // to do. EOS_R5_17 loses its number because a plain EOS_R5 report of that day exists, whereas
    // CARD_2 has no such neighbour and keeps its 2. A name of another form gives "Unknown".
    const std::vector<Case> cases = {
        {"2024-03-07_transfer_report_EOS_R5.pdf", nullptr, "EOS_R5", "-"},
        {"2024-03-07_transfer_report_EOS_R5_17.pdf", nullptr, "EOS_R5", "-"},
        {"2024-03-07_transfer_report_CARD_2.pdf", nullptr, "CARD_2", "-"},  // no plain name
        {"2024-03-08_transfer_report_A_B_3.pdf", "FAILED\nA_B_3\n", "A_B_3", "FAILED"},
        {"2024-03-09_transfer_report_X_1.pdf", "PASSED\nX\n", "X", "PASSED"},
        {"holiday.pdf", nullptr, "Unknown", "-"},
    };
    // All files are written before the first row is read, since a row's device can depend on which
    // other reports lie in the folder.
    for (const Case& c : cases) {
        ts::write_file(dir / c.name, "%PDF-1.4\n");
        if (c.side != nullptr) {
            ts::write_file(engine::report_result_path(dir / c.name), c.side);
        }
    }
    for (const Case& c : cases) {
        const ReportRow row = report_row(dir.path(), QString::fromUtf8(c.name));
        QCOMPARE(row.device, QString::fromUtf8(c.device));
        QCOMPARE(row.result, QString::fromUtf8(c.result));
    }
}

void CardControlTest::damaged_settings_are_kept_and_told() {
    // Breaks off inside the list of folders, with its brackets still open, so it cannot be read as
    // JSON.
    const std::string damaged = "{\"target_drives\": {\"EOS_R5\": [\"Cam\"\n";
    HeldCard card;  // never started
    Gui w(Json::object(), card.main(), damaged);
    // The warning may come after the window is built, so it is awaited. Exactly one is expected.
    QTRY_COMPARE(w.warnings.size(), 1);
    // The captured name ends in a date and time, which the test cannot know beforehand. It is used
    // below to open the kept file.
    const QRegularExpression text(
        "^Your settings could not be read, so Vostrel started with the defaults\\. The old file "
        "was kept as (settings\\.json\\.damaged-\\d{8}-\\d{6})\\.$");
    const QRegularExpressionMatch m = text.match(w.warnings.first());
    QVERIFY2(m.hasMatch(), qPrintable(w.warnings.first()));
    // The kept file has to match the damaged text byte for byte, so that the user can still rescue
    // something from it.
    QCOMPARE(ts::read_file(w.dir / m.captured(1).toStdString()), damaged);
    // The window has written its settings since: a whole file of its own.
    QVERIFY(engine::parse_settings_text(ts::read_file(w.dir / "settings.json")).is_object());
}

#ifndef _WIN32
// Two real processes from one application folder: the second start brings the first to the
// front and leaves with 0; the console engine refuses with 2.
void CardControlTest::second_start_brings_the_first_to_the_front() {
    ts::TempDir tmp;
    const fs::path app = tmp / "app";
    fs::create_directories(app);
    // Both programs are copied into one folder because the lock and the settings lie beside them.
    // There they meet each other and not an installed Vostrel.
    fs::copy_file(VOSTREL_EXE, app / "vostrel");
    fs::copy_file(VOSTREL_ENGINE_EXE, app / "vostrel-engine");
    ts::write_file(app / "settings.json",
                   "{\"auto_update_check\": false, \"enable_atlas\": false, "
                   "\"target_drives\": {\"SD_CARD01\": [\"Cam\"]}}");
    // The offscreen platform lets the program run without a display, and HOME in the temporary
    // folder keeps it away from the user's own files.
    const std::map<std::string, std::string> env = {{"QT_QPA_PLATFORM", "offscreen"},
                                                    {"HOME", tmp.text()}};
    const fs::path first_log = tmp / "first.txt";
    const int first = ts::start_background(app / "vostrel", tmp.path(), first_log, env);
    QVERIFY(first > 0);
    // The lock file shows that the first process holds its place. Starting the second before that
    // would be a race over which of them is the first.
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(app / "vostrel.lock"), 20000);

    ts::RunOptions options;
    options.working_dir = tmp.path();
    options.environment = env;
    // Waits for the process to end, so a second start that opened a window of its own would not
    // get past this point normally.
    const platform::ProcessResult second = ts::run({(app / "vostrel").string()}, options);
    QCOMPARE(second.exit_code, 0);
    // The first process writes its log in its own time, so the file is read again until the line
    // turns up.
    QTRY_VERIFY_WITH_TIMEOUT(
        QString::fromStdString(ts::read_file(first_log))
            .contains("Another start of Vostrel: this window comes to the front."),
        20000);

    const platform::ProcessResult engine = ts::run({(app / "vostrel-engine").string()}, options);
    QCOMPARE(engine.exit_code, 2);
    QVERIFY2(QString::fromStdString(engine.stderr_text)
                 .contains("Vostrel is already monitoring in another process."),
             engine.stderr_text.c_str());

    ::kill(first, SIGKILL);
    // SIGKILL gives the process no chance to tidy up. waitpid then makes sure it is really gone
    // before the lock is tried, so success shows that the system released it and that a crash does
    // not block the next start.
    int status = 0;
    ::waitpid(first, &status, 0);
    // The host gave the lock back with the process.
    QVERIFY(engine::take_instance_lock(app / "settings.json"));
}
#endif

QTEST_MAIN(CardControlTest)
#include "card_control_test.moc"
