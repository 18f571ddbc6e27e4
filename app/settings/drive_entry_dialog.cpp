#include "app/settings/drive_entry_dialog.h"

#include <algorithm>
#include <filesystem>

#include <QCheckBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/settings/settings_style.h"
#include "app/theme/theme.h"
#include "app/widgets/rounded_field.h"
#include "platform/platform_utils.h"

namespace vostrel::app {

namespace {

// Wraps a widget so that it keeps the given space around it inside a grid cell.
QWidget* padded(QWidget* parent, QWidget* child, int left, int top, int right, int bottom,
                Qt::Alignment align = {}) {
    auto* box = new QWidget(parent);
    auto* lay = new QHBoxLayout(box);
    lay->setContentsMargins(left, top, right, bottom);
    lay->setSpacing(0);
    lay->addWidget(child, align ? 0 : 1, align);
    return box;
}

QLabel* heading(QWidget* parent, const QString& text, bool bold) {
    auto* l = new QLabel(text, parent);
    l->setFont(theme_font(12, bold));
    return l;
}

}  // namespace

DriveEntryDialog::DriveEntryDialog(QWidget* parent, const QString& theme,
                                   const QString& existing_label,
                                   const std::vector<std::string>& existing_dests,
                                   const std::vector<std::string>& disabled_dests,
                                   DialogHooks hooks)
    : QDialog(parent), theme_(theme), disabled_dests_(disabled_dests), hooks_(std::move(hooks)) {
    const QString bg = dialog_background(theme_);
    setWindowTitle(QStringLiteral("Configure New Drive"));
    setWindowModality(Qt::ApplicationModal);
    setSizeGripEnabled(true);
    resize(650, 500);
    paint_dialog_background(this, bg);
    AppTheme::instance().add_window(this, theme_);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(1, 1);

    auto* step1 = heading(this, QStringLiteral("1. Select Source Drive"), true);
    grid->addWidget(padded(this, step1, 20, 20, 0, 5), 0, 0, 1, 3);
    auto* name_hint =
        heading(this, QStringLiteral("Drive Name (Volume Label) (or type manually):"), false);
    grid->addWidget(padded(this, name_hint, 20, 0, 0, 0), 1, 0, 1, 3);

    RoundedFieldOptions name_options;
    name_options.parent_bg = bg;  // keeps the white field in both themes
    drive_entry = new RoundedEntry(this, nullptr, name_options);
    drive_entry->setFixedHeight(36);
    drive_entry->entry->setText(existing_label);
    grid->addWidget(padded(this, drive_entry, 20, 5, 5, 5), 2, 0, 1, 2);
    btn_browse_source = make_button(QStringLiteral("Browse..."), this);
    grid->addWidget(padded(this, btn_browse_source, 0, 0, 20, 0, Qt::AlignVCenter), 2, 2);

    auto* step2 = heading(this, QStringLiteral("2. Select Destination Folders"), true);
    grid->addWidget(padded(this, step2, 20, 20, 0, 5), 3, 0, 1, 3);

    // Many destinations scroll inside the dialog, so Save and Cancel stay on the screen.
    auto* dest_scroll = new QScrollArea(this);
    dest_scroll->setObjectName(QStringLiteral("dest_scroll"));
    dest_scroll->setFrameShape(QFrame::NoFrame);
    dest_scroll->setWidgetResizable(true);
    dest_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    dest_scroll->viewport()->setAutoFillBackground(false);
    dest_frame = new QWidget;
    dest_frame->setAutoFillBackground(false);
    dest_layout_ = new QVBoxLayout(dest_frame);
    dest_layout_->setContentsMargins(20, 0, 20, 0);
    dest_layout_->setSpacing(0);
    dest_layout_->addStretch(1);  // rows stand at the top
    dest_scroll->setWidget(dest_frame);
    grid->addWidget(dest_scroll, 4, 0, 1, 3);

    btn_add_dest = make_button(QStringLiteral("+ Add Backup Drive"), this, "Action.TButton");
    grid->addWidget(padded(this, btn_add_dest, 0, 10, 0, 5, Qt::AlignHCenter), 5, 0, 1, 3);

    auto* buttons = new QWidget(this);
    auto* button_row = new QHBoxLayout(buttons);
    button_row->setContentsMargins(0, 30, 0, 30);
    button_row->setSpacing(20);
    btn_save = make_button(QStringLiteral("Save"), buttons);
    btn_cancel = make_button(QStringLiteral("Cancel"), buttons);
    button_row->addStretch(1);
    button_row->addWidget(btn_save);
    button_row->addWidget(btn_cancel);
    button_row->addStretch(1);
    grid->addWidget(buttons, 6, 0, 1, 3);
    grid->setRowStretch(7, 1);

    if (existing_dests.empty()) {
        add_destination_row({});
    }
    for (const auto& d : existing_dests) {
        add_destination_row(QString::fromStdString(d));
    }

    connect(btn_browse_source, &QPushButton::clicked, this, [this] { browse_source(); });
    connect(btn_add_dest, &QPushButton::clicked, this, [this] { add_destination_row({}); });
    connect(btn_save, &QPushButton::clicked, this, [this] { on_ok(); });
    connect(btn_cancel, &QPushButton::clicked, this, [this] { reject(); });

    center_on_screen();
}

QString DriveEntryDialog::drive_label() const {
    return drive_entry->entry->text();
}

void DriveEntryDialog::add_destination_row(const QString& initial_path) {
    const bool dark = theme_ == "dark";
    RoundedFieldOptions options;
    options.parent_bg = dialog_background(theme_);
    options.bg_color = dark ? "#333333" : "#ffffff";
    options.fg_color = dark ? "#ffffff" : "#000000";
    options.border_color = dark ? "#555555" : "#cccccc";

    DestRow row;
    row.container = new QWidget(dest_frame);
    auto* lay = new QHBoxLayout(row.container);
    lay->setContentsMargins(0, 5, 0, 5);
    lay->setSpacing(0);
    row.field = new RoundedEntry(row.container, nullptr, options);
    row.field->setFixedHeight(36);
    row.field->entry->setText(initial_path);
    row.browse = make_button(QStringLiteral("Browse..."), row.container);
    row.scan_for_atlas = new QCheckBox(QStringLiteral("Scan for Atlas"), row.container);
    row.scan_for_atlas->setFont(theme_font(12));
    const std::string path = initial_path.toStdString();
    const bool off = !path.empty() && std::find(disabled_dests_.begin(), disabled_dests_.end(),
                                                path) != disabled_dests_.end();
    row.scan_for_atlas->setChecked(!off);
    lay->addWidget(row.field, 1);
    lay->addSpacing(5);
    lay->addWidget(row.browse);
    lay->addSpacing(5);
    lay->addWidget(row.scan_for_atlas);
    lay->addSpacing(5);
    dest_layout_->insertWidget(dest_layout_->count() - 1, row.container);
    dest_rows_.push_back(row);

    connect(row.browse, &QPushButton::clicked, this, [this, row] { browse_specific_dest(row); });
}

void DriveEntryDialog::browse_source() {
    const auto media = platform::removable_media_folder();
    const QString start =
        media ? QString::fromStdString(platform::path_to_utf8(*media)) : QString();
    const QString path = hooks_.choose_folder(this, QStringLiteral("Select Source Drive"), start);
    if (path.isEmpty()) {
        return;
    }
    const auto label = platform::get_label_from_path(path.toStdString());
    if (label && !label->empty()) {
        drive_entry->entry->setText(QString::fromStdString(*label));
        return;
    }
    const QString fallback = QString::fromStdString(
        platform::path_to_utf8(platform::path_from_utf8(path.toStdString()).filename()));
    drive_entry->entry->setText(fallback);
    hooks_.message(this, BoxKind::Warning, QStringLiteral("Label Warning"),
                   QStringLiteral("Could not automatically detect a volume label for '%1'.\n\n"
                                  "We've defaulted to '%2', but please verify this matches the "
                                  "Drive Name shown in Finder/Explorer.")
                       .arg(path, fallback));
}

void DriveEntryDialog::browse_specific_dest(const DestRow& row) {
    const QString path =
        hooks_.choose_folder(this, QStringLiteral("Select Destination Folder"), {});
    if (!path.isEmpty()) {
        row.field->entry->setText(path);
    }
}

void DriveEntryDialog::on_ok() {
    std::vector<engine::DestinationRow> rows;
    for (const auto& r : dest_rows_) {
        rows.push_back({r.field->entry->text().toStdString(), r.scan_for_atlas->isChecked()});
    }
    auto entry = engine::collect_drive_entry(drive_label().toStdString(), rows);
    if (!entry) {
        hooks_.message(this, BoxKind::Error, QStringLiteral("Error"),
                       QStringLiteral("Please enter a Drive Name and at least one Destination "
                                      "Folder."));
        return;
    }
    result_ = std::move(entry);
    accept();
}

void DriveEntryDialog::center_on_screen() {
    QScreen* screen = parentWidget() ? parentWidget()->screen() : nullptr;
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    if (!screen) {
        return;
    }
    const QRect area = screen->availableGeometry();
    resize(std::min(width(), area.width()), std::min(height(), area.height()));
    move(area.x() + area.width() / 2 - width() / 2, area.y() + area.height() / 2 - height() / 2);
}

}  // namespace vostrel::app
