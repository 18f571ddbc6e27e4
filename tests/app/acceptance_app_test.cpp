// Acceptance checks of the desktop side: the review screens tool and the completion chime.
#include <QColor>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <QGridLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/shell/main_window.h"
#include "app/widgets/rounded_field.h"
#include "app/widgets/value_holder.h"
#include "engine/settings_manager.h"
#include "platform/host_seam.h"
#include "platform/log.h"
#include "platform/sound.h"

namespace vlog = vostrel::log;
using vostrel::platform::chime_command;
using vostrel::platform::Os;
using vostrel::platform::play_system_chime;

namespace {

// Distinct colours in a coarse grid over the image: a blank or single-colour capture has 1.
int colour_count(const QImage& image) {
    QSet<QRgb> colours;
    // Every seventh pixel each way is enough to tell a real page from a blank one: a 400 by 150
    // image gives 58 * 22 = 1276 samples.
    for (int y = 0; y < image.height(); y += 7) {
        for (int x = 0; x < image.width(); x += 7) {
            colours.insert(image.pixel(x, y));
        }
    }
    return static_cast<int>(colours.size());
}

}  // namespace

// QTest runs each private slot as a test, in the order declared. A failed QVERIFY or QCOMPARE
// returns from its slot at once, so later lines can rely on the checks before them.
class AcceptanceAppTest : public QObject {
    Q_OBJECT

  private slots:
    void screens_tool_saves_every_page_and_dialog_in_both_themes();
    void chime_on_macos_is_afplay_with_the_glass_sound();
    void chime_without_a_player_is_silent();
    void chime_runs_afplay_through_the_runner_without_waiting();
    void header_grid_and_fonts_survive_both_themes();
};

void AcceptanceAppTest::screens_tool_saves_every_page_and_dialog_in_both_themes() {
    QTemporaryDir out;
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Qt's offscreen platform draws into memory, so the tool needs no display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    tool.setProcessEnvironment(env);
    tool.setWorkingDirectory(out.path());
    tool.start(QStringLiteral(VOSTREL_SCREENS_EXE), {QDir(out.path()).filePath("shots")});
    QVERIFY(tool.waitForStarted());
    QVERIFY2(tool.waitForFinished(120000), "screens tool did not finish");
    // Checked before the exit code, which means nothing after a crash. When the code isn't 0, the
    // tool's own error output becomes the failure message.
    QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
    QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());

    const QDir shots(QDir(out.path()).filePath("shots"));
    QImage dark_dashboard;
    QImage light_dashboard;
    // Ten pages in two themes make twenty files, named like "atlas_satellite_dark.png".
    for (const char* theme : {"dark", "light"}) {
        for (const char* page : {"dashboard", "reports", "atlas", "atlas_satellite", "settings",
                                 "drive_dialog", "extension_dialog", "dashboard_monitoring",
                                 "download_dialog", "settings_update_available"}) {
            const QString name = QStringLiteral("%1_%2.png").arg(page, theme);
            const QImage image(shots.filePath(name));
            QVERIFY2(!image.isNull(), qPrintable(name));
            QVERIFY2(image.width() >= 400 && image.height() >= 150, qPrintable(name));
            // A real capture: header, tabs, buttons and text give many colours.
            QVERIFY2(colour_count(image) > 8, qPrintable(name));
            // The Atlas shows the local server's tiles: its ground colour covers much of it.
            if (QLatin1String(page).startsWith(QLatin1String("atlas"))) {
                // The prefix test above lets in both atlas pages, and each has its own ground
                // colour to look for.
                const QRgb ground = QLatin1String(page) == QLatin1String("atlas")
                                        ? qRgb(0xf2, 0xef, 0xe9)
                                        : qRgb(0x2f, 0x4f, 0x33);
                qsizetype covered = 0;
                for (int y = 0; y < image.height(); y += 4) {
                    for (int x = 0; x < image.width(); x += 4) {
                        // The mask drops the alpha byte so only the colour is compared, and each
                        // match adds 1.
                        covered += (image.pixel(x, y) & 0xFFFFFF) == (ground & 0xFFFFFF);
                    }
                }
                const qsizetype samples = (image.width() / 4) * (image.height() / 4);
                // More than a fifth of the samples must match. A 1000 by 800 image has 250 * 200 =
                // 50000 samples, so over 10000 of them have to be ground.
                QVERIFY2(covered * 5 > samples, qPrintable(name));
            }
            if (QLatin1String(page) == QLatin1String("reports")) {
                // A report previewed: a white page on the dark canvas in the right half.
                int canvas = 0;
                // Every second pixel is read each way, so a count stands for about four times as
                // many pixels: 20000 samples of paper are some 80000 pixels of white page.
                int paper = 0;
                for (int y = 0; y < image.height(); y += 2) {
                    for (int x = image.width() / 2; x < image.width(); x += 2) {
                        const QRgb rgb = image.pixel(x, y) & 0xffffff;
                        canvas += rgb == 0x333333;
                        paper += rgb == 0xffffff;
                    }
                }
                QVERIFY2(canvas > 2000 && paper > 20000, qPrintable(name));
            }
            // An exact match, so "dashboard_monitoring" doesn't replace the plain dashboard kept
            // for the comparison after the loops.
            if (QLatin1String(page) == QLatin1String("dashboard")) {
                (QLatin1String(theme) == QLatin1String("dark") ? dark_dashboard : light_dashboard) =
                    image;
            }
        }
    }
    // The two themes differ in their background: the dark one is darker.
    const QColor dark_bg =
        dark_dashboard.pixelColor(dark_dashboard.width() - 5, dark_dashboard.height() - 5);
    // Both samples lie five pixels in from the bottom right corner, so the same spot is compared
    // in each theme.
    const QColor light_bg =
        light_dashboard.pixelColor(light_dashboard.width() - 5, light_dashboard.height() - 5);
    QVERIFY2(dark_bg.lightness() < light_bg.lightness(),
             qPrintable(dark_bg.name() + " vs " + light_bg.name()));
}

