// The update check and the update link.
#include "app/main_window.h"

namespace vostrel::app {

void VostrelGUI::check_for_updates(bool /*auto_check*/) {}

void VostrelGUI::open_update_page() {}

}  // namespace vostrel::app
