/*
 * Builds the Settings tab and turns changes to its controls into writes to the settings store. The
 * constructor loads the stored flags into value holders, builds the sections from top to bottom
 * and fills the camera table last. A switch handler reads its holder, stores the value and logs a
 * line; the Atlas and login startup handlers also act on the change at once. Adding and editing
 * cameras goes through a dialog, the drive registry helpers and a rebuild of the table. The
 * closing functions create the page for the main window and hand it pointers to the page's
 * widgets.
 */
#include "app/settings_page.h"

#include <algorithm>

#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/drive_entry_dialog.h"
#include "app/drive_registry.h"
#include "app/extension_manager_dialog.h"
#include "app/flow_layout.h"
#include "app/main_window.h"
#include "app/settings_style.h"
#include "app/theme.h"
#include "app/widgets/toggle_switch.h"
#include "app/widgets/tool_tip.h"
#include "app/widgets/value_holder.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::app {

namespace fs = std::filesystem;

namespace {

// The chosen text itself goes into the store, so rewording an entry leaves older stored values
// without a match in the menu. The first entry is also the fallback that build_advanced passes.
const QStringList kNamingPatterns = {"YYYY/M.D.YYYY", "YYYY/MM-DD", "M.D.YYYY"};
const QStringList kConflictPolicies = {"rename", "skip", "overwrite"};

// Column, heading, heading/cell alignment and width of the Configured Cameras table.
struct Column {
    const char* heading;
    Qt::Alignment align;
    // Base width in pixels. fit_columns adds spare width to it but does not go below it.
    int width;
};
// The order must match the values array in refresh_settings_list, and the loops over the columns
// count to 7, so adding a column means changing those places too.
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
    auto* box = new QWidget(parent);
    auto* lay = new QHBoxLayout(box);
    lay->setContentsMargins(left, top, right, bottom);
    lay->setSpacing(0);
    // The layout moves the child under box, whatever parent it was built with, so box owns the
    // child and parent owns box.
    lay->addWidget(child);
    return box;
}

QGroupBox* section(QWidget* parent, const QString& caption) {
    auto* box = new QGroupBox(caption, parent);
    box->setFont(settings_font(12, true));
    return box;
}

QLabel* text_label(QWidget* parent, const QString& text) {
    auto* l = new QLabel(text, parent);
    l->setFont(settings_font(12));
    return l;
}

QString stored_text(const engine::SettingsManager& s, const char* key, const char* fallback) {
    // A missing key gives the fallback, and so does a value of another JSON type: a stored number
    // 5 is not passed to get<std::string>(), which would throw on it.
    const Json v = s.get(key, Json(fallback));
    return QString::fromStdString(v.is_string() ? v.get<std::string>() : fallback);
}

}  // namespace

