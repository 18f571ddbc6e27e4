// From the window: a card registered on the Settings page is ingested when it is mounted and
// monitoring runs, with its row and its stored results following the watcher's reports.
// The host is a macOS one whose /Volumes is a temporary folder.
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/settings/drive_entry_dialog.h"
#include "app/settings/settings_page.h"
#include "app/shell/main_window.h"
#include "app/theme/theme.h"
#include "app/widgets/rounded_field.h"
#include "engine/settings_manager.h"
#include "platform/file_io.h"
#include "platform/host_seam.h"

using namespace vostrel;
using namespace vostrel::app;
using engine::Json;
namespace fs = std::filesystem;

namespace {

// The stream is a temporary that closes at the end of its statement, so the text is flushed before
// the times are set. With the order reversed, the write would stamp the file with the present time
// and the dated folder would no longer follow from the test's own date.
void write_file(const fs::path& p, const std::string& text, std::time_t mtime) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    const platform::FileTime time{static_cast<std::int64_t>(mtime), 0};
    platform::set_file_times(p, time, time);
}

// tm counts years from 1900 and months from 0, so 2024 and 3 become 124 and 2. The daylight saving
// flag of -1 lets mktime decide whether it applies, which keeps the requested hour in the
// machine's own time zone.
std::time_t local_time(int year, int month, int day, int hour) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Reads the file on disk rather than asking the settings object, so a value that was only changed
// in memory does not pass for a stored one.
Json read_json(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return Json::parse(s.str());
}

}  // namespace

class SettingsIngestTest : public QObject {
    Q_OBJECT
  private slots:
    void registered_card_is_ingested_from_the_window();
};

void SettingsIngestTest::registered_card_is_ingested_from_the_window() {
    QTemporaryDir tmp;
    const fs::path root = tmp.path().toStdString();
    const fs::path volumes = root / "Volumes";
    const fs::path card = volumes / "SD_CARD01";
    const fs::path dest = root / "Photos" / "Camera1";
    const std::time_t shot = local_time(2024, 3, 7, 12);
    write_file(card / "DCIM" / "100CANON" / "IMG_0001.JPG", "first picture", shot);
    write_file(card / "DCIM" / "100CANON" / "IMG_0002.MOV", "a short clip", shot);
    // This third file is on the card but must neither be copied nor counted: the row and the
    // stored record below both expect 2.
    write_file(card / "notes.txt", "not tracked", shot);
    fs::create_directories(dest);

    platform::HostOverrides host;
    host.os_type = "Darwin";
    host.volumes_folder = volumes;
    host.home_folder = root / "home";
    host.application_folder = root;
    host.process_runner = [](const platform::ProcessRequest&) {
        return platform::ProcessResult{0, {}, {}};  // no diskutil or afplay here
    };
    // The overrides are put in place before the settings and the window are built, so host lookups
    // made during construction already see the temporary folders.
    platform::ScopedHost scoped(host);

    const fs::path settings_file = root / "settings_mac.json";
    engine::SettingsManager settings(settings_file, "Darwin", root / "home");
    settings.set("auto_eject", false);
    settings.set("report_directory", (root / "reports").string());
    settings.set("auto_update_check", false);

    QMainWindow window;
    GuiHooks hooks;
    hooks.open_drive_dialog = [] {};
    hooks.check_for_updates = [] {};
    int chimes = 0;
    hooks.play_chime = [&] { ++chimes; };
    auto* gui = new VostrelGUI(&window, settings, hooks);
    window.show();

    // Register the card through the Settings page's dialog.
    SettingsPage* page = gui->settings_page();
    QVERIFY(page);
    page->hooks().message = [](QWidget*, BoxKind, const QString&, const QString&) {};
    // Fills and saves the dialog without entering a blocking exec(). The fields are set directly,
    // and only Save goes through a mouse click.
    page->hooks().run = [&](QDialog& d) {
        auto& dlg = dynamic_cast<DriveEntryDialog&>(d);
        dlg.drive_entry->entry->setText("SD_CARD01");
        dlg.dest_vars()[0].field->entry->setText(QString::fromStdString(dest.string()));
        QTest::mouseClick(dlg.btn_save, Qt::LeftButton);
        return dlg.result();
    };
    page->add_drive();
    QCOMPARE(gui->tree()->topLevelItemCount(), 1);

    // The card's row through the run: each status with the tag it ended up with.
    QStringList seen;
    // itemChanged fires for a change of text or of tag, so one status can report several times. A
    // repeat of the last status replaces its entry: "Copying" seen first with one tag and then
    // with yellow leaves the single entry "Copying/yellow". The slash in the comparison stops a
    // status from matching a longer one that begins alike.
    connect(gui->tree(), &QTreeWidget::itemChanged, gui, [&](QTreeWidgetItem* item) {
        const QString status = item->text(4);
        const QString entry = status + "/" + row_tag(item);
        if (!seen.isEmpty() && seen.back().startsWith(status + "/")) {
            seen.back() = entry;
        } else {
            seen << entry;
        }
    });

    gui->notebook()->setCurrentWidget(gui->tab_settings());
    QTest::mouseClick(gui->btn_start(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(gui->tree()->topLevelItem(0)->text(4) == "Completed", 30000);
    QTest::mouseClick(gui->btn_start(), Qt::LeftButton);

    QTreeWidgetItem* row = gui->tree()->topLevelItem(0);
    QCOMPARE(row_tag(row), QString("green"));
    QCOMPARE(seen, QStringList({"Connected/yellow", "Copying/yellow", "Completed/green"}));
    QVERIFY(
        QRegularExpression("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}$").match(row->text(3)).hasMatch());
    QCOMPARE(row->text(5), QString("2"));
    QCOMPARE(row->text(6), QString("PASSED"));
    QCOMPARE(chimes, 1);

    // Taken from the files' time of 7 March 2024: the year, then month.day.year without leading
    // zeros.
    const fs::path day = dest / "2024" / "3.7.2024";
    QVERIFY(fs::exists(day / "IMG_0001.JPG"));
    QVERIFY(fs::exists(day / "IMG_0002.MOV"));
    QVERIFY(!fs::exists(day / "notes.txt"));

    const Json record = read_json(settings_file)["drive_metadata"]["SD_CARD01"];
    QCOMPARE(QString::fromStdString(record["last_synced"].get<std::string>()), row->text(3));
    QCOMPARE(record["files"].get<int>(), 2);
    QCOMPARE(QString::fromStdString(record["verification"].get<std::string>()), QString("PASSED"));
    // Deleting the window's GUI here also drops the itemChanged connection while the list it
    // writes to still exists.
    delete gui;
}

QTEST_MAIN(SettingsIngestTest)
#include "settings_ingest_test.moc"
