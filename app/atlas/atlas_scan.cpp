/*
 * Collects photo positions from the backup destinations and turns them into map clusters.
 * run_atlas_scan loads a JSON cache, walks the enabled folders, reads GPS data just for paths the
 * cache lacks, saves the cache if it grew and hands it to the plot callback. build_clusters then
 * groups the cached positions by thousandths of a degree, and frame_for computes the view that
 * shows them. CoordinateCache keeps its entries in insertion order beside a hash table of indices,
 * and that order survives saving and loading.
 */
#include "app/atlas/atlas_scan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "engine/settings_keys.h"
#include "engine/transfer_report.h"
#include "platform/durable_file.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::app {

namespace fs = std::filesystem;
using engine::Json;

// Linear probing: returns the slot that holds the path, or the empty slot where it belongs. The
// size must be a power of two for the mask to work, and at least one slot must be free or the loop
// would never end. An empty table is not allowed, so contains checks for that and add grows first.
// Comparing the hash before the path spares most string comparisons.
std::size_t CoordinateCache::slot_of(std::string_view path, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = (hash ^ (hash >> 31)) & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.entry == kNoEntry || (slot.hash == hash && entries_[slot.entry].path == path)) {
            return i;
        }
    }
}

// Rounds the request up to a power of two, at least 16, so 100 becomes 128. The table is then
// rebuilt from entries_; as paths there are unique, each one lands in an empty slot.
void CoordinateCache::rehash(std::size_t slots) {
    std::size_t size = 16;
    while (size < slots) {
        size *= 2;
    }
    slots_.assign(size, Slot{});
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const std::uint64_t hash = std::hash<std::string_view>()(entries_[i].path);
        slots_[slot_of(entries_[i].path, hash)] = {hash, static_cast<std::uint32_t>(i)};
    }
}

void CoordinateCache::reserve(std::size_t entries) {
    entries_.reserve(entries);
    // Two slots per entry keep the table at most half full, so probe runs stay short.
    if (slots_.size() < entries * 2) {
        rehash(entries * 2);
    }
}

bool CoordinateCache::contains(std::string_view path) const {
    // Tries the entry after the last hit first, without hashing. A walk that meets files in cached
    // order hits this on nearly every call; with A, B, C cached, asking for A, B, X, C hashes just
    // X, because a miss leaves next_ alone. next_ changes even though the method is const, so two
    // threads must not call it on one cache.
    if (next_ < entries_.size() && entries_[next_].path == path) {
        ++next_;
        return true;
    }
    if (slots_.empty()) {
        return false;
    }
    const Slot& slot = slots_[slot_of(path, std::hash<std::string_view>()(path))];
    if (slot.entry == kNoEntry) {
        return false;
    }
    next_ = slot.entry + 1;
    return true;
}

void CoordinateCache::add(std::string path, std::optional<GeoPoint> position) {
    // Grows before the lookup, since slot_of needs a free slot and growing later would invalidate
    // the reference to it. With 16 slots the ninth entry needs 18, so rehash(36) makes 64.
    if (slots_.size() < (entries_.size() + 1) * 2) {
        rehash((entries_.size() + 1) * 4);
    }
    const std::uint64_t hash = std::hash<std::string_view>()(path);
    Slot& slot = slots_[slot_of(path, hash)];
    if (slot.entry != kNoEntry) {
        // A known path gets the new position but keeps its place in the order.
        entries_[slot.entry].position = position;
        return;
    }
    // The slot takes the index that the entry is about to get, so this must come before push_back.
    slot = {hash, static_cast<std::uint32_t>(entries_.size())};
    entries_.push_back({std::move(path), position});
}

namespace {

const char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += kHex[(unit >> shift) & 0xF];
    }
}

// A JSON string of valid UTF-8 text, with only printable ASCII left as it is.
void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        append_u_escape(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // The lead byte alone decides the length and how many of its bits count, which is right
        // only for valid UTF-8. run_atlas_scan therefore checks new paths with valid_utf8 first.
        const int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        unsigned code = c & (length == 4 ? 0x07 : length == 3 ? 0x0F : 0x1F);
        for (int k = 1; k < length && i + k < text.size(); ++k) {
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            append_u_escape(out, 0xD800 + (code >> 10));
            append_u_escape(out, 0xDC00 + (code & 0x3FF));
        } else {
            append_u_escape(out, code);
        }
        i += length;
    }
    out += '"';
}

bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        int length = 1;
        unsigned code = c;
        if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            code = c & 0x07;
        } else if (c >= 0xE0) {
            length = c < 0xF0 ? 3 : 0;
            code = c & 0x0F;
        } else if (c >= 0xC2) {
            length = 2;
            code = c & 0x1F;
        } else if (c >= 0x80) {
            length = 0;
        }
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        // Refuses a code point written with more bytes than it needs: E0 80 80 decodes to 0, which
        // is below 0x800. Surrogates and values above 0x10FFFF are refused as well.
        const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
        if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Reads the cache object member by member, keeping the file's order.
class CacheReader : public nlohmann::json_sax<nlohmann::json> {
  public:
    explicit CacheReader(CoordinateCache& cache) : cache_(cache) {}

    // Values that are not numbers all arrive in scalar as nullopt. Directly under a path that
    // stores an entry without a position.
    bool null() override { return scalar(std::nullopt); }
    bool boolean(bool) override { return scalar(std::nullopt); }
    // Whole numbers count too, so "lat": 48 is read as 48.0.
    bool number_integer(number_integer_t v) override { return scalar(static_cast<double>(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(static_cast<double>(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
    bool string(string_t&) override { return scalar(std::nullopt); }
    bool binary(binary_t&) override { return scalar(std::nullopt); }

    bool start_object(std::size_t) override {
        // Returning false stops the parse; a second top-level value is refused this way.
        if (depth_ == 0 && seen_top_) {
            return false;
        }
        seen_top_ = true;
        // An object opening at depth 1 is the value of a path. Its coordinates start out unset so
        // that none carry over from the entry before.
        if (depth_ == 1) {
            lat_.reset();
            lon_.reset();
        }
        ++depth_;
        return true;
    }
    bool end_object() override {
        --depth_;
        // Back at depth 1, one entry is complete. Both coordinates are required; with just one of
        // them the path is stored without a position. Objects nested deeper change depth_ and
        // nothing else.
        if (depth_ == 1) {
            std::optional<GeoPoint> position;
            if (lat_ && lon_) {
                position = GeoPoint{*lat_, *lon_};
            }
            cache_.add(std::move(key_), position);
        }
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) {
            return false;
        }
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        if (depth_ == 1) {
            // An array in place of a position is tolerated and stored as no position, whatever it
            // contains.
            cache_.add(std::move(key_), std::nullopt);
        }
        return true;
    }
    bool key(string_t& name) override {
        // Names deeper than the entry's own members are ignored, so a "lat" inside a nested object
        // has no effect.
        if (depth_ == 1) {
            key_ = name;
        } else if (depth_ == 2) {
            member_ = name;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        // Keeps the parser's message for parse. A stop by one of the handlers leaves it empty,
        // which is how parse tells the two cases apart.
        error_ = e.what();
        return false;
    }

    const std::string& error() const { return error_; }

  private:
    bool scalar(std::optional<double> number) {
        // A bare value such as 5 or null at the top level is not a cache.
        if (depth_ == 0) {
            return false;
        }
        if (depth_ == 1) {
            cache_.add(std::move(key_), std::nullopt);
        } else if (depth_ == 2 && number) {
            if (member_ == "lat") {
                lat_ = number;
            } else if (member_ == "lon") {
                lon_ = number;
            }
        }
        return true;
    }

    CoordinateCache& cache_;
    // 0 is outside, 1 inside the cache object and 2 inside the value of one path.
    int depth_ = 0;
    bool seen_top_ = false;
    std::string key_;
    std::string member_;
    std::optional<double> lat_;
    std::optional<double> lon_;
    std::string error_;
};

std::string number_text(double value) {
    // The JSON library writes enough digits for the text to read back as the same double, so
    // positions do not drift over repeated saves.
    return Json(value).dump();
}

}  // namespace

std::string CoordinateCache::serialize() const {
    std::string out;
    // 96 bytes per entry is merely an estimate to avoid regrowing the string; longer paths still
    // fit.
    out.reserve(entries_.size() * 96 + 2);
    out += '{';
    bool first = true;
    // Writing in entry order lets the next scan profit from the sequential guess in contains.
    for (const Entry& entry : entries_) {
        if (!first) {
            out += ", ";
        }
        first = false;
        append_json_string(out, entry.path);
        out += ": ";
        if (entry.position) {
            out += "{\"lat\": ";
            out += number_text(entry.position->lat);
            out += ", \"lon\": ";
            out += number_text(entry.position->lon);
            out += '}';
        } else {
            out += "null";
        }
    }
    out += '}';
    return out;
}

CoordinateCache CoordinateCache::parse(std::string_view text) {
    CoordinateCache cache;
    // A rough guess at the entry count: 8000 bytes reserve room for 100 entries. A wrong guess
    // costs memory or a rehash, not correctness.
    cache.reserve(text.size() / 80);
    CacheReader reader(cache);
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader)) {
        throw std::runtime_error(reader.error().empty() ? "not a JSON object" : reader.error());
    }
    return cache;
}

// A missing, unreadable or malformed file gives an empty cache instead of an error, so the scan
// goes on and reads the photos anew.
CoordinateCache CoordinateCache::load(const fs::path& file) {
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            return {};
        }
        in.seekg(0, std::ios::end);
        const std::streamoff size = in.tellg();
        in.seekg(0, std::ios::beg);
        // tellg reports failure as -1, which must not reach the string's size.
        if (size < 0) {
            return {};
        }
        std::string text(static_cast<std::size_t>(size), '\0');
        if (!in.read(text.data(), size)) {
            return {};
        }
        return parse(text);
    } catch (const std::exception&) {
        return {};
    }
}

