#include "engine/gps_reader.h"

#include <gtest/gtest.h>
#include <exiv2/exiv2.hpp>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "copy_job_test_util.h"
#include "platform/log.h"

namespace vostrel::engine {
namespace {

namespace fs = std::filesystem;
using vostrel::test_util::TempDir;
using vostrel::test_util::write_file;

// A blank JPEG carrying the given EXIF tags (key -> value as Exiv2 text).
void make_jpeg(const fs::path& path, const std::map<std::string, std::string>& tags) {
    auto image = Exiv2::ImageFactory::create(Exiv2::ImageType::jpeg, path.string());
    Exiv2::ExifData exif;
    for (const auto& [k, v] : tags) {
        exif[k] = v;
    }
    image->setExifData(exif);
    image->writeMetadata();
}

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
    std::optional<std::pair<double, double>> expected;
};

std::map<std::string, std::string> with(std::map<std::string, std::string> base,
                                        const std::map<std::string, std::string>& changes) {
    for (const auto& [k, v] : changes) {
        base[k] = v;
    }
    return base;
}

std::map<std::string, std::string> without(std::map<std::string, std::string> base,
                                           const std::string& key) {
    base.erase(key);
    return base;
}

TEST(GpsReader, ReadsPositionsFromJpegs) {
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
    };
    TempDir tmp;
    for (const GpsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = tmp / (std::string(c.name) + ".jpg");
        make_jpeg(p, c.tags);
        log::Capture cap;
        ::testing::internal::CaptureStderr();
        const GpsCoordinates got = extract_gps_coordinates(p);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(cap.messages().empty());
        EXPECT_EQ(err, "");
        if (!c.expected) {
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
    std::string truncated(
        "\xff\xd8\xff\xe1\x00\x40"
        "Exif\x00\x00"
        "II*\x00",
        16);
    write_file(tmp / "broken.jpg", truncated, 0);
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
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const auto g = extract_gps_coordinates(tmp / "a.jpg");
                const auto none = extract_gps_coordinates(tmp / "missing.jpg");
                ok[t] += g.has_position() && !none.latitude ? 1 : 0;
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (int v : ok) {
        EXPECT_EQ(v, 50);
    }
}

TEST(GpsReader, DecimalFromDms) {
    struct Case {
        std::vector<DmsValue> dms;
        std::string ref;
        std::optional<double> expected;
    };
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
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_NEAR(*got, *c.expected, 1e-9);
        }
    }
}

}  // namespace
}  // namespace vostrel::engine
