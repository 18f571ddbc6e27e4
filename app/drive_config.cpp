// Registering and editing cards through the drive dialog.
#include "app/main_window.h"

namespace vostrel::app {

void VostrelGUI::add_drive() {}

}  // namespace vostrel::app
