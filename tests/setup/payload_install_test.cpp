// The Windows wizard with the payload it carries, run under Wine: the files unpacked as
// Vostrel_Setup unpacks them, then installed by the window over the real registry, files and
// child processes (taskkill; powershell.exe is the stand-in beside this program).
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <set>

#include "platform/host_seam.h"
#include "platform/platform_utils.h"
#include "setup/install_job.h"
#include "setup/install_paths.h"
#include "setup/payload.h"
#include "setup/vostrel_installer.h"
#include "tests/setup/setup_test_support.h"

using namespace vostrel;
using setup::testing::read_file;
namespace fs = std::filesystem;

namespace {

// The build's own files, read through Wine's drive of the host's root.
const fs::path app_file = platform::path_from_utf8(VOSTREL_SETUP_APP_FILE);
const fs::path assets_dir = platform::path_from_utf8(VOSTREL_SETUP_ASSETS_DIR);
const char* const asset_names[] = {"logo.ico",
                                   "logo.icns",
                                   "logo.png",
                                   "logo_dark.png",
                                   "logo_light.png",
                                   "DejaVuSans.ttf",
                                   "DejaVuSans-LICENSE.txt"};

// Compares the whole caption and gives the first match, or null when no button carries that text,
// so the captions passed below must equal those the wizard shows.
QPushButton* button(QWidget& w, const QString& text) {
    for (auto* b : w.findChildren<QPushButton*>()) {
        if (b->text() == text) {
            return b;
        }
    }
    return nullptr;
}

// An unset variable reads as an empty string, so a path built from it then starts at its first
// backslash.
std::string env(const char* name) {
    return platform::environment_variable(name).value_or("");
}

}  // namespace

class PayloadInstallTest : public QObject {
    Q_OBJECT

  private slots:
    // Checks the payload both ways: each embedded file must equal its source on disk, and the set
    // of names must be exactly the expected one, so a forgotten asset fails as surely as a stale
    // one.
    void carries_the_application_and_its_assets() {
        std::set<std::string> names;
        for (const auto& file : setup::embedded_payload()) {
            names.insert(file.name);
            // The entry "assets/logo.ico" is looked up as logo.ico in assets_dir; the executable
            // alone comes from app_file.
            const fs::path source = std::string_view(file.name) == "Vostrel.exe"
                                        ? app_file
                                        : assets_dir / fs::path(file.name).filename();
            const std::string bytes = read_file(source);
            // read_file gives an empty string for a file it cannot read, so this stops a wrong
            // source path from matching an empty entry.
            QVERIFY2(!bytes.empty(), file.name);
            QVERIFY2(bytes == std::string(reinterpret_cast<const char*>(file.data), file.size),
                     file.name);
        }
        std::set<std::string> expected{"Vostrel.exe"};
        for (const char* asset : asset_names) {
            expected.insert(std::string("assets/") + asset);
        }
        QCOMPARE(names, expected);
    }

    void installs_the_embedded_application_byte_for_byte() {
        // As Vostrel_Setup's entry point does.
        const setup::UnpackFolder unpacked;
        // The unpacked folder is declared ahead of both wizards, because the hosts built below
        // take their files from it until the end of the test.
        const fs::path& resources = unpacked.path();
        setup::unpack_payload(setup::embedded_payload(), resources);

        QStringList boxes;
        QStringList launches;
        // Each wizard gets a host of its own over the real system, with two calls replaced: errors
        // are recorded instead of opening a box that nobody would close, and the launch is noted
        // instead of starting the application. Both lists are captured by reference and must
        // outlive the wizards.
        auto host = [&] {
            auto h = setup::InstallerHost::system(resources);
            h.error_box = [&](QWidget*, const QString& title, const QString& text) {
                boxes << title + "|" + text;
            };
            h.launch = [&](const QString& program, const QString& dir) {
                launches << program + "|" + dir;
            };
            return h;
        };
        const std::string profile = env("USERPROFILE");
        // The bytes C3 A9 are UTF-8 for an accented e. With the space before them they check that
        // quoting and text conversion hold along the whole path, shortcuts and registry included.
        const std::string folder = profile + "\\Apps\\Vostrel \xC3\xA9t\xC3\xA9";
        {
            // The inner block destroys the first wizard before the second is built, so the two
            // share only what the install left on the system.
            setup::VostrelInstaller first(host());
            first.show();
            auto* field = first.findChild<QLineEdit*>("folder");
            QCOMPARE(field->text().toStdString(), profile + "\\AppData\\Local\\Programs\\Vostrel");
            field->setText(QString::fromStdString(folder));
            button(first, "Install Now")->click();
            // Polls while the event loop keeps running, which the window needs to show its
            // progress; it gives up after 120000 ms, two minutes.
            QTRY_VERIFY_WITH_TIMEOUT(first.findChild<QLabel*>("finished_title"), 120000);
            QVERIFY(boxes.isEmpty());
            button(first, "Finish")->click();
            // Comparing the whole list also proves that Finish launched the program once, with the
            // install folder as its working folder.
            QCOMPARE(launches,
                     QStringList{QString::fromStdString(folder + "\\Vostrel.exe|" + folder)});
        }
        const fs::path installed = platform::path_from_utf8(folder);
        QVERIFY(read_file(installed / "Vostrel.exe") == read_file(app_file));
        for (const char* asset : asset_names) {
            QVERIFY2(read_file(installed / "assets" / asset) == read_file(assets_dir / asset),
                     asset);
        }
        QVERIFY(read_file(installed / "uninstall.bat") == setup::uninstaller_script_text());
        QVERIFY(fs::exists(platform::path_from_utf8(profile + "\\Desktop\\Vostrel.lnk")));
        QVERIFY(fs::exists(platform::path_from_utf8(
            env("APPDATA") + "\\Microsoft\\Windows\\Start Menu\\Programs\\Vostrel.lnk")));

        // A second start of the wizard offers the folder of the first install.
        setup::VostrelInstaller second(host());
        // The wizard is never shown here, so the folder must already be in the field when the
        // constructor returns.
        QCOMPARE(second.findChild<QLineEdit*>("folder")->text().toStdString(), folder);
    }
};

QTEST_MAIN(PayloadInstallTest)
#include "payload_install_test.moc"
