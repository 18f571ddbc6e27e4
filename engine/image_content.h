// What a file holds, told by its first bytes (never by its name): the still-image containers
// whose EXIF GPS block is read, or anything else.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace vostrel::engine {

enum class ImageContent {
    None,  // video containers (RIFF, Matroska, QuickTime/MP4, MPEG-TS), unknown content
    Jpeg,
    Heif,  // ISO BMFF with a still-image brand: HEIF/HEIC, AVIF
    Cr3,   // ISO BMFF with Canon's raw brand
    Tiff,  // TIFF and the raw formats built on it (DNG, NEF, ARW, CR2, PEF, SRW), ORF, RW2
    Png,
    Raf,
};

// Bytes of the file's start that decide its content.
inline constexpr std::size_t kContentHeadSize = 16;

// The content of a file whose first bytes are head (fewer when the file is shorter).
ImageContent image_content_of(std::string_view head);
// The same from the file's first bytes; None when it cannot be read.
ImageContent image_content_of_file(const std::filesystem::path& file);

}  // namespace vostrel::engine
