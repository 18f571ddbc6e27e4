// One card into several destinations, seen through the file layer: the card's bytes are read
// once whatever the number of destinations, and a destination without room for the card
// gets its newest files while the others get all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "engine/copy_job.h"
#include "engine/settings_manager.h"
#include "platform/log.h"
#include "tests/faults/fault_support.h"

namespace vostrel::faults {
namespace {

using ::testing::HasSubstr;
constexpr std::uint64_t kMiB = 1 << 20;

class MultiDestination : public ::testing::Test {
  protected:
    // Adds a file to the card; later files are older, so the job meets them later.
    void add(const std::string& name, std::uint64_t size) {
        ++files_;
        make_file(card_ / "DCIM" / name, size, static_cast<std::uint32_t>(files_),
                  std::chrono::seconds(60 * files_));
        bytes_ += size;
    }

    std::vector<engine::CopyJobReport> run(const std::vector<fs::path>& dests, bool reread,
                                           long long& card_bytes_read,
                                           std::vector<std::string>* log = nullptr) {
        engine::SettingsManager settings(tmp_ / "settings.json", "Linux", tmp_.path());
        settings.set("generate_report", false);
        settings.set("verify_source_reread", reread);
        std::vector<std::string> names;
        for (const auto& d : dests) {
            names.push_back(d.string());
        }
        ShimScope shim({{"COUNT_MATCH", (card_ / "*").string()}});
        vostrel::log::Capture capture;
        auto reports = engine::copy_files(settings, card_.string(), "CARD_A", names, {});
        card_bytes_read = shim.bytes_counted();
        if (log != nullptr) {
            *log = capture.messages();
        }
        return reports;
    }

    TempDir tmp_;
    fs::path card_ = tmp_ / "card";
    int files_ = 0;
    long long bytes_ = 0;
};

TEST_F(MultiDestination, CardIsReadOnceForAnyNumberOfDestinations) {
    add("MVI_0001.MOV", 9 * kMiB + 123);
    for (int i = 0; i < 5; ++i) {
        add("IMG_000" + std::to_string(i) + ".JPG", 300 * 1024 + i);
    }
    struct Case {
        int dests;
        bool reread;
    };
    long long single = 0;
    for (const Case c : {Case{1, false}, Case{2, false}, Case{3, false}, Case{3, true}}) {
        SCOPED_TRACE(std::to_string(c.dests) + (c.reread ? " reread" : ""));
        std::vector<fs::path> dests;
        for (int k = 0; k < c.dests; ++k) {
            dests.push_back(tmp_ / ("run" + std::to_string(c.dests) + (c.reread ? "r" : "")) /
                            ("D" + std::to_string(k)));
        }
        long long read = 0;
        const auto reports = run(dests, c.reread, read);
        for (const auto& r : reports) {
            EXPECT_EQ(r.result.files_copied, files_);
            EXPECT_EQ(r.result.verification, "6/6 Files Verified (SHA256)");
        }
        // The copies read the card once (twice when it is read again), beside the few header
        // bytes of the GPS read: as much as a single destination's job reads.
        if (c.dests == 1) {
            single = read;
            EXPECT_GE(read, bytes_);
            EXPECT_LT(read, bytes_ + bytes_ / 50);
        } else {
            EXPECT_EQ(read, single + (c.reread ? bytes_ : 0));
        }
    }
}

TEST_F(MultiDestination, DestinationWithoutRoomGetsTheNewestFilesThatFit) {
    if (auto why = mount_unavailable()) {
        GTEST_SKIP() << *why;
    }
    Mount disk = Mount::tmpfs(tmp_ / "disk", 8 * kMiB);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.error();
    }
    for (int i = 0; i < 6; ++i) {
        add("IMG_000" + std::to_string(i) + ".JPG", 1 * kMiB);
    }
    add("MVI_0001.MOV", 4 * kMiB);  // the oldest: does not fit beside the photos
    const fs::path small = disk.dir() / "backup";
    long long read = 0;
    std::vector<std::string> log;
    const auto reports = run({tmp_ / "big", small}, false, read, &log);
    EXPECT_EQ(reports[0].result.files_copied, 7);
    EXPECT_EQ(reports[1].result.files_copied, 6);
    EXPECT_EQ(reports[1].result.verification, "FAILED (1 files failed)");
    EXPECT_LT(read, bytes_ + bytes_ / 50);  // once, beside the GPS read's header bytes
    int warnings = 0;
    int failures = 0;
    for (const auto& m : log) {
        warnings += m.starts_with(small.string() + " has ") &&
                    m.ends_with(" free, this card needs 10.5 MB.");
        failures += m.starts_with("Failed to copy ") &&
                    m.find("MVI_0001.MOV") != std::string::npos &&
                    m.find(std::strerror(ENOSPC)) != std::string::npos;
    }
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(failures, 1);
}

}  // namespace
}  // namespace vostrel::faults
