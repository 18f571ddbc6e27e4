// Saves a PNG of every page of the main window, in both themes, for review:
//   vostrel-screens OUTPUT_FOLDER [WORK_FOLDER]
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise. The window works on
// a settings file of its own in a temporary folder, never the program's real one; with
// WORK_FOLDER, there instead, kept afterwards with the reports and the Atlas's caches, and a
// report of a card with a non-Latin label is the one previewed.
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/atlas/atlas_page.h"
#include "app/atlas/map_view.h"
#include "app/dashboard/dashboard_page.h"
#include "app/reports/reports_page.h"
#include "app/settings/drive_entry_dialog.h"
#include "app/settings/extension_manager_dialog.h"
#include "app/settings/settings_page.h"
#include "app/shell/main_window.h"
#include "app/theme/theme.h"
#include "app/update/download_dialog.h"
#include "app/update/updater.h"
#include "app/widgets/copy_progress.h"
#include "app/widgets/rounded_field.h"
#include "app/widgets/toggle_switch.h"
#include "app/widgets/tool_tip.h"
#include "app/widgets/value_holder.h"
#include "engine/atlas/coordinate_cache.h"
#include "engine/settings_manager.h"
#include "engine/transfer_report.h"
#include "platform/durable_file.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "tools/local_tile_server.h"

namespace {

using namespace vostrel;

void settle(int ms = 150) {
    QTest::qWait(ms);
    QApplication::processEvents();
}

bool save(QWidget* widget, const QString& path) {
    const bool ok = widget->grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.toLocal8Bit().constData());
    return ok;
}

// Saves the modal window that open() shows, then closes it.
bool save_modal(const std::function<void()>& open, const QString& path) {
    bool ok = false;
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [&ok, poll, path] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) {
            return;
        }
        poll->stop();
        settle(400);  // a folder chooser lists its folders from a thread of its own
        ok = save(dialog, path);
        dialog->reject();
    });
    poll->start(20);
    open();
    delete poll;
    return ok;
}

// The Preferences row: three switches and two boxes. Returns the switch the tooltip is for.
app::ToggleButton* build_gallery_switches(QWidget* sheet, QVBoxLayout* layout,
                                          const app::ThemePalette& pal, app::ValueHolder* dark,
                                          app::ValueHolder* on, app::ValueHolder* off) {
    auto* prefs = new QGroupBox(QStringLiteral("Preferences"), sheet);
    auto* row = new QHBoxLayout(prefs);
    auto* t1 = new app::ToggleButton(prefs, "Dark Mode", dark, {}, QStringLiteral("dark"),
                                     QStringLiteral("light"));
    auto* t2 = new app::ToggleButton(prefs, "Sound Effects", on);
    auto* t3 = new app::ToggleButton(prefs, "Sort into Photos/Videos Folders", off);
    for (auto* t : {t1, t2, t3}) {
        t->set_bg(pal.toggle_bg);
        row->addWidget(t);
    }
    auto* ticked = new QCheckBox(QStringLiteral("Scan for Atlas"), prefs);
    ticked->setChecked(true);
    row->addWidget(ticked);
    row->addWidget(new QCheckBox(QStringLiteral("Not ticked"), prefs));
    row->addStretch(1);
    layout->addWidget(prefs);
    return t2;
}

// A rounded field and one button of each style.
void build_gallery_fields(QWidget* sheet, QVBoxLayout* layout, const app::ThemePalette& pal) {
    auto* fields = new QHBoxLayout;
    auto* entry = new app::RoundedEntry(sheet);
    entry->setFixedHeight(36);
    entry->entry->setText(QStringLiteral("SD_CARD01"));
    entry->set_colors(pal.background, pal.entry_field, pal.entry_text, pal.entry_border);
    fields->addWidget(entry, 1);
    for (const QString& style :
         {app::kActionButton, app::kStopButton, app::kSaveButton, QString()}) {
        auto* button =
            new QPushButton(style.isEmpty() ? QStringLiteral("Browse...") : style, sheet);
        app::set_button_style(button, style);
        fields->addWidget(button);
    }
    layout->addLayout(fields);
}

