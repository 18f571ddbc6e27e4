// Vostrel_Setup: the wizard window and its event loop; closing the window ends the program.
#include <QApplication>

#include "platform/platform_utils.h"
#include "setup/vostrel_installer.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    vostrel::setup::VostrelInstaller window(
        vostrel::setup::InstallerHost::system(vostrel::platform::resource_dir()));
    window.show();
    return QApplication::exec();
}
