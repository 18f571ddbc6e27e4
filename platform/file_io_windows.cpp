// Files and folders on Windows: wide paths, CreateFileW and its family.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <random>
#include <string>
#include <utility>

#include "platform/file_io.h"
#include "platform/host_native.h"

namespace vostrel::platform {
namespace fs = std::filesystem;
using Step = FileError::Step;

namespace {

// FILETIME counts in ticks of 100 ns, which is why nanoseconds are divided or multiplied by 100
// further down.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kEpochTicks = 116'444'736'000'000'000;  // 1601-01-01 to 1970-01-01

HANDLE handle_of(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

// Reads the thread's last error, so call it straight after the failing call: another Windows call
// in between, even CloseHandle, may overwrite the code.
int last_errno() {
    return native::errno_from_win32(GetLastError());
}

// Paths beyond the classic limit of 260 characters, written the way the wide calls take them.
std::wstring wide(const fs::path& path) {
    std::wstring w = path.native();
    // MAX_PATH - 12 is 248, the shorter limit that CreateDirectoryW sets for folders. Relative
    // paths stay as they are, since the prefix works only with absolute ones, and a path that
    // already has it is not prefixed twice.
    if (w.size() >= MAX_PATH - 12 && path.is_absolute() && w.rfind(LR"(\\?\)", 0) != 0) {
        // The prefix turns off the system's own path parsing, so forward slashes would no longer
        // count as separators.
        std::replace(w.begin(), w.end(), L'/', L'\\');
        // A network path loses its two leading backslashes and gets the UNC form: \\server\share\x
        // becomes \\?\UNC\server\share\x, while C:\x becomes \\?\C:\x.
        if (w.rfind(LR"(\\)", 0) == 0) {
            return LR"(\\?\UNC\)" + w.substr(2);
        }
        return LR"(\\?\)" + w;
    }
    return w;
}

FileTime from_filetime(const FILETIME& ft) {
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                  ft.dwLowDateTime) -
        kEpochTicks;
    std::int64_t seconds = ticks / kTicksPerSecond;
    std::int64_t rest = ticks % kTicksPerSecond;
    // Division rounds toward zero, so times before 1970 need a borrow to keep the nanoseconds
    // positive: -1 tick gives 0 s and -1, which becomes -1 s and 9,999,999 ticks, or 999,999,900
    // ns.
    if (rest < 0) {
        seconds -= 1;
        rest += kTicksPerSecond;
    }
    return FileTime{seconds, static_cast<std::uint32_t>(rest * 100)};
}

// The reverse of from_filetime. Anything finer than a tick is cut off: 150 ns becomes 1 tick.
FILETIME to_filetime(FileTime t) {
    const std::uint64_t ticks =
        static_cast<std::uint64_t>(t.seconds * kTicksPerSecond + t.nanoseconds / 100 + kEpochTicks);
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffffu);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}

FileType type_of(DWORD attributes, DWORD reparse_tag) {
    // Must come before the folder test, because a junction or a link to a folder carries the
    // directory attribute too. Reparse points with other tags are judged by their plain
    // attributes.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        (reparse_tag == IO_REPARSE_TAG_SYMLINK || reparse_tag == IO_REPARSE_TAG_MOUNT_POINT)) {
        return FileType::Link;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return FileType::Folder;
    }
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
        return FileType::Other;
    }
    return FileType::Regular;
}

// The read-only attribute is the only thing consulted, so folders get 0444 or 0666 as well, with
// no execute bits.
std::uint32_t mode_of(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
}

// Volume serial number and file index together identify the file, as device and inode do on POSIX.
// A reparse_tag of 0 means the result is never a Link.
FileStatus status_of(const BY_HANDLE_FILE_INFORMATION& info, DWORD reparse_tag) {
    FileStatus s;
    s.type = type_of(info.dwFileAttributes, reparse_tag);
    s.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    s.modified = from_filetime(info.ftLastWriteTime);
    s.accessed = from_filetime(info.ftLastAccessTime);
    s.device = info.dwVolumeSerialNumber;
    s.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    s.mode = mode_of(info.dwFileAttributes);
    return s;
}