// The cards table with a row of each status colour.
void build_gallery_table(QWidget* sheet, QVBoxLayout* layout) {
    auto* tree = new QTreeWidget(sheet);
    tree->setHeaderLabels({"Drive Name", "Destination Folders", "Atlas", "Last Synced", "Status",
                           "Files Imported", "Verification"});
    tree->setRootIsDecorated(false);
    const char* rows[][3] = {{"SD_CARD01", "Completed", "green"},
                             {"CARD_B", "Copying", "yellow"},
                             {"CFEXPRESS", "Error", "red"},
                             {"DRONE", "Idle", "gray"}};
    for (const auto& r : rows) {
        auto* item =
            new QTreeWidgetItem(tree, QStringList{r[0], "/photos/Camera1, /backup/Camera1", "✔",
                                                  "2024-03-07 14:05", r[1], "12", "PASSED"});
        app::set_row_tag(item, r[2]);
    }
    tree->header()->resizeSection(1, 260);
    layout->addWidget(tree, 1);
}

// A tooltip of anchor, drawn onto the shot's upper right corner.
void draw_gallery_tooltip(QPixmap& shot, QWidget* anchor, const app::ThemePalette& pal) {
    app::ToolTip tip(anchor,
                     QStringLiteral("Plays a professional chime when a transfer completes "
                                    "and the drive is safely ejected."),
                     pal.tooltip_theme);
    tip.showtip();
    settle();
    if (tip.tipwindow() != nullptr) {
        QPainter painter(&shot);
        const QPixmap tip_shot = tip.tipwindow()->grab();
        painter.drawPixmap(shot.width() - tip_shot.width() - 20, 20, tip_shot);
    }
}

// The custom widgets and styled stock widgets of one theme on one sheet.
bool save_gallery(const QString& theme, const QString& path) {
    const app::ThemePalette& pal = app::theme_palette(theme);
    QDialog sheet;
    app::AppTheme::instance().add_window(&sheet, theme);
    sheet.resize(1150, 560);
    auto* layout = new QVBoxLayout(&sheet);

    app::ValueHolder on(true), off(false), dark(theme);
    QWidget* tip_anchor = build_gallery_switches(&sheet, layout, pal, &dark, &on, &off);
    build_gallery_fields(&sheet, layout, pal);
    build_gallery_table(&sheet, layout);

    sheet.show();
    settle();
    QPixmap shot = sheet.grab();
    draw_gallery_tooltip(shot, tip_anchor, pal);
    const bool ok = shot.save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.toLocal8Bit().constData());
    return ok;
}

// A coordinate cache of photos in and around three cities, for the Atlas.
void write_atlas_cache(const std::filesystem::path& report_folder) {
    std::filesystem::create_directories(report_folder);
    struct Place {
        const char* name;
        double lat;
        double lon;
        int photos;
    };
    const Place places[] = {{"prague", 50.0875, 14.4213, 14}, {"karlstejn", 49.9394, 14.1883, 1},
                            {"kutna", 49.9484, 15.2682, 3},   {"vienna", 48.2082, 16.3738, 9},
                            {"dresden", 51.0504, 13.7373, 1}, {"brno", 49.1951, 16.6068, 2}};
    engine::Json cache = engine::Json::object();
    for (const Place& p : places) {
        for (int i = 0; i < p.photos; ++i) {
            const std::string name = "/media/photos/Camera1/2024/" + std::string(p.name) + "_" +
                                     std::to_string(i) + ".jpg";
            cache[name] = {{"lat", p.lat + (i % 4) * 0.0004}, {"lon", p.lon + (i % 3) * 0.002}};
        }
    }
    platform::write_file_replacing(report_folder / engine::atlas::kCoordinateCacheName,
                                   cache.dump());
}

// Waits until the map has every tile it asked for.
void settle_map(app::MapView* map) {
    for (int i = 0; i < 100 && (map->requests_in_flight() > 0 || map->requests_waiting() > 0);
         ++i) {
        settle(50);
    }
    settle();
}

