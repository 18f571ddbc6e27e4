// The main window: header, tabs, start-up timers and the monitoring control.
#pragma once

#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/watcher_runner.h"

class QGridLayout;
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
class RoundedText;
class TextHandler;
class ToggleButton;
class ToolTip;
class ValueHolder;

// Replaceable actions, so tests can watch the timers and the chime.
struct GuiHooks {
    std::function<void()> open_drive_dialog;  // 500 ms timer; default add_drive()
    std::function<void()> start_monitoring;   // 1000 ms timer; default toggle_monitoring()
    std::function<void()> check_for_updates;  // 2000 ms timer; default the automatic check
    std::function<void()> play_chime;         // the chime itself; default the host's player
    WatcherMain watcher_main;                 // the loop of a watcher thread; default the engine's
    QString assets_dir;                       // header logo folder; default resource_path("assets")
};

class VostrelGUI : public QObject {
    Q_OBJECT
  public:
    inline static const QString VERSION = QStringLiteral("1.3.2");

    VostrelGUI(QMainWindow* root, engine::SettingsManager& settings, GuiHooks hooks = {});
    ~VostrelGUI() override;

    // Monitoring (main_window.cpp).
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
    using WindowPoster = std::function<void(std::function<void()>)>;
    WindowPoster window_poster() const;

    // Page builders, called by the constructor in this order.
    void setup_dashboard();  // dashboard_page.cpp
    void setup_reports();    // reports_page.cpp
    void setup_atlas();      // atlas_page.cpp
    void setup_settings();   // settings_page.cpp; ends with apply_theme()
    void setup_logging();    // activity_log.cpp: attaches the Activity Log's handler

    // Theme (main_window_theme.cpp).
    void apply_theme();
    void update_header_logo();

    // Operations of the other pages that the window calls.
    void add_drive();                         // drive_config.cpp
    void check_for_updates(bool auto_check);  // updater.cpp
    void open_update_page();                  // updater.cpp
    void load_atlas_markers();                // atlas_page.cpp
    void refresh_reports();                   // reports_page.cpp

    // --- State (window thread only) ---
    QMainWindow* root;
    engine::SettingsManager& settings;
    GuiHooks hooks;
    bool is_running = false;
    WatcherRunner watcher;  // the watcher threads
    std::shared_ptr<engine::StopEvent> stop_event;
    QString current_report_path;
    QList<QImage> report_images;

    // Header.
    QWidget* header_frame = nullptr;
    QLabel* logo_label = nullptr;
    QLabel* lbl_title = nullptr;
    QLabel* lbl_subtitle = nullptr;
    QLabel* lbl_update_link = nullptr;

    // Tabs.
    QTabWidget* notebook = nullptr;
    QWidget* tab_dashboard = nullptr;
    QWidget* tab_reports = nullptr;
    QWidget* tab_atlas = nullptr;
    QWidget* tab_settings = nullptr;

    // Atlas.
    AtlasPage* atlas_page = nullptr;

    // Dashboard.
    QPushButton* btn_start = nullptr;
    QLabel* lbl_status = nullptr;
    RoundedText* txt_log = nullptr;
    TextHandler* text_handler = nullptr;

    // Settings page: the card table and the widgets the theme recolours.
    ValueHolder* var_theme = nullptr;  // "dark" or "light"; the Dark Mode switch drives it
    QTreeWidget* tree = nullptr;       // Configured Cameras; column 0 holds the label
    std::vector<ToggleButton*> toggles;
    std::vector<ToolTip*> tooltips;
    QLabel* lbl_report_dir = nullptr;

  private:
    void build_header();
    void build_tabs();
    void arm_startup_timers();
    void show_monitoring_state(bool running);

    // Lets watcher threads post to this object only while it lives.
    struct Relay;
    static void post_status(const std::shared_ptr<Relay>& relay, const std::string& label,
                            const std::string& status, std::optional<std::int64_t> files_imported,
                            std::optional<std::string> verification);
    static void post_focus(const std::shared_ptr<Relay>& relay);
    std::shared_ptr<Relay> relay_;
};

// Status label colours of the two monitoring states.
inline const QString kIdleStatusColor = QStringLiteral("red");
inline const QString kMonitoringStatusColor = QStringLiteral("green");

}  // namespace vostrel::app
