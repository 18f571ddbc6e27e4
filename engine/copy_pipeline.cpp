#include "engine/copy_pipeline.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/copy_job_fs.h"
#include "engine/gps_reader.h"
#include "engine/hashing.h"

namespace vostrel::engine::detail {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kAlign = 4096;
// The copy is read back in segments of this size once they are on the disk.
constexpr std::uint64_t kSegment = std::uint64_t{8} << 20;

struct AlignedBuffer {
    explicit AlignedBuffer(std::size_t n)
        : size((n + kAlign - 1) / kAlign * kAlign),
          data(static_cast<char*>(std::aligned_alloc(kAlign, size))) {
        if (data == nullptr) {
            throw std::bad_alloc();
        }
    }
    ~AlignedBuffer() { std::free(data); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    std::size_t size;
    char* data;
};

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

std::size_t read_some(int fd, char* buf, std::size_t n, const fs::path& path) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw os_error(errno, path);
        }
        if (r == 0) {
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    return got;
}

void pwrite_all(int fd, const char* p, std::size_t n, std::uint64_t off, const fs::path& path) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw os_error(errno, path);
        }
        p += w;
        n -= static_cast<std::size_t>(w);
        off += static_cast<std::uint64_t>(w);
    }
}

// Writes a range of the copy to the disk and drops it from the page cache, so that the
// following read comes from the device.
void flush_and_drop(int fd, std::uint64_t off, std::uint64_t len, const fs::path& path) {
#ifdef __linux__
    if (::sync_file_range(fd, static_cast<off64_t>(off), static_cast<off64_t>(len),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
        throw os_error(errno, path);
    }
#else
    if (::fsync(fd) != 0) {
        throw os_error(errno, path);
    }
#endif
    ::posix_fadvise(fd, static_cast<off_t>(off), static_cast<off_t>(len), POSIX_FADV_DONTNEED);
}

// Starts writing a range of the copy to the disk without waiting for it.
void start_writeback(int fd, std::uint64_t off, std::uint64_t len) {
#ifdef __linux__
    ::sync_file_range(fd, static_cast<off64_t>(off), static_cast<off64_t>(len),
                      SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
    (void)off;
    (void)len;
#endif
}

// Hashes the card's blocks on its own thread while the copying thread reads and writes them.
class BlockHasher {
  public:
    BlockHasher(std::size_t block_size, std::size_t buffers) : lens_(buffers) {
        for (std::size_t i = 0; i < buffers; ++i) {
            bufs_.push_back(std::make_unique<AlignedBuffer>(block_size));
        }
        thread_ = std::thread([this] { run(); });
    }
    ~BlockHasher() {
        {
            std::lock_guard lock(mu_);
            aborted_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    BlockHasher(const BlockHasher&) = delete;
    BlockHasher& operator=(const BlockHasher&) = delete;

    // The buffer for the next block, once the hasher is done with its earlier content.
    char* acquire() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return filled_ - hashed_ < bufs_.size() || failed_; });
        if (failed_) {
            throw std::runtime_error(error_);
        }
        return bufs_[filled_ % bufs_.size()]->data;
    }
    // Hands the block just read into the buffer of acquire() to the hasher.
    void submit(std::size_t len) {
        {
            std::lock_guard lock(mu_);
            lens_[filled_ % bufs_.size()] = len;
            ++filled_;
        }
        cv_.notify_all();
    }
    // The digest of every block submitted.
    std::string digest() {
        {
            std::lock_guard lock(mu_);
            ended_ = true;
        }
        cv_.notify_all();
        thread_.join();
        if (failed_) {
            throw std::runtime_error(error_);
        }
        return digest_;
    }

  private:
    void run() {
        try {
            Sha256 sha;
            for (std::size_t j = 0;; ++j) {
                std::size_t len = 0;
                {
                    std::unique_lock lock(mu_);
                    cv_.wait(lock, [&] { return aborted_ || ended_ || filled_ > j; });
                    if (aborted_) {
                        return;
                    }
                    if (filled_ <= j) {
                        digest_ = sha.hex_digest();
                        return;
                    }
                    len = lens_[j % bufs_.size()];
                }
                sha.update(bufs_[j % bufs_.size()]->data, len);
                {
                    std::lock_guard lock(mu_);
                    ++hashed_;
                }
                cv_.notify_all();
            }
        } catch (const std::exception& e) {
            std::lock_guard lock(mu_);
            failed_ = true;
            error_ = e.what();
        }
        cv_.notify_all();
    }

    std::vector<std::unique_ptr<AlignedBuffer>> bufs_;
    std::vector<std::size_t> lens_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t filled_ = 0;
    std::size_t hashed_ = 0;
    bool ended_ = false;
    bool aborted_ = false;
    bool failed_ = false;
    std::string error_;
    std::string digest_;
    std::thread thread_;
};

// Reads back the copy behind the writer; its blocks are hashed on a thread of their own, so
// that waiting for the disk and hashing overlap.
class Verifier {
  public:
    Verifier(int fd, const fs::path& path, std::size_t buffer_size)
        : fd_(fd), path_(path), block_size_(buffer_size), thread_([this] { run(); }) {}
    ~Verifier() {
        abort();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    void written(std::uint64_t upto) {
        std::lock_guard lock(mu_);
        written_ = upto;
        cv_.notify_all();
    }
    // The writer is done and the file flushed: read back the rest.
    void finish(std::uint64_t total) {
        {
            std::lock_guard lock(mu_);
            written_ = total;
            finished_ = true;
        }
        cv_.notify_all();
    }
    void abort() {
        {
            std::lock_guard lock(mu_);
            aborted_ = true;
        }
        cv_.notify_all();
    }
    // Joins and returns the copy's digest; throws the read-back's error.
    std::string result() {
        thread_.join();
        if (!error_.empty()) {
            throw std::runtime_error(error_);
        }
        return digest_;
    }

  private:
    void run() {
        try {
            BlockHasher sha(block_size_, 2);  // one read while one is hashed
            std::uint64_t done = 0;
            for (;;) {
                std::uint64_t upto = 0;
                bool last = false;
                {
                    std::unique_lock lock(mu_);
                    cv_.wait(lock,
                             [&] { return aborted_ || finished_ || written_ >= done + kSegment; });
                    if (aborted_) {
                        return;
                    }
                    last = finished_;
                    upto = last ? written_ : done + kSegment;
                }
                if (last) {
                    // Flushed by the writer: drop what is cached and read the rest.
                    ::posix_fadvise(fd_, static_cast<off_t>(done), 0, POSIX_FADV_DONTNEED);
                    read_range(sha, done, UINT64_MAX);
                    digest_ = sha.digest();
                    return;
                }
                flush_and_drop(fd_, done, upto - done, path_);
                read_range(sha, done, upto);
                done = upto;
            }
        } catch (const std::exception& e) {
            error_ = e.what();
        } catch (...) {
        }
        if (error_.empty() && digest_.empty()) {
            error_ = "read-back failed";
        }
    }

    // Reads [from, to) and hashes it; from and to are multiples of the segment size, or to is
    // past the end of the file. Stops at the end of the file.
    void read_range(BlockHasher& sha, std::uint64_t from, std::uint64_t to) {
        while (from < to) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(block_size_, to - from));
            char* buf = sha.acquire();
            ssize_t n = ::pread(fd_, buf, want, static_cast<off_t>(from));
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw os_error(errno, path_);
            }
            if (n == 0) {
                return;
            }
            // A short read is not the end of the file (network and FUSE file systems return
            // less than asked); only a read of nothing is.
            sha.submit(static_cast<std::size_t>(n));
            from += static_cast<std::uint64_t>(n);
        }
    }

    int fd_;
    fs::path path_;
    std::size_t block_size_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t written_ = 0;
    bool finished_ = false;
    bool aborted_ = false;
    std::string error_;
    std::string digest_;
    std::thread thread_;  // last: starts once the rest is built
};

