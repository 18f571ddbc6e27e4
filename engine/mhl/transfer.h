// The media hash list generation an ingest adds to its destination.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_io.h"

namespace vostrel::engine::mhl {

struct PublishedFile {
    std::filesystem::path path;  // under its final name
    std::uint64_t size = 0;
    platform::FileTime modified;
    std::string xxh128;     // of the bytes read from the card
    bool verified = false;  // the copy read back gave the same
};

// Adds a transfer generation listing the files (paths relative to base) to base's history.
// Logs what it did or why it could not; never throws.
void record_transfer(const std::filesystem::path& base, const std::vector<PublishedFile>& files);

}  // namespace vostrel::engine::mhl
