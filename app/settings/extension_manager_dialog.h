// The modal editor of the tracked file extensions. It works on its own copy of the list;
// only "Save Changes" hands a list back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QDialog>

class QLayout;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace vostrel::app {

class ExtensionManagerDialog : public QDialog {
    Q_OBJECT
  public:
    ExtensionManagerDialog(QWidget* parent, const QString& theme,
                           std::vector<std::string> extensions);

    void add_ext();
    void remove_ext();
    void on_save();

    // The edited list after "Save Changes"; nullopt after Cancel or closing the window.
    const std::optional<std::vector<std::string>>& result_value() const { return result_; }
    const std::vector<std::string>& extensions() const { return extensions_; }

    QListWidget* listbox = nullptr;
    QLineEdit* new_entry = nullptr;
    QPushButton* btn_add = nullptr;
    QPushButton* btn_remove = nullptr;
    QPushButton* btn_save = nullptr;
    QPushButton* btn_cancel = nullptr;

  private:
    QLayout* build_list(bool dark);
    QLayout* build_input_row();
    QLayout* build_buttons();

    std::vector<std::string> extensions_;
    std::optional<std::vector<std::string>> result_;
};

}  // namespace vostrel::app
