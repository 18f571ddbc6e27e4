// The archive steps of an update: unpacking a ZIP into the extraction folder, finding the
// running application bundle and writing the script that swaps it for the new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vostrel::engine::update {

struct ExtractLimits {
    std::uint64_t max_total_bytes = 4ULL << 30;  // unpacked data of all entries together
    std::uint64_t max_entries = 200000;
};

// Unpacks every entry of the ZIP archive into folder, which must exist. An entry that names a
// path outside the folder (an absolute path, a ".." piece), a link that leads out of it or
// has a ".." piece at all (through other links it could lead out), a device, FIFO or socket, or
// data beyond the limits stops the extraction: the folder is then removed and std::runtime_error
// names the entry.
void extract_update_archive(const std::filesystem::path& archive,
                            const std::filesystem::path& folder, const ExtractLimits& limits = {});

// Going up from the executable's path to, not including, the file-system root: the first path
// whose last name ends in ".app".
std::optional<std::filesystem::path> find_running_bundle(const std::filesystem::path& executable);

// One shell word that bash takes literally: the text in single quotes, each single quote in it
// written as '\''.
std::string shell_quote(const std::string& text);

// The bash script that waits a second, deletes the running bundle, copies the new bundle in
// its place and opens it. Paths are UTF-8.
std::string swap_script(const std::string& running_bundle, const std::string& new_bundle);

// Writes the script in UTF-8 with the permission bits 755. Throws on failure.
void write_swap_script(const std::filesystem::path& script, const std::string& text);

}  // namespace vostrel::engine::update
