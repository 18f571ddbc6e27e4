/*
 * Builds the settings page and carries out what the user does on it. A static table describes the
 * on/off switches; each row has a value holder at the same index in vars_, and a click runs from
 * the toggle through toggle_switch into the settings manager and then into the row's optional
 * action. The holders must exist before the build_ methods run, and the cards table must exist
 * before refresh_settings_list fills it. Dialogs and message boxes run through hooks_, while
 * actions that belong to the main window go through optional callbacks in host_. The cards table
 * is filled from the settings, and show_card_status writes live status over its later columns
 * until the next refill.
 */
#include "app/settings/settings_page.h"

#include <algorithm>

#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/settings/drive_entry_dialog.h"
#include "app/settings/extension_manager_dialog.h"
#include "app/settings/settings_style.h"
#include "app/theme/theme.h"
#include "app/widgets/canvas_items.h"
#include "app/widgets/elided_label.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/toggle_switch.h"
#include "app/widgets/tool_tip.h"
#include "app/widgets/value_holder.h"
#include "engine/drive_registry.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::app {

namespace fs = std::filesystem;
namespace keys = engine::keys;

namespace {

// These strings are both the menu texts and the stored values. Changing the spelling of one makes
// a setting saved with the old spelling count as unknown in build_advanced.
const QStringList kNamingPatterns = {"YYYY/M.D.YYYY", "YYYY/MM-DD", "M.D.YYYY", "YYYY/YYYY-MM-DD"};
const QStringList kConflictPolicies = {"rename", "skip", "overwrite"};

// Column, heading, heading/cell alignment and width of the Configured Cameras table.
struct Column {
    const char* heading;
    Qt::Alignment align;
    int width;
};
// The order is shared with the values array in refresh_settings_list and with show_card_status,
// which starts writing at index 3. The loops over the columns use a literal 7, so adding or
// removing an entry means changing those places too.
const Column kColumns[] = {
    {"Drive Name", Qt::AlignLeft | Qt::AlignVCenter, 150},
    {"Destination Folders", Qt::AlignLeft | Qt::AlignVCenter, 250},
    {"Atlas", Qt::AlignCenter, 60},
    {"Last Synced", Qt::AlignLeft | Qt::AlignVCenter, 140},
    {"Status", Qt::AlignLeft | Qt::AlignVCenter, 100},
    {"Files Imported", Qt::AlignCenter, 110},
    {"Verification", Qt::AlignCenter, 110},
};

// A widget with fixed space around it, for the packed rows of the page.
QWidget* spaced(QWidget* parent, QWidget* child, int left, int top, int right, int bottom) {
    // Adding the child to the box's layout also makes the box its parent, whatever parent it was
    // created with. Callers place the returned box, not the child, in their own layout.
    auto* box = new QWidget(parent);
    auto* lay = new QHBoxLayout(box);
    lay->setContentsMargins(left, top, right, bottom);
    lay->setSpacing(0);
    lay->addWidget(child);
    return box;
}

QGroupBox* section(QWidget* parent, const QString& caption) {
    auto* box = new QGroupBox(caption, parent);
    // Qt passes this bold font down to child widgets that set none of their own, so plain text
    // inside a section needs an explicit font, as text_label gives it.
    box->setFont(theme_font(12, true));
    return box;
}

QLabel* text_label(QWidget* parent, const QString& text) {
    auto* l = new QLabel(text, parent);
    l->setFont(theme_font(12));
    return l;
}

QString stored_text(const engine::SettingsManager& s, const engine::Setting<std::string>& setting) {
    return QString::fromStdString(s.get(setting));
}

}  // namespace

SettingsPage::SettingsPage(SettingsPageHost host, DialogHooks dialog_hooks, QWidget* parent)
    : QWidget(parent), hooks_(std::move(dialog_hooks)), host_(std::move(host)) {
    setObjectName(QStringLiteral("settings_page"));
    // A holder supplied by the host is shared, so the page and the host see the same theme value.
    // Otherwise the page creates its own, and any stored theme other than "dark" counts as
    // "light".
    var_theme_ = host_.var_theme ? host_.var_theme
                                 : new ValueHolder(theme() == "dark" ? "dark" : "light", this);
    // One holder is made per row, in table order, so that a single index serves both switch_rows()
    // and vars_. This has to come before the build_ calls, because add_switch reads vars_[index].
    for (const SwitchRow& row : switch_rows()) {
        vars_.push_back(new ValueHolder(settings().get(*row.setting), this));
    }

    // On a short screen the page scrolls rather than squeezing the cards table to nothing.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // Rows that cannot shrink further scroll sideways rather than being cut off.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The viewport and the content widget leave their background unpainted, so that what lies
    // behind the page shows through.
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll);
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("settings_content"));
    page->setAutoFillBackground(false);
    // The content widget is created without a parent; the scroll area takes ownership of it here.
    scroll->setWidget(page);

    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(build_preferences(page));
    layout->addWidget(build_updates(page));
    layout->addWidget(build_report_row(page));
    layout->addWidget(build_advanced(page));
    // The cards section is the one with a stretch factor, so spare height goes to its table and
    // the sections above keep their natural height.
    layout->addWidget(build_cameras(page), 1);

    // This needs tree_, which build_cameras has just created.
    refresh_settings_list();
}

