/*
 * Runs the copy job against a temporary card and destination and checks what it leaves: the
 * report's counts, the log lines and the files on disk. A typical test puts files with exact
 * modification times on card_, changes settings_ where needed, calls run() and compares. run()
 * clears the captured log first, so messages() and logged() speak of the latest job only. The
 * fixture holds the time zone at UTC, which is why a file stamped kT lands in 2024/3.7.2024. Tests
 * that loop over cases share one fixture and must empty the folders themselves between rounds. The
 * index and hash tests at the end call those functions directly, without the fixture.
 */
#include "engine/copy_job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/file_io.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "copy_job_test_util.h"
#include "platform/log.h"

namespace vostrel::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vostrel::test_util::kNs;
using vostrel::test_util::kT;
using vostrel::test_util::read_file;
using vostrel::test_util::write_file;

// Gives files of one repeated character, so a test can change single positions and know exactly
// where two files part. The round brackets matter: with braces, n and fill would be read as a list
// of two characters.
std::string bytes(std::size_t n, char fill) {
    return std::string(n, fill);
}

using CopyJobTest = vostrel::test_util::CopyJobFixture;

// Follows one tracked file through the whole job. notes.txt is on the card too but its extension
// is not tracked, so it must show up in no count, no log line and no destination folder.
TEST_F(CopyJobTest, CopiesNewFileWithItsLogLinesTimesAndMode) {
    write_file(card_ / "DCIM" / "IMG_0001.JPG", "photo-bytes", kT + 123456789);
    // write_file gives both times the same value, so the access time gets its own here; a copy
    // that mixed up the two would otherwise pass. The modification time comes first in this call,
    // the access time second.
    vostrel::test_util::set_times(card_ / "DCIM" / "IMG_0001.JPG", kT + 123456789, kT - 987654321);
    // A mode that newly made files do not usually get, so the copy can only have it if it was
    // carried over from the card.
    fs::permissions(card_ / "DCIM" / "IMG_0001.JPG", fs::perms(0640));
    write_file(card_ / "notes.txt", "not media", kT);

    const CopyJobReport r = run();

    EXPECT_EQ(r.result.files_copied, 1);
    EXPECT_EQ(r.result.verification, "1/1 Files Verified (SHA256)");
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.stats.files_verified, 1);
    EXPECT_EQ(r.stats.bytes_copied, 11u);
    EXPECT_EQ(r.stats.count(MediaType::Photo), 1);
    // Holds even for an eleven-byte job, so whoever divides by the duration has no zero to deal
    // with.
    EXPECT_GE(r.duration, 0.1);
    const fs::path copy = dest_ / "2024" / "3.7.2024" / "IMG_0001.JPG";
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);  // before any read of the copy moves its atime
    EXPECT_EQ(read_file(copy), "photo-bytes");
    EXPECT_EQ(st.st_mtim.tv_sec, (kT + 123456789) / kNs);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    // kT less 987654321 ns falls in the second before noon: 1709812799 s and 12345679 ns.
    EXPECT_EQ(st.st_atim.tv_sec, (kT - 987654321) / kNs);
    EXPECT_EQ(st.st_atim.tv_nsec, (kT - 987654321) % kNs);
    // st_mode also holds the file type; the mask leaves the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
#else
    // Windows keeps times in steps of 100 ns and no POSIX mode.
    EXPECT_EQ(read_file(copy), "photo-bytes");
    const auto st = vostrel::platform::file_status(copy);
    EXPECT_EQ(st.modified.seconds, (kT + 123456789) / kNs);
    // Cut down, not rounded: rounding 123456789 to a step of 100 would give 123456800.
    EXPECT_EQ(st.modified.nanoseconds, 123456700u);
#endif
    EXPECT_EQ(dest_files(), std::vector<std::string>{"2024/3.7.2024/IMG_0001.JPG"});

    const std::string d = dest_.string();
    const std::string c = card_.string();
    // ElementsAre wants exactly these lines in this order, so a log line added, dropped or moved
    // anywhere in a plain job fails here. The logged() checks in the other tests only ask whether
    // one line is present.
    EXPECT_THAT(
        messages(),
        ElementsAre("Target Drive Found: SD_CARD01 (" + c + ") -> " + d,
                    "Created destination directory: " + d,
                    "Indexing backup drive " + d + "... this may take a moment.",
                    "Index complete. Found 0 existing files.",
                    "Scanning " + c + " for new media...",
                    "Found 1 media files. Processing newest first...",
                    "Copying: IMG_0001.JPG -> 3.7.2024", "Verifying checksum for IMG_0001.JPG...",
                    "Checksum verified for IMG_0001.JPG. Match successful.", "Copied: IMG_0001.JPG",
                    "Finished processing SD_CARD01. Copied: 1, Skipped: 0, Failed: 0"));
}

