// The desktop program: engine first, then the window and its event loop.
#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>
#include <QMainWindow>
#include <QPixmap>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/shell/main_window.h"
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

}  // namespace

int main(int argc, char** argv) {
    // The engine: logging first, so that a settings file that fails to load is recorded,
    // then the one settings store (never destroyed: watcher threads use it until the end).
    engine::setup_logging();
    auto* settings = new engine::SettingsManager(engine::SettingsManager::default_path());
    platform::set_dpi_awareness();

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vostrel"));
    auto* root = new QMainWindow;
    set_window_icon(*root);
    auto* gui = new app::VostrelGUI(root, *settings);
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