ScanSettings read_scan_settings(const engine::SettingsManager& settings) {
    ScanSettings out;
    out.target_drives = settings.get(engine::keys::target_drives);
    out.report_folder = engine::resolve_report_directory(settings);
    out.destination_root = settings.get(engine::keys::destination_root);
    const Json disabled = settings.get(engine::keys::atlas_disabled_dests);
    if (disabled.is_array()) {
        for (const Json& item : disabled) {
            // Items that are not strings are passed over rather than failing the scan.
            if (item.is_string()) {
                out.disabled_destinations.push_back(item.get<std::string>());
            }
        }
    }
    return out;
}

std::vector<fs::path> collect_destinations(const ScanSettings& settings) {
    std::vector<fs::path> out;
    if (!settings.target_drives.is_object()) {
        return out;
    }
    const std::unordered_set<std::string> disabled(settings.disabled_destinations.begin(),
                                                   settings.disabled_destinations.end());
    std::unordered_set<std::string> seen;
    // Resolves one destination and adds it unless it is disabled or already listed. With root
    // "/backup", "card1" becomes "/backup/card1", and either spelling in the disabled list
    // switches it off. Repeats are recognised by their joined text alone, and the first one sets
    // the order.
    auto take = [&](const std::string& text) {
        fs::path folder = platform::path_from_utf8(text);
        if (folder.is_relative() && !settings.destination_root.empty()) {
            folder = platform::path_from_utf8(settings.destination_root) / folder;
        }
        const std::string joined = platform::path_to_utf8(folder);
        if (disabled.count(text) != 0 || disabled.count(joined) != 0) {
            return;
        }
        if (seen.insert(joined).second) {
            out.push_back(std::move(folder));
        }
    };
    for (const auto& [label, folders] : settings.target_drives.items()) {
        // A label may hold one folder as a string or several in an array; other types are ignored.
        if (folders.is_string()) {
            take(folders.get<std::string>());
        } else if (folders.is_array()) {
            for (const Json& folder : folders) {
                if (folder.is_string()) {
                    take(folder.get<std::string>());
                }
            }
        }
    }
    return out;
}

