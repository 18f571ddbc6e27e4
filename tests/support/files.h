// Small file helpers of the tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::test_support {

// Writes the bytes to the file, creating its folders; replaces an existing file.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Regular files and symbolic links below a folder, sorted; none when the folder is missing.
std::vector<std::filesystem::path> files_below(const std::filesystem::path& dir);
// The same, as '/'-separated paths relative to the folder.
std::vector<std::string> relative_files_below(const std::filesystem::path& dir);
// The text's lines without their line ends ("\n" or "\r\n").
std::vector<std::string> lines_of(std::string_view text);

}  // namespace vostrel::test_support
