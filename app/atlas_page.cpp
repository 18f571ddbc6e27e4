// The Atlas page: the map of geotagged photos.
#include "app/main_window.h"

namespace vostrel::app {

void VostrelGUI::setup_atlas() {}

void VostrelGUI::load_atlas_markers() {}

}  // namespace vostrel::app
