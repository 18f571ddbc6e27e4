/*
 * Passes log messages to registered sinks and formats them as text. write drops records below the
 * global level, stamps the rest with the current time and calls each sink in order of registration
 * under the registry's mutex. Capture is itself a sink that stores records in shared state.
 * Callers apply escape to outside values themselves, because neither write nor format_engine_line
 * does.
 */
#include "platform/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace vostrel::log {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::pair<int, Sink>> sinks;
    int next_id = 1;
};

Registry& registry() {
    // Never destroyed: threads still running at exit may log.
    static Registry* r = new Registry;
    return *r;
}

// Atomic, so write can reject a record without taking the registry mutex.
std::atomic<Level> g_level{Level::Info};

}  // namespace

int add_sink(Sink sink) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Ids only count up and are not reused on removal, so an old id cannot remove a newer sink.
    int id = r.next_id++;
    r.sinks.emplace_back(id, std::move(sink));
    return id;
}

// Waits for a write in progress, since both take the same mutex; once this returns, the sink gets
// no further records. An unknown id changes nothing.
void remove_sink(int id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.sinks, [id](const auto& s) { return s.first == id; });
}

void set_level(Level level) {
    g_level.store(level);
}
Level level() {
    return g_level.load();
}

void write(Level level, std::string_view message) {
    if (static_cast<int>(level) < static_cast<int>(g_level.load())) {
        return;
    }
    Record record{level, std::chrono::system_clock::now(), std::string(message)};
    auto& r = registry();
    // Held while the sinks run, so a sink must not call write, add_sink or remove_sink: the mutex
    // is not recursive.
    std::lock_guard lock(r.mutex);
    for (auto& [id, sink] : r.sinks) {
        try {
            sink(record);
        } catch (...) {
            // A failing sink must not take the caller down.
        }
    }
}

std::string escape(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up could compare below
        // 0x20 and be escaped.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7f) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            // High half first: byte 0x1b gives 1 and b, written as \x1b.
            out += kHex[u >> 4];
            out += kHex[u & 0xf];
        }
    }
    return out;
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warning:
            return "WARNING";
        case Level::Error:
            return "ERROR";
    }
    return "INFO";
}

std::string format_asctime(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto secs = time_point_cast<seconds>(time);
    auto ms = duration_cast<milliseconds>(time - secs).count();
    if (ms < 0) {
        ms += 1000;
    }
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char buf[40];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    // Appends at offset n, over strftime's terminator; the padding turns 7 ms into ",007".
    std::snprintf(buf + n, sizeof buf - n, ",%03d", static_cast<int>(ms));
    return buf;
}

std::string format_engine_line(const Record& record) {
    std::string line = format_asctime(record.time);
    line += " [";
    line += level_name(record.level);
    line += "] ";
    line += record.message;
    return line;
}

// Owned jointly by the Capture and its sink. Its own mutex lets readers copy records without
// holding up the registry.
struct Capture::State {
    mutable std::mutex mutex;
    std::vector<Record> records;
};

Capture::Capture() : state_(std::make_shared<State>()) {
    // The sink captures this pointer rather than the Capture itself, so it does not depend on the
    // object's address.
    auto state = state_;
    id_ = add_sink([state](const Record& r) {
        std::lock_guard lock(state->mutex);
        state->records.push_back(r);
    });
}

Capture::~Capture() {
    remove_sink(id_);
}

std::vector<Record> Capture::records() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
}

std::vector<std::string> Capture::messages() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    out.reserve(state_->records.size());
    for (const auto& r : state_->records) {
        out.push_back(r.message);
    }
    return out;
}

// Compares whole messages; a substring does not match.
bool Capture::contains(std::string_view message) const {
    std::lock_guard lock(state_->mutex);
    return std::any_of(state_->records.begin(), state_->records.end(),
                       [&](const Record& r) { return r.message == message; });
}

void Capture::clear() {
    std::lock_guard lock(state_->mutex);
    state_->records.clear();
}

}  // namespace vostrel::log
