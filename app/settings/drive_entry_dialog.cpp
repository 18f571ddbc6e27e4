/*
 * Builds a modal form for a card's label and its destination folders, and turns the input into a
 * drive entry when Save finds it valid. The constructor lays out the fixed parts first, because
 * destination rows go into a layout that those steps create. Adding or removing a row refreshes
 * the Remove buttons and the tab order, editing one refreshes its warning line, and all of these
 * end by fitting the dialog's height to the rows. Folder choosers and message boxes go through the
 * hooks passed in, so a caller can replace them. The result stays empty unless Save succeeds.
 */
#include "app/settings/drive_entry_dialog.h"

#include <algorithm>
#include <filesystem>

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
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

namespace fs = std::filesystem;

namespace {

// Wraps a widget so that it keeps the given space around it inside a grid cell.
QWidget* padded(QWidget* parent, QWidget* child, int left, int top, int right, int bottom,
                Qt::Alignment align = {}) {
    // Without an alignment the child gets stretch 1 and fills the box; with one it keeps its own
    // size at that position, which is how buttons are centred.
    auto* box = new QWidget(parent);
    auto* lay = new QHBoxLayout(box);
    lay->setContentsMargins(left, top, right, bottom);
    lay->setSpacing(0);
    lay->addWidget(child, align ? 0 : 1, align);
    return box;
}

// The amber line under a destination row: a folder that cannot be written, or one that the
// first copy will create; empty for a writable folder or an empty row.
QString destination_notice(const QString& path) {
    if (path.isEmpty()) {
        return {};
    }
    QFileInfo info(path);
    // A path that exists must be a folder as well as writable, so a regular file gets the same
    // text as a read-only folder.
    if (info.exists()) {
        return info.isDir() && info.isWritable() ? QString()
                                                 : QStringLiteral("Folder is not writable");
    }
    // The nearest folder that exists decides whether the missing ones can be made.
    QString up = info.absoluteFilePath();
    // Climbs to the closest ancestor that exists: with only /data present, /data/a/b goes to
    // /data/a and then to /data. A root is its own parent, so the equality test ends the loop when
    // even the root is missing, and the check below then reports it as not writable.
    while (!QFileInfo::exists(up)) {
        const QString parent = QFileInfo(up).absolutePath();
        if (parent == up) {
            break;
        }
        up = parent;
    }
    const QFileInfo existing(up);
    if (!existing.isDir() || !existing.isWritable()) {
        return QStringLiteral("Folder is not writable");
    }
    return QStringLiteral("Folder will be created");
}

// Compares absolute paths as text, without resolving symbolic links. The added '/' keeps siblings
// out: with /media as the root, /media/CARD matches but /media2 does not. Where the platform
// reports no such folder, no path counts as removable.
bool on_removable_media(const QString& path) {
    const auto media = platform::removable_media_folder();
    if (!media) {
        return false;
    }
    const QString root =
        QDir(QString::fromStdString(platform::path_to_utf8(*media))).absolutePath();
    const QString p = QDir(path).absolutePath();
    return p == root || p.startsWith(root + '/');
}

QLabel* heading(QWidget* parent, const QString& text, bool bold) {
    auto* l = new QLabel(text, parent);
    l->setFont(theme_font(12, bold));
    return l;
}

}  // namespace

// An empty label means a new drive and decides the title. The build steps must run before the rows
// are added, since add_destination_row needs dest_frame and its layout. The height of 0 is only a
// starting point that fit_rows raises, and center_on_screen comes last because it works from the
// resulting size.
DriveEntryDialog::DriveEntryDialog(QWidget* parent, const QString& theme,
                                   const QString& existing_label,
                                   const std::vector<std::string>& existing_dests,
                                   const std::vector<std::string>& disabled_dests,
                                   DialogHooks hooks)
    : QDialog(parent), theme_(theme), disabled_dests_(disabled_dests), hooks_(std::move(hooks)) {
    setWindowTitle(existing_label.isEmpty() ? QStringLiteral("Configure New Drive")
                                            : QStringLiteral("Edit Drive"));
    setWindowModality(Qt::ApplicationModal);
    setSizeGripEnabled(true);
    resize(650, 0);
    paint_dialog_background(this, dialog_background(theme_));
    AppTheme::instance().add_window(this, theme_);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(1, 1);
    build_source(grid, existing_label);
    build_destinations(grid);
    build_buttons(grid);

    // With no destinations given, one blank row is added, so the dialog starts with at least one;
    // remove_destination_row keeps that true afterwards.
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

    fit_rows();
    center_on_screen();
}

