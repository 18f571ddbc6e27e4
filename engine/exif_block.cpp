#include "engine/exif_block.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/image_content.h"

namespace vostrel::engine {
namespace {

constexpr std::uint64_t kMaxMetaBox = 16u << 20;  // a HEIF meta box larger than this is damage
constexpr std::uint64_t kMaxExifItem = 16u << 20;

bool read_exact(std::istream& in, std::string& out, std::uint64_t size) {
    out.resize(static_cast<std::size_t>(size));
    in.read(out.data(), static_cast<std::streamsize>(size));
    return static_cast<std::uint64_t>(in.gcount()) == size;
}

// Big-endian fields of a byte range; every read past the end marks the cursor bad.
class Cursor {
  public:
    Cursor(std::string_view data) : data_(data) {}
    std::uint64_t uint(std::size_t bytes) {
        if (bytes > remaining()) {
            bad_ = true;
            pos_ = data_.size();
            return 0;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            v = (v << 8) | static_cast<unsigned char>(data_[pos_ + i]);
        }
        pos_ += bytes;
        return v;
    }
    std::string_view take(std::uint64_t bytes) {
        if (bytes > remaining()) {
            bad_ = true;
            pos_ = data_.size();
            return {};
        }
        auto out = data_.substr(pos_, static_cast<std::size_t>(bytes));
        pos_ += static_cast<std::size_t>(bytes);
        return out;
    }
    std::size_t remaining() const { return data_.size() - pos_; }
    std::size_t position() const { return pos_; }
    bool bad() const { return bad_; }

