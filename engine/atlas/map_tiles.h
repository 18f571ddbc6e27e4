// Web-map tile arithmetic: spherical Mercator positions, 256-pixel tiles at zoom 0 to 22,
// and tile addresses from a template with {x}, {y} and {z}.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vostrel::engine::atlas {

// Latitude and longitude in decimal degrees, south and west negative.
struct GeoPoint {
    double lat = 0;
    double lon = 0;
    bool operator==(const GeoPoint&) const = default;
};

namespace tiles {

inline constexpr int kTileSize = 256;
inline constexpr int kMaxZoom = 22;
// The latitude at which the square Mercator world ends.
inline constexpr double kMaxLatitude = 85.05112877980659;

// A position on the whole world map as fractions of its width and height: (0, 0) is the
// north-west corner at (85.05, -180), (1, 1) the south-east corner.
struct WorldPoint {
    double x = 0;
    double y = 0;
};

WorldPoint project(GeoPoint position);
GeoPoint unproject(WorldPoint point);

// Width and height of the world map in pixels at a zoom level.
double world_pixels(int zoom);
// Number of tiles along each side at a zoom level.
int tiles_per_side(int zoom);

struct TileId {
    int z = 0;
    int x = 0;
    int y = 0;
    bool operator==(const TileId&) const = default;
    // The tile one level up that covers this one.
    TileId parent() const { return {z - 1, x / 2, y / 2}; }
};

// The template with {x}, {y} and {z} replaced by the tile's numbers.
std::string tile_address(std::string_view address_template, TileId tile);

// The largest zoom, between min_zoom and max_zoom, at which the box between two corners
// fits into a view of width x height pixels.
int fit_zoom(GeoPoint top_left, GeoPoint bottom_right, int width, int height, int min_zoom,
             int max_zoom);

}  // namespace tiles
}  // namespace vostrel::engine::atlas

template <>
struct std::hash<vostrel::engine::atlas::tiles::TileId> {
    std::size_t operator()(const vostrel::engine::atlas::tiles::TileId& t) const noexcept {
        return (static_cast<std::size_t>(t.z) << 50) ^ (static_cast<std::size_t>(t.x) << 25) ^
               static_cast<std::size_t>(t.y);
    }
};
