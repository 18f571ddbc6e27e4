// GPS positions read in a child program (vostrel-probe), so that no file can crash, hang or
// exhaust the job that asks: the child runs under limits of memory and processor time, each
// answer has a deadline, and a child past its limits is killed and started anew for the next
// file. A file that ends or stalls the child counts as having no position, with one warning.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "engine/gps_reader.h"
#include "platform/child_process.h"

namespace vostrel::engine {

struct GpsProbeOptions {
    std::filesystem::path program;  // empty: vostrel-probe beside the running executable
    std::chrono::milliseconds file_deadline{10'000};  // for each answer
    std::size_t batch_files = 256;                    // files one child reads before the next
    platform::ChildLimits limits{std::uint64_t{1} << 30, 60};  // per child
};

// The protocol: one request line per file (its UTF-8 path with "\\", "\n" and "\r" escaped),
// one answer line per request: "GPS <latitude> <longitude>" or "NONE".
std::string escape_request(std::string_view path_text);
std::optional<std::string> unescape_request(std::string_view line);
std::string answer_line(const GpsCoordinates& gps);
// nullopt for a line that is not an answer.
std::optional<GpsCoordinates> parse_answer(std::string_view line);

class GpsProbe {
  public:
    // stop, when given, ends a read in hand within a tenth of a second once it is true.
    explicit GpsProbe(GpsProbeOptions options = {}, const std::atomic<bool>* stop = nullptr);
    ~GpsProbe();
    GpsProbe(const GpsProbe&) = delete;
    GpsProbe& operator=(const GpsProbe&) = delete;

    // The file's position, or none. Never throws. Warns once per file that ends or stalls the
    // child, and once when the child cannot be started at all (every file then has none).
    GpsCoordinates read(const std::filesystem::path& file);

  private:
    bool ensure_child();
    GpsCoordinates give_up(const std::filesystem::path& file, std::string reason, bool with_ending);

    GpsProbeOptions options_;
    const std::atomic<bool>* stop_;
    std::unique_ptr<platform::LineChild> child_;
    std::size_t answered_ = 0;  // by the child in hand
    bool unavailable_ = false;
};

// Counts, on a thread of its own, the files that carry a GPS position, read through a
// GpsProbe while the caller goes on.
class GpsCounter {
  public:
    explicit GpsCounter(GpsProbeOptions options = {}, const std::atomic<bool>* stop = nullptr);
    ~GpsCounter();
    GpsCounter(const GpsCounter&) = delete;
    GpsCounter& operator=(const GpsCounter&) = delete;

    void add(std::filesystem::path file);
    // From now on the files found with a position are kept, for found().
    void keep_found() { keep_found_ = true; }
    // Whether a file added (and read) had a position; after finish(), with keep_found().
    bool found(const std::filesystem::path& file) const { return found_.count(file) > 0; }
    // Waits until every file added is read (or the stop flag is set) and returns the count.
    std::int64_t finish();

  private:
    void run();

    GpsProbe probe_;
    const std::atomic<bool>* stop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::filesystem::path> queue_;
    bool closing_ = false;
    std::int64_t count_ = 0;
    bool keep_found_ = false;
    std::set<std::filesystem::path> found_;
    std::thread thread_;
};

}  // namespace vostrel::engine
