// Files and folders of the host: one file type, temporary files published under a final name,
// folder listing and status. One source per host implements it (file_io_posix.cpp,
// file_io_windows.cpp); interrupted calls are retried inside. Every failure is a FileError that
// names the step and the path, with an errno value (Win32 errors are mapped to the nearest).
//
//     platform::File card = platform::File::open_for_reading(path);
//     platform::TempFile copy(folder, ".IMG_0001.JPG.tmp-");
//     copy.file().pwrite(block.data(), block.size(), 0);
//     copy.file().sync_data();
//     copy.publish(folder / "IMG_0001.JPG", /*replace=*/false);
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::platform {

class FileError : public std::runtime_error {
  public:
    enum class Step {
        Open,
        Create,
        Read,
        Write,
        Sync,
        Close,
        Status,
        SetMode,
        SetTimes,
        Rename,
        Remove,
        List,
        MakeFolder,
    };
    // what() is "[Errno 2] No such file or directory: '/card/IMG_0001.JPG'".
    FileError(Step step, int error, std::filesystem::path path);

    Step step() const { return step_; }
    int error() const { return error_; }  // an errno value
    const std::filesystem::path& path() const { return path_; }

  private:
    Step step_;
    int error_;
    std::filesystem::path path_;
};

// "[Errno 28] No space left on device", and with ": '<path>'" after it when a path is given.
std::string errno_text(int error);
std::string errno_text(int error, const std::filesystem::path& path);
// Whether an errno value means the disk (or the user's quota on it) is full.
bool is_out_of_space(int error);

// A point in time as whole seconds since 1970 (floor) and the nanoseconds after them.
struct FileTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;  // 0 .. 999'999'999
    friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

enum class FileType { Regular, Folder, Link, Other };

struct FileStatus {
    FileType type = FileType::Other;
    std::uint64_t size = 0;
    FileTime modified;
    FileTime accessed;
    std::uint64_t device = 0;  // with inode: the file's identity on this host
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;  // permission bits (07777); on Windows 0444 or 0666
};

// The status of a path, following links (or not: then a link is reported as FileType::Link).
FileStatus file_status(const std::filesystem::path& path, bool follow_links = true);
// The same without throwing; *error (when given) gets the errno value of a failure.
std::optional<FileStatus> try_file_status(const std::filesystem::path& path,
                                          bool follow_links = true, int* error = nullptr);
// Whether the path names something, following links.
bool path_exists(const std::filesystem::path& path);
// Sets the access and modification times of a file or folder, following links.
void set_file_times(const std::filesystem::path& path, FileTime accessed, FileTime modified);

// An open file. Moves, never copies; closes on destruction (errors then ignored: call close()
// to see them).
class File {
  public:
    // Read-only. Never blocks on a name that has become a pipe or a device.
    static File open_for_reading(const std::filesystem::path& path);
    // The same for a regular file only: anything else fails at Open with EINVAL. `at_open`
    // gets the file's status as opened.
    static File open_regular_for_reading(const std::filesystem::path& path, FileStatus& at_open);

    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool is_open() const;
    const std::filesystem::path& path() const { return path_; }

    // Reads n bytes at the current position; fewer only at the end of the file.
    std::size_t read(char* data, std::size_t n);
    // One read at an offset: may return fewer bytes than asked before the end (network and
    // FUSE file systems do); 0 only at the end.
    std::size_t pread(char* data, std::size_t n, std::uint64_t offset);
    // Writes all n bytes at the current position, or at an offset.
    void write(const char* data, std::size_t n);
    void pwrite(const char* data, std::size_t n, std::uint64_t offset);

    // Flushes the file's data (and what is needed to read it back) to the disk.
    void sync_data();
    // Writes a range to the disk and waits for it (the whole file where the host has no
    // ranges).
    void sync_range(std::uint64_t offset, std::uint64_t length);
    // Starts writing a range to the disk without waiting; a hint.
    void start_writeback(std::uint64_t offset, std::uint64_t length);
    // Drops a range (length 0: to the end) from the page cache, so that the next read of it
    // comes from the device; a hint, and only for ranges already on the disk.
    void drop_cache(std::uint64_t offset, std::uint64_t length);
    // Tells the host the file is read from start to end; a hint.
    void advise_sequential();

    FileStatus status();
    void set_mode(std::uint32_t mode);  // permission bits; nothing on Windows
    void set_times(FileTime accessed, FileTime modified);
    void close();

  private:
    friend class TempFile;
    friend class MappedFile;
    File(std::intptr_t handle, std::filesystem::path path);
    [[noreturn]] void fail(FileError::Step step, int error) const;

    std::intptr_t handle_ = -1;  // a descriptor or a HANDLE
    std::filesystem::path path_;
};

// The whole of a regular file of at most `limit` bytes, read through one handle: anything but
// a regular file fails at Open with EINVAL, a larger one at Read with EFBIG (by its size as
// opened, and by what it holds should it grow meanwhile: nothing past the bound is read).
std::string read_regular_file(const std::filesystem::path& path, std::uint64_t limit);

// A regular file's content mapped read-only into memory, for libraries that read from memory;
// pages are read as they are touched. A file that shrinks or whose device goes away while it is
// mapped ends the process at the next touch (SIGBUS, an in-page error): map card files only in
// a process that may crash (vostrel-probe). One source per host (mapped_file_posix.cpp,
// mapped_file_windows.cpp).
class MappedFile {
  public:
    // Throws FileError: at Open for anything but a regular file (EINVAL) or a file that cannot
    // be opened, at Read when it cannot be mapped. An empty file maps to no bytes.
    explicit MappedFile(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

// A new file folder/<prefix><6 letters or digits>, made exclusively, open for writing,
// readable by its owner only until set_mode. Removed on destruction unless published or
// released.
class TempFile {
  public:
    TempFile(const std::filesystem::path& folder, const std::string& prefix);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) noexcept = delete;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    File& file() { return file_; }
    const std::filesystem::path& path() const { return path_; }

    // Closes the file (when still open) and renames it to target. Without replace an existing
    // target is never touched and false is returned.
    bool publish(const std::filesystem::path& target, bool replace);
    // Closes the file and hands its path over: it is no longer removed here.
    std::filesystem::path release();
    // Closes and removes the file now.
    void remove();

  private:
    File file_;
    std::filesystem::path path_;
};

// Renames from to to, over an existing to.
void rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames from to to unless to exists (then false, nothing touched). Atomic where the file
// system allows it; on file systems without hard links (FAT, exFAT) it looks first, so only a
// name made by someone else in between could be replaced.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file; false (and *error set when given) when it could not be removed.
bool remove_file(const std::filesystem::path& path, int* error = nullptr) noexcept;
// Removes a folder only if it is empty; false otherwise.
bool remove_empty_folder(const std::filesystem::path& path) noexcept;
// Makes one folder; its parent must exist. False when the name exists already (of any type).
bool make_folder(const std::filesystem::path& path);
// Flushes a folder's entries to the disk where the host allows it. False (and *error set when
// given) when the flush failed; a file system that cannot flush folders is no failure.
bool sync_folder(const std::filesystem::path& folder, int* error = nullptr) noexcept;

struct FolderEntry {
    std::filesystem::path name;       // as listed
    FileType type = FileType::Other;  // of the entry itself: a link is FileType::Link
    // For anything but a real folder: the status, links followed; empty when it could not be
    // read (status_error has why).
    std::optional<FileStatus> status;
    int status_error = 0;
};

// The entries of a folder without "." and "..", in the order the file system lists them.
std::vector<FolderEntry> list_folder(const std::filesystem::path& folder);

// The whole content of a regular file of at most max_size bytes (a larger one fails at Read
// with EFBIG).
std::string read_whole_file(const std::filesystem::path& path, std::uint64_t max_size);

// A C stream on a file, opened by its wide name on Windows, for libraries that take a FILE*;
// null with errno set on failure. Close it with std::fclose.
std::FILE* open_c_stream(const std::filesystem::path& path, const char* mode);

// One entry of a FolderReader; valid until its next call.
struct FolderItem {
    std::string_view name;            // as listed (UTF-8 on Windows)
    FileType type = FileType::Other;  // of the entry itself: a link is FileType::Link
    // As in FolderEntry: for anything but a real folder, links followed; null when it could not
    // be read (status_error has why).
    const FileStatus* status = nullptr;
    int status_error = 0;
};

// A folder's entries one at a time, in the order the file system lists them, without "."
// and "..", and without a heap allocation per entry: for walks over many files. The status
// comes from the listing where the host gives it (Windows), else from one call per entry
// relative to the open folder.
//
//     platform::FolderReader reader(folder);
//     while (const platform::FolderItem* item = reader.next()) { ... }
class FolderReader {
  public:
    // Throws FileError (Step::List) when the folder cannot be listed.
    explicit FolderReader(const std::filesystem::path& folder);
    ~FolderReader();
    FolderReader(const FolderReader&) = delete;
    FolderReader& operator=(const FolderReader&) = delete;

    // The next entry, or null at the end. Throws FileError (Step::List) when the listing fails
    // on the way.
    const FolderItem* next();

  private:
    struct Host;
    std::unique_ptr<Host> host_;
};

}  // namespace vostrel::platform
