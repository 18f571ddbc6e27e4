/*
 * Reads the GPS tags of a still image and turns them into decimal degrees. read_gps() looks at the
 * first bytes to choose a path: JPEG and HEIF go through read_gps_block(), which decodes the EXIF
 * block alone, and other image content goes to Exiv2 as a mapped file. Both paths end in
 * gps_from_exif(), which collects the GPS tags and hands the triples to get_decimal_from_dms().
 * The two public entry points set up Exiv2 first and turn exceptions into an empty position. Exiv2
 * keeps process-wide state, so namespaces registered during a read are removed after it.
 */
#include "engine/gps_reader.h"

#include <exiv2/exiv2.hpp>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "engine/exif_block.h"
#include "engine/image_content.h"
#include "platform/file_io.h"

namespace vostrel::engine {
namespace {

void mute_handler(int, const char*) {}

// Exiv2's XMP parser has to be initialized before several threads use it, and these settings hold
// for the whole process; call_once runs them a single time and makes other callers wait until they
// are done.
void init_exiv2_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::LogMsg::setHandler(mute_handler);
        Exiv2::XmpParser::initialize();
#ifdef EXV_ENABLE_BMFF
        Exiv2::enableBMFF(true);
#endif
    });
}

// A text as a real number, the whole text (surrounding blanks allowed) or nothing.
std::optional<double> parse_real(const std::string& text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) {
        ++b;
    }
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) {
        --e;
    }
    const std::string t = text.substr(b, e - b);
    // strtod also takes hexadecimal such as "0x1F", which is refused here.
    if (t.empty() || t.find_first_of("xX") != std::string::npos) {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    // In "12abc", or in a text with a NUL inside, strtod stops short of the end, and the whole
    // text is refused.
    if (end != t.c_str() + t.size()) {
        return std::nullopt;
    }
    return v;
}

std::optional<double> to_real(const DmsValue& v) {
    if (const auto* i = std::get_if<long long>(&v)) {
        return static_cast<double>(*i);
    }
    if (const auto* d = std::get_if<double>(&v)) {
        return *d;
    }
    if (const auto* r = std::get_if<Rational>(&v)) {
        // Both parts become doubles before the division: 2934/100 gives 29.34, where whole-number
        // division would give 29.
        return static_cast<double>(r->numerator) / static_cast<double>(r->denominator);
    }
    return parse_real(std::get<std::string>(v));
}

std::string strip_nuls(std::string s) {
    while (!s.empty() && s.back() == '\0') {
        s.pop_back();
    }
    return s;
}

// A tag's value as the reader sees it: a text, or a sequence of numbers.
struct TagValue {
    bool is_text = false;
    std::string text;
    std::vector<DmsValue> items;
    bool empty() const { return is_text ? text.empty() : items.empty(); }
    // A text falls apart into one-character items: "123" becomes "1", "2" and "3", each parsed
    // later as a component of its own.
    std::vector<DmsValue> as_sequence() const {
        if (!is_text) {
            return items;
        }
        std::vector<DmsValue> chars;
        for (char c : text) {
            chars.emplace_back(std::string(1, c));
        }
        return chars;
    }
};

TagValue convert(const Exiv2::Value& value) {
    TagValue out;
    const long n = value.count();
    switch (value.typeId()) {
        case Exiv2::asciiString:
        case Exiv2::string:
        case Exiv2::comment:
        case Exiv2::undefined:
            out.is_text = true;
            out.text = strip_nuls(value.toString());
            break;
        case Exiv2::unsignedRational:
            // Exiv2 hands these out as signed pairs: the bits are the unsigned values.
            for (long i = 0; i < n; ++i) {
                // A numerator handed out as -1 becomes 4294967295 through the cast.
                const Exiv2::Rational r = value.toRational(i);
                out.items.emplace_back(Rational{static_cast<std::uint32_t>(r.first),
                                                static_cast<std::uint32_t>(r.second)});
            }
            break;
        case Exiv2::signedRational:
            for (long i = 0; i < n; ++i) {
                const Exiv2::Rational r = value.toRational(i);
                out.items.emplace_back(Rational{r.first, r.second});
            }
            break;
        case Exiv2::tiffFloat:
        case Exiv2::tiffDouble:
            for (long i = 0; i < n; ++i) {
                out.items.emplace_back(static_cast<double>(value.toFloat(i)));
            }
            break;
        default:
            for (long i = 0; i < n; ++i) {
                out.items.emplace_back(static_cast<long long>(value.toLong(i)));
            }
            break;
    }
    return out;
}