// The reparse tag of a path that is a reparse point; 0 otherwise.
DWORD reparse_tag_of(const fs::path& path) {
    WIN32_FIND_DATAW data;
    // The search looks at the entry itself and does not follow a link. If it fails, the 0 makes
    // type_of fall back on the attributes.
    HANDLE h = FindFirstFileExW(wide(path).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) {
        return 0;
    }
    FindClose(h);
    // dwReserved0 holds the tag only when the reparse attribute is set; otherwise its content
    // means nothing.
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? data.dwReserved0 : 0;
}

// ReadFile and WriteFile take a 32-bit count, and a plain cast would turn 4 GiB into 0. The cap of
// 1 GiB per call prevents that, so callers that need every byte must loop.
DWORD chunk(std::size_t n) {
    return static_cast<DWORD>(std::min<std::size_t>(n, std::size_t{1} << 30));
}

// Splits the offset into its halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1. The other
// fields stay zero, so there is no event handle.
OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

}  // namespace

namespace native {

// Callers here depend on the groups: EEXIST decides between a false result and a throw in
// rename_no_replace and make_folder, and ENOSPC is what is_out_of_space looks for.
int errno_from_win32(unsigned long error) {
    switch (error) {
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        // A file that another process holds open or has locked thus looks the same to callers as
        // one with denied access.
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return EACCES;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER:
            return EINVAL;
        case ERROR_NOT_SUPPORTED:
            return ENOSYS;
        // Codes without an entry above become a general I/O error, so a caller that must tell a
        // new one apart needs a case here.
        default:
            return EIO;
    }
}

}  // namespace native

// Expects an errno value, not a Win32 code; errno_from_win32 maps both disk-full codes to ENOSPC.
bool is_out_of_space(int error) {
    return error == ENOSPC;
}

// Opens the path for its attributes only and reads them from the handle. On failure the result is
// empty and *error, if given, is set; on success *error is left untouched.
std::optional<FileStatus> try_file_status(const fs::path& path, bool follow_links, int* error) {
    // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS.
    // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself instead of its target.
    const DWORD flags =
        FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE h = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (error != nullptr) {
            *error = last_errno();
        }
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const BOOL ok = GetFileInformationByHandle(h, &info);
    // Taken before CloseHandle, which may replace the last error.
    const int err = ok ? 0 : last_errno();
    CloseHandle(h);
    if (!ok) {
        if (error != nullptr) {
            *error = err;
        }
        return std::nullopt;
    }
    // The handle information has the attribute but not the tag, so a second lookup by path fetches
    // it. When links are followed the handle is the target's, and no tag is needed.
    const DWORD tag = !follow_links && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                          ? reparse_tag_of(path)
                          : 0;
    return status_of(info, tag);
}

// Follows links, so a link whose target is gone does not exist here. Other failures, such as
// denied access, also give false.
bool path_exists(const fs::path& path) {
    return try_file_status(path, true).has_value();
}

void set_file_times(const fs::path& path, FileTime accessed, FileTime modified) {
    // Works on folders too, thanks to FILE_FLAG_BACKUP_SEMANTICS, and on the target of a link,
    // since the reparse flag is not given.
    HANDLE h = CreateFileW(wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        throw FileError(Step::SetTimes, last_errno(), path);
    }
    const FILETIME a = to_filetime(accessed);
    const FILETIME m = to_filetime(modified);
    // The null pointer leaves the creation time unchanged.
    const BOOL ok = SetFileTime(h, nullptr, &a, &m);
    const int err = ok ? 0 : last_errno();
    CloseHandle(h);
    if (!ok) {
        throw FileError(Step::SetTimes, err, path);
    }
}

// --- File -----------------------------------------------------------------------------------

File File::open_for_reading(const fs::path& path) {
    // Sharing is as wide as possible: others may write, rename or delete the file while it is
    // being read.
    HANDLE h = CreateFileW(
        wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        throw FileError(Step::Open, last_errno(), path);
    }
    return File(reinterpret_cast<std::intptr_t>(h), path);
}

File::~File() {
    // -1 marks a closed file and is also the value of INVALID_HANDLE_VALUE. A failed close goes
    // unnoticed here; call close() first where that matters.
    if (handle_ != -1) {
        CloseHandle(handle_of(handle_));
    }
}

bool File::is_open() const {
    return handle_ != -1;
}

