// Read-only file mappings with CreateFileMappingW, on a file opened by its wide name.
#include <windows.h>

#include <cerrno>
#include <cstdint>

#include "platform/file_io.h"
#include "platform/host_native.h"

namespace vostrel::platform {

MappedFile::MappedFile(const std::filesystem::path& path) {
    FileStatus at_open;
    const File file = File::open_regular_for_reading(path, at_open);
    if (at_open.size == 0) {
        return;
    }
    // The size as opened: a file that has shrunk since fails here instead of at a touch.
    HANDLE mapping = CreateFileMappingW(reinterpret_cast<HANDLE>(file.handle_), nullptr,
                                        PAGE_READONLY, static_cast<DWORD>(at_open.size >> 32),
                                        static_cast<DWORD>(at_open.size), nullptr);
    if (mapping == nullptr) {
        throw FileError(FileError::Step::Read, native::errno_from_win32(GetLastError()), path);
    }
    const auto size = static_cast<std::size_t>(at_open.size);
    void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size);
    const DWORD error = GetLastError();
    CloseHandle(mapping);  // the view keeps the mapping
    if (view == nullptr) {
        throw FileError(FileError::Step::Read, native::errno_from_win32(error), path);
    }
    data_ = static_cast<const unsigned char*>(view);
    size_ = size;
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) {
        UnmapViewOfFile(data_);
    }
}

}  // namespace vostrel::platform
