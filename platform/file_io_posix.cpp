// Files and folders on POSIX hosts (Linux, macOS and other Unix systems).
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/file_io.h"

namespace vostrel::platform {
namespace fs = std::filesystem;
using Step = FileError::Step;

namespace {

int fd_of(std::intptr_t handle) {
    return static_cast<int>(handle);
}

// tv_nsec counts forward from tv_sec before 1970 too, which is the floor form of FileTime: half a
// second before 1970 is seconds -1 and nanoseconds 500000000.
FileTime file_time(const struct timespec& t) {
    return FileTime{static_cast<std::int64_t>(t.tv_sec), static_cast<std::uint32_t>(t.tv_nsec)};
}

struct timespec to_timespec(FileTime t) {
    struct timespec out {};
    out.tv_sec = static_cast<time_t>(t.seconds);
    out.tv_nsec = static_cast<long>(t.nanoseconds);
    return out;
}

FileType type_of(mode_t mode) {
    if (S_ISREG(mode)) {
        return FileType::Regular;
    }
    if (S_ISDIR(mode)) {
        return FileType::Folder;
    }
    if (S_ISLNK(mode)) {
        return FileType::Link;
    }
    return FileType::Other;
}

FileStatus status_of(const struct stat& st) {
    FileStatus s;
    s.type = type_of(st.st_mode);
    s.size = static_cast<std::uint64_t>(st.st_size);
#ifdef __APPLE__
    s.modified = file_time(st.st_mtimespec);
    s.accessed = file_time(st.st_atimespec);
#else
    s.modified = file_time(st.st_mtim);
    s.accessed = file_time(st.st_atim);
#endif
    s.device = static_cast<std::uint64_t>(st.st_dev);
    s.inode = static_cast<std::uint64_t>(st.st_ino);
    s.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    return s;
}

// The type a listing gives (not DT_UNKNOWN).
FileType type_of_listed(unsigned char d_type) {
    switch (d_type) {
        case DT_DIR:
            return FileType::Folder;
        case DT_REG:
            return FileType::Regular;
        case DT_LNK:
            return FileType::Link;
        default:
            return FileType::Other;
    }
}

}  // namespace

bool is_out_of_space(int error) {
    return error == ENOSPC || error == EDQUOT;
}

std::optional<FileStatus> try_file_status(const fs::path& path, bool follow_links, int* error) {
    struct stat st {};
    // A dangling link succeeds with lstat, which describes the link itself, and fails with stat,
    // which looks for its target.
    const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) {
        if (error != nullptr) {
            *error = errno;
        }
        return std::nullopt;
    }
    return status_of(st);
}

// Any failure of stat counts as absent, so a dangling link or a path through a folder that may not
// be searched also gives false.
bool path_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void set_file_times(const fs::path& path, FileTime accessed, FileTime modified) {
    // The order is fixed by the system call: access time first, then modification time.
    const struct timespec times[2] = {to_timespec(accessed), to_timespec(modified)};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        throw FileError(Step::SetTimes, errno, path);
    }
}

// --- File -----------------------------------------------------------------------------------

File File::open_for_reading(const fs::path& path) {
    // O_NONBLOCK: a name that has become a pipe must not hang the caller in open.
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor out of programs that this process starts.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw FileError(Step::Open, errno, path);
    }
    return File(fd, path);
}

File::~File() {
    if (handle_ >= 0) {
        ::close(fd_of(handle_));
    }
}

bool File::is_open() const {
    // Descriptor 0 is valid, so only negative values mean closed.
    return handle_ >= 0;
}