// Keeps reading until n bytes are there or the file ends, so a count below n means the end was
// reached.
std::size_t File::read(char* data, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        DWORD r = 0;
        if (!ReadFile(handle_of(handle_), data + got, chunk(n - got), &r, nullptr)) {
            if (GetLastError() == ERROR_HANDLE_EOF) {
                break;
            }
            fail(Step::Read, last_errno());
        }
        // At the end of a file a synchronous read succeeds with zero bytes; without this test the
        // loop would never finish.
        if (r == 0) {
            break;
        }
        got += r;
    }
    return got;
}

// Makes a single call, unlike read(), so it may return fewer than n bytes before the end, at most
// 1 GiB at a time.
std::size_t File::pread(char* data, std::size_t n, std::uint64_t offset) {
    OVERLAPPED o = at(offset);
    DWORD r = 0;
    if (!ReadFile(handle_of(handle_), data, chunk(n), &r, &o)) {
        // With an explicit offset, a read at or past the end fails with this code instead of
        // succeeding with zero bytes.
        if (GetLastError() == ERROR_HANDLE_EOF) {
            return 0;
        }
        fail(Step::Read, last_errno());
    }
    return r;
}

void File::write(const char* data, std::size_t n) {
    while (n > 0) {
        DWORD w = 0;
        if (!WriteFile(handle_of(handle_), data, chunk(n), &w, nullptr)) {
            fail(Step::Write, last_errno());
        }
        // Moves past what was really written, so a partial write or a capped chunk carries on with
        // the rest.
        data += w;
        n -= w;
    }
}

void File::pwrite(const char* data, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
        // Built anew each turn because offset moves on: 3 GiB from offset 0 goes out at 0, 1 GiB
        // and 2 GiB when each call writes its full chunk.
        OVERLAPPED o = at(offset);
        DWORD w = 0;
        if (!WriteFile(handle_of(handle_), data, chunk(n), &w, &o)) {
            fail(Step::Write, last_errno());
        }
        data += w;
        n -= w;
        offset += w;
    }
}

void File::sync_data() {
    // Needs a handle with write access, which the one made by TempFile has and the one from
    // open_for_reading has not.
    if (!FlushFileBuffers(handle_of(handle_))) {
        fail(Step::Sync, last_errno());
    }
}

void File::sync_range(std::uint64_t, std::uint64_t) {
    sync_data();  // no ranges on Windows
}

void File::start_writeback(std::uint64_t, std::uint64_t) {
    // The cache manager writes back on its own.
}

void File::drop_cache(std::uint64_t, std::uint64_t) {
    // No way to drop a range of a cached file; the read-back may come from the cache.
}

void File::advise_sequential() {
    // Given at open (FILE_FLAG_SEQUENTIAL_SCAN).
}

FileStatus File::status() {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_of(handle_), &info)) {
        fail(Step::Status, last_errno());
    }
    // Tag 0 fits because the handles opened in this file follow links, so an open file is never
    // reported as a Link.
    return status_of(info, 0);
}

void File::set_mode(std::uint32_t) {
    // Windows keeps no permission bits; a copy keeps the folder's default attributes.
}

void File::set_times(FileTime accessed, FileTime modified) {
    const FILETIME a = to_filetime(accessed);
    const FILETIME m = to_filetime(modified);
    if (!SetFileTime(handle_of(handle_), nullptr, &a, &m)) {
        fail(Step::SetTimes, last_errno());
    }
}

void File::close() {
    if (handle_ == -1) {
        return;
    }
    // handle_ becomes -1 before the result is known, so after a failed close neither the
    // destructor nor a second close() touches the handle again.
    if (!CloseHandle(handle_of(std::exchange(handle_, -1)))) {
        throw FileError(Step::Close, last_errno(), path_);
    }
}

// --- Temporary files and names ----------------------------------------------------------------