QString SettingsPage::theme() const {
    return QString::fromStdString(host_.settings->get(keys::theme));
}

// The position of a row is its identity: it selects the holder in vars_ and is what each toggle's
// callback remembers. Rows show up in their box in this order. The startup row has no log lines
// because toggle_startup logs the outcome itself, which is known only after the system has been
// asked. The row for automatic update checks names the Updates box and is therefore built by
// build_updates.
const std::vector<SettingsPage::SwitchRow>& SettingsPage::switch_rows() {
    static const std::vector<SwitchRow> rows = {
        {&keys::run_on_startup, "Monitor Upon Startup",
         "If enabled, Vostrel will automatically launch and begin monitoring in the background "
         "right when you log into your computer.",
         nullptr, nullptr, &SettingsPage::toggle_startup},
        {&keys::verify_checksum, "Verify Copied Files (Checksum)",
         "Calculates a unique digital fingerprint for every file before and after copying to "
         "guarantee zero data corruption occurred during transfer.",
         "Checksum Verification Enabled: Copied files will be verified byte-for-byte.",
         "Checksum Verification Disabled: Files will copy slightly faster, but without "
         "byte-for-byte verification."},
        {&keys::verify_source_reread, "Re-Read Card After Copying",
         "With checksum verification on, reads every file once more from the card itself after "
         "copying and checks it still matches, catching a card that returns different data on "
         "each read. Takes longer: each file is read from the card twice.",
         "Card Re-Read Enabled: Each file will be read again from the card and compared.",
         "Card Re-Read Disabled: Each file will be read from the card once."},
        {&keys::write_mhl, "Write Media Hash Lists (ASC MHL)",
         "After every ingest, adds a media hash list (ASC MHL, xxHash) to the backup folder's "
         "ascmhl folder, so that Verify Backup on the Reports page, or any other tool that reads "
         "ASC MHL, can prove years later that every file is still intact.",
         "Media Hash Lists Enabled: Each ingest will record its files in the backup folder's "
         "ASC MHL history.",
         "Media Hash Lists Disabled: Ingests will not record their files in an ASC MHL history."},
        {&keys::auto_eject, "Auto-Eject Drive When Finished",
         "When the transfer safely completes, Vostrel will automatically tell your operating "
         "system to disconnect the drive so you can pull it out immediately.",
         "Auto-Eject Enabled: Drives will automatically disconnect after successful copying.",
         "Auto-Eject Disabled: You must manually eject drives after copying."},
        {&keys::sort_media_types, "Sort into Photos/Videos Folders",
         "Automatically creates 'Photos' and 'Videos' folders inside each date folder to keep "
         "your media organized.",
         "Media Sorting Enabled: Files will be organized into Photos and Videos folders.",
         "Media Sorting Disabled: Files will be placed directly into date folders."},
        {&keys::generate_report, "Generate Transfer Report",
         "Generates a comprehensive PDF file summarizing the dates, file counts, sizes, transfer "
         "times, and verification results for each ingest.",
         "Transfer Reports Enabled.", "Transfer Reports Disabled."},
        {&keys::enable_atlas, "Show Atlas (Map)",
         "Enables the Atlas tab where you can view your photo locations on a map.",
         "Atlas Tab Enabled.", "Atlas Tab Disabled.", &SettingsPage::toggle_atlas},
        {&keys::sound_notifications, "Sound Effects",
         "Plays a professional chime when a transfer completes and the drive is safely "
         "ejected.",
         "Audible Notifications: Enabled", "Audible Notifications: Disabled"},
        {&keys::auto_scan_atlas, "Auto-Scan Atlas",
         "Automatically refreshes the map markers as soon as a new ingest completes.",
         "Auto-Scan Atlas: Enabled", "Auto-Scan Atlas: Disabled"},
        {&keys::auto_update_check, "Automatically Check for Updates",
         "Automatically check for new versions of Vostrel on application startup.",
         "Automatic Update Checking: Enabled", "Automatic Update Checking: Disabled", nullptr,
         SwitchRow::Box::Updates},
    };
    return rows;
}

