#include "setup/payload.h"

namespace vostrel::setup {

std::span<const PayloadFile> embedded_payload() {
    return {};
}

}  // namespace vostrel::setup