TempFile::TempFile(const fs::path& folder, const std::string& prefix) {
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // The system's generator alone, no engine template: a static Qt carries its own copy of
    // std::mt19937, compiled on the assumption that its calls leave certain registers alone,
    // and the linker keeps only the first copy it meets (the one of this file).
    std::random_device rd;
    const fs::path prefix_path(std::u8string(prefix.begin(), prefix.end()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix(6, 'X');
        for (char& c : suffix) {
            // sizeof counts the closing null character, so one is taken off to leave the 62
            // letters and digits.
            c = kLetters[rd() % (sizeof kLetters - 1)];
        }
        // Joined as strings, because the / operator of paths would put a separator between prefix
        // and suffix.
        const fs::path candidate = folder / (prefix_path.native() + fs::path(suffix).native());
        // CREATE_NEW checks and creates in one step, so two processes can never get the same file.
        // Sharing delete access allows a rename while the handle is open; other writers are kept
        // out.
        HANDLE h = CreateFileW(wide(candidate).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            path_ = candidate;
            file_ = File(reinterpret_cast<std::intptr_t>(h), path_);
            return;
        }
        const DWORD error = GetLastError();
        // Only a name already taken is worth another suffix. Other errors would come back each
        // time, so they are thrown at once.
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            throw FileError(Step::Create, native::errno_from_win32(error), folder / prefix_path);
        }
    }
    throw FileError(Step::Create, EEXIST, folder / prefix_path);
}

void rename_replacing(const fs::path& from, const fs::path& to) {
    // Write-through makes the call return only once the move is on disk, which sync_folder relies
    // on. Without MOVEFILE_COPY_ALLOWED, a file is not moved to another volume.
    if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        throw FileError(Step::Rename, last_errno(), to);
    }
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails on an existing name.
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    const int err = last_errno();
    // A taken name is an expected outcome and gives false; everything else throws.
    if (err == EEXIST) {
        return false;
    }
    throw FileError(Step::Rename, err, to);
}

bool remove_file(const fs::path& path, int* error) noexcept {
    if (DeleteFileW(wide(path).c_str())) {
        return true;
    }
    if (error != nullptr) {
        *error = last_errno();
    }
    return false;
}

bool remove_empty_folder(const fs::path& path) noexcept {
    return RemoveDirectoryW(wide(path).c_str()) != 0;
}

bool make_folder(const fs::path& path) {
    if (CreateDirectoryW(wide(path).c_str(), nullptr)) {
        return true;
    }
    const int err = last_errno();
    // False says only that the name is taken, be it by a folder or by a file. A missing parent
    // gives ENOENT and throws.
    if (err == EEXIST) {
        return false;
    }
    throw FileError(Step::MakeFolder, err, path);
}

bool sync_folder(const fs::path&, int* error) noexcept {
    // MOVEFILE_WRITE_THROUGH already waited for the new name to reach the disk.
    if (error != nullptr) {
        *error = 0;
    }
    return true;
}

// --- Folders ----------------------------------------------------------------------------------