void AcceptanceAppTest::chime_on_macos_is_afplay_with_the_glass_sound() {
    // The system is passed in, so this check gives the same answer on whatever machine runs it.
    const auto command = chime_command(Os::macos);
    QVERIFY(command.has_value());
    QCOMPARE(command->program, std::string("afplay"));
    QCOMPARE(command->arguments, std::vector<std::string>{"/System/Library/Sounds/Glass.aiff"});
}

void AcceptanceAppTest::chime_without_a_player_is_silent() {
    QTemporaryDir empty;
    const QByteArray old_path = qgetenv("PATH");
    // PATH now holds a single empty folder, so no player can be found through it, whatever the
    // machine has installed.
    qputenv("PATH", empty.path().toLocal8Bit());
    // Looked up while PATH is still changed. The result is checked at the end, after the old value
    // is back.
    const auto command = chime_command(Os::gnu_linux);
    {
        vostrel::platform::ScopedHost host({.os_type = "Linux"});
        vlog::Capture capture;
        play_system_chime();
        // Nothing at the default level: a missing player is not the user's concern.
        for (const auto& record : capture.records()) {
            QVERIFY2(record.level == vlog::Level::Debug, record.message.c_str());
        }
    }
    qputenv("PATH", old_path);
    QVERIFY(!command.has_value());
}

