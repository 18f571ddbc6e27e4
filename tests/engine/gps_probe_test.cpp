// GPS positions read in the child program: what reaches it, what it answers, and what a child
// that crashes, stalls or runs away costs.
#include "engine/gps_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "copy_job_test_util.h"
#include "engine/image_content.h"
#include "photo_fixtures.h"
#include "platform/child_process.h"
#include "platform/log.h"
#include "platform/platform_utils.h"
#include "tests/support/log_matchers.h"

namespace vostrel::engine {
namespace {

namespace fs = std::filesystem;
using test_support::HasSubstr;
using test_util::TempDir;
using test_util::write_file;
using namespace photo_fixtures;
using namespace std::chrono_literals;

// Degrees, minutes and seconds as text fractions: 295/10 is 29.5 seconds, so the latitude is 48 +
// 51/60 + 29.5/3600 = 48.858194. The longitude works out to 2.2945 in the same way.
const std::map<std::string, std::string> kParis = {
    {"Exif.Image.Make", "Test"},
    {"Exif.GPSInfo.GPSLatitudeRef", "N"},
    {"Exif.GPSInfo.GPSLatitude", "48/1 51/1 295/10"},
    {"Exif.GPSInfo.GPSLongitudeRef", "E"},
    {"Exif.GPSInfo.GPSLongitude", "2/1 17/1 402/10"},
};

// The length is passed because most of these literals hold zero bytes, where a string built from
// the pointer alone would end. It has to match the literal: too small cuts the header, too large
// reads past it.
std::string bytes(const char* text, std::size_t n) {
    return std::string(text, n);
}

// image_content_of gets the head of a file and no path, so an extension cannot sway the answer.
TEST(ImageContent, DecidedByTheFirstBytesAlone) {
    struct Case {
        const char* name;
        std::string head;
        ImageContent expected;
    };
    // Files with an ftyp box are told apart by the four letters after it: heic, mif1 and avif give
    // Heif, "crx " gives Cr3, while isom, mp42 and "qt  " are video and give None. The literals
    // are split after \x18 because a hex escape would swallow the f of ftyp as another digit.
    const Case cases[] = {
        {"jpeg", bytes("\xFF\xD8\xFF\xE1\x00\x10", 6), ImageContent::Jpeg},
        {"tiff_le", bytes("II*\0\x08\0\0\0", 8), ImageContent::Tiff},
        {"tiff_be", bytes("MM\0*\0\0\0\x08", 8), ImageContent::Tiff},
        {"orf", bytes("IIRO\x08\0\0\0", 8), ImageContent::Tiff},
        {"rw2", bytes("IIU\0\x18\0\0\0", 8), ImageContent::Tiff},
        {"png", bytes("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16), ImageContent::Png},
        {"raf", "FUJIFILMCCD-RAW 0201", ImageContent::Raf},
        {"heic",
         bytes("\0\0\0\x18"
               "ftypheic\0\0\0\0",
               16),
         ImageContent::Heif},
        {"mif1",
         bytes("\0\0\0\x18"
               "ftypmif1\0\0\0\0",
               16),
         ImageContent::Heif},
        {"avif",
         bytes("\0\0\0\x18"
               "ftypavif\0\0\0\0",
               16),
         ImageContent::Heif},
        {"cr3",
         bytes("\0\0\0\x18"
               "ftypcrx \0\0\0\x01",
               16),
         ImageContent::Cr3},
        {"mp4",
         bytes("\0\0\0\x18"
               "ftypisom\0\0\x02\0",
               16),
         ImageContent::None},
        {"mp4_mp42",
         bytes("\0\0\0\x18"
               "ftypmp42\0\0\0\0",
               16),
         ImageContent::None},
        {"mov",
         bytes("\0\0\0\x14"
               "ftypqt  \0\0\0\0",
               16),
         ImageContent::None},
        {"mov_without_ftyp",
         bytes("\0\0\0\x08"
               "wide\0\0\0\0mdat",
               16),
         ImageContent::None},
        {"avi",
         bytes("RIFF\x24\0\0\0"
               "AVI LIST",
               16),
         ImageContent::None},
        {"webp",
         bytes("RIFF\x24\0\0\0"
               "WEBPVP8 ",
               16),
         ImageContent::None},
        {"mkv", bytes("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01", 9), ImageContent::None},
        {"mpeg_ts", bytes("\x47\x40\x00\x10\x00\x00\xB0\x0D", 8), ImageContent::None},
        {"text", "this is not a photo", ImageContent::None},
        {"short_jpeg", bytes("\xFF\xD8", 2), ImageContent::None},
        {"empty", "", ImageContent::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(image_content_of(c.head), c.expected) << c.name;
    }
}

// Requests and answers are single lines of text, so a path must lose its line breaks on the way
// out and regain them on arrival.
TEST(GpsProbeProtocol, RequestsAndAnswersRoundTrip) {
    // The path "\\n literal" holds a backslash and an n, not a line break. It comes back unchanged
    // only if the backslash is escaped too.
    for (const std::string path :
         {"/card/IMG_0001.JPG", "C:\\DCIM\\a.jpg", "line\nbreak\r.jpg", "\\n literal", ""}) {
        const std::string line = escape_request(path);
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << path;
        EXPECT_EQ(unescape_request(line), path);
    }
    // A backslash with nothing after it and an escape that is not known are refused as a whole,
    // not passed through as plain text.
    EXPECT_EQ(unescape_request("ends with \\"), std::nullopt);
    EXPECT_EQ(unescape_request("\\t"), std::nullopt);

    // The values stress the number format: nine decimals, zero, and exponents of 300 and -300.
    // Being far outside the globe does not matter here, as parse_answer does not check the range.
    for (const GpsCoordinates& gps :
         {GpsCoordinates{48.858194, 2.2945}, GpsCoordinates{-0.1, -179.999999999},
          GpsCoordinates{0.0, 0.0}, GpsCoordinates{1e300, -1e-300}}) {
        const auto back = parse_answer(answer_line(gps));
        ASSERT_TRUE(back && back->has_position()) << answer_line(gps);
        // Compared exactly, without a tolerance: the text must carry enough digits to restore the
        // same double.
        EXPECT_EQ(*back->latitude, *gps.latitude);
        EXPECT_EQ(*back->longitude, *gps.longitude);
    }
    EXPECT_EQ(answer_line({}), "NONE");
    // Two kinds of empty result are kept apart: NONE is a valid answer without a position, whereas
    // a malformed line gives nullopt.
    EXPECT_FALSE(parse_answer("NONE")->has_position());
    // One number too few, one too many, a word for a number, lower case and a trailing space are
    // all malformed; the parser does not make do with the part it understands.
    for (const char* bad : {"", "GPS", "GPS 1", "GPS 1 x", "GPS 1 2 3", "gps 1 2", "NONE "}) {
        EXPECT_EQ(parse_answer(bad), std::nullopt) << bad;
    }
}

// Files of every kind the job meets, written by the test: six carry a position, three of
// them (one per reader path) under names in Czech, Hebrew and Japanese.
std::vector<fs::path> mixed_files(const TempDir& tmp) {
    const std::string tiff = tiff_block(kParis);
    // Windows takes no line break in a name.
    const char* odd =
        platform::host_os() == platform::Os::windows ? "semi;colon 'quote'.jpg" : "line\nbreak.jpg";
    std::vector<fs::path> files;
    // The order matters: the loop below gives the first four names a position by index, and
    // files[4] gets tags without GPS. A new name has to go in with both uses in mind.
    for (const char* name :
         {"paris.jpg", "Jürgen 日本 Žďár.JPG", odd, "תמונה; 'שלום'.jpg", "plain.jpg"}) {
        files.push_back(tmp / platform::path_from_utf8(name));
    }
    for (std::size_t i = 0; i < 4; ++i) {
        make_jpeg(files[i], kParis);
    }
    make_jpeg(files[4], {{"Exif.Image.Make", "Test"}});
    // The HEIF file and the DNG share the TIFF block with the position. The other three have none,
    // two of them under a .jpg name that their content belies.
    const std::pair<const char*, std::string> others[] = {
        {"Příliš žluťoučký kůň.heic", heif_file(tiff, true)},
        {"写真 東京.dng", tiff},
        {"video.mp4", bytes("\0\0\0\x18"
                            "ftypisom\0\0\x02\0isomiso2\0\0\0\x08mdat",
                            32)},
        {"matroska.JPG", bytes("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01", 9)},
        {"notes.jpg", "this is a text file\n"},
    };
    for (const auto& [name, content] : others) {
        files.push_back(tmp / platform::path_from_utf8(name));
        write_file(files.back(), content, 0);
    }
    // Never created, so the list also holds a path that cannot be opened.
    files.push_back(tmp / "missing.jpg");
    return files;
}

TEST(GpsProbe, AnswersAsTheInProcessReaderQuietly) {
    TempDir tmp;
    const std::vector<fs::path> files = mixed_files(tmp);
    // Starts before the probe exists, so messages from starting the child would be caught as well.
    log::Capture cap;
    GpsProbe probe;
    int found = 0;
    for (const fs::path& f : files) {
        SCOPED_TRACE(f.filename().string());
        // The in-process reader sets the standard, so this loop needs no list of which file should
        // have a position.
        const GpsCoordinates in_process = extract_gps_coordinates(f);
        const GpsCoordinates contained = probe.read(f);
        ASSERT_EQ(contained.has_position(), in_process.has_position());
        if (contained.has_position()) {
            found += 1;
            // Exact, since the coordinates travel as text between the programs and must lose
            // nothing there.
            EXPECT_EQ(*contained.latitude, *in_process.latitude);
            EXPECT_EQ(*contained.longitude, *in_process.longitude);
            // The expected value is rounded to six decimals. The true one is 48.8581944, off by
            // 4.4e-7, which is just inside the tolerance.
            EXPECT_NEAR(*contained.latitude, 48.858194, 5e-7);
        }
    }
    // The four JPEGs with a position, the HEIF file and the DNG.
    EXPECT_EQ(found, 6);
    EXPECT_THAT(cap.messages(), ::testing::IsEmpty());
}

// Runs the probe against a substitute child program whose behaviour is picked by a word in the
// file it is given, so failures can be produced at will. gtest builds a new fixture for each test,
// hence a new directory too.
class StandIn : public ::testing::Test {
  protected:
    // The content is the opening bytes of a JPEG followed by the word that steers the child; the
    // file's name plays no part in it.
    fs::path file(const std::string& name, const std::string& word) {
        const fs::path p = tmp_ / name;
        write_file(p, "\xFF\xD8\xFF" + word, 0);
        return p;
    }
    // Replaces the program and the deadline and leaves the other options at their defaults, for
    // tests to change on the result.
    GpsProbeOptions options(std::chrono::milliseconds deadline) {
        GpsProbeOptions o;
        o.program = platform::sibling_program("probe_stand_in");
        o.file_deadline = deadline;
        return o;
    }
    // Keeps the order of logging and drops other levels, so the tests can compare the whole list
    // without minding debug or info messages.
    static std::vector<std::string> warnings(const log::Capture& cap) {
        std::vector<std::string> out;
        for (const auto& r : cap.records()) {
            if (r.level == log::Level::Warning) {
                out.push_back(r.message);
            }
        }
        return out;
    }
    TempDir tmp_;
};

TEST_F(StandIn, AChildThatCrashesOrStallsCostsOneFileAndOneWarning) {
    struct Step {
        const char* word;
        bool position;
        const char* warning;  // the reason in the file's warning, or none
    };
    // A good file follows each bad one, which shows that the failure did not spoil the next read.
    // The last good file does this for spin.
    const Step steps[] = {
        {"good", true, nullptr}, {"crash", false, "the metadata reader ended ("},
        {"good", true, nullptr}, {"sleep", false, "no answer within 1.5 s"},
        {"good", true, nullptr}, {"garbage", false, "the metadata reader gave no answer"},
        {"good", true, nullptr}, {"spin", false, "no answer within 1.5 s"},
        {"good", true, nullptr},
    };
    log::Capture cap;
    // The deadline appears again in the expected text as "1.5 s", so the two change together. Two
    // steps run into it, which makes the test take at least three seconds.
    GpsProbe probe(options(1500ms));
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        const fs::path f = file("IMG_" + std::to_string(i) + ".JPG", s.word);
        const GpsCoordinates gps = probe.read(f);
        EXPECT_EQ(gps.has_position(), s.position) << s.word;
        if (s.warning != nullptr) {
            expected.push_back("Failed to read GPS position of " + platform::path_to_utf8(f) +
                               ": " + s.warning);
        }
    }
    const std::vector<std::string> got = warnings(cap);
    // Equal counts also prove that the good files gave no warning. As an ASSERT it keeps the
    // indexing below in range.
    ASSERT_EQ(got.size(), expected.size()) << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
        // A prefix is enough because the text after the bracket tells how the child ended, which
        // differs between platforms.
        EXPECT_THAT(got[i], ::testing::StartsWith(expected[i]));
    }
}

TEST_F(StandIn, LimitsEndARunawayChildBeforeItsDeadline) {
    // Skips both cases, the spinning one included, where the build has no memory limit.
    if (!platform::child_memory_limited()) {
        GTEST_SKIP() << "this build cannot limit a child's memory";
    }
    struct Case {
        const char* word;
        platform::ChildLimits limits;
    };
    // Each case sets one limit and leaves the other at zero: 256 << 20 is 268435456 bytes for the
    // hog, and 1 is the second limit for the spinner.
    const Case cases[] = {
        {"hog", {std::uint64_t{256} << 20, 0}},
        {"spin", {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        log::Capture cap;
        // An hour puts the deadline out of reach, so that if the read returns soon, a limit ended
        // the child.
        GpsProbeOptions o = options(std::chrono::hours(1));
        o.limits = c.limits;
        GpsProbe probe(o);
        EXPECT_FALSE(probe.read(file(std::string(c.word) + ".jpg", c.word)).has_position());
        // Read under the same limits, which must therefore leave room for an ordinary file.
        EXPECT_TRUE(probe.read(file("after.jpg", "good")).has_position());
        // Exactly one warning, and it says the child ended; running into the deadline would have
        // read "no answer within".
        EXPECT_THAT(warnings(cap),
                    ::testing::ElementsAre(HasSubstr(": the metadata reader ended (")));
    }
}

TEST_F(StandIn, BatchesOfFilesGoToFreshChildren) {
    GpsProbeOptions o = options(10s);
    // Seven files in batches of two make 2, 2, 2 and 1, so the reads cross from one batch to the
    // next three times without losing a position.
    o.batch_files = 2;
    GpsProbe probe(o);
    for (int i = 0; i < 7; ++i) {
        EXPECT_TRUE(probe.read(file("b" + std::to_string(i) + ".jpg", "good")).has_position());
    }
}

TEST_F(StandIn, MissingProgramWarnsOnceAndReadsNothing) {
    log::Capture cap;
    GpsProbeOptions o;
    // The files hold "good", so the missing program is the one reason for reading nothing.
    o.program = tmp_ / "no-such-probe";
    GpsProbe probe(o);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(probe.read(file("m" + std::to_string(i) + ".jpg", "good")).has_position());
    }
    // Three reads but one warning: the failure to start is reported for the run, not per file.
    EXPECT_THAT(warnings(cap),
                ::testing::ElementsAre(::testing::StartsWith(
                    "GPS positions are not read: the metadata reader cannot be started: ")));
}

TEST_F(StandIn, StopEndsAReadInHandWithoutAWarning) {
    log::Capture cap;
    // Declared before the probe, which is given its address, so it is destroyed after it.
    std::atomic<bool> stop{false};
    GpsProbe probe(options(std::chrono::hours(1)), &stop);
    const fs::path f = file("stalls.jpg", "sleep");
    // Sets the flag while the main thread is blocked in read. With a deadline of an hour, a read
    // that ignored the flag would hang the test.
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop = true;
    });
    EXPECT_FALSE(probe.read(f).has_position());
    stopper.join();
    // The flag stays set, so a file that would read well gives nothing either.
    EXPECT_FALSE(probe.read(file("later.jpg", "good")).has_position());
    EXPECT_THAT(warnings(cap), ::testing::IsEmpty());
}

TEST_F(StandIn, CounterCountsThePositionsOfTheFilesAdded) {
    log::Capture cap;
    GpsCounter counter(options(10s));
    for (const char* word : {"good", "crash", "good", "good"}) {
        // The number keeps the three good files from sharing one name.
        counter.add(file(std::string(word) + std::to_string(std::rand()) + ".jpg", word));
    }
    write_file(tmp_ / "clip.mov",
               bytes("\0\0\0\x14"
                     "ftypqt  \0\0\0\0",
                     16),
               0);
    // A QuickTime header, which image_content_of classes as None: it adds neither to the count nor
    // to the warnings.
    counter.add(tmp_ / "clip.mov");
    // Five files were added; the crash and the video bring no position, and the crash accounts for
    // the single warning.
    EXPECT_EQ(counter.finish(), 3);
    EXPECT_EQ(warnings(cap).size(), 1u);
}

}  // namespace
}  // namespace vostrel::engine
