// The main window: header, tabs, the pages it owns, start-up timers and the monitoring control.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/watcher_runner.h"
#include "app/shell/window_relay.h"
#include "vostrel/version.h"

class QLabel;
class QMainWindow;
class QPushButton;
class QTabWidget;
class QTreeWidget;
class QWidget;

namespace vostrel::engine {
class SettingsManager;
}

namespace vostrel::app {

class AtlasPage;
class DashboardPage;
class ReportsPage;
class RoundedText;
class SettingsPage;
class Updater;
struct UpdaterHost;
class TextHandler;
class ValueHolder;

// Replaceable actions, so tests can watch the timers and the chime.
struct GuiHooks {
    std::function<void()> open_drive_dialog;  // 500 ms timer; default add_drive()
    std::function<void()> start_monitoring;   // 1000 ms timer; default toggle_monitoring()
    std::function<void()> check_for_updates;  // 2000 ms timer; default the automatic check
    std::function<void()> play_chime;         // the chime itself; default the host's player
    // Arms one start-up timer; default a one-shot QTimer on the window's thread.
    std::function<void(int delay_ms, std::function<void()> action)> start_timer;
    WatcherMain watcher_main;  // the loop of a watcher thread; default the engine's
    QString assets_dir;        // header logo folder; default resource_path("assets")
    std::function<void(UpdaterHost&)> configure_updater;  // adjusts the updater before it is made
};

class VostrelGUI : public QObject {
    Q_OBJECT
  public:
    inline static const QString VERSION = QString::fromLatin1(kVersion);

    VostrelGUI(QMainWindow* root, engine::SettingsManager& settings, GuiHooks hooks = {});
    ~VostrelGUI() override;

    // Monitoring.
    void toggle_monitoring();
    void update_drive_status_threadsafe(const std::string& label, const std::string& status,
                                        std::optional<std::int64_t> files_imported = std::nullopt,
                                        std::optional<std::string> verification = std::nullopt);
    void _apply_drive_status(const QString& label, const QString& status,
                             std::optional<std::int64_t> files_imported = std::nullopt,
                             std::optional<QString> verification = std::nullopt);
    void focus_window_threadsafe();
    void focus_window();
    void play_completion_sound();

    // For background threads (update check, Atlas scan, download): a callable that posts work
    // to the window thread, in order. It holds no reference to the window; work posted after
    // the window is gone is dropped. Capture it instead of `this`.
    PostToWindow window_poster() const { return relay_.poster(); }

    // Page builders, called by the constructor in this order. Each page is a class of its
    // own, placed in its tab and owned by the window.
    void setup_dashboard();
    void setup_reports();
    void setup_atlas();
    void setup_settings();  // ends with apply_theme()
    void setup_logging();   // attaches the Activity Log's handler

    // Restyles the window for the theme value and stores it; each page answers
    // theme_changed by restyling itself.
    void apply_theme();
    void update_header_logo();

    // Operations of the pages that the window calls.
    void add_drive();
    void check_for_updates(bool auto_check);  // main_window_updater.cpp
    void open_update_page();                  // main_window_updater.cpp
    void load_atlas_markers();
    void refresh_reports();
    void open_report_dir();

    // --- State (window thread only) ---
    QMainWindow* root() const { return root_; }
    engine::SettingsManager& settings() const { return settings_; }
    bool is_running() const { return is_running_; }
    const std::shared_ptr<engine::StopEvent>& stop_event() const { return stop_event_; }
    const WatcherRunner& watcher() const { return watcher_; }
    // Before the process ends: the copy in hand stops after its file and removes the
    // temporary copies made ahead; waits up to the timeout. True when the watcher ended.
    bool prepare_exit(std::chrono::milliseconds timeout) {
        return watcher_.abort_for_exit(timeout);
    }
    GuiHooks& hooks() { return hooks_; }
    ValueHolder* var_theme() const { return var_theme_; }  // "dark" or "light"

    // Header.
    QWidget* header_frame() const { return header_frame_; }
    QLabel* logo_label() const { return logo_label_; }
    QLabel* lbl_title() const { return lbl_title_; }
    QLabel* lbl_subtitle() const { return lbl_subtitle_; }
    QLabel* lbl_update_link() const { return lbl_update_link_; }

    // Tabs and their pages.
    QTabWidget* notebook() const { return notebook_; }
    QWidget* tab_dashboard() const { return tab_dashboard_; }
    QWidget* tab_reports() const { return tab_reports_; }
    QWidget* tab_atlas() const { return tab_atlas_; }
    QWidget* tab_settings() const { return tab_settings_; }
    DashboardPage* dashboard_page() const { return dashboard_page_; }
    ReportsPage* reports_page() const { return reports_page_; }
    SettingsPage* settings_page() const { return settings_page_; }
    AtlasPage* atlas_page() const { return atlas_page_; }
    Updater* updater() const { return updater_; }  // the update check and download

    // The widgets of the pages that the window drives.
    QPushButton* btn_start() const;
    QLabel* lbl_status() const;
    RoundedText* txt_log() const;
    QTreeWidget* tree() const;  // Configured Cameras; column 0 holds the label
    TextHandler* text_handler() const { return text_handler_; }

  signals:
    // The theme was applied: "dark" or "light".
    void theme_changed(const QString& theme);

  private:
    void build_header();
    void build_tabs();
    void arm_startup_timers();
    void setup_updater();  // main_window_updater.cpp

    QMainWindow* root_;
    engine::SettingsManager& settings_;
    GuiHooks hooks_;
    bool is_running_ = false;
    WatcherRunner watcher_;  // the watcher threads
    std::shared_ptr<engine::StopEvent> stop_event_;
    ValueHolder* var_theme_ = nullptr;  // the Settings page's Dark Mode switch drives it

    QWidget* header_frame_ = nullptr;
    QLabel* logo_label_ = nullptr;
    QLabel* lbl_title_ = nullptr;
    QLabel* lbl_subtitle_ = nullptr;
    QLabel* lbl_update_link_ = nullptr;

    QTabWidget* notebook_ = nullptr;
    QWidget* tab_dashboard_ = nullptr;
    QWidget* tab_reports_ = nullptr;
    QWidget* tab_atlas_ = nullptr;
    QWidget* tab_settings_ = nullptr;

    DashboardPage* dashboard_page_ = nullptr;
    ReportsPage* reports_page_ = nullptr;
    SettingsPage* settings_page_ = nullptr;
    AtlasPage* atlas_page_ = nullptr;
    Updater* updater_ = nullptr;
    TextHandler* text_handler_ = nullptr;

    // Lets watcher threads post to this object only while it lives.
    static void post_status(const PostToWindow& post, VostrelGUI* gui, const std::string& label,
                            const std::string& status, std::optional<std::int64_t> files_imported,
                            std::optional<std::string> verification);
    WindowRelay relay_{this};
};

}  // namespace vostrel::app
