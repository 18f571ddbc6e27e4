/*
 * Reads and writes whole files as raw bytes, lists folder trees in a stable order and splits text
 * into lines. Writing reports failure by an exception, while reading and listing return what they
 * could get, so a caller that must tell a missing file from an empty one has to check separately.
 * The relative listing is built on the absolute one.
 */
#include "tests/support/files.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace vostrel::test_support {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view bytes) {
    // A bare file name has no parent, and create_directories would fail on an empty path.
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing here brings out a write error that the stream's destructor would swallow.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<fs::path> files_below(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    // The error_code forms keep a missing folder from throwing: the loop ends at the first error
    // and returns what was found until then.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (it->is_symlink(ec) || it->is_regular_file(ec)) {
            out.push_back(it->path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> relative_files_below(const fs::path& dir) {
    std::vector<std::string> out;
    for (const fs::path& file : files_below(dir)) {
        out.push_back(file.lexically_relative(dir).generic_string());
    }
    // Sorted again because paths compare part by part and strings by character: "a/b" precedes
    // "a.txt" as a path but follows it as text.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string line(text.substr(0, end));
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
        // Text without a final line end still yields its last line, while "a\n" gives one line and
        // no empty one after it.
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace vostrel::test_support
