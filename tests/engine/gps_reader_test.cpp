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

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string be32(std::uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string be16(std::uint16_t v) {
    return {char(v >> 8), char(v)};
}
std::string box(const std::string& type, const std::string& body) {
    return be32(static_cast<std::uint32_t>(8 + body.size())) + type + body;
}

// The TIFF structure of a JPEG's Exif segment, as Exiv2 wrote it.
std::string tiff_block(const std::map<std::string, std::string>& tags) {
    TempDir tmp;
    make_jpeg(tmp / "t.jpg", tags);
    const std::string jpeg = read_all(tmp / "t.jpg");
    const std::size_t at = jpeg.find(std::string("Exif\0\0", 6));
    const std::size_t length =
        (static_cast<unsigned char>(jpeg[at - 2]) << 8) | static_cast<unsigned char>(jpeg[at - 1]);
    return jpeg.substr(at + 6, length - 8);
}

// A HEIF file whose Exif item lies in idat (in_idat) or in an mdat box after the meta box.
std::string heif_file(const std::string& tiff, bool in_idat) {
    const std::string item = be32(6) + std::string("Exif\0\0", 6) + tiff;
    const std::string ftyp = box("ftyp", std::string("heic") + be32(0) + "mif1heic");
    const std::string hdlr = box("hdlr", be32(0) + be32(0) + "pict" + std::string(12, '\0') + '\0');
    const std::string infe =
        box("infe", "\x02" + std::string(3, '\0') + be16(1) + be16(0) + "Exif" + '\0');
    const std::string iinf = box("iinf", be32(0) + be16(1) + infe);
    auto meta_with = [&](std::uint32_t offset) {
        // Version 1 (construction method present): 4-byte offsets and lengths, no base.
        const std::string iloc =
            box("iloc", "\x01" + std::string(3, '\0') + std::string("\x44\x00", 2) + be16(1) +
                            be16(1) + be16(in_idat ? 1 : 0) + be16(0) + be16(1) + be32(offset) +
                            be32(static_cast<std::uint32_t>(item.size())));
        return box("meta", be32(0) + hdlr + iinf + iloc + (in_idat ? box("idat", item) : ""));
    };
    if (in_idat) {
        return ftyp + meta_with(0);
    }
    const std::size_t meta_size = meta_with(0).size();
    return ftyp + meta_with(static_cast<std::uint32_t>(ftyp.size() + meta_size + 8)) +
           box("mdat", item);
}

TEST(GpsReader, ReadsTheExifItemOfHeifFilesFromIdatAndFromTheFile) {
    TempDir tmp;
    const std::string tiff = tiff_block(kParis);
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
    for (std::size_t cut = 0; cut < whole.size(); cut += 7) {
        write_file(tmp / "cut.heic", whole.substr(0, cut), 0);
        EXPECT_FALSE(extract_gps_coordinates(tmp / "cut.heic").has_position()) << cut;
    }
}

// An XMP packet declaring count namespaces of its own.
std::string xmp_packet(const std::string& tag, int count) {
    std::string ns, props;
    for (int i = 0; i < count; ++i) {
        const std::string prefix = "p" + tag + "n" + std::to_string(i);
        ns += " xmlns:" + prefix + "=\"http://example.com/" + tag + "/" + std::to_string(i) + "/\"";
        props += "<" + prefix + ":v>x</" + prefix + ":v>";
    }
    return "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\"" +
           ns + ">" + props + "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
}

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
        image->readMetadata();
        image->setXmpPacket(xmp_packet("t" + std::to_string(f), 40));
        image->writeXmpFromPacket(true);
        image->writeMetadata();
    }
    Exiv2::XmpProperties::unregisterNs();  // those that writing the files registered
    const std::size_t before = registered_namespaces();
    for (const auto& p : files) {
        SCOPED_TRACE(p.filename().string());
        const GpsCoordinates got = extract_gps_coordinates(p);
        ASSERT_TRUE(got.has_position());
        EXPECT_NEAR(*got.latitude, 48.858194, 5e-7);
    }
    EXPECT_EQ(registered_namespaces(), before);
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