// Exiv2's table of custom XMP namespaces, by URI.
std::set<std::string> custom_namespaces() {
    std::set<std::string> out;
    // The registry is shared by the whole process, so it is copied under its read lock and callers
    // work on the copy.
    Exiv2::XmpProperties::rwLock_.rdlock();
    for (const auto& entry : Exiv2::XmpProperties::nsRegistry_) {
        out.insert(entry.first);
    }
    Exiv2::XmpProperties::rwLock_.unlock();
    return out;
}

// Removes, when it ends, the XMP namespaces that Exiv2 registered process-wide meanwhile (an
// XMP packet declares any it likes; the table would grow with every file).
class XmpNamespaceScope {
  public:
    XmpNamespaceScope() : before_(custom_namespaces()) {}
    ~XmpNamespaceScope() {
        try {
            // The loop runs over a copy, so unregisterNs() can change the registry meanwhile.
            // Exceptions are held back because one leaving a destructor would end the program.
            for (const auto& ns : custom_namespaces()) {
                if (before_.count(ns) == 0) {
                    Exiv2::XmpProperties::unregisterNs(ns);
                }
            }
        } catch (...) {
        }
    }
    XmpNamespaceScope(const XmpNamespaceScope&) = delete;
    XmpNamespaceScope& operator=(const XmpNamespaceScope&) = delete;

  private:
    std::set<std::string> before_;
};

GpsCoordinates gps_from_exif(const Exiv2::ExifData& exif);

// JPEG and HEIF: the position from the EXIF block alone, so no XMP packet is ever parsed.
// nullopt for other formats.
std::optional<GpsCoordinates> read_gps_block(std::istream& in) {
    const ExifBlock found = find_exif_block(in);
    if (found.result == ExifSearch::NotMine) {
        return std::nullopt;
    }
    // The format is known but offers no block: an empty position, distinct from the nullopt for a
    // foreign format.
    if (found.result == ExifSearch::NoBlock) {
        return GpsCoordinates{};
    }
    Exiv2::ExifData exif;
    Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(found.block.data()),
                              static_cast<std::uint32_t>(found.block.size()));
    return gps_from_exif(exif);
}

// The library's own readers of the formats it is handed (never its video readers).
bool library_reads(int type) {
    namespace t = Exiv2::ImageType;
    return type == t::tiff || type == t::cr2 || type == t::orf || type == t::rw2 ||
           type == t::png || type == t::raf || type == t::bmff;
}

// The file through the library, handed as the file mapped into memory: the library opens only
// narrow names, and this way every name reads alike on every host.
GpsCoordinates read_with_library(const std::filesystem::path& image_path) {
    const platform::MappedFile file(image_path);
    // The library takes the size as a long; where that has 32 bits, a file above 2147483647 bytes
    // gives no position.
    if (file.size() == 0 || file.size() > static_cast<std::size_t>(LONG_MAX)) {
        return {};
    }
    // The image reads straight from the mapping, so the mapped file has to outlive it; being
    // declared first, it is destroyed last.
    auto image = Exiv2::ImageFactory::open(file.data(), static_cast<long>(file.size()));
    // The type is checked before readMetadata(), so metadata of a format off the list is not
    // parsed.
    if (image.get() == nullptr || !library_reads(image->imageType())) {
        return {};
    }
    image->readMetadata();
    return gps_from_exif(image->exifData());
}

