// The engine's log set-up: INFO and above to standard error and logs/vostrel.log.
#pragma once

#include <filesystem>

namespace vostrel::engine {

// Sets the process log to INFO, attaches the standard-error sink and the sink that appends
// to logs/vostrel.log under the working folder (creating logs/ when missing). Each sink is
// attached once per process; a later call only retries a file that could not be opened.
// When logs/ or the file cannot be made, the process logs to standard error only and
// writes one error line saying why. Lines: "YYYY-MM-DD HH:MM:SS,mmm [LEVEL] message"; a
// message with line breaks runs on over the following lines as it stands.
void setup_logging(const std::filesystem::path& working_folder = std::filesystem::current_path());

// Flushes both sinks; called before a fast exit.
void flush_logging();

// Detaches both sinks and closes the file. For tests and orderly shutdown.
void shutdown_logging();

}  // namespace vostrel::engine
