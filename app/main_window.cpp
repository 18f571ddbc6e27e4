/*
 * Builds the main window's contents and ties the monitoring service to them. The constructor makes
 * the header, the tabs and then the pages inside them, and last arms the timers that act on the
 * stored settings. Watcher callbacks do not touch widgets: they go through a shared Relay, which
 * queues the work on the window thread, where _apply_drive_status and focus_window carry it out.
 * Actions with a hook in GuiHooks use the hook when it is set and the built-in path otherwise.
 */
#include "app/main_window.h"

#include <QApplication>
#include <QDateTime>
#include <QGridLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <mutex>
#include <thread>

#include "app/activity_log.h"
#include "app/chime.h"
#include "app/theme.h"
#include "app/widgets/canvas_items.h"
#include "app/widgets/clickable_label.h"
#include "app/widgets/value_holder.h"
#include "engine/settings_manager.h"
#include "platform/host_seam.h"
#include "platform/log.h"
#include "platform/platform_utils.h"
#include "platform/win32_api.h"

namespace vostrel::app {

using engine::Json;

// The link between other threads and the window. Callbacks share ownership of it, so it can
// outlive the window; the destructor then sets gui to null and later posts do nothing.
struct VostrelGUI::Relay {
    std::mutex mutex;
    VostrelGUI* gui = nullptr;

