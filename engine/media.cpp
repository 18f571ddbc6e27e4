/*
 * Sorts files into photo, video, raw or other by extension, and turns the media_extensions setting
 * into the set of extensions to track. The category checks compare exactly against lower-case,
 * dotted lists, so callers pass extensions in the form file_extension returns. tracked_extensions
 * brings the setting's texts into that same form, so the two can be compared directly.
 */
#include "engine/media.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

namespace vostrel::engine {
namespace {

constexpr std::array<std::string_view, 6> kPhotos = {".jpg", ".jpeg", ".png",
                                                     ".tif", ".tiff", ".heic"};
constexpr std::array<std::string_view, 8> kVideos = {".mp4",  ".mov", ".m4v", ".mts",
                                                     ".m2ts", ".mxf", ".avi", ".mkv"};
constexpr std::array<std::string_view, 6> kRaws = {".dng", ".nef", ".arw", ".cr2", ".cr3", ".raf"};

std::string ascii_lower(std::string s) {
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char above 127 may be.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view ext) {
    return std::find(set.begin(), set.end(), ext) != set.end();
}

}  // namespace

bool is_photo_ext(std::string_view ext) {
    return contains(kPhotos, ext);
}
bool is_video_ext(std::string_view ext) {
    return contains(kVideos, ext);
}
bool is_raw_ext(std::string_view ext) {
    return contains(kRaws, ext);
}

MediaType media_type_of(std::string_view ext) {
    if (is_photo_ext(ext)) {
        return MediaType::Photo;
    }
    if (is_video_ext(ext)) {
        return MediaType::Video;
    }
    if (is_raw_ext(ext)) {
        return MediaType::Raw;
    }
    return MediaType::Other;
}

std::string file_extension(const std::filesystem::path& name) {
    const std::string n = name.filename().string();
    const auto dot = n.rfind('.');
    // A leading dot marks a hidden file, not an extension: ".jpg" gives "", while "a.b.JPG" gives
    // ".jpg".
    if (dot == std::string::npos || dot == 0) {
        return {};
    }
    return ascii_lower(n.substr(dot));
}

std::set<std::string> tracked_extensions(const Json& media_extensions) {
    // The array test must come first. An empty list passes here, since all_of holds for no
    // elements, and is refused below once nothing was tracked.
    const bool texts =
        media_extensions.is_array() && std::all_of(media_extensions.begin(), media_extensions.end(),
                                                   [](const Json& x) { return x.is_string(); });
    if (!texts) {
        throw std::invalid_argument("Setting media_extensions is not a list of texts: " +
                                    media_extensions.dump());
    }
    std::set<std::string> tracked;
    for (const auto& x : media_extensions) {
        std::string ext = ascii_lower(x.get<std::string>());
        if (!ext.empty() && ext.front() != '.') {
            ext.insert(ext.begin(), '.');
        }
        // Drops "" and a lone ".", which name no extension; the set merges duplicates such as
        // "JPG" and ".jpg".
        if (ext.size() > 1) {
            tracked.insert(std::move(ext));
        }
    }
    if (tracked.empty()) {
        throw std::invalid_argument("Setting media_extensions names no extension: " +
                                    media_extensions.dump());
    }
    return tracked;
}

}  // namespace vostrel::engine