bool is_atlas_photo(const fs::path& path) {
    const auto& name = path.native();
    const auto dot = name.rfind('.');
    // The longest accepted ending, ".jpeg", has five characters with its dot, so longer ones are
    // refused before any copying.
    if (dot == name.npos || name.size() - dot > 5) {
        return false;
    }
    // The dot must lie in the last component and not begin it.
    const auto slash = name.find_last_of(fs::path::string_type{'/', fs::path::preferred_separator});
    // Refuses "a.jpg/file", whose dot is in a folder name, and "a/.jpg", which is a hidden file
    // without an extension.
    if (slash != name.npos && dot <= slash + 1) {
        return false;
    }
    if (slash == name.npos && dot == 0) {
        return false;
    }
    std::string ext;
    for (std::size_t i = dot; i < name.size(); ++i) {
        // char may be signed, and without the cast a non-ASCII byte would be negative and slip
        // past the test below. Past that test, tolower sees nothing but ASCII.
        const auto c = static_cast<std::make_unsigned_t<fs::path::value_type>>(name[i]);
        if (c > 127) {
            return false;
        }
        ext += static_cast<char>(std::tolower(static_cast<int>(c)));
    }
    return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".tif" || ext == ".tiff" ||
           ext == ".heic";
}

namespace {

// Every file under root, subfolders included; folders that cannot be read are skipped.
// Links to folders are not followed.
template <typename Fn>
void walk_files(const fs::path& root, Fn&& on_file) {
    // An explicit stack instead of recursion, so deep folder trees do not use up the call stack.
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
        // An error while listing ends this folder only; the loop goes on with those still pending.
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
            // The listing's own file types answer these without a call per file.
            const fs::directory_entry& entry = *it;
            std::error_code type_ec;
            // This test follows links, so a link to a regular file counts as a file. Links to
            // folders are left out below, which keeps a link back to a parent from looping.
            if (entry.is_regular_file(type_ec)) {
                on_file(entry.path());
            } else if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) {
                pending.push_back(entry.path());
            }
        }
    }
}

std::mutex& scan_mutex() {
    // One mutex for the whole process, created on first use; C++ makes that initialisation
    // thread-safe.
    static std::mutex mutex;
    return mutex;
}

}  // namespace

void run_atlas_scan(const engine::SettingsManager& settings, const ScanCallbacks& callbacks) {
    try {
        // One scan at a time: a second one waits for the first to write its cache.
        std::lock_guard lock(scan_mutex());
        // Read after the lock is taken, so a scan that had to wait works with the settings as they
        // are when it starts.
        const ScanSettings scan = read_scan_settings(settings);
        // This form throws, so a report folder that cannot be made ends the scan through the
        // failed callback.
        fs::create_directories(scan.report_folder);
        const fs::path cache_file = scan.report_folder / kCoordinateCacheName;
        CoordinateCache cache = CoordinateCache::load(cache_file);
        const GpsReader read_gps =
            callbacks.read_gps ? callbacks.read_gps : GpsReader(engine::extract_gps_coordinates);

        bool changed = false;
        std::size_t count = 0;
        for (const fs::path& folder : collect_destinations(scan)) {
            std::error_code ec;
            // A destination that is not there, such as an unplugged drive, is skipped. Its cached
            // entries are not removed and still reach the plot.
            if (!fs::is_directory(folder, ec)) {
                continue;
            }
            walk_files(folder, [&](const fs::path& file) {
                if (!is_atlas_photo(file)) {
                    return;
                }
                std::string text;
                try {
                    text = platform::path_to_utf8(file);
                } catch (const std::exception&) {
                    return;  // a name without a text form
                }
                // The path alone decides: a known photo is not opened again, even when it was
                // stored without a position.
                if (!cache.contains(text)) {
                    // Such a name could not be written as valid JSON text, so it is left out of
                    // the cache and the count.
                    if (!valid_utf8(text)) {
                        return;
                    }
                    const engine::GpsCoordinates gps = read_gps(file);
                    std::optional<GeoPoint> position;
                    // JSON has no form for infinity or NaN, so those readings are stored as no
                    // position.
                    if (gps.has_position() && std::isfinite(*gps.latitude) &&
                        std::isfinite(*gps.longitude)) {
                        position = GeoPoint{*gps.latitude, *gps.longitude};
                    }
                    cache.add(std::move(text), position);
                    changed = true;
                }
                // Cached and new photos both count. 250 photos report 100 and 200, and the
                // remainder is not reported.
                if (++count % 100 == 0 && callbacks.progress) {
                    callbacks.progress(count);
                }
            });
        }

        if (changed) {
            // A failed save is only logged. The map still gets its positions, and the next scan
            // reads the new photos again.
            try {
                platform::write_file_replacing(cache_file, cache.serialize());
            } catch (const std::exception& e) {
                log::error(std::string("Failed to save GPS cache: ") + e.what());
            }
        }
        if (callbacks.plot) {
            // Moves the cache away, so it must come after serialize. The lock is still held here,
            // so the callback must not run another scan on this thread.
            callbacks.plot(std::move(cache));
        }
    } catch (const std::exception& e) {
        log::error(std::string("Atlas thread error: ") + e.what());
        if (callbacks.failed) {
            callbacks.failed();
        }
    }
}

