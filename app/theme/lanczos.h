// Image resizing with a Lanczos (a = 3) filter; the aspect ratio is not preserved.
#pragma once

#include <QImage>

namespace vostrel::app {

// Returns a width x height ARGB32 image; a null image for a null input or a size below 1.
QImage lanczos_resize(const QImage& source, int width, int height);

}  // namespace vostrel::app
