// A copy job's result tells what the destination holds: a stopped job, a card that went
// away and a destination held by another job each end in a result that does not pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "copy_job_test_util.h"
#include "engine/copy_job.h"
#include "platform/file_lock.h"
#include "platform/log.h"

namespace vostrel::engine {
namespace {

namespace fs = std::filesystem;
using vostrel::test_util::kNs;
using vostrel::test_util::kT;
using vostrel::test_util::random_bytes;
using vostrel::test_util::write_file;

TEST(VerificationText, TellsWhatTheDestinationHolds) {
    struct Case {
        const char* name;
        bool verify;
        std::int64_t copied, verified, failed, mismatched, not_copied, name_taken;
        const char* text;
    };
    const Case cases[] = {
        {"clean", true, 3, 3, 0, 0, 0, 0, "3/3 Files Verified (SHA256)"},
        {"nothing_new", true, 0, 0, 0, 0, 0, 0, "0/0 Files Verified (SHA256)"},
        {"unverified", false, 3, 0, 0, 0, 0, 0, "SKIPPED (Disabled in Settings)"},
        {"mismatch", true, 2, 2, 1, 1, 0, 0, "FAILED (1 errors during verification)"},
        {"io_failure", true, 2, 2, 3, 0, 0, 0, "FAILED (3 files failed)"},
        {"io_failure_unverified", false, 2, 0, 1, 0, 0, 0, "FAILED (1 files failed)"},
        {"both_failures", true, 2, 2, 3, 1, 0, 0,
         "FAILED (1 errors during verification, 2 files failed)"},
        {"stopped", true, 2, 2, 0, 0, 298, 0, "FAILED (298 files not copied)"},
        {"stopped_unverified", false, 2, 0, 0, 0, 298, 0, "FAILED (298 files not copied)"},
        {"stopped_after_failure", true, 2, 2, 1, 0, 5, 0,
         "FAILED (1 files failed, 5 files not copied)"},
        {"name_taken", true, 0, 0, 0, 0, 0, 2, "SKIPPED (2 files skipped, name taken)"},
        {"name_taken_unverified", false, 1, 0, 0, 0, 0, 2, "SKIPPED (2 files skipped, name taken)"},
        {"name_taken_and_failed", true, 1, 1, 1, 0, 0, 2, "FAILED (1 files failed)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobStats s;
        s.files_copied = c.copied;
        s.files_verified = c.verified;
        s.files_failed = c.failed;
        s.files_not_copied = c.not_copied;
        s.files_name_taken = c.name_taken;
        EXPECT_EQ(verification_text(c.verify, s, c.mismatched), c.text);
    }
}

class JobResult : public test_util::CopyJobFixture {
  protected:
    JobResult() : CopyJobFixture("CARD_A") {}
    // Files of equal size, newest first in name order.
    void add_files(int n, std::size_t size = 256 * 1024) {
        for (int i = 0; i < n; ++i) {
            write_file(card_ / "DCIM" / ("IMG_" + std::to_string(1000 + i) + ".JPG"),
                       random_bytes(size, static_cast<unsigned>(i + 1)), kT - i * kNs);
        }
    }
    std::vector<std::string> lines(log::Level level, const std::string& prefix = "") const {
        std::vector<std::string> out;
        for (const auto& r : capture_.records()) {
            if (r.level == level && r.message.starts_with(prefix)) {
                out.push_back(r.message);
            }
        }
        return out;
    }
    std::size_t files_in_dest() const {
        return fs::exists(dest_) ? test_support::files_below(dest_).size() : 0;
    }
};

// Stopped after k files in job order: the rest is counted as not copied and the result fails.
TEST_F(JobResult, StoppedJobCountsTheRestAsNotCopied) {
    struct Case {
        const char* name;
        int stop_after;  // files settled when the stop comes; -1: never
        bool verify;
        const char* text;
    };
    const Case cases[] = {
        {"before_the_first", 0, true, "FAILED (5 files not copied)"},
        {"after_two", 2, true, "FAILED (3 files not copied)"},
        {"after_two_unverified", 2, false, "FAILED (3 files not copied)"},
        {"never", -1, true, "5/5 Files Verified (SHA256)"},
    };
    add_files(5, 4096);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest_);
        settings_.set("verify_checksum", c.verify);
        // The stop comes once the k-th file is logged as copied, before the next one's turn.
        std::atomic<bool> stop{c.stop_after == 0};
        int copied = 0;
        const int sink = log::add_sink([&](const log::Record& rec) {
            if (rec.message.starts_with("Copied: ") && ++copied == c.stop_after) {
                stop = true;
            }
        });
        CopyJobOptions opt;
        opt.stop = &stop;
        const CopyJobReport r = run(opt);
        log::remove_sink(sink);
        const int handled = c.stop_after < 0 ? 5 : c.stop_after;
        EXPECT_EQ(r.result.verification, c.text);
        EXPECT_EQ(r.stopped, c.stop_after >= 0);
        EXPECT_EQ(r.stats.files_copied, handled);
        EXPECT_EQ(r.stats.files_not_copied, 5 - handled);
        EXPECT_EQ(r.result.files_not_backed_up, 5 - handled);
        EXPECT_EQ(files_in_dest(), static_cast<std::size_t>(handled));
    }
}

// The card goes away during the job: one error line for the card, no failure per file, the
// files not yet copied counted as not copied, and the result says the card went away.
TEST_F(JobResult, RemovedCardEndsTheJobWithOneLine) {
    struct Case {
        const char* name;
        int gone_at;          // distinct files read when the card goes; 0: from the start
        bool move_card_away;  // the real root goes (else a device error through the seam)
    };
    const Case cases[] = {
        {"device_error_from_the_start", 0, false},
        {"device_error_mid_job", 3, false},
        {"root_gone_mid_job", 3, true},
    };
    add_files(6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest_);
        std::atomic<bool> gone{c.gone_at == 0};
        std::mutex mu;
        std::set<fs::path> seen;
        CopyJobOptions opt;
        opt.max_parallel_files = 1;
        opt.buffer_size = 64 * 1024;
        if (!c.move_card_away) {
            opt.card_removed = [&](const fs::path& root) {
                EXPECT_EQ(root, card_);
                return gone.load();
            };
        }
        opt.after_read = [&](const fs::path& src, std::uint64_t, std::span<const char>) {
            std::lock_guard lock(mu);
            if (seen.insert(src).second && static_cast<int>(seen.size()) == c.gone_at) {
                if (c.move_card_away) {
                    fs::rename(card_, tmp_ / "card_elsewhere");
                }
                gone = true;
            }
            if (gone && !c.move_card_away) {
                throw std::system_error(EIO, std::generic_category(), src.string());
            }
        };
        const CopyJobReport r = run(opt);
        if (c.move_card_away) {
            fs::rename(tmp_ / "card_elsewhere", card_);
        }
        EXPECT_TRUE(r.result.card_removed);
        EXPECT_THAT(lines(log::Level::Error),
                    ::testing::ElementsAre("Card CARD_A was removed during the copy"));
        EXPECT_EQ(r.stats.files_failed, 0);
        EXPECT_GE(r.stats.files_not_copied, 1);
        EXPECT_EQ(r.stats.files_copied + r.stats.files_not_copied, 6);
        EXPECT_EQ(r.result.verification,
                  "FAILED (" + std::to_string(r.stats.files_not_copied) + " files not copied)");
        EXPECT_EQ(files_in_dest(), static_cast<std::size_t>(r.stats.files_copied));
        if (c.gone_at == 0) {
            EXPECT_EQ(r.stats.files_copied, 0);
        }
    }
}

