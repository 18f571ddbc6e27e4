/*
 * Builds a modal dialog that edits a list of file extensions held in extensions_, a vector the
 * dialog owns. The constructor lays out the widgets from top to bottom and then wires their
 * signals to add_ext, remove_ext, on_save and reject. Adding and removing change both the vector
 * and the visible list, and row i of the list has to stay element i of the vector, because removal
 * uses the row number as the vector index. The caller runs the dialog and then reads
 * result_value(), which on_save fills just before the dialog closes.
 */
#include "app/settings/extension_manager_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/settings/settings_style.h"
#include "app/theme/theme.h"
#include "engine/extension_list.h"

namespace vostrel::app {

ExtensionManagerDialog::ExtensionManagerDialog(QWidget* parent, const QString& theme,
                                               std::vector<std::string> extensions)
    : QDialog(parent), extensions_(std::move(extensions)) {
    setWindowTitle(QStringLiteral("Manage Media Extensions"));
    setWindowModality(Qt::ApplicationModal);
    paint_dialog_background(this, dialog_background(theme));
    AppTheme::instance().add_window(this, theme);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* heading = new QLabel(QStringLiteral("Tracked File Extensions"), this);
    heading->setFont(theme_font(14, true));
    heading->setAlignment(Qt::AlignHCenter);
    heading->setContentsMargins(0, 10, 0, 10);
    outer->addWidget(heading);
    // The stretch factor of 1 gives the list the spare height when the window grows, while the
    // rows below it keep their own height.
    outer->addLayout(build_list(theme == "dark"), 1);
    outer->addLayout(build_input_row());
    outer->addLayout(build_buttons());

    // At least 450 x 600, and never so small that the buttons' texts are cut.
    setMinimumSize(outer->minimumSize().expandedTo(QSize(450, 600)));
    resize(minimumSize());

    // The connections come after the three build_ calls because those create the widgets; before
    // that the pointers are still null.
    connect(btn_add, &QPushButton::clicked, this, [this] { add_ext(); });
    // Return in the field takes the same path as the button, so both ways of adding follow the
    // same rules.
    connect(new_entry, &QLineEdit::returnPressed, this, [this] { add_ext(); });
    connect(btn_remove, &QPushButton::clicked, this, [this] { remove_ext(); });
    connect(btn_save, &QPushButton::clicked, this, [this] { on_save(); });
    connect(btn_cancel, &QPushButton::clicked, this, [this] { reject(); });
}

// The list of the tracked extensions, in the theme's colours.
QLayout* ExtensionManagerDialog::build_list(bool dark) {
    listbox = new QListWidget(this);
    listbox->setObjectName(QStringLiteral("extensionList"));
    listbox->setFont(theme_font(12));
    listbox->setSelectionMode(QAbstractItemView::SingleSelection);
    listbox->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    listbox->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    listbox->setFrameShape(QFrame::NoFrame);
    // The selectors depend on the object name set above, so renaming the list without changing
    // them would lose these colours.
    listbox->setStyleSheet(
        QStringLiteral("QListWidget#extensionList { background: %1; color: %2; border: none; }"
                       "QListWidget#extensionList::item { padding: 2px 4px; }"
                       "QListWidget#extensionList::item:selected { background: #007acc;"
                       " color: white; }")
            .arg(dark ? "#333333" : "white", dark ? "white" : "black"));
    // Rows are added in vector order, which sets up the match between row and index that
    // remove_ext relies on.
    for (const auto& ext : extensions_) {
        listbox->addItem(QString::fromStdString(ext));
    }
    auto* list_row = new QHBoxLayout;
    list_row->setContentsMargins(20, 5, 20, 5);
    list_row->addWidget(listbox);
    return list_row;
}

// The field for a new extension and its "Add" button.
QLayout* ExtensionManagerDialog::build_input_row() {
    auto* input_row = new QHBoxLayout;
    input_row->setContentsMargins(20, 10, 20, 10);
    input_row->setSpacing(5);
    // The prompt is real text in the field rather than a Qt placeholder, so pressing "Add" without
    // typing hands the prompt itself to add_ext.
    new_entry = new QLineEdit(QString::fromLatin1(engine::kExtensionPrompt), this);
    new_entry->setFont(theme_font(12));
    btn_add = make_button(QStringLiteral("Add"), this);
    input_row->addWidget(new_entry, 1);
    input_row->addWidget(btn_add);
    return input_row;
}

// "Remove Selected" on the left, "Cancel" and "Save Changes" on the right.
QLayout* ExtensionManagerDialog::build_buttons() {
    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(20, 20, 20, 20);
    bottom->setSpacing(0);
    btn_remove = make_button(QStringLiteral("Remove Selected"), this, "Stop.TButton");
    btn_cancel = make_button(QStringLiteral("Cancel"), this);
    btn_save = make_button(QStringLiteral("Save Changes"), this, "Action.TButton");
    bottom->addWidget(btn_remove);
    // The stretch pushes the last two buttons to the right edge; the fixed spacing after it keeps
    // a gap when the window is too narrow for the stretch to take any room.
    bottom->addStretch(1);
    bottom->addSpacing(10);
    bottom->addWidget(btn_cancel);
    bottom->addSpacing(10);
    bottom->addWidget(btn_save);
    return bottom;
}

// When engine::add_extension returns false, the list stays as it is and the typed text remains in
// the field to be corrected. On success the new row shows extensions_.back(), the stored form
// rather than the typed one, so this relies on the engine appending at the end.
void ExtensionManagerDialog::add_ext() {
    if (!engine::add_extension(extensions_, new_entry->text().toStdString())) {
        return;
    }
    listbox->addItem(QString::fromStdString(extensions_.back()));
    listbox->scrollToBottom();
    new_entry->setText(QString::fromLatin1(engine::kExtensionPrompt));
}

// Does nothing without a selection. With rows "jpg", "mov" and "png" and "mov" selected, row is 1,
// so the second list item and extensions_[1] both go.
void ExtensionManagerDialog::remove_ext() {
    const auto selected = listbox->selectedItems();
    if (selected.isEmpty()) {
        return;
    }
    const int row = listbox->row(selected.front());
    // takeItem hands ownership of the item to the caller, so it has to be deleted here. The row
    // number was read beforehand, since the item has no row once it is taken out.
    delete listbox->takeItem(row);
    extensions_.erase(extensions_.begin() + row);
}

void ExtensionManagerDialog::on_save() {
    // The result is set before accept() ends the dialog. An emptied list is still a result,
    // different from the nullopt that a cancelled dialog leaves.
    result_ = extensions_;
    accept();
}

}  // namespace vostrel::app
