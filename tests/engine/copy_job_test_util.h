// Files with exact times, time zones and reference bytes for the copy job's tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vostrel::test_util {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

constexpr std::int64_t kNs = 1'000'000'000;

inline void set_times(const std::filesystem::path& p, std::int64_t mtime_ns,
                      std::int64_t atime_ns) {
    const struct timespec ts[2] = {{atime_ns / kNs, atime_ns % kNs},
                                   {mtime_ns / kNs, mtime_ns % kNs}};
    if (::utimensat(AT_FDCWD, p.c_str(), ts, 0) != 0) {
        throw std::runtime_error("utimensat failed");
    }
}

// Writes a file (creating its folders) and sets its modification time.
inline void write_file(const std::filesystem::path& p, const std::string& content,
                       std::int64_t mtime_ns) {
    test_support::write_file(p, content);
    set_times(p, mtime_ns, mtime_ns);
}

// Nanoseconds since the epoch of a local date and time in the current time zone.
inline std::int64_t local_time_ns(int year, int month, int day, int hour, int minute,
                                  int second = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm)) * kNs;
}

// Sets TZ for the life of the object.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
            had_ = true;
        }
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (had_) {
            ::setenv("TZ", old_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    std::string old_;
    bool had_ = false;
};

constexpr std::int64_t kT = 1709812800LL * kNs;  // 7 March 2024 12:00 UTC

// The same pseudo-random bytes for the same seed.
inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) {
        c = static_cast<char>(gen());
    }
    return s;
}

}  // namespace vostrel::test_util
