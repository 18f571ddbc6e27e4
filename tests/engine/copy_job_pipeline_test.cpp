// The copy job run ahead in parallel: same results as one file at a time, and no partial or
// wrong file under a final name whatever fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "copy_job_test_util.h"
#include "engine/copy_job.h"
#include "platform/log.h"

namespace vostrel::engine {
namespace {

namespace fs = std::filesystem;
using vostrel::test_util::kNs;
using vostrel::test_util::kT;
using vostrel::test_util::random_bytes;
using vostrel::test_util::read_file;
using vostrel::test_util::write_file;

// Every file below a folder with its content, as "relative path=size:hash-ish".
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) {
        return out;
    }
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) {
            out.push_back(fs::relative(e.path(), root).string() + "=" +
                          std::to_string(std::hash<std::string>{}(read_file(e.path()))));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

class PipelineTest : public ::testing::Test {
  protected:
    PipelineTest()
        : tz_("UTC0"),
          settings_(tmp_ / "settings.json", "Linux", tmp_.path()),
          card_(tmp_ / "card") {
        settings_.set("generate_report", false);
    }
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

    vostrel::test_util::TempDir tmp_;
    vostrel::test_util::ScopedTimeZone tz_;
    SettingsManager settings_;
    fs::path card_;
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
        trees.push_back(tree(dest));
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
    EXPECT_THAT(logs[1], ::testing::Contains("Skipping DSC_0.NEF (Duplicate found at DSC_0.NEF)"));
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
        EXPECT_EQ(tree(dest), only_old);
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

}  // namespace
}  // namespace vostrel::engine
