#include "engine/extension_list.h"

#include <algorithm>
#include <cstdint>

#include "engine/case_fold.h"
#include "engine/drive_registry.h"

namespace vostrel::engine {

namespace {

// The lower-case letter of an upper-case one in the Latin, Greek, Cyrillic and Armenian
// alphabets and the full-width Latin forms; any other character as it is.
char32_t lower_letter(char32_t c) {
    const auto in = [c](char32_t first, char32_t last) { return c >= first && c <= last; };
    if (in('A', 'Z') || (in(0xC0, 0xDE) && c != 0xD7) || (in(0x391, 0x3AB) && c != 0x3A2) ||
        in(0x410, 0x42F) || in(0xFF21, 0xFF3A)) {
        return c + 32;
    }
    if (in(0x400, 0x40F)) {
        return c + 80;
    }
    if (in(0x531, 0x556)) {
        return c + 48;
    }
    if (c == 0x178) {
        return 0xFF;
    }
    const bool even_pairs = in(0x100, 0x12F) || in(0x132, 0x137) || in(0x14A, 0x177) ||
                            in(0x460, 0x481) || in(0x48A, 0x4BF) || in(0x1E00, 0x1E95) ||
                            in(0x1EA0, 0x1EFF);
    const bool odd_pairs = in(0x139, 0x148) || in(0x179, 0x17E) || in(0x4C1, 0x4CE);
    if ((even_pairs && c % 2 == 0) || (odd_pairs && c % 2 == 1)) {
        return c + 1;
    }
    return c;
}

// UTF-8 text in lower case; "İ" becomes "i" and a combining dot above. Bytes that are not
// part of a well-formed sequence are kept as they are.
std::string lower_utf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        bool well_formed =
            lead < 0x80 || (lead >= 0xC2 && lead <= 0xF4 && i + length <= text.size());
        for (std::size_t k = 1; well_formed && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            well_formed = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        if (!well_formed) {
            out += text[i++];
            continue;
        }
        if (code == 0x130) {
            out += "i\xCC\x87";
        } else {
            append_utf8(out, lower_letter(code));
        }
        i += length;
    }
    return out;
}

}  // namespace

std::optional<std::string> normalize_extension(const std::string& input) {
    const std::string trimmed = trim(input);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    std::string ext = lower_utf8(trimmed);
    if (ext.front() != '.') {
        ext.insert(ext.begin(), '.');
    }
    return ext;
}

bool add_extension(std::vector<std::string>& list, const std::string& input) {
    auto ext = normalize_extension(input);
    if (!ext || std::find(list.begin(), list.end(), *ext) != list.end()) {
        return false;
    }
    list.push_back(std::move(*ext));
    return true;
}

}  // namespace vostrel::engine
