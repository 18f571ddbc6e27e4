// The copy job where a picture could be lost, or a failure reported as success: a copy of the
// same job replaced, a card file that changes while it is copied, destinations without the
// safe rename, short reads, sizes at the edges of the buffers, links on the card.
#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "copy_job_test_util.h"
#include "engine/copy_job.h"
#include "engine/hashing.h"
#include "platform/file_io.h"
#include "platform/log.h"

#if defined(__SANITIZE_THREAD__)
#define VOSTREL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VOSTREL_TSAN 1
#endif
#endif

// File calls the tests can make fail or fall short. Off unless a test turns them on; the
// thread sanitizer brings its own versions of read and pread, so those stay out of its builds.
namespace {
std::atomic<bool> g_no_renameat2{false};  // renameat2 answers EINVAL (flag not supported)
std::atomic<bool> g_no_link{false};       // link answers EPERM (no hard links: FAT, exFAT)
std::atomic<bool> g_short_reads{false};   // read and pread return at most kShortRead bytes
constexpr std::size_t kShortRead = 4099;

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" {
int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) __THROW {
    if (g_no_renameat2 && flags != 0) {
        errno = EINVAL;
        return -1;
    }
    static const auto fn = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    return fn(fromfd, from, tofd, to, flags);
}
int link(const char* from, const char* to) __THROW {
    if (g_no_link) {
        errno = EPERM;
        return -1;
    }
    static const auto fn = real<int (*)(const char*, const char*)>("link");
    return fn(from, to);
}
#if !defined(VOSTREL_TSAN)
ssize_t read(int fd, void* buf, size_t n) {
    static const auto fn = real<ssize_t (*)(int, void*, size_t)>("read");
    return fn(fd, buf, g_short_reads ? std::min(n, kShortRead) : n);
}
ssize_t pread(int fd, void* buf, size_t n, off_t off) {
    static const auto fn = real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return fn(fd, buf, g_short_reads ? std::min(n, kShortRead) : n, off);
}
ssize_t pread64(int fd, void* buf, size_t n, off64_t off) {
    static const auto fn = real<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    return fn(fd, buf, g_short_reads ? std::min(n, kShortRead) : n, off);
}
#endif
}

namespace vostrel::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using vostrel::test_support::relative_files_below;
using vostrel::test_util::kNs;
using vostrel::test_util::kT;
using vostrel::test_util::random_bytes;
using vostrel::test_util::read_file;
using vostrel::test_util::write_file;

// Whether a file holds exactly the given bytes (without printing them when it does not).
::testing::AssertionResult holds(const fs::path& p, const std::string& content) {
    if (!fs::exists(p)) {
        return ::testing::AssertionFailure() << p << " is missing";
    }
    const std::string got = read_file(p);
    if (got != content) {
        return ::testing::AssertionFailure()
               << p << " holds " << got.size() << " other bytes, not " << content.size();
    }
    return ::testing::AssertionSuccess();
}

class Flag {
  public:
    explicit Flag(std::atomic<bool>& f) : f_(f) { f_ = true; }
    ~Flag() { f_ = false; }
    Flag(const Flag&) = delete;
    Flag& operator=(const Flag&) = delete;

  private:
    std::atomic<bool>& f_;
};

class CopyJobSafety : public vostrel::test_util::CopyJobFixture {
  protected:
    CopyJobSafety() : CopyJobFixture("CARD") {}
};

