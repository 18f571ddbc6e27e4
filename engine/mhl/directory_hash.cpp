/*
 * Computes the content and structure hash of each folder in a list of files. directory_hashes
 * first builds a tree from the paths, then hash_folder walks it depth first, because a folder's
 * hashes need those of its sub-folders.
 */
#include "engine/mhl/directory_hash.h"

#include <algorithm>

#include "engine/mhl/hash_formats.h"

namespace vostrel::engine::mhl {

namespace {

struct Folder {
    std::map<std::string, std::string> files;  // name -> hash bytes
    std::map<std::string, Folder> folders;
};

struct Bytes {
    std::string content;
    std::string structure;
};

// Sorting the byte strings makes the result independent of the order in which children were
// gathered.
std::string hash_sorted(std::vector<std::string> parts) {
    std::sort(parts.begin(), parts.end());
    Xxh128 x;
    for (const auto& p : parts) {
        x.update(p.data(), p.size());
    }
    return x.hex_digest();
}

Bytes hash_folder(const Folder& f, const std::string& path,
                  std::map<std::string, DirectoryHashes>& out) {
    std::vector<std::string> content;
    std::vector<std::string> structure;
    for (const auto& [name, hash] : f.files) {
        // Names stay out of content, so renaming a file changes only the structure hash.
        content.push_back(hash);
        structure.push_back(name + hash);
    }
    for (const auto& [name, sub] : f.folders) {
        const Bytes b = hash_folder(sub, path.empty() ? name : path + "/" + name, out);
        content.push_back(b.content);
        structure.push_back(name + b.structure);
    }
    DirectoryHashes& h = out[path];
    h.content = hash_sorted(std::move(content));
    h.structure = hash_sorted(std::move(structure));
    // Parents hash the raw 16 bytes, not the hex text; a hex digest always converts, so the
    // optional is never empty here.
    return {*bytes_of_hex(h.content), *bytes_of_hex(h.structure)};
}

}  // namespace

std::map<std::string, DirectoryHashes> directory_hashes(
    const std::vector<std::pair<std::string, std::string>>& files) {
    Folder root;
    for (const auto& [path, hex] : files) {
        const auto bytes = bytes_of_hex(hex);
        if (!bytes) {
            continue;
        }
        Folder* f = &root;
        std::size_t from = 0;
        // For "a/b/c.jpg" this steps into a, then b, creating them when missing, and leaves
        // "c.jpg" for the file entry.
        for (auto at = path.find('/'); at != std::string::npos; at = path.find('/', from)) {
            f = &f->folders[path.substr(from, at - from)];
            from = at + 1;
        }
        f->files[path.substr(from)] = *bytes;
    }
    std::map<std::string, DirectoryHashes> out;
    if (!files.empty()) {
        hash_folder(root, "", out);
    }
    return out;
}

}  // namespace vostrel::engine::mhl
