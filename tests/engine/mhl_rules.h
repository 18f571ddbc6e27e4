// Checks of media hash list files written without the engine's own reader: the rules of the
// ASC MHL v2.0 schemas (read with libxml2), C4 ids and folder hashes recomputed here.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vostrel::test_mhl {

// The schema rules a generation file or a chain file breaks; empty when it keeps them.
std::vector<std::string> generation_rule_breaks(const std::string& xml);
std::vector<std::string> chain_rule_breaks(const std::string& xml);

struct RecordedHash {
    std::string path;
    std::string action;
    std::string value;
};
// Every file hash element of a generation (xxh128 only), in document order.
std::vector<RecordedHash> recorded_xxh128(const std::string& xml);
// (path, content, structure) of each directoryhash, and ("", content, structure) of the root.
std::vector<std::tuple<std::string, std::string, std::string>> recorded_folders(
    const std::string& xml);
// The chain's (path, c4) entries in order.
std::vector<std::pair<std::string, std::string>> chain_entries(const std::string& xml);
// The element texts at a path of local names from the root ("processinfo/process").
std::vector<std::string> texts_at(const std::string& xml, const std::string& path);

// SHA-512 of the bytes in base 58, "c4" before it: computed here, apart from the engine.
std::string c4_of(const std::string& bytes);
// Folder hashes by the rules: content from the sorted child hashes, structure from the sorted
// (name, child structure hash) pairs; path "" is the root.
std::map<std::string, std::pair<std::string, std::string>> folder_hashes(
    const std::vector<std::pair<std::string, std::string>>& file_hashes);

}  // namespace vostrel::test_mhl