// Finds the holder by the address of the setting, not by its value or name, so callers must pass
// the object from keys itself; a copy would match nothing. The result is nullptr for a setting
// that has no row in the table.
ValueHolder* SettingsPage::var(const engine::Setting<bool>& setting) const {
    const auto& rows = switch_rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].setting == &setting) {
            return vars_[i];
        }
    }
    return nullptr;
}

// Builds the toggle for one table row and binds it to that row's holder. The toggle and its
// tooltip are also kept in toggles_ and tooltips_, which is how apply_theme reaches them later and
// how toggle_startup finds the switch it has to flip back.
ToggleButton* SettingsPage::add_switch(QWidget* parent, std::size_t index) {
    const SwitchRow& row = switch_rows()[index];
    auto* toggle = new ToggleButton(parent, QString::fromUtf8(row.label), vars_[index],
                                    [this, index] { toggle_switch(index); });
    toggle->label()->setFont(theme_font(12));
    toggles_.push_back(toggle);
    tooltips_.push_back(new ToolTip(toggle, QString::fromUtf8(row.tip), theme()));
    return toggle;
}

QWidget* SettingsPage::build_preferences(QWidget* page) {
    auto* box = section(page, QStringLiteral("Preferences"));
    auto* flow = new FlowLayout(box);

    // Dark mode stays outside the switch table because its holder carries the words "dark" and
    // "light" instead of a bool, and because the change is left to the host. The callback stores
    // nothing itself.
    auto* dark = new ToggleButton(
        box, QStringLiteral("Dark Mode"), var_theme_,
        [this] {
            if (host_.apply_theme) {
                host_.apply_theme();
            }
        },
        QStringLiteral("dark"), QStringLiteral("light"));
    dark->label()->setFont(theme_font(12));
    // Being in toggles_ gets this switch recoloured with the others. It has no tooltip, so nothing
    // is added to tooltips_.
    toggles_.push_back(dark);

    flow->addWidget(spaced(box, dark, 10, 10, 10, 10));
    // Goes through the whole table and picks the rows for this box, passing the table index rather
    // than a running count, since that index also selects the holder.
    for (std::size_t i = 0; i < switch_rows().size(); ++i) {
        if (switch_rows()[i].box == SwitchRow::Box::Preferences) {
            flow->addWidget(spaced(box, add_switch(box, i), 10, 10, 10, 10));
        }
    }
    return spaced(page, box, 10, 10, 10, 0);
}

QWidget* SettingsPage::build_updates(QWidget* page) {
    auto* box = section(page, QStringLiteral("Application Updates"));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    lbl_update_status_ = text_label(box, "Vostrel is up to date (v" + host_.version + ")");
    lbl_update_status_->setWordWrap(true);  // on a narrow window it takes two lines
    row->addWidget(spaced(box, lbl_update_status_, 10, 10, 10, 10));
    for (std::size_t i = 0; i < switch_rows().size(); ++i) {
        if (switch_rows()[i].box == SwitchRow::Box::Updates) {
            row->addWidget(spaced(box, add_switch(box, i), 20, 10, 20, 10));
        }
    }
    // The stretch keeps the status text and the switch on the left and moves the button to the
    // right edge.
    row->addStretch(1);
    btn_check_updates_ = make_button(QStringLiteral("Check for Updates"), box);
    row->addWidget(spaced(box, btn_check_updates_, 10, 10, 10, 10));
    connect(btn_check_updates_, &QPushButton::clicked, this, [this] {
        // The host's callback is optional. Without it the click leaves a log line, so the button
        // does not seem dead to someone reading the log.
        if (host_.check_for_updates) {
            host_.check_for_updates();
        } else {
            log::info("Checking for updates is not available in this build.");
        }
    });
    return spaced(page, box, 10, 5, 10, 10);
}

