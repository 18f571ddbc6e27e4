// What the copy job's tests share: files with exact times, time zones, reference bytes, a
// card and a destination with a settings store beside them, listings of what a job left.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/copy_job.h"
#include "engine/settings_manager.h"
#include "platform/file_io.h"
#include "platform/log.h"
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

// Every file below a folder with a hash of its content, as "relative path=hash", sorted; the
// files of a media hash list (named and stamped with the time) as "ascmhl file". None when
// the folder is missing.
inline std::vector<std::string> content_tree(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    if (!fs::is_directory(root)) {
        return out;
    }
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file() && fs::relative(e.path(), root).begin()->string() == "ascmhl") {
            out.push_back("ascmhl file");
        } else if (e.is_regular_file()) {
            out.push_back(fs::relative(e.path(), root).string() + "=" +
                          std::to_string(std::hash<std::string>{}(read_file(e.path()))));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A card folder (made empty) and a destination (not made) on a temporary folder, a settings
// store beside them, the time zone UTC; transfer reports and media hash lists are off, each
// has its own suite. run() ingests the card under the fixture's label and keeps the job's log
// lines.
class CopyJobFixture : public ::testing::Test {
  protected:
    explicit CopyJobFixture(std::string label = "SD_CARD01")
        : tz_("UTC0"),
          settings_(tmp_ / "settings.json", "Linux", tmp_.path()),
          card_(tmp_ / "card"),
          dest_(tmp_ / "dest"),
          day_(dest_ / "2024" / "3.7.2024"),
          label_(std::move(label)) {
        settings_.set("generate_report", false);
        settings_.set("write_mhl", false);
        std::filesystem::create_directories(card_);
    }

    engine::CopyJobReport run(const engine::CopyJobOptions& options = {}) {
        capture_.clear();
        return engine::copy_files(settings_, card_.string(), label_, dest_.string(), options);
    }
    std::vector<std::string> messages() const { return capture_.messages(); }
    bool logged(const std::string& m) const { return capture_.contains(m); }
    // Whether the job warned with exactly this line.
    bool warned(const std::string& m) const {
        const auto records = capture_.records();
        return std::any_of(records.begin(), records.end(), [&](const log::Record& r) {
            return r.level == log::Level::Warning && r.message == m;
        });
    }
    // The files below the destination, relative and sorted.
    std::vector<std::string> dest_files() const {
        return test_support::relative_files_below(dest_);
    }

    TempDir tmp_;
    ScopedTimeZone tz_;
    engine::SettingsManager settings_;
    std::filesystem::path card_;
    std::filesystem::path dest_;
    std::filesystem::path day_;  // kT's date folder under the default pattern
    std::string label_;
    log::Capture capture_;  // the lines since the last run()
};

}  // namespace vostrel::test_util