// The Atlas with a pin's file list open, then offline with its notice.
bool save_atlas_states(app::VostrelGUI& gui, QMainWindow& root, const QString& theme,
                       const QString& suffix, const QDir& out) {
    if (gui.tab_atlas() == nullptr) {
        return true;
    }
    gui.notebook()->setCurrentWidget(gui.tab_atlas());
    app::MapView* map = gui.atlas_page()->map_widget;
    settle_map(map);
    bool ok = true;
    const auto groups = map->marker_groups();
    if (!groups.empty()) {
        const auto& g = groups.front();
        if (g.members.size() > 1) {
            map->click_at(g.at);  // a badge: zoom to fit its photos
            settle_map(map);
        }
        ok &= save(&root,
                   out.filePath(QStringLiteral("atlas_cluster_zoom%1_%2.png").arg(suffix, theme)));
        gui.atlas_page()->show_marker_files({0});
        settle();
        if (QDialog* list = gui.atlas_page()->files_dialog) {
            ok &=
                save(list, out.filePath(QStringLiteral("atlas_files%1_%2.png").arg(suffix, theme)));
            list->close();
        }
    }
    const QString server = map->tile_server();
    map->set_tile_server(QStringLiteral("https://127.0.0.1:1") + app::kRoadTilePath,
                         app::kAtlasMaxZoom);
    map->set_zoom(map->zoom() + 1);  // tiles not stored yet
    settle_map(map);
    settle(300);
    ok &= save(&root, out.filePath(QStringLiteral("atlas_offline%1_%2.png").arg(suffix, theme)));
    map->set_tile_server(server, app::kAtlasMaxZoom);
    gui.atlas_page()->fit_all_photos();
    settle_map(map);
    return ok;
}

// The download dialog part-way through a download; no thread is started.
bool save_download_dialog(QWidget* parent, const QString& theme, const QString& path) {
    app::DownloadRequest request;
    request.download_url = QStringLiteral("https://updates.example/Vostrel_Setup.exe");
    app::DownloadDialogHost host;
    host.post = [](std::function<void()>) {};
    host.start_thread = [](std::function<void()>) {};
    app::UpdateDownloadDialog dialog(parent, theme, request, host);
    dialog.lbl_status->setText(app::download_status(12 * 1048576 + 5, 28 * 1048576));
    dialog.progress->setValue(42);
    settle();
    return save(&dialog, path);
}

// A settings store in the work folder: two cards, and three reports written by the engine in
// a long folder as on a real disk (with a fourth, of a non-Latin card, in a folder of the
// caller's).
void seed_settings(engine::SettingsManager& settings, const QString& work, bool own_work) {
    settings.set("target_drives", engine::Json{{"SD_CARD01", {"/media/photos/Camera1"}},
                                               {"CARD_B", {"/media/photos/Camera2"}}});
    settings.set("auto_update_check", false);
    settings.set("report_directory", QDir(work)
                                         .filePath("Users/photographer/Pictures/Client Work/2024/"
                                                   "Vostrel Transfer Reports")
                                         .toStdString());
    engine::ReportInput report;
    report.destination_base = "/media/photos/Camera1";
    report.duration = 125.7;
    report.stats.files_copied = 12;
    report.stats.bytes_copied = 1572864u * 40;
    report.stats.files_skipped = 3;
    report.stats.bytes_saved = 1572864u * 9;
    report.stats.count(engine::MediaType::Photo) = 8;
    report.stats.count(engine::MediaType::Raw) = 4;
    report.stats.gps_count = 3;
    report.verification_text = "12/12 Files Verified (SHA256)";
    std::vector<std::string> labels = {"CARD_B", "SD_CARD01", "SD_CARD01"};
    if (own_work) {
        labels.push_back("KARTA \u017D\u010F\u00E1r \u65E5\u672C");
    }
    for (const std::string& label : labels) {
        report.label = label;
        engine::write_transfer_report(settings, report, {"2024-03-07", "2024-03-07 14:05:09"});
    }
}

// Hooks that keep the window from opening dialogs of its own or reaching the network.
app::GuiHooks quiet_hooks() {
    app::GuiHooks hooks;
    hooks.open_drive_dialog = [] {};
    hooks.start_monitoring = [] {};
    hooks.check_for_updates = [] {};
    hooks.play_chime = [] {};
    hooks.configure_updater = [](app::UpdaterHost& host) {
        host.hooks.confirm = [](QWidget*, const QString&, const QString&) { return false; };
    };
    return hooks;
}