GpsCoordinates read_gps(const std::filesystem::path& image_path) {
    std::error_code ec;
    // The overload with an error code yields false for a missing path instead of throwing; a
    // directory is turned away too.
    if (!std::filesystem::is_regular_file(image_path, ec)) {
        return {};
    }
    // Declared ahead of the reading, so its cleanup runs on each return below and when an
    // exception passes through.
    XmpNamespaceScope namespaces;
    {
        std::ifstream in(image_path, std::ios::binary);
        if (!in) {
            return {};
        }
        std::string head(kContentHeadSize, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        head.resize(static_cast<std::size_t>(in.gcount()));
        const ImageContent content = image_content_of(head);
        if (content == ImageContent::None) {
            return {};
        }
        if (content == ImageContent::Jpeg || content == ImageContent::Heif) {
            // A file shorter than the head leaves the fail bit set, and seekg() would then do
            // nothing, so clear() has to come first.
            in.clear();
            in.seekg(0, std::ios::beg);
            return read_gps_block(in).value_or(GpsCoordinates{});
        }
    }
    return read_with_library(image_path);
}

GpsCoordinates gps_from_exif(const Exiv2::ExifData& exif) {
    if (exif.empty()) {
        return {};
    }
    std::map<std::string, TagValue> gps;
    for (const auto& datum : exif) {
        if (datum.groupName() != "GPSInfo") {
            continue;
        }
        std::string name = datum.tagName();
        // A tag without a known name gets its decimal number as key, so 0x001f becomes "31". When
        // a name occurs twice, the later value replaces the earlier.
        if (name.empty() || name.rfind("0x", 0) == 0) {
            name = std::to_string(datum.tag());
        }
        gps[name] = convert(datum.value());
    }
    if (gps.empty()) {
        return {};
    }
    const char* keys[] = {"GPSLatitude", "GPSLatitudeRef", "GPSLongitude", "GPSLongitudeRef"};
    // All four tags are required: without a reference the hemisphere is unknown, and the photo
    // counts as having no position.
    for (const char* k : keys) {
        auto it = gps.find(k);
        if (it == gps.end() || it->second.empty()) {
            return {};
        }
    }
    auto ref_text = [&](const char* k) {
        const TagValue& v = gps.at(k);
        return v.is_text ? v.text : std::string();
    };
    const auto lat =
        get_decimal_from_dms(gps.at("GPSLatitude").as_sequence(), ref_text("GPSLatitudeRef"));
    const auto lon =
        get_decimal_from_dms(gps.at("GPSLongitude").as_sequence(), ref_text("GPSLongitudeRef"));
    if (!lat || !lon) {
        return {};
    }
    return GpsCoordinates{lat, lon};
}

}  // namespace

std::optional<double> get_decimal_from_dms(const std::vector<DmsValue>& dms,
                                           const std::string& ref) {
    if (dms.size() < 3) {
        return std::nullopt;
    }
    const auto d = to_real(dms[0]);
    const auto m = to_real(dms[1]);
    const auto s = to_real(dms[2]);
    if (!d || !m || !s) {
        return std::nullopt;
    }
    // 12, 30 and 36 with "W" give 12 + 0.5 + 0.01 = 12.51, returned as -12.51. Components past the
    // third are ignored, and a reference other than exactly "S" or "W" leaves the sign alone.
    double decimal = *d + *m / 60.0 + *s / 3600.0;
    if (ref == "S" || ref == "W") {
        decimal = -decimal;
    }
    return decimal;
}

std::optional<GpsCoordinates> extract_gps_from_block(std::istream& in) {
    try {
        init_exiv2_once();
        XmpNamespaceScope namespaces;
        return read_gps_block(in);
    } catch (...) {
        // A failure while reading counts as no position; nullopt stays reserved for another
        // format.
        return GpsCoordinates{};
    }
}

GpsCoordinates extract_gps_coordinates(const std::filesystem::path& image_path) {
    try {
        init_exiv2_once();
        return read_gps(image_path);
    } catch (...) {
        return {};
    }
}

}  // namespace vostrel::engine