void AcceptanceAppTest::chime_runs_afplay_through_the_runner_without_waiting() {
    // The runner holds the child until released: play_system_chime must return meanwhile.
    struct Player {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> argv;
        // Starts as true so that the last check passes only if the runner really received false.
        bool capture_output = true;
        bool released = false;
    };
    // Shared, because the runner keeps its own copy and can still be waking up after this function
    // has returned.
    auto player = std::make_shared<Player>();
    {
        vostrel::platform::ScopedHost host(
            {.os_type = "Darwin", .process_runner = [player](const auto& request) {
                 std::unique_lock lock(player->mutex);
                 player->argv = request.argv;
                 player->capture_output = request.capture_output;
                 player->changed.notify_all();
                 // Waiting releases the mutex, which lets the test read the recorded arguments
                 // while the player still seems to be running.
                 player->changed.wait(lock, [&] { return player->released; });
                 return vostrel::platform::ProcessResult{0, "", ""};
             }});
        // If this call waited for the player, the test would hang here, since released is set only
        // further down.
        play_system_chime();
    }
    std::unique_lock lock(player->mutex);
    // The runner may get here before or after the test does. Testing argv covers both, as a
    // notification sent earlier would otherwise be missed.
    player->changed.wait(lock, [&] { return !player->argv.empty(); });
    QCOMPARE(player->argv,
             (std::vector<std::string>{"afplay", "/System/Library/Sounds/Glass.aiff"}));
    QVERIFY(!player->capture_output);
    // Changed under the lock, so the runner can't miss it between testing the flag and going to
    // sleep. It goes on once this function returns and drops the lock.
    player->released = true;
    player->changed.notify_all();
}

void AcceptanceAppTest::header_grid_and_fonts_survive_both_themes() {
    QTemporaryDir dir;
    vostrel::engine::SettingsManager settings(
        QDir(dir.path()).filePath("settings.json").toStdString());
    settings.set("target_drives", vostrel::engine::Json{{"SD_CARD01", {"/photos"}}});
    QMainWindow root;
    vostrel::app::GuiHooks hooks;
    // Empty hooks keep the window from opening dialogs, starting monitoring, looking for updates
    // or playing a sound during the test.
    hooks.open_drive_dialog = [] {};
    hooks.start_monitoring = [] {};
    hooks.check_for_updates = [] {};
    hooks.play_chime = [] {};
    auto* gui = new vostrel::app::VostrelGUI(&root, settings, hooks);
    root.show();
    // Dark comes round again to show that the header also survives a switch back, not just the
    // first change.
    for (const char* theme : {"dark", "light", "dark"}) {
        gui->var_theme()->set(QString::fromLatin1(theme));
        gui->apply_theme();
        // Lets the events queued by the theme change run before fonts and positions are read.
        QCoreApplication::processEvents();
        struct Want {
            QLabel* label;
            int row, column, row_span, points;
            bool bold;
        };
        // The title sits above the subtitle in column 1, and the update link stands beside them in
        // column 2 across both rows.
        const Want wants[] = {
            {gui->lbl_title(), 0, 1, 1, 22, true},
            {gui->lbl_subtitle(), 1, 1, 1, 12, false},
            {gui->lbl_update_link(), 0, 2, 2, 11, true},
        };
        auto* grid = qobject_cast<QGridLayout*>(gui->lbl_title()->parentWidget()->layout());
        QVERIFY(grid != nullptr);
        for (const Want& w : wants) {
            const QString what = w.label->objectName() + " in " + theme;
            // A font set by a style sheet reaches the widget when it is polished, so reading it
            // earlier could give the old one.
            w.label->ensurePolished();
            QCOMPARE(w.label->font().family(), QStringLiteral("Nunito"));
            QVERIFY2(w.label->font().pointSize() == w.points, qPrintable(what));
            QVERIFY2(w.label->font().bold() == w.bold, qPrintable(what));
            int row = -1, column = -1, row_span = -1, column_span = -1;
            grid->getItemPosition(grid->indexOf(w.label), &row, &column, &row_span, &column_span);
            QVERIFY2(row == w.row && column == w.column && row_span == w.row_span,
                     qPrintable(what));
        }
        // Column 1 takes the spare width, which keeps the update link to the right of the titles.
        QCOMPARE(grid->columnStretch(1), 1);
        // The Activity Log: Nunito 12, read-only.
        QPlainTextEdit* log_view = gui->txt_log()->text_widget;
        log_view->ensurePolished();
        QCOMPARE(log_view->font().family(), QStringLiteral("Nunito"));
        QCOMPARE(log_view->font().pointSize(), 12);
        QVERIFY(log_view->isReadOnly());
    }
    // Deleted by hand while the main window and the settings it was built with still exist.
    delete gui;
}

// Supplies main() with a QApplication, which the widgets need. The include after it brings in the
// moc code, as the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(AcceptanceAppTest)
#include "acceptance_app_test.moc"
