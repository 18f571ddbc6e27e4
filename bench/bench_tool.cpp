// Helper of the benchmark scripts.
//   vostrel-bench-tool mkfile PATH SIZE SEED       file of SIZE pseudo-random bytes
//   vostrel-bench-tool mktree DIR FOLDERS FILES    FILES tiny files spread over FOLDERS folders
//   vostrel-bench-tool mkdest DIR FILES PER_DAY    FILES empty files, PER_DAY in each date folder
//                                                  DIR/YYYY/M.D.YYYY from 1 January 2010 on
//   vostrel-bench-tool index DIR                   index_existing_files(DIR); prints the count
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/copy_job.h"

namespace fs = std::filesystem;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: vostrel-bench-tool mkfile PATH SIZE SEED | mktree DIR FOLDERS FILES | "
                 "mkdest DIR FILES PER_DAY | index DIR\n");
    return 64;
}

// The same size and seed give the same bytes in each run, since both go into the generator's start
// value. A failed write leaves the part written so far in place and returns 1.
int mkfile(const char* path, std::uint64_t size, std::uint64_t seed) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(path);
        return 1;
    }
    std::vector<std::uint64_t> buf(1 << 17);  // 1 MiB
    std::uint64_t x = 0x9E3779B97F4A7C15ULL ^ (seed * 0xBF58476D1CE4E5B9ULL) ^ size;
    std::uint64_t left = size;
    while (left > 0) {
        // x carries over from one block to the next, so a large file is not one block repeated.
        for (auto& w : buf) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        // The last round writes only what is left: for a size of 1,500,000 the rounds write
        // 1,048,576 and then 451,424 bytes.
        std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(left, buf.size() * sizeof(std::uint64_t)));
        const char* p = reinterpret_cast<const char*>(buf.data());
        std::size_t done = 0;
        // write may take fewer bytes than asked, so each call goes on from where the last one
        // stopped.
        while (done < n) {
            ssize_t w = ::write(fd, p + done, n - done);
            if (w < 0) {
                std::perror(path);
                ::close(fd);
                return 1;
            }
            done += static_cast<std::size_t>(w);
        }
        left -= n;
    }
    // close can report a write error that came late, so its result decides the exit code.
    return ::close(fd) == 0 ? 0 : 1;
}

int mktree(const fs::path& dir, long folders, long files) {
    for (long f = 0; f < folders; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "%04ld", f);
        // The folders are dealt over 25 year folders, and the name keeps the running number:
        // folder 27 is 2002/0027.
        fs::path sub = dir / std::to_string(2000 + f % 25) / name;
        fs::create_directories(sub);
        // The first files % folders folders take one file more, so the sum is exact: 10 files in 4
        // folders give 3, 3, 2 and 2. With no folders the loop never gets here, so there is no
        // division by zero.
        long per = files / folders + (f < files % folders ? 1 : 0);
        for (long i = 0; i < per; ++i) {
            char file[48];
            std::snprintf(file, sizeof file, "IMG_%05ld.JPG", i);
            int fd = ::open((sub / file).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) {
                std::perror(file);
                return 1;
            }
            // Every fourth file holds its own name as content, 13 bytes for IMG_00000.JPG; the
            // others stay empty.
            if (i % 4 == 0) {
                (void)!::write(fd, file, std::strlen(file));
            }
            ::close(fd);
        }
    }
    return 0;
}

// The civil date of a day number (days since 1970-01-01).
void civil_from_days(long z, int& y, int& m, int& d) {
    // Counts from 1 March of year 0 instead, which puts the leap day at the end of a counted year.
    // Day 14610 becomes 734078.
    z += 719468;
    // Division rounds toward zero, so a negative day is shifted first to land in the era before.
    // 734078 gives era 5 and leaves 3593 days in it.
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. For day 14610, yoe is 9 and doy 306, so mp is 10, which is
    // January, and d comes out as 1.
    const long mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the counted year that began the March before, hence the added
    // 1: 9 + 2000 + 1 is 2010.
    y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// A destination of camera names in date folders, every name different.
int mkdest(const fs::path& dir, long files, long per_day) {
    static const char* const kForms[] = {"IMG_%07ld.JPG", "DSC%07ld.ARW", "C%07ld.MP4"};
    const long first_day = 14610;  // 2010-01-01
    // n runs on across the folders while day moves one folder further, so the last folder may hold
    // fewer than per_day files.
    for (long n = 0, day = first_day; n < files; ++day) {
        int y = 0, m = 0, d = 0;
        civil_from_days(day, y, m, d);
        char rel[64];
        std::snprintf(rel, sizeof rel, "%d/%d.%d.%d", y, m, d, y);
        const fs::path sub = dir / rel;
        fs::create_directories(sub);
        // With the folder open, openat looks up just the file name, not the whole path again for
        // each file.
        const int dfd = ::open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0) {
            std::perror(sub.c_str());
            return 1;
        }
        for (long i = 0; i < per_day && n < files; ++i, ++n) {
            char name[48];
            // The form follows n % 3 and the number is n itself: IMG_0000000.JPG, DSC0000001.ARW,
            // C0000002.MP4, then IMG_0000003.JPG.
            std::snprintf(name, sizeof name, kForms[n % 3], n);
            const int fd = ::openat(dfd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) {
                std::perror(name);
                ::close(dfd);
                return 1;
            }
            ::close(fd);
        }
        ::close(dfd);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return usage();
    }
    const std::string cmd = argv[1];
    if (cmd == "mkfile" && argc == 5) {
        return mkfile(argv[2], std::strtoull(argv[3], nullptr, 10),
                      std::strtoull(argv[4], nullptr, 10));
    }
    if (cmd == "mktree" && argc == 5) {
        return mktree(argv[2], std::atol(argv[3]), std::atol(argv[4]));
    }
    if (cmd == "mkdest" && argc == 5) {
        return mkdest(argv[2], std::atol(argv[3]), std::atol(argv[4]));
    }
    if (cmd == "index" && argc == 3) {
        const auto index = vostrel::engine::index_existing_files(argv[2]);
        std::printf("%zu\n", index.entries());
        return 0;
    }
    return usage();
}