// The Atlas plotted, the newest report previewed (in a folder of the caller's, the non-Latin
// card's), lines in the Activity Log.
void fill_pages(app::VostrelGUI& gui, bool own_work) {
    {
        QSignalSpy plotted(gui.atlas_page(), &app::AtlasPage::scan_finished);
        gui.load_atlas_markers();
        plotted.wait(10000);
    }
    if (gui.reports_page() != nullptr &&
        gui.reports_page()->tree_reports->topLevelItemCount() > 0) {
        auto* tree = gui.reports_page()->tree_reports;
        QTreeWidgetItem* row = tree->topLevelItem(0);
        for (int i = 0; own_work && i < tree->topLevelItemCount(); ++i) {
            if (tree->topLevelItem(i)->text(1).startsWith(QStringLiteral("KARTA"))) {
                row = tree->topLevelItem(i);
            }
        }
        tree->setCurrentItem(row);
        settle();
        int drawn = 0;
        for (const QImage& image : gui.reports_page()->report_images) {
            drawn += image.isNull() ? 0 : 1;
        }
        const QString file_name = row->text(3);  // the Filename column
        std::printf("preview: %s, %d page(s) drawn\n", file_name.toUtf8().constData(), drawn);
    }
    log::info("Starting monitoring service...");
    log::info("Vostrel started. Waiting for drives...");
    log::info("Monitoring for labels: ['SD_CARD01', 'CARD_B']");
    log::info("Drive detected: /media/SD_CARD01 [SD_CARD01]");
    log::info("Copied 12 files to /media/photos/Camera1/2024/3.7.2024");
    log::info("Auto-Eject is enabled. Attempting to eject SD_CARD01...");
    log::error("Failed to copy /media/CARD_B/DCIM/IMG_0042.JPG: No space left on device");
    log::warning("Not ejecting CARD_B: 3 files are not backed up.");
    settle(300);
}

// As the user switches: the Dark Mode switch then shows the theme on screen.
void switch_theme(app::VostrelGUI& gui, const QString& theme) {
    if (gui.var_theme()->get().toString() != theme && !gui.settings_page()->toggles().empty()) {
        gui.settings_page()->toggles().front()->switch_widget()->toggle();
    } else {
        gui.var_theme()->set(theme);
        gui.apply_theme();
    }
    settle();
}

// At scale 2 (QT_SCALE_FACTOR=2) the shots stand for a 1600 x 1000 screen's 800 x 500.
bool scaled() {
    return qApp->devicePixelRatio() > 1.5;
}

// Every page at the working size, the window's own smallest size and a large screen's
// maximised size (at scale 2 at 800 x 500); the Atlas in both of its map styles.
bool shoot_pages(QMainWindow& root, app::VostrelGUI& gui, const QDir& out, const QString& theme) {
    bool ok = true;
    const std::vector<std::pair<QSize, QString>> sizes =
        scaled() ? std::vector<std::pair<QSize, QString>>{{QSize(800, 500), "_scale2"}}
                 : std::vector<std::pair<QSize, QString>>{{QSize(1280, 800), ""},
                                                          {QSize(800, 600), "_800x600"},
                                                          {QSize(1600, 1000), "_1600x1000"}};
    for (const auto& [size, suffix] : sizes) {
        root.resize(size);
        for (int i = 0; i < gui.notebook()->count(); ++i) {
            gui.notebook()->setCurrentIndex(i);
            settle();
            const QString name = gui.notebook()->tabText(i).toLower();
            const auto shot = [&](const QString& page) {
                return out.filePath(QStringLiteral("%1%2_%3.png").arg(page, suffix, theme));
            };
            if (gui.notebook()->currentWidget() == gui.tab_atlas()) {
                settle_map(gui.atlas_page()->map_widget);
                ok &= save(&root, shot(name));
                gui.atlas_page()->toggle_map_style();
                settle_map(gui.atlas_page()->map_widget);
                ok &= save(&root, shot(name + QStringLiteral("_satellite")));
                gui.atlas_page()->toggle_map_style();
                settle_map(gui.atlas_page()->map_widget);
                continue;
            }
            if (name == QLatin1String("reports")) {
                settle(300);  // the preview re-renders 200 ms after its first layout
            }
            ok &= save(&root, shot(name));
        }
    }
    root.resize(scaled() ? QSize(800, 500) : QSize(1280, 800));
    return ok;
}

