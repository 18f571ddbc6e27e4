// Copy jobs that meet a failing card or destination: read errors, a card pulled out mid-file,
// failing writes and flushes, a full disk, and a copy whose blocks change on the device
// behind the page cache. Each ends in the same checked state: the job's result and log lines,
// no temporary file, no file under a final name that differs from its source, the other
// files copied, the settings file untouched.
#include <gtest/gtest.h>
#include <algorithm>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/copy_job.h"
#include "engine/settings_manager.h"
#include "platform/log.h"
#include "tests/faults/fault_support.h"
#include "tests/support/process.h"

#ifndef VOSTREL_INGEST_BIN
#define VOSTREL_INGEST_BIN ""  // the tool is not built: its cases skip
#endif

namespace vostrel::faults {
namespace {

using engine::CopyResult;
using engine::Json;
using engine::SettingsManager;

constexpr std::uint64_t kMiB = 1 << 20;

struct Outcome {
    CopyResult result;
    std::vector<std::string> log;
    std::set<std::string> copied;  // file names found under the destination
    std::set<std::string> failed;  // source names not copied
};

class CopyFault : public ::testing::Test {
  protected:
    void SetUp() override {
        src_ = tmp_ / "card";
        dest_ = tmp_ / "backup";
    }

    // Adds a file to the card; later files are older, so the job meets them later.
    void add(const std::string& name, std::uint64_t size) {
        const fs::path p = src_ / "DCIM" / "100MEDIA" / name;
        make_file(p, size, static_cast<std::uint32_t>(sources_.size() + 1),
                  std::chrono::seconds(60 * (1 + sources_.size())));
        sources_[name] = {p, sha256_of(p)};
    }
    void add_many(const std::string& prefix, int count, std::uint64_t size) {
        for (int i = 1; i <= count; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "%s_%04d.JPG", prefix.c_str(), i);
            add(name, size);
        }
    }
    fs::path source(const std::string& name) const { return sources_.at(name).first; }

    Outcome run_job(bool verify = true) {
        const fs::path app = tmp_ / "app";
        fs::create_directories(app);
        SettingsManager settings(app / "settings.json", "Linux", tmp_.path());
        settings.set("verify_checksum", verify);
        settings.set("generate_report", false);
        settings.set("report_directory", (tmp_ / "reports").string());
        const std::string settings_before = read_file(settings.path());

        Outcome o;
        log::Capture capture;
        o.result = engine::copy_files(settings, src_.string(), "CARD_A", dest_.string());
        o.log = capture.messages();

        EXPECT_EQ(read_file(settings.path()), settings_before) << "the job changed the settings";
        collect(o);
        if (fs::exists(dest_ / "ascmhl")) {  // exactly the copies the job reports
            EXPECT_EQ(static_cast<std::int64_t>(recorded_names(dest_).size()),
                      o.result.files_copied);
        }
        return o;
    }

    // Walks the destination: every file there must carry a source's name and content.
    // The hash list history, when the job could write it, records the job's copies among them.
    void collect(Outcome& o) {
        for (const auto& f : files_below(dest_)) {
            if (in_hash_list_history(dest_, f)) {
                continue;
            }
            const std::string name = f.filename().string();
            auto it = sources_.find(name);
            if (it == sources_.end()) {
                ADD_FAILURE() << "left behind in the destination: " << f;
                continue;
            }
            EXPECT_EQ(sha256_of(f), it->second.second) << f << " differs from its source";
            EXPECT_TRUE(o.copied.insert(name).second) << name << " copied twice";
        }
        for (const auto& [name, src] : sources_) {
            if (!o.copied.count(name)) {
                o.failed.insert(name);
            }
        }
        if (fs::exists(dest_ / "ascmhl")) {
            const std::set<std::string> recorded = recorded_names(dest_);
            EXPECT_TRUE(
                std::includes(o.copied.begin(), o.copied.end(), recorded.begin(), recorded.end()));
        }
    }