// The page is a QObject child of the tab, so Qt deletes it with the tab and settings_page_of can
// find it there. The base class reads host.tab_settings before host is moved into host_; the body
// must therefore use host_, not host.
SettingsPage::SettingsPage(SettingsPageHost host, DialogHooks dialog_hooks)
    : QObject(host.tab_settings), hooks(std::move(dialog_hooks)), host_(std::move(host)) {
    // The window's holder is shared when there is one, so both see the same theme value. A holder
    // of the page's own starts as "dark" or "light", with stored text other than "dark" counting
    // as light.
    var_theme = host_.var_theme ? host_.var_theme
                                : new ValueHolder(theme() == "dark" ? "dark" : "light", this);
    // The holders must exist before the build functions run, because those pass the pointers on to
    // the switches. The second argument is the state used when the key has never been stored:
    // startup, media sorting and auto-scan begin off, the others on.
    var_startup = new ValueHolder(stored_flag("run_on_startup", false), this);
    var_checksum = new ValueHolder(stored_flag("verify_checksum", true), this);
    var_eject = new ValueHolder(stored_flag("auto_eject", true), this);
    var_sort_media = new ValueHolder(stored_flag("sort_media_types", false), this);
    var_report = new ValueHolder(stored_flag("generate_report", true), this);
    var_enable_atlas = new ValueHolder(stored_flag("enable_atlas", true), this);
    var_sound = new ValueHolder(stored_flag("sound_notifications", true), this);
    var_auto_atlas = new ValueHolder(stored_flag("auto_scan_atlas", false), this);
    var_auto_update_check = new ValueHolder(stored_flag("auto_update_check", true), this);

    // On a short screen the page scrolls rather than squeezing the cards table to nothing.
    auto* outer = new QVBoxLayout(host_.tab_settings);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(host_.tab_settings);
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the page grow with the viewport, which gives the stretch on the cameras section height
    // to work with; below the page's minimum height the area scrolls.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll);
    // Built without a parent because setWidget hands it to the scroll area, which then owns it.
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("settings_content"));
    page->setAutoFillBackground(false);
    scroll->setWidget(page);

    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(build_preferences(page));
    layout->addWidget(build_updates(page));
    layout->addWidget(build_report_row(page));
    layout->addWidget(build_advanced(page));
    // The stretch of 1 sends spare height to the cameras section rather than to the sections above
    // it.
    layout->addWidget(build_cameras(page), 1);

    // Comes last because it fills the tree that build_cameras creates.
    refresh_settings_list();
}

// Reads the store on each call, so a dialog opened later gets the theme stored at that moment.
QString SettingsPage::theme() const {
    return stored_text(*host_.settings, "theme", "dark");
}

// is_truthy decides the result, so a value stored as something other than a JSON boolean still
// yields a flag.
bool SettingsPage::stored_flag(const char* key, bool fallback) const {
    return engine::is_truthy(host_.settings->get(key, Json(fallback)));
}

// Ties one on/off switch to its holder and to a member function, which the lambda calls on this
// page. It appends to both toggles and tooltips; Dark Mode is added to toggles alone and first, so
// the tip at index i belongs to the switch at index i + 1.
ToggleButton* SettingsPage::add_switch(QWidget* parent, const QString& text, ValueHolder* var,
                                       void (SettingsPage::*handler)(), const QString& tip) {
    auto* toggle = new ToggleButton(parent, text, var, [this, handler] { (this->*handler)(); });
    toggle->label()->setFont(settings_font(12));
    toggles.push_back(toggle);
    tooltips.push_back(new ToolTip(toggle, tip, theme()));
    return toggle;
}

