// What the copy job decides for each card file, and that the decision is true: a duplicate
// only when the contents are the same, a name taken by a different file counted apart, names
// compared the way a case-insensitive destination compares them, a rename search that ends,
// copies under the rename form recognised for any date, the tracked extensions in any case.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "copy_job_test_util.h"
#include "engine/case_fold.h"
#include "engine/copy_job.h"
#include "engine/copy_pipeline.h"
#include "platform/log.h"
#include "tests/support/files.h"
#include "tests/support/log_matchers.h"

namespace vostrel::engine {
namespace {

namespace fs = std::filesystem;
using test_support::HasLine;
using test_support::relative_files_below;
using test_support::StartsWith;
using vostrel::test_util::kNs;
using vostrel::test_util::kT;
using vostrel::test_util::random_bytes;
using vostrel::test_util::read_file;
using vostrel::test_util::set_times;
using vostrel::test_util::write_file;

using CopyDecision = vostrel::test_util::CopyJobFixture;

// A FAT card read after a time-zone or daylight-saving change: every time moves by whole
// hours. The files are the same, so nothing is copied again; a file whose bytes changed
// behind an unchanged first 131072 bytes is not the same file and is copied.
TEST_F(CopyDecision, CardWithShiftedTimesIsNotCopiedAgain) {
    struct Case {
        const char* name;
        std::int64_t shift_ns;
        bool change_tail;  // MVI_0003.MOV changed after its first 131072 bytes
    };
    const Case cases[] = {
        {"OneHourLater", 3600 * kNs, false},
        {"OneHourEarlier", -3600 * kNs, false},
        {"TwoHoursLaterOneFileChanged", 7200 * kNs, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(card_);
        fs::remove_all(dest_);
        const std::string clip = random_bytes(300000, 3);
        write_file(card_ / "DCIM" / "IMG_0001.JPG", random_bytes(1000, 1), kT);
        write_file(card_ / "DCIM" / "IMG_0002.JPG", random_bytes(140000, 2), kT - 60 * kNs);
        write_file(card_ / "DCIM" / "MVI_0003.MOV", clip, kT - 120 * kNs);
        ASSERT_EQ(run().stats.files_copied, 3);

        std::string changed = clip;
        changed.back() = static_cast<char>(changed.back() ^ 1);
        if (c.change_tail) {
            write_file(card_ / "DCIM" / "MVI_0003.MOV", changed, kT - 120 * kNs);
        }
        const std::int64_t times[] = {kT, kT - 60 * kNs, kT - 120 * kNs};
        const char* names[] = {"IMG_0001.JPG", "IMG_0002.JPG", "MVI_0003.MOV"};
        for (int i = 0; i < 3; ++i) {
            set_times(card_ / "DCIM" / names[i], times[i] + c.shift_ns, times[i] + c.shift_ns);
        }
        const CopyJobReport again = run();
        EXPECT_EQ(again.stats.files_copied, c.change_tail ? 1 : 0);
        EXPECT_EQ(again.stats.files_skipped, c.change_tail ? 2 : 3);
        EXPECT_EQ(again.stats.files_failed, 0);
        for (int i = 0; i < 3; ++i) {
            const std::string line =
                std::string("Skipping ") + names[i] + " (Content Match found at " + names[i] + ")";
            const bool expected = !(c.change_tail && i == 2);
            EXPECT_EQ(capture_.contains(line), expected) << line;
        }
        if (c.change_tail) {
            const auto secs = (kT - 120 * kNs + c.shift_ns) / kNs;
            EXPECT_EQ(read_file(day_ / ("MVI_0003_" + std::to_string(secs) + ".MOV")), changed);
            EXPECT_EQ(read_file(day_ / "MVI_0003.MOV"), clip);
        }
    }
}

// With "skip", a card file whose name is taken by a different file is not a duplicate: it is
// counted and said apart, since it is backed up nowhere.
TEST_F(CopyDecision, SkipPolicyCountsANameTakenApart) {
    struct Case {
        const char* name;
        std::string existing;  // the file under the card file's name
        std::int64_t existing_time;
        bool duplicate;  // the same file after all
    };
    const std::string card_bytes = random_bytes(150000, 7);
    std::string same_header = card_bytes;
    same_header.back() = static_cast<char>(same_header.back() ^ 1);
    const Case cases[] = {
        {"OtherSize", "short", kT - 3600 * kNs, false},
        {"SameSizeAndHeader", same_header, kT - 3600 * kNs, false},
        {"SameBytesOtherTime", card_bytes, kT - 3600 * kNs, true},
        {"SameBytesSameTime", card_bytes, kT, true},
    };
    settings_.set("conflict_policy", "skip");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest_);
        fs::remove_all(card_);
        write_file(day_ / "IMG_0001.JPG", c.existing, c.existing_time);
        write_file(card_ / "IMG_0001.JPG", card_bytes, kT);
        const CopyJobReport r = run();
        EXPECT_EQ(r.stats.files_copied, 0);
        EXPECT_EQ(r.stats.files_failed, 0);
        EXPECT_EQ(r.stats.files_name_taken, c.duplicate ? 0 : 1);
        EXPECT_EQ(r.stats.files_skipped, c.duplicate ? 1 : 0);
        EXPECT_EQ(r.stats.bytes_saved, c.duplicate ? card_bytes.size() : 0u);
        const std::string taken = "Skipping IMG_0001.JPG (name taken by a different file at " +
                                  (day_ / "IMG_0001.JPG").string() + ")";
        EXPECT_EQ(capture_.contains(taken), !c.duplicate);
        EXPECT_EQ(read_file(day_ / "IMG_0001.JPG"), c.existing);
        EXPECT_EQ(relative_files_below(dest_),
                  std::vector<std::string>{"2024/3.7.2024/IMG_0001.JPG"});
    }
}

// The rename search ends: when every name it may give is taken, the file fails with a clear
// message instead of holding the job.
TEST_F(CopyDecision, RenameSearchIsBounded) {
    struct Case {
        int taken_up_to;        // IMG_0001_T.JPG and IMG_0001_T_2.JPG .. _{n}.JPG exist
        const char* copied_as;  // or nullptr: the file fails
    };
    const std::string t = std::to_string(kT / kNs);
    const Case cases[] = {{9999, "IMG_0001_1709812800_10000.JPG"}, {10000, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.taken_up_to);
        fs::remove_all(dest_);
        write_file(day_ / "IMG_0001.JPG", "", kT);
        std::ofstream(day_ / ("IMG_0001_" + t + ".JPG"));
        for (int n = 2; n <= c.taken_up_to; ++n) {
            std::ofstream(day_ / ("IMG_0001_" + t + "_" + std::to_string(n) + ".JPG"));
        }
        write_file(card_ / "IMG_0001.JPG", "new bytes", kT);
        const CopyJobReport r = run();
        if (c.copied_as != nullptr) {
            EXPECT_EQ(r.stats.files_copied, 1);
            EXPECT_EQ(read_file(day_ / c.copied_as), "new bytes");
            continue;
        }
        EXPECT_EQ(r.stats.files_copied, 0);
        EXPECT_EQ(r.stats.files_failed, 1);
        EXPECT_THAT(messages(), HasLine("Failed to copy " + (card_ / "IMG_0001.JPG").string() +
                                        ": No free name for IMG_0001.JPG in " + day_.string() +
                                        " after 10000 tries"));
    }
}

// A copy under the rename form carries the card file's time in whole seconds; a file dated
// before 1970 has a negative one, and its copy is found again as well.
TEST_F(CopyDecision, RenamedCopiesRecognisedForAnyDate) {
    struct Case {
        const char* name;
        std::int64_t mtime_ns;
        const char* folder;   // the date folder, relative to dest
        const char* renamed;  // the copy's name
    };
    const Case cases[] = {
        {"After1970", kT + 250'000'000, "2024/3.7.2024", "IMG_0001_1709812800.JPG"},
        {"Before1970", -50400 * kNs, "1969/12.31.1969", "IMG_0001_-50400.JPG"},
        {"Before1970WithFraction", -50400 * kNs - 500'000'000, "1969/12.31.1969",
         "IMG_0001_-50400.JPG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest_);
        fs::remove_all(card_);
        write_file(dest_ / c.folder / "IMG_0001.JPG", "another picture", c.mtime_ns - 3600 * kNs);
        write_file(card_ / "IMG_0001.JPG", "the card's", c.mtime_ns);
        ASSERT_EQ(run().stats.files_copied, 1);
        ASSERT_EQ(read_file(dest_ / c.folder / c.renamed), "the card's");
        const CopyJobReport again = run();
        EXPECT_EQ(again.stats.files_copied, 0);
        EXPECT_EQ(again.stats.files_skipped, 1);
        EXPECT_TRUE(capture_.contains(std::string("Skipping IMG_0001.JPG (Duplicate found at ") +
                                      c.folder + "/" + c.renamed + ")"));
        EXPECT_EQ(relative_files_below(dest_).size(), 2u);
    }
}

// media_extensions as written by hand: any letter case, with or without the dot. A list
// that names no extension fails the job like a value that is not a list.
TEST_F(CopyDecision, MediaExtensionsInAnyForm) {
    struct Case {
        Json value;
        std::vector<std::string> copied;  // empty: the job fails
    };
    const std::vector<std::string> jpegs = {"2024/3.7.2024/a.JPG", "2024/3.7.2024/b.jpg",
                                            "2024/3.7.2024/c.Jpg"};
    const Case cases[] = {
        {Json::array({".JPG"}), jpegs},
        {Json::array({"jpg"}), jpegs},
        {Json::array({"Jpg", ".jpg"}), jpegs},
        {Json::array({"JPG", ".MOV"}),
         {"2024/3.7.2024/a.JPG", "2024/3.7.2024/b.jpg", "2024/3.7.2024/c.Jpg",
          "2024/3.7.2024/d.mov"}},
        {Json::array(), {}},
        {Json::array({""}), {}},
        {Json::array({"."}), {}},
    };
    for (const char* name : {"a.JPG", "b.jpg", "c.Jpg", "d.mov", "e.txt"}) {
        write_file(card_ / name, name, kT);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        fs::remove_all(dest_);
        settings_.set("media_extensions", c.value);
        if (c.copied.empty()) {
            EXPECT_THROW(run(), std::invalid_argument);
            EXPECT_FALSE(fs::exists(day_));
            continue;
        }
        const CopyJobReport r = run();
        EXPECT_EQ(r.result.verification, std::to_string(c.copied.size()) + "/" +
                                             std::to_string(c.copied.size()) +
                                             " Files Verified (SHA256)");
        EXPECT_EQ(relative_files_below(dest_), c.copied);
    }
}

// Names compared as a case-insensitive file system compares them.
TEST(CaseFold, NamesOneFileSystemTakesForOne) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"IMG_0001.JPG", "img_0001.jpg", true},
        {"ÉTÉ.JPG", "été.JPG", true},                // Latin-1
        {"ŁÓDŹ_ŒUVRE.JPG", "łódź_œuvre.jpg", true},  // Latin Extended-A
        {"ǄǇǊ_Ș.JPG", "ǆǉǌ_ș.jpg", true},            // Latin Extended-B
        {"ẞ_ẠẢ.JPG", "ß_ạả.jpg", true},              // Latin Extended Additional
        {"STRASSE.JPG", "straße.jpg", true},         // full folding
        {"ΣΟΦΊΑ.JPG", "σοφία.jpg", true},            // Greek
        {"ΟΔΟΣ.JPG", "οδος.jpg", true},              // final sigma
        {"ἈΘῆΝΑΙ.JPG", "ἀθῆναι.jpg", true},          // Greek Extended
        {"ПРИВЕТ_ЁЖ.MOV", "привет_ёж.mov", true},    // Cyrillic
        {"ԱՐԵՎ.JPG", "արեվ.jpg", true},              // Armenian
        {"ＡＢＣ.JPG", "ａｂｃ.jpg", true},          // fullwidth
        {"DıŞ.JPG", "dış.jpg", true},                // dotless i, as upper-case tables take it
        {"µ.JPG", "μ.jpg", true},                    // micro sign and mu
        {"e.JPG", "é.JPG", false},
        {"日本.JPG", "日本語.JPG", false},
        {"\xC3.JPG", "\xC3\xA9.JPG", false},  // a broken byte stays itself
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fold_case(c.a) == fold_case(c.b), c.same) << c.a << " / " << c.b;
    }
    EXPECT_EQ(fold_case("ÉTÉ_Ω.JPG"), "été_ω.jpg");
    EXPECT_EQ(fold_case("\xFF\xC3(ok"), "\xFF\xC3(ok");
}