// Two pictures of one card share a name (two camera folders, same day). Under "overwrite" the
// second must not replace the first one's copy: both are counted as copied, so both must be
// there. The file that was in the destination before the job is still replaced.
TEST_F(CopyJobSafety, OverwriteNeverReplacesACopyOfTheSameJob) {
    settings_.set("conflict_policy", "overwrite");
    write_file(day_ / "IMG_0001.JPG", "from an earlier card", kT - 3600 * kNs);
    const std::string newer = random_bytes(3000, 1);
    const std::string older = random_bytes(2000, 2);
    const std::string oldest = random_bytes(1000, 3);
    write_file(card_ / "DCIM" / "101CANON" / "IMG_0001.JPG", newer, kT + 30 * kNs);
    write_file(card_ / "DCIM" / "100CANON" / "IMG_0001.JPG", older, kT + 20 * kNs);
    // A card file that carries the alternative name the older one gets.
    write_file(card_ / "DCIM" / "100CANON" / "IMG_0001_1709812820.JPG", oldest, kT + 10 * kNs);
    for (unsigned parallel : {1u, 8u}) {
        SCOPED_TRACE(parallel);
        fs::remove_all(dest_);
        write_file(day_ / "IMG_0001.JPG", "from an earlier card", kT - 3600 * kNs);
        CopyJobOptions opt;
        opt.max_parallel_files = parallel;
        const CopyJobReport r = run(opt);
        EXPECT_EQ(r.stats.files_copied, 3);
        EXPECT_EQ(r.result.verification, "3/3 Files Verified (SHA256)");
        EXPECT_TRUE(holds(day_ / "IMG_0001.JPG", newer));
        EXPECT_TRUE(holds(day_ / "IMG_0001_1709812820.JPG", older));
        EXPECT_TRUE(holds(day_ / "IMG_0001_1709812820_1709812810.JPG", oldest));
        EXPECT_EQ(relative_files_below(dest_).size(), 3u);
        const auto lines = messages();
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "Conflict policy 'overwrite' active: Overwriting IMG_0001.JPG"),
                  1);
    }
}

// A card file that changes while it is read (a camera or another program still writing to
// it) is not a verified copy of the card: the bytes read no longer are the file.
TEST_F(CopyJobSafety, SourceChangedDuringCopyFails) {
    struct Case {
        const char* name;
        bool verify;
        void (*change)(int fd, const fs::path& src);
    };
    const Case cases[] = {
        {"rewritten", true,
         [](int fd, const fs::path&) { ASSERT_EQ(::pwrite(fd, "XYZ", 3, 10), 3); }},
        {"rewritten_unverified", false,
         [](int fd, const fs::path&) { ASSERT_EQ(::pwrite(fd, "XYZ", 3, 10), 3); }},
        {"grown", true,
         [](int fd, const fs::path&) { ASSERT_EQ(::pwrite(fd, "XYZ", 3, 300000), 3); }},
        {"shrunk", true, [](int fd, const fs::path&) { ASSERT_EQ(::ftruncate(fd, 100000), 0); }},
        // Another file of the same size and times put in its place.
        {"replaced", true,
         [](int, const fs::path& src) {
             const fs::path other = src.parent_path() / "other";
             write_file(other, random_bytes(300000, 6), kT);
             fs::rename(other, src);
         }},
    };
    const fs::path src = card_ / "IMG_0001.JPG";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest_);
        write_file(src, random_bytes(300000, 5), kT);
        settings_.set("verify_checksum", c.verify);
        CopyJobOptions opt;
        opt.buffer_size = 65536;
        opt.after_read = [&](const fs::path&, std::uint64_t off, std::span<const char>) {
            if (off == 65536) {
                const int fd = ::open(src.c_str(), O_WRONLY);
                ASSERT_GE(fd, 0);
                c.change(fd, src);
                ::close(fd);
            }
        };
        const CopyJobReport r = run(opt);
        EXPECT_EQ(r.stats.files_copied, 0);
        EXPECT_EQ(r.stats.files_failed, 1);
        EXPECT_EQ(relative_files_below(dest_), std::vector<std::string>{});
        EXPECT_THAT(messages(), Contains(HasSubstr("Failed to copy " + src.string() + ": ")));
        EXPECT_THAT(messages(), Contains(HasSubstr("changed while it was copied")));
    }
    settings_.set("verify_checksum", true);
}