    // Queues fn on the window thread, unless the window is gone.
    template <typename F>
    void post(F fn) {
        // Held over both the check and the queuing, so the destructor cannot clear gui between
        // them.
        std::lock_guard lock(mutex);
        if (gui != nullptr) {
            // gui is the receiver, so Qt discards calls still queued when it is destroyed. The
            // queued connection also means fn never runs inside post, even when post is called on
            // the window thread.
            QMetaObject::invokeMethod(gui, std::move(fn), Qt::QueuedConnection);
        }
    }
};

namespace {

QFont nunito(int size, bool bold = false) {
    QFont font(kFontFamily, size);
    font.setBold(bold);
    return font;
}

// The fallback stands in for a key that is not stored; stored and fallback values go through the
// same truth test.
bool setting_on(const engine::SettingsManager& settings, const std::string& key, bool fallback) {
    return engine::is_truthy(settings.get(key, fallback));
}

// "%Y-%m-%d %H:%M" in local time.
QString now_minutes() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// What a card shows before its first completed import.
Json default_metadata_entry() {
    return Json{{"last_synced", "Never"}, {"files", 0}, {"verification", "-"}};
}

// Strings are taken out bare because dump would keep their JSON quotes: "Never" would show with
// quote marks. Other values are dumped, so the number 12 becomes 12.
QString json_text(const Json& value) {
    if (value.is_string()) {
        return QString::fromStdString(value.get<std::string>());
    }
    return QString::fromStdString(value.dump());
}

}  // namespace

// Runs on the window thread, and the order of steps matters: the pages need the tabs, the tabs
// need the central layout, and the Activity Log needs the dashboard's text area.
VostrelGUI::VostrelGUI(QMainWindow* root_window, engine::SettingsManager& store, GuiHooks gui_hooks)
    : QObject(root_window),
      root(root_window),
      settings(store),
      hooks(std::move(gui_hooks)),
      watcher(store, hooks.watcher_main),
      relay_(std::make_shared<Relay>()) {
    // Until this is set, posts through the relay are dropped.
    relay_->gui = this;

    // 1. Title, size, maximised state (ignored where the window system refuses it).
    root->setWindowTitle(QStringLiteral("Vostrel v") + VERSION);
    root->resize(800, 600);
    // Adds the maximised flag to the current state instead of replacing it; the size above is what
    // remains when the window is not maximised.
    root->setWindowState(root->windowState() | Qt::WindowMaximized);

    // The theme value holder; the Settings page's Dark Mode switch drives it.
    // Anything but the text "dark" is the light theme.
    const Json stored_theme = settings.get("theme", "dark");
    var_theme = new ValueHolder(
        normalize_theme(stored_theme.is_string()
                            ? QString::fromStdString(stored_theme.get<std::string>())
                            : QString()),
        this);

    auto* central = new QWidget(root);
    central->setObjectName(QStringLiteral("central"));
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    root->setCentralWidget(central);

    // The header goes into the central layout first and so sits above the tabs.
    build_header();  // 3.
    build_tabs();    // 4.

    // 5. Pages, in this order.
    setup_dashboard();
    setup_reports();
    setup_atlas();
    setup_settings();
    setup_updater();
    // 6. From here on log lines reach the Activity Log.
    setup_logging();
    // 7. Every table's rows are 30 px high until the theme is next switched.
    AppTheme::instance().set_row_height(30);
    // 8.
    arm_startup_timers();
}

VostrelGUI::~VostrelGUI() {
    {
        // Cleared before the watcher is stopped, so late callbacks find no window. The lock is
        // given up before the wait below; a watcher blocked on it in post could otherwise not
        // finish.
        std::lock_guard lock(relay_->mutex);
        relay_->gui = nullptr;
    }
    // In the program the process ends before this runs; tests let their watchers finish.
    watcher.stop();
    // The wait has a limit of five seconds, so a stuck watcher does not hold up the destructor
    // forever.
    watcher.wait_idle(std::chrono::seconds(5));
}

// A grid of two rows and three columns: the logo and the update link span both rows at the sides,
// while title and subtitle share the middle column.
void VostrelGUI::build_header() {
    auto* central = root->centralWidget();
    header_frame = new QWidget(central);
    header_frame->setObjectName(QStringLiteral("header_frame"));
    auto* grid = new QGridLayout(header_frame);
    grid->setContentsMargins(10, 10, 10, 5);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(0);
    // Only the middle column stretches, which pushes the update link to the right edge.
    grid->setColumnStretch(1, 1);

    logo_label = new QLabel(header_frame);
    logo_label->setObjectName(QStringLiteral("logo_label"));
    logo_label->setContentsMargins(5, 5, 15, 5);
    grid->addWidget(logo_label, 0, 0, 2, 1, Qt::AlignLeft | Qt::AlignVCenter);

    lbl_title = new QLabel(QStringLiteral("Vostrel"), header_frame);
    lbl_title->setObjectName(QStringLiteral("lbl_title"));
    lbl_title->setFont(nunito(22, true));
    lbl_title->setContentsMargins(0, 5, 0, 2);
    grid->addWidget(lbl_title, 0, 1, Qt::AlignLeft | Qt::AlignBottom);

    lbl_subtitle =
        new QLabel(QStringLiteral("Professional Media Ingest | v") + VERSION, header_frame);
    lbl_subtitle->setObjectName(QStringLiteral("lbl_subtitle"));
    lbl_subtitle->setFont(nunito(12));
    lbl_subtitle->setContentsMargins(0, 2, 0, 5);
    grid->addWidget(lbl_subtitle, 1, 1, Qt::AlignLeft | Qt::AlignTop);

    // Starts with no text, so nothing shows in its place yet.
    auto* link = new ClickableLabel(QString(), header_frame);
    link->setObjectName(QStringLiteral("lbl_update_link"));
    link->setFont(nunito(11, true));
    link->setContentsMargins(15, 0, 15, 0);
    connect(link, &ClickableLabel::clicked, this, [this] { open_update_page(); });
    lbl_update_link = link;
    grid->addWidget(lbl_update_link, 0, 2, 2, 1, Qt::AlignRight | Qt::AlignVCenter);

    // The cast relies on the constructor having given the central widget a QVBoxLayout.
    static_cast<QVBoxLayout*>(central->layout())->addWidget(header_frame);
}

// Creates all four tab pages, even when the Atlas tab is switched off, because the setup calls
// that follow run regardless of that setting.
void VostrelGUI::build_tabs() {
    auto* central = root->centralWidget();
    auto* holder = new QWidget(central);
    auto* holder_layout = new QVBoxLayout(holder);
    holder_layout->setContentsMargins(5, 5, 5, 5);
    notebook = new QTabWidget(holder);
    notebook->setObjectName(QStringLiteral("notebook"));
    notebook->setDocumentMode(true);
    notebook->tabBar()->setDrawBase(false);
    holder_layout->addWidget(notebook);
    static_cast<QVBoxLayout*>(central->layout())->addWidget(holder, 1);

    tab_dashboard = new QWidget(notebook);
    tab_reports = new QWidget(notebook);
    tab_atlas = new QWidget(notebook);
    tab_settings = new QWidget(notebook);
    tab_dashboard->setObjectName(QStringLiteral("tab_dashboard"));
    tab_reports->setObjectName(QStringLiteral("tab_reports"));
    tab_atlas->setObjectName(QStringLiteral("tab_atlas"));
    tab_settings->setObjectName(QStringLiteral("tab_settings"));

    notebook->addTab(tab_dashboard, QStringLiteral("Dashboard"));
    notebook->addTab(tab_reports, QStringLiteral("Reports"));
    if (setting_on(settings, "enable_atlas", true)) {
        notebook->addTab(tab_atlas, QStringLiteral("Atlas"));
    } else {
        // The page is still a child of the notebook, so without hiding it would be drawn over the
        // tabs.
        tab_atlas->hide();  // kept for a later return of the tab
    }
    notebook->addTab(tab_settings, QStringLiteral("Settings"));
}

// Arms up to three independent single-shot timers at 500, 1000 and 2000 ms, so the work starts
// after the constructor has returned and the event loop runs. Each has this as its context and
// does not fire once the window object is gone. The settings are read now, but the hooks are
// looked up when the timer fires.
void VostrelGUI::arm_startup_timers() {
    const Json drives = settings.get("target_drives", Json::object());
    // With no registered drives, the user is led straight to adding one.
    if (drives.empty()) {
        QTimer::singleShot(500, this, [this] {
            if (hooks.open_drive_dialog) {
                hooks.open_drive_dialog();
            } else {
                add_drive();
            }
        });
    }
    if (setting_on(settings, "run_on_startup", false)) {
        QTimer::singleShot(1000, this, [this] {
            if (hooks.start_monitoring) {
                hooks.start_monitoring();
            } else {
                toggle_monitoring();
            }
        });
    }
    if (setting_on(settings, "auto_update_check", true)) {
        QTimer::singleShot(2000, this, [this] {
            if (hooks.check_for_updates) {
                hooks.check_for_updates();
            } else {
                // Detached: the check never keeps the process alive.
                std::thread([this] { check_for_updates(true); }).detach();
            }
        });
    }
}

// Changes only the display, not is_running. The null checks let it be called while either widget
// does not exist.
void VostrelGUI::show_monitoring_state(bool running) {
    if (btn_start != nullptr) {
        btn_start->setText(running ? QStringLiteral("Stop Monitoring")
                                   : QStringLiteral("Start Monitoring"));
        set_button_style(btn_start, running ? kStopButton : kActionButton);
    }
    if (lbl_status != nullptr) {
        lbl_status->setText(running ? QStringLiteral("Status: Monitoring...")
                                    : QStringLiteral("Status: Idle"));
        const QColor color = parse_color(running ? kMonitoringStatusColor : kIdleStatusColor);
        lbl_status->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
    }
}

// is_running is what decides the direction, and it changes at once, before the watcher has started
// or finished. Starting keeps the stop event that the watcher returns; stopping sets that event
// and does not wait.
void VostrelGUI::toggle_monitoring() {
    if (!is_running) {
        is_running = true;
        show_monitoring_state(true);
        // The callbacks hold the relay, not the window: a watcher that outlives the window
        // posts into nothing.
        WatcherCallbacks callbacks;
        callbacks.on_drive_detected = [relay = relay_] { post_focus(relay); };
        callbacks.status_callback = [relay = relay_](const std::string& label,
                                                     const std::string& status,
                                                     std::optional<std::int64_t> files,
                                                     std::optional<std::string> verification) {
            post_status(relay, label, status, files, std::move(verification));
        };
        log::info("Starting monitoring service...");
        stop_event = watcher.start(std::move(callbacks));
    } else {
        is_running = false;
        // Empty when no start has handed back an event; then only the flag and the display change.
        if (stop_event) {
            stop_event->set();
        }
        show_monitoring_state(false);
        log::info("Signaled monitoring thread to stop. It will stop shortly.");
    }
}

// Takes the relay and not the window, so a watcher thread can call it at any time.
void VostrelGUI::post_status(const std::shared_ptr<Relay>& relay, const std::string& label,
                             const std::string& status, std::optional<std::int64_t> files_imported,
                             std::optional<std::string> verification) {
    // Everything is captured by value because the caller's strings may be gone when the queued
    // call runs.
    relay->post([relay, label, status, files_imported, verification] {
        std::optional<QString> text;
        if (verification) {
            // The conversion keeps "no verification given" apart from an empty text.
            text = QString::fromStdString(*verification);
        }
        relay->gui->_apply_drive_status(QString::fromStdString(label),
                                        QString::fromStdString(status), files_imported, text);
    });
}

void VostrelGUI::post_focus(const std::shared_ptr<Relay>& relay) {
    relay->post([relay] { relay->gui->focus_window(); });
}

void VostrelGUI::update_drive_status_threadsafe(const std::string& label, const std::string& status,
                                                std::optional<std::int64_t> files_imported,
                                                std::optional<std::string> verification) {
    post_status(relay_, label, status, files_imported, std::move(verification));
}

void VostrelGUI::focus_window_threadsafe() {
    post_focus(relay_);
}

// Gives other code a way to run functions on the window thread. The returned function keeps the
// relay alive, not the window, so calling it after the window is gone drops fn.
VostrelGUI::WindowPoster VostrelGUI::window_poster() const {
    return
        [relay = relay_](std::function<void()> fn) { relay->post([fn = std::move(fn)] { fn(); }); };
}

// Window thread only, as it touches the table. Merges the new status into the card's stored entry,
// then updates the card's row. For example, "Completed" with 12 files and no verification sets
// files to 12 and the time to now, keeps the old verification and tags the row green.
void VostrelGUI::_apply_drive_status(const QString& label, const QString& status,
                                     std::optional<std::int64_t> files_imported,
                                     std::optional<QString> verification) {
    // 1. The card's entry, or the default one.
    Json metadata = settings.get("drive_metadata", Json::object());
    // A stored value of the wrong type is replaced by an empty object, since the lookup by key
    // below needs one.
    if (!metadata.is_object()) {
        metadata = Json::object();
    }
    const std::string key = label.toStdString();
    if (!metadata.contains(key) || !metadata[key].is_object()) {
        metadata[key] = default_metadata_entry();
    }
    // A reference into metadata: changes made through it are part of what settings.set stores
    // below.
    Json& entry = metadata[key];

    // 2. Tag and extra work.
    QString tag = QStringLiteral("gray");
    // A status that matches none of these names keeps the gray tag.
    if (status == QLatin1String("Connected") || status == QLatin1String("Copying")) {
        tag = QStringLiteral("yellow");
    } else if (status == QLatin1String("Error")) {
        tag = QStringLiteral("red");
    } else if (status == QLatin1String("Completed")) {
        tag = QStringLiteral("green");
        entry["last_synced"] = now_minutes().toStdString();
        // Without a count, the number from the last import stays.
        if (files_imported) {
            entry["files"] = *files_imported;
        }
        if (verification && !verification->isEmpty()) {
            entry["verification"] = verification->toStdString();
        }
        // Only a completed import is stored. For other statuses the default entry serves the row
        // display and is then dropped.
        settings.set("drive_metadata", metadata);
        play_completion_sound();
        if (setting_on(settings, "auto_scan_atlas", false)) {
            load_atlas_markers();
            refresh_reports();
        }
    }

    // 3.-5. The card's row, if the table has one.
    if (tree == nullptr) {
        // The stored entry and the sound are already dealt with, so a missing table loses only the
        // display.
        return;
    }
    QTreeWidgetItem* row = nullptr;
    // Rows are matched by the label in column 0, and the first match wins.
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        if (tree->topLevelItem(i)->text(0) == label) {
            row = tree->topLevelItem(i);
            break;
        }
    }
    if (row == nullptr) {
        return;
    }
    // The highest column written below is 6, so the table needs seven.
    if (tree->columnCount() < 7) {
        tree->setColumnCount(7);
    }
    // The fallbacks cover an entry that is an object but lacks some of the fields.
    row->setText(3, json_text(entry.value("last_synced", Json("Never"))));
    row->setText(4, status);
    row->setText(5, json_text(entry.value("files", Json(0))));
    row->setText(6, json_text(entry.value("verification", Json("-"))));
    set_row_tag(row, tag);
}

// Selects the Dashboard tab before raising the window, so that is the page the user sees.
void VostrelGUI::focus_window() {
    if (notebook != nullptr && tab_dashboard != nullptr) {
        notebook->setCurrentWidget(tab_dashboard);
    }
    if (root->windowState() & Qt::WindowMinimized) {
        // Clears only the minimised flag; a window that was maximised before comes back maximised.
        root->setWindowState((root->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
        root->show();
    }
    if (platform::get_os_type() == "Windows") {
        platform::win32_api()->bring_to_front(static_cast<std::uintptr_t>(root->winId()));
    }
    root->raise();
    root->activateWindow();
    root->setFocus(Qt::OtherFocusReason);
}

// The setting is checked before the hook, so switching sounds off silences a replacement chime
// too.
void VostrelGUI::play_completion_sound() {
    if (!setting_on(settings, "sound_notifications", true)) {
        return;
    }
    if (hooks.play_chime) {
        hooks.play_chime();
        return;
    }
    play_system_chime();
}

}  // namespace vostrel::app
