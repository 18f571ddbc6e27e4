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

#include "app/shell/dialog_hooks.h"
#include "app/widgets/elided_label.h"
#include "engine/settings_manager.h"

class QComboBox;
class QLabel;
class QLayout;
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
    std::function<void()> check_for_updates;  // the manual check; none: the button logs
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

    // A switch of the table below was flipped: stores its new value, runs its action and
    // logs its line.
    void toggle_switch(std::size_t index);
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
    // The variable of a switch of the table; none for a key without a switch.
    ValueHolder* var(const engine::Setting<bool>& setting) const;
    const std::vector<ToggleButton*>& toggles() const { return toggles_; }
    const std::vector<ToolTip*>& tooltips() const { return tooltips_; }
    QLabel* lbl_update_status() const { return lbl_update_status_; }
    QPushButton* btn_check_updates() const { return btn_check_updates_; }
    ElidedLabel* lbl_report_dir() const { return lbl_report_dir_; }
    QPushButton* btn_change_report_dir() const { return btn_change_report_dir_; }
    QComboBox* var_naming() const { return var_naming_; }
    QComboBox* var_conflict() const { return var_conflict_; }
    QPushButton* btn_manage_extensions() const { return btn_manage_extensions_; }
    QTreeWidget* tree() const { return tree_; }
    QPushButton* btn_add_source() const { return btn_add_source_; }
    QPushButton* btn_remove_selected() const { return btn_remove_selected_; }
    QPushButton* btn_edit_selected() const { return btn_edit_selected_; }
    QPushButton* btn_save_configuration() const { return btn_save_configuration_; }

  public slots:
    // Recolours the switches, their tips, the report-folder link and the card rows.
    void apply_theme(const QString& theme);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The nine on/off switches (Dark Mode, a text value without tip or log line, is built on
    // its own), in the order of the page.
    struct SwitchRow {
        enum class Box { Preferences, Updates };
        const engine::Setting<bool>* setting;
        const char* label;
        const char* tip;
        const char* on_line;  // logged after the switch is stored; none: its action logs
        const char* off_line;
        void (SettingsPage::*action)(bool on) = nullptr;  // run after the value is stored
        Box box = Box::Preferences;
    };
    static const std::vector<SwitchRow>& switch_rows();
    // Shows or hides the Atlas tab, just before Settings.
    void toggle_atlas(bool on);
    // Registers or removes login startup; on failure the switch and the key go back.
    void toggle_startup(bool enable);

    engine::SettingsManager& settings() { return *host_.settings; }
    QString theme() const;
    void fit_columns();

    QWidget* build_preferences(QWidget* page);
    QWidget* build_updates(QWidget* page);
    QWidget* build_report_row(QWidget* page);
    QWidget* build_advanced(QWidget* page);
    QWidget* build_cameras(QWidget* page);
    QLayout* build_camera_buttons(QWidget* box);
    QLayout* build_camera_table(QWidget* box);
    ToggleButton* add_switch(QWidget* parent, std::size_t index);

    DialogHooks hooks_;
    SettingsPageHost host_;
    bool reverting_switch_ = false;
    bool fitting_columns_ = false;
    bool user_sized_columns_ = false;  // the user dragged a column: widths stay as set

    ValueHolder* var_theme_ = nullptr;
    std::vector<ValueHolder*> vars_;  // one per row of switch_rows()

    std::vector<ToggleButton*> toggles_;  // the ten switches, Dark Mode first
    std::vector<ToolTip*> tooltips_;      // the nine tips; Dark Mode has none

    QLabel* lbl_update_status_ = nullptr;
    QPushButton* btn_check_updates_ = nullptr;
    ElidedLabel* lbl_report_dir_ = nullptr;
    QPushButton* btn_change_report_dir_ = nullptr;
    QComboBox* var_naming_ = nullptr;
    QComboBox* var_conflict_ = nullptr;
    QPushButton* btn_manage_extensions_ = nullptr;

    QTreeWidget* tree_ = nullptr;
    QPushButton* btn_add_source_ = nullptr;
    QPushButton* btn_remove_selected_ = nullptr;
    QPushButton* btn_edit_selected_ = nullptr;
    QPushButton* btn_save_configuration_ = nullptr;
};

}  // namespace vostrel::app
