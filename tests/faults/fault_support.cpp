/*
 * Gives fault tests their surroundings: mounted file systems, environment settings for the fault
 * layer, generated files and checks on results. Mounting needs the private namespace that
 * mount_unavailable sets up, so a test calls that first and then one of the Mount factories. A
 * factory reports failure through error() instead of throwing on a failed mount, and the
 * destructor acts only on a mount that succeeded. ShimScope works through process-wide environment
 * variables, so scopes must not overlap.
 */
#include "tests/faults/fault_support.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "engine/mhl/history.h"
#include "tests/faults/fault_shim.h"
#include "tests/support/process.h"

namespace vostrel::faults {

std::optional<std::string> mount_unavailable() {
    // The static initializer runs once, so later calls return the stored answer and do not unshare
    // again.
    static const std::optional<std::string> why = []() -> std::optional<std::string> {
        if (::geteuid() != 0) {
            return "needs root to mount file systems";
        }
        if (::unshare(CLONE_NEWNS) != 0) {
            return std::string("cannot make a mount namespace: ") + std::strerror(errno);
        }
        // A new namespace can inherit shared propagation from its parent. Making the whole tree
        // private, after the unshare, keeps the tests' mounts from spreading back to the host.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("cannot make mounts private: ") + std::strerror(errno);
        }
        return std::nullopt;
    }();
    return why;
}

Mount Mount::tmpfs(const fs::path& dir, std::uint64_t size) {
    Mount m;
    m.dir_ = dir;
    fs::create_directories(dir);
    std::string opts = "size=" + std::to_string(size) + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
        m.error_ = std::string("mount tmpfs: ") + std::strerror(errno);
        // mounted_ is still false here, so the destructor leaves the folder alone.
        return m;
    }
    m.mounted_ = true;
    return m;
}

Mount Mount::loop_ext4(const fs::path& image, const fs::path& dir, std::uint64_t size) {
    Mount m;
    m.dir_ = dir;
    m.image_ = image;
    fs::create_directories(dir);
    { std::ofstream(image, std::ios::binary | std::ios::trunc); }
    // resize_file needs an existing file, hence the truncating open just before. It extends the
    // length without writing data.
    fs::resize_file(image, size);
    // -F is needed because the target is a regular file, not a block device. With
    // lazy_itable_init=0 the inode tables are written now, so the kernel does not fill them in the
    // background during a test.
    auto mkfs = test_support::run({"mkfs.ext4", "-q", "-F", "-E", "nodiscard,lazy_itable_init=0",
                                   "-O", "^has_journal", image.string()});
    if (mkfs.exit_code != 0) {
        m.error_ = "mkfs.ext4 failed: " + mkfs.stderr_text;
        return m;
    }
    auto mnt = test_support::run({"mount", "-o", "loop", image.string(), dir.string()});
    if (mnt.exit_code != 0) {
        m.error_ = "mount -o loop failed: " + mnt.stderr_text;
        return m;
    }
    m.mounted_ = true;
    return m;
}

Mount Mount::loop_exfat(const fs::path& image, const fs::path& dir, std::uint64_t size) {
    Mount m;
    m.dir_ = dir;
    m.image_ = image;
    fs::create_directories(dir);
    { std::ofstream(image, std::ios::binary | std::ios::trunc); }
    fs::resize_file(image, size);
    auto mkfs = test_support::run({"mkfs.exfat", image.string()});
    if (mkfs.exit_code != 0) {
        m.error_ = "mkfs.exfat failed (exfatprogs installed?): " + mkfs.stderr_text;
        return m;
    }
    // The loop device goes with the FUSE daemon once it is unmounted.
    auto mnt = test_support::run(
        {"mount", "-o", "loop", "-t", "exfat-fuse", image.string(), dir.string()});
    if (mnt.exit_code != 0) {
        m.error_ = "mount -t exfat-fuse failed (exfat-fuse installed?): " + mnt.stderr_text;
        return m;
    }
    m.mounted_ = true;
    return m;
}

Mount::Mount(Mount&& other) noexcept
    : dir_(std::move(other.dir_)),
      image_(std::move(other.image_)),
      mounted_(other.mounted_),
      error_(std::move(other.error_)) {
    // Only one object may own the mount; otherwise the moved-from one would unmount it on
    // destruction.
    other.mounted_ = false;
}

