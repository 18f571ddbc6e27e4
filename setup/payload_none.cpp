// The payload of a build that carries none (not Windows, or no program built): the wizard
// installs nothing.
#include "setup/payload.h"

namespace vostrel::setup {

std::span<const PayloadFile> embedded_payload() {
    return {};
}

}  // namespace vostrel::setup