// The drive and extension dialogs; the system's folder chooser, as the report folder's
// "Change..." opens it, with folders to list; a message box.
bool shoot_dialogs(QMainWindow& root, app::VostrelGUI& gui, engine::SettingsManager& settings,
                   const QDir& out, const QString& theme) {
    bool ok = true;
    {
        app::DriveEntryDialog drive(&root, theme, "SD_CARD01",
                                    {"/media/photos/Camera1", "/media/backup/Camera1"},
                                    {"/media/backup/Camera1"});
        drive.show();
        settle();
        const QString suffix = scaled() ? QStringLiteral("_scale2") : QString();
        ok &=
            save(&drive, out.filePath(QStringLiteral("drive_dialog%1_%2.png").arg(suffix, theme)));
        // A new card with three backup folders: one to be created, one that is a file.
        const std::string here = platform::path_to_utf8(std::filesystem::current_path());
        app::DriveEntryDialog fresh(&root, theme, {}, {}, {});
        fresh.add_destination_row(QString::fromStdString(here + "/Backups/New Card"));
        fresh.add_destination_row(QString::fromStdString(platform::path_to_utf8(settings.path())));
        fresh.show();
        settle();
        ok &= save(&fresh,
                   out.filePath(QStringLiteral("drive_dialog_rows%1_%2.png").arg(suffix, theme)));
        app::ExtensionManagerDialog extensions(&root, theme, engine::default_media_extensions());
        extensions.show();
        settle();
        ok &= save(&extensions, out.filePath(QStringLiteral("extension_dialog_%1.png").arg(theme)));
    }
    for (const char* folder : {"2023", "2024 Archive"}) {
        QDir(QString::fromStdString(settings.get("report_directory")->get<std::string>()))
            .mkpath(QString::fromLatin1(folder));
    }
    ok &= save_modal([&gui] { gui.settings_page()->btn_change_report_dir()->click(); },
                     out.filePath(QStringLiteral("folder_chooser_%1.png").arg(theme)));
    ok &= save_modal([&gui] { gui.settings_page()->save_settings(); },
                     out.filePath(QStringLiteral("message_box_%1.png").arg(theme)));
    return ok;
}

// The card's two endings, safe to format and not, at the working size and at 800 x 600.
bool shoot_card_endings(QMainWindow& root, const QDir& out, const QString& theme,
                        app::CopyProgressPanel& panel, const engine::CopyProgress& first,
                        const engine::CopyProgress& second) {
    engine::CopyProgress last = second;
    last.files_done = last.files_total;
    last.bytes_done = last.bytes_total;
    last.finished = true;
    const app::CardResult safe{"SD_CARD01", app::CardResult::Kind::BackedUp, 153, 2, 0};
    const app::CardResult unsafe{"SD_CARD01", app::CardResult::Kind::NotBackedUp, 153, 2, 40};
    bool ok = true;
    for (const QSize size : {QSize(1280, 800), QSize(800, 600)}) {
        root.resize(size);
        const QString suffix = size.width() == 800 ? QStringLiteral("_800x600") : QString();
        for (const auto& [ending, result] : {std::pair{"safe", safe}, {"do_not_format", unsafe}}) {
            panel.show_progress(first);
            panel.show_progress(result.not_backed_up == 0 ? last : second);
            panel.show_card_result(result);
            settle();
            ok &= save(&root, out.filePath(QStringLiteral("dashboard_%1%2_%3.png")
                                               .arg(QLatin1String(ending), suffix, theme)));
        }
    }
    root.resize(1280, 800);
    return ok;
}

// The Dashboard while monitoring, and with a card at work on its second destination of two.
bool shoot_monitoring(QMainWindow& root, app::VostrelGUI& gui, const QDir& out,
                      const QString& theme) {
    bool ok = true;
    gui.notebook()->setCurrentIndex(0);
    gui.toggle_monitoring();
    settle();
    ok &= save(&root, out.filePath(QStringLiteral("dashboard_monitoring_%1.png").arg(theme)));
    engine::CopyProgress p;
    p.label = "SD_CARD01";
    p.destination = "/media/backup/Camera1";
    p.files_done = 36;
    p.files_total = 153;
    p.bytes_done = 4'100'000'000;
    p.bytes_total = 12'000'000'000;
    p.rate = 212e6;
    p.destination_index = 2;
    p.destination_count = 2;
    // The first destination finished before it.
    engine::CopyProgress first = p;
    first.destination = "/media/photos/Camera1";
    first.destination_index = 1;
    first.files_done = first.files_total;
    first.bytes_done = first.bytes_total;
    first.finished = true;
    app::CopyProgressPanel* panel = gui.dashboard_page()->copy_progress();
    panel->show_progress(first);
    panel->show_progress(p);
    settle();
    ok &= save(&root, out.filePath(QStringLiteral("dashboard_copying_%1.png").arg(theme)));
    ok &= shoot_card_endings(root, out, theme, *panel, first, p);
    panel->hide();
    gui.toggle_monitoring();
    settle();
    return ok;
}

