// Registering and editing cards through the drive dialog.
#include "app/main_window.h"
#include "app/settings_page.h"

namespace vostrel::app {

void VostrelGUI::add_drive() {
    if (SettingsPage* page = settings_page_of(*this)) {
        page->add_drive();
    }
}

}  // namespace vostrel::app