// Step 1, rows 0 to 2: the card's volume label and its "Browse..." button.
void DriveEntryDialog::build_source(QGridLayout* grid, const QString& existing_label) {
    auto* step1 = heading(this, QStringLiteral("1. Select Source Drive"), true);
    grid->addWidget(padded(this, step1, 20, 20, 0, 5), 0, 0, 1, 3);
    auto* name_hint =
        heading(this, QStringLiteral("Drive Name (Volume Label) (or type manually):"), false);
    grid->addWidget(padded(this, name_hint, 20, 0, 0, 0), 1, 0, 1, 3);

    RoundedFieldOptions name_options;
    name_options.parent_bg = dialog_background(theme_);  // keeps the white field in both themes
    drive_entry = new RoundedEntry(this, nullptr, name_options);
    drive_entry->setFixedHeight(36);
    drive_entry->entry->setText(existing_label);
    grid->addWidget(padded(this, drive_entry, 20, 5, 5, 5), 2, 0, 1, 2);
    btn_browse_source = make_button(QStringLiteral("Browse..."), this);
    grid->addWidget(padded(this, btn_browse_source, 0, 0, 20, 0, Qt::AlignVCenter), 2, 2);
}

// Step 2, rows 3 to 5: the scrolling destination rows and "+ Add Backup Drive".
void DriveEntryDialog::build_destinations(QGridLayout* grid) {
    auto* step2 = heading(this, QStringLiteral("2. Select Destination Folders"), true);
    grid->addWidget(padded(this, step2, 20, 20, 0, 5), 3, 0, 1, 3);

    // The rows take the height they need; past the screen's height they scroll, so Save and
    // Cancel stay on the screen.
    dest_scroll_ = new QScrollArea(this);
    dest_scroll_->setObjectName(QStringLiteral("dest_scroll"));
    dest_scroll_->setFrameShape(QFrame::NoFrame);
    dest_scroll_->setFocusPolicy(Qt::NoFocus);
    dest_scroll_->setWidgetResizable(true);
    dest_scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    dest_scroll_->viewport()->setAutoFillBackground(false);
    // Created without a parent because setWidget below hands it to the scroll area, which then
    // owns it.
    dest_frame = new QWidget;
    dest_frame->setAutoFillBackground(false);
    dest_layout_ = new QVBoxLayout(dest_frame);
    dest_layout_->setContentsMargins(20, 0, 20, 0);
    dest_layout_->setSpacing(0);
    dest_layout_->addStretch(1);  // rows stand at the top
    dest_scroll_->setWidget(dest_frame);
    grid->addWidget(dest_scroll_, 4, 0, 1, 3);
    grid->setRowStretch(4, 1);

    btn_add_dest = make_button(QStringLiteral("+ Add Backup Drive"), this, "Action.TButton");
    grid->addWidget(padded(this, btn_add_dest, 0, 10, 0, 5, Qt::AlignHCenter), 5, 0, 1, 3);
}

// Row 6: "Save" and "Cancel", centred.
void DriveEntryDialog::build_buttons(QGridLayout* grid) {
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
}

QString DriveEntryDialog::drive_label() const {
    return drive_entry->entry->text();
}