Mount::~Mount() {
    if (!mounted_) {
        return;
    }
    ::sync();
    // A busy mount is retried for about 5 seconds (50 tries, 100 ms apart). EINVAL and ENOENT mean
    // nothing is mounted there any more, which counts as done. Other errors, or running out of
    // tries, lead to the lazy detach below.
    for (int i = 0; i < 50; ++i) {
        if (::umount2(dir_.c_str(), 0) == 0 || errno == EINVAL || errno == ENOENT) {
            return;
        }
        if (errno != EBUSY) {
            break;
        }
        ::usleep(100000);
    }
    ::umount2(dir_.c_str(), MNT_DETACH);
}

namespace {
const char* const kShimVars[] = {"MATCH",         "OPS",           "ERRNO", "AFTER",
                                 "CORRUPT_MATCH", "CORRUPT_IMAGE", "LOG",   "COUNT_MATCH"};
}

// Clears every known variable before setting the given ones, so nothing is left from the caller's
// environment. Keys must come from kShimVars, since the destructor unsets only those. The reload
// comes last because it reads the finished environment.
ShimScope::ShimScope(const std::map<std::string, std::string>& vars) {
    for (const char* v : kShimVars) {
        ::unsetenv((std::string("VOSTREL_SHIM_") + v).c_str());
    }
    for (const auto& [k, v] : vars) {
        ::setenv(("VOSTREL_SHIM_" + k).c_str(), v.c_str(), 1);
    }
    vostrel_shim_reload();
}

// Earlier values are not restored. The reload also resets the counters, so read them while the
// scope is alive.
ShimScope::~ShimScope() {
    for (const char* v : kShimVars) {
        ::unsetenv((std::string("VOSTREL_SHIM_") + v).c_str());
    }
    vostrel_shim_reload();
}

int ShimScope::faults() const {
    return vostrel_shim_faults();
}
int ShimScope::corruptions() const {
    return vostrel_shim_corruptions();
}

long long ShimScope::bytes_counted() const {
    return vostrel_shim_bytes_counted();
}

void make_file(const fs::path& path, std::uint64_t size, std::uint32_t seed,
               std::chrono::seconds age) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Xorshift would stay at zero forever from a zero state; the constant gives seed 0 a nonzero
    // start.
    std::uint64_t x =
        0x9E3779B97F4A7C15ULL ^ (static_cast<std::uint64_t>(seed) * 0xBF58476D1CE4E5B9ULL);
    std::vector<std::uint64_t> buf(1 << 14);
    std::uint64_t left = size;
    while (left > 0) {
        for (auto& w : buf) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        // The buffer holds 131072 bytes, so a size of 200000 is written as 131072 and then 68928.
        std::uint64_t n = std::min<std::uint64_t>(left, buf.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
    // Closing flushes the stream, so the check below also sees a late failure such as a full disk.
    // It must also precede utimensat, or a later write would replace the modification time.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
    auto when = std::chrono::system_clock::now() - age;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::string sha256_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "unreadable";
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 16);
    // The last, short read fails the stream but gcount still tells how many bytes arrived, so they
    // are hashed before the loop ends. An empty file adds zero bytes.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
        // High nibble first: 0xAF becomes "af".
        s += hex[md[i] >> 4];
        s += hex[md[i] & 15];
    }
    return s;
}

bool in_hash_list_history(const fs::path& dest, const fs::path& file) {
    const auto rel = file.lexically_relative(dest);
    // Compares only the first component below dest, so a folder of the same name deeper down does
    // not match. The empty check protects the dereference when no relative path exists.
    return !rel.empty() && *rel.begin() == engine::mhl::kHistoryFolder;
}

std::set<std::string> recorded_names(const fs::path& dest) {
    std::set<std::string> names;
    for (const auto& r : engine::mhl::latest_records(engine::mhl::read_history(dest))) {
        // "A001/clip.mov" gives "clip.mov". Without a slash, npos + 1 wraps to 0 and the whole
        // path is kept. Equal names from different folders merge into one entry.
        names.insert(r.path.substr(r.path.rfind('/') + 1));
    }
    return names;
}

}  // namespace vostrel::faults
