// vostrel-ingest SOURCE LABEL DEST [DEST...]: one copy job, as the drive watcher runs it.
#include <cstdio>
#include <string>
#include <vector>

#include "engine/copy_job.h"
#include "engine/drive_watcher.h"
#include "engine/logging.h"
#include "engine/settings_manager.h"
#include "tools/common/console_start.h"

namespace {

using vostrel::tools::kExitInterrupted;

const char* const kUsage = "usage: vostrel-ingest SOURCE LABEL DEST [DEST...]\n";

const char* const kHelp =
    "usage: vostrel-ingest SOURCE LABEL DEST [DEST...]\n"
    "\n"
    "Copies the new media of SOURCE (a card's mount path) into date folders under\n"
    "each DEST (absolute, or relative to destination_root), verifying each copy, with\n"
    "the settings file of the program's folder (created with defaults when missing).\n"
    "With several destinations each card file is read once for all of them.\n"
    "Log lines go to standard error and logs/vostrel.log; standard output has one line\n"
    "per destination (the number of files copied, a tab and the verification text) and,\n"
    "with several destinations, a last line with the files copied in all and the\n"
    "card's verification (PASSED, SKIPPED or FAILED).\n"
    "While another Vostrel job writes to a DEST it waits for that job to end.\n"
    "Ctrl-C (or SIGTERM) stops it after the file in hand and removes its temporary files.\n"
    "Exit status: 0 done, 1 a file is not backed up (failed, left out for a taken name,\n"
    "or not copied from a card that went away), 2 the job could not start, 64 bad\n"
    "arguments, 130 stopped.\n";

// One line per destination; with several, the card's line last.
void print_results(const std::vector<vostrel::engine::CopyJobReport>& jobs) {
    // The total counts copies, not distinct card files: a file that reached two destinations adds
    // 2.
    long long copied = 0;
    // Folding starts from PASSED and takes in each job's text in turn, so the card's verdict is
    // built from every destination and not just the last.
    std::string summary = "PASSED";
    for (const auto& job : jobs) {
        std::printf("%lld\t%s\n", static_cast<long long>(job.result.files_copied),
                    job.result.verification.c_str());
        copied += job.result.files_copied;
        summary = vostrel::engine::fold_verification(summary, job.result.verification);
    }
    // With one destination the card's line would only repeat the line above it, so it is left out.
    // Two jobs of 12 files each print 12, 12 and then 24.
    if (jobs.size() > 1) {
        std::printf("%lld\t%s\n", copied, summary.c_str());
    }
    std::fflush(stdout);
}

// Stopped outranks a job that could not start, which outranks a file not backed up.
int exit_status(const std::vector<vostrel::engine::CopyJobReport>& jobs) {
    // Status 2 needs every job to have failed to start. If one of two started and backed up all
    // its files, started and missing are both true and the result is 1. An empty list leaves
    // started false and gives 2.
    bool started = false;
    bool missing = false;
    for (const auto& job : jobs) {
        // Returning from inside the loop lets a stop in any job win, whatever the jobs before it
        // reported.
        if (job.stopped) {
            return kExitInterrupted;
        }
        started = started || job.started;
        // A job that never started counts as missing too, so one good destination cannot hide it
        // behind a 0.
        missing = missing || !job.started || job.result.files_not_backed_up > 0;
    }
    if (!started) {
        return 2;
    }
    return missing ? 1 : 0;
}

const vostrel::tools::ConsoleTool kTool{"vostrel-ingest", kUsage, kHelp, 3};

}  // namespace

// The reports from copy_files feed both outputs: print_results writes them for a calling program
// to read, and exit_status reduces them to one number.
int main(int argc, char** argv) {
    using namespace vostrel::engine;
    return vostrel::tools::run_console_tool(argc, argv, kTool, [](vostrel::tools::ConsoleRun& run) {
        // Logging first, so that a settings file that fails to load is recorded in the log.
        setup_logging();
        SettingsManager settings(SettingsManager::default_path());
        CopyJobOptions options;
        // Both hooks have to be in the options before copy_files is called, since the whole job
        // runs inside that one call.
        options.stop = run.stop_on_interrupt();
        options.progress = run.progress.callback();
        // SOURCE and LABEL are args[1] and args[2], so destinations begin at index 3. The range is
        // not checked here, so the argument count must already have been enforced: with fewer than
        // three entries the start would lie past the end.
        const std::vector<std::string> dests(run.args.begin() + 3, run.args.end());
        const std::vector<CopyJobReport> jobs =
            copy_files(settings, run.args[1], run.args[2], dests, options);
        flush_logging();
        print_results(jobs);
        return exit_status(jobs);
    });
}
