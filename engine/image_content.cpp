/*
 * Tells a still image's container from the first bytes of a file, without trusting the name.
 * image_content_of_file reads at most kContentHeadSize bytes and hands them to image_content_of,
 * which tries fixed signatures first and the ISO BMFF brand last, and gives None when nothing
 * matches.
 */
#include "engine/image_content.h"

#include <array>
#include <fstream>
#include <string>

namespace vostrel::engine {
namespace {

bool starts_with(std::string_view head, std::string_view magic) {
    // substr clamps to a short head, so a head shorter than the signature compares unequal.
    return head.substr(0, magic.size()) == magic;
}

// ISO BMFF major brands of still images; video brands (isom, mp41, mp42, qt, M4V, 3gp...)
// are not among them.
constexpr std::array<std::string_view, 10> kStillBrands = {"heic", "heix", "heim", "heis", "hevc",
                                                           "hevx", "mif1", "msf1", "avif", "avis"};

}  // namespace

ImageContent image_content_of(std::string_view head) {
    using namespace std::string_view_literals;
    if (starts_with(head, "\xFF\xD8\xFF"sv)) {
        return ImageContent::Jpeg;
    }
    // The sv suffix keeps the NUL bytes: as a plain C string "MM\0*" would shrink to "MM".
    for (std::string_view magic : {"II*\0"sv, "MM\0*"sv, "IIRO"sv, "IIRS"sv, "MMOR"sv, "IIU\0"sv}) {
        if (starts_with(head, magic)) {
            return ImageContent::Tiff;
        }
    }
    if (starts_with(head, "\x89PNG\r\n\x1A\n"sv)) {
        return ImageContent::Png;
    }
    if (starts_with(head, "FUJIFILMCCD-RAW "sv)) {
        return ImageContent::Raf;
    }
    if (head.size() >= 12 && head.substr(4, 4) == "ftyp") {
        const std::string_view brand = head.substr(8, 4);
        if (brand == "crx ") {
            return ImageContent::Cr3;
        }
        for (std::string_view still : kStillBrands) {
            if (brand == still) {
                return ImageContent::Heif;
            }
        }
    }
    return ImageContent::None;
}

ImageContent image_content_of_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string head(kContentHeadSize, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    // A short file sets eof and fail but not bad, so its bytes are still judged; a file that did
    // not open yields an empty head, hence None.
    return in.bad() ? ImageContent::None : image_content_of(head);
}

}  // namespace vostrel::engine
