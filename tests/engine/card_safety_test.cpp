// What the engine keeps for the user: a damaged settings file before anything is written
// over it, a card's outcome over all its destinations, and each report's result beside it.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <system_error>

#include "engine/drive_watcher.h"
#include "engine/settings_manager.h"
#include "engine/transfer_report.h"
#include "platform/host_seam.h"
#include "platform/log.h"
#include "tests/support/files.h"
#include "tests/support/log_matchers.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using vostrel::engine::Json;
using vostrel::engine::SettingsManager;
namespace ts = vostrel::test_support;
namespace engine = vostrel::engine;
namespace vlog = vostrel::log;

namespace {

// Names beside the settings file that hold a kept copy.
std::vector<fs::path> kept_copies(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const fs::path& p : ts::files_below(folder)) {
        // Searching backwards from position 0 can match at the start alone, which makes this a
        // prefix test.
        if (p.filename().string().rfind("settings.json.damaged-", 0) == 0) {
            found.push_back(p);
        }
    }
    return found;
}

}  // namespace

TEST(DamagedSettings, KeptByteForByteBeforeTheFirstWriteAndOnlyOnce) {
    // Three kinds of damage: an object cut off before its closing brace, valid JSON that is not an
    // object, and bytes that are not UTF-8 with a zero byte among them. The length 12 keeps the
    // zero byte and the brace after it in the string.
    const std::vector<std::string> damaged = {"{\"theme\": \"light\",\n", "[1, 2, 3]",
                                              std::string("{\"a\": \"\xff\xfe\"\0}", 12)};
    for (const std::string& bytes : damaged) {
        ts::TempDir dir;
        const fs::path file = dir / "settings.json";
        ts::write_file(file, bytes);
        // The message is logged while the settings load, so capturing has to start before the
        // manager is built.
        vlog::Capture capture;
        SettingsManager store(file);
        // The name is settled at load time although the copy is made later, so the message can
        // already give it. The copy must then appear under exactly this name, which the read
        // through dir / kept checks.
        const std::string kept = store.damaged_copy_name();
        EXPECT_TRUE(std::regex_match(kept, std::regex(R"(settings\.json\.damaged-\d{8}-\d{6})")))
            << kept;
        EXPECT_THAT(capture.messages(),
                    ts::HasOneLine("Your settings could not be read, so Vostrel started with the "
                                   "defaults. The old file was kept as " +
                                   kept + "."));
        EXPECT_TRUE(kept_copies(dir.path()).empty());  // nothing written yet
        EXPECT_EQ(ts::read_file(file), bytes);

        // The first change writes the settings file, so the damaged bytes have to be copied before
        // that write replaces them.
        store.set("theme", "dark");
        ASSERT_EQ(kept_copies(dir.path()).size(), 1u);
        EXPECT_EQ(ts::read_file(dir / kept), bytes);
        // By now the file holds good settings, and a further write must not add another copy.
        store.set("theme", "light");
        EXPECT_EQ(kept_copies(dir.path()).size(), 1u);
        EXPECT_TRUE(engine::parse_settings_text(ts::read_file(file)).is_object());
    }
}

TEST(DamagedSettings, AFileThatLoadsIsNeverCopied) {
    ts::TempDir dir;
    ts::write_file(dir / "settings.json", "{\"theme\": \"light\"}");
    SettingsManager store(dir / "settings.json");
    // An empty name means that nothing damaged was found.
    EXPECT_EQ(store.damaged_copy_name(), "");
    store.set("theme", "dark");
    SettingsManager fresh(dir / "fresh.json");  // none yet: written with the defaults
    EXPECT_EQ(fresh.damaged_copy_name(), "");
    // Both managers use this folder, so one check covers the overwritten file and the newly
    // created one.
    EXPECT_TRUE(kept_copies(dir.path()).empty());
}

