/*
 * Writes small photos and broken files to a temporary directory, has extract_gps_coordinates read
 * them in the test's own process and compares the coordinates with known ones. A file without a
 * usable position must give neither coordinate, and two of the tests also require silence in the
 * log and on stderr. Exiv2's table of XMP namespaces is shared by the whole process, so one test
 * measures it before and after reading. The arithmetic from degrees, minutes and seconds is tested
 * apart from files, through get_decimal_from_dms.
 */
#include "engine/gps_reader.h"

#include <gtest/gtest.h>
#include <exiv2/exiv2.hpp>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "copy_job_test_util.h"
#include "photo_fixtures.h"
#include "platform/log.h"

namespace vostrel::engine {
namespace {

namespace fs = std::filesystem;
using vostrel::test_util::TempDir;
using vostrel::test_util::write_file;
using namespace vostrel::photo_fixtures;

// The full set of tags that the cases below alter one at a time or in pairs. The longitude is 2 +
// 17/60 + 40.2/3600 = 2.2945.
const std::map<std::string, std::string> kParis = {
    {"Exif.Image.Make", "Test"},
    {"Exif.GPSInfo.GPSLatitudeRef", "N"},
    {"Exif.GPSInfo.GPSLatitude", "48/1 51/1 295/10"},
    {"Exif.GPSInfo.GPSLongitudeRef", "E"},
    {"Exif.GPSInfo.GPSLongitude", "2/1 17/1 402/10"},
};

struct GpsCase {
    const char* name;
    std::map<std::string, std::string> tags;
    // Empty when the file must give neither latitude nor longitude.
    std::optional<std::pair<double, double>> expected;
};

// Takes the base by value, so kParis itself stays as it is. Keys already there are overwritten and
// new ones are added.
std::map<std::string, std::string> with(std::map<std::string, std::string> base,
                                        const std::map<std::string, std::string>& changes) {
    for (const auto& [k, v] : changes) {
        base[k] = v;
    }
    return base;
}

// Erasing a key that is not there does nothing, so a misspelt key would return the full set.
std::map<std::string, std::string> without(std::map<std::string, std::string> base,
                                           const std::string& key) {
    base.erase(key);
    return base;
}

TEST(GpsReader, ReadsPositionsFromJpegs) {
    // South and west turn the sign. Zeros are a real position, not a missing one, while the loss
    // of a single reference or value costs both coordinates. In the last case 3060000000/60000000
    // is 51 minutes, giving 48 + 51/60 = 48.85.
    const GpsCase cases[] = {
        {"north_east", kParis, std::pair{48.858194, 2.2945}},
        {"south_west",
         with(kParis,
              {{"Exif.GPSInfo.GPSLatitudeRef", "S"}, {"Exif.GPSInfo.GPSLongitudeRef", "W"}}),
         std::pair{-48.858194, -2.2945}},
        {"zeros",
         with(kParis, {{"Exif.GPSInfo.GPSLatitude", "0/1 0/1 0/1"},
                       {"Exif.GPSInfo.GPSLongitude", "0/1 0/1 0/1"}}),
         std::pair{0.0, 0.0}},
        {"no_longitude_ref", without(kParis, "Exif.GPSInfo.GPSLongitudeRef"), std::nullopt},
        {"no_latitude", without(kParis, "Exif.GPSInfo.GPSLatitude"), std::nullopt},
        {"no_gps_block", {{"Exif.Image.Make", "Test"}, {"Exif.Image.Model", "Cam"}}, std::nullopt},
        {"no_exif", {}, std::nullopt},
        // Minutes as 3060000000/60000000: above 2^31, an unsigned rational all the same.
        {"unsigned_above_2_31",
         with(kParis, {{"Exif.GPSInfo.GPSLatitude", "48/1 3060000000/60000000 0/1"}}),
         std::pair{48.85, 2.2945}},
    };
    TempDir tmp;
    for (const GpsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = tmp / (std::string(c.name) + ".jpg");
        make_jpeg(p, c.tags);
        // Set up after the JPEG is made, so that messages from writing it do not count against the
        // reader.
        log::Capture cap;
        ::testing::internal::CaptureStderr();
        const GpsCoordinates got = extract_gps_coordinates(p);
        // Ends the capture, which has to happen before the next round: gtest allows one stderr
        // capture at a time.
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(cap.messages().empty());
        EXPECT_EQ(err, "");
        if (!c.expected) {
            // Both members are checked, because has_position alone would not show a latitude left
            // behind without its longitude.
            EXPECT_FALSE(got.latitude.has_value());
            EXPECT_FALSE(got.longitude.has_value());
            continue;
        }
        ASSERT_TRUE(got.has_position());
        EXPECT_NEAR(*got.latitude, c.expected->first, 5e-7);
        EXPECT_NEAR(*got.longitude, c.expected->second, 5e-7);
    }
}

TEST(GpsReader, FilesWithoutAReadableBlockGiveNoPositionQuietly) {
    TempDir tmp;
    // The opening of an MP4: an ftyp box and an empty mdat.
    const std::string mp4(
        "\x00\x00\x00\x18"
        "ftypisom\x00\x00\x02\x00isomiso2"
        "\x00\x00\x00\x08mdat",
        32);
    write_file(tmp / "MVI_0001.MP4", mp4, 0);
    write_file(tmp / "notes.jpg", "this is a text file, not a photo\n", 0);
    // The segment claims 0x40 = 64 bytes, counting its own length field, but 12 are there. The
    // TIFF header inside breaks off after four of its eight bytes.
    std::string truncated(
        "\xff\xd8\xff\xe1\x00\x40"
        "Exif\x00\x00"
        "II*\x00",
        16);
    write_file(tmp / "broken.jpg", truncated, 0);
    // The last two paths fail before any parsing: one does not exist and the other is a directory.
    const fs::path paths[] = {tmp / "MVI_0001.MP4", tmp / "notes.jpg", tmp / "broken.jpg",
                              tmp / "missing.jpg", tmp.path()};
    for (const auto& p : paths) {
        SCOPED_TRACE(p.string());
        log::Capture cap;
        ::testing::internal::CaptureStderr();
        const GpsCoordinates got = extract_gps_coordinates(p);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(got.latitude.has_value());
        EXPECT_FALSE(got.longitude.has_value());
        EXPECT_TRUE(cap.messages().empty());
    }
}

TEST(GpsReader, SafeFromManyThreads) {
    TempDir tmp;
    make_jpeg(tmp / "a.jpg", kParis);
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock.
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t) {
        // The thread number is copied because the loop variable moves on; the rest is shared by
        // reference and outlives the threads.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const auto g = extract_gps_coordinates(tmp / "a.jpg");
                const auto none = extract_gps_coordinates(tmp / "missing.jpg");
                // Counts a round when the good file gave a position and the missing one did not,
                // so success and failure paths mix across threads.
                ok[t] += g.has_position() && !none.latitude ? 1 : 0;
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // Checked after the joins, on the main thread. Anything below 50 means that a round went wrong
    // in that thread.
    for (int v : ok) {
        EXPECT_EQ(v, 50);
    }
}

TEST(GpsReader, ReadsTheExifItemOfHeifFilesFromIdatAndFromTheFile) {
    TempDir tmp;
    const std::string tiff = tiff_block(kParis);
    // The same TIFF block is stored in the idat box or in the file's mdat, two places that the
    // reader has to locate differently.
    for (bool in_idat : {true, false}) {
        SCOPED_TRACE(in_idat ? "idat" : "mdat");
        const fs::path p = tmp / (in_idat ? "idat.heic" : "mdat.heic");
        write_file(p, heif_file(tiff, in_idat), 0);
        const GpsCoordinates got = extract_gps_coordinates(p);
        ASSERT_TRUE(got.has_position());
        EXPECT_NEAR(*got.latitude, 48.858194, 5e-7);
        EXPECT_NEAR(*got.longitude, 2.2945, 5e-7);
    }
    // Cut anywhere, the file gives no position and no fault.
    const std::string whole = heif_file(tiff, true);
    // Starts with an empty file and goes up in steps of 7, always short of the full length. Even
    // the last cut, at most 7 bytes from the end, must give no position.
    for (std::size_t cut = 0; cut < whole.size(); cut += 7) {
        write_file(tmp / "cut.heic", whole.substr(0, cut), 0);
        EXPECT_FALSE(extract_gps_coordinates(tmp / "cut.heic").has_position()) << cut;
    }
}

// Reads the size under Exiv2's own lock, as the table is global and other code may change it. The
// count is copied before the lock is released.
std::size_t registered_namespaces() {
    Exiv2::XmpProperties::rwLock_.rdlock();
    const std::size_t n = Exiv2::XmpProperties::nsRegistry_.size();
    Exiv2::XmpProperties::rwLock_.unlock();
    return n;
}

TEST(GpsReader, XmpNamespacesOfTheFilesDoNotStayInTheProcess) {
    TempDir tmp;
    make_jpeg(tmp / "plain.jpg", kParis);
    const std::string plain = read_all(tmp / "plain.jpg");
    std::vector<fs::path> files;
    for (int f = 0; f < 20; ++f) {
        // A JPEG: its XMP segment right after the start of image.
        const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/") + '\0' +
                                xmp_packet("j" + std::to_string(f), 40);
        // The new segment goes between the two start bytes and the rest, so the Exif block with
        // the position survives. Its length field counts its own two bytes and has 16 bits, which
        // limits the XMP data to 65533 bytes.
        const std::string jpeg = plain.substr(0, 2) + "\xFF\xE1" +
                                 be16(static_cast<std::uint16_t>(xmp.size() + 2)) + xmp +
                                 plain.substr(2);
        files.push_back(tmp / ("crafted_" + std::to_string(f) + ".jpg"));
        write_file(files.back(), jpeg, 0);
    }
    for (int f = 0; f < 5; ++f) {
        // A TIFF (read through Exiv2 whole): the packet in its XMP tag.
        files.push_back(tmp / ("crafted_" + std::to_string(f) + ".tif"));
        write_file(files.back(), tiff_block(kParis), 0);
        auto image = Exiv2::ImageFactory::open(files.back().string());
        // Loads the GPS tags first, since writeMetadata writes back what the image object holds.
        image->readMetadata();
        image->setXmpPacket(xmp_packet("t" + std::to_string(f), 40));
        // Makes Exiv2 write the packet as given instead of building a new one from its parsed
        // properties.
        image->writeXmpFromPacket(true);
        image->writeMetadata();
    }
    Exiv2::XmpProperties::unregisterNs();  // those that writing the files registered
    // Taken after the cleanup, so names left by making the files cannot hide those that reading
    // adds.
    const std::size_t before = registered_namespaces();
    for (const auto& p : files) {
        SCOPED_TRACE(p.filename().string());
        const GpsCoordinates got = extract_gps_coordinates(p);
        // Proves that the file was really read; one turned away early would leave the table
        // unchanged and show nothing.
        ASSERT_TRUE(got.has_position());
        EXPECT_NEAR(*got.latitude, 48.858194, 5e-7);
    }
    EXPECT_EQ(registered_namespaces(), before);
}

// Covers the conversion alone, with values given as integers, doubles, fractions and text.
TEST(GpsReader, DecimalFromDms) {
    struct Case {
        std::vector<DmsValue> dms;
        std::string ref;
        std::optional<double> expected;
    };
    // Capital S and W negate; small letters do not. Text may have spaces around it, so "10" and "
    // 30 " give 10 + 30/60 = 10.5. Degrees over 90 pass unchecked, fewer than three values or a
    // word give nothing, and a fourth value is ignored.
    const Case cases[] = {
        {{48LL, 51LL, 29.5}, "N", 48.858194444444445},
        {{Rational{48, 1}, Rational{51, 1}, Rational{295, 10}}, "S", -48.858194444444445},
        {{2LL, 17LL, 40.2}, "W", -2.2945},
        {{2LL, 17LL, 40.2}, "w", 2.2945},
        {{2LL, 17LL, 40.2}, "s", 2.2945},
        {{std::string("10"), std::string(" 30 "), 0LL}, "E", 10.5},
        {{95LL, 0LL, 0LL}, "N", 95.0},
        {{std::string("ten"), 0LL, 0LL}, "N", std::nullopt},
        {{1LL, 2LL}, "N", std::nullopt},
        {{1LL, 30LL, 0LL, 99LL}, "N", 1.5},
    };
    for (const Case& c : cases) {
        const auto got = get_decimal_from_dms(c.dms, c.ref);
        // Stops the test on a mismatch, so the expected value read below is sure to exist.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_NEAR(*got, *c.expected, 1e-9);
        }
    }
}

}  // namespace
}  // namespace vostrel::engine