// Destinations whose file system takes neither the no-replace rename nor hard links (FAT and
// exFAT through older kernels or FUSE): copies still land, and an existing file is never
// replaced.
TEST_F(CopyJobSafety, PublishWithoutNoReplaceRenameOrHardLinks) {
    struct Case {
        const char* name;
        bool no_renameat2;
        bool no_link;
    };
    const Case cases[] = {
        {"native", false, false},
        {"link_only", true, false},
        {"neither", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = tmp_ / c.name;
        fs::create_directories(dir);
        write_file(dir / "tmp1", "new", kT);
        write_file(dir / "tmp2", "new", kT);
        write_file(dir / "taken", "old", kT);
        g_no_renameat2 = c.no_renameat2;
        g_no_link = c.no_link;
        EXPECT_FALSE(platform::rename_no_replace(dir / "tmp1", dir / "taken"));
        EXPECT_TRUE(holds(dir / "taken", "old"));
        EXPECT_TRUE(platform::rename_no_replace(dir / "tmp2", dir / "free"));
        EXPECT_TRUE(holds(dir / "free", "new"));
        EXPECT_FALSE(fs::exists(dir / "tmp2"));
        g_no_renameat2 = false;
        g_no_link = false;
    }
    // A whole job onto such a destination, with a name collision under "rename".
    write_file(day_ / "IMG_0001.JPG", "already there", kT - 3600 * kNs);
    write_file(card_ / "IMG_0001.JPG", "first", kT);
    write_file(card_ / "IMG_0002.JPG", "second", kT - kNs);
    CopyJobReport r;
    {
        Flag a(g_no_renameat2);
        Flag b(g_no_link);
        r = run();
    }
    EXPECT_EQ(r.result.verification, "2/2 Files Verified (SHA256)");
    EXPECT_TRUE(holds(day_ / "IMG_0001.JPG", "already there"));
    EXPECT_TRUE(holds(day_ / "IMG_0001_1709812800.JPG", "first"));
    EXPECT_TRUE(holds(day_ / "IMG_0002.JPG", "second"));
    EXPECT_EQ(relative_files_below(dest_).size(), 3u);
}

// The destination is short of space only because a later, larger file is being copied ahead
// of its turn: one file after the other, the newer file would have fitted, so it must not fail.
TEST_F(CopyJobSafety, SpaceTakenByCopiesAheadDoesNotFailAFile) {
    const std::string big = random_bytes(1u << 20, 7);
    write_file(card_ / "MVI_0001.MOV", big, kT - 3600 * kNs);  // older, copied first (largest)
    write_file(card_ / "IMG_0001.JPG", "newer and small", kT);
    std::mutex mu;
    std::condition_variable cv;
    bool big_running = false;
    bool small_failed = false;
    CopyJobOptions opt;
    opt.max_parallel_files = 2;
    opt.buffer_size = 65536;
    opt.after_read = [&](const fs::path& src, std::uint64_t off, std::span<const char>) {
        if (src.filename() == "MVI_0001.MOV" && off == 0) {
            std::unique_lock lock(mu);
            big_running = true;
            cv.notify_all();
            // Hold the space until the small file has run into the full disk (bounded, so a
            // different schedule cannot hang the test).
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return small_failed; });
            big_running = false;
        }
    };
    opt.before_write = [&](const fs::path& src, std::uint64_t, std::span<char>) {
        std::unique_lock lock(mu);
        if (src.filename() == "IMG_0001.JPG" && !small_failed) {
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return big_running; });
            if (big_running) {
                small_failed = true;
                cv.notify_all();
                throw platform::FileError(platform::FileError::Step::Write, ENOSPC, dest_);
            }
        }
    };
    const CopyJobReport r = run(opt);
    EXPECT_TRUE(small_failed) << "the schedule of the test did not happen";
    EXPECT_EQ(r.result.verification, "2/2 Files Verified (SHA256)");
    EXPECT_TRUE(holds(day_ / "IMG_0001.JPG", "newer and small"));
    EXPECT_TRUE(holds(day_ / "MVI_0001.MOV", big));
    EXPECT_EQ(relative_files_below(dest_).size(), 2u);
}

