// vostrel-verify FOLDER: checks a backup folder against its media hash list history.
#include <cstdio>
#include <string>
#include <vector>

#include "engine/mhl/verify.h"
#include "platform/log.h"
#include "platform/platform_utils.h"
#include "tools/common/console_start.h"

namespace {

const char* const kUsage = "usage: vostrel-verify FOLDER\n";

const char* const kHelp =
    "usage: vostrel-verify FOLDER\n"
    "\n"
    "Hashes every file recorded in FOLDER/ascmhl (the media hash list history an ingest\n"
    "writes) again, and looks for files the history does not know. Prints one line per\n"
    "problem (\"missing: PATH\", \"modified: PATH\", \"new: PATH\", \"history: WHY\") and\n"
    "a summary, and records the check as a new generation (verified or failed per file).\n"
    "Exit status: 0 all verified, 1 new files, 2 missing files, 3 modified files,\n"
    "4 no history or a damaged one (with several, the highest), 64 bad arguments,\n"
    "130 stopped.\n";

// Log lines on standard error, clearing the progress line first.
void log_to_stderr() {
    // Standard error keeps log lines out of the problem lines and summary that main prints on
    // standard output. The string from format_engine_line is a temporary that lives until fprintf
    // returns, so its c_str() stays valid for the call.
    vostrel::log::add_sink([](const vostrel::log::Record& r) {
        std::fprintf(stderr, "%s\n", vostrel::log::format_engine_line(r).c_str());
    });
}

const vostrel::tools::ConsoleTool kTool{
    "vostrel-verify", kUsage, kHelp, 1, 1, vostrel::engine::mhl::kVerifyHistory};

}  // namespace

// One VerifyResult drives everything after the check: the problem lines, the summary and the exit
// status.
int main(int argc, char** argv) {
    using namespace vostrel::engine;
    return vostrel::tools::run_console_tool(argc, argv, kTool, [](vostrel::tools::ConsoleRun& run) {
        log_to_stderr();
        mhl::VerifyOptions options;
        options.stop = run.stop_on_interrupt();
        options.progress = run.progress.callback();
        const mhl::VerifyResult r =
            mhl::verify_folder(vostrel::platform::path_from_utf8(run.args[1]), options);
        // Problems are printed before the stop test, so an interrupted check still lists those its
        // result holds.
        for (const auto& line : mhl::problem_lines(r)) {
            std::printf("%s\n", line.c_str());
        }
        // A stop takes precedence over the result's own exit code and skips the summary, whose
        // counts could be mistaken for those of a full check.
        if (r.stopped) {
            return vostrel::tools::kExitInterrupted;
        }
        // Without a usable history no counts are printed, and the problem lines and exit status
        // carry the outcome. Otherwise ten good files, one missing and two new print "10 verified,
        // 1 missing, 0 modified, 2 new".
        if (r.history_usable()) {
            std::printf("%lld verified, %zu missing, %zu modified, %zu new\n",
                        static_cast<long long>(r.verified), r.missing.size(), r.modified.size(),
                        r.added.size());
        }
        std::fflush(stdout);
        return mhl::exit_code(r);
    });
}
