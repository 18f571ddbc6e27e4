// The Settings page: preferences, updates, report folder, advanced behaviour, cards.
#include "app/main_window.h"

namespace vostrel::app {

void VostrelGUI::setup_settings() {
    // The page's sections come first; the page ends by colouring the whole window.
    apply_theme();
}

}  // namespace vostrel::app
