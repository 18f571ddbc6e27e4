// Helpers of the fault tests: scratch folders, real file systems made for one test, the
// fault layer's settings, media files with known content.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vostrel::faults {

namespace fs = std::filesystem;

using test_support::files_below;
using test_support::read_file;
using test_support::TempDir;

// Why this process cannot mount file systems, or nothing when it can. The first call moves
// the process into a mount namespace of its own, so that a mount that outlives a crashed
// test disappears with the process.
std::optional<std::string> mount_unavailable();

// A file system mounted on a folder for the life of the object; unmounted (and its loop
// device released) by the destructor, also when the test failed.
class Mount {
  public:
    // tmpfs of `size` bytes.
    static Mount tmpfs(const fs::path& dir, std::uint64_t size);
    // ext4 in an image file of `size` bytes, mounted through a loop device.
    static Mount loop_ext4(const fs::path& image, const fs::path& dir, std::uint64_t size);
    // exFAT through exfat-fuse, in an image file of `size` bytes on a loop device: a
    // case-insensitive file system that takes only UTF-8 names.
    static Mount loop_exfat(const fs::path& image, const fs::path& dir, std::uint64_t size);

    Mount(Mount&& other) noexcept;
    Mount& operator=(Mount&&) = delete;
    ~Mount();

    const fs::path& dir() const { return dir_; }
    const fs::path& image() const { return image_; }
    bool mounted() const { return mounted_; }
    // Empty when the mount worked, else what failed.
    const std::string& error() const { return error_; }

  private:
    Mount() = default;
    fs::path dir_;
    fs::path image_;
    bool mounted_ = false;
    std::string error_;
};

// Settings of the fault layer for the life of the object (VOSTREL_SHIM_* without the prefix:
// MATCH, OPS, ERRNO, AFTER, CORRUPT_MATCH, CORRUPT_IMAGE, LOG, COUNT_MATCH).
class ShimScope {
  public:
    explicit ShimScope(const std::map<std::string, std::string>& vars);
    ~ShimScope();
    ShimScope(const ShimScope&) = delete;
    ShimScope& operator=(const ShimScope&) = delete;
    int faults() const;
    int corruptions() const;
    long long bytes_counted() const;
};

// Deterministic bytes for a file: the same seed gives the same content.
void make_file(const fs::path& path, std::uint64_t size, std::uint32_t seed,
               std::chrono::seconds age = std::chrono::seconds(0));
// SHA-256 in lower-case hexadecimal.
std::string sha256_of(const fs::path& path);

// Whether a file below dest belongs to its media hash list history (dest/ascmhl).
bool in_hash_list_history(const fs::path& dest, const fs::path& file);
// The names (without their folders) of the files dest's history records; none without one.
std::set<std::string> recorded_names(const fs::path& dest);

}  // namespace vostrel::faults
