// Fault injection layer for file system calls. Built as a shared library that either is
// loaded with LD_PRELOAD into a child process, or is linked into a test executable (its
// symbols then come before the C library's, so the process's own calls go through it).
//
// Configuration, read at load and by vostrel_shim_reload():
//   VOSTREL_SHIM_MATCH    fnmatch() pattern on absolute paths ('*' also matches '/')
//   VOSTREL_SHIM_OPS      comma list of: open read write fsync rename mkstemp fchmod close
//                         dirsync (fsync of a folder only)
//   VOSTREL_SHIM_ERRNO    errno of an injected failure (default EIO)
//   VOSTREL_SHIM_AFTER    bytes that matching reads may return before the faults start
//                         (default 0: faulty from the start). Once the budget is spent the
//                         layer is "tripped" and every listed operation fails on a match:
//                         with "open,read" that is a card pulled out mid-file.
//   VOSTREL_SHIM_CORRUPT_MATCH / VOSTREL_SHIM_CORRUPT_IMAGE
//                         when a file matching the pattern is flushed
//                         (fsync, fdatasync, or a range by sync_file_range with WAIT_AFTER)
//                         or closed after writing, the first flushed block is inverted in the
//                         backing image of its (loop-mounted) file system, behind the page cache.
//                         Once per path.
//   VOSTREL_SHIM_COUNT_MATCH
//                         bytes returned by read, pread and pread64 on matching paths are
//                         counted (vostrel_shim_bytes_counted()).
//   VOSTREL_SHIM_LOG      file that gets one line per injected fault ("fault OP PATH",
//                         "corrupt PATH OFFSET"), so a test can tell that its fault fired.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "tests/faults/fault_shim.h"

