// vostrel-verify FOLDER: checks a backup folder against its media hash list history.
#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "engine/console_progress.h"
#include "engine/mhl/verify.h"
#include "platform/host_seam.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace {

constexpr int kExitUsage = 64;
constexpr int kExitInterrupted = 130;

std::atomic<bool>& stop_flag() {
    static auto* flag = new std::atomic<bool>(false);
    return *flag;
}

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
    vostrel::log::add_sink([](const vostrel::log::Record& r) {
        std::fprintf(stderr, "%s\n", vostrel::log::format_engine_line(r).c_str());
    });
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vostrel::engine;
    const std::vector<std::string> args = vostrel::platform::program_arguments(argc, argv);
    if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (args.size() != 2) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    try {
        ConsoleProgress progress;
        log_to_stderr();
        vostrel::platform::install_interrupt_handler([] { stop_flag() = true; });
        mhl::VerifyOptions options;
        options.stop = &stop_flag();
        options.progress = progress.callback();
        const mhl::VerifyResult r =
            mhl::verify_folder(vostrel::platform::path_from_utf8(args[1]), options);
        for (const auto& line : mhl::problem_lines(r)) {
            std::printf("%s\n", line.c_str());
        }
        if (r.stopped) {
            return kExitInterrupted;
        }
        if (r.history_usable()) {
            std::printf("%lld verified, %zu missing, %zu modified, %zu new\n",
                        static_cast<long long>(r.verified), r.missing.size(), r.modified.size(),
                        r.added.size());
        }
        std::fflush(stdout);
        return mhl::exit_code(r);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vostrel-verify: %s\n", e.what());
        return mhl::kVerifyHistory;
    }
}
