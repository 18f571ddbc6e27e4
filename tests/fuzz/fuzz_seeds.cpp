// Writes the fuzz targets' seed corpora: fuzz_seeds OUT makes OUT/settings, OUT/gps,
// OUT/gps_probe (the same files as gps) and OUT/report_text afresh.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/settings_manager.h"
#include "tests/engine/photo_fixtures.h"

namespace fs = std::filesystem;
using namespace vostrel::photo_fixtures;

namespace {

// Rebuilds the output folder from nothing and fills one subfolder per fuzz target. The settings
// seeds come from a real SettingsManager save and from handwritten JSON, the photo seeds from one
// shared set of Exif tags. The order matters: paris.jpg is read back to build the XMP variant, and
// gps is copied to gps_probe only once it is complete. Files are written in binary mode so that
// their bytes stay as given.
void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before anything is deleted, because argv[1] is not a usable path without an
    // argument.
    if (argc != 2) {
        return 64;
    }
    const fs::path out = argv[1];
    // Deletes the whole folder named on the command line, whatever it held.
    fs::remove_all(out);
    for (const char* folder : {"settings", "gps", "gps_probe", "report_text"}) {
        fs::create_directories(out / folder);
    }

    {
        // The manager saves into the top of the output folder; the text is copied to
        // settings/full.json and the original removed, so it does not stay beside the corpora.
        vostrel::engine::SettingsManager defaults(out / "settings.json", "Linux", "/home/u");
        defaults.set("target_drives", vostrel::engine::Json{{"SD_CARD01", {"Camera1", "B"}},
                                                            {"Caf\u00e9", "Single"}});
        defaults.set("drive_metadata",
                     vostrel::engine::Json{{"SD_CARD01",
                                            {{"last_synced", "2024-03-07 10:15:00"},
                                             {"files", 42},
                                             {"verification", "PASSED"}}}});
        write(out / "settings" / "full.json", read_all(defaults.path()));
        fs::remove(defaults.path());
    }
    write(out / "settings" / "small.json", R"({"theme": "light", "media_extensions": [".jpg"]})");
    write(out / "settings" / "nested.json", R"({"x": [[[{"a": [1, 2.5e3, null, true]}]]]})");
    // In a raw string the backslashes reach the file, so the parser meets real JSON escapes, among
    // them a surrogate pair.
    write(out / "settings" / "escapes.json", R"({"s": "\u00e9\ud83d\udcf7\"\\\n"})");

    // The latitude is 48 degrees, 3060000000/60000000 = 51 minutes and 29.5 seconds, about 48.8582
    // north; the longitude is 2 degrees 17 minutes 40.2 seconds, about -2.2945 because of the W.
    const std::map<std::string, std::string> paris = {
        {"Exif.Image.Make", "Test"},
        {"Exif.GPSInfo.GPSLatitudeRef", "N"},
        {"Exif.GPSInfo.GPSLatitude", "48/1 3060000000/60000000 295/10"},
        {"Exif.GPSInfo.GPSLongitudeRef", "W"},
        {"Exif.GPSInfo.GPSLongitude", "2/1 17/1 402/10"},
    };
    make_jpeg(out / "gps" / "paris.jpg", paris);
    const std::string jpeg = read_all(out / "gps" / "paris.jpg");
    // The zero byte is added as a character, since one inside the literal would end the string
    // early.
    const std::string xmp =
        std::string("http://ns.adobe.com/xap/1.0/") + '\0' + xmp_packet("seed", 3);
    // The new APP1 segment goes right after the two-byte start marker. Its length field counts its
    // own two bytes, hence the size plus 2.
    write(out / "gps" / "with_xmp.jpg", jpeg.substr(0, 2) + "\xFF\xE1" +
                                            be16(static_cast<std::uint16_t>(xmp.size() + 2)) + xmp +
                                            jpeg.substr(2));
    const std::string tiff = tiff_block(paris);
    write(out / "gps" / "idat.heic", heif_file(tiff, true));
    write(out / "gps" / "mdat.heic", heif_file(tiff, false));
    write(out / "gps" / "raw.tif", tiff);
    // The mvhd box is empty, so this seed has the outline of a movie but no position.
    write(out / "gps" / "movie.mov",
          box("ftyp", std::string("qt  ") + be32(0) + "qt  ") + box("moov", box("mvhd", "")));
    for (const auto& seed : fs::directory_iterator(out / "gps")) {
        fs::copy_file(seed.path(), out / "gps_probe" / seed.path().filename());
    }

    const std::vector<std::string> texts = {
        "SD_CARD01",
        "Caf\xc3\xa9 \xe2\x82\xac 100 \xe2\x80\x93 \xc5\x93",  // é, €, –, œ
        "\xf0\x9f\x93\xb7 camera",                             // no glyph
        "bad \xc3 utf-8 \xed\xa0\x80",                         // truncated, a surrogate
        "CON",
        "a<b>:c\"d/e\\f|g?h*",
        "\u0158e\u010dek\t50%",                                           // Czech, a tab, '%'
        "Card \xd7\xa9\xd7\x81\xd7\x9c\xd7\x95\xd7\x9d 12 \xe6\x97\xa5",  // Hebrew, a point, CJK
    };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The index keeps the names distinct, from text_0 to text_7.
        write(out / "report_text" / ("text_" + std::to_string(i)), texts[i]);
    }
    return 0;
}
