// A card of good photos among damaged photos and videos, each mutated by the test from a small
// seed and named with photo and video extensions alike, through the real job: every file is
// copied and verified, every good photo published and counted, and the job's memory bounded.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "copy_job_test_util.h"
#include "engine/copy_job.h"
#include "engine/settings_manager.h"
#include "photo_fixtures.h"
#include "platform/child_process.h"
#include "platform/log.h"
#include "tests/support/log_matchers.h"
#include "tests/support/process.h"

namespace vostrel::engine {
namespace {

namespace fs = std::filesystem;
using test_support::HasSubstr;
using test_util::kT;
using test_util::TempDir;
using test_util::write_file;
using namespace photo_fixtures;

// Degrees, minutes and seconds as fractions: 48, 51 and 295/10 = 29.5 give 48 + 51/60 + 29.5/3600
// = 48.8582 north, and 2, 17 and 40.2 give 2.2945 east, the point that quicktime_seed() writes as
// text.
const std::map<std::string, std::string> kParis = {
    {"Exif.Image.Make", "Test"},
    {"Exif.GPSInfo.GPSLatitudeRef", "N"},
    {"Exif.GPSInfo.GPSLatitude", "48/1 51/1 295/10"},
    {"Exif.GPSInfo.GPSLongitudeRef", "E"},
    {"Exif.GPSInfo.GPSLongitude", "2/1 17/1 402/10"},
};

// Lowest byte first, as RIFF wants its numbers: 16 becomes 10 00 00 00. The braces build a string
// of exactly four bytes, so zero bytes are kept.
std::string le32(std::uint32_t v) {
    return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}
// The size counts the body alone, without the id and the size field. RIFF pads odd bodies and
// nothing is padded here, so bodies must have an even length, as those of avi_seed() do.
std::string chunk(const std::string& id, const std::string& body) {
    return id + le32(static_cast<std::uint32_t>(body.size())) + body;
}
std::string riff_list(const std::string& type, const std::string& body) {
    return chunk("LIST", type + body);
}
// An EBML element with a one-byte size (bodies under 127 bytes) or an eight-byte one.
std::string ebml(const std::string& id, const std::string& body) {
    // One byte with its top bit set holds the length in the other seven: the 8 bytes of "matroska"
    // get 0x88. At 127 all bits would be set, which EBML reads as an unknown size, hence the
    // limit.
    if (body.size() < 127) {
        return id + char(0x80 | body.size()) + body;
    }
    // A leading 0x01 announces seven more bytes of length, which the loop adds highest byte first.
    std::string size = "\x01";
    for (int i = 6; i >= 0; --i) {
        size += char(body.size() >> (8 * i));
    }
    return id + size + body;
}

// Built from the inside out, because every size field needs its finished body. The headers have
// the lengths AVI gives them: 4 + 52 = 56 bytes for avih and strh, 40 for strf.
std::string avi_seed() {
    const std::string avih = chunk("avih", le32(33333) + std::string(52, '\x01'));
    const std::string strl = riff_list("strl", chunk("strh", "vids" + std::string(52, '\x02')) +
                                                   chunk("strf", std::string(40, '\x03')));
    // The index entry agrees with the movi list: 16 flags a key frame, 4 is the distance of the
    // 00dc chunk from the word movi, and the last 16 is that chunk's length.
    const std::string body = "AVI " + riff_list("hdrl", avih + strl) +
                             riff_list("movi", chunk("00dc", std::string(16, '\x04'))) +
                             chunk("idx1", "00dc" + le32(16) + le32(4) + le32(16));
    return chunk("RIFF", body);
}

// A header, then one segment with info, a single video track and a tag named GPS that carries the
// position as text. Numbers stand highest byte first, so 02 80 is a width of 640.
std::string mkv_seed() {
    const std::string header =
        ebml("\x1A\x45\xDF\xA3", ebml("\x42\x86", "\x01") + ebml("\x42\xF7", "\x01") +
                                     ebml("\x42\x82", "matroska") + ebml("\x42\x87", "\x04"));
    const std::string info =
        ebml("\x15\x49\xA9\x66", ebml("\x2A\xD7\xB1", "\x0F\x42\x40") + ebml("\x4D\x80", "test") +
                                     ebml("\x57\x41", "test"));
    const std::string video = ebml("\xE0", ebml("\xB0", "\x02\x80") + ebml("\xBA", "\x01\xE0"));
    const std::string track = ebml("\xAE", ebml("\xD7", "\x01") + ebml("\x83", "\x01") +
                                               ebml("\x86", "V_MPEG4/ISO/AVC") + video);
    const std::string tags =
        ebml("\x12\x54\xC3\x67",
             ebml("\x73\x73",
                  ebml("\x67\xC8", ebml("\x45\xA3", "GPS") + ebml("\x44\x87", "+48.85+002.29"))));
    return header + ebml("\x18\x53\x80\x67", info + ebml("\x16\x54\xAE\x6B", track) + tags);
}

// The brand changes nothing but the ftyp box, so the same movie is tried under both brands. In
// mvhd, 6000 units at 600 a second make ten seconds.
std::string quicktime_seed(const std::string& brand) {
    const std::string mvhd = box("mvhd", std::string(4, '\0') + std::string(8, '\0') + be32(600) +
                                             be32(6000) + std::string(80, '\x01'));
    const std::string tkhd = box("tkhd", std::string(4, '\x0F') + std::string(80, '\0'));
    const std::string hdlr = box("hdlr", std::string(8, '\0') + "vide" + std::string(13, '\0'));
    // The text is 18 characters long and the first be16 says so; another position may need another
    // count.
    const std::string gps = box("udta", box("\xA9xyz", be16(18) + be16(0) + "+48.8582+002.2945/"));
    const std::string moov =
        box("moov", mvhd + box("trak", tkhd + box("mdia", hdlr + box("minf", ""))) + gps);
    return box("ftyp", brand + be32(0) + brand) + moov + box("mdat", std::string(32, '\x05'));
}

// Seeds of every container the card may hold.
std::vector<std::string> seeds(const fs::path& scratch) {
    // read_all() below needs this file on disk. It lies in the scratch folder, outside the card,
    // and so is not among the counted files. A seed's place in the returned list becomes the
    // number after the M in the file names.
    make_jpeg(scratch / "seed.jpg", kParis);
    const std::string tiff = tiff_block(kParis);
    return {avi_seed(),
            mkv_seed(),
            quicktime_seed("qt  "),
            quicktime_seed("isom"),
            read_all(scratch / "seed.jpg"),
            tiff,
            heif_file(tiff, true),
            heif_file(tiff, false)};
}

// One mutant: bytes flipped, size fields made huge or zero, a cut, a repeated stretch.
std::string mutate(std::string s, std::mt19937& gen) {
    auto at = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(gen); };
    // One to five edits, each on the result of the one before, with i drawn anew for the current
    // length. An empty string ends the loop, since size() - 1 would wrap around.
    const int edits = 1 + static_cast<int>(at(4));
    for (int e = 0; e < edits && !s.empty(); ++e) {
        const std::size_t i = at(s.size() - 1);
        switch (at(4)) {
            case 0:
                s[i] = static_cast<char>(gen());
                break;
            case 1: {
                static const std::string fills[] = {"\xFF\xFF\xFF\xFF", "\x7F\xFF\xFF\xFF",
                                                    std::string(4, '\0'), "\x00\x00\x00\x01"};
                s.replace(i, std::min<std::size_t>(4, s.size() - i), fills[at(3)]);
                break;
            }
            case 2:
                // Keeps the first i bytes and at least one, so a cut at 0 leaves a single byte.
                s.resize(std::max<std::size_t>(i, 1));
                break;
            case 3:
                // Up to 64 bytes from i on are put in front of themselves: "abcd" with i = 1 and a
                // length of 2 becomes "abcbcd". substr() shortens a length that passes the end.
                s.insert(i, s.substr(i, at(64)));
                break;
            default:
                s[i] = static_cast<char>(s[i] ^ (1 << at(7)));
        }
    }
    return s;
}

// With twelve names and 24 files per seed, (s + m) % 12 gives every seed each extension twice, so
// contents also meet the names of other formats.
constexpr const char* kNames[] = {".JPG",  ".jpg", ".MKV", ".MOV", ".MP4", ".AVI",
                                  ".HEIC", ".TIF", ".DNG", ".CR2", ".NEF", ".mts"};
constexpr int kGoodPhotos = 20;
// Eight seeds of 24 files each and the 20 good photos make a card of 212 files.
constexpr int kMutantsPerSeed = 24;

// The card: kGoodPhotos photos with a position, then the mutants; returns the file count.
int make_card(const fs::path& card, const fs::path& scratch) {
    for (int i = 0; i < kGoodPhotos; ++i) {
        const fs::path p = card / "DCIM" / ("IMG_" + std::to_string(1000 + i) + ".JPG");
        fs::create_directories(p.parent_path());
        make_jpeg(p, kParis);
        test_util::set_times(p, kT, kT);
    }
    // The fixed seed draws the same mutants in each run with the same standard library, so a
    // failing file can be found again by its name.
    std::mt19937 gen(24);
    int n = kGoodPhotos;
    const std::vector<std::string> all = seeds(scratch);
    for (std::size_t s = 0; s < all.size(); ++s) {
        for (int m = 0; m < kMutantsPerSeed; ++m, ++n) {
            const std::string name = "M" + std::to_string(s) + "_" + std::to_string(m) +
                                     kNames[(s + m) % std::size(kNames)];
            // The first file of each seed is the seed itself, unchanged.
            write_file(card / "DCIM" / name, m == 0 ? all[s] : mutate(all[s], gen), kT);
        }
    }
    return n;
}

class DamagedCard : public ::testing::Test {
  protected:
    // UTC0 holds local time to UTC, so the day in a destination folder does not depend on the
    // machine's time zone.
    DamagedCard() : tz_("UTC0") {
        card_ = tmp_ / "card";
        dest_ = tmp_ / "dest";
        files_ = make_card(card_, tmp_.path());
    }
    // A file still being written carries the marker in its path, so the number of files alone does
    // not show that all are published.
    static bool any_temporary(const fs::path& dir) {
        for (const auto& f : test_support::relative_files_below(dir)) {
            if (f.find(std::string(kPartialMarker)) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    void configure(SettingsManager& s) {
        Json exts = s.get(keys::media_extensions);
        s.set(keys::media_extensions, exts);
        // Reports go beside dest_, since the tests compare the number of files below dest_ with
        // the number on the card.
        s.set("report_directory", (tmp_ / "reports").string());
        s.set("write_mhl", false);  // media hash lists have their own suite
    }

    // Declared first, so it is built before the other members and destroyed after them.
    TempDir tmp_;
    test_util::ScopedTimeZone tz_;
    fs::path card_, dest_;
    int files_ = 0;
};

TEST_F(DamagedCard, JobCopiesEveryFileAndCountsEveryGoodPhoto) {
    SettingsManager settings(tmp_ / "settings.json", "Linux", tmp_.path());
    configure(settings);
    log::Capture cap;
    const CopyJobReport r = copy_files(settings, card_.string(), "DAMAGED", dest_.string(), {});
    EXPECT_EQ(r.result.files_copied, files_);
    EXPECT_EQ(r.result.verification,
              std::to_string(files_) + "/" + std::to_string(files_) + " Files Verified (SHA256)");
    EXPECT_EQ(r.stats.files_failed, 0);
    // Only a lower bound, because the unchanged seeds and lightly damaged mutants may hold a
    // readable position too. The next line caps the count at the number of photos and raw files.
    EXPECT_GE(r.stats.gps_count, kGoodPhotos);
    EXPECT_LE(r.stats.gps_count, r.stats.count(MediaType::Photo) + r.stats.count(MediaType::Raw));
    // As many files as on the card: none overwrote another, and nothing extra was left behind.
    EXPECT_EQ(test_support::files_below(dest_).size(), static_cast<std::size_t>(files_));
    EXPECT_FALSE(any_temporary(dest_));
    for (int i = 0; i < kGoodPhotos; ++i) {
        EXPECT_TRUE(
            fs::exists(dest_ / "2024" / "3.7.2024" / ("IMG_" + std::to_string(1000 + i) + ".JPG")));
    }
}

TEST_F(DamagedCard, IngestToolFinishesTheCardInBoundedMemory) {
    const fs::path app = tmp_ / "app";
    fs::create_directories(app);
    fs::copy_file(VOSTREL_INGEST_EXE, app / "vostrel-ingest");
    fs::copy_file(platform::sibling_program("vostrel-probe"), app / "vostrel-probe");
    {
        SettingsManager settings(app / "settings.json", "Linux", tmp_.path());
        configure(settings);
    }
    const auto r = test_support::run(
        {(app / "vostrel-ingest").string(), card_.string(), "DAMAGED", dest_.string()},
        {.working_dir = tmp_.path()});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, std::to_string(files_) + "\t" + std::to_string(files_) + "/" +
                                 std::to_string(files_) + " Files Verified (SHA256)\n");
    EXPECT_EQ(test_support::files_below(dest_).size(), static_cast<std::size_t>(files_));
    EXPECT_FALSE(any_temporary(dest_));
    struct rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    // ru_maxrss is the peak of the largest single child waited for, not a sum, and Linux gives it
    // in KiB, so the limit is 512 MiB. Children that earlier tests in this process waited for
    // count as well.
    EXPECT_LT(usage.ru_maxrss, 512 * 1024) << "KiB at most, over the tool and its children";
}

TEST_F(DamagedCard, MissingReaderLeavesTheJobWhole) {
    SettingsManager settings(tmp_ / "settings.json", "Linux", tmp_.path());
    configure(settings);
    CopyJobOptions options;
    // Nothing exists at this path, so the reader cannot start. The copies must not suffer from it,
    // and no position is counted.
    options.gps_probe.program = tmp_ / "no-such-probe";
    log::Capture cap;
    const CopyJobReport r =
        copy_files(settings, card_.string(), "DAMAGED", dest_.string(), options);
    EXPECT_EQ(r.result.files_copied, files_);
    EXPECT_EQ(r.stats.gps_count, 0);
    EXPECT_THAT(cap.messages(),
                test_support::HasOneLine(HasSubstr("GPS positions are not read: ")));
}

// Photos whose positions never come: each is published all the same, and a stop ends the
// job that waits for them.
TEST_F(DamagedCard, PhotosArePublishedWhileTheirPositionsAreRead) {
    SettingsManager settings(tmp_ / "settings.json", "Linux", tmp_.path());
    configure(settings);
    CopyJobOptions options;
    options.gps_probe.program = platform::sibling_program("probe_stand_in");
    // Long enough that no deadline ends the wait during the test; only the stop flag can.
    options.gps_probe.file_deadline = std::chrono::hours(1);
    std::atomic<bool> stop{false};
    options.stop = &stop;
    fs::remove_all(card_);
    for (int i = 0; i < 5; ++i) {
        write_file(card_ / ("STALL_" + std::to_string(i) + ".JPG"), "\xFF\xD8\xFFsleep", kT);
    }
    log::Capture cap;
    CopyJobReport r;
    // copy_files() returns only when the job is over, so it runs on its own thread while this one
    // watches the destination. The thread writes r, which may be read only after join().
    std::thread job(
        [&] { r = copy_files(settings, card_.string(), "SLOW", dest_.string(), options); });
    while (test_support::files_below(dest_).size() < 5 || any_temporary(dest_)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Set only after all five photos are published; an earlier stop could leave files uncopied and
    // r.stopped true.
    stop = true;
    job.join();
    EXPECT_EQ(r.result.files_copied, 5);
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(r.stats.gps_count, 0);
    EXPECT_THAT(cap.messages(), ::testing::Not(test_support::HasLine(HasSubstr("GPS"))));
}

// An interrupted ingest ends at once while the reader stalls on every photo (each would
// otherwise cost the whole answer deadline), and takes its reader with it.
TEST_F(DamagedCard, InterruptEndsTheToolWhateverTheReaderDoes) {
    const fs::path app = tmp_ / "app";
    fs::create_directories(app);
    fs::copy_file(VOSTREL_INGEST_EXE, app / "vostrel-ingest");
    fs::copy_file(platform::sibling_program("probe_stand_in"), app / "vostrel-probe");
    {
        SettingsManager settings(app / "settings.json", "Linux", tmp_.path());
        configure(settings);
    }
    fs::remove_all(card_);
    constexpr int kStalling = 30;
    for (int i = 0; i < kStalling; ++i) {
        write_file(card_ / ("STALL_" + std::to_string(i) + ".JPG"), "\xFF\xD8\xFFsleep", kT);
    }
    const int pid =
        test_support::start_background(app / "vostrel-ingest", tmp_.path(), tmp_ / "out.txt", {},
                                       {card_.string(), "SLOW", dest_.string()});
    ASSERT_GT(pid, 0);
    while (test_support::files_below(dest_).size() < kStalling || any_temporary(dest_)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGINT);
    int status = 0;
    // Far less than the stalls' deadlines together; a tool that waits for them is killed.
    for (int waited = 0; ::waitpid(pid, &status, WNOHANG) == 0; waited += 50) {
        // waitpid() with WNOHANG returns 0 while the tool runs, so each round is one pause of 50
        // ms and the limit is about a minute. The blocking waitpid() collects the killed process
        // before the test fails.
        if (waited > 60'000) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the tool did not end after the interrupt";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A process ended by the signal itself would not count as exited: the tool has to catch SIGINT
    // and return 0 on its own.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << test_support::read_file(tmp_ / "out.txt");
    EXPECT_EQ(test_support::files_below(dest_).size(), static_cast<std::size_t>(kStalling));
}

}  // namespace
}  // namespace vostrel::engine