QWidget* SettingsPage::build_preferences(QWidget* page) {
    auto* box = section(page, QStringLiteral("Preferences"));
    auto* flow = new FlowLayout(box);

    // Built apart from the table below because its holder carries the texts "dark" and "light"
    // instead of a boolean. It has no tip, and the page writes no theme key here: the work is left
    // to the host's command.
    auto* dark = new ToggleButton(
        box, QStringLiteral("Dark Mode"), var_theme,
        [this] {
            // Calling an empty std::function throws, so a host without a theme command is checked
            // for first.
            if (host_.apply_theme) {
                host_.apply_theme();
            }
        },
        QStringLiteral("dark"), QStringLiteral("light"));
    dark->label()->setFont(settings_font(12));
    toggles.push_back(dark);

    struct Switch {
        const char* text;
        ValueHolder* var;
        void (SettingsPage::*handler)();
        const char* tip;
    };
    // The rows are placed in this order after Dark Mode. Each one pairs a holder with the handler
    // that reads that same holder; mixing them up would store one switch's state under another's
    // key.
    const Switch switches[] = {
        {"Monitor Upon Startup", var_startup, &SettingsPage::toggle_startup,
         "If enabled, Vostrel will automatically launch and begin monitoring in the background "
         "right when you log into your computer."},
        {"Verify Copied Files (Checksum)", var_checksum, &SettingsPage::toggle_checksum,
         "Calculates a unique digital fingerprint for every file before and after copying to "
         "guarantee zero data corruption occurred during transfer."},
        {"Auto-Eject Drive When Finished", var_eject, &SettingsPage::toggle_eject,
         "When the transfer safely completes, Vostrel will automatically tell your operating "
         "system to disconnect the drive so you can pull it out immediately."},
        {"Sort into Photos/Videos Folders", var_sort_media, &SettingsPage::toggle_sort_media,
         "Automatically creates 'Photos' and 'Videos' folders inside each date folder to keep "
         "your media organized."},
        {"Generate Transfer Report", var_report, &SettingsPage::toggle_report,
         "Generates a comprehensive PDF file summarizing the dates, file counts, sizes, transfer "
         "times, and verification results for each ingest."},
        {"Show Atlas (Map)", var_enable_atlas, &SettingsPage::toggle_atlas,
         "Enables the Atlas tab where you can view your photo locations on a map."},
        {"Sound Effects", var_sound, &SettingsPage::toggle_sound,
         "Plays a professional chime when a transfer completes and the drive is safely "
         "ejected."},
        {"Auto-Scan Atlas", var_auto_atlas, &SettingsPage::toggle_auto_atlas,
         "Automatically refreshes the map markers as soon as a new ingest completes."},
    };
    flow->addWidget(spaced(box, dark, 10, 10, 10, 10));
    for (const auto& s : switches) {
        auto* t =
            add_switch(box, QString::fromUtf8(s.text), s.var, s.handler, QString::fromUtf8(s.tip));
        flow->addWidget(spaced(box, t, 10, 10, 10, 10));
    }
    return spaced(page, box, 10, 10, 10, 0);
}

