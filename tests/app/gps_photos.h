// Photos with a GPS block written by Exiv2, for the Atlas tests.
#pragma once

#include <exiv2/exiv2.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

namespace vostrel::test_util {

namespace fs = std::filesystem;

// A photo of the given type carrying a GPS block (degrees as Exiv2 rationals), or none.
inline void make_photo(const fs::path& path, int type,
                       std::optional<std::pair<std::string, std::string>> lat_lon) {
    fs::create_directories(path.parent_path());
    auto image = Exiv2::ImageFactory::create(type, path.string());
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "Test";
    if (lat_lon) {
        exif["Exif.GPSInfo.GPSLatitudeRef"] = lat_lon->first[0] == '-' ? "S" : "N";
        exif["Exif.GPSInfo.GPSLatitude"] = lat_lon->first.substr(lat_lon->first[0] == '-');
        exif["Exif.GPSInfo.GPSLongitudeRef"] = lat_lon->second[0] == '-' ? "W" : "E";
        exif["Exif.GPSInfo.GPSLongitude"] = lat_lon->second.substr(lat_lon->second[0] == '-');
    }
    image->setExifData(exif);
    image->writeMetadata();
}

// A one-pixel TIFF with the GPS block (Exiv2 writes TIFF metadata but cannot create one).
inline void make_tiff(const fs::path& path, const std::string& lat, const std::string& lon) {
    fs::create_directories(path.parent_path());
    const unsigned char bytes[] = {'I',  'I',  42, 0, 8, 0, 0, 0,  // header, first IFD at 8
                                   1,    0,                        // one entry
                                   0x00, 0x01, 3,  0, 1, 0, 0, 0, 1, 0, 0, 0,  // width 1
                                   0,    0,    0,  0};                         // no next IFD
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    auto image = Exiv2::ImageFactory::open(path.string());
    image->readMetadata();
    Exiv2::ExifData exif = image->exifData();
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    exif["Exif.GPSInfo.GPSLatitude"] = lat;
    exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
    exif["Exif.GPSInfo.GPSLongitude"] = lon;
    image->setExifData(exif);
    image->writeMetadata();
}

inline void make_jpeg(const fs::path& path, std::string lat = "10/1 30/1 0/1",
                      std::string lon = "20/1 15/1 0/1") {
    make_photo(path, Exiv2::ImageType::jpeg, std::pair{lat, lon});
}

}  // namespace vostrel::test_util
