// The engine's log set-up: INFO and above to standard error and logs/vostrel.log.
#pragma once

#include <filesystem>

namespace vostrel::engine {

// Creates logs/ under the working folder and attaches the standard-error and file sinks
// (each only once per process). When logs/ or the file cannot be made, the process logs to
// standard error only and writes one error line saying why.
void setup_logging(const std::filesystem::path& working_folder = std::filesystem::current_path());

// Flushes the file sink; called before a fast exit.
void flush_logging();

}  // namespace vostrel::engine
