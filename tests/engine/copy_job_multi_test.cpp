// One card into several destinations: each destination ends as its own job would have left
// it, and every card file is read from the card once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "copy_job_test_util.h"
#include "engine/copy_job.h"
#include "platform/log.h"

namespace vostrel::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using vostrel::test_util::content_tree;
using vostrel::test_util::kNs;
using vostrel::test_util::kT;
using vostrel::test_util::random_bytes;
using vostrel::test_util::read_file;
using vostrel::test_util::write_file;

constexpr std::int64_t kDay = 86400 * kNs;

// What a destination holds before the job.
enum class Start {
    Empty,
    HoldsA,      // A.JPG already backed up
    BTaken,      // another file under the name B.JPG gets
    Unwritable,  // a file where the folder should be
};

struct CardFile {
    std::string name;
    std::size_t size;
    std::int64_t mtime;
};

const CardFile kCard[] = {
    {"DCIM/A.JPG", 3000, kT},
    {"DCIM/B.JPG", 5000, kT + kDay},
    {"PRIVATE/C.MP4", 3 << 20, kT + 2 * kDay},
    {"DCIM/D.JPG", 1000, kT - kDay},
    {"DCIM/E.JPG", 0, kT + 3 * kDay},
};

class MultiDestinationTest : public ::testing::Test {
  protected:
    MultiDestinationTest()
        : tz_("UTC0"),
          settings_(tmp_ / "settings.json", "Linux", tmp_.path()),
          card_(tmp_ / "card") {
        settings_.set("generate_report", false);
        for (std::size_t i = 0; i < std::size(kCard); ++i) {
            const CardFile& f = kCard[i];
            write_file(card_ / f.name, random_bytes(f.size, static_cast<unsigned>(i)), f.mtime);
        }
        // Where each card file lands in an empty destination.
        copy_files(settings_, card_.string(), "CARD", (tmp_ / "probe").string(), options());
        for (const auto& e : fs::recursive_directory_iterator(tmp_ / "probe")) {
            if (e.is_regular_file()) {
                placed_[e.path().filename().string()] = fs::relative(e.path(), tmp_ / "probe");
            }
        }
    }

    CopyJobOptions options() {
        CopyJobOptions opt;
        opt.buffer_size = 64 << 10;
        opt.segment_size = 256 << 10;
        opt.after_read = [this](const fs::path& source, std::uint64_t, std::span<const char> b) {
            std::lock_guard lock(mu_);
            read_[source.filename().string()] += b.size();
            if (on_read) {
                on_read(source, b.size());
            }
        };
        return opt;
    }

    void prepare(const fs::path& dest, Start start) {
        switch (start) {
            case Start::Empty:
                break;
            case Start::HoldsA:
                write_file(dest / placed_.at("A.JPG"), read_file(card_ / "DCIM/A.JPG"), kT);
                break;
            case Start::BTaken:
                write_file(dest / placed_.at("B.JPG"), "another photo", kT + kDay + 100 * kNs);
                break;
            case Start::Unwritable:
                write_file(dest, "not a folder", kT);
                break;
        }
    }

    vostrel::test_util::TempDir tmp_;
    vostrel::test_util::ScopedTimeZone tz_;
    SettingsManager settings_;
    fs::path card_;
    std::map<std::string, fs::path> placed_;
    std::mutex mu_;
    std::map<std::string, std::uint64_t> read_;  // card bytes read per file
    std::function<void(const fs::path&, std::size_t)> on_read;
};

struct Outcome {
    std::int64_t copied, skipped, failed, name_taken, verified, not_backed_up;
    std::string verification;
    bool operator==(const Outcome&) const = default;
};

Outcome outcome_of(const CopyJobReport& r) {
    return {r.stats.files_copied,     r.stats.files_skipped,  r.stats.files_failed,
            r.stats.files_name_taken, r.stats.files_verified, r.result.files_not_backed_up,
            r.result.verification};
}

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << o.copied << "/" << o.skipped << "/" << o.failed << "/" << o.name_taken << "/"
              << o.verified << "/" << o.not_backed_up << " " << o.verification;
}