std::size_t File::read(char* data, std::size_t n) {
    std::size_t got = 0;
    // One system read may give less than asked, so only 0 means the end. Asked for 100 bytes and
    // given 60, the next pass asks for 40 at data + 60.
    while (got < n) {
        const ssize_t r = ::read(fd_of(handle_), data + got, n - got);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(Step::Read, errno);
        }
        if (r == 0) {
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    return got;
}

std::size_t File::pread(char* data, std::size_t n, std::uint64_t offset) {
    // Only an interrupted call is repeated. A short count is returned as it is, and the caller has
    // to move offset on and ask again.
    for (;;) {
        const ssize_t r = ::pread(fd_of(handle_), data, n, static_cast<off_t>(offset));
        if (r >= 0) {
            return static_cast<std::size_t>(r);
        }
        if (errno != EINTR) {
            fail(Step::Read, errno);
        }
    }
}

void File::write(const char* data, std::size_t n) {
    // The system may take only a part: when 70 of 100 bytes are taken, data moves on by 70 and n
    // falls to 30. If a later pass fails, the earlier part is already in the file.
    while (n > 0) {
        const ssize_t w = ::write(fd_of(handle_), data, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(Step::Write, errno);
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

void File::pwrite(const char* data, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd_of(handle_), data, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(Step::Write, errno);
        }
        data += w;
        n -= static_cast<std::size_t>(w);
        // offset has to move along with data, or the rest of a partial write would land on top of
        // its beginning.
        offset += static_cast<std::uint64_t>(w);
    }
}

void File::sync_data() {
#ifdef __APPLE__
    const int rc = ::fsync(fd_of(handle_));
#else
    // fdatasync leaves out metadata that reading does not need, such as the times, but includes a
    // changed file size.
    const int rc = ::fdatasync(fd_of(handle_));
#endif
    if (rc != 0) {
        fail(Step::Sync, errno);
    }
}

void File::sync_range(std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
    // The three flags wait for pages already being written, start the dirty ones and wait for
    // those too. With the first wait left out, a page changed while it was being written could be
    // missed.
    if (::sync_file_range(
            fd_of(handle_), static_cast<off64_t>(offset), static_cast<off64_t>(length),
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) !=
        0) {
        fail(Step::Sync, errno);
    }
#else
    (void)offset;
    (void)length;
    if (::fsync(fd_of(handle_)) != 0) {
        fail(Step::Sync, errno);
    }
#endif
}

void File::start_writeback(std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
    ::sync_file_range(fd_of(handle_), static_cast<off64_t>(offset), static_cast<off64_t>(length),
                      SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)length;
#endif
}

// The kernel does not drop pages that are still dirty, so the range has to be synced before this
// call for it to have an effect.
void File::drop_cache(std::uint64_t offset, std::uint64_t length) {
#ifdef POSIX_FADV_DONTNEED
    ::posix_fadvise(fd_of(handle_), static_cast<off_t>(offset), static_cast<off_t>(length),
                    POSIX_FADV_DONTNEED);
#else
    (void)offset;
    (void)length;
#endif
}

void File::advise_sequential() {
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd_of(handle_), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

FileStatus File::status() {
    struct stat st {};
    if (::fstat(fd_of(handle_), &st) != 0) {
        fail(Step::Status, errno);
    }
    return status_of(st);
}

void File::set_mode(std::uint32_t mode) {
    // fchmod ignores the umask, so exactly these bits are set. This is how a temporary file, made
    // with mode 0600, becomes readable by others.
    if (::fchmod(fd_of(handle_), static_cast<mode_t>(mode & 07777)) != 0) {
        fail(Step::SetMode, errno);
    }
}

void File::set_times(FileTime accessed, FileTime modified) {
    const struct timespec times[2] = {to_timespec(accessed), to_timespec(modified)};
    if (::futimens(fd_of(handle_), times) != 0) {
        fail(Step::SetTimes, errno);
    }
}

void File::close() {
    if (handle_ < 0) {
        return;
    }
    // handle_ is reset before the close, so that neither a throw nor the destructor closes the
    // number again; by then it could belong to another file.
    const int fd = fd_of(std::exchange(handle_, -1));
    // The descriptor is gone whatever close reports; EINTR is not worth a retry.
    if (::close(fd) != 0 && errno != EINTR) {
        throw FileError(Step::Close, errno, path_);
    }
}

// --- Temporary files and names ----------------------------------------------------------------

TempFile::TempFile(const fs::path& folder, const std::string& prefix) {
    // mkostemp writes the chosen characters over the XXXXXX in name, so name must be a writable
    // copy and path_ can be set only afterwards. On failure there is no final name, and the error
    // carries folder / prefix.
    std::string name = (folder / (prefix + "XXXXXX")).native();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        throw FileError(Step::Create, errno, folder / prefix);
    }
    path_ = name;
    file_ = File(fd, path_);
}

// Someone opening to during the rename finds the old file or the new one. Both names must be on
// one file system, else this fails with EXDEV.
void rename_replacing(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throw FileError(Step::Rename, errno, to);
    }
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
    // The kernel checks and renames in one step here. The errors let through below say that the
    // kernel or the file system lacks this flag, so the hard link is tried next.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) {
        throw FileError(Step::Rename, errno, to);
    }
#endif
    // A hard link never replaces; the temporary name goes afterwards.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    const int err = errno;
    if (err == EEXIST) {
        return false;
    }
    // These errors mean a link cannot be made here, for instance EPERM from FAT on Linux, and lead
    // to the last way. Others, such as EACCES, are real failures.
    if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK && err != ENOSYS) {
        throw FileError(Step::Rename, err, to);
    }
    // A file system without hard links (FAT, exFAT): look, then rename.
    struct stat st {};
    // lstat makes a dangling link count as a taken name; with stat it would look free and be
    // replaced. Only ENOENT shows that the name is free.
    if (::lstat(to.c_str(), &st) == 0) {
        return false;
    }
    if (errno != ENOENT) {
        throw FileError(Step::Rename, errno, to);
    }
    rename_replacing(from, to);
    return true;
}

