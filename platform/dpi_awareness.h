// The process's set-up before its first window: DPI awareness and the taskbar identity.
#pragma once

namespace vostrel::platform {

// Windows: DPI awareness and the taskbar identity. Elsewhere nothing.
void set_dpi_awareness();

}  // namespace vostrel::platform
