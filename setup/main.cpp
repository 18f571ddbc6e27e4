// Vostrel_Setup: the wizard window and its event loop; closing the window ends the program.
// A build that carries its payload unpacks it into a temporary folder first, removed at the end.
#include <QApplication>
#include <QMessageBox>
#include <optional>

#include "platform/paths.h"
#include "setup/payload.h"
#include "setup/vostrel_installer.h"

int main(int argc, char** argv) {
    using namespace vostrel;
    QApplication application(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));

    std::filesystem::path resources = platform::resource_dir();
    std::optional<setup::UnpackFolder> unpacked;
    if (const auto payload = setup::embedded_payload(); !payload.empty()) {
        try {
            unpacked.emplace();
            resources = unpacked->path();
            setup::unpack_payload(payload, resources);
        } catch (const std::exception& e) {
            QMessageBox::critical(nullptr, QStringLiteral("Setup Error"),
                                  QStringLiteral("Failed to unpack the setup's files: %1")
                                      .arg(QString::fromStdString(e.what())));
            return 1;
        }
    }

    setup::VostrelInstaller window(setup::InstallerHost::system(resources));
    window.show();
    return QApplication::exec();
}
