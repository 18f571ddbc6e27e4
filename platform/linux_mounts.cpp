/*
 * Turns the text of a mount table into entries, picks the ones that can be cards and finds which
 * of them holds a given path. Data flows one way: parse_mountinfo splits and decodes lines,
 * card_volumes filters and labels the entries, and volume_holding searches the result. Nothing
 * here opens a file or keeps state; device labels come from the reader the caller passes in. Path
 * comparisons are lexical, so symbolic links are not followed.
 */
#include "platform/linux_mounts.h"

#include "platform/hex_digit.h"

namespace vostrel::platform::linux_mounts {
namespace {

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

// Runs of spaces count as one separator, so no field is empty and a blank line gives no fields.
std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') {
            ++i;
        }
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ') {
            ++i;
        }
        if (i > start) {
            fields.push_back(line.substr(start, i - start));
        }
    }
    return fields;
}

// Mount points are kept as UTF-8 strings; going through u8string keeps the conversion independent
// of the narrow encoding.
std::filesystem::path utf8_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Compares the immediate parent only: with /media/user1 in the list, /media/user1/SD matches and
// /media/user1/SD/sub does not.
bool directly_in(const std::filesystem::path& mount_point,
                 const std::vector<std::filesystem::path>& folders) {
    const auto parent = mount_point.parent_path();
    for (const auto& folder : folders) {
        if (!folder.empty() && folder.lexically_normal() == parent) {
            return true;
        }
    }
    return false;
}

// True when path is base or lies below it (by whole components).
bool is_within(const std::filesystem::path& path, const std::filesystem::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty()) {
            continue;  // the empty element a trailing separator leaves
        }
        // Comparing components instead of characters keeps /media/SD10 from counting as inside
        // /media/SD1.
        if (p == path.end() || *p != *b) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string decode_octal_escapes(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // An escape needs three octal digits after the backslash; anything else, such as a
        // backslash near the end, is copied unchanged. For \040 the value is 0*64 + 4*8 + 0 = 32,
        // a space.
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
            is_octal(field[i + 2]) && is_octal(field[i + 3])) {
            const int value =
                (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            out += static_cast<char>(value);
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::string decode_hex_escapes(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Both digits must be valid, as hex_digit_value is negative for other characters. \x20
        // gives 2*16 + 0 = 32, a space.
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' &&
            hex_digit_value(name[i + 2]) >= 0 && hex_digit_value(name[i + 3]) >= 0) {
            out +=
                static_cast<char>(hex_digit_value(name[i + 2]) * 16 + hex_digit_value(name[i + 3]));
            i += 3;
        } else {
            out += name[i];
        }
    }
    return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> entries;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A last line without a newline is still parsed; clearing text then ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

        // id parent major:minor root mount-point options [optional...] - type source super
        const auto fields = split_fields(line);
        // Fields 0 to 5 are fixed and the optional ones start at 6, so the search for "-" starts
        // there. In "36 35 8:1 / /mnt/a rw shared:1 - ext4 /dev/sdb1 rw" dash becomes 7, the type
        // is field 8 and the source field 9.
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") {
            ++dash;
        }
        // Without a separator dash equals the field count, so this also drops such lines, along
        // with those lacking a type or source.
        if (fields.size() < 6 || dash + 2 >= fields.size()) {
            continue;
        }
        // Decoding comes after splitting, because a decoded space inside a mount point would
        // otherwise break it into two fields.
        entries.push_back({decode_octal_escapes(fields[3]), decode_octal_escapes(fields[4]),
                           decode_octal_escapes(fields[dash + 1]),
                           decode_octal_escapes(fields[dash + 2])});
    }
    return entries;
}

std::vector<Volume> card_volumes(const std::vector<MountEntry>& mounts,
                                 const LabelReader& read_label,
                                 const std::vector<std::filesystem::path>& media_folders) {
    std::vector<Volume> volumes;
    for (const auto& m : mounts) {
        // A root other than "/" means only a subfolder is mounted, as with a bind mount. Sources
        // such as tmpfs or proc fail the /dev/ test, and read_label is not called for anything
        // skipped here.
        if (m.root != "/" || m.mount_point == "/" || !m.source.starts_with("/dev/")) {
            continue;
        }
        std::optional<std::string> label;
        if (read_label) {
            label = read_label(m.source);
        }
        // An empty label counts as a missing one, so both fall back to the folder name.
        if (!label || label->empty()) {
            const auto mount_point = utf8_path(m.mount_point).lexically_normal();
            if (directly_in(mount_point, media_folders)) {
                label = utf8_text(mount_point.filename());
            }
        }
        if (label && !label->empty()) {
            volumes.push_back({m.mount_point, m.source, *label});
        }
    }
    return volumes;
}

std::optional<Volume> volume_holding(const std::vector<Volume>& volumes,
                                     const std::filesystem::path& path) {
    const auto target = path.lexically_normal();
    std::optional<Volume> best;
    std::size_t best_depth = 0;
    for (const auto& v : volumes) {
        const auto mount_point = utf8_path(v.mount_point).lexically_normal();
        if (!is_within(target, mount_point)) {
            continue;
        }
        // Depth counts path components, the root included: /media/SD is 3 and /media/SD/inner is
        // 4, so a path below both belongs to the inner volume.
        const auto depth =
            static_cast<std::size_t>(std::distance(mount_point.begin(), mount_point.end()));
        if (!best || depth > best_depth) {
            best = v;
            best_depth = depth;
        }
    }
    return best;
}

}  // namespace vostrel::platform::linux_mounts
