// Temporary folders and files with exact times for the copy job's tests.
#pragma once

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace vostrel::test_util {

// A new folder under the system's temporary folder, named PREFIX and six random letters.
inline std::filesystem::path make_temp_dir(const std::string& prefix) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937 gen(seed());
    std::uniform_int_distribution<int> pick(0, 35);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 6; ++i) {
            name += kLetters[pick(gen)];
        }
        const std::filesystem::path p = std::filesystem::temp_directory_path() / name;
        if (std::filesystem::create_directory(p)) {
            return p;
        }
    }
    throw std::runtime_error("no new temporary folder");
}

class TempDir {
  public:
    TempDir() : path_(make_temp_dir("vostrel-test-")) {}
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

  private:
    std::filesystem::path path_;
};

constexpr std::int64_t kNs = 1'000'000'000;

// Sets both times; on Windows only the modification time (in steps of 100 ns).
inline void set_times(const std::filesystem::path& p, std::int64_t mtime_ns,
                      std::int64_t atime_ns) {
#ifdef _WIN32
    (void)atime_ns;
    using namespace std::chrono;
    std::filesystem::last_write_time(
        p, file_clock::from_sys(sys_time<nanoseconds>(nanoseconds(mtime_ns))));
#else
    const struct timespec ts[2] = {{atime_ns / kNs, atime_ns % kNs},
                                   {mtime_ns / kNs, mtime_ns % kNs}};
    if (::utimensat(AT_FDCWD, p.c_str(), ts, 0) != 0) {
        throw std::runtime_error("utimensat failed");
    }
#endif
}

// Writes a file (creating its folders) and sets its modification time.
inline void write_file(const std::filesystem::path& p, const std::string& content,
                       std::int64_t mtime_ns) {
    std::filesystem::create_directories(p.parent_path());
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << content;
    }
    set_times(p, mtime_ns, mtime_ns);
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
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
        set("TZ", tz);
    }
    ~ScopedTimeZone() {
        if (had_) {
            set("TZ", old_.c_str());
        } else {
            set("TZ", nullptr);
        }
    }

  private:
    static void set(const char* name, const char* value) {
#ifdef _WIN32
        ::_putenv_s(name, value ? value : "");
        ::_tzset();
#else
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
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
