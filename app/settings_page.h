// The Settings page: the preference switches, the update row, the report folder, the
// naming and collision choices, the tracked extensions and the Configured Cameras table.
// Every change is written to the store at the moment it is made.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include <QObject>
#include <QString>

#include "app/dialog_hooks.h"
#include "engine/settings_manager.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QTreeWidget;
class QWidget;

namespace vostrel::app {

class ToggleButton;
class ToolTip;
class ValueHolder;
class VostrelGUI;

// What the page needs from the main window.
struct SettingsPageHost {
    engine::SettingsManager* settings = nullptr;
    QWidget* window = nullptr;  // parent of the dialogs and boxes
    QTabWidget* notebook = nullptr;
    QWidget* tab_settings = nullptr;
    QWidget* tab_atlas = nullptr;
    QString version;
    ValueHolder* var_theme = nullptr;         // the window's theme value; none: the page's own
    std::function<void()> apply_theme;        // the Dark Mode switch's command
    std::function<void()> check_for_updates;  // manual check; none yet: the button logs
    std::function<void()> open_report_dir;    // none: the folder is opened directly
    // Whether the program runs packaged (it then registers its own executable at login) and
    // the two paths it registers otherwise.
    bool packaged = false;
    std::filesystem::path executable;
    std::filesystem::path application_folder;
};

class SettingsPage : public QObject {
    Q_OBJECT
  public:
    // Builds the page into host.tab_settings. The caller then applies the theme, once it has
    // taken the page's widgets that the theme recolours.
    SettingsPage(SettingsPageHost host, DialogHooks hooks = DialogHooks::standard());

    // The plain switches: store the new value and log one line.
    void toggle_checksum();
    void toggle_eject();
    void toggle_sort_media();
    void toggle_report();
    void toggle_sound();
    void toggle_auto_atlas();
    void toggle_auto_update_check();
    void toggle_atlas();
    void toggle_startup();
    void change_report_dir();
    void open_extension_manager();

    // Configured Cameras.
    void refresh_settings_list();
    void add_drive();
    void edit_drive();
    void remove_camera();
    void save_settings();

    DialogHooks hooks;

    ValueHolder* var_theme = nullptr;
    ValueHolder* var_startup = nullptr;
    ValueHolder* var_checksum = nullptr;
    ValueHolder* var_eject = nullptr;
    ValueHolder* var_sort_media = nullptr;
    ValueHolder* var_report = nullptr;
    ValueHolder* var_enable_atlas = nullptr;
    ValueHolder* var_sound = nullptr;
    ValueHolder* var_auto_atlas = nullptr;
    ValueHolder* var_auto_update_check = nullptr;

    std::vector<ToggleButton*> toggles;  // the ten switches, Dark Mode first
    std::vector<ToolTip*> tooltips;      // the nine tips; Dark Mode has none

    QLabel* lbl_update_status = nullptr;
    QPushButton* btn_check_updates = nullptr;
    QLabel* lbl_report_dir = nullptr;
    QPushButton* btn_change_report_dir = nullptr;
    QComboBox* var_naming = nullptr;
    QComboBox* var_conflict = nullptr;
    QPushButton* btn_manage_extensions = nullptr;

    QTreeWidget* tree = nullptr;
    QPushButton* btn_add_source = nullptr;
    QPushButton* btn_remove_selected = nullptr;
    QPushButton* btn_save_configuration = nullptr;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    engine::SettingsManager& settings() { return *host_.settings; }
    bool stored_flag(const char* key, bool fallback) const;
    void store_flag(const char* key, ValueHolder* var, const QString& on_line,
                    const QString& off_line);
    QString theme() const;
    void fit_columns();

    QWidget* build_preferences(QWidget* page);
    QWidget* build_updates(QWidget* page);
    QWidget* build_report_row(QWidget* page);
    QWidget* build_advanced(QWidget* page);
    QWidget* build_cameras(QWidget* page);
    ToggleButton* add_switch(QWidget* parent, const QString& text, ValueHolder* var,
                             void (SettingsPage::*handler)(), const QString& tip);

    SettingsPageHost host_;
    bool reverting_startup_ = false;
};

// The page that VostrelGUI::setup_settings built, or none.
SettingsPage* settings_page_of(const VostrelGUI& gui);

}  // namespace vostrel::app