QWidget* SettingsPage::build_report_row(QWidget* page) {
    auto* row_widget = new QWidget(page);
    auto* row = new QHBoxLayout(row_widget);
    row->setContentsMargins(10, 5, 10, 10);
    row->setSpacing(0);
    row->addWidget(spaced(row_widget, text_label(row_widget, "Reports Folder:"), 5, 0, 10, 0));
    // A long folder is cut in the middle, so "Change..." stays in reach; the tooltip has it all.
    lbl_report_dir_ =
        new ElidedLabel(stored_text(*host_.settings, keys::report_directory), row_widget);
    lbl_report_dir_->setFont(theme_font(12));
    lbl_report_dir_->setObjectName(QStringLiteral("reportDirLink"));
    // This colour holds until apply_theme replaces it with the palette's link colour.
    lbl_report_dir_->setStyleSheet(QStringLiteral("color: blue;"));
    lbl_report_dir_->setCursor(Qt::PointingHandCursor);
    // The label is made clickable by watching its mouse presses in eventFilter, which opens the
    // folder.
    lbl_report_dir_->installEventFilter(this);
    row->addWidget(spaced(row_widget, lbl_report_dir_, 5, 0, 5, 0));
    btn_change_report_dir_ = make_button(QStringLiteral("Change..."), row_widget);
    row->addWidget(spaced(row_widget, btn_change_report_dir_, 10, 0, 10, 0));
    row->addStretch(1);
    connect(btn_change_report_dir_, &QPushButton::clicked, this, [this] { change_report_dir(); });
    return row_widget;
}

QWidget* SettingsPage::build_advanced(QWidget* page) {
    auto* box = section(page, QStringLiteral("Advanced Behavior"));
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    // Builds one labelled combo box bound to a string setting and adds it to the column. The
    // lambda is used only while the page is being built, but the handler it connects lives as long
    // as the menu.
    auto choice_row = [&](const QString& text, const QStringList& options,
                          const engine::Setting<std::string>& setting) {
        auto* row_widget = new QWidget(box);
        auto* row = new QHBoxLayout(row_widget);
        row->setContentsMargins(5, 5, 5, 5);
        row->setSpacing(0);
        row->addWidget(spaced(row_widget, text_label(row_widget, text), 5, 0, 5, 0));
        auto* menu = new QComboBox(row_widget);
        menu->setFont(theme_font(12));
        menu->addItems(options);
        const QString stored = stored_text(*host_.settings, setting);
        // indexOf gives -1 for a value that is not among the options. A stored policy of "ask",
        // for example, would match none of the three, so it is shown as placeholder text with
        // nothing selected and stays stored until the user picks an option.
        const int index = options.indexOf(stored);
        if (index >= 0) {
            menu->setCurrentIndex(index);
        } else {
            menu->setPlaceholderText(stored);  // an unknown stored value is shown as it is
            menu->setCurrentIndex(-1);
        }
        // The activated signal comes from a user's choice and not from setCurrentIndex, so filling
        // the menu writes nothing back. The captured reference leads to the setting object itself,
        // not to the lambda's parameter, so a setting passed in must outlive the menu.
        connect(menu, &QComboBox::activated, this, [this, menu, &setting](int i) {
            settings().set(setting, menu->itemText(i).toStdString());
        });
        row->addWidget(spaced(row_widget, menu, 5, 0, 5, 0));
        row->addStretch(1);
        col->addWidget(row_widget);
        return menu;
    };
    var_naming_ = choice_row(QStringLiteral("Folder Naming Pattern:"), kNamingPatterns,
                             keys::naming_convention);
    var_conflict_ =
        choice_row(QStringLiteral("On Name Collision:"), kConflictPolicies, keys::conflict_policy);

    btn_manage_extensions_ = make_button(QStringLiteral("Manage Tracked Extensions"), box);
    auto* btn_row = new QHBoxLayout;
    btn_row->setContentsMargins(10, 10, 10, 10);
    btn_row->addWidget(btn_manage_extensions_);
    btn_row->addStretch(1);
    col->addLayout(btn_row);
    connect(btn_manage_extensions_, &QPushButton::clicked, this,
            [this] { open_extension_manager(); });
    return spaced(page, box, 10, 5, 10, 10);
}

// Both builders run before the connections because they create the buttons and the table. The
// stretch factor lets the table, not the button row, take the spare height.
QWidget* SettingsPage::build_cameras(QWidget* page) {
    auto* box = section(page, QStringLiteral("Configured Cameras"));
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addLayout(build_camera_buttons(box));
    col->addLayout(build_camera_table(box), 1);

    connect(btn_add_source_, &QPushButton::clicked, this, [this] { add_drive(); });
    connect(btn_edit_selected_, &QPushButton::clicked, this, [this] { edit_drive(); });
    connect(btn_remove_selected_, &QPushButton::clicked, this, [this] { remove_camera(); });
    connect(btn_save_configuration_, &QPushButton::clicked, this, [this] { save_settings(); });
    // The clicked item is ignored here; edit_drive works from the selection, as it does for the
    // button.
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this] { edit_drive(); });
    return spaced(page, box, 10, 10, 10, 10);
}

