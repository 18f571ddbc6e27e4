// Files with exact times, time zones and reference bytes for the copy job's tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "platform/file_io.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vostrel::test_util {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

constexpr std::int64_t kNs = 1'000'000'000;

inline platform::FileTime file_time(std::int64_t ns) {
    std::int64_t seconds = ns / kNs;
    std::int64_t rest = ns % kNs;
    if (rest < 0) {
        seconds -= 1;
        rest += kNs;
    }
    return {seconds, static_cast<std::uint32_t>(rest)};
}

inline void set_times(const std::filesystem::path& p, std::int64_t mtime_ns,
                      std::int64_t atime_ns) {
    platform::set_file_times(p, file_time(atime_ns), file_time(mtime_ns));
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
        set(tz);
    }
    ~ScopedTimeZone() { set(had_ ? old_.c_str() : nullptr); }

  private:
    // The C library's own variable, read again by its time zone code (nullptr unsets it).
    static void set(const char* tz) {
#ifdef _WIN32
        ::_putenv_s("TZ", tz != nullptr ? tz : "");
        ::_tzset();
#else
        if (tz != nullptr) {
            ::setenv("TZ", tz, 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
#endif
    }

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
