// The copy job run again over what earlier jobs left: leftover temporary copies, copies under
// the alternative name, far dates, links and folders the job cannot read. A second ingest of
// the same card copies nothing, and nothing is passed over without a word.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "copy_job_test_util.h"
#include "engine/copy_job.h"
#include "platform/host_seam.h"
#include "platform/log.h"

namespace vostrel::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using vostrel::test_util::kNs;
using vostrel::test_util::kT;
using vostrel::test_util::read_file;
using vostrel::test_util::write_file;

class CopyJobRerun : public vostrel::test_util::CopyJobFixture {
  protected:
    // Runs the job twice: the second copies nothing and skips every file.
    void expect_second_run_copies_nothing(std::int64_t files) {
        const CopyJobReport again = run();
        EXPECT_EQ(again.stats.files_copied, 0);
        EXPECT_EQ(again.stats.files_skipped, files);
        EXPECT_EQ(again.stats.files_failed, 0);
    }
};

// Only names of the exact temporary form (".NAME.vostrel-partial-" and six letters or digits)
// in the folders the job writes to are leftovers; everything else stays.
TEST_F(CopyJobRerun, LeftoverTemporaryCopiesRemovedAtStart) {
    write_file(card_ / "IMG_0001.JPG", "one", kT);
    const std::vector<std::string> leftovers = {".IMG_0001.JPG.vostrel-partial-abc123",
                                                ".MVI_0002.MOV.vostrel-partial-Z9y8X7"};
    const std::vector<std::string> kept = {
        "holiday.vostrel-partial-notes.jpg", ".IMG_0003.JPG.vostrel-partial-abc12",
        ".IMG_0003.JPG.vostrel-partial-abc1234", ".vostrel-partial-abc123",
        ".IMG_0004.JPG.vostrel-partial-abc-12"};
    for (const auto& n : leftovers) {
        write_file(day_ / n, "partial", kT);
    }
    for (const auto& n : kept) {
        write_file(day_ / n, "kept", kT);
    }
    const CopyJobReport r = run();
    EXPECT_EQ(r.stats.files_copied, 1);
    for (const auto& n : leftovers) {
        EXPECT_FALSE(fs::exists(day_ / n)) << n;
    }
    for (const auto& n : kept) {
        EXPECT_TRUE(fs::exists(day_ / n)) << n;
    }
    EXPECT_TRUE(logged("Removed leftover temporary file: " + (day_ / leftovers[0]).string()));
}

// A card file whose name merely contains the marker is an ordinary file: indexed, and not
// copied again.
TEST_F(CopyJobRerun, NameWithTheMarkerIsIndexed) {
    write_file(card_ / "holiday.vostrel-partial-notes.jpg", "notes", kT);
    EXPECT_EQ(run().stats.files_copied, 1);
    expect_second_run_copies_nothing(1);
    EXPECT_EQ(dest_files(),
              std::vector<std::string>{"2024/3.7.2024/holiday.vostrel-partial-notes.jpg"});
}

// Copies that got the alternative name ("stem_mtime.ext", "stem_mtime_N.ext") are the same
// files at the next ingest: two cameras' IMG_0001.JPG, same name and size on one card, and a
// name taken by another file.
TEST_F(CopyJobRerun, AlternativeNamesRecognisedAtTheNextIngest) {
    write_file(day_ / "IMG_0001.JPG", "already there", kT - 3600 * kNs);
    write_file(card_ / "A" / "IMG_0001.JPG", "camera a", kT);
    write_file(card_ / "B" / "IMG_0001.JPG", "camera b", kT - 100 * kNs);
    write_file(card_ / "C" / "IMG_0002.JPG", "twin", kT);
    write_file(card_ / "D" / "IMG_0002.JPG", "tw1n", kT + 10 * kNs);
    const CopyJobReport first = run();
    EXPECT_EQ(first.stats.files_copied, 4);
    EXPECT_EQ(dest_files(),
              (std::vector<std::string>{
                  "2024/3.7.2024/IMG_0001.JPG", "2024/3.7.2024/IMG_0001_1709812700.JPG",
                  "2024/3.7.2024/IMG_0001_1709812800.JPG", "2024/3.7.2024/IMG_0002.JPG",
                  "2024/3.7.2024/IMG_0002_1709812800.JPG"}));
    expect_second_run_copies_nothing(4);
    EXPECT_TRUE(
        logged("Skipping IMG_0001.JPG (Duplicate found at 2024/3.7.2024/IMG_0001_1709812800.JPG)"));
    expect_second_run_copies_nothing(4);
    EXPECT_EQ(dest_files().size(), 5u);
}

