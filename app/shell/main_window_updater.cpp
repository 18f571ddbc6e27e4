// The main window's side of the updater: the header link, the Settings tab's status line and
// the two entry points.
#include <QCoreApplication>
#include <QLabel>
#include <QMainWindow>

#include "app/settings/settings_page.h"
#include "app/shell/main_window.h"
#include "app/update/updater.h"
#include "platform/platform_utils.h"

namespace vostrel::app {

void VostrelGUI::setup_updater() {
    UpdaterHost host;
    host.settings = &settings_;
    host.window = root_;
    host.version = VERSION;
    host.status_label = settings_page_->lbl_update_status();
    host.link_label = lbl_update_link_;
#ifndef VOSTREL_LAUNCHER_STARTUP
    host.running_executable =
        platform::path_from_utf8(QCoreApplication::applicationFilePath().toStdString());
#endif
    if (hooks_.configure_updater) {
        hooks_.configure_updater(host);
    }
    updater_ = new Updater(std::move(host), this);
}

void VostrelGUI::check_for_updates(bool auto_check) {
    updater_->check_for_updates(auto_check);
}

void VostrelGUI::open_update_page() {
    updater_->open_update_page();
}

}  // namespace vostrel::app
