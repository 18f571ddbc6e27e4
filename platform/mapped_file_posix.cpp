// Read-only file mappings with mmap.
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>

#include "platform/file_io.h"

namespace vostrel::platform {

// A mapping stays valid after its descriptor is closed, so the File may end with this constructor.
MappedFile::MappedFile(const std::filesystem::path& path) {
    FileStatus at_open;
    const File file = File::open_regular_for_reading(path, at_open);
    // mmap refuses a length of zero with EINVAL, so an empty file must return before the call.
    if (at_open.size == 0) {
        return;
    }
    const auto size = static_cast<std::size_t>(at_open.size);
    void* view = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, static_cast<int>(file.handle_), 0);
    if (view == MAP_FAILED) {
        throw FileError(FileError::Step::Read, errno, path);
    }
    // Set after the MAP_FAILED test, so the destructor never unmaps that marker.
    data_ = static_cast<const unsigned char*>(view);
    size_ = size;
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) {
        ::munmap(const_cast<unsigned char*>(data_), size_);
    }
}

}  // namespace vostrel::platform
