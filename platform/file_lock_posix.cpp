// Lock files on POSIX hosts: flock, which belongs to the open file and ends with the process.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_io.h"
#include "platform/file_lock.h"

namespace vostrel::platform {
using Step = FileError::Step;

namespace {

// Whether the open lock file is still the one under its name: a holder removes the name
// before it unlocks, so a lock taken on a file that has lost its name is worth nothing.
bool still_named(int fd, const std::filesystem::path& path) {
    struct stat open_st {};
    struct stat named_st {};
    return ::fstat(fd, &open_st) == 0 && ::stat(path.c_str(), &named_st) == 0 &&
           open_st.st_dev == named_st.st_dev && open_st.st_ino == named_st.st_ino;
}

}  // namespace

bool FileLock::try_lock() {
    if (locked()) {
        return true;
    }
    for (;;) {
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw FileError(Step::Create, errno, path_);
        }
        int rc = 0;
        do {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK) {
                return false;
            }
            throw FileError(Step::Open, err, path_);
        }
        if (still_named(fd, path_)) {
            handle_ = fd;
            return true;
        }
        ::close(fd);  // the holder before removed it meanwhile: take the new one
    }
}

void FileLock::unlock() noexcept {
    if (!locked()) {
        return;
    }
    ::unlink(path_.c_str());
    ::close(static_cast<int>(handle_));
    handle_ = -1;
}

}  // namespace vostrel::platform
