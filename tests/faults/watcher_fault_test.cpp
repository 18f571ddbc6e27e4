// A card pulled out while the drive watcher copies it: the watcher runs on, the card reports
// FAILED with what it managed, and the next insertion brings in what is missing.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "engine/drive_watcher.h"
#include "engine/settings_manager.h"
#include "platform/log.h"
#include "tests/faults/fault_support.h"
#include "tests/support/log_matchers.h"

using vostrel::test_support::HasSubstr;
using vostrel::test_support::StartsWith;
namespace vostrel::faults {
namespace {

using engine::Json;

// Both tests run engine::main on the test's own thread and replace drive detection and ejecting
// with callbacks. The detection callback is also the script: its poll count decides whether the
// card is present, and the last poll sets the stop event so that main returns. The other callbacks
// append to one event list, whose order is compared as the record of the run. Afterwards the files
// in the backup folders are compared with SHA-256 digests taken before the copying began.
TEST(WatcherCardRemoval, FailedFilesCountedAndMissingOnesIngestedAtNextInsertion) {
    TempDir tmp;
    const fs::path card = tmp / "CARD_A";
    const fs::path dest = tmp / "backup";
    const int total = 16;
    // 524,609 bytes, not a whole number of KiB, so each file ends in a partial block.
    const std::uint64_t size = 512 * 1024 + 321;
    std::map<std::string, std::string> digests;
    for (int i = 1; i <= total; ++i) {
        const std::string name = "IMG_" + std::to_string(1000 + i) + ".JPG";
        make_file(card / "DCIM" / name, size, static_cast<std::uint32_t>(i),
                  std::chrono::seconds(30 * i));
        // Hashed before the card is pulled, since reads from it are made to fail later.
        digests[name] = sha256_of(card / "DCIM" / name);
    }

    fs::create_directories(tmp / "app");
    engine::SettingsManager settings(tmp / "app" / "settings.json", "Linux", tmp.path());
    settings.set("target_drives", Json{{"CARD_A", Json::array({dest.string()})}});
    settings.set("auto_eject", false);
    settings.set("generate_report", false);
    settings.set("report_directory", (tmp / "reports").string());

    // Kept to show at the end that the whole run, failed pass included, leaves the settings file
    // unchanged.
    const std::string settings_before = read_file(settings.path());

    engine::StopEvent stop;
    std::vector<std::string> events;
    // Optional, because the fault has to begin at the first poll and end at the second: emplace()
    // starts the shim and reset() ends it, both from inside the callback.
    std::optional<ShimScope> pulled;
    int polls = 0;
    engine::WatcherDeps deps;
    deps.poll_wait = std::chrono::milliseconds(10);
    deps.error_wait = std::chrono::milliseconds(10);
    deps.eject_drive = [](const std::string&) { return true; };
    deps.get_connected_drives = [&](const Json&) -> std::vector<platform::DetectedDrive> {
        const platform::DetectedDrive inserted{card.string(), "CARD_A",
                                               Json::array({dest.string()})};
        // The count goes up before the switch, so the first call is case 1.
        switch (++polls) {
            case 1:  // inserted; it comes out after about six files
                // The threshold is 6 * 524,609 + 1,000 = 3,148,654 bytes, slightly more than six
                // whole files, which leaves part of the sixteen copied and part not.
                pulled.emplace(
                    std::map<std::string, std::string>{{"MATCH", (card / "*").string()},
                                                       {"OPS", "open,read"},
                                                       {"AFTER", std::to_string(6 * size + 1000)}});
                return {inserted};
            case 2:  // gone
                // The fault count belongs to the scope, so it must be read before reset() destroys
                // it.
                EXPECT_GT(pulled->faults(), 0) << "the pull never reached the copy job";
                pulled.reset();
                return {};
            case 3:  // back in
                return {inserted};
            default:
                stop.set();
                return {};
        }
    };
    log::Capture capture;
    // This call blocks until the stop event is set. The callbacks hold references to locals of the
    // test, which therefore have to be declared before it and outlive it.
    engine::main(
        settings, &stop, [&] { events.push_back("detected"); },
        [&](const std::string& label, const std::string& status, std::optional<std::int64_t> files,
            std::optional<std::string> verification) {
            std::string e = label + " " + status;
            // The count and the verification are added only when given, so a plain status reads
            // "CARD_A Copying" and a finished one "CARD_A Completed 6 FAILED".
            if (files) {
                e += " " + std::to_string(*files);
            }
            if (verification) {
                e += " " + *verification;
            }
            events.push_back(e);
        },
        deps);

    // Four events for each of the two insertions. It has to be an ASSERT, because events[3] is
    // read next.
    ASSERT_EQ(events.size(), 8u) << ::testing::PrintToString(events);
    // The first pass: some files in, the rest counted as failed.
    const std::string first = events[3];
    ASSERT_THAT(first, StartsWith("CARD_A Completed ")) << first;
    // " FAILED" is seven characters long, space included.
    ASSERT_EQ(first.substr(first.size() - 7), " FAILED") << first;
    // "CARD_A Completed " is 17 characters long, so the parse starts at the count and stops at the
    // space after it: "CARD_A Completed 6 FAILED" gives 6.
    const int got_first = std::stoi(first.substr(17));
    EXPECT_GT(got_first, 0);
    EXPECT_LT(got_first, total);
    // The split between the passes is not fixed, so the second count is derived from the first: 6
    // files in the first pass leave 16 - 6 = 10 for the second.
    const std::vector<std::string> expected = {
        "detected",       "CARD_A Connected",
        "CARD_A Copying", first,
        "detected",       "CARD_A Connected",
        "CARD_A Copying", "CARD_A Completed " + std::to_string(total - got_first) + " PASSED"};
    EXPECT_EQ(events, expected);

    int failed_lines = 0;
    for (const auto& m : capture.messages()) {
        // rfind with position 0 tests for a prefix only, and the true or false result adds 1 or 0.
        failed_lines += m.rfind("Failed to copy " + (card / "DCIM").string() + "/", 0) == 0;
    }
    EXPECT_EQ(failed_lines, total - got_first);
    // With 6 files from the first pass this line reads Copied: 10, Skipped: 6, Failed: 0, so files
    // already in the backup must be recognised and not copied again.
    EXPECT_TRUE(capture.contains(
        "Finished processing CARD_A. Copied: " + std::to_string(total - got_first) +
        ", Skipped: " + std::to_string(got_first) + ", Failed: 0"));
    EXPECT_TRUE(capture.contains("Vostrel stopped by user."));
    EXPECT_EQ(read_file(settings.path()), settings_before);

    // In the end every file is in the backup once, whole, and nothing else is; the hash list
    // history of the two ingests records them all.
    std::map<std::string, std::string> found;
    for (const auto& f : files_below(dest)) {
        // The history files are the job's own and have no digest from the card, so they are left
        // out of the comparison.
        if (in_hash_list_history(dest, f)) {
            continue;
        }
        EXPECT_TRUE(digests.count(f.filename().string())) << "left behind: " << f;
        // emplace() reports false when the name is already there, which catches a file copied
        // twice under different folders.
        EXPECT_TRUE(found.emplace(f.filename().string(), sha256_of(f)).second) << f;
    }
    // Comparing whole maps catches a missing file as well as wrong content.
    EXPECT_EQ(found, digests);
    std::set<std::string> names;
    for (const auto& [name, digest] : digests) {
        names.insert(name);
    }
    EXPECT_EQ(recorded_names(dest), names);
}

// A real card (an ext4 image on a loop device) unmounted in the middle of its first
// destination: one line for the card, no failure per file, no second destination, no
// completion and no eject; what was copied is whole.
TEST(WatcherCardRemoval, UnmountedCardEndsTheCardWithError) {
    if (auto why = mount_unavailable()) {
        GTEST_SKIP() << *why;
    }
    TempDir tmp;
    // The image is 64 MiB, and the 24 files of 512 KiB take 12 MiB of it.
    Mount disk = Mount::loop_ext4(tmp / "card.img", tmp / "CARD_A", 64 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.error();
    }
    const fs::path card = disk.dir();
    const int total = 24;
    std::map<std::string, std::string> digests;
    for (int i = 1; i <= total; ++i) {
        const std::string name = "IMG_" + std::to_string(1000 + i) + ".JPG";
        make_file(card / "DCIM" / name, 512 * 1024, static_cast<std::uint32_t>(i),
                  std::chrono::seconds(30 * i));
        digests[name] = sha256_of(card / "DCIM" / name);
    }
    ::sync();
    const fs::path dest1 = tmp / "backup1";
    const fs::path dest2 = tmp / "backup2";
    fs::create_directories(tmp / "app");
    engine::SettingsManager settings(tmp / "app" / "settings.json", "Linux", tmp.path());
    settings.set("target_drives", Json{{"CARD_A", Json::array({dest1.string(), dest2.string()})}});
    // Ejecting is switched on so that the absence of an eject event below means something.
    settings.set("auto_eject", true);
    settings.set("generate_report", false);

    engine::StopEvent stop;
    std::vector<std::string> events;
    int polls = 0;
    std::mutex mu;
    std::set<fs::path> read;
    engine::WatcherDeps deps;
    deps.poll_wait = std::chrono::milliseconds(10);
    deps.eject_drive = [&](const std::string& path) {
        events.push_back("eject " + path);
        return true;
    };
    deps.get_connected_drives = [&](const Json& table) -> std::vector<platform::DetectedDrive> {
        // The card is reported once; the next poll ends the run.
        if (++polls == 1) {
            return {{card.string(), "CARD_A", table["CARD_A"]}};
        }
        stop.set();
        return {};
    };
    // With one file at a time, the sixth new source marks a steady point in the run, well before
    // the 24th.
    deps.copy_options.max_parallel_files = 1;
    deps.copy_options.after_read = [&](const fs::path& src, std::uint64_t, std::span<const char>) {
        std::lock_guard lock(mu);
        // insert() reports true only for a source not seen before, so further reads of the same
        // file do not count and the unmount happens once, at the sixth file.
        if (read.insert(src).second && read.size() == 6) {
            // MNT_DETACH takes the mount out of the tree at once even while files on it are open,
            // where a plain unmount would fail as busy.
            ASSERT_EQ(::umount2(card.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        }
    };
    log::Capture capture;
    engine::main(
        settings, &stop, nullptr,
        [&](const std::string& label, const std::string& status, std::optional<std::int64_t>,
            std::optional<std::string>) { events.push_back(label + " " + status); },
        deps);

    // One job for both destinations: both "Copying" come before the first byte.
    EXPECT_EQ(events, (std::vector<std::string>{"CARD_A Connected", "CARD_A Copying",
                                                "CARD_A Copying", "CARD_A Error"}));
    std::vector<std::string> errors;
    for (const auto& r : capture.records()) {
        // Only Error records are collected, so messages at other levels do not disturb the
        // comparison.
        if (r.level == log::Level::Error) {
            errors.push_back(r.message);
        }
    }
    EXPECT_EQ(errors, std::vector<std::string>{"Card CARD_A was removed during the copy"});
    std::vector<fs::path> copied;
    for (const auto& f : files_below(dest1)) {
        if (!in_hash_list_history(dest1, f)) {
            copied.push_back(f);
        }
    }
    EXPECT_GT(copied.size(), 0u);
    // Fewer than all 24 shows that the unmount came in the middle of the copy and not after it.
    EXPECT_LT(copied.size(), static_cast<std::size_t>(total));
    std::set<std::string> names;
    for (const auto& f : copied) {
        ASSERT_TRUE(digests.count(f.filename().string())) << "left behind: " << f;
        EXPECT_EQ(sha256_of(f), digests[f.filename().string()]) << f;
        names.insert(f.filename().string());
    }
    // The second destination holds what the one read gave it before the card went, no more.
    std::vector<fs::path> second;
    for (const auto& f : files_below(dest2)) {
        if (!in_hash_list_history(dest2, f)) {
            second.push_back(f);
        }
    }
    EXPECT_GT(second.size(), 0u);
    for (const auto& f : second) {
        // The second destination may hold fewer files than the first, but none that the first
        // lacks.
        EXPECT_TRUE(names.count(f.filename().string())) << "not in the first: " << f;
        EXPECT_EQ(sha256_of(f), digests[f.filename().string()]) << f;
    }
    // The history must list as many names as there are files in the folder, so files that never
    // arrived are not recorded.
    EXPECT_EQ(recorded_names(dest1).size(), copied.size());
}

}  // namespace
}  // namespace vostrel::faults