  private:
    std::string_view data_;
    std::size_t pos_ = 0;
    bool bad_ = false;
};

struct Box {
    std::string type;
    std::string_view body;
};

// The boxes of a byte range, in order; a box that runs past the range ends the list.
std::vector<Box> boxes_of(std::string_view data) {
    std::vector<Box> out;
    Cursor c(data);
    while (c.remaining() >= 8) {
        std::uint64_t size = c.uint(4);
        const std::string type(c.take(4));
        std::uint64_t header = 8;
        if (size == 1) {
            size = c.uint(8);
            header = 16;
        } else if (size == 0) {
            size = c.remaining() + header;
        }
        if (c.bad() || size < header || size - header > c.remaining()) {
            break;
        }
        out.push_back({type, c.take(size - header)});
    }
    return out;
}

ExifBlock jpeg_exif(std::istream& in) {
    // After SOI: segments FF xx with a 2-byte length, until the image data starts.
    for (;;) {
        int c = in.get();
        while (c == 0xFF) {
            c = in.get();  // fill bytes
        }
        if (c == EOF || c == 0xD9 || c == 0xDA) {
            return {ExifSearch::NoBlock, {}};
        }
        if (c == 0x01 || (c >= 0xD0 && c <= 0xD7)) {
            continue;  // markers without a length
        }
        std::string length;
        if (!read_exact(in, length, 2)) {
            return {ExifSearch::NoBlock, {}};
        }
        const unsigned size =
            (static_cast<unsigned char>(length[0]) << 8) | static_cast<unsigned char>(length[1]);
        if (size < 2) {
            return {ExifSearch::NoBlock, {}};
        }
        std::string payload;
        if (!read_exact(in, payload, size - 2)) {
            return {ExifSearch::NoBlock, {}};
        }
        if (c == 0xE1 && payload.size() > 6 &&
            payload.compare(0, 6, std::string("Exif\0\0", 6)) == 0) {
            return {ExifSearch::Found, payload.substr(6)};
        }
        // The first marker must follow at once; anything else is not a JPEG segment list.
        if (in.peek() != 0xFF) {
            return {ExifSearch::NoBlock, {}};
        }
    }
}

struct Extent {
    std::uint64_t offset;
    std::uint64_t length;
};

struct ItemLocation {
    unsigned method = 0;  // 0: offsets in the file, 1: offsets in idat
    std::uint64_t base = 0;
    std::vector<Extent> extents;
};

std::optional<std::uint32_t> exif_item_id(std::string_view iinf) {
    Cursor c(iinf);
    const auto version = c.uint(1);
    c.uint(3);
    c.uint(version == 0 ? 2 : 4);  // entry count; the boxes themselves are counted below
    for (const Box& infe : boxes_of(iinf.substr(c.position()))) {
        if (infe.type != "infe") {
            continue;
        }
        Cursor e(infe.body);
        const auto v = e.uint(1);
        e.uint(3);
        if (v < 2) {
            continue;  // no item type in these versions
        }
        const auto id = e.uint(v == 2 ? 2 : 4);
        e.uint(2);  // protection index
        const auto type = e.take(4);
        if (!e.bad() && type == "Exif") {
            return static_cast<std::uint32_t>(id);
        }
    }
    return std::nullopt;
}

std::optional<ItemLocation> item_location(std::string_view iloc, std::uint32_t wanted) {
    Cursor c(iloc);
    const auto version = c.uint(1);
    c.uint(3);
    const auto sizes = c.uint(2);
    const std::size_t offset_size = (sizes >> 12) & 0xF;
    const std::size_t length_size = (sizes >> 8) & 0xF;
    const std::size_t base_size = (sizes >> 4) & 0xF;
    const std::size_t index_size = (version == 1 || version == 2) ? (sizes & 0xF) : 0;
    for (std::size_t s : {offset_size, length_size, base_size, index_size}) {
        if (s != 0 && s != 4 && s != 8) {
            return std::nullopt;
        }
    }
    const auto count = c.uint(version < 2 ? 2 : 4);
    for (std::uint64_t i = 0; i < count && !c.bad(); ++i) {
        ItemLocation loc;
        const auto id = c.uint(version < 2 ? 2 : 4);
        if (version == 1 || version == 2) {
            loc.method = static_cast<unsigned>(c.uint(2) & 0xF);
        }
        c.uint(2);  // data reference index
        loc.base = c.uint(base_size);
        const auto extents = c.uint(2);
        for (std::uint64_t k = 0; k < extents && !c.bad(); ++k) {
            c.uint(index_size);
            const auto offset = c.uint(offset_size);
            const auto length = c.uint(length_size);
            loc.extents.push_back({offset, length});
        }
        if (!c.bad() && id == wanted) {
            return loc;
        }
    }
    return std::nullopt;
}

// The Exif item's bytes: a 4-byte offset, then (after that many bytes) the TIFF structure.
ExifBlock exif_from_item(std::string_view item) {
    Cursor c(item);
    const auto skip = c.uint(4);
    if (c.bad() || skip > c.remaining()) {
        return {ExifSearch::NoBlock, {}};
    }
    return {ExifSearch::Found, std::string(item.substr(4 + static_cast<std::size_t>(skip)))};
}

// The body of the top-level meta box, read whole (it holds the item tables and any idat);
// none when the file ends or a box is malformed before it.
std::optional<std::string> read_meta_box(std::istream& in) {
    for (;;) {
        std::string header;
        if (!read_exact(in, header, 8)) {
            return std::nullopt;
        }
        Cursor h(header);
        std::uint64_t size = h.uint(4);
        const std::string type(h.take(4));
        std::uint64_t header_size = 8;
        if (size == 1) {
            std::string large;
            if (!read_exact(in, large, 8)) {
                return std::nullopt;
            }
            size = Cursor(large).uint(8);
            header_size = 16;
        }
        if (size < header_size) {
            return std::nullopt;  // size 0 (to the end) on a box before meta too
        }
        if (type == "meta") {
            std::string meta;
            if (size - header_size > kMaxMetaBox || !read_exact(in, meta, size - header_size)) {
                return std::nullopt;
            }
            return meta;
        }
        in.seekg(static_cast<std::streamoff>(size - header_size), std::ios::cur);
        if (!in) {
            return std::nullopt;
        }
    }
}

// The item tables of a meta box's body (after its version and flags).
struct MetaTables {
    std::string_view iinf, iloc, idat;
    bool has_idat = false;
};

MetaTables meta_tables(std::string_view meta) {
    MetaTables t;
    for (const Box& b : boxes_of(meta.substr(4))) {
        if (b.type == "iinf") {
            t.iinf = b.body;
        } else if (b.type == "iloc") {
            t.iloc = b.body;
        } else if (b.type == "idat") {
            t.idat = b.body;
            t.has_idat = true;
        }
    }
    return t;
}

// The item's extents put together, from the idat box (method 1) or the file (method 0); none
// when one lies outside its source or the item grows past its bound.
std::optional<std::string> read_item(std::istream& in, const ItemLocation& loc,
                                     std::string_view idat) {
    std::string item;
    for (const Extent& e : loc.extents) {
        if (e.length == 0 || e.length > kMaxExifItem - item.size() ||
            e.offset > UINT64_MAX - loc.base) {
            return std::nullopt;
        }
        const std::uint64_t at = loc.base + e.offset;
        if (loc.method == 1) {
            if (at > idat.size() || e.length > idat.size() - at) {
                return std::nullopt;
            }
            item.append(
                idat.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(e.length)));
        } else {
            in.clear();
            in.seekg(static_cast<std::streamoff>(at), std::ios::beg);
            std::string part;
            if (!in || !read_exact(in, part, e.length)) {
                return std::nullopt;
            }
            item += part;
        }
    }
    return item;
}

ExifBlock heif_exif(std::istream& in) {
    const std::optional<std::string> meta = read_meta_box(in);
    if (!meta || meta->size() < 4) {
        return {ExifSearch::NoBlock, {}};
    }
    const MetaTables tables = meta_tables(*meta);
    const auto id = exif_item_id(tables.iinf);
    if (!id) {
        return {ExifSearch::NoBlock, {}};
    }
    const auto loc = item_location(tables.iloc, *id);
    if (!loc || loc->extents.empty() || loc->method > 1 || (loc->method == 1 && !tables.has_idat)) {
        return {ExifSearch::NoBlock, {}};
    }
    const std::optional<std::string> item = read_item(in, *loc, tables.idat);
    if (!item) {
        return {ExifSearch::NoBlock, {}};
    }
    return exif_from_item(*item);
}

}  // namespace

ExifBlock find_exif_block(std::istream& in) {
    std::string head;
    if (!read_exact(in, head, 12)) {
        if (head.size() >= 2 && head.compare(0, 2, "\xFF\xD8") == 0) {
            return {ExifSearch::NoBlock, {}};
        }
        return {ExifSearch::NotMine, {}};
    }
    if (head.compare(0, 2, "\xFF\xD8") == 0) {
        in.clear();
        in.seekg(2, std::ios::beg);
        return jpeg_exif(in);
    }
    if (image_content_of(head) == ImageContent::Heif) {
        in.clear();
        in.seekg(0, std::ios::beg);
        return heif_exif(in);
    }
    return {ExifSearch::NotMine, {}};
}

}  // namespace vostrel::engine