namespace {

// The nearest whole number of thousandths to the stored value, ties to even (|value| <= 1e9).
// The exact product value * 2000 is p + e (e from the fused multiply-add); compared with the
// odd number 2n + 1 it tells on which side of the midpoint between n and n + 1 thousandths the
// stored value lies, or that it is exactly on it.
double thousandths(double value) {
    // For 0.0625, n is 62 and p is 125, so side is 0, an exact tie, and the even 62 stays. For
    // 0.1875, n is 187 and also tied, but odd, so the result is 188. If value * 1000 rounds up to
    // a whole number, side comes out negative and n is still the nearest.
    const double n = std::floor(value * 1000);
    const double p = value * 2000;
    const double e = std::fma(value, 2000, -p);
    const double side = (p - (2 * n + 1)) + e;
    if (side > 0 || (side == 0 && std::fmod(n, 2) != 0)) {
        return n + 1;
    }
    return n;
}

// Up to this limit 2n + 1 stays near 2e12, far below 2^53, so the whole numbers in thousandths are
// exact.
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
    // 512 characters hold any finite double here: at most 309 digits before the point, plus sign,
    // point and three decimals.
    const auto written =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 3);
    if (written.ec != std::errc()) {
        return value;
    }
    double rounded = value;
    std::from_chars(text, written.ptr, rounded);
    // Adding 0.0 turns -0.0 into 0.0, as round_thousandth does, so both routes agree on zero.
    return rounded + 0.0;
}

