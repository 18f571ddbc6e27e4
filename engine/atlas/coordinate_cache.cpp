/*
 * Keeps photo paths with optional positions in the order they were added, finds them through a
 * hash table of entry numbers, and converts them to and from a JSON object. Lookups, additions and
 * stamps share one probe, which stops only at a match or an empty slot, so the table is enlarged
 * before it gets more than half full. Loading reads the file and parses it with a SAX reader that
 * adds each member as it ends; a file that cannot be read or parsed gives an empty cache. Writing
 * keeps the entry order and leaves the stamps out.
 */
#include "engine/atlas/coordinate_cache.h"

#include <cerrno>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/file_io.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::engine::atlas {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Returns the slot that holds the path, or the empty slot where it belongs; the caller tells them
// apart by kNoEntry. The table must not be empty, and its size must be a power of two for the mask
// to work.
std::size_t CoordinateCache::slot_of(std::string_view path, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    // The mask keeps only low bits, so higher bits of the hash are mixed in first. The probe wraps
    // round at the end of the table.
    for (std::size_t i = (hash ^ (hash >> 31)) & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.entry == kNoEntry || (slot.hash == hash && entries_[slot.entry].path == path)) {
            return i;
        }
    }
}

// Takes the next power of two, at least 16: a request for 36 gives 64. The slots are rebuilt from
// entries_, whose numbers stay the same.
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
    if (slots_.size() < entries * 2) {
        rehash(entries * 2);
    }
}

// Tries the entry after the last hit first, so a caller asking in entry order needs no hashing. A
// miss leaves that guess where it was.
bool CoordinateCache::contains(std::string_view path) const {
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
    // Must come before the probe, as rehashing would invalidate the slot reference. With 16 slots
    // the ninth entry needs 18, so the table grows to 64.
    if (slots_.size() < (entries_.size() + 1) * 2) {
        rehash((entries_.size() + 1) * 4);
    }
    const std::uint64_t hash = std::hash<std::string_view>()(path);
    Slot& slot = slots_[slot_of(path, hash)];
    // A path added again takes the new position but keeps its place in the order and its stamp.
    if (slot.entry != kNoEntry) {
        entries_[slot.entry].position = position;
        return;
    }
    slot = {hash, static_cast<std::uint32_t>(entries_.size())};
    entries_.push_back({std::move(path), position});
}

// A path that is not in the cache is ignored; no entry is made for it.
void CoordinateCache::set_stamp(std::string_view path, FileStamp stamp) {
    if (slots_.empty()) {
        return;
    }
    const Slot& slot = slots_[slot_of(path, std::hash<std::string_view>()(path))];
    if (slot.entry != kNoEntry) {
        entries_[slot.entry].stamp = stamp;
    }
}

namespace {

// A JSON string with only printable ASCII left as it is; throws on text that is not UTF-8.
std::string json_string(const std::string& text) {
    return Json(text).dump(-1, ' ', true);
}

// Reads the cache object member by member, keeping the file's order.
class CacheReader : public nlohmann::json_sax<nlohmann::json> {
  public:
    explicit CacheReader(CoordinateCache& cache) : cache_(cache) {}

    bool null() override { return scalar(std::nullopt); }
    bool boolean(bool) override { return scalar(std::nullopt); }
    bool number_integer(number_integer_t v) override { return scalar(static_cast<double>(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(static_cast<double>(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
    bool string(string_t&) override { return scalar(std::nullopt); }
    bool binary(binary_t&) override { return scalar(std::nullopt); }

    bool start_object(std::size_t) override {
        if (depth_ == 0 && seen_top_) {
            return false;
        }
        seen_top_ = true;
        // Clears both numbers, so a photo lacking one cannot take it from the photo before.
        if (depth_ == 1) {
            lat_.reset();
            lon_.reset();
        }
        ++depth_;
        return true;
    }
    bool end_object() override {
        --depth_;
        // The depth is already lowered, so 1 means that a photo's own object has just closed. A
        // position needs both numbers; with only one the photo is kept without a position.
        if (depth_ == 1) {
            std::optional<GeoPoint> position;
            if (lat_ && lon_) {
                position = GeoPoint{*lat_, *lon_};
            }
            cache_.add(std::move(key_), position);
        }
        return true;
    }
    // An array as the whole text is refused, while an array as a photo's value gives an entry
    // without a position.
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
            cache_.add(std::move(key_), std::nullopt);
        }
        return true;
    }
    bool key(string_t& name) override {
        if (depth_ == 1) {
            key_ = name;
        } else if (depth_ == 2) {
            member_ = name;
        }
        return true;
    }
    // Returning false stops the parser; the text is kept for the exception that parse throws.
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        error_ = e.what();
        return false;
    }

    const std::string& error() const { return error_; }

  private:
    // Outside the top object a bare value is refused. Directly inside it, the value belongs to a
    // photo and means no position. One level deeper only numbers named lat or lon count, so a lat
    // given as a string stays unset.
    bool scalar(std::optional<double> number) {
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
    // 0 is outside the top object, 1 inside it, where the keys are paths, and 2 inside a photo's
    // value.
    int depth_ = 0;
    bool seen_top_ = false;
    std::string key_;
    std::string member_;
    std::optional<double> lat_;
    std::optional<double> lon_;
    std::string error_;
};

}  // namespace

// Tries the same conversion that serialize uses, so a path refused here would make serialize
// throw.
bool CoordinateCache::storable(std::string_view path) {
    try {
        json_string(std::string(path));
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

std::string CoordinateCache::serialize() const {
    std::string out;
    // An estimate for each entry that saves reallocations; longer paths still fit, as the string
    // grows.
    out.reserve(entries_.size() * 96 + 2);
    out += '{';
    bool first = true;
    for (const Entry& entry : entries_) {
        if (!first) {
            out += ", ";
        }
        first = false;
        out += json_string(entry.path);
        out += ": ";
        if (entry.position) {
            out += "{\"lat\": ";
            // The library writes a number that is not finite as null, and such an entry reads back
            // without a position.
            out += Json(entry.position->lat).dump();
            out += ", \"lon\": ";
            out += Json(entry.position->lon).dump();
            out += '}';
        } else {
            out += "null";
        }
    }
    out += '}';
    return out;
}

// Member by member: an ordered object would search its members before each insertion, far
// too slow for a cache of 100,000 photos.
CoordinateCache CoordinateCache::parse(std::string_view text) {
    CoordinateCache cache;
    // A guess at the entry count from the text length: 8,000,000 bytes reserve 100,000 entries. A
    // wrong guess costs only memory or a rehash.
    cache.reserve(text.size() / 80);
    CacheReader reader(cache);
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader)) {
        // The error text is empty when the reader itself refused the text, as for a top-level
        // array or number; otherwise it is the parser's message.
        throw std::runtime_error(reader.error().empty() ? "not a JSON object" : reader.error());
    }
    return cache;
}

CoordinateCache CoordinateCache::load(const fs::path& file) {
    std::string text;
    try {
        text = platform::read_regular_file(file, kMaxCoordinateCacheBytes);
    } catch (const platform::FileError& e) {
        // Only the size limit is logged; other read errors, such as a file that does not exist
        // yet, give an empty cache silently.
        if (e.error() == EFBIG) {
            log::warning("Coordinate cache " + log::escape(platform::path_to_utf8(file)) +
                         " is larger than 256 MiB; it is not read");
        }
        return {};
    }
    try {
        return parse(text);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace vostrel::engine::atlas
