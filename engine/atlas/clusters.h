// The markers of the Atlas: clusters of the cached positions at 0.001 degree, their labels,
// and how the map frames them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/atlas/coordinate_cache.h"

namespace vostrel::engine::atlas {

// Rounds to the nearest thousandth of the stored value; an exact tie goes to the even digit.
double round_thousandth(double value);
// The same through the value's exact decimal text (any magnitude).
double round_thousandth_by_text(double value);

struct Cluster {
    GeoPoint position;                    // rounded
    std::vector<std::string_view> files;  // file names, in order of first appearance
};
struct ClusterPlot {
    std::vector<Cluster> clusters;
    std::size_t photos = 0;
};

// Clusters of the cache's positions at 0.001 degree; positions within 0.001 degree of
// (0, 0) are left out. The file names are views into the cache's paths.
ClusterPlot build_clusters(const CoordinateCache& cache);
// The file name for one photo, else "{n} photos".
std::string cluster_label(const Cluster& cluster);

// How the view frames the clusters: nothing, one position at zoom 15, or a box.
struct ViewFrame {
    enum class Kind { Keep, Centre, Box } kind = Kind::Keep;
    GeoPoint top_left;      // Box; Centre: the position
    GeoPoint bottom_right;  // Box
};
ViewFrame frame_for(const std::vector<Cluster>& clusters);

}  // namespace vostrel::engine::atlas