// Sizes around the buffer and the read-back segment, each copied whole and verified; also
// with every read returning only part of what was asked, as network and FUSE file systems do.
TEST_F(CopyJobSafety, SizesAtBufferEdges) {
    constexpr std::size_t bs = 65536;
    constexpr std::size_t seg = 4 * bs;
    const std::vector<std::size_t> sizes = {0,      1,       bs - 1, bs,      bs + 1,
                                            2 * bs, seg - 1, seg,    seg + 1, 2 * seg + bs + 1};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        write_file(card_ / ("F" + std::to_string(i) + ".JPG"),
                   random_bytes(sizes[i], static_cast<unsigned>(i)),
                   kT - static_cast<std::int64_t>(i) * kNs);
    }
    for (bool short_reads : {false, true}) {
#if defined(VOSTREL_TSAN)
        if (short_reads) {
            continue;
        }
#endif
        SCOPED_TRACE(short_reads);
        fs::remove_all(dest_);
        CopyJobOptions opt;
        opt.buffer_size = bs;
        opt.segment_size = seg;
        opt.max_parallel_files = 4;
        CopyJobReport r;
        {
            g_short_reads = short_reads;
            r = run(opt);
            g_short_reads = false;
        }
        EXPECT_EQ(r.result.verification, std::to_string(sizes.size()) + "/" +
                                             std::to_string(sizes.size()) +
                                             " Files Verified (SHA256)");
        for (const auto& m : messages()) {
            EXPECT_THAT(m, Not(HasSubstr("Failed to"))) << m;
            EXPECT_THAT(m, Not(HasSubstr("mismatch"))) << m;
        }
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::string name = "F" + std::to_string(i) + ".JPG";
            EXPECT_TRUE(holds(day_ / name, read_file(card_ / name))) << name;
        }
        EXPECT_EQ(relative_files_below(dest_).size(), sizes.size());
    }
}

// Links on the card: one to a picture on the card is copied as a picture; one leading off
// the card, a loop, a dangling link and a link to a folder are passed over; none of them
// stops the job.
TEST_F(CopyJobSafety, LinksOnTheCard) {
    write_file(tmp_ / "elsewhere" / "OUT.JPG", "outside", kT);
    write_file(card_ / "DCIM" / "REAL.JPG", "inside", kT);
    fs::create_directory_symlink(tmp_ / "elsewhere", card_ / "DIRLINK");
    fs::create_symlink(card_ / "DCIM" / "REAL.JPG", card_ / "LINKED.JPG");
    fs::create_symlink(tmp_ / "elsewhere" / "OUT.JPG", card_ / "OUT.JPG");
    fs::create_symlink(card_ / "LOOP_B.JPG", card_ / "LOOP_A.JPG");
    fs::create_symlink(card_ / "LOOP_A.JPG", card_ / "LOOP_B.JPG");
    fs::create_symlink(card_ / "GONE.JPG", card_ / "DANGLING.JPG");
    const CopyJobReport r = run();
    EXPECT_EQ(r.result.verification, "2/2 Files Verified (SHA256)");
    EXPECT_EQ(relative_files_below(dest_),
              (std::vector<std::string>{"2024/3.7.2024/LINKED.JPG", "2024/3.7.2024/REAL.JPG"}));
    EXPECT_FALSE(fs::is_symlink(day_ / "LINKED.JPG"));
    EXPECT_TRUE(holds(day_ / "LINKED.JPG", "inside"));
}

// A destination inside the card: the copies of the first run are found again by the scan of
// the second, as duplicates of themselves, and nothing is copied twice.
TEST_F(CopyJobSafety, DestinationInsideTheCard) {
    dest_ = card_ / "backup";
    day_ = dest_ / "2024" / "3.7.2024";
    write_file(card_ / "DCIM" / "IMG_0001.JPG", "one", kT);
    write_file(card_ / "DCIM" / "IMG_0002.JPG", "two", kT - kNs);
    const CopyJobReport first = run();
    EXPECT_EQ(first.result.verification, "2/2 Files Verified (SHA256)");
    const CopyJobReport second = run();
    EXPECT_EQ(second.stats.files_copied, 0);
    EXPECT_EQ(second.stats.files_skipped, 4);
    EXPECT_EQ(second.stats.files_failed, 0);
    EXPECT_EQ(
        relative_files_below(dest_),
        (std::vector<std::string>{"2024/3.7.2024/IMG_0001.JPG", "2024/3.7.2024/IMG_0002.JPG"}));
}

// Names with a newline or bytes that are not UTF-8 are copied under exactly that name.
TEST_F(CopyJobSafety, UnusualNames) {
    const std::vector<std::string> names = {"line\nbreak.JPG", "caf\xe9.JPG", "\xff\xfe.JPG"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        write_file(card_ / names[i], "picture " + std::to_string(i),
                   kT - static_cast<std::int64_t>(i) * kNs);
    }
    const CopyJobReport r = run();
    EXPECT_EQ(r.result.verification, "3/3 Files Verified (SHA256)");
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(holds(day_ / names[i], "picture " + std::to_string(i)));
    }
}

}  // namespace
}  // namespace vostrel::engine