namespace {

// The status of a regular file as the listing gives it (no identity: device and inode 0).
FileStatus listed_status(const WIN32_FIND_DATAW& data) {
    FileStatus s;
    s.type = FileType::Regular;
    s.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    s.modified = from_filetime(data.ftLastWriteTime);
    s.accessed = from_filetime(data.ftLastAccessTime);
    s.mode = mode_of(data.dwFileAttributes);
    return s;
}

// The pattern is joined on before wide() runs, so it counts toward the length limit.
// FindExInfoBasic leaves out the short 8.3 names.
HANDLE find_first(const fs::path& folder, WIN32_FIND_DATAW& data) {
    return FindFirstFileExW(wide(folder / L"*").c_str(), FindExInfoBasic, &data,
                            FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
}

}  // namespace

std::vector<FolderEntry> list_folder(const fs::path& folder) {
    WIN32_FIND_DATAW data;
    HANDLE h = find_first(folder, data);
    std::vector<FolderEntry> out;
    if (h == INVALID_HANDLE_VALUE) {
        const int err = last_errno();
        // An ordinary folder lists at least "." and "..", but the root of an empty drive has
        // neither, and the search then finds nothing.
        if (GetLastError() == ERROR_FILE_NOT_FOUND) {
            return out;  // nothing in it
        }
        throw FileError(Step::List, err, folder);
    }
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        FolderEntry entry;
        entry.name = name;
        const DWORD tag =
            (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? data.dwReserved0 : 0;
        entry.type = type_of(data.dwFileAttributes, tag);
        // The listing already holds the data of a regular file, which saves opening it. Folders
        // get no status at all.
        if (entry.type == FileType::Regular) {
            entry.status = listed_status(data);
        } else if (entry.type != FileType::Folder) {
            // The type stays that of the entry, while the status follows the link to its target. A
            // broken link leaves status empty and the reason in status_error.
            entry.status = try_file_status(folder / name, true, &entry.status_error);
        }
        out.push_back(std::move(entry));
    } while (FindNextFileW(h, &data));
    // Saved before FindClose can replace it. FindNextFileW returns zero both at the end and on
    // failure, and only this code tells them apart.
    const DWORD end = GetLastError();
    FindClose(h);
    if (end != ERROR_NO_MORE_FILES) {
        throw FileError(Step::List, native::errno_from_win32(end), folder);
    }
    return out;
}

std::FILE* open_c_stream(const fs::path& path, const char* mode) {
    // Widens character by character, which is right for the ASCII letters of a mode string.
    const std::wstring wmode(mode, mode + std::strlen(mode));
    return _wfopen(wide(path).c_str(), wmode.c_str());
}

// --- FolderReader -------------------------------------------------------------------------

struct FolderReader::Host {
    fs::path folder;
    // Invalid before a successful search and again once next() has closed it; next() and the
    // destructor both go by this.
    HANDLE find = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW data;
    bool pending = false;  // data holds an entry not yet handed out
    std::string name;      // the entry's name in UTF-8
    // Handed out by pointer and overwritten by the following next(), as are name and status, so a
    // caller must copy what it wants to keep.
    FolderItem item;
    FileStatus status;
};

FolderReader::FolderReader(const fs::path& folder) : host_(std::make_unique<Host>()) {
    Host& h = *host_;
    h.folder = folder;
    h.find = find_first(folder, h.data);
    if (h.find == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err != ERROR_FILE_NOT_FOUND) {
            throw FileError(Step::List, native::errno_from_win32(err), folder);
        }
        return;  // nothing in it
    }
    // The search call has already delivered the first entry, so next() must use it before it asks
    // for another.
    h.pending = true;
}

FolderReader::~FolderReader() {
    if (host_->find != INVALID_HANDLE_VALUE) {
        FindClose(host_->find);
    }
}

const FolderItem* FolderReader::next() {
    Host& h = *host_;
    for (;;) {
        if (h.find == INVALID_HANDLE_VALUE) {
            return nullptr;
        }
        if (!h.pending && !FindNextFileW(h.find, &h.data)) {
            const DWORD end = GetLastError();
            // Closed and marked invalid before a possible throw, so later calls return null and
            // the destructor does not close it a second time.
            FindClose(h.find);
            h.find = INVALID_HANDLE_VALUE;
            if (end != ERROR_NO_MORE_FILES) {
                throw FileError(Step::List, native::errno_from_win32(end), h.folder);
            }
            return nullptr;
        }
        h.pending = false;
        const wchar_t* w = h.data.cFileName;
        if (w[0] == L'.' && (w[1] == L'\0' || (w[1] == L'.' && w[2] == L'\0'))) {
            continue;
        }
        const int wn = static_cast<int>(wcslen(w));
        // A surrogate pair takes two units and four bytes, well within the six reserved for it.
        h.name.resize(static_cast<std::size_t>(wn) * 3);  // UTF-8 needs at most 3 per unit
        const int n = WideCharToMultiByte(CP_UTF8, 0, w, wn, h.name.data(),
                                          static_cast<int>(h.name.size()), nullptr, nullptr);
        // Cuts the buffer to the bytes written. A failed conversion returns 0 and leaves an empty
        // name.
        h.name.resize(static_cast<std::size_t>(std::max(n, 0)));
        FolderItem& item = h.item;
        item = FolderItem{};
        item.name = h.name;
        const DWORD tag =
            (h.data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? h.data.dwReserved0 : 0;
        item.type = type_of(h.data.dwFileAttributes, tag);
        if (item.type == FileType::Regular) {
            h.status = listed_status(h.data);
            item.status = &h.status;
        } else if (item.type != FileType::Folder) {
            // Uses the wide name from the listing, not the UTF-8 copy. When the lookup fails,
            // item.status is not set and status_error has the reason.
            if (auto st = try_file_status(h.folder / w, true, &item.status_error)) {
                h.status = *st;
                item.status = &h.status;
            }
        }
        return &item;
    }
}

}  // namespace vostrel::platform
