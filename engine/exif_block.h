// Finds a photo's EXIF block (the TIFF structure) without reading anything else of it:
// the APP1 segment of a JPEG, the Exif item of a HEIF/AVIF file (in the file or in `idat`).
#pragma once

#include <istream>
#include <string>

namespace vostrel::engine {

enum class ExifSearch {
    Found,    // block holds the TIFF structure
    NoBlock,  // a JPEG or HEIF file without a usable EXIF block
    NotMine,  // some other format
};

struct ExifBlock {
    ExifSearch result = ExifSearch::NotMine;
    std::string block;
};

// Reads from the file's start. Never throws on damaged input; reads are bounded.
ExifBlock find_exif_block(std::istream& in);

}  // namespace vostrel::engine