namespace {

// The last component of a path text of this system.
std::string_view file_name_of(std::string_view path) {
    // On Windows either slash separates. The result is a view into the caller's text and is valid
    // only as long as that text.
    const auto slash = path.find_last_of(fs::path::preferred_separator == '/' ? "/" : "/\\");
    return slash == path.npos ? path : path.substr(slash + 1);
}

// Cluster numbers by rounded position: open addressing over the positions' whole
// thousandths, which are exact integers for every plausible coordinate.
class ClusterIndex {
  public:
    explicit ClusterIndex(std::size_t expected) {
        // A power of two with at least two slots per expected cluster: 1000 gives 2048.
        // build_clusters passes the entry count, an upper bound, so its table does not need to
        // grow.
        std::size_t size = 16;
        while (size < expected * 2) {
            size *= 2;
        }
        slots_.assign(size, Slot{});
        mask_ = size - 1;
    }
    // The cluster of a key, or `fresh` when it is new (then it is recorded).
    std::size_t find_or_add(std::uint64_t key, std::size_t fresh) {
        // The low bits of the product depend only on the key's low bits, which are the longitude.
        // Folding in h >> 29 lets the latitude affect the slot too.
        std::uint64_t h = key * 0x9E3779B97F4A7C15ULL;
        for (std::size_t i = (h ^ (h >> 29)) & mask_;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (slot.cluster == kEmpty) {
                slot = {key, fresh};
                // grow replaces slots_, so the slot reference must not be used after it; the
                // return value is fresh for that reason.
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
    // Emptiness is marked in the cluster number, not the key, so no key value has to be reserved.
    static constexpr std::size_t kEmpty = ~std::size_t{0};
    struct Slot {
        std::uint64_t key = 0;
        std::size_t cluster = kEmpty;
    };
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.size() * 2, Slot{});
        mask_ = slots_.size() - 1;
        // find_or_add counts the entries again as they are put back. The doubled table is far from
        // its limit, so these calls do not grow it in turn.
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

// Mixes the two hashes unevenly, so that swapping latitude and longitude gives a different result.
struct PointHash {
    std::size_t operator()(const GeoPoint& p) const {
        const std::size_t a = std::hash<double>()(p.lat);
        return a ^ (std::hash<double>()(p.lon) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

}  // namespace

// Groups photos whose positions round to the same thousandth of a degree, and numbers clusters by
// first appearance in the cache. 48.8584, 2.2943 and 48.8576, 2.2938 both become 48.858, 2.294 and
// share one cluster.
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
        // Positions within a thousandth of 0, 0 are dropped as if there were none. Both
        // coordinates must be that small, so 0.0005, 10 stays.
        if (std::fabs(p.lat) < 0.001 && std::fabs(p.lon) < 0.001) {
            continue;
        }
        std::size_t cluster = 0;
        GeoPoint rounded;
        // Below this limit the rounded thousandths fit a signed 32-bit half of the key with room
        // to spare.
        const bool small = std::isfinite(p.lat) && std::isfinite(p.lon) &&
                           std::fabs(p.lat) * 1000 < kKeyLimit &&
                           std::fabs(p.lon) * 1000 < kKeyLimit;
        if (small) {
            const double lat = thousandths(p.lat);
            const double lon = thousandths(p.lon);
            // Latitude goes in the upper half and longitude in the lower. Adding 2^31 makes
            // negative values positive, so neither half spills into the other: 2.294 becomes 2294
            // + 2147483648 = 2147485942.
            const auto key = (static_cast<std::uint64_t>(static_cast<std::int64_t>(lat) +
                                                         (std::int64_t{1} << 31))
                              << 32) |
                             static_cast<std::uint64_t>(static_cast<std::int64_t>(lon) +
                                                        (std::int64_t{1} << 31));
            cluster = index.find_or_add(key, plot.clusters.size());
            rounded = {lat / 1000 + 0.0, lon / 1000 + 0.0};
        } else {
            rounded = {round_thousandth(p.lat), round_thousandth(p.lon)};
            // emplace keeps an existing number. Both indexes offer plot.clusters.size() as the
            // next one, so they share a single numbering.
            cluster = far_index.emplace(rounded, plot.clusters.size()).first->second;
        }
        // A number equal to the size means the position is new, and the cluster must be added
        // before it is used below.
        if (cluster == plot.clusters.size()) {
            plot.clusters.push_back({rounded, {}});
        }
        plot.clusters[cluster].files.push_back(file_name_of(entry.path));
        ++plot.photos;
    }
    return plot;
}

std::string cluster_label(const Cluster& cluster) {
    // A single photo shows its file name, while three show "3 photos".
    if (cluster.files.size() == 1) {
        return std::string(cluster.files.front());
    }
    return std::to_string(cluster.files.size()) + " photos";
}

ViewFrame frame_for(const std::vector<Cluster>& clusters) {
    ViewFrame frame;
    // Without clusters the frame keeps its default kind.
    if (clusters.empty()) {
        return frame;
    }
    // Starts from a real position, as starting from zero would pull 0, 0 into the box.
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
    // A difference in one direction is enough, since the margin gives a flat box some height or
    // width. Latitudes 48 to 49 and longitudes 2 to 3 give the corners 49.05, 1.95 and 47.95,
    // 3.05.
    if (max_lat != min_lat || max_lon != min_lon) {
        frame.kind = ViewFrame::Kind::Box;
        frame.top_left = {max_lat + kMargin, min_lon - kMargin};
        frame.bottom_right = {min_lat - kMargin, max_lon + kMargin};
    } else {
        frame.kind = ViewFrame::Kind::Centre;
        // All clusters lie at one place, so the maxima are that place, and top_left carries it as
        // the centre.
        frame.top_left = {max_lat, max_lon};
    }
    return frame;
}

}  // namespace vostrel::app
