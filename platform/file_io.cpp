// The parts of file_io.h that are the same on every host.
#include "platform/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/paths.h"

namespace vostrel::platform {
namespace fs = std::filesystem;

std::string errno_text(int error) {
    return "[Errno " + std::to_string(error) + "] " + std::strerror(error);
}

std::string errno_text(int error, const fs::path& path) {
    return errno_text(error) + ": '" + path_to_utf8(path) + "'";
}

// The base class is built first, so the message is made from path before the last initializer
// moves it away.
FileError::FileError(Step step, int error, fs::path path)
    : std::runtime_error(errno_text(error, path)),
      step_(step),
      error_(error),
      path_(std::move(path)) {}

FileStatus file_status(const fs::path& path, bool follow_links) {
    int error = 0;
    if (auto s = try_file_status(path, follow_links, &error)) {
        return *s;
    }
    throw FileError(FileError::Step::Status, error, path);
}

File File::open_regular_for_reading(const fs::path& path, FileStatus& at_open) {
    // The type is checked on the open handle, not on the name, so a name swapped in between cannot
    // bring in another kind of file.
    File f = open_for_reading(path);
    at_open = f.status();
    if (at_open.type != FileType::Regular) {
        throw FileError(FileError::Step::Open, EINVAL, path);
    }
    return f;
}

std::string read_regular_file(const fs::path& path, std::uint64_t limit) {
    FileStatus at_open;
    File file = File::open_regular_for_reading(path, at_open);
    if (at_open.size > limit) {
        throw FileError(FileError::Step::Read, EFBIG, path);
    }
    // One byte more than the bound tells a file that grew past it.
    std::string data(static_cast<std::size_t>(at_open.size) + 1, '\0');
    std::size_t have = 0;
    // A file that kept its size ends in one pass: 100 bytes read into 101 leave room. A full
    // buffer means the file grew. With a limit of 10000, 101 then becomes 101 * 2 + 4096 = 4298
    // and next 10001, where a full buffer proves the file too large.
    while (true) {
        if (have == data.size()) {
            if (have > limit) {
                throw FileError(FileError::Step::Read, EFBIG, path);
            }
            data.resize(std::min<std::uint64_t>(limit + 1, have * 2 + 4096));
        }
        const std::size_t n = file.read(data.data() + have, data.size() - have);
        have += n;
        if (n == 0 || have < data.size()) {
            break;
        }
    }
    if (have > limit) {
        throw FileError(FileError::Step::Read, EFBIG, path);
    }
    data.resize(have);
    return data;
}

File::File(std::intptr_t handle, fs::path path) : handle_(handle), path_(std::move(path)) {}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        // old takes over the present handle and closes it at the end of the block; an error from
        // that close is dropped.
        File old(std::move(*this));
        handle_ = std::exchange(other.handle_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

void File::fail(FileError::Step step, int error) const {
    throw FileError(step, error, path_);
}

// A moved-from fs::path need not be empty, and a path left behind would make the old object delete
// the file. The exchange empties it for certain.
TempFile::TempFile(TempFile&& other) noexcept
    : file_(std::move(other.file_)), path_(std::exchange(other.path_, fs::path())) {}

TempFile::~TempFile() {
    remove();
}

bool TempFile::publish(const fs::path& target, bool replace) {
    file_.close();
    if (replace) {
        rename_replacing(path_, target);
    } else if (!rename_no_replace(path_, target)) {
        return false;
    }
    // An empty path_ tells the destructor there is nothing to remove. After a false return or a
    // throw it is still set, so the temporary file goes.
    path_.clear();
    return true;
}

fs::path TempFile::release() {
    file_.close();
    return std::exchange(path_, fs::path());
}

void TempFile::remove() {
    try {
        file_.close();
    } catch (const FileError&) {
        // The file goes anyway.
    }
    if (!path_.empty()) {
        remove_file(path_);
        path_.clear();
    }
}

std::string read_whole_file(const fs::path& path, std::uint64_t max_size) {
    FileStatus st;
    File f = File::open_regular_for_reading(path, st);
    if (st.size > max_size) {
        throw FileError(FileError::Step::Read, EFBIG, path);
    }
    // The size at open fixes the buffer: bytes added later are left out, and a file that shrank
    // gives a shorter string.
    std::string bytes(static_cast<std::size_t>(st.size), '\0');
    bytes.resize(f.read(bytes.data(), bytes.size()));
    return bytes;
}

}  // namespace vostrel::platform