bool remove_file(const fs::path& path, int* error) noexcept {
    if (::unlink(path.c_str()) == 0) {
        return true;
    }
    if (error != nullptr) {
        *error = errno;
    }
    return false;
}

bool remove_empty_folder(const fs::path& path) noexcept {
    return ::rmdir(path.c_str()) == 0;
}

bool make_folder(const fs::path& path) {
    // The umask takes bits off 0777: with 022 the folder gets 0755.
    if (::mkdir(path.c_str(), 0777) == 0) {
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    throw FileError(Step::MakeFolder, errno, path);
}

bool sync_folder(const fs::path& folder, int* error) noexcept {
    int err = 0;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        err = errno == EACCES || errno == EPERM ? 0 : errno;  // unreadable: cannot be asked
    } else {
        // The first two errors mean the folder cannot be flushed here, and EROFS comes from a
        // read-only file system, so none of them counts as a failure.
        if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EROFS) {
            err = errno;
        }
        ::close(fd);
    }
    if (error != nullptr) {
        *error = err;
    }
    return err == 0;
}

// --- Folders ----------------------------------------------------------------------------------

std::vector<FolderEntry> list_folder(const fs::path& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) {
        throw FileError(Step::List, errno, folder);
    }
    std::vector<FolderEntry> out;
    for (;;) {
        // readdir returns null both at the end and on failure, and only a failure sets errno.
        // Without this reset an old value would look like a failed listing.
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            const int err = errno;
            ::closedir(d);
            if (err != 0) {
                throw FileError(Step::List, err, folder);
            }
            break;
        }
        const char* n = e->d_name;
        if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) {
            continue;
        }
        FolderEntry entry;
        entry.name = n;
        const fs::path full = folder / entry.name;
        // Some file systems give no type in the listing; lstat then finds it without following a
        // link.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::lstat(full.c_str(), &st) != 0) {
                continue;  // gone since it was listed
            }
            entry.type = type_of(st.st_mode);
        } else {
            entry.type = type_of_listed(e->d_type);
        }
        // Links are followed here, so an entry of type Link carries the status of its target. A
        // dangling link is still listed, with an empty status and ENOENT in status_error.
        if (entry.type != FileType::Folder) {
            entry.status = try_file_status(full, true, &entry.status_error);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

std::FILE* open_c_stream(const fs::path& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

// --- FolderReader -------------------------------------------------------------------------

struct FolderReader::Host {
    fs::path folder;
    DIR* dir = nullptr;
    FolderItem item;
    FileStatus status;
};

FolderReader::FolderReader(const fs::path& folder) : host_(std::make_unique<Host>()) {
    host_->folder = folder;
    host_->dir = ::opendir(folder.c_str());
    if (host_->dir == nullptr) {
        throw FileError(Step::List, errno, folder);
    }
}

FolderReader::~FolderReader() {
    if (host_->dir != nullptr) {
        ::closedir(host_->dir);
    }
}

const FolderItem* FolderReader::next() {
    Host& h = *host_;
    // Names are looked up relative to the open folder, so no full path is built per entry and
    // renaming the folder during the walk does no harm.
    const int dir = ::dirfd(h.dir);
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(h.dir);
        if (e == nullptr) {
            if (errno != 0) {
                throw FileError(Step::List, errno, h.folder);
            }
            return nullptr;
        }
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) {
            continue;
        }
        struct stat st {};
        bool have_status = false;
        FolderItem& item = h.item;
        item = FolderItem{};
        // The name is not copied: it points into the dirent, which the next readdir may overwrite.
        item.name = n;
        if (e->d_type == DT_UNKNOWN) {
            if (::fstatat(dir, n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;  // gone since it was listed
            }
            item.type = type_of(st.st_mode);
            // For anything but a link, the status just read is also the one with links followed,
            // which saves the second call. A link needs that call to reach its target.
            have_status = item.type != FileType::Link;
        } else {
            item.type = type_of_listed(e->d_type);
        }
        if (item.type == FileType::Folder) {
            return &item;
        }
        if (!have_status && ::fstatat(dir, n, &st, 0) != 0) {
            item.status_error = errno;
            return &item;
        }
        h.status = status_of(st);
        item.status = &h.status;
        return &item;
    }
}

}  // namespace vostrel::platform
