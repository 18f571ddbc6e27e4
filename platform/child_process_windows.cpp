// Windows helper processes: started suspended into a job object that limits their memory and
// processor time and kills them when this process ends; answers read on a thread of their own.
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "platform/child_lines.h"
#include "platform/child_process.h"
#include "platform/host_native.h"
#include "platform/platform_utils.h"
#include "platform/powershell.h"

namespace vostrel::platform {
namespace {

[[noreturn]] void throw_last_error(const std::string& what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

void close_handle(HANDLE& h) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
    }
    h = nullptr;
}

// A pipe whose child end alone is inheritable.
void make_pipe(HANDLE& parent, HANDLE& child, bool child_reads) {
    // CreatePipe makes both ends inheritable here, and the parent's end loses that below. A child
    // that inherited the write end of its own input would never see that input end.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 0)) {
        throw_last_error("CreatePipe");
    }
    parent = child_reads ? w : r;
    child = child_reads ? r : w;
    SetHandleInformation(parent, HANDLE_FLAG_INHERIT, 0);
}

HANDLE limited_job(const ChildLimits& limits) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) {
        throw_last_error("CreateJobObjectW");
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    // The job ends its processes when its last handle closes, which also happens when this process
    // dies.
    info.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (limits.memory_bytes != 0) {
        info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
        info.ProcessMemoryLimit = static_cast<SIZE_T>(limits.memory_bytes);
    }
    if (limits.cpu_seconds != 0) {
        info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_TIME;
        // The limit counts in units of 100 nanoseconds of user time: 5 seconds become 50000000.
        info.BasicLimitInformation.PerProcessUserTimeLimit.QuadPart =
            static_cast<LONGLONG>(limits.cpu_seconds) * 10'000'000;
    }
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info);
    return job;
}

}  // namespace

// mutex guards buffer and closed, which the reader thread and the caller share. The thread also
// uses from_child without the lock, so that handle and this object must outlive it.
struct LineChild::Impl {
    HANDLE process = nullptr;
    HANDLE job = nullptr;
    HANDLE to_child = nullptr;
    HANDLE from_child = nullptr;
    HANDLE reader = nullptr;  // the thread reading from_child
    std::mutex mutex;
    std::condition_variable changed;
    std::string buffer;
    bool closed = false;
    std::string ending;

    void read_all() {
        char chunk[4096];
        DWORD n = 0;
        // The read blocks outside the lock, so the caller can take lines meanwhile. A failed read
        // or one of 0 bytes ends the loop, and closed then tells the waiting side.
        while (ReadFile(from_child, chunk, sizeof chunk, &n, nullptr) && n > 0) {
            std::lock_guard lock(mutex);
            buffer.append(chunk, n);
            changed.notify_all();
        }
        std::lock_guard lock(mutex);
        closed = true;
        changed.notify_all();
    }

    static DWORD WINAPI read_thread(void* self) {
        static_cast<Impl*>(self)->read_all();
        return 0;
    }

    // Waits at most left, in slices, for the reader thread to add output; lock holds mutex.
    child_lines::Waited wait(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds left) {
        using child_lines::Waited;
        if (closed) {
            return Waited::Ended;
        }
        // A child that ended while another program holds a copy of its output's pipe end.
        if (process == nullptr || WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
            // The reader gets 50 ms at a time to hand over what the ended child left in the pipe.
            // Each notice makes read_line look again; 50 quiet ms count as the end.
            return changed.wait_for(lock, std::chrono::milliseconds(50)) == std::cv_status::timeout
                       ? Waited::Ended
                       : Waited::Output;
        }
        if (left.count() <= 0) {
            return Waited::Quiet;
        }
        // The end of the process does not signal changed, so long waits are cut into slices to
        // check for it: a quiet 250 ms becomes about 100, 100 and 50, and then Quiet.
        changed.wait_for(lock, std::min(left, std::chrono::milliseconds(100)));
        return Waited::Output;
    }