// The row above the cards table: add, edit, remove and save.
QLayout* SettingsPage::build_camera_buttons(QWidget* box) {
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(5, 5, 5, 10);
    bar->setSpacing(10);
    btn_add_source_ = make_button(QStringLiteral("Add Source"), box, "Action.TButton");
    btn_edit_selected_ = make_button(QString::fromUtf8("Edit\u2026"), box, "Action.TButton");
    btn_remove_selected_ = make_button(QStringLiteral("Remove Selected"), box, "Stop.TButton");
    btn_save_configuration_ =
        make_button(QStringLiteral("Save Configuration"), box, "Save.TButton");
    bar->addSpacing(5);
    bar->addWidget(btn_add_source_);
    bar->addWidget(btn_edit_selected_);
    bar->addWidget(btn_remove_selected_);
    bar->addWidget(btn_save_configuration_);
    bar->addStretch(1);
    return bar;
}

// The cards table with its seven columns.
QLayout* SettingsPage::build_camera_table(QWidget* box) {
    tree_ = new QTreeWidget(box);
    tree_->setObjectName(QStringLiteral("configuredCameras"));
    tree_->setColumnCount(7);
    tree_->setRootIsDecorated(false);
    tree_->setItemsExpandable(false);
    tree_->setUniformRowHeights(true);
    // Several rows can be selected at once. remove_camera takes all of them, while edit_drive
    // takes the topmost.
    tree_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    tree_->setFont(theme_font(12));
    QStringList headings;
    for (const auto& c : kColumns) {
        headings << QString::fromLatin1(c.heading);
    }
    tree_->setHeaderLabels(headings);
    // Qt's own stretching of the last column is off because fit_columns shares out the spare width
    // itself.
    tree_->header()->setStretchLastSection(false);
    tree_->header()->setSectionsMovable(false);
    // These widths are set before sectionResized is connected below. The other way round, setting
    // them would count as a drag by the user and switch off the automatic fitting from the start.
    for (int i = 0; i < 7; ++i) {
        tree_->headerItem()->setTextAlignment(i, kColumns[i].align);
        tree_->setColumnWidth(i, kColumns[i].width);
    }
    tree_->setMinimumHeight(190);  // the heading and three rows
    // The viewport is watched rather than the table, since its width is what the columns have to
    // fill.
    tree_->viewport()->installEventFilter(this);
    // A column the user drags keeps its width; the table then scrolls sideways.
    connect(tree_->header(), &QHeaderView::sectionResized, this, [this] {
        // setColumnWidth emits the same signal as a drag, so fitting_columns_ tells the two apart.
        // Once user_sized_columns_ is set, eventFilter stops calling fit_columns.
        if (!fitting_columns_) {
            user_sized_columns_ = true;
        }
    });
    auto* table_row = new QHBoxLayout;
    table_row->setContentsMargins(5, 5, 5, 5);
    table_row->addWidget(tree_);
    return table_row;
}

