// The start shared by the console tools (vostrel-ingest, vostrel-verify): the arguments with
// --help and the usage line, the progress line, the stop flag set by Ctrl-C, and the last line
// of an error that ends the run.
//
//     return tools::run_console_tool(argc, argv, kTool, [](tools::ConsoleRun& run) {
//         setup_logging();
//         options.stop = run.stop_on_interrupt();
//         ...
//     });
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/console_progress.h"

namespace vostrel::tools {

inline constexpr int kExitUsage = 64;
inline constexpr int kExitInterrupted = 130;

struct ConsoleTool {
    const char* name;   // starts the line of an error that ends the run: "NAME: what"
    const char* usage;  // on standard error when the number of arguments is wrong
    const char* help;   // on standard output for --help or -h as the only argument
    std::size_t min_arguments = 0;
    std::size_t max_arguments = std::numeric_limits<std::size_t>::max();
    int error_status = 2;  // the exit status after such an error
};

class ConsoleRun {
  public:
    ConsoleRun(std::vector<std::string> args, engine::ConsoleProgress& progress)
        : args(std::move(args)), progress(progress) {}

    const std::vector<std::string> args;  // as UTF-8, the program's name first
    engine::ConsoleProgress& progress;    // made before the log, whose lines clear it

    // From now on Ctrl-C (or SIGTERM) sets the flag returned, which lives for the whole process.
    std::atomic<bool>* stop_on_interrupt();
};

// --help or -h alone: the help and 0; a wrong number of arguments: the usage and kExitUsage.
// Otherwise run's exit status; an exception out of run writes "NAME: what" to standard error
// and gives tool.error_status.
int run_console_tool(int argc, char** argv, const ConsoleTool& tool,
                     const std::function<int(ConsoleRun&)>& run);

}  // namespace vostrel::tools
