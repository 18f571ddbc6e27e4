/*
 * Builds the main window (header, tabs and four pages) and joins it to the settings store and the
 * card watcher. The constructor makes the tabs first, then fills them, then attaches the log
 * handler and arms the startup timers; later steps use widgets made by earlier ones. The watcher's
 * callbacks post their work through relay_, and a posted status ends in _apply_drive_status(),
 * which updates the stored card data and the table row. The theme lives in var_theme_:
 * apply_theme() passes it to AppTheme, to the listeners of theme_changed and to the store.
 */
#include "app/shell/main_window.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QFont>
#include <QGridLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <mutex>
#include <thread>

#include "app/atlas/atlas_page.h"
#include "app/dashboard/activity_log.h"
#include "app/dashboard/dashboard_page.h"
#include "app/reports/reports_page.h"
#include "app/settings/settings_page.h"
#include "app/theme/theme.h"
#include "app/widgets/canvas_items.h"
#include "app/widgets/clickable_label.h"
#include "app/widgets/copy_progress.h"
#include "app/widgets/rounded_field.h"
#include "app/widgets/value_holder.h"
#include "engine/settings_manager.h"
#include "platform/host_seam.h"
#include "platform/log.h"
#include "platform/platform_utils.h"
#include "platform/sound.h"
#include "platform/win32_api.h"