// Serves two watched widgets: the table's viewport, whose resizes refit the columns, and the
// report folder label, whose left clicks open the folder. The check on tree_ matters because the
// label is given this filter before the table is built. A resize is passed on after the fitting,
// so the table still handles it.
bool SettingsPage::eventFilter(QObject* watched, QEvent* event) {
    if (tree_ && watched == tree_->viewport() && event->type() == QEvent::Resize &&
        !user_sized_columns_) {
        fit_columns();
    }
    if (watched == lbl_report_dir_ && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        // The host's callback takes precedence; the code below it is the fallback for a host that
        // supplies none.
        if (host_.open_report_dir) {
            host_.open_report_dir();
        } else {
            fs::path dir = platform::path_from_utf8(
                stored_text(*host_.settings, keys::report_directory).toStdString());
            // A relative folder is taken from the resource directory, so the result does not
            // depend on the directory the program was started in. An absolute one is used
            // unchanged.
            if (dir.is_relative()) {
                dir = platform::resource_dir() / dir;
            }
            platform::open_file_or_folder(platform::path_to_utf8(dir));
        }
        // Returning true ends the handling of this press, so the label itself does not receive it.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void SettingsPage::fit_columns() {
    // The columns keep their widths (widened to their whole heading) in a narrow table and
    // share out any spare width in proportion to them, so the table is filled across.
    QHeaderView* header = tree_->header();
    const int margin = header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
    int widths[7];
    int total = 0;
    for (int i = 0; i < 7; ++i) {
        const QString heading = QString::fromLatin1(kColumns[i].heading);
        // The heading needs its text width, the style's margin on both sides and 4 pixels more. A
        // large font can therefore make a column wider than its entry in kColumns.
        widths[i] = std::max(kColumns[i].width,
                             header->fontMetrics().horizontalAdvance(heading) + 2 * margin + 4);
        total += widths[i];
    }
    // In a viewport narrower than the total, the spare width is held at 0 rather than going
    // negative, so the columns keep their widths and the table scrolls.
    const int spare = std::max(0, tree_->viewport()->width() - total);
    // Set around the loop so that the resize signals it causes are not taken for a drag by the
    // user.
    fitting_columns_ = true;
    int given = 0;
    for (int i = 0; i < 7; ++i) {
        // Integer division rounds down, so the last column takes what is left over. If no heading
        // needs widening, the total is 920; a viewport of 1000 leaves 80 to share. The first six
        // columns get 13, 21, 5, 12, 8 and 9, which makes 68, and the last gets 12, so the widths
        // add up to exactly 1000.
        int extra = spare * widths[i] / total;
        if (i == 6) {
            extra = spare - given;
        }
        given += extra;
        tree_->setColumnWidth(i, widths[i] + extra);
    }
    fitting_columns_ = false;
}

// Recolours the existing widgets in place, without rebuilding the page or storing the theme. The
// table, the label and the two lists must already be filled, so it can run only after the
// constructor.
void SettingsPage::apply_theme(const QString& theme_name) {
    const ThemePalette& pal = theme_palette(theme_name);
    recolor_tagged_rows(tree_);
    lbl_report_dir_->setStyleSheet(
        QStringLiteral("color: %1;").arg(parse_color(pal.report_link).name()));
    for (ToggleButton* toggle : toggles_) {
        toggle->set_bg(pal.toggle_bg);
    }
    for (ToolTip* tip : tooltips_) {
        tip->set_theme(pal.tooltip_theme);
    }
}

// ---- switches ----

void SettingsPage::toggle_switch(std::size_t index) {
    // toggle_startup flips a switch back through the same widget, which can lead here again.
    // Without this check the flip would count as a new click and ask the system for another
    // change.
    if (reverting_switch_) {
        return;
    }
    const SwitchRow& row = switch_rows()[index];
    // The new state is read from the holder, which the toggle shares, rather than passed in by the
    // callback.
    const bool on = vars_[index]->get().toBool();
    // Stored before the action runs, because toggle_startup may have to store the opposite value
    // when it fails. In the reverse order, this line would overwrite that correction.
    settings().set(*row.setting, on);
    if (row.action != nullptr) {
        (this->*row.action)(on);
    }
    // Only on_line is tested, so a table row has to give both log lines or neither.
    if (row.on_line != nullptr) {
        log::info(on ? row.on_line : row.off_line);
    }
}

// Shows or hides the Atlas tab in the host's notebook, and does nothing if the host supplied no
// notebook or no Atlas page. Asking for a state that already holds changes nothing, as both
// branches check whether the tab is present.
void SettingsPage::toggle_atlas(bool on) {
    QTabWidget* nb = host_.notebook;
    if (nb == nullptr || host_.tab_atlas == nullptr) {
        return;
    }
    const int at = nb->indexOf(host_.tab_atlas);
    if (on && at < 0) {
        // Atlas goes in just before the settings tab: with settings at index 2, Atlas takes 2 and
        // settings moves to 3. If the settings page is not in the notebook, Atlas goes to the end.
        const int settings_at = nb->indexOf(host_.tab_settings);
        nb->insertTab(settings_at < 0 ? nb->count() : settings_at, host_.tab_atlas,
                      QStringLiteral("Atlas"));
    } else if (!on && at >= 0) {
        nb->removeTab(at);  // the page and its map stay for a later return
    }
}

// Registers or unregisters the program to start at login. A packaged build uses its own
// executable; otherwise the start script in the application folder is used, chosen by operating
// system. If the system refuses, the user is told and the switch is put back, so the page does not
// show a state that was not reached.
void SettingsPage::toggle_startup(bool enable) {
    fs::path program;
    if (host_.packaged) {
        program = host_.executable;
    } else if (platform::host_os() == platform::Os::windows) {
        program = host_.application_folder / "run.bat";
    } else {
        program = host_.application_folder / "run_mac.sh";
        std::error_code ignored;
        // The script needs its execute permission to be started directly. A failure to set it goes
        // into the error code and is ignored, so registration is still tried.
        fs::permissions(program, fs::perms(0755), fs::perm_options::replace, ignored);
    }
    // The path is made absolute because a relative one would depend on the working directory at
    // login.
    program = fs::absolute(program);

    const auto [ok, message] = platform::manage_startup(enable, platform::path_to_utf8(program));
    if (ok) {
        log::info(message);
        return;
    }
    log::error(message);
    hooks_.message(host_.window, BoxKind::Error, QStringLiteral("Error"),
                   QString::fromStdString(message));
    // Nothing was registered or unregistered: the switch, its variable and the stored value
    // go back to what is really in place.
    ValueHolder* startup = var(keys::run_on_startup);
    // Flips back only a switch that is bound to this setting and still shows the state that
    // failed. The flag is raised just around the flip, so that toggle_switch ignores it.
    for (ToggleButton* t : toggles_) {
        if (t->variable() == startup && t->switch_widget()->is_on() == enable) {
            reverting_switch_ = true;
            t->switch_widget()->toggle();
            reverting_switch_ = false;
        }
    }
    // The holder and the stored value are set outright, so they are right even if no switch was
    // flipped above. After a failed attempt to turn it on, both end up false, replacing the true
    // that toggle_switch had stored.
    startup->set(!enable);
    settings().set(keys::run_on_startup, !enable);
}

// An empty answer from the folder chooser leaves everything as it was. Otherwise the new folder is
// stored first and then shown, so a click on the label, which reads the setting again, opens the
// folder it displays.
void SettingsPage::change_report_dir() {
    const QString current = stored_text(*host_.settings, keys::report_directory);
    const QString chosen =
        hooks_.choose_folder(host_.window, QStringLiteral("Select Reports Folder"), current);
    if (chosen.isEmpty()) {
        return;
    }
    settings().set(keys::report_directory, chosen.toStdString());
    lbl_report_dir_->set_text(chosen);
    log::info("Report directory changed to: " + log::escape(chosen.toStdString()));
}

void SettingsPage::open_extension_manager() {
    std::vector<std::string> current;
    const engine::Json stored = settings().get(keys::media_extensions);
    // The stored value is JSON and may have another shape. A value that is not an array gives an
    // empty list, and entries that are not strings are left out: ["jpg", 5, "mov"] opens as "jpg"
    // and "mov". Saving then stores the list without the dropped entries.
    if (stored.is_array()) {
        for (const auto& e : stored) {
            if (e.is_string()) {
                current.push_back(e.get<std::string>());
            }
        }
    }
    ExtensionManagerDialog dialog(host_.window, theme(), current);
    hooks_.run(dialog);
    // This is a reference into the dialog, so it is valid only while the dialog exists, which here
    // is until the method returns.
    const auto& result = dialog.result_value();
    // Tests for a missing result, not for an empty one: a list that the user emptied and saved is
    // stored as empty.
    if (!result) {
        return;
    }
    settings().set(keys::media_extensions, *result);
    std::string joined;
    for (std::size_t i = 0; i < result->size(); ++i) {
        joined += (i ? ", " : "") + (*result)[i];
    }
    log::info("Tracked extensions updated: " + log::escape(joined));
}

// ---- Configured Cameras ----

void SettingsPage::refresh_settings_list() {
    // Clearing destroys all items, so earlier item pointers become invalid, the selection is lost
    // and live status texts give way to what engine::camera_rows returns.
    tree_->clear();
    for (const auto& r : engine::camera_rows(settings())) {
        auto* item = new QTreeWidgetItem(tree_);
        // The order must match kColumns, since the index here is the column number.
        const std::string values[] = {r.drive,  r.folder, r.atlas,       r.last_synced,
                                      r.status, r.files,  r.verification};
        for (int i = 0; i < 7; ++i) {
            item->setText(i, QString::fromStdString(values[i]));
            item->setToolTip(i, item->text(i));  // the whole text of a cut cell
            item->setTextAlignment(i, kColumns[i].align);
        }
        // New rows start out gray; show_card_status replaces the tag when it updates a card.
        set_row_tag(item, QStringLiteral("gray"));
    }
}

// Opens the entry dialog with no label and no destinations, then registers the result and refills
// the table. A cancelled dialog changes nothing.
void SettingsPage::add_drive() {
    DriveEntryDialog dialog(host_.window, theme(), {}, {}, engine::disabled_dests(settings()),
                            hooks_);
    hooks_.run(dialog);
    const auto& result = dialog.result_value();
    if (!result) {
        return;
    }
    // Registration comes before the refill because the table is read back from the settings.
    engine::register_drive(settings(), *result);
    refresh_settings_list();
    // The "Success" box is the one confirmation of an add; "Saved" in front of it said the same.
    if (host_.notebook && host_.tab_settings) {
        host_.notebook->setCurrentWidget(host_.tab_settings);
    }
    hooks_.message(host_.window, BoxKind::Information, QStringLiteral("Success"),
                   QStringLiteral("Drive '%1' configured successfully!")
                       .arg(QString::fromStdString(result->label)));
}

void SettingsPage::edit_drive() {
    QTreeWidgetItem* selected = nullptr;
    // The loop stops at the first selected row from the top, so with several rows selected only
    // that one is edited.
    for (int i = 0; i < tree_->topLevelItemCount() && !selected; ++i) {
        if (tree_->topLevelItem(i)->isSelected()) {
            selected = tree_->topLevelItem(i);
        }
    }
    if (!selected) {
        return;
    }
    // The label is copied out of the row here because refresh_settings_list later destroys the
    // item that selected points to.
    const std::string label = selected->text(0).toStdString();
    // The destinations come from the stored settings and not from the table cell, which holds only
    // display text.
    const auto dests = engine::destinations_of(settings().get(keys::target_drives), label);
    DriveEntryDialog dialog(host_.window, theme(), QString::fromStdString(label), dests,
                            engine::disabled_dests(settings()), hooks_);
    hooks_.run(dialog);
    const auto& result = dialog.result_value();
    if (!result) {
        return;
    }
    // The label from before the dialog goes along as well, unlike in add_drive, so the engine is
    // told which existing card is being edited.
    engine::register_drive(settings(), *result, label);
    refresh_settings_list();
    save_settings();
}

void SettingsPage::remove_camera() {
    // Rows and labels are collected in a first pass. Deleting inside that loop would shift the
    // indexes of the rows after it, and the copied labels are still needed for the log once the
    // rows are gone.
    std::vector<std::string> labels;
    std::vector<QTreeWidgetItem*> rows;
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
        if (tree_->topLevelItem(i)->isSelected()) {
            rows.push_back(tree_->topLevelItem(i));
            labels.push_back(tree_->topLevelItem(i)->text(0).toStdString());
        }
    }
    if (rows.empty()) {
        return;
    }
    // Nothing has been changed up to this point, so declining leaves both the settings and the
    // table as they were.
    if (!hooks_.confirm(host_.window, QStringLiteral("Remove Selected"),
                        QStringLiteral("Remove the selected cards? Their backups stay where they "
                                       "are."))) {
        return;
    }
    engine::remove_drives(settings(), labels);
    for (auto* row : rows) {
        // Deleting an item also takes it out of the table, so no refill is needed.
        delete row;  // the other rows keep their live status
    }
    for (const auto& label : labels) {
        log::info("Removed card: " + log::escape(label));
    }
}

