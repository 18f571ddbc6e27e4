#include "engine/atlas/clusters.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <unordered_map>

namespace vostrel::engine::atlas {

namespace fs = std::filesystem;

namespace {

// The nearest whole number of thousandths to the stored value, ties to even (|value| <= 1e9).
// The exact product value * 2000 is p + e (e from the fused multiply-add); compared with the
// odd number 2n + 1 it tells on which side of the midpoint between n and n + 1 thousandths the
// stored value lies, or that it is exactly on it.
double thousandths(double value) {
    const double n = std::floor(value * 1000);
    const double p = value * 2000;
    const double e = std::fma(value, 2000, -p);
    const double side = (p - (2 * n + 1)) + e;
    if (side > 0 || (side == 0 && std::fmod(n, 2) != 0)) {
        return n + 1;
    }
    return n;
}

constexpr double kArithmeticLimit = 1e9;

}  // namespace

double round_thousandth(double value) {
    if (!std::isfinite(value) || std::fabs(value) > kArithmeticLimit) {
        return round_thousandth_by_text(value);
    }
    return thousandths(value) / 1000 + 0.0;  // the double nearest; -0.0 as 0.0
}

double round_thousandth_by_text(double value) {
    if (!std::isfinite(value)) {
        return value;
    }
    // Exact decimal expansion, rounded half to even, then the double nearest that decimal.
    char text[512];
    const auto written =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 3);
    if (written.ec != std::errc()) {
        return value;
    }
    double rounded = value;
    std::from_chars(text, written.ptr, rounded);
    return rounded + 0.0;
}

namespace {

// The last component of a path text of this system.
std::string_view file_name_of(std::string_view path) {
    const auto slash = path.find_last_of(fs::path::preferred_separator == '/' ? "/" : "/\\");
    return slash == path.npos ? path : path.substr(slash + 1);
}

// Cluster numbers by rounded position: open addressing over the positions' whole
// thousandths, which are exact integers for every plausible coordinate.
class ClusterIndex {
  public:
    explicit ClusterIndex(std::size_t expected) {
        std::size_t size = 16;
        while (size < expected * 2) {
            size *= 2;
        }
        slots_.assign(size, Slot{});
        mask_ = size - 1;
    }
    // The cluster of a key, or `fresh` when it is new (then it is recorded).
    std::size_t find_or_add(std::uint64_t key, std::size_t fresh) {
        std::uint64_t h = key * 0x9E3779B97F4A7C15ULL;
        for (std::size_t i = (h ^ (h >> 29)) & mask_;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (slot.cluster == kEmpty) {
                slot = {key, fresh};
                if (++used_ * 2 > slots_.size()) {
                    grow();
                }
                return fresh;
            }
            if (slot.key == key) {
                return slot.cluster;
            }
        }
    }

  private:
    static constexpr std::size_t kEmpty = ~std::size_t{0};
    struct Slot {
        std::uint64_t key = 0;
        std::size_t cluster = kEmpty;
    };
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.size() * 2, Slot{});
        mask_ = slots_.size() - 1;
        used_ = 0;
        for (const Slot& slot : old) {
            if (slot.cluster != kEmpty) {
                find_or_add(slot.key, slot.cluster);
            }
        }
    }
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t used_ = 0;
};

struct PointHash {
    std::size_t operator()(const GeoPoint& p) const {
        const std::size_t a = std::hash<double>()(p.lat);
        return a ^ (std::hash<double>()(p.lon) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

}  // namespace

ClusterPlot build_clusters(const CoordinateCache& cache) {
    ClusterPlot plot;
    plot.clusters.reserve(cache.size());
    ClusterIndex index(cache.size());
    std::unordered_map<GeoPoint, std::size_t, PointHash> far_index;  // beyond the integer keys
    constexpr double kKeyLimit = 1 << 30;
    for (const CoordinateCache::Entry& entry : cache.entries()) {
        if (!entry.position) {
            continue;
        }
        const GeoPoint p = *entry.position;
        if (std::fabs(p.lat) < 0.001 && std::fabs(p.lon) < 0.001) {
            continue;
        }
        std::size_t cluster = 0;
        GeoPoint rounded;
        const bool small = std::isfinite(p.lat) && std::isfinite(p.lon) &&
                           std::fabs(p.lat) * 1000 < kKeyLimit &&
                           std::fabs(p.lon) * 1000 < kKeyLimit;
        if (small) {
            const double lat = thousandths(p.lat);
            const double lon = thousandths(p.lon);
            const auto key = (static_cast<std::uint64_t>(static_cast<std::int64_t>(lat) +
                                                         (std::int64_t{1} << 31))
                              << 32) |
                             static_cast<std::uint64_t>(static_cast<std::int64_t>(lon) +
                                                        (std::int64_t{1} << 31));
            cluster = index.find_or_add(key, plot.clusters.size());
            rounded = {lat / 1000 + 0.0, lon / 1000 + 0.0};
        } else {
            rounded = {round_thousandth(p.lat), round_thousandth(p.lon)};
            cluster = far_index.emplace(rounded, plot.clusters.size()).first->second;
        }
        if (cluster == plot.clusters.size()) {
            plot.clusters.push_back({rounded, {}});
        }
        plot.clusters[cluster].files.push_back(file_name_of(entry.path));
        ++plot.photos;
    }
    return plot;
}

std::string cluster_label(const Cluster& cluster) {
    if (cluster.files.size() == 1) {
        return std::string(cluster.files.front());
    }
    return std::to_string(cluster.files.size()) + " photos";
}

ViewFrame frame_for(const std::vector<Cluster>& clusters) {
    ViewFrame frame;
    if (clusters.empty()) {
        return frame;
    }
    double max_lat = clusters.front().position.lat;
    double min_lat = max_lat;
    double max_lon = clusters.front().position.lon;
    double min_lon = max_lon;
    for (const Cluster& c : clusters) {
        max_lat = std::max(max_lat, c.position.lat);
        min_lat = std::min(min_lat, c.position.lat);
        max_lon = std::max(max_lon, c.position.lon);
        min_lon = std::min(min_lon, c.position.lon);
    }
    constexpr double kMargin = 0.05;
    if (max_lat != min_lat || max_lon != min_lon) {
        frame.kind = ViewFrame::Kind::Box;
        frame.top_left = {max_lat + kMargin, min_lon - kMargin};
        frame.bottom_right = {min_lat - kMargin, max_lon + kMargin};
    } else {
        frame.kind = ViewFrame::Kind::Centre;
        frame.top_left = {max_lat, max_lon};
    }
    return frame;
}

}  // namespace vostrel::engine::atlas
