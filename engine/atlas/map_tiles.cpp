/*
 * Converts between degrees and fractions of the square Mercator world, and from there to zoom
 * levels and tile addresses. project and unproject undo each other within the latitude limit, and
 * fit_zoom projects both corners and scales their distance by powers of two. The functions share
 * no state and can be called in any order.
 */
#include "engine/atlas/map_tiles.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vostrel::engine::atlas::tiles {

WorldPoint project(GeoPoint position) {
    // Keeps sin_lat away from 1 and -1, where the logarithm below has no finite value; a pole
    // lands on the map's edge.
    const double lat = std::clamp(position.lat, -kMaxLatitude, kMaxLatitude);
    const double sin_lat = std::sin(lat * std::numbers::pi / 180.0);
    const double x = (position.lon + 180.0) / 360.0;
    const double y = 0.5 - std::log((1 + sin_lat) / (1 - sin_lat)) / (4 * std::numbers::pi);
    return {x, y};
}

GeoPoint unproject(WorldPoint point) {
    const double lon = point.x * 360.0 - 180.0;
    const double n = std::numbers::pi * (1 - 2 * point.y);
    const double lat = std::atan(std::sinh(n)) * 180.0 / std::numbers::pi;
    return {lat, lon};
}

double world_pixels(int zoom) {
    return std::ldexp(static_cast<double>(kTileSize), zoom);
}

int tiles_per_side(int zoom) {
    return 1 << zoom;
}

std::string tile_address(std::string_view address_template, TileId tile) {
    std::string out;
    out.reserve(address_template.size() + 16);
    for (std::size_t i = 0; i < address_template.size(); ++i) {
        const std::string_view rest = address_template.substr(i);
        if (rest.starts_with("{x}") || rest.starts_with("{y}") || rest.starts_with("{z}")) {
            const char which = rest[1];
            out += std::to_string(which == 'x' ? tile.x : which == 'y' ? tile.y : tile.z);
            // Together with the loop's own increment this passes the three characters of the
            // placeholder.
            i += 2;
        } else {
            out += address_template[i];
        }
    }
    return out;
}

int fit_zoom(GeoPoint top_left, GeoPoint bottom_right, int width, int height, int min_zoom,
             int max_zoom) {
    const WorldPoint a = project(top_left);
    const WorldPoint b = project(bottom_right);
    const double dx = std::fabs(b.x - a.x) * kTileSize;
    const double dy = std::fabs(b.y - a.y) * kTileSize;
    int zoom = max_zoom;
    // A box a quarter of the world wide has dx 64: in a view 800 wide, zoom 4 needs 1024 and zoom
    // 3 needs 512, so 3 is taken. min_zoom is returned even if the box does not fit there.
    while (zoom > min_zoom && (std::ldexp(dx, zoom) > width || std::ldexp(dy, zoom) > height)) {
        --zoom;
    }
    return zoom;
}

}  // namespace vostrel::engine::atlas::tiles