// The real job into two destinations; one card file cannot be written anywhere.
TEST(CardSummary, CountsTheWholeCardOverItsDestinations) {
    ts::TempDir dir;
    const fs::path volumes = dir / "Volumes";
    for (const char* name : {"A.JPG", "B.JPG", "C.MP4"}) {
        // Each file is filled with the first letter of its name, so the three have equal sizes but
        // different contents.
        ts::write_file(volumes / "CARD" / "DCIM" / name, std::string(5000, name[0]));
    }
    // The engine sees a macOS host whose volumes folder is the temporary one, which makes CARD
    // look like a mounted card. The override has to outlive the call to main.
    vostrel::platform::ScopedHost host({.os_type = "Darwin", .volumes_folder = volumes});
    SettingsManager settings(dir / "settings.json");
    // The key is the card's volume name, and its value lists the destination folders.
    settings.set("target_drives", Json{{"CARD", {(dir / "One").string(), (dir / "Two").string()}}});
    settings.set("generate_report", false);
    settings.set("auto_eject", false);

    engine::StopEvent stop;
    std::vector<engine::CardSummary> seen;
    std::vector<std::string> statuses;
    engine::WatcherDeps deps;
    // A short wait between polls keeps the test quick.
    deps.poll_wait = std::chrono::milliseconds(20);
    // The hook goes by the source name, so B.JPG fails with a full-disk error at both destinations
    // while the other two files copy normally.
    deps.copy_options.before_write = [](const fs::path& source, std::uint64_t, std::span<char>) {
        if (source.filename() == "B.JPG") {
            throw std::system_error(ENOSPC, std::generic_category());
        }
    };
    deps.card_done = [&](const engine::CardSummary& s) {
        seen.push_back(s);
        // Recorded in the same list as the statuses, so that the order of the summary and the
        // final status can be checked.
        statuses.push_back("card_done");
    };
    engine::main(
        settings, &stop, nullptr,
        [&](const std::string&, const std::string& status, auto, auto) {
            statuses.push_back(status);
            if (status == engine::kStatusCompleted) {
                // Setting the event on completion lets main return; the watcher would otherwise go
                // on polling.
                stop.set();
            }
        },
        deps);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].label, "CARD");
    EXPECT_EQ(seen[0].destinations, 2);
    // Copies are counted per destination: A.JPG and C.MP4 in two places make 4. B.JPG failed twice
    // but counts as one file not backed up.
    EXPECT_EQ(seen[0].files_copied, 4);
    EXPECT_EQ(seen[0].files_not_backed_up, 1);
    EXPECT_EQ(seen[0].verification, "FAILED");
    // The two "Copying" entries match the two destinations, and the summary arrives once, after
    // both and before "Completed".
    EXPECT_EQ(statuses, (std::vector<std::string>{"Connected", "Copying", "Copying", "card_done",
                                                  "Completed"}));
}

TEST(ReportResult, WrittenBesideTheReportWithTheCardsLabel) {
    // The word is the first line expected in the result file.
    struct Case {
        std::string verification;
        std::int64_t failed, not_copied;
        std::string word;
    };
    // The counters weigh more than the text: in the third case the text reports 2/2 verified, yet
    // one file not copied makes the result FAILED.
    const std::vector<Case> cases = {
        {"3/3 Files Verified (SHA256)", 0, 0, "PASSED"},
        {"FAILED (1 Mismatch)", 1, 0, "FAILED"},
        {"2/2 Files Verified (SHA256)", 0, 1, "FAILED"},  // a stopped job
        {"SKIPPED (Disabled in Settings)", 0, 0, "SKIPPED"},
    };
    for (const Case& c : cases) {
        // The report has the same name in each case, so a fresh folder keeps an earlier report
        // from satisfying the checks.
        ts::TempDir dir;
        SettingsManager settings(dir / "settings.json");
        settings.set("report_directory", (dir / "reports").string());
        engine::ReportInput input;
        input.label = "EOS_R5";
        input.verification_text = c.verification;
        input.stats.files_failed = c.failed;
        input.stats.files_not_copied = c.not_copied;
        // Passing the date and time in makes the file name predictable: the date comes first and
        // the label last.
        engine::write_transfer_report(settings, input, {"2024-03-07", "2024-03-07 10:00:00"});
        const fs::path report = dir / "reports" / "2024-03-07_transfer_report_EOS_R5.pdf";
        ASSERT_TRUE(fs::exists(report)) << c.verification;
        // The result file's name is the report's full name, extension included, with a leading dot
        // that hides it on Unix systems.
        EXPECT_EQ(engine::report_result_path(report).filename(),
                  ".2024-03-07_transfer_report_EOS_R5.pdf.result");
        EXPECT_EQ(ts::read_file(engine::report_result_path(report)), c.word + "\nEOS_R5\n");
    }
}