// The temporary name of a copy stays within 255 bytes and is cut between two characters.
TEST(PartialName, CutAtACharacterBoundary) {
    struct Case {
        const char* name;
        std::string card_name;
        std::size_t kept;  // bytes of the card name in the temporary name
    };
    std::string e_acute;
    std::string cjk;
    std::string emoji;
    for (int i = 0; i < 150; ++i) {
        e_acute += "é";  // 2 bytes
    }
    for (int i = 0; i < 70; ++i) {
        cjk += "日";  // 3 bytes
    }
    for (int i = 0; i < 60; ++i) {
        emoji += "\xF0\x9F\x98\x80";  // 4 bytes
    }
    const Case cases[] = {
        {"Short", "IMG_0001.JPG", 12},      {"Ascii", std::string(250, 'a'), 200},
        {"TwoByteOnTheEdge", e_acute, 200}, {"ThreeByteAcrossTheEdge", cjk + ".MOV", 198},
        {"FourByteOnTheEdge", emoji, 200},  {"FourByteAcrossTheEdge", "a" + emoji, 197},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prefix = detail::partial_prefix(c.card_name);
        EXPECT_EQ(prefix, "." + c.card_name.substr(0, c.kept) + std::string(kPartialMarker));
        EXPECT_TRUE(detail::is_partial_name(prefix + "aB3dE9"));
    }
}

}  // namespace
}  // namespace vostrel::engine