QWidget* SettingsPage::build_updates(QWidget* page) {
    auto* box = section(page, QStringLiteral("Application Updates"));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    lbl_update_status = text_label(box, "Vostrel is up to date (v" + host_.version + ")");
    row->addWidget(spaced(box, lbl_update_status, 10, 10, 10, 10));
    auto* toggle = add_switch(box, QStringLiteral("Automatically Check for Updates"),
                              var_auto_update_check, &SettingsPage::toggle_auto_update_check,
                              QStringLiteral("Automatically check for new versions of Vostrel on "
                                             "application startup."));
    row->addWidget(spaced(box, toggle, 20, 10, 20, 10));
    row->addStretch(1);
    btn_check_updates = make_button(QStringLiteral("Check for Updates"), box);
    row->addWidget(spaced(box, btn_check_updates, 10, 10, 10, 10));
    // The host's function is looked up at the moment of the click; without one the click leaves a
    // log line instead of throwing.
    connect(btn_check_updates, &QPushButton::clicked, this, [this] {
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
    lbl_report_dir = text_label(row_widget, stored_text(*host_.settings, "report_directory", ""));
    lbl_report_dir->setObjectName(QStringLiteral("reportDirLink"));
    lbl_report_dir->setStyleSheet(QStringLiteral("color: blue;"));
    lbl_report_dir->setCursor(Qt::PointingHandCursor);
    // QLabel has no clicked signal, so the page watches the label's mouse presses in eventFilter
    // to make it act as a link.
    lbl_report_dir->installEventFilter(this);
    row->addWidget(spaced(row_widget, lbl_report_dir, 5, 0, 5, 0));
    btn_change_report_dir = make_button(QStringLiteral("Change..."), row_widget);
    row->addWidget(spaced(row_widget, btn_change_report_dir, 10, 0, 10, 0));
    row->addStretch(1);
    connect(btn_change_report_dir, &QPushButton::clicked, this, [this] { change_report_dir(); });
    return row_widget;
}

QWidget* SettingsPage::build_advanced(QWidget* page) {
    auto* box = section(page, QStringLiteral("Advanced Behavior"));
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    // Builds one labelled menu and adds it to the column. It captures by reference, which is fine
    // because it is called only inside this function; the slot connected within it lives on and so
    // copies menu and key. key must point to text that outlives the page, as the string literals
    // below do.
    auto choice_row = [&](const QString& text, const QStringList& options, const char* key,
                          const char* fallback) {
        auto* row_widget = new QWidget(box);
        auto* row = new QHBoxLayout(row_widget);
        row->setContentsMargins(5, 5, 5, 5);
        row->setSpacing(0);
        row->addWidget(spaced(row_widget, text_label(row_widget, text), 5, 0, 5, 0));
        auto* menu = new QComboBox(row_widget);
        menu->setFont(settings_font(12));
        menu->addItems(options);
        const QString stored = stored_text(*host_.settings, key, fallback);
        // With the collision choices a stored "skip" gives index 1. A stored "ask" gives -1, and
        // the menu then shows "ask" as its placeholder until the user picks an entry.
        const int index = options.indexOf(stored);
        if (index >= 0) {
            menu->setCurrentIndex(index);
        } else {
            menu->setPlaceholderText(stored);  // an unknown stored value is shown as it is
            // addItems has already made the first entry current, so the selection must be cleared
            // for the placeholder to show.
            menu->setCurrentIndex(-1);
        }
        // activated fires on a choice by the user and not on setCurrentIndex, so building the page
        // never writes to the store and an unknown value stays there until something is picked.
        connect(menu, &QComboBox::activated, this,
                [this, menu, key](int i) { settings().set(key, menu->itemText(i).toStdString()); });
        row->addWidget(spaced(row_widget, menu, 5, 0, 5, 0));
        row->addStretch(1);
        col->addWidget(row_widget);
        return menu;
    };
    var_naming = choice_row(QStringLiteral("Folder Naming Pattern:"), kNamingPatterns,
                            "naming_convention", "YYYY/M.D.YYYY");
    var_conflict = choice_row(QStringLiteral("On Name Collision:"), kConflictPolicies,
                              "conflict_policy", "rename");

    btn_manage_extensions = make_button(QStringLiteral("Manage Tracked Extensions"), box);
    auto* btn_row = new QHBoxLayout;
    btn_row->setContentsMargins(10, 10, 10, 10);
    btn_row->addWidget(btn_manage_extensions);
    btn_row->addStretch(1);
    col->addLayout(btn_row);
    connect(btn_manage_extensions, &QPushButton::clicked, this,
            [this] { open_extension_manager(); });
    return spaced(page, box, 10, 5, 10, 10);
}

QWidget* SettingsPage::build_cameras(QWidget* page) {
    auto* box = section(page, QStringLiteral("Configured Cameras"));
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(5, 5, 5, 10);
    bar->setSpacing(10);
    btn_add_source = make_button(QStringLiteral("Add Source"), box, "Action.TButton");
    btn_remove_selected = make_button(QStringLiteral("Remove Selected"), box, "Stop.TButton");
    btn_save_configuration = make_button(QStringLiteral("Save Configuration"), box, "Save.TButton");
    bar->addSpacing(5);
    bar->addWidget(btn_add_source);
    bar->addWidget(btn_remove_selected);
    bar->addWidget(btn_save_configuration);
    bar->addStretch(1);
    col->addLayout(bar);

    tree = new QTreeWidget(box);
    tree->setObjectName(QStringLiteral("configuredCameras"));
    tree->setColumnCount(7);
    tree->setRootIsDecorated(false);
    tree->setItemsExpandable(false);
    tree->setUniformRowHeights(true);
    // Several rows can be selected together: remove_camera takes them all, while edit_drive uses
    // the topmost.
    tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // A scroll bar that is permanently there keeps the viewport width the same as rows come and
    // go, so the fitted columns do not shift.
    tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    tree->setFont(settings_font(12));
    QStringList headings;
    for (const auto& c : kColumns) {
        headings << QString::fromLatin1(c.heading);
    }
    tree->setHeaderLabels(headings);
    // fit_columns shares out the width itself; Qt stretching the last column as well would
    // override the width set for it.
    tree->header()->setStretchLastSection(false);
    tree->header()->setSectionsMovable(false);
    for (int i = 0; i < 7; ++i) {
        tree->headerItem()->setTextAlignment(i, kColumns[i].align);
        tree->setColumnWidth(i, kColumns[i].width);
    }
    tree->setMinimumHeight(190);  // the heading and three rows
    // The viewport is watched rather than the tree because its width is what the columns have to
    // fill, without the frame and scroll bar.
    tree->viewport()->installEventFilter(this);
    auto* table_row = new QHBoxLayout;
    table_row->setContentsMargins(5, 5, 5, 5);
    table_row->addWidget(tree);
    col->addLayout(table_row, 1);

    connect(btn_add_source, &QPushButton::clicked, this, [this] { add_drive(); });
    connect(btn_remove_selected, &QPushButton::clicked, this, [this] { remove_camera(); });
    connect(btn_save_configuration, &QPushButton::clicked, this, [this] { save_settings(); });
    connect(tree, &QTreeWidget::itemDoubleClicked, this, [this] { edit_drive(); });
    return spaced(page, box, 10, 10, 10, 10);
}

// Serves the two watched widgets. A resize of the table's viewport refits the columns and then
// carries on to the normal handling; a left press on the report folder label opens the folder and
// is consumed.
bool SettingsPage::eventFilter(QObject* watched, QEvent* event) {
    // The label's filter is installed before build_cameras creates the table, so events can arrive
    // here while there is no tree yet.
    if (tree && watched == tree->viewport() && event->type() == QEvent::Resize) {
        fit_columns();
    }
    if (watched == lbl_report_dir && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        if (host_.open_report_dir) {
            host_.open_report_dir();
        } else {
            fs::path dir = stored_text(*host_.settings, "report_directory", "").toStdString();
            // A relative folder is taken from the resource directory, not from the working
            // directory. An empty setting counts as relative too and opens the resource directory
            // itself.
            if (dir.is_relative()) {
                dir = platform::resource_dir() / dir;
            }
            platform::open_file_or_folder(dir.string());
        }
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void SettingsPage::fit_columns() {
    // The columns keep their widths in a narrow table and share out any spare width in
    // proportion to them, so the table is filled across.
    int total = 0;
    for (const auto& c : kColumns) {
        total += c.width;
    }
    // The base widths add up to 920. A viewport narrower than that gives 0 here, so the columns
    // keep their base widths and the table scrolls sideways.
    const int spare = std::max(0, tree->viewport()->width() - total);
    int given = 0;
    for (int i = 0; i < 7; ++i) {
        // Integer division drops fractions. For a viewport of 1020, spare is 100 and the first six
        // columns get 16, 27, 6, 15, 10 and 11, which is 85 in all.
        int extra = spare * kColumns[i].width / total;
        if (i == 6) {
            // The last column takes what rounding left over, 15 in that example instead of its own
            // share of 11, so the widths add up to the viewport exactly.
            extra = spare - given;
        }
        given += extra;
        tree->setColumnWidth(i, kColumns[i].width + extra);
    }
}

// ---- switches ----

void SettingsPage::store_flag(const char* key, ValueHolder* var, const QString& on_line,
                              const QString& off_line) {
    // The holder is the source of the new state, so it must already have changed when a handler
    // runs. The value is stored before the line is logged.
    const bool on = var->get().toBool();
    settings().set(key, on);
    log::info((on ? on_line : off_line).toStdString());
}

void SettingsPage::toggle_checksum() {
    store_flag("verify_checksum", var_checksum,
               "Checksum Verification Enabled: Copied files will be verified byte-for-byte.",
               "Checksum Verification Disabled: Files will copy slightly faster, but without "
               "byte-for-byte verification.");
}

void SettingsPage::toggle_eject() {
    store_flag("auto_eject", var_eject,
               "Auto-Eject Enabled: Drives will automatically disconnect after successful "
               "copying.",
               "Auto-Eject Disabled: You must manually eject drives after copying.");
}

void SettingsPage::toggle_sort_media() {
    store_flag("sort_media_types", var_sort_media,
               "Media Sorting Enabled: Files will be organized into Photos and Videos folders.",
               "Media Sorting Disabled: Files will be placed directly into date folders.");
}

void SettingsPage::toggle_report() {
    store_flag("generate_report", var_report, "Transfer Reports Enabled.",
               "Transfer Reports Disabled.");
}

void SettingsPage::toggle_sound() {
    store_flag("sound_notifications", var_sound, "Audible Notifications: Enabled",
               "Audible Notifications: Disabled");
}

void SettingsPage::toggle_auto_atlas() {
    store_flag("auto_scan_atlas", var_auto_atlas, "Auto-Scan Atlas: Enabled",
               "Auto-Scan Atlas: Disabled");
}

void SettingsPage::toggle_auto_update_check() {
    store_flag("auto_update_check", var_auto_update_check, "Automatic Update Checking: Enabled",
               "Automatic Update Checking: Disabled");
}

void SettingsPage::toggle_atlas() {
    const bool on = var_enable_atlas->get().toBool();
    settings().set("enable_atlas", on);
    QTabWidget* nb = host_.notebook;
    if (on) {
        // The indexOf test keeps the tab from being inserted twice when it is already showing.
        if (nb && host_.tab_atlas && nb->indexOf(host_.tab_atlas) < 0) {
            // With Settings at index 1, Atlas is inserted at 1 and Settings moves to 2. If
            // Settings is not in the notebook, Atlas goes to the end.
            const int at = nb->indexOf(host_.tab_settings);
            nb->insertTab(at < 0 ? nb->count() : at, host_.tab_atlas, QStringLiteral("Atlas"));
        }
        log::info("Atlas Tab Enabled.");
    } else {
        if (nb && host_.tab_atlas) {
            const int at = nb->indexOf(host_.tab_atlas);
            if (at >= 0) {
                nb->removeTab(at);  // the page and its map stay for a later return
            }
        }
        log::info("Atlas Tab Disabled.");
    }
}

// Stores the wish first, then asks the platform layer to register or unregister the program for
// login. If that fails, the user sees the message and the switch, holder and key are all set back.
void SettingsPage::toggle_startup() {
    // The revert below flips the switch from code; should that call this handler again, the flag
    // stops it from making a second registration attempt.
    if (reverting_startup_) {
        return;
    }
    const bool enable = var_startup->get().toBool();
    settings().set("run_on_startup", enable);

    fs::path program;
    if (host_.packaged) {
        program = host_.executable;
    } else if (platform::get_os_type() == "Windows") {
        program = host_.application_folder / "run.bat";
    } else {
        program = host_.application_folder / "run_mac.sh";
        // The script needs its execute bits to be started at login. Failing to set them is not
        // reported, and registration is tried regardless.
        std::error_code ignored;
        fs::permissions(program, fs::perms(0755), fs::perm_options::replace, ignored);
    }
    // A login entry is not started from the present working directory, so a relative path would
    // point somewhere else by then.
    program = fs::absolute(program);

    const auto [ok, message] = platform::manage_startup(enable, program.string());
    if (ok) {
        log::info(message);
        return;
    }
    log::error(message);
    hooks.message(host_.window, BoxKind::Error, QStringLiteral("Error"),
                  QString::fromStdString(message));
    // Nothing was registered or unregistered: the switch, its variable and the stored value
    // go back to what is really in place.
    for (ToggleButton* t : toggles) {
        // Flips the switch only if it still shows the state that failed, since toggling one that
        // has already gone back would turn it the wrong way.
        if (t->variable() == var_startup && t->switch_widget()->is_on() == enable) {
            reverting_startup_ = true;
            t->switch_widget()->toggle();
            reverting_startup_ = false;
        }
    }
    // Set explicitly, so the holder ends at the old state whether or not flipping the switch
    // changed it. After a failed enable, the holder and the key are both false again.
    var_startup->set(!enable);
    settings().set("run_on_startup", !enable);
}

void SettingsPage::change_report_dir() {
    const QString current = stored_text(*host_.settings, "report_directory", "");
    const QString chosen =
        hooks.choose_folder(host_.window, QStringLiteral("Select Reports Folder"), current);
    // An empty path means that no folder was chosen; the stored folder and the label then stay as
    // they are.
    if (chosen.isEmpty()) {
        return;
    }
    settings().set("report_directory", chosen.toStdString());
    lbl_report_dir->setText(chosen);
    log::info("Report directory changed to: " + chosen.toStdString());
}

void SettingsPage::open_extension_manager() {
    std::vector<std::string> current;
    const Json stored = settings().get("media_extensions", Json::array());
    // A stored value that is not a list opens the dialog with no extensions, and entries that are
    // not strings are left out.
    if (stored.is_array()) {
        for (const auto& e : stored) {
            if (e.is_string()) {
                current.push_back(e.get<std::string>());
            }
        }
    }
    ExtensionManagerDialog dialog(host_.window, theme(), current);
    hooks.run(dialog);
    const auto& result = dialog.result_value();
    // No result means the dialog was left without accepting, and nothing is stored. An accepted
    // but empty list is still a result and replaces the old one.
    if (!result) {
        return;
    }
    settings().set("media_extensions", *result);
    std::string joined;
    for (std::size_t i = 0; i < result->size(); ++i) {
        // The separator goes before every entry but the first, so "jpg" and "raw" are logged as
        // "jpg, raw".
        joined += (i ? ", " : "") + (*result)[i];
    }
    log::info("Tracked extensions updated: " + joined);
}

// ---- Configured Cameras ----

void SettingsPage::refresh_settings_list() {
    // clear deletes the items, so item pointers held elsewhere become invalid, and the selection
    // and any text set on the rows since the last rebuild are lost.
    tree->clear();
    for (const auto& r : camera_rows(settings())) {
        auto* item = new QTreeWidgetItem(tree);
        // Listed in the order of kColumns. Column 0 must stay the drive label, because edit_drive
        // and remove_camera read it back as the key into the store.
        const std::string values[] = {r.drive,  r.folder, r.atlas,       r.last_synced,
                                      r.status, r.files,  r.verification};
        for (int i = 0; i < 7; ++i) {
            item->setText(i, QString::fromStdString(values[i]));
            item->setTextAlignment(i, kColumns[i].align);
        }
        set_row_tag(item, QStringLiteral("gray"));
    }
}

void SettingsPage::add_drive() {
    DriveEntryDialog dialog(host_.window, theme(), {}, {}, disabled_dests(settings()), hooks);
    hooks.run(dialog);
    // A reference into the dialog, which therefore has to stay in scope until the last message has
    // used the label.
    const auto& result = dialog.result_value();
    if (!result) {
        return;
    }
    // The drive must be registered before the refresh, which rebuilds the table from the store.
    register_drive(settings(), *result);
    refresh_settings_list();
    save_settings();
    if (host_.notebook && host_.tab_settings) {
        host_.notebook->setCurrentWidget(host_.tab_settings);
    }
    hooks.message(host_.window, BoxKind::Information, QStringLiteral("Success"),
                  QStringLiteral("Drive '%1' configured successfully!")
                      .arg(QString::fromStdString(result->label)));
}

void SettingsPage::edit_drive() {
    QTreeWidgetItem* selected = nullptr;
    // The loop stops at the first selected row from the top, so with several selected only that
    // one is edited.
    for (int i = 0; i < tree->topLevelItemCount() && !selected; ++i) {
        if (tree->topLevelItem(i)->isSelected()) {
            selected = tree->topLevelItem(i);
        }
    }
    if (!selected) {
        return;
    }
    // Copied out as text because the item itself would be gone if the table were rebuilt while the
    // dialog is open.
    const std::string label = selected->text(0).toStdString();
    const auto dests = destinations_of(settings().get("target_drives", Json::object()), label);
    DriveEntryDialog dialog(host_.window, theme(), QString::fromStdString(label), dests,
                            disabled_dests(settings()), hooks);
    hooks.run(dialog);
    const auto& result = dialog.result_value();
    if (!result) {
        return;
    }
    // The row's former label goes along so that the edited entry can be identified even when the
    // result carries a different label.
    register_drive(settings(), *result, label);
    refresh_settings_list();
    save_settings();
}

void SettingsPage::remove_camera() {
    std::vector<std::string> labels;
    std::vector<QTreeWidgetItem*> rows;
    // Rows and labels are gathered before anything is deleted; deleting inside this loop would
    // shift the indexes and skip rows.
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        if (tree->topLevelItem(i)->isSelected()) {
            rows.push_back(tree->topLevelItem(i));
            labels.push_back(tree->topLevelItem(i)->text(0).toStdString());
        }
    }
    if (rows.empty()) {
        return;
    }
    if (!hooks.confirm(host_.window, QStringLiteral("Remove Selected"),
                       QStringLiteral("Remove the selected cards? Their backups stay where they "
                                      "are."))) {
        return;
    }
    remove_drives(settings(), labels);
    for (auto* row : rows) {
        // Deleting a QTreeWidgetItem also takes it out of its tree, so no separate removal is
        // needed.
        delete row;  // the other rows keep their live status
    }
    for (const auto& label : labels) {
        log::info("Removed card: " + label);
    }
}

// Shows a confirmation and writes nothing: the handlers have already put their changes into the
// store. add_drive and edit_drive call it after registering a drive.
void SettingsPage::save_settings() {
    hooks.message(host_.window, BoxKind::Information, QStringLiteral("Saved"),
                  QStringLiteral("Settings saved successfully!"));
}

// ---- the main window's Settings tab ----

SettingsPage* settings_page_of(const VostrelGUI& gui) {
    // Gives null when the window has no Settings tab yet or when setup_settings has not created
    // the page in it, so callers must check.
    return gui.tab_settings ? gui.tab_settings->findChild<SettingsPage*>() : nullptr;
}

// Collects what the page needs from the window, creates the page and copies its widget pointers
// back. The tab, the notebook and the theme holder are passed as they are now, so they have to be
// created beforehand.
void VostrelGUI::setup_settings() {
    SettingsPageHost host;
    host.settings = &settings;
    host.window = root;
    host.notebook = notebook;
    host.tab_settings = tab_settings;
    host.tab_atlas = tab_atlas;
    host.version = VERSION;
    host.var_theme = var_theme;
    host.apply_theme = [this] { apply_theme(); };
    host.open_report_dir = [this] { open_report_dir(); };
#ifdef VOSTREL_LAUNCHER_STARTUP
    // With this build flag, toggle_startup registers the run script in the application folder
    // instead of the executable.
    host.packaged = false;
#else
    host.packaged = true;
#endif
    host.executable = QCoreApplication::applicationFilePath().toStdString();
    host.application_folder = platform::application_folder();

    // Not deleted here, since the constructor makes the page a child of the tab.
    auto* page = new SettingsPage(std::move(host));
    // The constructor has filled these by now. They are taken over before the closing theme call
    // so that the window already holds them when it recolours.
    tree = page->tree;
    toggles = page->toggles;
    tooltips = page->tooltips;
    lbl_report_dir = page->lbl_report_dir;
    // The page ends by colouring the whole window.
    apply_theme();
}

}  // namespace vostrel::app
