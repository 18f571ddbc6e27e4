// A photo's bytes through the EXIF block search and the GPS reading of the block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "engine/gps_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    const auto gps = vostrel::engine::extract_gps_from_block(in);
    if (gps && gps->latitude.has_value() != gps->longitude.has_value()) {
        std::abort();  // a position is both values or neither
    }
    return 0;
}