// A file of the destination that only looks like an alternative name of the card file (its
// number is not its own time) is not taken for it.
TEST_F(CopyJobRerun, AlternativeNameMustCarryItsOwnTime) {
    write_file(day_ / "IMG_0001_1600000000.JPG", "same", kT);
    write_file(card_ / "IMG_0001.JPG", "same", kT);
    EXPECT_EQ(run().stats.files_copied, 1);
}

// Dates past 2262 (where a count of nanoseconds overflows) land in their own year.
TEST_F(CopyJobRerun, FarDatesInTheirYear) {
    // 2264-01-01 12:00 and 2300-06-15 08:30 UTC.
    const std::vector<std::pair<long long, std::string>> dates = {
        {9277761600LL, "2264/1.1.2264"}, {10428078600LL, "2300/6.15.2300"}};
    for (std::size_t i = 0; i < dates.size(); ++i) {
        const fs::path p = card_ / ("IMG_000" + std::to_string(i) + ".JPG");
        write_file(p, "far " + std::to_string(i), kT);
        const struct timespec ts[2] = {{dates[i].first, 500}, {dates[i].first, 500}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    }
    const CopyJobReport r = run();
    EXPECT_EQ(r.stats.files_copied, 2);
    for (std::size_t i = 0; i < dates.size(); ++i) {
        const fs::path copy = dest_ / dates[i].second / ("IMG_000" + std::to_string(i) + ".JPG");
        EXPECT_TRUE(fs::exists(copy)) << copy;
        struct stat st {};
        ASSERT_EQ(::stat(copy.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, dates[i].first);
        EXPECT_EQ(st.st_mtim.tv_nsec, 500);
    }
    // Newest first.
    const auto msgs = messages();
    const auto first = std::find(msgs.begin(), msgs.end(), "Copied: IMG_0001.JPG");
    const auto second = std::find(msgs.begin(), msgs.end(), "Copied: IMG_0000.JPG");
    EXPECT_LT(first, second);
    expect_second_run_copies_nothing(2);
}

// A year folder of the destination that is a link to a folder elsewhere: the date folder is
// found through it, and its files are indexed, so the card is not copied again.
TEST_F(CopyJobRerun, LinkedYearFolderIndexedAndUsed) {
    write_file(tmp_ / "elsewhere" / "3.7.2024" / "OLD.JPG", "old", kT);
    fs::create_directories(dest_);
    fs::create_directory_symlink(tmp_ / "elsewhere", dest_ / "2024");
    fs::create_directory_symlink(tmp_ / "elsewhere", tmp_ / "elsewhere" / "loop");
    write_file(card_ / "IMG_0001.JPG", "one", kT);
    write_file(card_ / "OLD.JPG", "old", kT);
    const CopyJobReport r = run();
    EXPECT_EQ(r.stats.files_copied, 1);
    EXPECT_EQ(r.stats.files_skipped, 1);
    EXPECT_TRUE(fs::exists(tmp_ / "elsewhere" / "3.7.2024" / "IMG_0001.JPG"));
    expect_second_run_copies_nothing(2);
}

// Links on the card that lead off the card are skipped with a warning; links inside it are
// copied as the files they lead to.
TEST_F(CopyJobRerun, CardLinksLeadingOffTheCardSkipped) {
    write_file(tmp_ / "host" / "hostname.jpg", "host file", kT);
    write_file(card_ / "DCIM" / "IMG_0001.JPG", "inside", kT);
    fs::create_symlink(tmp_ / "host" / "hostname.jpg", card_ / "outside.jpg");
    fs::create_symlink("../card/DCIM/IMG_0001.JPG", card_ / "sneaky.jpg");
    fs::create_directories(card_ / "LINKS");
    fs::create_symlink("../DCIM/IMG_0001.JPG", card_ / "LINKS" / "INSIDE.JPG");
    fs::create_symlink("../../host/hostname.jpg", card_ / "LINKS" / "UP.JPG");
    const CopyJobReport r = run();
    EXPECT_EQ(r.stats.files_copied, 3);
    EXPECT_FALSE(fs::exists(day_ / "outside.jpg"));
    EXPECT_FALSE(fs::exists(day_ / "UP.JPG"));
    EXPECT_EQ(read_file(day_ / "INSIDE.JPG"), "inside");
    EXPECT_TRUE(
        warned("Skipping link leading outside the card: " + (card_ / "outside.jpg").string() +
               " -> " + (tmp_ / "host" / "hostname.jpg").string()));
    for (const auto& m : messages()) {
        EXPECT_THAT(m, Not(HasSubstr("host file")));
    }
}

// A folder of the card that cannot be listed (its path too long for the system, or no
// permission) and a link whose target has a name too long: warned with the path and the error,
// and counted as failed files, so the card is not reported PASSED.
TEST_F(CopyJobRerun, UnreadableFoldersAndLongPathsFailTheJob) {
    write_file(card_ / "IMG_0001.JPG", "one", kT);
    // Folders nested until their path is longer than the system takes, made one at a time.
    fs::path deep = card_ / "DEEP";
    fs::create_directory(deep);
    int fd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const std::string part(200, 'd');
    while (deep.native().size() < 4200) {
        ASSERT_EQ(::mkdirat(fd, part.c_str(), 0755), 0);
        const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        deep /= part;
    }
    ::close(fd);
    const std::string long_target = "/" + std::string(300, 'x') + "/";  // a name over 255 bytes
    fs::create_symlink(long_target + "IMG.JPG", card_ / "LONG.JPG");
    fs::create_symlink(long_target + "notes.txt", card_ / "LONG.txt");  // not media: no matter
    std::int64_t expected_failed = 2;
    if (::geteuid() != 0) {  // root lists every folder
        write_file(card_ / "LOCKED" / "IMG_0002.JPG", "two", kT);
        fs::permissions(card_ / "LOCKED", fs::perms::none);
        expected_failed += 1;
    }
    const CopyJobReport r = run();
    if (fs::exists(card_ / "LOCKED")) {
        fs::permissions(card_ / "LOCKED", fs::perms::owner_all);
    }
    ASSERT_EQ(platform::run_process({{"rm", "-rf", (card_ / "DEEP").string()}, {}, true}).exit_code,
              0);
    EXPECT_EQ(r.stats.files_copied, 1);
    EXPECT_EQ(r.stats.files_failed, expected_failed);
    EXPECT_EQ(r.result.verification,
              "FAILED (" + std::to_string(expected_failed) + " files failed)");
    bool deep_warned = false;
    for (const auto& rec : capture_.records()) {
        if (rec.level == log::Level::Warning &&
            rec.message.rfind("Could not read folder " + (card_ / "DEEP").string(), 0) == 0 &&
            rec.message.find(": [Errno 36] File name too long: '") != std::string::npos) {
            deep_warned = true;
        }
    }
    EXPECT_TRUE(deep_warned);
    EXPECT_TRUE(warned("Could not read " + (card_ / "LONG.JPG").string() +
                       ": [Errno 36] File name too long: '" + (card_ / "LONG.JPG").string() + "'"));
}

// A media_extensions that is not a list of texts fails the job with a clear error.
TEST_F(CopyJobRerun, MediaExtensionsNotAListOfTextsFails) {
    write_file(card_ / "IMG_0001.JPG", "one", kT);
    for (const Json& bad : {Json(5), Json("jpg"), Json::array({".jpg", 3})}) {
        SCOPED_TRACE(bad.dump());
        settings_.set("media_extensions", bad);
        capture_.clear();
        EXPECT_THROW(copy_files(settings_, card_.string(), "SD_CARD01", dest_.string(), {}),
                     std::invalid_argument);
        EXPECT_FALSE(fs::exists(day_ / "IMG_0001.JPG"));
    }
}

}  // namespace
}  // namespace vostrel::engine
