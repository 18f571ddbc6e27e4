#include "engine/logging.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/file_io.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::engine {
namespace fs = std::filesystem;
namespace {

struct State {
    std::mutex mutex;
    int stderr_sink = 0;
    int file_sink = 0;
    std::FILE* file = nullptr;
};

State& state() {
    // Never destroyed: threads still running at exit may log.
    static State* s = new State;
    return *s;
}

// One write per line, so lines from different threads never interleave. The log core
// calls sinks one record at a time under its own lock.
void write_line(std::FILE* out, const log::Record& r) {
    std::string line = log::format_engine_line(r);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

}  // namespace

void setup_logging(const fs::path& working_folder) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    log::set_level(log::Level::Info);
    if (s.stderr_sink == 0) {
        s.stderr_sink = log::add_sink([](const log::Record& r) { write_line(stderr, r); });
    }
    if (s.file != nullptr) {
        return;
    }

    const fs::path dir = working_folder / "logs";
    std::error_code ec;
    fs::create_directory(dir, ec);
    if (ec) {
        log::error("Failed to create log folder " + log::escape(platform::path_to_utf8(dir)) +
                   ": " + ec.message());
        return;
    }
    const fs::path file = dir / "vostrel.log";
    std::FILE* f = platform::open_c_stream(file, "a");
    if (f == nullptr) {
        const int err = errno;
        log::error("Failed to open log file " + log::escape(platform::path_to_utf8(file)) + ": " +
                   std::strerror(err));
        return;
    }
    s.file = f;
    s.file_sink = log::add_sink([f](const log::Record& r) { write_line(f, r); });
}

void flush_logging() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    std::fflush(stderr);
    if (s.file != nullptr) {
        std::fflush(s.file);
    }
}

void shutdown_logging() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.stderr_sink != 0) {
        log::remove_sink(s.stderr_sink);
        s.stderr_sink = 0;
    }
    if (s.file_sink != 0) {
        // remove_sink takes the core's lock, so no record is being written to the file
        // once it returns.
        log::remove_sink(s.file_sink);
        s.file_sink = 0;
    }
    if (s.file != nullptr) {
        std::fclose(s.file);
        s.file = nullptr;
    }
    std::fflush(stderr);
}

}  // namespace vostrel::engine
