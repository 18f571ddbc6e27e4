/*
 * Handles the arguments common to the console tools, then hands control to the tool's own function
 * and turns its exceptions into an exit status. The stop flag is one per process: the interrupt
 * handler sets it and the tool polls it.
 */
#include "tools/common/console_start.h"

#include <cstdio>
#include <exception>

#include "platform/host_seam.h"

namespace vostrel::tools {
namespace {

// The signal side may touch it late: never destroyed.
std::atomic<bool>& stop_flag() {
    static auto* flag = new std::atomic<bool>(false);
    return *flag;
}

}  // namespace

std::atomic<bool>* ConsoleRun::stop_on_interrupt() {
    // The handler captures nothing and reaches the flag through stop_flag(), so it stays valid
    // after this ConsoleRun is gone.
    platform::install_interrupt_handler([] { stop_flag() = true; });
    return &stop_flag();
}

int run_console_tool(int argc, char** argv, const ConsoleTool& tool,
                     const std::function<int(ConsoleRun&)>& run) {
    std::vector<std::string> args = platform::program_arguments(argc, argv);
    if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
        std::fputs(tool.help, stdout);
        return 0;
    }
    // The program's name is not counted; without the test for empty, 0 - 1 would wrap to a huge
    // unsigned number.
    const std::size_t given = args.empty() ? 0 : args.size() - 1;
    if (given < tool.min_arguments || given > tool.max_arguments) {
        std::fputs(tool.usage, stderr);
        return kExitUsage;
    }
    try {
        // Declared before the ConsoleRun, which keeps a reference to it.
        engine::ConsoleProgress progress;
        ConsoleRun console(std::move(args), progress);
        return run(console);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", tool.name, e.what());
        return tool.error_status;
    }
}

}  // namespace vostrel::tools
