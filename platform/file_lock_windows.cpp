// Lock files on Windows: LockFileEx on the whole file, which ends with the handle (and so
// with the process).
#include <windows.h>

#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/host_native.h"

namespace vostrel::platform {
using Step = FileError::Step;

bool FileLock::try_lock() {
    if (locked()) {
        return true;
    }
    // Without FILE_SHARE_DELETE: the name cannot be removed while anyone has the file open,
    // so every holder locks the same file.
    HANDLE h =
        CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_SHARING_VIOLATION) {
            return false;  // the holder before is removing it just now
        }
        throw FileError(Step::Create, native::errno_from_win32(err), path_);
    }
    OVERLAPPED at{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                    &at)) {
        const DWORD err = GetLastError();
        CloseHandle(h);
        if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
            return false;
        }
        throw FileError(Step::Open, native::errno_from_win32(err), path_);
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return true;
}

void FileLock::unlock() noexcept {
    if (!locked()) {
        return;
    }
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    OVERLAPPED at{};
    UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &at);
    CloseHandle(h);
    handle_ = -1;
    DeleteFileW(path_.c_str());  // fails while another job has it open: it removes it later
}

}  // namespace vostrel::platform