// Writes live values into the row whose drive name equals the label, beginning at "Last Synced",
// and sets the row's colour tag. Two values change columns 3 and 4 and leave the rest; a fifth
// value would fall on column 7, which does not exist, and is skipped. Returns false if no row has
// that label. The settings are not touched, so the next refill replaces these texts.
bool SettingsPage::show_card_status(const QString& label, const QStringList& values,
                                    const QString& tag) {
    QTreeWidgetItem* row = nullptr;
    for (int i = 0; i < tree_->topLevelItemCount() && row == nullptr; ++i) {
        if (tree_->topLevelItem(i)->text(0) == label) {
            row = tree_->topLevelItem(i);
        }
    }
    if (row == nullptr) {
        return false;
    }
    for (int i = 0; i < values.size() && 3 + i < 7; ++i) {
        row->setText(3 + i, values[i]);
        // The tooltip follows the text, as in refresh_settings_list; otherwise a cut cell would
        // show the old value in full.
        row->setToolTip(3 + i, values[i]);
    }
    set_row_tag(row, tag);
    return true;
}

// Shows the confirmation and writes nothing itself: the handlers on this page pass their changes
// to the settings as they are made.
void SettingsPage::save_settings() {
    hooks_.message(host_.window, BoxKind::Information, QStringLiteral("Saved"),
                   QStringLiteral("Settings saved successfully!"));
}

}  // namespace vostrel::app