    static bool has_line(const Outcome& o, const std::string& prefix,
                         const std::string& also = "") {
        for (const auto& m : o.log) {
            if (m.rfind(prefix, 0) == 0 && m.find(also) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // The job's own account agrees with the destination; each failed file has its line.
    void expect_consistent(const Outcome& o, const std::string& error_text) {
        EXPECT_EQ(o.result.files_copied, static_cast<std::int64_t>(o.copied.size()));
        EXPECT_EQ(o.result.verification,
                  "FAILED (" + std::to_string(o.failed.size()) + " files failed)");
        EXPECT_TRUE(
            has_line(o, "Finished processing CARD_A. Copied: " + std::to_string(o.copied.size()) +
                            ", Skipped: 0, Failed: " + std::to_string(o.failed.size())));
        for (const auto& name : o.failed) {
            EXPECT_TRUE(has_line(o, "Failed to copy " + source(name).string() + ": ", error_text))
                << "no \"Failed to copy\" line with \"" << error_text << "\" for " << name;
        }
        for (const auto& name : o.copied) {
            EXPECT_TRUE(has_line(o, "Checksum verified for ", name)) << name;
        }
    }

    // vostrel-ingest as a child process with the fault layer preloaded; its settings file
    // lies beside a copy of the program.
    struct ToolRun {
        Outcome outcome;
        platform::ProcessResult child;
        std::string shim_log;
    };
    ToolRun run_tool(const std::map<std::string, std::string>& shim) {
        const fs::path app = tmp_ / "tool";
        fs::create_directories(app);
        fs::copy_file(VOSTREL_INGEST_BIN, app / "vostrel-ingest",
                      fs::copy_options::overwrite_existing);
        {
            std::ofstream(app / "settings.json") << Json{
                {"generate_report", false},
                {"report_directory",
                 (tmp_ / "reports").string()}}.dump(4);
        }
        const std::string settings_before = read_file(app / "settings.json");
        std::map<std::string, std::string> env = {
            {"LD_PRELOAD", VOSTREL_FAULT_SHIM}, {"VOSTREL_SHIM_LOG", (tmp_ / "shim.log").string()}};
        for (const auto& [k, v] : shim) {
            env["VOSTREL_SHIM_" + k] = v;
        }
        ToolRun run;
        run.child = test_support::run(
            {(app / "vostrel-ingest").string(), src_.string(), "CARD_A", dest_.string()},
            {.working_dir = app, .environment = env});
        run.shim_log = read_file(tmp_ / "shim.log");
        EXPECT_EQ(read_file(app / "settings.json"), settings_before);
        collect(run.outcome);
        std::istringstream lines(run.child.stderr_text);
        for (std::string line; std::getline(lines, line);) {
            // "2024-03-07 14:05:09,123 [ERROR] message"
            auto close = line.find("] ");
            if (close != std::string::npos && line.find(" [") != std::string::npos) {
                run.outcome.log.push_back(line.substr(close + 2));
            }
        }
        std::string last = run.child.stdout_text;
        while (!last.empty() && last.back() == '\n') {
            last.pop_back();
        }
        last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
        auto tab = last.find('\t');
        if (tab != std::string::npos) {
            run.outcome.result.files_copied = std::stoll(last.substr(0, tab));
            run.outcome.result.verification = last.substr(tab + 1);
        }
        return run;
    }

    TempDir tmp_;
    fs::path src_;
    fs::path dest_;
    std::map<std::string, std::pair<fs::path, std::string>> sources_;  // name -> (path, digest)
};

// A fault aimed at one file of the card or its copy fails that file alone.
struct TargetedFault {
    const char* name;
    const char* ops;
    bool on_copy;  // the pattern names the copy (any temporary name) instead of the card file
    std::uint64_t after;  // bytes read before the fault starts
    int err;
};

void PrintTo(const TargetedFault& f, std::ostream* os) {
    *os << f.name;
}

class CopyTargetedFault : public CopyFault, public ::testing::WithParamInterface<TargetedFault> {};

TEST_P(CopyTargetedFault, FailsThatFileAndCopiesTheRest) {
    const TargetedFault& f = GetParam();
    add_many("IMG", 6, 3 * kMiB + 12345);
    const std::string victim = "IMG_0003.JPG";
    const std::string pattern =
        f.on_copy ? (dest_ / ("*" + victim + "*")).string() : source(victim).string();

    Outcome o;
    {
        ShimScope shim({{"MATCH", pattern},
                        {"OPS", f.ops},
                        {"AFTER", std::to_string(f.after)},
                        {"ERRNO", std::to_string(f.err)}});
        o = run_job();
        ASSERT_GT(shim.faults(), 0)
            << "the job never made a call that the fault (" << f.ops << ") could hit";
    }
    EXPECT_EQ(o.failed, std::set<std::string>{victim});
    expect_consistent(o, std::strerror(f.err));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CopyTargetedFault,
    ::testing::Values(TargetedFault{"ReadErrorAtStart", "read", false, 0, EIO},
                      TargetedFault{"ReadErrorMidFile", "read", false, kMiB + 4096, EIO},
                      TargetedFault{"OpenRefused", "open", false, 0, EACCES},
                      TargetedFault{"CreateRefused", "open,mkstemp", true, 0, EACCES},
                      TargetedFault{"WriteError", "write", true, 0, EIO},
                      TargetedFault{"ReadBackError", "read", true, 0, EIO},
                      TargetedFault{"FlushError", "fsync", true, 0, EIO},
                      TargetedFault{"CloseError", "close", true, 0, EIO},
                      TargetedFault{"RenameError", "rename", true, 0, EIO}),
    [](const auto& info) { return std::string(info.param.name); });

// The date folder of a card file under the default naming.
fs::path date_folder(const fs::path& dest, const fs::path& source) {
    struct stat st {};
    EXPECT_EQ(::stat(source.c_str(), &st), 0);
    std::tm day{};
    ::localtime_r(&st.st_mtime, &day);
    const std::string year = std::to_string(day.tm_year + 1900);
    return dest / year /
           (std::to_string(day.tm_mon + 1) + "." + std::to_string(day.tm_mday) + "." + year);
}

// A folder that fails to flush after its copies were published fails those copies: they are
// not known to be on the disk. Copies in other folders pass.
TEST_F(CopyFault, FailedFolderFlushFailsTheFilesItHolds) {
    struct Case {
        const char* name;
        bool whole_destination;  // the flush of the destination folder fails, else of one day
    };
    for (const Case& c : {Case{"one_day", false}, Case{"destination", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest_);
        sources_.clear();
        fs::remove_all(src_);
        add_many("IMG", 3, 100 * 1024);
        for (const char* name : {"OLD_0001.JPG", "OLD_0002.JPG"}) {  // three days older
            const fs::path p = src_ / "DCIM" / "100MEDIA" / name;
            make_file(p, 90 * 1024, static_cast<std::uint32_t>(sources_.size() + 7),
                      std::chrono::hours(72));
            sources_[name] = {p, sha256_of(p)};
        }
        const fs::path day = date_folder(dest_, source("OLD_0001.JPG"));
        std::set<std::string> victims = {"OLD_0001.JPG", "OLD_0002.JPG"};
        if (c.whole_destination) {
            victims = {"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG", "OLD_0001.JPG",
                       "OLD_0002.JPG"};
        }
        const fs::path flushed = c.whole_destination ? dest_ : day;
        Outcome o;
        {
            ShimScope shim({{"MATCH", flushed.string()}, {"OPS", "dirsync"}});
            o = run_job();
            ASSERT_GT(shim.faults(), 0) << "the job never flushed " << flushed;
        }
        EXPECT_EQ(o.result.files_copied, static_cast<std::int64_t>(5 - victims.size()));
        EXPECT_EQ(o.result.verification,
                  "FAILED (" + std::to_string(victims.size()) + " files failed)");
        for (const auto& name : victims) {
            EXPECT_TRUE(has_line(o, "Failed to copy " + source(name).string() + ": ",
                                 std::string(std::strerror(EIO)) + ": '" + flushed.string() + "'"))
                << name;
        }
        EXPECT_TRUE(has_line(
            o, "Finished processing CARD_A. Copied: " + std::to_string(5 - victims.size()) +
                   ", Skipped: 0, Failed: " + std::to_string(victims.size())));
    }
}

// With the "overwrite" policy a copy that fails leaves the file it was to replace as it was.
TEST_F(CopyFault, FailedOverwriteKeepsTheOldFile) {
    add_many("IMG", 3, kMiB + 5);
    const std::string victim = "IMG_0002.JPG";
    struct stat st {};
    ASSERT_EQ(::stat(source(victim).c_str(), &st), 0);
    std::tm day{};
    ::localtime_r(&st.st_mtime, &day);
    const fs::path old_copy = dest_ / std::to_string(day.tm_year + 1900) /
                              (std::to_string(day.tm_mon + 1) + "." + std::to_string(day.tm_mday) +
                               "." + std::to_string(day.tm_year + 1900)) /
                              victim;
    make_file(old_copy, 3 * kMiB, 99);  // same name, another size: not a duplicate
    const std::string old_digest = sha256_of(old_copy);

    const fs::path app = tmp_ / "app";
    fs::create_directories(app);
    SettingsManager settings(app / "settings.json", "Linux", tmp_.path());
    settings.set("conflict_policy", "overwrite");
    settings.set("generate_report", false);
    CopyResult result;
    log::Capture capture;
    {
        ShimScope shim({{"MATCH", source(victim).string()}, {"OPS", "read"}, {"AFTER", "300000"}});
        result = engine::copy_files(settings, src_.string(), "CARD_A", dest_.string());
        ASSERT_GT(shim.faults(), 0);
    }
    EXPECT_EQ(result.files_copied, 2);
    EXPECT_EQ(result.verification, "FAILED (1 files failed)");
    EXPECT_TRUE(capture.contains("Conflict policy 'overwrite' active: Overwriting " +
                                 source(victim).string()) ||
                capture.contains("Conflict policy 'overwrite' active: Overwriting " + victim));
    EXPECT_EQ(sha256_of(old_copy), old_digest)
        << "the failed copy destroyed the file it was to replace";
    for (const auto& f : files_below(dest_)) {
        EXPECT_TRUE(in_hash_list_history(dest_, f) || sources_.count(f.filename().string()))
            << "left behind: " << f;
    }
    // The history records the two copies made, not the file whose overwrite failed.
    EXPECT_EQ(recorded_names(dest_), (std::set<std::string>{"IMG_0001.JPG", "IMG_0003.JPG"}));
}

// The card goes away in the middle of the job: from some byte on, every read of the card
// fails and no card file opens. What was read in full is copied; the rest fails cleanly.
TEST_F(CopyFault, CardPulledMidJob) {
    add_many("IMG", 24, 512 * 1024 + 777);
    const std::uint64_t budget = 9 * (512 * 1024 + 777) + 100000;  // ends inside a file
    Outcome o;
    {
        ShimScope shim({{"MATCH", (src_ / "*").string()},
                        {"OPS", "open,read"},
                        {"AFTER", std::to_string(budget)}});
        o = run_job();
        ASSERT_GT(shim.faults(), 0) << "the card was never read past the pull";
    }
    EXPECT_FALSE(o.copied.empty());
    EXPECT_FALSE(o.failed.empty());
    EXPECT_LE(o.copied.size(), 9u);
    expect_consistent(o, "");
}

// A destination that runs full: the large file fails with the disk's error, the small ones
// that fit are copied, and the space of the failed copy is given back.
TEST_F(CopyFault, DiskFull) {
    if (auto why = mount_unavailable()) {
        GTEST_SKIP() << *why;
    }
    Mount disk = Mount::tmpfs(tmp_ / "disk", 8 * kMiB);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.error();
    }
    dest_ = disk.dir() / "backup";
    add_many("IMG", 6, 200 * 1024);
    add("MVI_0001.MOV", 12 * kMiB);  // the oldest: handled last

    Outcome o = run_job();
    EXPECT_EQ(o.failed, std::set<std::string>{"MVI_0001.MOV"});
    expect_consistent(o, std::strerror(ENOSPC));
    // The error names the file, not its hidden temporary name.
    EXPECT_TRUE(
        has_line(o, "Failed to copy " + source("MVI_0001.MOV").string() + ": ", "MVI_0001.MOV'"));
    for (const auto& m : o.log) {
        EXPECT_EQ(m.find(".vostrel-partial-"), std::string::npos) << m;
    }
    // Nothing of the failed copy holds space.
    EXPECT_GT(fs::space(disk.dir()).available, 6 * kMiB);
}

// The copy's blocks change on the device after it was flushed, while the page cache still
// holds what was written: a digest of the copy taken from the cache would pass it; the
// job must read it from the disk, report the mismatch and delete it.
TEST_F(CopyFault, CopyCorruptedOnDiskBehindPageCache) {
    if (auto why = mount_unavailable()) {
        GTEST_SKIP() << *why;
    }
    Mount disk = Mount::loop_ext4(tmp_ / "disk.img", tmp_ / "disk", 64 * kMiB);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.error();
    }
    dest_ = disk.dir() / "backup";
    add_many("IMG", 4, 2 * kMiB + 100);
    const std::string victim = "IMG_0002.JPG";

    Outcome o;
    {
        ShimScope shim({{"CORRUPT_MATCH", (dest_ / ("*" + victim + "*")).string()},
                        {"CORRUPT_IMAGE", disk.image().string()}});
        o = run_job();
        ASSERT_EQ(shim.corruptions(), 1) << "the copy of " << victim
                                         << " was never flushed, so it could not be changed "
                                            "on the device";
    }
    EXPECT_EQ(o.failed, std::set<std::string>{victim});
    EXPECT_EQ(o.result.files_copied, 3);
    EXPECT_EQ(o.result.verification, "FAILED (1 errors during verification)");
    EXPECT_TRUE(has_line(o, "Checksum mismatch for ",
                         victim + "! Copied file is corrupted. Deleting copy."))
        << "the corrupted copy passed verification";
    EXPECT_FALSE(has_line(o, "Checksum verified for " + victim));
}

// The same faults reach the one-shot tool through the preloaded layer: exit status 1, the
// result line, the log on standard error, a clean destination.
struct ToolFault {
    const char* name;
    std::map<std::string, std::string> shim;  // patterns hold CARD and DEST
};

void PrintTo(const ToolFault& f, std::ostream* os) {
    *os << f.name;
}

class ToolUnderFault : public CopyFault, public ::testing::WithParamInterface<ToolFault> {};

TEST_P(ToolUnderFault, ReportsTheFailedFilesAndExitsWithOne) {
    if (std::string(VOSTREL_INGEST_BIN).empty()) {
        GTEST_SKIP() << "vostrel-ingest is not built";
    }
    add_many("IMG", 12, 512 * 1024 + 99);
    std::map<std::string, std::string> shim = GetParam().shim;
    for (auto& [k, v] : shim) {
        for (auto [from, to] : {std::pair<std::string, fs::path>{"CARD", src_},
                                std::pair<std::string, fs::path>{"DEST", dest_}}) {
            if (auto at = v.find(from); at != std::string::npos) {
                v.replace(at, from.size(), to.string());
            }
        }
    }
    ToolRun run = run_tool(shim);
    ASSERT_NE(run.shim_log.find("fault "), std::string::npos)
        << "the fault never fired in vostrel-ingest; stderr:\n"
        << run.child.stderr_text;
    EXPECT_EQ(run.child.exit_code, 1) << run.child.stderr_text;
    EXPECT_FALSE(run.outcome.failed.empty());
    EXPECT_FALSE(run.outcome.copied.empty());
    expect_consistent(run.outcome, "");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ToolUnderFault,
    ::testing::Values(ToolFault{"CardPulled",
                                {{"MATCH", "CARD/*"},
                                 {"OPS", "open,read"},
                                 {"AFTER", std::to_string(5 * (512 * 1024 + 99) + 4096)}}},
                      ToolFault{"FlushError", {{"MATCH", "DEST/*IMG_0007*"}, {"OPS", "fsync"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vostrel::faults