// Builds the widgets, then stores the row before calling update_rows, which walks dest_rows_ and
// would otherwise miss it. DestRow holds only pointers, so the copies captured by the lambdas stay
// usable when dest_rows_ reallocates or another row is erased.
void DriveEntryDialog::add_destination_row(const QString& initial_path) {
    const bool dark = theme_ == "dark";
    RoundedFieldOptions options;
    options.parent_bg = dialog_background(theme_);
    options.bg_color = dark ? "#333333" : "#ffffff";
    options.fg_color = dark ? "#ffffff" : "#000000";
    options.border_color = dark ? "#555555" : "#cccccc";

    DestRow row;
    row.container = new QWidget(dest_frame);
    auto* col = new QVBoxLayout(row.container);
    col->setContentsMargins(0, 5, 0, 5);
    col->setSpacing(2);
    auto* lay = new QHBoxLayout;
    lay->setSpacing(0);
    col->addLayout(lay);
    row.field = new RoundedEntry(row.container, nullptr, options);
    row.field->setFixedHeight(36);
    row.field->entry->setText(initial_path);
    row.browse = make_button(QStringLiteral("Browse..."), row.container);
    row.scan_for_atlas = new QCheckBox(QStringLiteral("Scan for Atlas"), row.container);
    row.scan_for_atlas->setFont(theme_font(12));
    row.remove = make_button(QStringLiteral("Remove"), row.container);
    row.remove->setToolTip(QStringLiteral("Remove this destination"));
    row.notice = new QLabel(row.container);
    row.notice->setObjectName(QStringLiteral("dest_notice"));
    row.notice->setFont(theme_font(11));
    row.notice->setStyleSheet(
        QStringLiteral("color: %1;").arg(dark ? QStringLiteral("#ffc04d") : "#8a5300"));
    row.notice->hide();
    const std::string path = initial_path.toStdString();
    // The match is on the exact string, so a path spelled differently from its entry in
    // disabled_dests_ starts ticked. A blank row starts ticked as well, whatever the list holds.
    const bool off = !path.empty() && std::find(disabled_dests_.begin(), disabled_dests_.end(),
                                                path) != disabled_dests_.end();
    row.scan_for_atlas->setChecked(!off);
    lay->addWidget(row.field, 1);
    lay->addSpacing(5);
    lay->addWidget(row.browse);
    lay->addSpacing(5);
    lay->addWidget(row.scan_for_atlas);
    lay->addSpacing(5);
    lay->addWidget(row.remove);
    col->addWidget(row.notice);
    // Keeps the stretch as the layout's last item: with two rows present the count is 3, so the
    // new row goes in at index 2, just before the stretch.
    dest_layout_->insertWidget(dest_layout_->count() - 1, row.container);
    row.container->show();  // counts in the layout now, not after the next event loop turn
    dest_rows_.push_back(row);

    connect(row.browse, &QPushButton::clicked, this, [this, row] { browse_specific_dest(row); });
    // The container's address identifies the row, because a captured index would go stale once an
    // earlier row is removed.
    connect(row.remove, &QPushButton::clicked, this,
            [this, c = row.container] { remove_destination_row(c); });
    // Connected after the initial setText, so filling in the first path does not trigger it; the
    // direct update_notice call below covers that path. The height is fitted again because the
    // notice line can appear or vanish with the text.
    connect(row.field->entry, &QLineEdit::textChanged, this, [this, row] {
        update_notice(row);
        fit_rows();
    });
    update_notice(row);
    update_rows();
    fit_rows();
}

void DriveEntryDialog::remove_destination_row(QWidget* container) {
    if (dest_rows_.size() < 2) {
        return;  // the last row stays; it is emptied instead of removed
    }
    auto it = std::find_if(dest_rows_.begin(), dest_rows_.end(),
                           [container](const DestRow& r) { return r.container == container; });
    if (it == dest_rows_.end()) {
        return;
    }
    // The row leaves dest_rows_ first, so update_rows neither counts it nor puts its widgets into
    // the tab chain.
    dest_rows_.erase(it);
    // Hiding takes the row out of the layout's size at once, so fit_rows measures without it.
    // Deletion waits for the event loop because the click handler runs inside a signal of the
    // Remove button, a child of this container, which must outlive its own signal.
    container->hide();
    container->deleteLater();
    update_rows();
    fit_rows();
}

// Must run after each change to dest_rows_: adding a second row reveals Remove on both, and going
// back to one hides it. The whole tab chain is rebuilt, since a new row has to come between the
// earlier rows and the buttons below.
void DriveEntryDialog::update_rows() {
    for (const auto& r : dest_rows_) {
        r.remove->setVisible(dest_rows_.size() > 1);
    }
    // The eye's order: name, its Browse, each row left to right, then the buttons below.
    std::vector<QWidget*> chain = {drive_entry->entry, btn_browse_source};
    for (const auto& r : dest_rows_) {
        chain.insert(chain.end(), {r.field->entry, r.browse, r.scan_for_atlas, r.remove});
    }
    chain.insert(chain.end(), {btn_add_dest, btn_save, btn_cancel});
    for (std::size_t i = 1; i < chain.size(); ++i) {
        if (chain[i - 1] != nullptr && chain[i] != nullptr) {
            setTabOrder(chain[i - 1], chain[i]);
        }
    }
}

void DriveEntryDialog::update_notice(const DestRow& row) {
    // Trimmed, so a field holding only blanks counts as an empty row and shows no line.
    const QString text = destination_notice(row.field->entry->text().trimmed());
    row.notice->setText(text);
    row.notice->setVisible(!text.isEmpty());
}

