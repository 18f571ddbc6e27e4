/*
 * Passes both calls to the native layer and wraps the probe's integer result as a generic-category
 * error_code, where 0 means success.
 */
#include "platform/user_registry.h"

#include "platform/host_native.h"

namespace vostrel::platform {

std::shared_ptr<Registry> current_user_registry() {
    return native::user_registry();
}

std::error_code probe_append(const std::filesystem::path& path) {
    return std::error_code(native::probe_append(path), std::generic_category());
}

}  // namespace vostrel::platform
