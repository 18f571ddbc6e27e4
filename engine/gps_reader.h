// EXIF GPS position of a photo, in decimal degrees.
#pragma once

#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vostrel::engine {

struct GpsCoordinates {
    std::optional<double> latitude;
    std::optional<double> longitude;
    bool has_position() const { return latitude.has_value() && longitude.has_value(); }
};

// One component of a DMS triple: a whole number, a real, a rational or a text.
struct Rational {
    long long numerator;
    long long denominator;
};
using DmsValue = std::variant<long long, double, Rational, std::string>;

// (latitude, longitude), or the pair of no values. Never throws, logs nothing.
GpsCoordinates extract_gps_coordinates(const std::filesystem::path& image_path);

// The position of a JPEG or HEIF photo read from its EXIF block alone; nullopt when the
// stream holds some other format. Never throws.
std::optional<GpsCoordinates> extract_gps_from_block(std::istream& in);

// degrees + minutes/60 + seconds/3600, negated for "S" and "W"; nullopt when a component
// cannot be converted (or fewer than three are given).
std::optional<double> get_decimal_from_dms(const std::vector<DmsValue>& dms,
                                           const std::string& ref);

}  // namespace vostrel::engine