    // False when the reader thread cannot be ended (another program holds the write end of
    // the output pipe and the read cannot be cancelled): it keeps this object then.
    bool reap(bool force) {
        if (process == nullptr) {
            return true;
        }
        if (force) {
            // 259 marks our own kill. A process that had already ended keeps its exit code, so
            // ending then says for example "exit code 1".
            TerminateProcess(process, 259);
        }
        WaitForSingleObject(process, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        ending = force && code == 259 ? "killed" : "exit code " + std::to_string(code);
        close_handle(to_child);
        close_handle(process);
        // Closing the job kills processes of the child's that are still in it, which could
        // otherwise keep the output pipe open and the reader waiting.
        close_handle(job);
        if (reader != nullptr) {
            // Breaks off a ReadFile that still blocks. If the thread does not end within 5
            // seconds, reader and from_child stay open because it still uses them.
            CancelSynchronousIo(reader);
            if (WaitForSingleObject(reader, 5000) != WAIT_OBJECT_0) {
                return false;
            }
            close_handle(reader);
        }
        close_handle(from_child);
        return true;
    }
};

LineChild::LineChild(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const ChildLimits& limits)
    : impl_(std::make_unique<Impl>()) {
    std::vector<std::wstring> argv{program.wstring()};
    for (const auto& a : args) {
        argv.push_back(path_from_utf8(a).wstring());
    }
    std::wstring command_line = windows_command_line(argv);
    HANDLE in_child = nullptr, out_child = nullptr;
    impl_->job = limited_job(limits);
    make_pipe(impl_->to_child, in_child, true);
    make_pipe(impl_->from_child, out_child, false);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE null_out = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                  OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_child;
    si.hStdOutput = out_child;
    si.hStdError = null_out;
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessW(
        program.wstring().c_str(), command_line.data(), nullptr, nullptr, TRUE,
        CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
        nullptr, nullptr, &si, &pi);
    // Taken before the handles close, since CloseHandle may change it.
    const DWORD error = GetLastError();
    // This process must give up its copy of the output's write end, or the reader would never see
    // the pipe end.
    close_handle(in_child);
    close_handle(out_child);
    close_handle(null_out);
    if (!ok) {
        close_handle(impl_->to_child);
        close_handle(impl_->from_child);
        close_handle(impl_->job);
        throw std::system_error(static_cast<int>(error), std::system_category(),
                                path_to_utf8(program));
    }
    // The child is still suspended, so it enters the job before it runs any code of its own;
    // resumed first, it could use memory or start processes outside the limits.
    AssignProcessToJobObject(impl_->job, pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    impl_->process = pi.hProcess;
    impl_->reader = CreateThread(nullptr, 0, &Impl::read_thread, impl_.get(), 0, nullptr);
    if (impl_->reader == nullptr) {
        const DWORD thread_error = GetLastError();
        // Without a reader no answer could arrive, so the child is ended; reader is null and reap
        // skips the thread.
        impl_->reap(true);
        throw std::system_error(static_cast<int>(thread_error), std::system_category(),
                                "CreateThread");
    }
}

LineChild::~LineChild() {
    if (!impl_->reap(true)) {
        [[maybe_unused]] Impl* kept = impl_.release();  // its reader thread still runs
    }
}

bool LineChild::send_line(std::string_view line) {
    if (impl_->to_child == nullptr) {
        return false;
    }
    std::string text(line);
    text += '\n';
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD n = 0;
        if (!WriteFile(impl_->to_child, text.data() + done, static_cast<DWORD>(text.size() - done),
                       &n, nullptr) ||
            n == 0) {
            return false;
        }
        done += n;
    }
    return true;
}

LineChild::Read LineChild::read_line(std::string& line, std::chrono::milliseconds timeout) {
    // The lock covers each look at buffer; wait_for gives it up while it sleeps, so the reader
    // thread can append.
    std::unique_lock lock(impl_->mutex);
    return child_lines::read_line(
        impl_->buffer, line, timeout,
        [this, &lock](std::chrono::milliseconds left) { return impl_->wait(lock, left); });
}

std::string LineChild::kill() {
    if (!impl_->reap(true)) {
        const std::string ending = impl_->ending;
        [[maybe_unused]] Impl* kept = impl_.release();  // its reader thread still runs
        // The old object stays with its thread. The new one has no process or pipes, so a later
        // reap returns at once, send_line gives false, read_line gives Closed, and ending keeps
        // its text.
        impl_ = std::make_unique<Impl>();
        impl_->ending = ending;
        impl_->closed = true;
    }
    return impl_->ending.empty() ? "killed" : impl_->ending;
}

bool child_memory_limited() {
    return true;
}

void prepare_helper_process() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

std::filesystem::path sibling_program(const std::string& name) {
    return native::executable_path().parent_path() / path_from_utf8(name + ".exe");
}

}  // namespace vostrel::platform
