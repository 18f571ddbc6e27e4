// The desktop program: engine first, then the window and its event loop.
#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>
#include <QMainWindow>
#include <QMessageBox>
#include <QPixmap>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/shell/main_window.h"
#include "app/shell/single_instance.h"
#include "engine/instance_lock.h"
#include "engine/logging.h"
#include "engine/settings_manager.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace {

using namespace vostrel;

void set_window_icon(QMainWindow& window) {
    try {
        const bool windows = platform::host_os() == platform::Os::windows;
        const QString file = QString::fromStdString(
            platform::resource_path(windows ? "assets/logo.ico" : "assets/logo.png").string());
        if (!QFileInfo::exists(file)) {
            return;
        }
        QImageReader reader(file);
        const QImage image = reader.read();
        if (image.isNull()) {
            throw std::runtime_error(reader.errorString().toStdString());
        }
        const QIcon icon(QPixmap::fromImage(image));
        window.setWindowIcon(icon);
        if (!windows) {
            QApplication::setWindowIcon(icon);  // every window opened later
        }
    } catch (const std::exception& e) {
        log::error(std::string("Failed to load icon: ") + log::escape(e.what()));
    }
}

// A later start: the first comes to the front (exit 0), or a console engine watches the
// cards (exit 2).
int forward_to_first(const std::filesystem::path& settings_file) {
    int code = 0;
    if (!app::SingleInstance::ask_first_to_front(settings_file, std::chrono::seconds(10))) {
        log::error(engine::kAlreadyMonitoring);
        if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
            QMessageBox::warning(nullptr, QStringLiteral("Vostrel"),
                                 QString::fromUtf8(engine::kAlreadyMonitoring));
        }
        code = 2;
    }
    engine::flush_logging();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    // The engine's logging first, so that a settings file that fails to load is recorded.
    engine::setup_logging();
    const std::filesystem::path settings_file = engine::SettingsManager::default_path();
    const bool first = engine::take_instance_lock(settings_file);
    platform::set_dpi_awareness();

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vostrel"));
    if (!first) {
        return forward_to_first(settings_file);
    }
    // The one settings store (never destroyed: watcher threads use it until the end).
    auto* settings = new engine::SettingsManager(settings_file);
    auto* root = new QMainWindow;
    set_window_icon(*root);
    auto* gui = new app::VostrelGUI(root, *settings);
    auto* instance = new app::SingleInstance(gui);
    instance->listen(settings_file, [gui] {
        log::info("Another start of Vostrel: this window comes to the front.");
        gui->focus_window();
    });
    root->show();
    const int code = QApplication::exec();

    // A card in the middle of its copy: its job ends after the file in hand and removes the
    // temporary copies made ahead; a file that takes longer is cleaned by the next job.
    gui->prepare_exit(std::chrono::seconds(3));

    // Background threads may still run (a card in the middle of its copy): end the process
    // here without destructors they could be using.
    engine::flush_logging();
    std::fflush(nullptr);
    std::_Exit(code);
}
