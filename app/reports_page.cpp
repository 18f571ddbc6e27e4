// The Reports page: the transfer report list and its preview.
#include "app/main_window.h"

namespace vostrel::app {

void VostrelGUI::setup_reports() {}

void VostrelGUI::refresh_reports() {}

}  // namespace vostrel::app