namespace {

// One bit per operation word, so that a set of operations fits in Config::ops and one AND tells
// whether an operation is listed. Several calls can share a bit: fdatasync() and sync_file_range()
// answer to kFsync, mmap() to kRead.
enum Op : unsigned {
    kOpen = 1u << 0,
    kRead = 1u << 1,
    kWrite = 1u << 2,
    kFsync = 1u << 3,
    kRename = 1u << 4,
    kMkstemp = 1u << 5,
    kFchmod = 1u << 6,
    kClose = 1u << 7,
    kDirsync = 1u << 8,
};

struct Config {
    std::string match;
    unsigned ops = 0;
    int err = EIO;
    // Starting value of g_budget. Zero or less makes reload() trip the layer at once.
    long long after = 0;
    std::string corrupt_match;
    std::string corrupt_image;
    std::string log_path;
    std::string count_match;
};

// Written only by reload(), which the caller runs while no other thread uses files.
Config* g_cfg = nullptr;  // never freed: calls may come in during exit
// Tested first by the wrappers' helpers. It is constant-initialised to false, so calls made before
// shim_init() has run pass straight through and do not touch g_cfg, which is still null then. A
// relaxed load is enough because reload() runs while no other thread uses files.
std::atomic<bool> g_armed{false};
// Bytes that matching reads may still return. read_gate() looks at it before a read and
// read_done() charges it afterwards with what the read really returned.
std::atomic<long long> g_budget{0};
// One-way switch shared by all operations: inject() refuses to fail anything until it is set, and
// only reload() clears it.
std::atomic<bool> g_tripped{false};
std::atomic<int> g_faults{0};
std::atomic<int> g_corruptions{0};
std::atomic<long long> g_counted{0};
std::mutex g_mutex;  // guards g_corrupted and the log file
// Paths whose block was already chosen for inversion. Like g_cfg it is allocated once and kept, so
// calls made during exit still find it.
std::set<std::string>* g_corrupted = nullptr;

// RTLD_NEXT finds the next definition of the name after this library in the search order, normally
// the C library's. A plain call by name from a wrapper would come back to the wrapper and recurse
// without end.
template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Declares a static pointer real_NAME, looked up on the first call of the enclosing function and
// kept. The type comes from the header's declaration, so a wrapper and its target cannot drift
// apart unnoticed.
#define REAL(name) static auto real_##name = real<decltype(&::name)>(#name)

// Splits at commas and ORs the bits of known words; unknown or empty words add nothing, blanks are
// not trimmed, and null gives 0. For "open,read" the first word ends at 4 and pos becomes 5, the
// second ends at 9 and pos becomes 10, past the size of 9, so the loop stops with kOpen | kRead =
// 3.
unsigned parse_ops(const char* s) {
    unsigned ops = 0;
    static const struct {
        const char* name;
        unsigned op;
    } names[] = {{"open", kOpen},     {"read", kRead},     {"write", kWrite},
                 {"fsync", kFsync},   {"rename", kRename}, {"mkstemp", kMkstemp},
                 {"fchmod", kFchmod}, {"close", kClose},   {"dirsync", kDirsync}};
    std::string list = s ? s : "";
    std::size_t pos = 0;
    while (pos <= list.size()) {
        std::size_t end = list.find(',', pos);
        if (end == std::string::npos) {
            end = list.size();
        }
        std::string word = list.substr(pos, end - pos);
        for (const auto& n : names) {
            if (word == n.name) {
                ops |= n.op;
            }
        }
        pos = end + 1;
    }
    return ops;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

void log_line(const std::string& line) {
    if (g_cfg->log_path.empty()) {
        return;
    }
    // The log is written through the real functions. Going through the wrappers could inject a
    // fault into the log itself, and that fault would call log_line() again and wait for g_mutex,
    // which this thread already holds.
    REAL(open);
    REAL(write);
    REAL(close);
    std::lock_guard lock(g_mutex);
    int fd = real_open(g_cfg->log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        std::string text = line + "\n";
        (void)!real_write(fd, text.data(), text.size());
        real_close(fd);
    }
}

// Asks the kernel for the name behind a descriptor, so wrappers that get only a number can match
// on a path. The answer is the file's current name: after a rename the same descriptor reports the
// new one. An empty result matches no pattern.
std::string fd_path(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[4096];
    ssize_t n = ::readlink(link, buf, sizeof buf - 1);
    if (n <= 0) {
        return {};
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

// Joins text only: "..", "." and symbolic links stay in the result, whereas fd_path() gives the
// resolved name. A pattern meant for both open and read has to fit both forms. An absolute path
// ignores dirfd, as the system calls do.
std::string absolute(const char* path, int dirfd = AT_FDCWD) {
    if (!path) {
        return {};
    }
    if (path[0] == '/') {
        return path;
    }
    std::string base;
    if (dirfd == AT_FDCWD) {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd)) {
            base = cwd;
        }
    } else {
        base = fd_path(dirfd);
    }
    return base + "/" + path;
}

// An empty pattern matches nothing, which is how an unset variable switches its feature off. With
// flags 0 a wildcard also matches a leading dot, so hidden temporary names are reached by '*'.
bool matches(const std::string& pattern, const std::string& path) {
    return !pattern.empty() && !path.empty() && ::fnmatch(pattern.c_str(), path.c_str(), 0) == 0;
}

// True when `op` on `path` is to fail now; sets errno and logs it.
bool inject(unsigned op, const char* op_name, const std::string& path) {
    // The cheap tests come before fnmatch(). Since g_tripped must be set, a positive
    // VOSTREL_SHIM_AFTER takes effect only when "read" is among the operations: the budget is
    // spent nowhere but in the read path.
    if (!g_armed.load(std::memory_order_relaxed) || !(g_cfg->ops & op) || !g_tripped.load() ||
        !matches(g_cfg->match, path)) {
        return false;
    }
    g_faults.fetch_add(1);
    log_line(std::string("fault ") + op_name + " " + path);
    // Set after log_line(), whose own calls may change errno.
    errno = g_cfg->err;
    return true;
}

// Repeats the cheap tests of inject() so that the readlink() in fd_path() is paid only when a
// fault is possible.
bool inject_fd(unsigned op, const char* op_name, int fd) {
    if (!g_armed.load(std::memory_order_relaxed) || !(g_cfg->ops & op) || !g_tripped.load()) {
        return false;
    }
    return inject(op, op_name, fd_path(fd));
}

// Verdict of read_gate(), handed on to read_done() so that only reads on matching paths are
// charged to the budget.
enum class Gate { Pass, Tracked, Fail };

// Front of every read-like call on `fd`. Fail: errno is set, the call must fail. Tracked: a
// matching read before the faults start; `len` is cut to what the byte budget still allows
// and read_done() is told what the call returned.
Gate read_gate(int fd, std::size_t& len) {
    if (!g_armed.load(std::memory_order_relaxed) || !(g_cfg->ops & kRead)) {
        return Gate::Pass;
    }
    if (!g_tripped.load()) {
        if (!matches(g_cfg->match, fd_path(fd))) {
            return Gate::Pass;
        }
        const long long left = g_budget.load();
        if (left > 0) {
            // Cutting the request makes the fault start at an exact byte. With a budget of 1052672
            // and reads of 1048576, the first read passes whole and leaves 4096, the second is cut
            // to 4096 and spends the budget, and the third fails.
            if (static_cast<long long>(len) > left) {
                len = static_cast<std::size_t>(left);
            }
            return Gate::Tracked;
        }
        g_tripped.store(true);
    }
    // Once tripped, a descriptor that does not match still passes; a matching one is counted and
    // logged by inject().
    return inject_fd(kRead, "read", fd) ? Gate::Fail : Gate::Pass;
}

// Counts what a read on a path of VOSTREL_SHIM_COUNT_MATCH returned.
template <typename N>
N counted(int fd, N n) {
    if (n > 0 && g_armed.load(std::memory_order_relaxed) && !g_cfg->count_match.empty() &&
        matches(g_cfg->count_match, fd_path(fd))) {
        g_counted.fetch_add(static_cast<long long>(n));
    }
    return n;
}

// fetch_sub() returns the balance before the subtraction, so "balance <= n" means that this read
// used up the rest. End of file (0) and real errors (-1) charge nothing, and errno from a failed
// call stays as it was.
template <typename N>
N read_done(Gate gate, N n) {
    if (gate == Gate::Tracked && n > 0 && g_budget.fetch_sub(static_cast<long long>(n)) <= n) {
        g_tripped.store(true);
    }
    return n;
}

// Inverts the block at `file_offset` of the file on its device, once per path.
void corrupt_on_flush(int fd, off_t file_offset = 0, bool writers_only = false) {
    if (!g_armed.load(std::memory_order_relaxed) || g_cfg->corrupt_match.empty()) {
        return;
    }
    // Used by close(): closing a descriptor that was open for reading only must not count as the
    // end of writing.
    if (writers_only) {
        int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
            return;
        }
    }
    std::string path = fd_path(fd);
    if (!matches(g_cfg->corrupt_match, path)) {
        return;
    }
    {
        // The path is claimed before the work, so concurrent flushes cannot both invert the block;
        // a second inversion would restore the original bytes. The claim also stands when a later
        // step fails. The lock ends with this block because log_line() takes the same mutex.
        std::lock_guard lock(g_mutex);
        if (!g_corrupted->insert(path).second) {
            return;
        }
    }
    REAL(fdatasync);
    REAL(open);
    REAL(pread);
    REAL(pwrite);
    REAL(close);
    // The data has to be on the device before the image is changed, or a later write-back of dirty
    // pages would overwrite the inverted block. This matters above all for close(), which arrives
    // here without a flush.
    real_fdatasync(fd);
    // struct fiemap ends in an array without a size, so the buffer adds room for the single extent
    // requested.
    alignas(struct fiemap) char buf[sizeof(struct fiemap) + sizeof(struct fiemap_extent)] = {};
    auto* fm = reinterpret_cast<struct fiemap*>(buf);
    fm->fm_start = static_cast<std::uint64_t>(file_offset);
    fm->fm_length = 4096;
    fm->fm_flags = FIEMAP_FLAG_SYNC;
    fm->fm_extent_count = 1;
    // Fails on file systems without extent mapping; an empty file has no extent to return. Both
    // are logged as "corrupt-failed" and leave the corruption count alone.
    if (::ioctl(fd, FS_IOC_FIEMAP, fm) != 0 || fm->fm_mapped_extents < 1) {
        log_line("corrupt-failed " + path + " fiemap");
        return;
    }
    const auto& ext = fm->fm_extents[0];
    // Distance from the start of the extent to the wanted offset. For offset 8192 in an extent
    // with logical start 4096 and physical start 1048576, it is 4096 and the block lies at
    // 1052672. If the extent starts after the offset, its first block is taken.
    const std::uint64_t into =
        static_cast<std::uint64_t>(file_offset) > ext.fe_logical ? file_offset - ext.fe_logical : 0;
    if (into >= ext.fe_length) {
        log_line("corrupt-failed " + path + " extent");
        return;
    }
    // The physical position is a byte offset on the block device. It can serve as an offset in the
    // image because the file system is expected to start at the image's first byte.
    const off_t offset = static_cast<off_t>(ext.fe_physical + into);
    const std::size_t len = ext.fe_length - into < 4096 ? ext.fe_length - into : 4096;
    int img = real_open(g_cfg->corrupt_image.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (img < 0) {
        log_line("corrupt-failed " + path + " image");
        return;
    }
    char block[4096];
    bool ok = real_pread(img, block, len, offset) == static_cast<ssize_t>(len);
    // Inverting changes every byte, whatever the block held, for example 0x00 to 0xFF.
    for (std::size_t i = 0; ok && i < len; ++i) {
        block[i] = static_cast<char>(~block[i]);
    }
    ok = ok && real_pwrite(img, block, len, offset) == static_cast<ssize_t>(len);
    ok = ok && real_fdatasync(img) == 0;
    real_close(img);
    if (ok) {
        // Counted only after the changed block was written and flushed in full, so a count of 1
        // proves that the device differs from the cached pages.
        g_corruptions.fetch_add(1);
        log_line("corrupt " + path + " " + std::to_string(offset));
    } else {
        log_line("corrupt-failed " + path + " write");
    }
}

// Shared check of the open family, with all variants logged as "open". Returns -1 with errno
// already set, or 0 to go on. Callers ask before the real call, so a refused creation leaves no
// file behind.
int open_common(const char* name, int dirfd, const char* path) {
    if (!g_armed.load(std::memory_order_relaxed) || !(g_cfg->ops & kOpen)) {
        return 0;
    }
    (void)name;
    return inject(kOpen, "open", absolute(path, dirfd)) ? -1 : 0;
}

// Runs at load, which configures a preloaded child from its environment. A process that changes
// the variables later has to call vostrel_shim_reload() itself.
__attribute__((constructor)) void shim_init() {
    vostrel_shim_reload();
}

}  // namespace

extern "C" {

void vostrel_shim_reload(void) {
    if (!g_corrupted) {
        g_corrupted = new std::set<std::string>;
    }
    // Disarmed first and armed again as the last step, so the helpers do not act on a half-filled
    // configuration.
    g_armed.store(false);
    if (!g_cfg) {
        g_cfg = new Config;
    }
    *g_cfg = Config{};
    g_cfg->match = env("VOSTREL_SHIM_MATCH");
    g_cfg->ops = parse_ops(std::getenv("VOSTREL_SHIM_OPS"));
    std::string e = env("VOSTREL_SHIM_ERRNO");
    g_cfg->err = e.empty() ? EIO : std::atoi(e.c_str());
    std::string after = env("VOSTREL_SHIM_AFTER");
    g_cfg->after = after.empty() ? 0 : std::atoll(after.c_str());
    g_cfg->corrupt_match = env("VOSTREL_SHIM_CORRUPT_MATCH");
    g_cfg->corrupt_image = env("VOSTREL_SHIM_CORRUPT_IMAGE");
    g_cfg->log_path = env("VOSTREL_SHIM_LOG");
    g_cfg->count_match = env("VOSTREL_SHIM_COUNT_MATCH");
    g_counted.store(0);
    g_budget.store(g_cfg->after);
    g_tripped.store(g_cfg->after <= 0);
    g_faults.store(0);
    g_corruptions.store(0);
    {
        std::lock_guard lock(g_mutex);
        g_corrupted->clear();
    }
    // Any one of the three features arms the layer. Faults need both operations and a path
    // pattern; corruption and counting need just their own pattern.
    g_armed.store((g_cfg->ops != 0 && !g_cfg->match.empty()) || !g_cfg->corrupt_match.empty() ||
                  !g_cfg->count_match.empty());
}

int vostrel_shim_faults(void) {
    return g_faults.load();
}
int vostrel_shim_corruptions(void) {
    return g_corruptions.load();
}
// With a budget of zero this is 1 from the reload on, before any fault; vostrel_shim_faults()
// tells whether one fired.
int vostrel_shim_tripped(void) {
    return g_tripped.load() ? 1 : 0;
}

long long vostrel_shim_bytes_counted(void) {
    return g_counted.load();
}

// ---- open ----

int open(const char* path, int flags, ...) {
    REAL(open);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (open_common("open", AT_FDCWD, path) != 0) {
        return -1;
    }
    return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    REAL(open64);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (open_common("open64", AT_FDCWD, path) != 0) {
        return -1;
    }
    return real_open64(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    REAL(openat);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (open_common("openat", dirfd, path) != 0) {
        return -1;
    }
    return real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    REAL(openat64);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (open_common("openat64", dirfd, path) != 0) {
        return -1;
    }
    return real_openat64(dirfd, path, flags, mode);
}

// Entry point that glibc's fortified headers call instead of open() when the flags are not known
// at compile time, so programs built that way are covered too. It carries no mode.
int __open_2(const char* path, int flags) {
    static auto real_fn = real<int (*)(const char*, int)>("__open_2");
    if (open_common("__open_2", AT_FDCWD, path) != 0) {
        return -1;
    }
    return real_fn(path, flags);
}

int __open64_2(const char* path, int flags) {
    static auto real_fn = real<int (*)(const char*, int)>("__open64_2");
    if (open_common("__open64_2", AT_FDCWD, path) != 0) {
        return -1;
    }
    return real_fn(path, flags);
}

int __openat_2(int dirfd, const char* path, int flags) {
    static auto real_fn = real<int (*)(int, const char*, int)>("__openat_2");
    if (open_common("__openat_2", dirfd, path) != 0) {
        return -1;
    }
    return real_fn(dirfd, path, flags);
}

// Needs its own wrapper because the C library opens the file internally, without coming back
// through the open() above.
FILE* fopen(const char* path, const char* mode) {
    REAL(fopen);
    if (open_common("fopen", AT_FDCWD, path) != 0) {
        return nullptr;
    }
    return real_fopen(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    REAL(fopen64);
    if (open_common("fopen64", AT_FDCWD, path) != 0) {
        return nullptr;
    }
    return real_fopen64(path, mode);
}

// ---- read ----

ssize_t read(int fd, void* buf, size_t len) {
    REAL(read);
    const Gate g = read_gate(fd, len);
    if (g == Gate::Fail) {
        return -1;
    }
    // The real read comes first, then the budget is charged, then the bytes are counted, so both
    // totals rest on what was returned and not on what was asked for.
    return counted(fd, read_done(g, real_read(fd, buf, len)));
}

ssize_t pread(int fd, void* buf, size_t len, off_t off) {
    REAL(pread);
    const Gate g = read_gate(fd, len);
    if (g == Gate::Fail) {
        return -1;
    }
    return counted(fd, read_done(g, real_pread(fd, buf, len, off)));
}

ssize_t pread64(int fd, void* buf, size_t len, off64_t off) {
    REAL(pread64);
    const Gate g = read_gate(fd, len);
    if (g == Gate::Fail) {
        return -1;
    }
    return counted(fd, read_done(g, real_pread64(fd, buf, len, off)));
}

// The gate sees the sum of all buffers. With two buffers of 4096 and 5000 bytes left, len is cut
// to 5000 and only the first buffer is filled, with 4096; the next call gets the remaining 904 and
// trips the layer.
ssize_t readv(int fd, const struct iovec* iov, int n) {
    REAL(readv);
    REAL(read);
    std::size_t len = 0;
    for (int i = 0; i < n; ++i) {
        len += iov[i].iov_len;
    }
    const std::size_t want = len;
    const Gate g = read_gate(fd, len);
    if (g == Gate::Fail) {
        return -1;
    }
    if (len < want) {
        // The budget ends inside this call: hand out what is left of it as a short read.
        return read_done(
            g, n > 0 ? real_read(fd, iov[0].iov_base, std::min(len, iov[0].iov_len)) : ssize_t{0});
    }
    return read_done(g, real_readv(fd, iov, n));
}

ssize_t preadv(int fd, const struct iovec* iov, int n, off_t off) {
    REAL(preadv);
    REAL(pread);
    std::size_t len = 0;
    for (int i = 0; i < n; ++i) {
        len += iov[i].iov_len;
    }
    const std::size_t want = len;
    const Gate g = read_gate(fd, len);
    if (g == Gate::Fail) {
        return -1;
    }
    if (len < want) {
        return read_done(g,
                         n > 0 ? real_pread(fd, iov[0].iov_base, std::min(len, iov[0].iov_len), off)
                               : ssize_t{0});
    }
    return read_done(g, real_preadv(fd, iov, n, off));
}

// Pages of a mapping are read without a call that could be charged, so a mapping does not use the
// budget and fails only once the layer is tripped. Anonymous mappings, with fd -1, are passed on.
void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
    REAL(mmap);
    if (fd >= 0 && inject_fd(kRead, "mmap", fd)) {
        return MAP_FAILED;
    }
    return real_mmap(addr, len, prot, flags, fd, off);
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off64_t off) {
    REAL(mmap64);
    if (fd >= 0 && inject_fd(kRead, "mmap", fd)) {
        return MAP_FAILED;
    }
    return real_mmap64(addr, len, prot, flags, fd, off);
}

// ---- write ----

ssize_t write(int fd, const void* buf, size_t len) {
    // The fault is decided before the real call, so no part of a refused write reaches the file.
    REAL(write);
    if (inject_fd(kWrite, "write", fd)) {
        return -1;
    }
    return real_write(fd, buf, len);
}

ssize_t pwrite(int fd, const void* buf, size_t len, off_t off) {
    REAL(pwrite);
    if (inject_fd(kWrite, "write", fd)) {
        return -1;
    }
    return real_pwrite(fd, buf, len, off);
}

ssize_t pwrite64(int fd, const void* buf, size_t len, off64_t off) {
    REAL(pwrite64);
    if (inject_fd(kWrite, "write", fd)) {
        return -1;
    }
    return real_pwrite64(fd, buf, len, off);
}

ssize_t writev(int fd, const struct iovec* iov, int n) {
    REAL(writev);
    if (inject_fd(kWrite, "write", fd)) {
        return -1;
    }
    return real_writev(fd, iov, n);
}

ssize_t pwritev(int fd, const struct iovec* iov, int n, off_t off) {
    REAL(pwritev);
    if (inject_fd(kWrite, "write", fd)) {
        return -1;
    }
    return real_pwritev(fd, iov, n, off);
}

// ---- in-kernel copies: a read of the source and a write of the target ----

ssize_t copy_file_range(int in, off64_t* in_off, int out, off64_t* out_off, size_t len,
                        unsigned flags) {
    REAL(copy_file_range);
    // The bytes moved are charged as a read of the source, and a cut len simply becomes a short
    // copy, which callers must handle anyway. If the read side fails, the write side is not asked,
    // so one call logs one fault.
    const Gate g = read_gate(in, len);
    if (g == Gate::Fail || inject_fd(kWrite, "write", out)) {
        return -1;
    }
    return read_done(g, real_copy_file_range(in, in_off, out, out_off, len, flags));
}

ssize_t sendfile(int out, int in, off_t* off, size_t len) {
    REAL(sendfile);
    const Gate g = read_gate(in, len);
    if (g == Gate::Fail || inject_fd(kWrite, "write", out)) {
        return -1;
    }
    return read_done(g, real_sendfile(out, in, off, len));
}

ssize_t sendfile64(int out, int in, off64_t* off, size_t len) {
    REAL(sendfile64);
    const Gate g = read_gate(in, len);
    if (g == Gate::Fail || inject_fd(kWrite, "write", out)) {
        return -1;
    }
    return read_done(g, real_sendfile64(out, in, off, len));
}

ssize_t splice(int in, off64_t* in_off, int out, off64_t* out_off, size_t len, unsigned flags) {
    REAL(splice);
    const Gate g = read_gate(in, len);
    if (g == Gate::Fail || inject_fd(kWrite, "write", out)) {
        return -1;
    }
    return read_done(g, real_splice(in, in_off, out, out_off, len, flags));
}

// ---- flush ----

static bool is_folder(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

int fsync(int fd) {
    REAL(fsync);
    // "fsync" hits files and folders alike; "dirsync" lets file flushes pass and fails only those
    // of folders.
    if (inject_fd(kFsync, "fsync", fd) ||
        (g_armed.load(std::memory_order_relaxed) && (g_cfg->ops & kDirsync) && is_folder(fd) &&
         inject_fd(kDirsync, "dirsync", fd))) {
        return -1;
    }
    int rc = real_fsync(fd);
    // Only a flush that succeeded leads to corruption, since the block must already be on the
    // device.
    if (rc == 0) {
        corrupt_on_flush(fd);
    }
    return rc;
}

int fdatasync(int fd) {
    REAL(fdatasync);
    if (inject_fd(kFsync, "fdatasync", fd)) {
        return -1;
    }
    int rc = real_fdatasync(fd);
    if (rc == 0) {
        corrupt_on_flush(fd);
    }
    return rc;
}

int sync_file_range(int fd, off64_t off, off64_t len, unsigned flags) {
    REAL(sync_file_range);
    if (inject_fd(kFsync, "sync_file_range", fd)) {
        return -1;
    }
    int rc = real_sync_file_range(fd, off, len, flags);
    // Without WAIT_AFTER the call may return while the range is still being written. Such a call
    // does not claim the path, so a later flush can still corrupt it. Passing off puts the
    // inverted block inside the range just flushed.
    if (rc == 0 && (flags & SYNC_FILE_RANGE_WAIT_AFTER)) {
        corrupt_on_flush(fd, off);  // the range is on the device now
    }
    return rc;
}

int fchmod(int fd, mode_t mode) {
    REAL(fchmod);
    if (inject_fd(kFchmod, "fchmod", fd)) {
        return -1;
    }
    return real_fchmod(fd, mode);
}

int close(int fd) {
    REAL(close);
    if (g_armed.load(std::memory_order_relaxed)) {
        // Must come before the real close, because the descriptor is needed to find the path and
        // the extent. A path already claimed by an earlier flush is skipped.
        corrupt_on_flush(fd, 0, true);  // a copy closed without a flush
        if (inject_fd(kClose, "close", fd)) {
            int err = errno;
            real_close(fd);  // Linux releases the descriptor even when close reports an error
            errno = err;
            return -1;
        }
    }
    return real_close(fd);
}

// ---- names ----

int rename(const char* from, const char* to) {
    REAL(rename);
    // Either name may match. The source is tried first and a hit there ends the test, so one call
    // gives one fault, and both names stay as they were.
    if (g_armed.load(std::memory_order_relaxed) &&
        (inject(kRename, "rename", absolute(from)) || inject(kRename, "rename", absolute(to)))) {
        return -1;
    }
    return real_rename(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
    REAL(renameat);
    if (g_armed.load(std::memory_order_relaxed) &&
        (inject(kRename, "rename", absolute(from, fromfd)) ||
         inject(kRename, "rename", absolute(to, tofd)))) {
        return -1;
    }
    return real_renameat(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
    REAL(renameat2);
    if (g_armed.load(std::memory_order_relaxed) &&
        (inject(kRename, "rename", absolute(from, fromfd)) ||
         inject(kRename, "rename", absolute(to, tofd)))) {
        return -1;
    }
    return real_renameat2(fromfd, from, tofd, to, flags);
}

int mkstemp(char* tmpl) {
    REAL(mkstemp);
    // The template is matched before its X characters are replaced, so a pattern has to allow for
    // them, as "*NAME*" does. On a fault the template is left unchanged.
    if (g_armed.load(std::memory_order_relaxed) && inject(kMkstemp, "mkstemp", absolute(tmpl))) {
        return -1;
    }
    return real_mkstemp(tmpl);
}

int mkostemp(char* tmpl, int flags) {
    REAL(mkostemp);
    if (g_armed.load(std::memory_order_relaxed) && inject(kMkstemp, "mkstemp", absolute(tmpl))) {
        return -1;
    }
    return real_mkostemp(tmpl, flags);
}

int mkstemps(char* tmpl, int suffixlen) {
    REAL(mkstemps);
    if (g_armed.load(std::memory_order_relaxed) && inject(kMkstemp, "mkstemp", absolute(tmpl))) {
        return -1;
    }
    return real_mkstemps(tmpl, suffixlen);
}

int mkostemps(char* tmpl, int suffixlen, int flags) {
    REAL(mkostemps);
    if (g_armed.load(std::memory_order_relaxed) && inject(kMkstemp, "mkstemp", absolute(tmpl))) {
        return -1;
    }
    return real_mkostemps(tmpl, suffixlen, flags);
}

}  // extern "C"
