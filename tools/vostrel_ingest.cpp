// vostrel-ingest SOURCE LABEL DESTINATION: one copy job, as the drive watcher runs it.
#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "engine/console_progress.h"
#include "engine/copy_job.h"
#include "engine/logging.h"
#include "engine/settings_manager.h"
#include "platform/host_seam.h"

namespace {

constexpr int kExitUsage = 64;
constexpr int kExitInterrupted = 130;

// Set by Ctrl-C or SIGTERM; lives for the whole process (the signal side may touch it late).
std::atomic<bool>& stop_flag() {
    static auto* flag = new std::atomic<bool>(false);
    return *flag;
}

const char* const kUsage = "usage: vostrel-ingest SOURCE LABEL DESTINATION\n";

const char* const kHelp =
    "usage: vostrel-ingest SOURCE LABEL DESTINATION\n"
    "\n"
    "Copies the new media of SOURCE (a card's mount path) into date folders under\n"
    "DESTINATION (absolute, or relative to destination_root), verifying each copy, with\n"
    "the settings file of the program's folder (created with defaults when missing).\n"
    "Log lines go to standard error and logs/vostrel.log; the last line on standard\n"
    "output is the number of files copied, a tab and the verification text.\n"
    "While another Vostrel job writes to DESTINATION it waits for that job to end.\n"
    "Ctrl-C (or SIGTERM) stops it after the file in hand and removes its temporary files.\n"
    "Exit status: 0 done, 1 a file is not backed up (failed, left out for a taken name,\n"
    "or not copied from a card that went away), 2 the job could not start, 64 bad\n"
    "arguments, 130 stopped.\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace vostrel::engine;
    const std::vector<std::string> args = vostrel::platform::program_arguments(argc, argv);
    if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (args.size() != 4) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    try {
        ConsoleProgress progress;  // before the log: its lines clear the progress line
        // Logging first, so that a settings file that fails to load is recorded in the log.
        setup_logging();
        SettingsManager settings(SettingsManager::default_path());
        vostrel::platform::install_interrupt_handler([] { stop_flag() = true; });
        CopyJobOptions options;
        options.stop = &stop_flag();
        options.progress = progress.callback();
        const CopyJobReport job = copy_files(settings, args[1], args[2], args[3], options);
        flush_logging();
        std::printf("%lld\t%s\n", static_cast<long long>(job.result.files_copied),
                    job.result.verification.c_str());
        std::fflush(stdout);
        if (job.stopped) {
            return kExitInterrupted;
        }
        if (!job.started) {
            return 2;
        }
        return job.result.files_not_backed_up > 0 ? 1 : 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vostrel-ingest: %s\n", e.what());
        return 2;
    }
}