// Splits the dialog's height into the rows and everything else, then caps the rows at what the
// screen leaves. With room 960, others 400 and rows 700, the scroll area gets 560 and the dialog
// 960; with rows 100 they get 100 and 500.
void DriveEntryDialog::fit_rows() {
    auto* grid = layout();
    if (grid == nullptr || btn_cancel == nullptr) {
        return;  // still being built
    }
    // Clears the minimum set by the previous call. Otherwise the grid's hint could include that
    // minimum while only the scroll area's own hint is subtracted, making others too large. The
    // invalidate calls drop cached hints for the same measurement.
    dest_scroll_->setMinimumHeight(0);
    dest_layout_->invalidate();
    grid->invalidate();
    const int rows = dest_layout_->sizeHint().height();
    const int others = grid->sizeHint().height() - dest_scroll_->sizeHint().height();
    const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    // Before the first show the title bar's height is unknown: keep room for a tall one.
    const int frame = isVisible() ? frameGeometry().height() - height() : 40;
    // Without a screen the room equals the full need, so nothing is capped.
    const int room = s ? s->availableGeometry().height() - frame : others + rows;
    // The lower bound of 0 covers a screen too short even for the other parts, where room - others
    // is negative.
    dest_scroll_->setMinimumHeight(std::max(0, std::min(rows, room - others)));
    grid->activate();
    const int wanted = std::min(others + rows, room);
    // Only grows the dialog, so a height the user has dragged larger survives, and removing a row
    // does not shrink the window.
    if (height() < wanted) {
        resize(width(), wanted);
    }
}

void DriveEntryDialog::browse_source() {
    const auto media = platform::removable_media_folder();
    const QString start =
        media ? QString::fromStdString(platform::path_to_utf8(*media)) : QString();
    const QString path = hooks_.choose_folder(this, QStringLiteral("Select Source Drive"), start);
    // An empty path means no folder was chosen, and the current name stays as it is.
    if (path.isEmpty()) {
        return;
    }
    const auto label = platform::get_label_from_path(path.toStdString());
    if (label && !label->empty()) {
        drive_entry->entry->setText(QString::fromStdString(*label));
        return;
    }
    // Falls back to the last component of the path, so /media/CARD01 gives CARD01. The field is
    // filled before the box opens, and the box asks the user to check the name.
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
    const QString path = hooks_.choose_folder(this, QStringLiteral("Select Destination Folder"),
                                              destination_start(row));
    if (!path.isEmpty()) {
        // Setting the text fires textChanged when it differs, which refreshes the notice and the
        // height, so neither is done here.
        row.field->entry->setText(path);
    }
}

// The row's own folder, else the folder of the last other row that has one, else the user's
// Pictures folder (or home): never a card.
QString DriveEntryDialog::destination_start(const DestRow& row) const {
    // Candidates are listed in order of preference and the first usable one wins. With folders in
    // rows A and C, browsing from a blank row B tries C before A, because the other rows are read
    // from the last to the first.
    std::vector<QString> candidates = {row.field->entry->text().trimmed()};
    for (auto it = dest_rows_.rbegin(); it != dest_rows_.rend(); ++it) {
        if (it->container != row.container) {
            candidates.push_back(it->field->entry->text().trimmed());
        }
    }
    // In Qt's form, with '/' on every host, as the chooser hands folders back.
    const QString home = QDir::fromNativeSeparators(
        QString::fromStdString(platform::path_to_utf8(platform::home_folder())));
    candidates.push_back(QDir(home).filePath(QStringLiteral("Pictures")));
    candidates.push_back(home);
    for (const QString& c : candidates) {
        // The same test applies to each candidate, so even the row's own folder is passed over
        // when it is missing or lies on removable media.
        if (!c.isEmpty() && QFileInfo(c).isDir() && !on_removable_media(c)) {
            return c;
        }
    }
    return {};
}

// Passes blank rows along too and leaves the verdict to collect_drive_entry. When that yields
// nothing, the error box shows and the dialog stays open with its input intact.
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
    // Stored before accept(), which ends the dialog, so result_value() is already filled when the
    // caller regains control.
    result_ = std::move(entry);
    accept();
}

void DriveEntryDialog::center_on_screen() {
    // Prefers the parent's screen, so the dialog opens on the monitor the user is working on.
    QScreen* screen = parentWidget() ? parentWidget()->screen() : nullptr;
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    if (!screen) {
        return;
    }
    const QRect area = screen->availableGeometry();
    // Shrinks to the available area first, because the move uses the resulting size. On an area of
    // 1920 by 1040 at the origin, a 650 by 500 dialog lands at x 960 - 325 = 635 and y 520 - 250 =
    // 270; area.x() and area.y() shift that for other monitors.
    resize(std::min(width(), area.width()), std::min(height(), area.height()));
    move(area.x() + area.width() / 2 - width() / 2, area.y() + area.height() / 2 - height() / 2);
}

}  // namespace vostrel::app