// An announced update: the status line and the header link, in both themes.
bool shoot_update_available(QMainWindow& root, app::VostrelGUI& gui, const QDir& out) {
    bool ok = true;
    gui.updater()->_show_update_available(QStringLiteral("1.4.0"), QStringLiteral("https://x/"),
                                          QStringLiteral("https://x/Vostrel_Setup.exe"));
    gui.notebook()->setCurrentWidget(gui.tab_settings());
    for (const char* theme_name : {"dark", "light"}) {
        const auto& toggles = gui.settings_page()->toggles();
        if (gui.var_theme()->get().toString() != QLatin1String(theme_name) && !toggles.empty()) {
            toggles.front()->switch_widget()->toggle();
        }
        settle();
        ok &= save(&root, out.filePath(QStringLiteral("settings_update_available_%1.png")
                                           .arg(QString::fromLatin1(theme_name))));
    }
    return ok;
}

// Every page, dialog, Atlas state, Dashboard state, the gallery and the download dialog in
// both themes, then the announced update.
bool shoot_every_theme(QMainWindow& root, app::VostrelGUI& gui, engine::SettingsManager& settings,
                       const QDir& out) {
    bool ok = true;
    for (const char* theme_name : {"dark", "light"}) {
        const QString theme = QString::fromLatin1(theme_name);
        switch_theme(gui, theme);
        ok &= shoot_pages(root, gui, out, theme);
        ok &= shoot_dialogs(root, gui, settings, out, theme);
        ok &= save_atlas_states(gui, root, theme, scaled() ? QStringLiteral("_scale2") : QString(),
                                out);
        ok &= shoot_monitoring(root, gui, out, theme);
        ok &= save_gallery(theme, out.filePath(QStringLiteral("widgets_%1.png").arg(theme)));
        ok &= save_download_dialog(
            &root, theme, out.filePath(QStringLiteral("download_dialog_%1.png").arg(theme)));
    }
    ok &= shoot_update_available(root, gui, out);
    return ok;
}

// WORK_FOLDER when given, else the temporary folder; empty, with the reason told, when it
// cannot be made.
QString work_folder(const QTemporaryDir& temp) {
    const QStringList args = QCoreApplication::arguments();
    const QString work = args.size() > 2 ? QDir(args.at(2)).absolutePath() : temp.path();
    if (!QDir().mkpath(work)) {
        std::fprintf(stderr, "cannot create %s\n", work.toUtf8().constData());
        return {};
    }
    return work;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: vostrel-screens OUTPUT_FOLDER [WORK_FOLDER]\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    // Qt's own list: on Windows from the wide command line, whole for any folder name.
    const QString out_folder = QCoreApplication::arguments().value(1);
    const QDir out(out_folder);
    if (!QDir().mkpath(out.path())) {
        std::fprintf(stderr, "cannot create %s\n", out_folder.toUtf8().constData());
        return 1;
    }

    QTemporaryDir temp;
    const bool own_work = QCoreApplication::arguments().size() > 2;
    const QString work = work_folder(temp);
    if (work.isEmpty()) {
        return 1;
    }
    engine::SettingsManager settings(
        platform::path_from_utf8(QDir(work).filePath("settings.json").toStdString()));
    seed_settings(settings, work, own_work);
    // The Atlas draws on tiles of a server of our own on the loopback address.
    tools::LocalTileServer tile_server;
    if (!tile_server.start()) {
        std::fprintf(stderr, "cannot start the local tile server\n");
        return 1;
    }
    settings.set("tile_server", tile_server.host().toStdString());
    // The photo positions sit in the report folder, as the Atlas looks for them.
    write_atlas_cache(engine::resolve_report_directory(settings));

    QMainWindow root;
    app::VostrelGUI gui(&root, settings, quiet_hooks());
    root.setWindowState(Qt::WindowNoState);
    root.resize(1280, 800);
    gui.atlas_page()->map_widget->add_trusted_certificates({tile_server.certificate()});
    root.show();
    settle();
    fill_pages(gui, own_work);

    const bool ok = shoot_every_theme(root, gui, settings, out);
    std::fflush(stdout);
    // The window's watcher threads may still be finishing; leave without destructors.
    std::_Exit(ok ? 0 : 1);
}