TEST_F(MultiDestinationTest, EachDestinationAsItsOwnJobWithOneReadOfTheCard) {
    struct Case {
        const char* name;
        std::vector<Start> dests;
        const char* policy;
        bool reread;
        int removed = 0;  // 1-based destination taken away while the card is read
    };
    const Case cases[] = {
        {"one", {Start::HoldsA}, "rename", false},
        {"two", {Start::HoldsA, Start::BTaken}, "rename", false},
        {"two, skip, reread", {Start::Empty, Start::BTaken}, "skip", true},
        {"three", {Start::HoldsA, Start::BTaken, Start::Unwritable}, "skip", false},
        {"second removed", {Start::HoldsA, Start::Empty, Start::Empty}, "rename", false, 2},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings_.set("conflict_policy", std::string(c.policy));
        settings_.set("verify_source_reread", c.reread);
        const fs::path own = tmp_ / ("own" + std::to_string(run));
        const fs::path multi = tmp_ / ("multi" + std::to_string(run++));
        std::vector<CopyJobReport> expected;
        std::vector<std::string> dests;
        for (std::size_t k = 0; k < c.dests.size(); ++k) {
            const std::string d = "D" + std::to_string(k + 1);
            prepare(own / d, c.dests[k]);
            prepare(multi / d, c.dests[k]);
            expected.push_back(
                copy_files(settings_, card_.string(), "CARD", (own / d).string(), options()));
            dests.push_back((multi / d).string());
        }
        read_.clear();
        std::atomic<bool> removed{false};
        on_read = [&](const fs::path& source, std::size_t) {
            if (c.removed != 0 && source.filename() == "C.MP4" && !removed.exchange(true)) {
                const fs::path d = multi / ("D" + std::to_string(c.removed));
                fs::rename(d, multi / "gone");
                write_file(d, "the drive is gone", kT);
            }
        };
        log::Capture cap;
        const std::vector<CopyJobReport> got =
            copy_files(settings_, card_.string(), "CARD", dests, options());
        on_read = nullptr;
        const std::vector<std::string> lines = cap.messages();
        ASSERT_EQ(got.size(), c.dests.size());
        for (std::size_t k = 0; k < c.dests.size(); ++k) {
            SCOPED_TRACE("D" + std::to_string(k + 1));
            const std::string d = "D" + std::to_string(k + 1);
            if (c.removed == static_cast<int>(k + 1)) {
                EXPECT_THAT(got[k].result.verification, StartsWith("FAILED"));
                EXPECT_EQ(got[k].stats.files_copied + got[k].stats.files_failed,
                          expected[k].stats.files_copied);
                continue;
            }
            if (c.dests[k] == Start::Unwritable && c.dests.size() > 1) {
                // Refused before the first byte, with one line.
                EXPECT_FALSE(got[k].started);
                EXPECT_EQ(got[k].result.verification, "Failed");
                EXPECT_EQ(got[k].result.files_not_backed_up, std::ssize(kCard));
                EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& m) {
                                            return m.find((multi / d).string()) !=
                                                       std::string::npos &&
                                                   m.starts_with("Cannot write to");
                                        }),
                          1);
                continue;
            }
            EXPECT_EQ(outcome_of(got[k]), outcome_of(expected[k]));
            EXPECT_EQ(got[k].stats.bytes_copied, expected[k].stats.bytes_copied);
            EXPECT_EQ(content_tree(multi / d), content_tree(own / d));
        }
        // Each card file is read once when a destination at least copies it.
        const bool skip = std::string(c.policy) == "skip";
        for (const CardFile& f : kCard) {
            const std::string name = fs::path(f.name).filename().string();
            const bool wanted = std::any_of(c.dests.begin(), c.dests.end(), [&](Start s) {
                return !(s == Start::Unwritable && c.dests.size() > 1) &&
                       !(s == Start::HoldsA && name == "A.JPG") &&
                       !(s == Start::BTaken && skip && name == "B.JPG");
            });
            EXPECT_EQ(read_[name], wanted ? f.size : 0) << name;
        }
    }
}

#ifndef _WIN32  // Windows takes no line break in a name
// Names from the card and the settings never start a log line of their own, with one
// destination or several; the oddly named file is still backed up.
TEST_F(MultiDestinationTest, OddNamesNeverBreakALogLine) {
    const fs::path card = tmp_ / "odd\ncard";
    write_file(card / "DCIM/IMG\nERROR forged.JPG", random_bytes(100, 7), kT);
    const fs::path base = tmp_ / "odd\rdest";
    for (const std::size_t count : {1u, 2u}) {
        SCOPED_TRACE(count);
        std::vector<std::string> dests;
        for (std::size_t k = 0; k < count; ++k) {
            dests.push_back((base / (std::to_string(count) + "\n" + std::to_string(k))).string());
        }
        log::Capture cap;
        const std::vector<CopyJobReport> got =
            copy_files(settings_, card.string(), "CA\nRD", dests, options());
        ASSERT_EQ(got.size(), count);
        for (const CopyJobReport& r : got) {
            EXPECT_EQ(r.stats.files_copied, 1);
            EXPECT_EQ(r.result.files_not_backed_up, 0);
        }
        const std::vector<std::string> lines = cap.messages();
        EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr("IMG\\nERROR forged.JPG")));
        for (const std::string& m : lines) {
            EXPECT_EQ(m.find_first_of("\r\n"), std::string::npos) << m;
        }
    }
}
#endif

}  // namespace
}  // namespace vostrel::engine
