#include "engine/logging.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/log.h"

namespace vostrel::engine {
namespace fs = std::filesystem;
namespace {

std::once_flag g_stderr_once;
std::mutex g_file_mutex;
std::FILE* g_file = nullptr;

void write_line(std::FILE* out, const log::Record& r) {
    std::string line = log::format_engine_line(r);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
}

}  // namespace

void setup_logging(const fs::path& working_folder) {
    std::call_once(g_stderr_once, [] {
        log::set_level(log::Level::Info);
        log::add_sink([](const log::Record& r) {
            write_line(stderr, r);
            std::fflush(stderr);
        });
    });

    std::lock_guard lock(g_file_mutex);
    if (g_file != nullptr) {
        return;
    }
    const fs::path dir = working_folder / "logs";
    std::error_code ec;
    fs::create_directory(dir, ec);
    if (ec) {
        log::error("Failed to create log folder " + dir.string() + ": " + ec.message() +
                   "; logging to standard error only");
        return;
    }
    const fs::path file = dir / "vostrel.log";
    std::FILE* f = std::fopen(file.c_str(), "a");
    if (f == nullptr) {
        log::error("Failed to open log file " + file.string() + ": " + std::strerror(errno) +
                   "; logging to standard error only");
        return;
    }
    g_file = f;
    log::add_sink([](const log::Record& r) {
        // Sinks run under the log's own lock, so the file needs no further guard.
        write_line(g_file, r);
        std::fflush(g_file);
    });
}

void flush_logging() {
    std::fflush(stderr);
    std::lock_guard lock(g_file_mutex);
    if (g_file != nullptr) {
        std::fflush(g_file);
    }
}

}  // namespace vostrel::engine
