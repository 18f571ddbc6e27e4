// The Settings page: the preference switches, the update row, the report folder, the
// naming and collision choices, the tracked extensions and the Configured Cameras table.
// Every change is written to the store at the moment it is made.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include <QString>
#include <QStringList>
#include <QWidget>

#include "app/dialog_hooks.h"
#include "engine/settings_manager.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QTreeWidget;

namespace vostrel::app {

class ToggleButton;
class ToolTip;
class ValueHolder;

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

class SettingsPage : public QWidget {
    Q_OBJECT
  public:
    // Builds the page from the store. The caller places it in host.tab_settings and then
    // applies the theme.
    SettingsPage(SettingsPageHost host, DialogHooks hooks = DialogHooks::standard(),
                 QWidget* parent = nullptr);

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
    // Shows a card's Last Synced, Status, Files Imported and Verification values and its row
    // tag in the first row of that label; false when the table has no such row.
    bool show_card_status(const QString& label, const QStringList& values, const QString& tag);

    DialogHooks& hooks() { return hooks_; }

    ValueHolder* var_theme() const { return var_theme_; }
    ValueHolder* var_startup() const { return var_startup_; }
    const std::vector<ToggleButton*>& toggles() const { return toggles_; }
    const std::vector<ToolTip*>& tooltips() const { return tooltips_; }
    QLabel* lbl_update_status() const { return lbl_update_status_; }
    QPushButton* btn_check_updates() const { return btn_check_updates_; }
    QLabel* lbl_report_dir() const { return lbl_report_dir_; }
    QPushButton* btn_change_report_dir() const { return btn_change_report_dir_; }
    QComboBox* var_naming() const { return var_naming_; }
    QComboBox* var_conflict() const { return var_conflict_; }
    QPushButton* btn_manage_extensions() const { return btn_manage_extensions_; }
    QTreeWidget* tree() const { return tree_; }
    QPushButton* btn_add_source() const { return btn_add_source_; }
    QPushButton* btn_remove_selected() const { return btn_remove_selected_; }
    QPushButton* btn_save_configuration() const { return btn_save_configuration_; }

  public slots:
    // Recolours the switches, their tips, the report-folder link and the card rows.
    void apply_theme(const QString& theme);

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

    DialogHooks hooks_;
    SettingsPageHost host_;
    bool reverting_startup_ = false;

    ValueHolder* var_theme_ = nullptr;
    ValueHolder* var_startup_ = nullptr;
    ValueHolder* var_checksum_ = nullptr;
    ValueHolder* var_eject_ = nullptr;
    ValueHolder* var_sort_media_ = nullptr;
    ValueHolder* var_report_ = nullptr;
    ValueHolder* var_enable_atlas_ = nullptr;
    ValueHolder* var_sound_ = nullptr;
    ValueHolder* var_auto_atlas_ = nullptr;
    ValueHolder* var_auto_update_check_ = nullptr;

    std::vector<ToggleButton*> toggles_;  // the ten switches, Dark Mode first
    std::vector<ToolTip*> tooltips_;      // the nine tips; Dark Mode has none

    QLabel* lbl_update_status_ = nullptr;
    QPushButton* btn_check_updates_ = nullptr;
    QLabel* lbl_report_dir_ = nullptr;
    QPushButton* btn_change_report_dir_ = nullptr;
    QComboBox* var_naming_ = nullptr;
    QComboBox* var_conflict_ = nullptr;
    QPushButton* btn_manage_extensions_ = nullptr;

    QTreeWidget* tree_ = nullptr;
    QPushButton* btn_add_source_ = nullptr;
    QPushButton* btn_remove_selected_ = nullptr;
    QPushButton* btn_save_configuration_ = nullptr;
};

}  // namespace vostrel::app
