// Saves a PNG of each of the wizard's three screens, for review:
//   vostrel-setup-screens OUTPUT_FOLDER
// The wizard works on stand-ins: a registry that holds nothing, a payload and an install folder
// in a temporary folder; nothing of the real system is touched.
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/host_seam.h"
#include "platform/paths.h"
#include "setup/payload.h"
#include "setup/vostrel_installer.h"

namespace {

using namespace vostrel;

class EmptyRegistry : public platform::Registry {
  public:
    std::unique_ptr<platform::RegistryKey> create_key(const std::string& subkey) override {
        throw std::runtime_error("no registry here: " + subkey);
    }
    std::optional<platform::RegistryValue> read_value(const std::string&,
                                                      const std::string&) override {
        return std::nullopt;
    }
};

// Holds the job at its assets step until released, so that the progress screen can be seen.
class HeldFiles : public setup::InstallFiles {
  public:
    std::atomic<bool> released{false};
    void replace_tree(const std::filesystem::path& from, const std::filesystem::path& to) override {
        while (!released) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        InstallFiles::replace_tree(from, to);
    }
};

bool save(QWidget& window, const QString& path) {
    QTest::qWait(100);
    QApplication::processEvents();
    const bool ok = window.grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.toLocal8Bit().constData());
    return ok;
}

// A stand-in payload: the logos beside this program and two placeholder programs.
void make_payload(const std::filesystem::path& resources) {
    std::filesystem::create_directories(resources / "assets");
    for (const char* name : {"logo.ico", "logo_light.png"}) {
        std::error_code ec;
        std::filesystem::copy_file(platform::resource_dir() / "assets" / name,
                                   resources / "assets" / name, ec);
    }
    std::ofstream(resources / "Vostrel.exe", std::ios::binary) << "MZ";
    std::ofstream(resources / setup::kProbeExecutable, std::ios::binary) << "MZ";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vostrel-setup-screens OUTPUT_FOLDER\n");
        return 64;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);

    // (QTemporaryDir's names come from a generator that the static Windows Qt faults in.)
    const setup::UnpackFolder tmp("vostrel-setup-screens-");
    const auto& root = tmp.path();
    const auto resources = root / "payload";
    make_payload(resources);

    setup::InstallerHost host;
    host.resource_dir = resources;
    host.registry = std::make_shared<EmptyRegistry>();
    auto files = std::make_shared<HeldFiles>();
    host.files = files;
    host.pick_folder = [](QWidget*, const QString&, const QString& start) { return start; };
    host.error_box = [](QWidget*, const QString&, const QString&) {};
    host.launch = [](const QString&, const QString&) {};
    host.print = [](const std::string&) {};

    setup::VostrelInstaller window(host);
    window.show();
    bool ok = save(window, out + "/setup_welcome.png");

    // The job installs into the temporary folder; its child processes are stand-ins.
    const std::string home = platform::path_to_utf8(root / "home");
    platform::ScopedHost scoped({.environment = {{"USERPROFILE", home}, {"APPDATA", home}},
                                 .process_runner = [](const platform::ProcessRequest&) {
                                     return platform::ProcessResult{0, "", ""};
                                 }});
    // A folder of the user's files is refused on the welcome screen.
    auto* field = window.findChild<QLineEdit*>(QStringLiteral("folder"));
    std::filesystem::create_directories(root / "Documents");
    std::ofstream(root / "Documents" / "thesis.docx") << "years of work";
    field->setText(QString::fromStdString(platform::path_to_utf8(root / "Documents")));
    window.start_installation();
    ok = save(window, out + "/setup_welcome_refused.png") && ok;

    field->setText(QString::fromStdString(platform::path_to_utf8(root / "Programs" / "Vostrel")));
    window.start_installation();
    QTest::qWait(300);
    ok = save(window, out + "/setup_progress.png") && ok;
    files->released = true;
    QTest::qWait(1500);
    ok = save(window, out + "/setup_finished.png") && ok;
    return ok ? 0 : 1;
}
