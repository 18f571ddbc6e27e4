/*
 * Asks a child program for the GPS position of photos, one line out and one line back, and counts
 * the photos that have one. GpsProbe::read() filters the file, gets a child from ensure_child(),
 * sends the escaped path and polls for the answer in short slices, looking at the stop flag and
 * the deadline between them. give_up() ends a child that failed and logs why. GpsCounter runs a
 * GpsProbe on its own thread, fed by a queue under a mutex: files go in through add(), and
 * finish() waits for the thread before the results are read.
 */
#include "engine/gps_probe.h"

#include <charconv>
#include <exception>
#include <system_error>

#include "engine/image_content.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::engine {
namespace {

// One wait for an answer lasts this long at most before read() looks at the stop flag again; a
// longer slice would make a stopped job slower to end.
constexpr std::chrono::milliseconds kSlice{100};

// to_chars writes the shortest text that reads back as the same double and ignores the locale, so
// a position reaches the other program unchanged.
std::string number_text(double v) {
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, r.ptr);
}

// The whole text has to be one number: "12.5x", a leading blank or a value out of range gives
// nullopt.
std::optional<double> number_of(std::string_view text) {
    double v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return v;
}

std::string seconds_text(std::chrono::milliseconds ms) {
    return number_text(static_cast<double>(ms.count()) / 1000.0) + " s";
}

}  // namespace

// A line break within a path would split the request in two. The backslash is doubled so that a
// path with a real backslash before an n is not read back as a line break.
std::string escape_request(std::string_view path_text) {
    std::string out;
    for (char c : path_text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::optional<std::string> unescape_request(std::string_view line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\') {
            out += line[i];
            continue;
        }
        if (++i == line.size()) {
            return std::nullopt;
        }
        const char c = line[i];
        if (c != '\\' && c != 'n' && c != 'r') {
            return std::nullopt;
        }
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : '\\';
    }
    return out;
}

std::string answer_line(const GpsCoordinates& gps) {
    if (!gps.has_position()) {
        return "NONE";
    }
    return "GPS " + number_text(*gps.latitude) + " " + number_text(*gps.longitude);
}

std::optional<GpsCoordinates> parse_answer(std::string_view line) {
    if (line == "NONE") {
        return GpsCoordinates{};
    }
    if (line.substr(0, 4) != "GPS ") {
        return std::nullopt;
    }
    line.remove_prefix(4);
    // For "GPS 48.5 -2.25" the rest is "48.5 -2.25", split at index 4; a second blank in a row
    // would begin the longitude text, and number_of() refuses that.
    const auto space = line.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    const auto lat = number_of(line.substr(0, space));
    const auto lon = number_of(line.substr(space + 1));
    if (!lat || !lon) {
        return std::nullopt;
    }
    return GpsCoordinates{lat, lon};
}

GpsProbe::GpsProbe(GpsProbeOptions options, const std::atomic<bool>* stop)
    : options_(std::move(options)), stop_(stop) {}

GpsProbe::~GpsProbe() = default;

bool GpsProbe::ensure_child() {
    // With batch_files at 256, a child that has given 256 answers is replaced at the next request.
    if (child_ && answered_ < options_.batch_files) {
        return true;
    }
    child_.reset();
    answered_ = 0;
    try {
        if (options_.program.empty()) {
            options_.program = platform::sibling_program("vostrel-probe");
        }
        child_ = std::make_unique<platform::LineChild>(options_.program, std::vector<std::string>{},
                                                       options_.limits);
        return true;
    } catch (const std::exception& e) {
        // Stays set: later reads return no position at once, so this warning appears once per
        // probe.
        unavailable_ = true;
        log::warning("GPS positions are not read: the metadata reader cannot be started: " +
                     log::escape(e.what()));
        return false;
    }
}

GpsCoordinates GpsProbe::give_up(const std::filesystem::path& file, std::string reason,
                                 bool with_ending) {
    // The ending comes from kill(), so it is fetched before the child is let go; the next read()
    // then starts a new one.
    const std::string ending = child_ ? child_->kill() : std::string("killed");
    child_.reset();
    if (with_ending) {
        reason += " (" + ending + ")";
    }
    log::warning("Failed to read GPS position of " + log::escape(platform::path_to_utf8(file)) +
                 ": " + log::escape(reason));
    return {};
}

GpsCoordinates GpsProbe::read(const std::filesystem::path& file) {
    try {
        // Only still images go to the child; a video or unknown content has no position.
        if (unavailable_ || (stop_ != nullptr && stop_->load()) ||
            image_content_of_file(file) == ImageContent::None || !ensure_child()) {
            return {};
        }
        if (!child_->send_line(escape_request(platform::path_to_utf8(file)))) {
            return give_up(file, "the metadata reader ended", true);
        }
        const auto deadline = std::chrono::steady_clock::now() + options_.file_deadline;
        std::string line;
        for (;;) {
            switch (child_->read_line(line, kSlice)) {
                case platform::LineChild::Read::Line:
                    if (auto gps = parse_answer(line)) {
                        answered_ += 1;
                        return *gps;
                    }
                    return give_up(file, "the metadata reader gave no answer", false);
                case platform::LineChild::Read::Closed:
                    return give_up(file, "the metadata reader ended", true);
                case platform::LineChild::Read::TimedOut:
                    break;
            }
            if (stop_ != nullptr && stop_->load()) {
                child_.reset();  // a stopped job: no position, nothing to warn about
                return {};
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                // The child is dropped along with the file, since its late answer would otherwise
                // be taken for the next file's.
                return give_up(file, "no answer within " + seconds_text(options_.file_deadline),
                               false);
            }
        }
    } catch (const std::exception& e) {
        child_.reset();
        log::warning("Failed to read GPS position of " + log::escape(platform::path_to_utf8(file)) +
                     ": " + log::escape(e.what()));
        return {};
    }
}

GpsCounter::GpsCounter(GpsProbeOptions options, const std::atomic<bool>* stop)
    : probe_(std::move(options), stop), stop_(stop) {}

GpsCounter::~GpsCounter() {
    finish();
}

void GpsCounter::add(std::filesystem::path file) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(file));
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
    }
    changed_.notify_all();
}

std::int64_t GpsCounter::finish() {
    {
        std::lock_guard lock(mutex_);
        // Closing does not empty the queue: run() still reads what is left, unless the stop flag
        // is set.
        closing_ = true;
        changed_.notify_all();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard lock(mutex_);
    return count_;
}

void GpsCounter::run() {
    for (;;) {
        std::filesystem::path file;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return !queue_.empty() || closing_; });
            // The wait is over, so an empty queue here means closing_ is set.
            if (queue_.empty() || (stop_ != nullptr && stop_->load())) {
                return;
            }
            file = std::move(queue_.front());
            queue_.pop_front();
        }
        // Read with the mutex released, so add() can queue more files while the child is at work.
        const bool found = probe_.read(file).has_position();
        std::lock_guard lock(mutex_);
        count_ += found ? 1 : 0;
        if (found && keep_found_) {
            found_.insert(std::move(file));
        }
    }
}

}  // namespace vostrel::engine
