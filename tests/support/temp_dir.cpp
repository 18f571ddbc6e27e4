/*
 * Creates a uniquely named folder and deletes it with its contents when the object goes. The
 * constructor either owns a folder it made itself or throws.
 */
#include "tests/support/temp_dir.h"

#include <atomic>
#include <random>
#include <stdexcept>
#include <system_error>

#include "platform/platform_utils.h"

namespace vostrel::test_support {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate =
            base / (prefix + "-" + std::to_string(random()) + "-" + std::to_string(counter++));
        std::error_code ec;
        // False for a name that already exists, so another process's folder is never adopted; the
        // next attempt draws a new name.
        if (fs::create_directory(candidate, ec)) {
            // Resolves symbolic links in the temporary path, so comparisons with resolved paths
            // hold.
            path_ = fs::canonical(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder under " + base.string());
}

TempDir::~TempDir() {
    // Errors are dropped, since a destructor must not throw.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string TempDir::text() const {
    return platform::path_to_utf8(path_);
}

}  // namespace vostrel::test_support