// The times give b, c, a, which is neither the order of the names nor the order of writing, so a
// job that just followed the directory listing or sorted by name would fail.
TEST_F(CopyJobTest, ProcessesNewestFirst) {
    write_file(card_ / "a.jpg", "a", kT);
    write_file(card_ / "sub" / "b.jpg", "bb", kT + 5 * kNs);
    write_file(card_ / "c.mp4", "ccc", kT + 2 * kNs);
    run();
    std::vector<std::string> copied;
    for (const auto& m : messages()) {
        // A prefix test, since rfind may only match at position 0. The closing line "Finished
        // processing ... Copied: 3" contains the same word further on and must stay out.
        if (m.rfind("Copied: ", 0) == 0) {
            copied.push_back(m);
        }
    }
    EXPECT_THAT(copied, ElementsAre("Copied: b.jpg", "Copied: c.mp4", "Copied: a.jpg"));
}

// How the card file's bytes compare with the destination file's.
enum class Bytes { Same, SameHeader, Different };

// Duplicate test against a file elsewhere in the destination, same lower-case name and size.
struct DuplicateCase {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters,
    // digits or underscores.
    const char* name;
    // Positive when the card's file is the newer one.
    std::int64_t offset_ns;     // card time minus destination time
    Bytes bytes;                // SameHeader: the first 131072 bytes equal, the rest not
    const char* expected_line;  // nullptr: copied
};

// Each parameter gets a fixture of its own with a fresh temporary folder, so no clearing between
// cases is needed here.
class DuplicateTest : public CopyJobTest, public ::testing::WithParamInterface<DuplicateCase> {};

// Puts one file in a folder of the destination that has nothing to do with its date, and a file of
// equal size on the card whose name differs only in case. Whether the second is skipped then hangs
// on the time gap and the bytes alone.
TEST_P(DuplicateTest, SkipsOrCopies) {
    const DuplicateCase& c = GetParam();
    // More than the 131072 bytes of the header, so index 199999 lies behind it and index 10 inside
    // it.
    const std::size_t n = 200000;
    std::string existing = bytes(n, 'x');
    std::string incoming = bytes(n, 'x');
    if (c.bytes != Bytes::Same) {
        incoming[n - 1] = 'y';  // differs after the header
    }
    // Different files carry both changes, so their header hashes already disagree; SameHeader
    // files have only the last byte changed and can be told apart by the full content alone.
    if (c.bytes == Bytes::Different) {
        incoming[10] = 'z';
    }
    write_file(dest_ / "old" / "IMG_0001.JPG", existing, kT);
    write_file(card_ / "img_0001.JPG", incoming, kT + c.offset_ns);

    const CopyJobReport r = run();
    if (c.expected_line != nullptr) {
        EXPECT_TRUE(logged(c.expected_line));
        EXPECT_EQ(r.stats.files_skipped, 1);
        // A skipped file counts with its full size as saved.
        EXPECT_EQ(r.stats.bytes_saved, n);
        EXPECT_EQ(r.result.files_copied, 0);
        EXPECT_EQ(dest_files(), std::vector<std::string>{"old/IMG_0001.JPG"});
    } else {
        EXPECT_EQ(r.result.files_copied, 1);
        EXPECT_EQ(r.stats.files_skipped, 0);
        EXPECT_EQ(read_file(dest_ / "2024" / "3.7.2024" / "img_0001.JPG"), incoming);
    }
}