namespace vostrel::app {

using engine::Json;
namespace keys = engine::keys;

namespace {

// "%Y-%m-%d %H:%M" in local time.
QString now_minutes() {
    // In Qt's format the case matters: MM is the month, mm the minute, and HH the hour on a
    // 24-hour clock.
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// Stands in for a card with no usable stored entry. _apply_drive_status() repeats these three
// values as fallbacks when it fills the row, so the two places have to agree.
Json default_metadata_entry() {
    return Json{{"last_synced", "Never"}, {"files", 0}, {"verification", "-"}};
}

// Places a page in its tab, filling it.
template <typename Page>
Page* fill_tab(QWidget* tab, Page* page) {
    // The layout installs itself on the tab, and Qt accepts one layout per widget, so a tab may be
    // filled only once.
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(page);
    return page;
}

// Turns a stored value into cell text. A string is taken as it is, because dump() would put quotes
// around it: the text Never stays Never, and the number 12 becomes "12".
QString json_text(const Json& value) {
    if (value.is_string()) {
        return QString::fromStdString(value.get<std::string>());
    }
    return QString::fromStdString(value.dump());
}

}  // namespace

// The root window is the QObject parent, so it deletes this object, while the store is only
// referenced and must live longer. gui_hooks is moved into hooks_, which is why the watcher is
// given hooks_.watcher_main and not the parameter's. Members are initialised in the order the
// class declares them, so hooks_ has to stay declared before watcher_.
VostrelGUI::VostrelGUI(QMainWindow* root_window, engine::SettingsManager& store, GuiHooks gui_hooks)
    : QObject(root_window),
      root_(root_window),
      settings_(store),
      hooks_(std::move(gui_hooks)),
      watcher_(store, hooks_.watcher_main) {
    // Without Nunito installed, a sans-serif face of the system: left to itself, Qt's font
    // matching picks a serif one on some platforms (the offscreen one on Windows).
    if (QFont::substitutes(kFontFamily).isEmpty()) {
        // Font substitutions belong to the whole process, so a list that is already set for this
        // family is left alone.
        QFont::insertSubstitutions(kFontFamily,
                                   {QStringLiteral("Segoe UI"), QStringLiteral("DejaVu Sans"),
                                    QStringLiteral("Liberation Sans"), QStringLiteral("Tahoma")});
    }
    // The window and everything in it follow the theme; windows of the system do not.
    AppTheme::instance().add_window(root_);

    // Title, size, maximised state (ignored where the window system refuses it).
    root_->setWindowTitle(QStringLiteral("Vostrel v") + VERSION);
    // With the maximised state set just after, this is the size the window returns to when it is
    // restored.
    root_->resize(800, 600);
    root_->setWindowState(root_->windowState() | Qt::WindowMaximized);

    // The theme value holder; the Settings page's Dark Mode switch drives it.
    // Anything but the text "dark" is the light theme.
    const Json stored_theme = settings_.get(keys::theme.key, Json(keys::theme.fallback));
    // The type check keeps a stored number or null from making get<std::string>() throw; such a
    // value goes in as an empty text. The holder must exist before setup_settings(), which hands
    // it to the page and then calls apply_theme().
    var_theme_ = new ValueHolder(
        normalize_theme(stored_theme.is_string()
                            ? QString::fromStdString(stored_theme.get<std::string>())
                            : QString()),
        this);

    auto* central = new QWidget(root_);
    central->setObjectName(QStringLiteral("central"));
    // build_header() and build_tabs() cast this layout back to QVBoxLayout with static_cast, so
    // its type must not change without them.
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    root_->setCentralWidget(central);

    // Both calls append to the central layout, so their order puts the header above the tabs.
    build_header();
    build_tabs();

    // The order matters: the Dashboard connects to theme_changed here, before setup_settings()
    // ends with the first apply_theme(), and setup_logging() later writes into the Dashboard's
    // text field.
    setup_dashboard();
    setup_reports();
    setup_atlas();
    setup_settings();
    setup_updater();
    // From here on log lines reach the Activity Log.
    setup_logging();
    // Installed after the pages are built, so the filter sees none of the root window's events
    // from the building itself.
    root_->installEventFilter(this);
    connect(dashboard_page_->copy_progress(), &CopyProgressPanel::cancel_requested, this,
            [this] { cancel_card(); });
    // Every table's rows are 30 px high until the theme is next switched.
    AppTheme::instance().set_row_height(30);
    arm_startup_timers();
    warn_damaged_settings();
}

VostrelGUI::~VostrelGUI() {
    // The relay goes first: the watcher's threads may still report while they wind down, and their
    // posts must no longer reach a window that is being destroyed. The wait below is limited to
    // five seconds.
    relay_.detach();
    // In the program the process ends before this runs; tests let their watchers finish.
    watcher_.stop();
    watcher_.wait_idle(std::chrono::seconds(5));
}

// Lays the header out as a grid of two rows and three columns: the logo and the update link span
// both rows at the sides, with the title above the subtitle between them.
void VostrelGUI::build_header() {
    auto* central = root_->centralWidget();
    header_frame_ = new QWidget(central);
    header_frame_->setObjectName(QStringLiteral("header_frame_"));
    auto* grid = new QGridLayout(header_frame_);
    grid->setContentsMargins(10, 10, 10, 5);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(0);
    // The middle column takes the spare width, which pushes the update link to the right edge.
    grid->setColumnStretch(1, 1);

    logo_label_ = new QLabel(header_frame_);
    logo_label_->setObjectName(QStringLiteral("logo_label_"));
    logo_label_->setContentsMargins(5, 5, 15, 5);
    grid->addWidget(logo_label_, 0, 0, 2, 1, Qt::AlignLeft | Qt::AlignVCenter);

    lbl_title_ = new QLabel(QStringLiteral("Vostrel"), header_frame_);
    lbl_title_->setObjectName(QStringLiteral("lbl_title_"));
    lbl_title_->setFont(theme_font(22, true));
    lbl_title_->setContentsMargins(0, 5, 0, 2);
    // The title sits at the bottom of its row and the subtitle at the top of the next, so the two
    // lines stay together when a tall logo stretches the rows.
    grid->addWidget(lbl_title_, 0, 1, Qt::AlignLeft | Qt::AlignBottom);

    lbl_subtitle_ =
        new QLabel(QStringLiteral("Professional Media Ingest | v") + VERSION, header_frame_);
    lbl_subtitle_->setObjectName(QStringLiteral("lbl_subtitle_"));
    lbl_subtitle_->setFont(theme_font(12));
    lbl_subtitle_->setContentsMargins(0, 2, 0, 5);
    grid->addWidget(lbl_subtitle_, 1, 1, Qt::AlignLeft | Qt::AlignTop);

    // Starts with an empty text; its colours come from apply_theme(), which sets them again at
    // each theme change.
    auto* link = new ClickableLabel(QString(), header_frame_);
    link->setObjectName(QStringLiteral("lbl_update_link_"));
    link->setFont(theme_font(11, true));
    link->setContentsMargins(15, 0, 15, 0);
    connect(link, &ClickableLabel::clicked, this, [this] { open_update_page(); });
    lbl_update_link_ = link;
    grid->addWidget(lbl_update_link_, 0, 2, 2, 1, Qt::AlignRight | Qt::AlignVCenter);

    static_cast<QVBoxLayout*>(central->layout())->addWidget(header_frame_);
}

void VostrelGUI::build_tabs() {
    auto* central = root_->centralWidget();
    auto* holder = new QWidget(central);
    auto* holder_layout = new QVBoxLayout(holder);
    holder_layout->setContentsMargins(5, 5, 5, 5);
    notebook_ = new QTabWidget(holder);
    notebook_->setObjectName(QStringLiteral("notebook_"));
    // Document mode drops the frame around the pages, and the next call drops the line under the
    // tabs.
    notebook_->setDocumentMode(true);
    notebook_->tabBar()->setDrawBase(false);
    holder_layout->addWidget(notebook_);
    // The header was added without a stretch factor, so the notebook takes the height that is
    // left.
    static_cast<QVBoxLayout*>(central->layout())->addWidget(holder, 1);

    // All four pages' widgets are made whatever the settings say: setup_atlas() fills the Atlas
    // one and the Settings page receives a pointer to it even when its tab is not shown.
    tab_dashboard_ = new QWidget(notebook_);
    tab_reports_ = new QWidget(notebook_);
    tab_atlas_ = new QWidget(notebook_);
    tab_settings_ = new QWidget(notebook_);
    tab_dashboard_->setObjectName(QStringLiteral("tab_dashboard"));
    tab_reports_->setObjectName(QStringLiteral("tab_reports"));
    tab_atlas_->setObjectName(QStringLiteral("tab_atlas"));
    tab_settings_->setObjectName(QStringLiteral("tab_settings"));

    notebook_->addTab(tab_dashboard_, QStringLiteral("Dashboard"));
    notebook_->addTab(tab_reports_, QStringLiteral("Reports"));
    if (settings_.get(keys::enable_atlas)) {
        notebook_->addTab(tab_atlas_, QStringLiteral("Atlas"));
    } else {
        // The widget is still a child of the notebook, so unless hidden it would appear as a stray
        // area on top of it.
        tab_atlas_->hide();  // kept for a later return of the tab
    }
    notebook_->addTab(tab_settings_, QStringLiteral("Settings"));
}

// Arms up to three independent one-time actions. With no cameras stored and both switches on, the
// add dialog comes at 500 ms, monitoring at 1000 ms and the update check at 2000 ms. The hooks can
// replace the timer as well as each action.
void VostrelGUI::arm_startup_timers() {
    auto arm = [this](int delay_ms, std::function<void()> action) {
        if (hooks_.start_timer) {
            hooks_.start_timer(delay_ms, std::move(action));
        } else {
            // Passing this as context drops the action if the window object is destroyed before
            // the delay ends.
            QTimer::singleShot(delay_ms, this, std::move(action));
        }
    };
    const Json drives = settings_.get(keys::target_drives);
    if (drives.empty()) {
        arm(500, [this] {
            if (hooks_.open_drive_dialog) {
                hooks_.open_drive_dialog();
            } else {
                add_drive();
            }
        });
    }
    if (settings_.get(keys::run_on_startup)) {
        arm(1000, [this] {
            if (hooks_.start_monitoring) {
                hooks_.start_monitoring();
            } else {
                toggle_monitoring();
            }
        });
    }
    if (settings_.get(keys::auto_update_check)) {
        arm(2000, [this] {
            if (hooks_.check_for_updates) {
                hooks_.check_for_updates();
            } else {
                // Detached: the check never keeps the process alive.
                std::thread([this] { check_for_updates(true); }).detach();
            }
        });
    }
}

// ---- pages ----

void VostrelGUI::setup_dashboard() {
    dashboard_page_ = fill_tab(tab_dashboard_, new DashboardPage(tab_dashboard_));
    connect(dashboard_page_, &DashboardPage::start_stop_clicked, this,
            [this] { toggle_monitoring(); });
    connect(this, &VostrelGUI::theme_changed, dashboard_page_, &DashboardPage::apply_theme);
}

void VostrelGUI::setup_reports() {
    ReportsPageHost host;
    host.settings = &settings_;
    host.window = root_;
    reports_page_ = fill_tab(tab_reports_, new ReportsPage(std::move(host), tab_reports_));
}

// Does nothing until setup_reports() has made the page; open_report_dir() and load_atlas_markers()
// guard their pages in the same way.
void VostrelGUI::refresh_reports() {
    if (reports_page_ != nullptr) {
        reports_page_->refresh_reports();
    }
}

void VostrelGUI::open_report_dir() {
    if (reports_page_ != nullptr) {
        reports_page_->open_report_dir();
    }
}

void VostrelGUI::setup_atlas() {
    // The page arms its own 2000 ms scan timer when a card is registered.
    atlas_page_ = fill_tab(tab_atlas_, new AtlasPage(tab_atlas_, settings_));
}

void VostrelGUI::load_atlas_markers() {
    if (atlas_page_ != nullptr) {
        atlas_page_->load_atlas_markers();
    }
}

void VostrelGUI::setup_settings() {
    SettingsPageHost host;
    host.settings = &settings_;
    host.window = root_;
    host.notebook = notebook_;
    host.tab_settings = tab_settings_;
    host.tab_atlas = tab_atlas_;
    host.version = VERSION;
    // The page gets the same holder, not a copy of its value, so what the Dark Mode switch sets is
    // what apply_theme() reads when the page calls it back.
    host.var_theme = var_theme_;
    host.apply_theme = [this] { apply_theme(); };
    host.open_report_dir = [this] { open_report_dir(); };
    // A check asked for by the user passes false; the one armed at startup passes true.
    host.check_for_updates = [this] { check_for_updates(false); };
#ifdef VOSTREL_LAUNCHER_STARTUP
    host.packaged = false;
#else
    host.packaged = true;
#endif
    host.executable =
        platform::path_from_utf8(QCoreApplication::applicationFilePath().toStdString());
    host.application_folder = platform::application_folder();

    settings_page_ = fill_tab(
        tab_settings_, new SettingsPage(std::move(host), DialogHooks::standard(), tab_settings_));
    // Connected before the call below, so that the page receives the first theme_changed as well.
    connect(this, &VostrelGUI::theme_changed, settings_page_, &SettingsPage::apply_theme);
    // The page ends by colouring the whole window.
    apply_theme();
}

void VostrelGUI::setup_logging() {
    text_handler_ = new TextHandler(txt_log(), this);
    connect(dashboard_page_, &DashboardPage::problems_only_changed, text_handler_,
            &TextHandler::set_problems_only);
    auto colour = [this](const QString& theme) {
        const ThemePalette& pal = theme_palette(theme);
        text_handler_->set_level_colors(parse_color(pal.log_warning), parse_color(pal.log_error));
    };
    connect(this, &VostrelGUI::theme_changed, text_handler_, colour);
    // The first theme_changed was sent during setup_settings(), before this handler existed, so
    // the colours are set once by hand.
    colour(AppTheme::instance().current());
}

void VostrelGUI::add_drive() {
    settings_page_->add_drive();
}

// This accessor and the ones after it return widgets that the pages own. They use the page pointer
// unchecked, so they may be called only after that page's setup.
QPushButton* VostrelGUI::btn_start() const {
    return dashboard_page_->btn_start();
}

QLabel* VostrelGUI::lbl_status() const {
    return dashboard_page_->lbl_status();
}

RoundedText* VostrelGUI::txt_log() const {
    return dashboard_page_->txt_log();
}

QTreeWidget* VostrelGUI::tree() const {
    return settings_page_->tree();
}

// ---- theme ----

void VostrelGUI::apply_theme() {
    // This also runs during construction, so the normalised theme is written back at each start:
    // an unknown stored text such as "blue" is replaced by the light theme's name.
    const QString theme = normalize_theme(var_theme_->get().toString());
    const ThemePalette& pal = theme_palette(theme);
    // AppTheme has to switch before the signal and the logo, since update_header_logo() asks it
    // for the current theme.
    AppTheme::instance().apply(theme);
    lbl_update_link_->setStyleSheet(
        QStringLiteral("color: %1; background-color: %2;")
            .arg(parse_color(pal.update_link_fg).name(), parse_color(pal.update_link_bg).name()));
    emit theme_changed(theme);
    // The choice is stored at once; the store logs its own failures.
    settings_.set(keys::theme, theme.toStdString());
    update_header_logo();
}

void VostrelGUI::update_header_logo() {
    if (logo_label_ == nullptr) {
        return;
    }
    const QString assets = hooks_.assets_dir.isEmpty()
                               ? QString::fromStdString(platform::resource_path("assets").string())
                               : hooks_.assets_dir;
    QString error;
    const QImage image = load_header_logo(AppTheme::instance().current(), assets, &error);
    if (!error.isEmpty()) {
        log::error("Failed to load header logo: " + log::escape(error.toStdString()));
        logo_label_->clear();
        return;
    }
    // A null image without an error text means there is no logo to show: the label is emptied and
    // nothing is logged.
    if (image.isNull()) {
        logo_label_->clear();
        return;
    }
    logo_label_->setPixmap(QPixmap::fromImage(image));
}

// ---- monitoring ----

void VostrelGUI::toggle_monitoring() {
    if (!is_running_) {
        start_monitoring();
    } else {
        stop_monitoring();
    }
}

void VostrelGUI::start_monitoring() {
    is_running_ = true;
    finishing_ = false;
    dashboard_page_->show_monitoring_state(true);
    // The callbacks hold the relay's poster, and use the window only in posted work: a
    // watcher that outlives the window posts into nothing.
    WatcherCallbacks callbacks;
    // Taken once here and copied into each callback, so the watcher's threads need not touch
    // relay_, which is a member of the window.
    const PostToWindow post = relay_.poster();
    callbacks.on_drive_detected = [post, gui = this] { post([gui] { gui->focus_window(); }); };
    callbacks.status_callback = [post, gui = this](const std::string& label,
                                                   const std::string& status,
                                                   std::optional<std::int64_t> files,
                                                   std::optional<std::string> verification) {
        post_status(post, gui, label, status, files, std::move(verification));
    };
    callbacks.progress = [post, gui = this](const engine::CopyProgress& progress) {
        // The progress is captured by value, because the reference is good only during the
        // callback and the posted work runs later.
        post([gui, progress] { gui->dashboard_page_->copy_progress()->show_progress(progress); });
    };
    callbacks.card_done = [post, gui = this](const engine::CardSummary& summary) {
        // Summaries are kept by label, so a later copy of the same card replaces the earlier one.
        post([gui, summary] { gui->summaries_[QString::fromStdString(summary.label)] = summary; });
    };
    log::info("Starting monitoring service...");
    stop_event_ = watcher_.start(std::move(callbacks));
}

void VostrelGUI::post_status(const PostToWindow& post, VostrelGUI* gui, const std::string& label,
                             const std::string& status, std::optional<std::int64_t> files_imported,
                             std::optional<std::string> verification) {
    // Everything is captured by value, since the caller's strings may be gone when this runs. An
    // absent count or verification stays absent, which tells _apply_drive_status() to keep the
    // stored one.
    post([gui, label, status, files_imported, verification] {
        std::optional<QString> text;
        if (verification) {
            text = QString::fromStdString(*verification);
        }
        gui->_apply_drive_status(QString::fromStdString(label), QString::fromStdString(status),
                                 files_imported, text);
    });
}

void VostrelGUI::update_drive_status_threadsafe(const std::string& label, const std::string& status,
                                                std::optional<std::int64_t> files_imported,
                                                std::optional<std::string> verification) {
    // Unlike the watcher's callbacks, which hold their own poster, this fetches it from the
    // window, so the window must still exist when this is called.
    post_status(relay_.poster(), this, label, status, files_imported, std::move(verification));
}

void VostrelGUI::focus_window_threadsafe() {
    relay_.poster()([gui = this] { gui->focus_window(); });
}

// Updates the card's row for any status but writes to the store only for "Completed"; otherwise
// the entry is changed in a local copy. For an unknown card, "Copying" shows Never, Copying, 0 and
// - with the yellow tag, and nothing is saved.
void VostrelGUI::_apply_drive_status(const QString& label, const QString& status,
                                     std::optional<std::int64_t> files_imported,
                                     std::optional<QString> verification) {
    // The card's entry, or the default one.
    Json metadata = settings_.get(keys::drive_metadata);
    // A stored value of the wrong type is treated as empty, because indexing it by label would
    // fail.
    if (!metadata.is_object()) {
        metadata = Json::object();
    }
    const std::string key = label.toStdString();
    if (!metadata.contains(key) || !metadata[key].is_object()) {
        metadata[key] = default_metadata_entry();
    }
    // A reference into metadata, so the changes made to entry below are part of what is stored.
    Json& entry = metadata[key];

    // Tag and extra work.
    QString tag = QStringLiteral("gray");
    if (status == QLatin1String("Connected") || status == QLatin1String("Copying")) {
        tag = QStringLiteral("yellow");
    } else if (status == QLatin1String("Error")) {
        tag = QStringLiteral("red");
        show_card_error(label);
    } else if (status == QLatin1String("Completed")) {
        entry["last_synced"] = now_minutes().toStdString();
        // A missing count keeps the old one: with 120 stored and no count given, the row still
        // shows 120. An absent or empty verification is handled alike.
        if (files_imported) {
            entry["files"] = *files_imported;
        }
        if (verification && !verification->isEmpty()) {
            entry["verification"] = verification->toStdString();
        }
        settings_.set(keys::drive_metadata, metadata);
        tag = finish_card(label, files_imported, verification);
        if (settings_.get(keys::auto_scan_atlas)) {
            load_atlas_markers();
        }
        refresh_reports();  // the card's reports are written
    }
    track_card(label, status);

    // The card's row, if the table has one.
    if (settings_page_ != nullptr) {
        // The values follow the order show_card_status() expects: last synced, status, files,
        // verification. The fallbacks cover a stored entry that lacks a key. The result is
        // ignored, since a card without a row is no error here.
        settings_page_->show_card_status(label,
                                         {json_text(entry.value("last_synced", Json("Never"))),
                                          status, json_text(entry.value("files", Json(0))),
                                          json_text(entry.value("verification", Json("-")))},
                                         tag);
    }
}

void VostrelGUI::focus_window() {
    if (notebook_ != nullptr && tab_dashboard_ != nullptr) {
        notebook_->setCurrentWidget(tab_dashboard_);
    }
    if (root_->windowState() & Qt::WindowMinimized) {
        // Only the minimised bit is cleared, so a window that was maximised before comes back
        // maximised.
        root_->setWindowState((root_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
        root_->show();
    }
    // Windows can refuse the foreground to a program that does not already have it, so its own
    // call is made in addition to Qt's raise and activate.
    if (platform::host_os() == platform::Os::windows) {
        platform::win32_api()->bring_to_front(static_cast<std::uintptr_t>(root_->winId()));
    }
    root_->raise();
    root_->activateWindow();
    root_->setFocus(Qt::OtherFocusReason);
}

void VostrelGUI::play_completion_sound() {
    // The setting is tested before the hook, so switching sounds off silences a replaced chime
    // too.
    if (!settings_.get(keys::sound_notifications)) {
        return;
    }
    if (hooks_.play_chime) {
        hooks_.play_chime();
        return;
    }
    platform::play_system_chime();
}

}  // namespace vostrel::app
