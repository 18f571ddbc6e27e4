// Copy jobs onto destinations that are not like ext4: exFAT (case-insensitive, UTF-8 names
// only) through exfat-fuse on a loop image, and file systems that refuse permission bits.
// Every card file ends on the destination with its own bytes, and the result says so.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/copy_job.h"
#include "engine/settings_manager.h"
#include "platform/log.h"
#include "tests/faults/fault_support.h"

namespace vostrel::faults {
namespace {

using engine::CopyJobReport;
using engine::SettingsManager;

class DestinationFs : public ::testing::Test {
  protected:
    DestinationFs() : card_(tmp_ / "card"), dest_(tmp_ / "backup") {}

    // Adds a file to the card; later files are older.
    void add(const std::string& name, std::uint64_t size) {
        const fs::path p = card_ / "DCIM" / name;
        make_file(p, size, static_cast<std::uint32_t>(digests_.size() + 1),
                  std::chrono::seconds(60 * (1 + digests_.size())));
        digests_.insert(sha256_of(p));
    }

    // Puts the destination on a fresh exFAT file system; false (the test skips) without one.
    bool mount_exfat() {
        if (auto why = mount_unavailable()) {
            skip_ = *why;
            return false;
        }
        disk_ =
            std::make_unique<Mount>(Mount::loop_exfat(tmp_ / "disk.img", tmp_ / "disk", 64 << 20));
        if (!disk_->mounted()) {
            skip_ = disk_->error();
            return false;
        }
        dest_ = disk_->dir() / "backup";
        return true;
    }

    CopyJobReport run_job(const std::string& policy = "rename") {
        const fs::path app = tmp_ / "app";
        fs::create_directories(app);
        SettingsManager settings(app / "settings.json", "Linux", tmp_.path());
        settings.set("generate_report", false);
        settings.set("write_mhl", false);  // media hash lists have their own suite
        settings.set("conflict_policy", policy);
        log_ = std::make_unique<log::Capture>();
        return engine::copy_files(settings, card_.string(), "CARD_A", dest_.string(), {});
    }

    // The digests of the files below the destination.
    std::multiset<std::string> stored() const {
        std::multiset<std::string> out;
        for (const auto& f : files_below(dest_)) {
            out.insert(sha256_of(f));
        }
        return out;
    }

    int warnings_starting(const std::string& prefix) const {
        int n = 0;
        for (const auto& r : log_->records()) {
            n += r.level == log::Level::Warning && r.message.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    TempDir tmp_;
    fs::path card_;
    fs::path dest_;
    std::set<std::string> digests_;  // of the card files
    std::unique_ptr<Mount> disk_;
    std::unique_ptr<log::Capture> log_;
    std::string skip_;
};

// Two card files whose names differ only in letter case are one name on exFAT. Under
// "overwrite" the second must not replace the copy the job has just made of the first: it
// takes the rename form. A file that was there before the job is still overwritten.
TEST_F(DestinationFs, OverwriteNeverReplacesACopyOfTheSameJobOnExfat) {
    struct Case {
        const char* name;
        const char* newer;
        const char* older;
        bool old_file_there;  // a file under the newer one's name before the job
    };
    const Case cases[] = {
        {"Ascii", "IMG_0001.JPG", "img_0001.JPG", false},
        {"LatinOne", "ÉTÉ.JPG", "été.JPG", false},
        {"Greek", "ΣΟΦΊΑ.JPG", "σοφία.JPG", false},
        {"Cyrillic", "ЁЖИК.MOV", "ёжик.MOV", false},
        {"LatinExtendedA", "ŁÓDŹ.JPG", "łódź.JPG", true},
    };
    if (!mount_exfat()) {
        GTEST_SKIP() << "no exFAT destination: " << skip_;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(card_);
        fs::remove_all(dest_);
        digests_.clear();
        if (c.old_file_there) {
            const fs::path old_card = tmp_ / "old_card";
            make_file(old_card / c.newer, 250000, 99, std::chrono::seconds(30));
            SettingsManager first(tmp_ / "first.json", "Linux", tmp_.path());
            first.set("generate_report", false);
            first.set("write_mhl", false);
            ASSERT_EQ(
                engine::copy_files(first, old_card.string(), "OLD", dest_.string()).files_copied,
                1);
        }
        add(c.newer, 200000);
        add(c.older, 300000);
        const CopyJobReport r = run_job("overwrite");
        EXPECT_EQ(r.result.verification, "2/2 Files Verified (SHA256)");
        EXPECT_EQ(r.result.files_copied, 2);
        if (c.old_file_there) {
            EXPECT_TRUE(log_->contains(
                std::string("Conflict policy 'overwrite' active: Overwriting ") + c.newer));
        }
        const std::multiset<std::string> want(digests_.begin(), digests_.end());
        EXPECT_EQ(stored(), want) << "a card file is missing, or the old file stayed";
    }
}

// A long name of three-byte characters: the temporary name is cut between characters, since
// exFAT refuses a name that is not UTF-8.
TEST_F(DestinationFs, LongUtf8NameCopiesToExfat) {
    if (!mount_exfat()) {
        GTEST_SKIP() << "no exFAT destination: " << skip_;
    }
    std::string name;
    for (int i = 0; i < 70; ++i) {
        name += "日";
    }
    add(name + ".MOV", 100000);
    add("IMG_0001.JPG", 1000);
    const CopyJobReport r = run_job();
    EXPECT_EQ(r.result.verification, "2/2 Files Verified (SHA256)");
    EXPECT_EQ(stored(), std::multiset<std::string>(digests_.begin(), digests_.end()));
}

// A destination that refuses permission bits (FAT through FUSE, some network shares): the
// data is written and verified, so the files pass, with one warning for the job. Any other
// failure of chmod still fails the file.
TEST_F(DestinationFs, RefusedModeBitsAreBestEffort) {
    struct Case {
        const char* name;
        int err;
        bool passes;
    };
    const Case cases[] = {
        {"NotImplemented", ENOSYS, true},
        {"NotPermitted", EPERM, true},
        {"NotSupported", ENOTSUP, true},
        {"IoError", EIO, false},
    };
    for (const char* n : {"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG"}) {
        add(n, 70000);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest_);
        CopyJobReport r;
        {
            ShimScope shim({{"MATCH", (dest_ / "*").string()},
                            {"OPS", "fchmod"},
                            {"ERRNO", std::to_string(c.err)}});
            r = run_job();
            ASSERT_GT(shim.faults(), 0) << "the job never set a copy's mode";
        }
        const std::string warning = "Permission bits are not kept on " + dest_.string() + ": ";
        if (c.passes) {
            EXPECT_EQ(r.result.verification, "3/3 Files Verified (SHA256)");
            EXPECT_EQ(stored(), std::multiset<std::string>(digests_.begin(), digests_.end()));
            EXPECT_EQ(warnings_starting(warning), 1);
        } else {
            EXPECT_EQ(r.stats.files_failed, 3);
            EXPECT_EQ(r.result.files_copied, 0);
            EXPECT_EQ(r.result.verification.rfind("FAILED", 0), 0u) << r.result.verification;
            EXPECT_TRUE(stored().empty());
            EXPECT_EQ(warnings_starting(warning), 0);
        }
    }
}

}  // namespace
}  // namespace vostrel::faults
