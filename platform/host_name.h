// The name of this computer on the network.
#pragma once

#include <string>

namespace vostrel::platform {

// UTF-8; "localhost" when the system gives none.
std::string host_name();

}  // namespace vostrel::platform