// The lock file of a destination lies beside it.
fs::path lock_file_of(const fs::path& dest) {
    const fs::path real = fs::weakly_canonical(dest);
    return real.parent_path() / ("." + real.filename().string() + ".vostrel-lock");
}

// Another writer holds the destination: the job waits with its line, and either gives up
// ("Failed"), is stopped, or goes on once the other lets go.
TEST_F(JobResult, HeldDestinationIsWaitedFor) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> wait;
        bool stop;     // the job's stop flag is set while it waits
        bool release;  // the other writer lets go once the job waits
        const char* text;
    };
    const Case cases[] = {
        {"gives_up", std::chrono::milliseconds(0), false, false, "Failed"},
        {"stopped", std::nullopt, true, false, "Failed"},
        {"goes_on", std::nullopt, false, true, "2/2 Files Verified (SHA256)"},
    };
    add_files(2, 1000);
    fs::create_directories(dest_);
    const std::string waiting =
        "Waiting for another Vostrel job writing to " + dest_.string() + "...";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::FileLock other(lock_file_of(dest_));
        ASSERT_TRUE(other.try_lock());
        std::atomic<bool> stop{false};
        std::atomic<bool> finished{false};
        capture_.clear();  // the helper must not see the line of the case before
        CopyJobOptions opt;
        opt.lock_wait = c.wait;
        opt.stop = &stop;
        std::thread helper([&] {
            while (c.wait == std::nullopt && !finished && !capture_.contains(waiting)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (c.release) {
                other.unlock();
            }
            stop = c.stop;
        });
        const CopyJobReport r = run(opt);
        finished = true;
        helper.join();
        EXPECT_TRUE(capture_.contains(waiting));
        EXPECT_EQ(r.result.verification, c.text);
        EXPECT_EQ(r.started, c.release);
        EXPECT_EQ(r.stopped, c.stop);
        EXPECT_EQ(r.lock_timed_out, c.wait.has_value());
        EXPECT_EQ(r.result.files_not_backed_up, c.release ? 0 : 2);
        EXPECT_EQ(capture_.contains("Gave up waiting for another Vostrel job writing to " +
                                    dest_.string() + "."),
                  c.wait.has_value());
        other.unlock();
        EXPECT_FALSE(fs::exists(lock_file_of(dest_))) << "the lock file stays behind";
        fs::remove_all(dest_);
        fs::create_directories(dest_);
    }
}

}  // namespace
}  // namespace vostrel::engine
