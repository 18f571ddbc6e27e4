// The copy job run ahead in parallel: same results as one file at a time, and no partial or
// wrong file under a final name whatever fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "copy_job_test_util.h"
#include "engine/copy_job.h"
#include "engine/copy_progress.h"
#include "platform/log.h"

namespace vostrel::engine {
namespace {

namespace fs = std::filesystem;
using vostrel::test_util::content_tree;
using vostrel::test_util::kNs;
using vostrel::test_util::kT;
using vostrel::test_util::random_bytes;
using vostrel::test_util::read_file;
using vostrel::test_util::write_file;

class PipelineTest : public vostrel::test_util::CopyJobFixture {
  protected:
    PipelineTest() : CopyJobFixture("CARD") {}
    CopyJobReport run(const fs::path& dest, const CopyJobOptions& opt,
                      std::vector<std::string>* lines = nullptr) {
        log::Capture cap;
        CopyJobReport r = copy_files(settings_, card_.string(), "CARD", dest.string(), opt);
        if (lines != nullptr) {
            for (std::string m : cap.messages()) {
                // Drop the destination's own path so two destinations compare.
                const std::string d = dest.string();
                for (auto at = m.find(d); at != std::string::npos; at = m.find(d)) {
                    m.replace(at, d.size(), "<dest>");
                }
                lines->push_back(m);
            }
        }
        return r;
    }
};

// Decisions that hang on earlier files of the same job, with a failure in the middle.
TEST_F(PipelineTest, ParallelJobEqualsOneAtATime) {
    const std::string head = random_bytes(140000, 1);
    std::string a = head;  // newest: fails verification
    std::string b = head;
    b[139999] ^= 1;        // same header as a, same size, older by 10 s
    std::string c = head;  // same name and size again, different header, older still
    c[0] ^= 1;
    write_file(card_ / "A" / "IMG_0001.JPG", a, kT + 30 * kNs);
    write_file(card_ / "B" / "IMG_0001.JPG", b, kT + 20 * kNs);
    write_file(card_ / "C" / "IMG_0001.JPG", c, kT + 10 * kNs);
    for (int i = 0; i < 12; ++i) {
        write_file(card_ / "D" / ("DSC_" + std::to_string(i) + ".NEF"),
                   random_bytes(static_cast<std::size_t>(50000 * (i + 1)), 10 + i),
                   kT - i * 3600 * kNs);
    }
    write_file(card_ / "E" / "MVI_0001.MOV", random_bytes(9u << 20, 99), kT - kNs);
    // Already backed up: a duplicate by time and a name collision with another size.
    const std::string dsc0 = read_file(card_ / "D" / "DSC_0.NEF");
    CopyJobOptions opt;
    opt.buffer_size = 64 * 1024;
    opt.before_write = [&](const fs::path& src, std::uint64_t off, std::span<char> block) {
        if (src == card_ / "A" / "IMG_0001.JPG" && off == 0) {
            block[5] ^= 1;
        }
    };

    std::vector<std::vector<std::string>> logs;
    std::vector<std::vector<std::string>> trees;
    std::vector<CopyJobReport> reports;
    for (unsigned parallel : {1u, 8u, 64u}) {
        SCOPED_TRACE(parallel);
        const fs::path dest = tmp_ / ("dest" + std::to_string(parallel));
        write_file(dest / "old" / "DSC_0.NEF", dsc0, kT + 1 * kNs);
        write_file(dest / "2024" / "3.7.2024" / "DSC_1.NEF", "other size", kT);
        opt.max_parallel_files = parallel;
        std::vector<std::string> lines;
        reports.push_back(run(dest, opt, &lines));
        logs.push_back(lines);
        trees.push_back(content_tree(dest));
    }
    for (std::size_t i = 1; i < logs.size(); ++i) {
        EXPECT_EQ(logs[i], logs[0]);
        EXPECT_EQ(trees[i], trees[0]);
        EXPECT_EQ(reports[i].result.verification, reports[0].result.verification);
        EXPECT_EQ(reports[i].stats.files_copied, reports[0].stats.files_copied);
        EXPECT_EQ(reports[i].stats.bytes_saved, reports[0].stats.bytes_saved);
    }
    // A failed, so B is not a content match of A's copy and takes the plain name; C differs
    // from B and takes the rename form.
    const fs::path day = tmp_ / "dest8" / "2024" / "3.7.2024";
    EXPECT_EQ(read_file(day / "IMG_0001.JPG"), b);
    EXPECT_EQ(read_file(day / "IMG_0001_1709812810.JPG"), c);
    EXPECT_EQ(reports[1].result.verification, "FAILED (1 errors during verification)");
    EXPECT_EQ(reports[1].stats.files_copied, 14);
    EXPECT_EQ(reports[1].stats.files_skipped, 1);
    EXPECT_THAT(logs[1],
                ::testing::Contains("Skipping DSC_0.NEF (Duplicate found at old/DSC_0.NEF)"));
    EXPECT_THAT(logs[1],
                ::testing::Contains("Checksum mismatch for IMG_0001.JPG! Copied file is corrupted. "
                                    "Deleting copy."));
}

TEST_F(PipelineTest, FailuresLeaveNoFileUnderAnyName) {
    struct Case {
        const char* name;
        CopyJobOptions opt;
        const char* line;  // expected error line, after the source path
    };
    const std::uint64_t fail_at = 12u << 20;
    CopyJobOptions read_error;
    read_error.after_read = [&](const fs::path&, std::uint64_t off, std::span<const char>) {
        if (off >= fail_at) {
            throw std::runtime_error("[Errno 5] Input/output error");
        }
    };
    CopyJobOptions disk_full;
    disk_full.before_write = [&](const fs::path&, std::uint64_t off, std::span<char>) {
        if (off >= fail_at) {
            throw std::runtime_error("[Errno 28] No space left on device");
        }
    };
    CopyJobOptions bad_write;  // late in the file, after earlier parts were read back
    bad_write.before_write = [&](const fs::path&, std::uint64_t off, std::span<char> block) {
        if (off >= (17u << 20) && off < (17u << 20) + block.size()) {
            block[block.size() - 1] ^= 0x40;
        }
    };
    const Case cases[] = {
        {"read_error", read_error, ": [Errno 5] Input/output error"},
        {"disk_full", disk_full, ": [Errno 28] No space left on device"},
        {"bad_write", bad_write, nullptr},
    };
    const std::string big = random_bytes(20u << 20, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(card_);
        write_file(card_ / "MVI_0001.MOV", big, kT);
        const fs::path dest = tmp_ / c.name;
        const fs::path day = dest / "2024" / "3.7.2024";
        // An older copy under the final name is kept until a replacement has verified.
        settings_.set("conflict_policy", "overwrite");
        write_file(day / "MVI_0001.MOV", "the old file", kT - 3600 * kNs);
        std::vector<std::string> lines;
        const CopyJobReport r = run(dest, c.opt, &lines);
        EXPECT_EQ(r.stats.files_failed, 1);
        EXPECT_EQ(r.stats.files_copied, 0);
        const std::vector<std::string> only_old = {
            "2024/3.7.2024/MVI_0001.MOV=" +
            std::to_string(std::hash<std::string>{}(std::string("the old file")))};
        EXPECT_EQ(content_tree(dest), only_old);
        if (c.line != nullptr) {
            EXPECT_THAT(lines, ::testing::Contains("Failed to copy " +
                                                   (card_ / "MVI_0001.MOV").string() + c.line));
        } else {
            EXPECT_THAT(lines, ::testing::Contains("Checksum mismatch for MVI_0001.MOV! Copied "
                                                   "file is corrupted. Deleting copy."));
        }
    }
    // Without a fault the replacement lands under the name.
    fs::remove_all(card_);
    write_file(card_ / "MVI_0001.MOV", big, kT);
    const CopyJobReport ok = run(tmp_ / "disk_full", CopyJobOptions{});
    EXPECT_EQ(ok.stats.files_copied, 1);
    EXPECT_EQ(read_file(tmp_ / "disk_full" / "2024" / "3.7.2024" / "MVI_0001.MOV"), big);
}

TEST_F(PipelineTest, LargeFileAcrossManySegments) {
    const std::string big = random_bytes((37u << 20) + 12345, 3);
    write_file(card_ / "MVI_0002.MP4", big, kT);
    for (std::size_t bs : {std::size_t{4096}, std::size_t{1} << 20, std::size_t{3} << 20}) {
        SCOPED_TRACE(bs);
        const fs::path dest = tmp_ / ("d" + std::to_string(bs));
        CopyJobOptions opt;
        opt.buffer_size = bs;
        const CopyJobReport r = run(dest, opt);
        EXPECT_EQ(r.result.verification, "1/1 Files Verified (SHA256)");
        EXPECT_EQ(read_file(dest / "2024" / "3.7.2024" / "MVI_0002.MP4"), big);
    }
}

// Progress of a job with copies, a failing file and a second run of duplicates: every report
// on the job's thread, counts that never go back and a last report at the totals.
TEST_F(PipelineTest, ProgressOnTheJobThreadEndsAtTheTotals) {
    for (int i = 0; i < 5; ++i) {
        write_file(card_ / ("IMG_000" + std::to_string(i) + ".JPG"),
                   random_bytes((std::size_t{1} << 20) * (i + 1), 10 + i), kT + i * kNs);
    }
    const fs::path dest = tmp_ / "dest";
    for (const bool second_run : {false, true}) {
        SCOPED_TRACE(second_run);
        std::vector<CopyProgress> seen;
        const auto job_thread = std::this_thread::get_id();
        bool other_thread = false;
        CopyJobOptions opt;
        opt.buffer_size = 256 << 10;
        opt.max_parallel_files = 3;
        opt.progress_interval = std::chrono::milliseconds(1);
        opt.progress = [&](const CopyProgress& p) {
            other_thread |= std::this_thread::get_id() != job_thread;
            seen.push_back(p);
        };
        opt.after_read = [](const fs::path& src, std::uint64_t, std::span<const char>) {
            if (src.filename() == "IMG_0002.JPG") {
                throw std::runtime_error("card pulled");
            }
        };
        const CopyJobReport r = run(dest, opt);
        EXPECT_FALSE(other_thread);
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen.front().files_done, 0);
        EXPECT_EQ(seen.front().bytes_done, 0u);
        for (std::size_t i = 1; i < seen.size(); ++i) {
            EXPECT_GE(seen[i].files_done, seen[i - 1].files_done);
            EXPECT_GE(seen[i].bytes_done, seen[i - 1].bytes_done);
            EXPECT_LE(seen[i].bytes_done, seen[i].bytes_total);
            EXPECT_EQ(seen[i].finished, i + 1 == seen.size());
        }
        const CopyProgress& last = seen.back();
        EXPECT_EQ(last.label, "CARD");
        EXPECT_EQ(last.destination, dest);
        EXPECT_EQ(last.files_total, 5);
        EXPECT_EQ(last.files_done, 5);
        EXPECT_EQ(last.bytes_done, last.bytes_total);
        // The second run copies only the file that failed the first time (and fails again).
        EXPECT_EQ(last.bytes_total, second_run ? 3u << 20 : 15u << 20);
        EXPECT_EQ(r.stats.files_failed, 1);
        EXPECT_EQ(r.stats.files_copied, second_run ? 0 : 4);
    }
}

TEST(ProgressText, Table) {
    struct Case {
        std::int64_t files_done, files_total;
        std::uint64_t bytes_done, bytes_total;
        double rate;
        bool finished;
        std::string text;
    };
    const std::vector<Case> cases = {
        {36, 153, 4'402'341'478, 12'884'901'888, 222'298'112, false,
         "File 37 of 153 \u00b7 4.1 of 12.0 GiB \u00b7 212 MiB/s \u00b7 about 38 s left"},
        {0, 4, 0, 6'291'456, 0, false, "File 1 of 4 \u00b7 0.0 of 6.0 MiB"},
        {2, 3, 300, 900, 100, false,
         "File 3 of 3 \u00b7 300 of 900 bytes \u00b7 100 bytes/s "
         "\u00b7 about 6 s left"},
        {1, 2, 0, 53'687'091'200, 10'485'760, false,
         "File 2 of 2 \u00b7 0.0 of 50.0 GiB \u00b7 10.0 MiB/s \u00b7 about 1 h 25 min left"},
        {153, 153, 12'884'901'888, 12'884'901'888, 0, true, "153 files \u00b7 12.0 GiB done"},
        {1, 1, 0, 0, 0, true, "1 file \u00b7 0 bytes done"},
    };
    for (const Case& c : cases) {
        CopyProgress p;
        p.files_done = c.files_done;
        p.files_total = c.files_total;
        p.bytes_done = c.bytes_done;
        p.bytes_total = c.bytes_total;
        p.rate = c.rate;
        p.finished = c.finished;
        EXPECT_EQ(progress_text(p), c.text);
    }
}

TEST_F(PipelineTest, EmptyAndLongNamedFiles) {
    const std::string long_name = std::string(230, 'L') + ".JPG";
    write_file(card_ / "EMPTY.JPG", "", kT);
    write_file(card_ / long_name, "long", kT - kNs);
    const fs::path dest = tmp_ / "dest";
    const CopyJobReport r = run(dest, CopyJobOptions{});
    EXPECT_EQ(r.result.verification, "2/2 Files Verified (SHA256)");
    EXPECT_EQ(read_file(dest / "2024" / "3.7.2024" / "EMPTY.JPG"), "");
    EXPECT_EQ(read_file(dest / "2024" / "3.7.2024" / long_name), "long");
}

// A card that gives other bytes on a second read: caught only by reading the card again,
// and failed as a mismatch; a card that reads the same passes with the re-read on.
TEST_F(PipelineTest, RereadOfTheCardCatchesBytesThatChange) {
    struct Case {
        const char* name;
        bool reread;
        bool flaky;
        bool copied;
    };
    const Case cases[] = {
        {"off_flaky", false, true, true},
        {"on_flaky", true, true, false},
        {"on_stable", true, false, true},
    };
    const std::string data = random_bytes((3u << 20) + 17, 5);
    const fs::path src = card_ / "IMG_0001.JPG";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(src, data, kT);
        settings_.set("verify_source_reread", c.reread);
        CopyJobOptions opt;
        // Once the last block is read, the card's bytes change in place; the file's status
        // stays as it was.
        opt.after_read = [&](const fs::path& p, std::uint64_t off, std::span<const char> block) {
            if (c.flaky && p == src && off + block.size() == data.size()) {
                std::fstream f(src, std::ios::in | std::ios::out | std::ios::binary);
                f.seekp(1000);
                f.put(static_cast<char>(data[1000] ^ 1));
                f.close();
                vostrel::test_util::set_times(src, kT, kT);
            }
        };
        const fs::path dest = tmp_ / c.name;
        std::vector<std::string> lines;
        const CopyJobReport r = run(dest, opt, &lines);
        const fs::path copy = dest / "2024" / "3.7.2024" / "IMG_0001.JPG";
        if (c.copied) {
            EXPECT_EQ(r.result.verification, "1/1 Files Verified (SHA256)");
            EXPECT_EQ(read_file(copy), data);
        } else {
            EXPECT_EQ(r.result.verification, "FAILED (1 errors during verification)");
            EXPECT_EQ(r.stats.files_copied, 0);
            EXPECT_TRUE(content_tree(dest).empty());
            EXPECT_THAT(lines, ::testing::Contains(
                                   "Checksum mismatch for IMG_0001.JPG! The file on the card "
                                   "changed while it was copied (read again, it gave other "
                                   "bytes). Deleting copy."));
        }
    }
}

}  // namespace
}  // namespace vostrel::engine