// The first two cases differ in content and are still duplicates: up to and including 2.1 seconds,
// in either direction, name, size and time are enough. One nanosecond more, 2'100'000'001, and the
// content decides: equal bytes are skipped however far apart the times are, and an equal header
// alone is not enough. The log tells the two kinds of match apart: "Duplicate found at" gives the
// path below the destination, "Content Match found at" just the file name.
INSTANTIATE_TEST_SUITE_P(
    Cases, DuplicateTest,
    ::testing::Values(
        DuplicateCase{"ExactlyTwoPointOneSeconds", 2'100'000'000, Bytes::Different,
                      "Skipping img_0001.JPG (Duplicate found at old/IMG_0001.JPG)"},
        DuplicateCase{"EarlierByTwoPointOne", -2'100'000'000, Bytes::Different,
                      "Skipping img_0001.JPG (Duplicate found at old/IMG_0001.JPG)"},
        DuplicateCase{"ThreeSecondsSameBytes", 3 * kNs, Bytes::Same,
                      "Skipping img_0001.JPG (Content Match found at IMG_0001.JPG)"},
        DuplicateCase{"OneHourSameBytes", 3600 * kNs, Bytes::Same,
                      "Skipping img_0001.JPG (Content Match found at IMG_0001.JPG)"},
        DuplicateCase{"ThreeSecondsSameHeaderOnly", 3 * kNs, Bytes::SameHeader, nullptr},
        DuplicateCase{"ThreeSecondsDifferentHeader", 3 * kNs, Bytes::Different, nullptr},
        DuplicateCase{"JustOverWindowDifferentHeader", 2'100'000'001, Bytes::Different, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Depends on the first job giving its copies the card's modification times: the second job's index
// then finds them within the time window and skips both files.
TEST_F(CopyJobTest, SecondIngestCopiesNothing) {
    write_file(card_ / "IMG_0001.JPG", "one", kT);
    // A day older, so the two copies lie in different date folders and the index has to find both.
    write_file(card_ / "MVI_0002.MOV", "two-two", kT - 86400 * kNs);
    const CopyJobReport first = run();
    ASSERT_EQ(first.result.files_copied, 2);
    const CopyJobReport second = run();
    EXPECT_EQ(second.result.files_copied, 0);
    EXPECT_EQ(second.result.verification, "0/0 Files Verified (SHA256)");
    EXPECT_EQ(second.stats.files_skipped, 2);
    // 3 bytes of "one" and 7 of "two-two".
    EXPECT_EQ(second.stats.bytes_saved, 10u);
    EXPECT_TRUE(logged("Skipping IMG_0001.JPG (Duplicate found at 2024/3.7.2024/IMG_0001.JPG)"));
    EXPECT_TRUE(logged("Index complete. Found 2 existing files."));
    EXPECT_EQ(dest_files().size(), 2u);
}

// Two folders of one card hold files with the same name and size. The destination starts empty, so
// the older file can only be recognised, or find its name taken, through the copy made earlier in
// the same job.
TEST_F(CopyJobTest, SameNamedFilesOfOneCard) {
    struct Case {
        Bytes bytes;
    };
    for (Case c : {Case{Bytes::Different}, Case{Bytes::SameHeader}, Case{Bytes::Same}}) {
        SCOPED_TRACE(static_cast<int>(c.bytes));
        // The rounds share one fixture, and leftovers from the round before would be taken for
        // existing files. write_file makes the folders again.
        fs::remove_all(dest_);
        fs::remove_all(card_);
        // Longer than the 131072-byte header, so a change at index 139999 escapes the header hash
        // and one at index 0 does not.
        const std::size_t n = 140000;
        std::string newer = bytes(n, 'a');
        std::string older = bytes(n, 'a');
        if (c.bytes != Bytes::Same) {
            older[c.bytes == Bytes::SameHeader ? n - 1 : 0] = 'b';
        }
        write_file(card_ / "A" / "IMG_0001.JPG", newer, kT + 10 * kNs);
        // 9.5 seconds older than the other file, outside the 2.1-second window, so the bytes
        // decide. Being older, it is handled second and is the one that gets skipped or renamed.
        write_file(card_ / "B" / "IMG_0001.JPG", older, kT + 500'000'000);  // 12:00:00.5

        const CopyJobReport r = run();
        const fs::path day = dest_ / "2024" / "3.7.2024";
        EXPECT_EQ(read_file(day / "IMG_0001.JPG"), newer);
        if (c.bytes == Bytes::Same) {
            EXPECT_EQ(r.result.files_copied, 1);
            EXPECT_TRUE(logged("Skipping IMG_0001.JPG (Content Match found at IMG_0001.JPG)"));
            EXPECT_EQ(dest_files().size(), 1u);
        } else {
            EXPECT_EQ(r.result.files_copied, 2);
            // The suffix is the file's own modification time in whole seconds; the half second is
            // dropped.
            EXPECT_EQ(read_file(day / "IMG_0001_1709812800.JPG"), older);
        }
    }
}

// Each row runs a full job on a clean destination and checks both where the copy went and which
// folder the log names.
TEST_F(CopyJobTest, NamingPatternsAndReusedFolders) {
    struct Case {
        const char* convention;
        const char* existing_folder;  // made beforehand under dest, or ""
        const char* expected;         // folder of the copy, relative to dest
    };
    // An existing folder for the same day is reused when text follows the date after a space or an
    // underscore, and also when it writes the date in another form: 03.07.2024 serves the pattern
    // YYYY/MM-DD. A pattern that is not known behaves like YYYY/M.D.YYYY.
    const Case cases[] = {
        {"YYYY/M.D.YYYY", "", "2024/3.7.2024"},
        {"YYYY/MM-DD", "", "2024/03-07"},
        {"M.D.YYYY", "", "3.7.2024"},
        {"YYYY/YYYY-MM-DD", "", "2024/2024-03-07"},
        {"YYYY/YYYY-MM-DD", "2024/2024-03-07 Wedding", "2024/2024-03-07 Wedding"},
        {"something else", "", "2024/3.7.2024"},
        {"YYYY/M.D.YYYY", "2024/3.7.2024 Wedding", "2024/3.7.2024 Wedding"},
        {"YYYY/MM-DD", "2024/03.07.2024", "2024/03.07.2024"},
        {"M.D.YYYY", "03.07.2024_Trip", "03.07.2024_Trip"},
        {"YYYY/M.D.YYYY", "2024/3.7.20", "2024/3.7.2024"},  // not a prefix match
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.convention) + " / " + c.existing_folder);
        fs::remove_all(dest_);
        fs::remove_all(card_);
        if (*c.existing_folder != '\0') {
            fs::create_directories(dest_ / c.existing_folder);
            // Its name starts with the date as well, but a regular file must not be picked as the
            // target folder.
            write_file(dest_ / "2024" / "3.7.2024.txt", "a file, not a folder", kT);
        }
        settings_.set("naming_convention", c.convention);
        write_file(card_ / "IMG_0001.JPG", "x", kT);
        const CopyJobReport r = run();
        // An assertion, so the first row that copies nothing ends the whole test, the remaining
        // rows included.
        ASSERT_EQ(r.result.files_copied, 1);
        EXPECT_TRUE(fs::exists(dest_ / c.expected / "IMG_0001.JPG"));
        // The log shows only the last part of the folder, such as "3.7.2024 Wedding" for
        // 2024/3.7.2024 Wedding.
        EXPECT_TRUE(logged("Copying: IMG_0001.JPG -> " + fs::path(c.expected).filename().string()));
    }
}

// Asks for the folder without running a job: the answer is only a path, and looking it up must
// leave the disk as it was.
TEST_F(CopyJobTest, FindTargetFolderCreatesNothing) {
    std::tm date{};
    // std::tm counts years from 1900 and months from 0, so 124 and 2 mean March 2024.
    date.tm_year = 124;
    date.tm_mon = 2;
    date.tm_mday = 7;
    EXPECT_EQ(find_target_folder(settings_, dest_, date), dest_ / "2024" / "3.7.2024");
    EXPECT_FALSE(fs::exists(dest_));
    fs::create_directories(dest_ / "2024");
    // A link to a directory counts as an existing folder, and the result is the link's own path,
    // not the place it points to.
    fs::create_directory_symlink(tmp_.path(), dest_ / "2024" / "3.7.2024 linked");
    EXPECT_EQ(find_target_folder(settings_, dest_, date), dest_ / "2024" / "3.7.2024 linked");
}

// The default list tracks more makers' raw files, HEIF and the sidecars: a raw counts as RAW
// and goes with the photos, an XMP sidecar goes beside them, a WAV stays in the date folder.
TEST_F(CopyJobTest, DefaultListTracksMoreRawsAndSidecars) {
    settings_.set("sort_media_types", true);
    // P0001.ORF and P0001.XMP share a stem, like a raw file and its sidecar. The name doubles as
    // content, so no two files hold the same bytes.
    const char* names[] = {"P0001.ORF",    "P0002.RW2",  "IMGP0003.PEF", "SAM_0004.SRW",
                           "CRW_0005.CRW", "CF0006.IIQ", "B0007.3FR",    "IMG_0008.HIF",
                           "P0001.XMP",    "P0009.WAV"};
    for (const char* name : names) {
        write_file(card_ / name, name, kT);
    }
    const CopyJobReport r = run();
    EXPECT_EQ(r.result.files_copied, 10);
    // Seven raws, one HIF photo and two others make up the ten. The XMP counts as Other and still
    // lands in Photos, so the folder does not follow from the counted type alone.
    EXPECT_EQ(r.stats.count(MediaType::Raw), 7);
    EXPECT_EQ(r.stats.count(MediaType::Photo), 1);
    EXPECT_EQ(r.stats.count(MediaType::Other), 2);
    const auto files = dest_files();
    for (const char* kept : {"2024/3.7.2024/Photos/P0001.ORF", "2024/3.7.2024/Photos/B0007.3FR",
                             "2024/3.7.2024/Photos/IMG_0008.HIF", "2024/3.7.2024/Photos/P0001.XMP",
                             "2024/3.7.2024/P0009.WAV"}) {
        EXPECT_NE(std::find(files.begin(), files.end(), kept), files.end()) << kept;
    }
}

TEST_F(CopyJobTest, SortsByType) {
    settings_.set("sort_media_types", true);
    // exts is a copy, so the longer list has to be set again to take effect. Without the added
    // entry, data.xyz would not be tracked and the job would pass over it.
    auto exts = settings_.get("media_extensions").value();
    exts.push_back(".xyz");
    settings_.set("media_extensions", exts);
    write_file(card_ / "DSC_0001.NEF", "raw", kT);
    write_file(card_ / "IMG_0002.jpg", "jpg", kT);
    write_file(card_ / "MVI_0003.mov", "mov", kT);
    write_file(card_ / "data.xyz", "other", kT);
    const CopyJobReport r = run();
    EXPECT_EQ(r.result.files_copied, 4);
    // The list is sorted by byte value, which puts capitals before small letters: Photos, Videos,
    // then data.xyz. The raw file shares Photos with the JPEG but is counted apart from it below.
    EXPECT_EQ(dest_files(),
              (std::vector<std::string>{
                  "2024/3.7.2024/Photos/DSC_0001.NEF", "2024/3.7.2024/Photos/IMG_0002.jpg",
                  "2024/3.7.2024/Videos/MVI_0003.mov", "2024/3.7.2024/data.xyz"}));
    EXPECT_EQ(r.stats.count(MediaType::Photo), 1);
    EXPECT_EQ(r.stats.count(MediaType::Raw), 1);
    EXPECT_EQ(r.stats.count(MediaType::Video), 1);
    EXPECT_EQ(r.stats.count(MediaType::Other), 1);
    // With sorting on, the last part of the target is the type folder, so the log names Videos and
    // not the date.
    EXPECT_TRUE(logged("Copying: MVI_0003.mov -> Videos"));
}

// Puts a different file under the name the copy would get and runs the job once per policy. The
// sizes differ, 13 bytes against 3, so the duplicate check cannot match them and the policy has to
// decide.
TEST_F(CopyJobTest, CollisionPolicies) {
    struct Case {
        const char* policy;
        // nullptr when no line is checked; DAY stands for the date folder's full path, which is
        // known only at run time.
        const char* line;
        std::vector<std::string> files;
        const char* kept_content;  // content of IMG_0001.JPG afterwards
    };
    const Case cases[] = {
        {"skip",
         "Skipping IMG_0001.JPG (name taken by a different file at DAY/IMG_0001.JPG)",
         {"2024/3.7.2024/IMG_0001.JPG"},
         "older, longer"},
        {"overwrite",
         "Conflict policy 'overwrite' active: Overwriting IMG_0001.JPG",
         {"2024/3.7.2024/IMG_0001.JPG"},
         "new"},
        {"rename",
         nullptr,
         {"2024/3.7.2024/IMG_0001.JPG", "2024/3.7.2024/IMG_0001_1709812800.JPG"},
         "older, longer"},
        {"bogus",
         nullptr,
         {"2024/3.7.2024/IMG_0001.JPG", "2024/3.7.2024/IMG_0001_1709812800.JPG"},
         "older, longer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        // Only the destination needs clearing; the card's file is written again with the same
        // bytes and time.
        fs::remove_all(dest_);
        settings_.set("conflict_policy", c.policy);
        write_file(dest_ / "2024" / "3.7.2024" / "IMG_0001.JPG", "older, longer", kT - 3600 * kNs);
        // Past the half second on purpose: the renamed copy still ends in 1709812800, so the
        // fraction is cut off and not rounded up to ...801.
        write_file(card_ / "IMG_0001.JPG", "new", kT + 800'000'000);
        const CopyJobReport r = run();
        EXPECT_EQ(dest_files(), c.files);
        EXPECT_EQ(read_file(dest_ / "2024" / "3.7.2024" / "IMG_0001.JPG"), c.kept_content);
        if (c.line != nullptr) {
            std::string line = c.line;
            if (const auto at = line.find("DAY"); at != std::string::npos) {
                line.replace(at, 3, (dest_ / "2024" / "3.7.2024").string());
            }
            EXPECT_TRUE(logged(line)) << line;
        }
        if (std::string(c.policy) == "skip") {
            // A different file holds the name: not a duplicate, and not backed up.
            EXPECT_EQ(r.stats.files_name_taken, 1);
            EXPECT_EQ(r.stats.files_skipped, 0);
            EXPECT_EQ(r.stats.bytes_saved, 0u);
            EXPECT_EQ(r.result.files_copied, 0);
        } else {
            // The unknown policy "bogus" goes the way of "rename", which keeps both files.
            EXPECT_EQ(r.result.files_copied, 1);
        }
    }
}

// With both the plain name and the name with the time suffix taken, a counter is added:
// _1709812800_2. Both files that were there keep their content.
TEST_F(CopyJobTest, RenameNeverReplacesAnExistingAlternative) {
    const fs::path day = dest_ / "2024" / "3.7.2024";
    write_file(day / "IMG_0001.JPG", "first", kT - 3600 * kNs);
    // Six bytes like the card's "third!", but under another name, so it is no candidate for a
    // duplicate.
    write_file(day / "IMG_0001_1709812800.JPG", "second", kT - 7200 * kNs);
    write_file(card_ / "IMG_0001.JPG", "third!", kT);
    const CopyJobReport r = run();
    EXPECT_EQ(r.result.files_copied, 1);
    EXPECT_EQ(read_file(day / "IMG_0001.JPG"), "first");
    EXPECT_EQ(read_file(day / "IMG_0001_1709812800.JPG"), "second");
    EXPECT_EQ(read_file(day / "IMG_0001_1709812800_2.JPG"), "third!");
}

TEST_F(CopyJobTest, VerificationFailureLeavesNoFile) {
    write_file(card_ / "IMG_0001.JPG", "good bytes", kT);
    // One second older, so it is handled after the damaged file and shows that the job carries on.
    write_file(card_ / "IMG_0002.JPG", "more good bytes", kT - kNs);
    CopyJobOptions opt;
    // The hook may change the block just before it is written, which damages the copy and leaves
    // the card's file as it is: 'g' (0x67) becomes 'G' (0x47). The empty check guards block[0],
    // which must not be touched in an empty span.
    opt.before_write = [](const fs::path& src, std::uint64_t, std::span<char> block) {
        if (src.filename() == "IMG_0001.JPG" && !block.empty()) {
            block[0] ^= 0x20;  // a bad write
        }
    };
    const CopyJobReport r = run(opt);
    EXPECT_EQ(r.result.files_copied, 1);
    EXPECT_EQ(r.result.verification, "FAILED (1 errors during verification)");
    EXPECT_EQ(r.stats.files_failed, 1);
    EXPECT_EQ(r.stats.files_verified, 1);
    EXPECT_TRUE(
        logged("Checksum mismatch for IMG_0001.JPG! Copied file is corrupted. Deleting copy."));
    // "Copied:" is logged only for a copy that passed its check.
    EXPECT_FALSE(logged("Copied: IMG_0001.JPG"));
    EXPECT_EQ(dest_files(), std::vector<std::string>{"2024/3.7.2024/IMG_0002.JPG"});
    // Held in a local because the iterator found below points into it.
    const auto recs = capture_.records();
    const auto it = std::find_if(recs.begin(), recs.end(), [](const log::Record& rec) {
        return rec.message.rfind("Checksum mismatch", 0) == 0;
    });
    // Has to be an assertion: going on with the end iterator would read past the records.
    ASSERT_NE(it, recs.end());
    EXPECT_EQ(it->level, log::Level::Error);
}

TEST_F(CopyJobTest, VerificationOff) {
    settings_.set("verify_checksum", false);
    write_file(card_ / "IMG_0001.JPG", "abc", kT);
    // One second older, so the good copy is already made when this one fails.
    write_file(card_ / "IMG_0002.JPG", "abcd", kT - kNs);
    CopyJobOptions opt;
    // Stands in for a full disk. The exception's text is expected word for word in the log, behind
    // the path of the card's file.
    opt.before_write = [](const fs::path& src, std::uint64_t, std::span<char>) {
        if (src.filename() == "IMG_0002.JPG") {
            throw std::runtime_error("[Errno 28] No space left on device");
        }
    };
    const CopyJobReport r = run(opt);
    EXPECT_EQ(r.result.files_copied, 1);
    EXPECT_EQ(r.result.verification, "FAILED (1 files failed)");  // no verification hides it
    EXPECT_EQ(r.stats.files_verified, 0);
    EXPECT_EQ(r.stats.files_failed, 1);
    EXPECT_FALSE(logged("Verifying checksum for IMG_0001.JPG..."));
    EXPECT_TRUE(logged("Failed to copy " + (card_ / "IMG_0002.JPG").string() +
                       ": [Errno 28] No space left on device"));
}

// Three names that give no tracked extension: one that is not on the list, one without any, and
// .jpg, where std::filesystem takes the leading dot as part of the name. Finding nothing is not a
// failure: the job counts as started and reports 0/0.
TEST_F(CopyJobTest, CardWithoutTrackedFiles) {
    write_file(card_ / "readme.txt", "x", kT);
    write_file(card_ / "IMG_0001", "no extension", kT);
    write_file(card_ / ".jpg", "only a leading dot", kT);
    const CopyJobReport r = run();
    EXPECT_EQ(r.result.files_copied, 0);
    EXPECT_EQ(r.result.verification, "0/0 Files Verified (SHA256)");
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(logged("Found 0 media files. Processing newest first..."));
    EXPECT_TRUE(dest_files().empty());
}

// In POSIX notation the sign is turned round: EST5 is five hours behind UTC, JST-9 nine hours
// ahead. So 23:30 on the 7th in EST5 is 04:30 UTC on the 8th, and 00:30 on the 8th in JST-9 is
// 15:30 UTC on the 7th. A job that used the UTC date would pick the wrong folder in both.
TEST_F(CopyJobTest, LocalDateDecidesTheFolder) {
    struct Case {
        const char* tz;
        int day, hour, minute;
        const char* folder;
    };
    // EST5: 23:30 local is the next day in UTC; JST-9: 00:30 local is the previous day in UTC.
    const Case cases[] = {
        {"EST5", 7, 23, 30, "2024/3.7.2024"},
        {"JST-9", 7, 23, 30, "2024/3.7.2024"},
        {"JST-9", 8, 0, 30, "2024/3.8.2024"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        // Must come before local_time_ns, which reads the zone through mktime, and live until the
        // job is done. At the end of each round it puts the fixture's UTC back.
        vostrel::test_util::ScopedTimeZone tz(c.tz);
        fs::remove_all(dest_);
        fs::remove_all(card_);
        write_file(card_ / "IMG_0001.JPG", "x",
                   vostrel::test_util::local_time_ns(2024, 3, c.day, c.hour, c.minute));
        ASSERT_EQ(run().result.files_copied, 1);
        EXPECT_EQ(dest_files(), std::vector<std::string>{std::string(c.folder) + "/IMG_0001.JPG"});
    }
}

TEST_F(CopyJobTest, MissingSource) {
    fs::remove_all(card_);
    const CopyJobReport r = run();
    EXPECT_EQ(r.result.files_copied, 0);
    // The plain "Failed" belongs to a job that could not begin, with started false; failures of
    // single files read "FAILED (n ...)" and leave a count.
    EXPECT_EQ(r.result.verification, "Failed");
    EXPECT_FALSE(r.started);
    EXPECT_TRUE(logged("Source path " + card_.string() + " does not exist."));
    EXPECT_TRUE(fs::is_directory(dest_));  // made before the source was looked at
    EXPECT_FALSE(logged("Indexing backup drive " + dest_.string() + "... this may take a moment."));
}

TEST_F(CopyJobTest, WindowsDriveRootGetsABackslash) {
    CopyJobOptions opt;
    // Selects the Windows path rules whatever system the test runs on.
    opt.os_type = "Windows";
    // copy_files is called directly here, since run() would pass card_ as the source; the clearing
    // that run() does has to be done by hand.
    capture_.clear();
    const CopyJobReport r = copy_files(settings_, "E:", "SD_CARD01", dest_.string(), opt);
    EXPECT_EQ(r.result.verification, "Failed");
    // The first line still shows the drive as it was given; the backslash appears only in the path
    // that is looked up.
    EXPECT_TRUE(logged("Target Drive Found: SD_CARD01 (E:) -> " + dest_.string()));
    EXPECT_TRUE(logged("Source path E:\\ does not exist."));
}

TEST_F(CopyJobTest, DestinationThatCannotBeCreated) {
    write_file(tmp_ / "blocker", "a file where a folder should be", kT);
    write_file(card_ / "IMG_0001.JPG", "x", kT);
    // run() and dest_files() read dest_ when called, so changing it here is enough. The parent is
    // a regular file, so making the folder fails with error 20, and the job ends before it has
    // started.
    dest_ = tmp_ / "blocker" / "Camera1";
    const CopyJobReport r = run();
    EXPECT_EQ(r.result.verification, "Failed");
    EXPECT_EQ(r.result.files_copied, 0);
    EXPECT_FALSE(r.started);
    EXPECT_TRUE(logged("Failed to create destination directory: [Errno 20] Not a directory: '" +
                       dest_.string() + "'"));
}

// "Cards" is not absolute, so it is placed below destination_root, and the usual date folders
// follow beneath it.
TEST_F(CopyJobTest, RelativeDestinationUsesDestinationRoot) {
    settings_.set("destination_root", (tmp_ / "Backup").string());
    write_file(card_ / "IMG_0001.JPG", "x", kT);
    capture_.clear();
    const CopyResult r = copy_files(settings_, card_.string(), "SD_CARD01", "Cards");
    EXPECT_EQ(r.files_copied, 1);
    EXPECT_TRUE(fs::exists(tmp_ / "Backup" / "Cards" / "2024" / "3.7.2024" / "IMG_0001.JPG"));
}

TEST_F(CopyJobTest, FailureOfOneFileLetsTheJobGoOn) {
    // A regular file where the year folder should be: the first file cannot get its folder.
    write_file(dest_ / "2023", "blocker", kT);
    write_file(card_ / "old.jpg", "old", 1678190400LL * kNs);  // 7 March 2023
    // The newer of the two, so it is copied before old.jpg is tried. The later failure must
    // neither undo this copy nor keep the job from returning its report.
    write_file(card_ / "new.jpg", "new", kT);
    const CopyJobReport r = run();
    EXPECT_EQ(r.result.files_copied, 1);
    EXPECT_EQ(r.stats.files_failed, 1);
    EXPECT_EQ(r.result.verification, "FAILED (1 files failed)");
    EXPECT_TRUE(logged("Failed to copy " + (card_ / "old.jpg").string() +
                       ": [Errno 20] Not a directory: '" + (dest_ / "2023" / "3.7.2023").string() +
                       "'"));
    // The folder is made before the "Copying:" line is logged, so a file that gets no folder never
    // announces a copy. A read error comes later, and there the line is present.
    EXPECT_FALSE(logged("Copying: old.jpg -> 3.7.2023"));
    EXPECT_TRUE(fs::exists(dest_ / "2024" / "3.7.2024" / "new.jpg"));
}

TEST_F(CopyJobTest, ReadErrorDuringCopy) {
    write_file(card_ / "IMG_0001.JPG", bytes(3 << 20, 'q'), kT);
    CopyJobOptions opt;
    // A third of the file's size, so the copy takes several reads and can break off with part of
    // the data already read.
    opt.buffer_size = 1 << 20;
    // Gets the block as read-only, unlike before_write: it can watch or throw but not alter the
    // data. Reads at offsets below 1048576 pass; from there on each one fails.
    opt.after_read = [](const fs::path&, std::uint64_t offset, std::span<const char>) {
        if (offset >= (1u << 20)) {
            throw std::runtime_error("[Errno 5] Input/output error");
        }
    };
    const CopyJobReport r = run(opt);
    EXPECT_EQ(r.result.files_copied, 0);
    EXPECT_EQ(r.stats.files_failed, 1);
    EXPECT_TRUE(logged("Copying: IMG_0001.JPG -> 3.7.2024"));
    EXPECT_TRUE(logged("Failed to copy " + (card_ / "IMG_0001.JPG").string() +
                       ": [Errno 5] Input/output error"));
    EXPECT_FALSE(logged("Copied: IMG_0001.JPG"));
}

// Five entries on disk, three files in the index: the unfinished copy with the partial marker in
// its name is left out, and the linked folder is not entered, or IMG_0001.JPG would be listed
// twice.
TEST(CopyJobIndex, IndexesEveryFileByLowerCaseNameAndSize) {
    vostrel::test_util::TempDir tmp;
    write_file(tmp / "a" / "IMG_0001.JPG", "12345", kT);
    write_file(tmp / "b" / "img_0001.jpg", "12345", kT + kNs);
    write_file(tmp / "notes.TXT", "xy", kT);
    write_file(tmp / "a" / ".IMG_0009.JPG.vostrel-partial-abc123", "partial", kT);
    fs::create_directory_symlink(tmp / "a", tmp / "link_to_a");
    // Has to exist before the index is built, to catch the line it logs; there is no fixture here
    // to do so.
    log::Capture cap;
    const FileIndex index = index_existing_files(tmp.path());
    // Counts keys, not files: the two IMG_0001 files share the key of lower-case name and size 5.
    ASSERT_EQ(index.size(), 2u);
    const auto& list = index.at({"img_0001.jpg", 5});
    ASSERT_EQ(list.size(), 2u);
    // std::filesystem does not fix the order in which a directory is walked, so the two entries
    // are told apart by path and not by position.
    const auto& a = list[0].path == tmp / "a" / "IMG_0001.JPG" ? list[0] : list[1];
    const auto& b = list[0].path == tmp / "a" / "IMG_0001.JPG" ? list[1] : list[0];
    EXPECT_EQ(a.path, tmp / "a" / "IMG_0001.JPG");
    EXPECT_EQ(a.modified, (platform::FileTime{kT / kNs, 0}));
    EXPECT_EQ(b.path, tmp / "b" / "img_0001.jpg");
    // The same moment as seconds in a double, next to the exact FileTime checked above.
    EXPECT_DOUBLE_EQ(b.mtime, 1709812801.0);
    EXPECT_EQ(index.count({"notes.txt", 2}), 1u);
    EXPECT_TRUE(cap.contains("Index complete. Found 3 existing files."));
    // A folder that does not exist gives an empty index and no exception.
    EXPECT_TRUE(index_existing_files(tmp / "missing").empty());
}

TEST(CopyJobHash, HeaderAndFullHash) {
    vostrel::test_util::TempDir tmp;
    write_file(tmp / "abc", "abc", kT);
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(get_full_hash(tmp / "abc"), abc);
    // Reading one byte at a time must give the same hash: the second argument sets how much is
    // read at once, not how much is hashed.
    EXPECT_EQ(get_full_hash(tmp / "abc", 1), abc);
    // A file shorter than the header is hashed whole, so both functions agree on it.
    EXPECT_EQ(get_header_hash(tmp / "abc"), abc);
    // "head" is exactly one header long and "big" is the same bytes plus four, so the header hash
    // of big equals the full hash of head while the full hashes differ.
    std::string big = bytes(131072, 'h');
    write_file(tmp / "head", big, kT);
    big += "tail";
    write_file(tmp / "big", big, kT);
    EXPECT_EQ(get_header_hash(tmp / "big"), get_full_hash(tmp / "head"));
    EXPECT_NE(get_full_hash(tmp / "big"), get_full_hash(tmp / "head"));
    // Neither size divides the 131076 bytes evenly, so both runs end in a short read, of 4 and of
    // 76 bytes.
    EXPECT_EQ(get_full_hash(tmp / "big", 65536), get_full_hash(tmp / "big", 1000));
    // An unreadable file must raise an error: a hash returned for it could be taken for a match
    // with another file.
    EXPECT_THROW(get_full_hash(tmp / "missing"), std::exception);
    EXPECT_THROW(get_header_hash(tmp / "missing"), std::exception);
}

}  // namespace
}  // namespace vostrel::engine
