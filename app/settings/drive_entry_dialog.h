// The modal dialog that registers a card: its volume label and its destination folders,
// each with its own "Scan for Atlas" choice.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QDialog>

#include "app/shell/dialog_hooks.h"
#include "engine/drive_registry.h"

class QCheckBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace vostrel::app {

class RoundedEntry;

class DriveEntryDialog : public QDialog {
    Q_OBJECT
  public:
    DriveEntryDialog(QWidget* parent, const QString& theme = QStringLiteral("light"),
                     const QString& existing_label = {},
                     const std::vector<std::string>& existing_dests = {},
                     const std::vector<std::string>& disabled_dests = {},
                     DialogHooks hooks = DialogHooks::standard());

    // One destination row: its path field, its "Browse..." button, its Atlas box, its remove
    // button (shown while there is more than one row) and the line that flags a folder which
    // cannot be written or does not exist yet.
    struct DestRow {
        QWidget* container = nullptr;
        RoundedEntry* field = nullptr;
        QPushButton* browse = nullptr;
        QCheckBox* scan_for_atlas = nullptr;
        QPushButton* remove = nullptr;
        QLabel* notice = nullptr;
    };

    void browse_source();
    void add_destination_row(const QString& initial_path);
    void remove_destination_row(QWidget* container);
    void browse_specific_dest(const DestRow& row);
    void on_ok();

    // The confirmed entry after a valid "Save"; nullopt otherwise.
    const std::optional<engine::DriveEntry>& result_value() const { return result_; }

    QString drive_label() const;
    const std::vector<DestRow>& dest_vars() const { return dest_rows_; }

    RoundedEntry* drive_entry = nullptr;
    QPushButton* btn_browse_source = nullptr;
    QPushButton* btn_add_dest = nullptr;
    QPushButton* btn_save = nullptr;
    QPushButton* btn_cancel = nullptr;
    QWidget* dest_frame = nullptr;

  private:
    void build_source(QGridLayout* grid, const QString& existing_label);
    void build_destinations(QGridLayout* grid);
    void build_buttons(QGridLayout* grid);
    void center_on_screen();
    // Gives the rows the height they need, up to the screen's, and then the dialog.
    void fit_rows();
    void update_rows();
    void update_notice(const DestRow& row);
    QString destination_start(const DestRow& row) const;

    QScrollArea* dest_scroll_ = nullptr;

    QString theme_;
    std::vector<std::string> disabled_dests_;
    DialogHooks hooks_;
    std::vector<DestRow> dest_rows_;
    QVBoxLayout* dest_layout_ = nullptr;
    std::optional<engine::DriveEntry> result_;
};

}  // namespace vostrel::app
