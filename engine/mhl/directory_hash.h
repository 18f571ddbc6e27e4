// Folder hashes of a hash list, from the xxh128 values of the files below each folder.
//
// content:   xxh128 of the children's hashes (a file's hash, a sub-folder's content hash),
//            as bytes, sorted, concatenated;
// structure: xxh128 of, per child, its UTF-8 name followed by its hash (a file's hash, a
//            sub-folder's structure hash), those byte strings sorted and concatenated.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vostrel::engine::mhl {

struct DirectoryHashes {
    std::string content;    // xxh128, hex
    std::string structure;  // xxh128, hex
};

// (relative '/'-separated path, xxh128 hex) of files -> the hashes of every folder that holds
// one of them, by relative path; the root folder is "". A file whose hash is not hex is left
// out.
std::map<std::string, DirectoryHashes> directory_hashes(
    const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace vostrel::engine::mhl