int error_code_of(const std::exception& e) {
    const auto* os = dynamic_cast<const OsError*>(&e);
    return os != nullptr ? os->code() : 0;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether a file's status shows no change of its content between two looks. The change
// time is left out: some file systems of phones and cameras (FUSE) make it up on every look.
bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           same_time(a.st_mtim, b.st_mtim);
}

fs::path make_temp(const fs::path& dir, const std::string& name, Fd& fd) {
    // Keep the temporary name within the file system's limit of 255 bytes.
    const std::string stem = name.size() > 200 ? name.substr(0, 200) : name;
    std::string tmpl = (dir / ("." + stem + std::string(kPartialMarker) + "XXXXXX")).string();
    fd.fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd.fd < 0) {
        throw os_error(errno, dir / name);
    }
    return tmpl;
}

}  // namespace

CopyOutcome copy_to_temp(const CopySource& source, const fs::path& target_dir, bool verify,
                         const CopyJobOptions& options) {
    CopyOutcome out;
    try {
        make_dirs(target_dir, &out.created_dirs);
    } catch (const std::exception& e) {
        out.failed = FailStage::MakeDir;
        out.error = e.what();
        out.error_code = error_code_of(e);
        return out;
    }

    Fd dst;
    fs::path temp;
    FailStage stage = FailStage::Copy;
    try {
        const std::string name = source.path.filename().string();
        // O_NONBLOCK: a name that has become a pipe since the scan must not hang the job.
        Fd src(::open(source.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (src.fd < 0) {
            throw os_error(errno, source.path);
        }
        struct stat at_open {};
        if (::fstat(src.fd, &at_open) != 0) {
            throw os_error(errno, source.path);
        }
        if (!S_ISREG(at_open.st_mode)) {
            throw os_error(EINVAL, source.path);
        }
        ::posix_fadvise(src.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        temp = make_temp(target_dir, name, dst);
        const std::size_t bs = std::max<std::size_t>(options.buffer_size, kAlign);
        // With verification the card's blocks are hashed on a second thread (ring of
        // buffers), and the copy is read back and hashed on a third, behind the writes.
        std::unique_ptr<BlockHasher> hasher;
        std::unique_ptr<AlignedBuffer> single;
        std::unique_ptr<AlignedBuffer> scratch;  // bytes changed by before_write
        std::unique_ptr<Verifier> verifier;
        if (verify) {
            hasher = std::make_unique<BlockHasher>(bs, 4);
            verifier = std::make_unique<Verifier>(dst.fd, temp, bs);
        } else {
            single = std::make_unique<AlignedBuffer>(bs);
        }
        std::uint64_t off = 0;
        std::uint64_t announced = 0;
        for (;;) {
            char* data = hasher ? hasher->acquire() : single->data;
            const std::size_t n = read_some(src.fd, data, bs, source.path);
            if (n == 0) {
                break;
            }
            if (options.after_read) {
                options.after_read(source.path, off, std::span<const char>(data, n));
            }
            if (hasher) {
                hasher->submit(n);
            }
            const char* out_bytes = data;
            if (options.before_write) {
                char* w = data;
                if (hasher) {  // the hasher still reads the block: change a copy of it
                    if (!scratch) {
                        scratch = std::make_unique<AlignedBuffer>(bs);
                    }
                    std::memcpy(scratch->data, data, n);
                    w = scratch->data;
                }
                options.before_write(source.path, off, std::span<char>(w, n));
                out_bytes = w;
            }
            pwrite_all(dst.fd, out_bytes, n, off, temp);
            off += n;
            if (off - announced >= kSegment) {
                start_writeback(dst.fd, announced, off - announced);
                announced = off;
                if (verifier) {
                    verifier->written(off);
                }
            }
            if (n < bs) {
                break;
            }
        }
        // The bytes read are the card file only if it stayed as it was while they were read.
        struct stat at_end {};
        struct stat by_name {};
        if (::fstat(src.fd, &at_end) != 0) {
            throw os_error(errno, source.path);
        }
        if (::stat(source.path.c_str(), &by_name) != 0) {
            throw os_error(errno, source.path);
        }
        if (!same_file_state(at_open, at_end) || !same_file_state(at_open, by_name) ||
            off != static_cast<std::uint64_t>(at_open.st_size)) {
            throw std::runtime_error("File changed while it was copied: '" + source.path.string() +
                                     "'");
        }
        if (::fdatasync(dst.fd) != 0) {
            throw os_error(errno, temp);
        }
        if (verifier) {
            verifier->finish(off);
            stage = FailStage::Verify;
            const std::string copy_digest = verifier->result();
            if (copy_digest != hasher->digest()) {
                out.mismatch = true;
            }
        }
        if (!out.mismatch) {
            stage = FailStage::Copy;
            if (::fchmod(dst.fd, at_open.st_mode & 07777) != 0) {
                throw os_error(errno, temp);
            }
            const struct timespec times[2] = {at_open.st_atim, at_open.st_mtim};
            if (::futimens(dst.fd, times) != 0) {
                throw os_error(errno, temp);
            }
        }
        const int fd = dst.fd;
        dst.fd = -1;
        if (::close(fd) != 0 && !out.mismatch) {
            throw os_error(errno, temp);
        }
        if (out.mismatch) {
            ::unlink(temp.c_str());
            return out;
        }
    } catch (const std::exception& e) {
        if (!temp.empty()) {
            ::unlink(temp.c_str());
        }
        out.failed = stage;
        out.error = e.what();
        out.error_code = error_code_of(e);
        return out;
    } catch (...) {
        if (!temp.empty()) {
            ::unlink(temp.c_str());
        }
        out.failed = stage;
        out.error = "unknown error";
        return out;
    }
    out.temp = temp;
    out.has_gps = extract_gps_coordinates(source.path).has_position();
    return out;
}

void publish(const fs::path& temp, const fs::path& target, bool replace) {
    if (replace) {
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            throw os_error(errno, target);
        }
        return;
    }
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        throw os_error(errno, target);
    }
#endif
    // A hard link fails rather than replace an existing name.
    if (::link(temp.c_str(), target.c_str()) == 0) {
        ::unlink(temp.c_str());
        return;
    }
    const int err = errno;
    if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS) {
        throw os_error(err, target);
    }
    // No hard links either (FAT, exFAT): look, then rename. Only a file made by someone else
    // in between the two calls could still be replaced.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
        throw os_error(EEXIST, target);
    }
    if (errno != ENOENT) {
        throw os_error(errno, target);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        throw os_error(errno, target);
    }
}

void fsync_dir(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace vostrel::engine::detail
