// POSIX host (Linux, macOS and other Unix systems).
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/host_native.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

// Runs child programs and answers questions about the user, the terminal and the processor through
// POSIX calls. In run_process, spawn_child builds the pipes and starts the program, exchange feeds
// its input and collects its output in one poll loop, and wait_child then reaps it. Detached
// programs go through a double fork instead, with a pipe that carries an exec error back.
// Interrupts pass from a signal handler through a process-wide pipe to a helper thread. The
// Windows interfaces are met by classes that return nothing or throw ENOSYS.
extern char** environ;

namespace vostrel::platform::native {
namespace {

// Stand-in for the Win32 calls: no drives, nothing to call.
class NoWin32 final : public Win32Api {
  public:
    std::uint32_t logical_drives() override { return 0; }
    std::optional<std::string> volume_name(const std::string&) override { return std::nullopt; }
    bool set_process_dpi_awareness(int) override { return false; }
    bool set_process_dpi_aware() override { return false; }
    bool set_app_user_model_id(const std::string&) override { return false; }
    void shell_open(const std::string&) override {
        throw std::system_error(ENOSYS, std::generic_category(), "ShellExecuteW");
    }
};

// Owns one descriptor, with -1 for none. Copying is deleted, which rules out moving too: two
// owners would close the same number twice, and the second close could hit a descriptor opened in
// between.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

void make_pipe(Pipe& p) {
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    // Close-on-exec on both ends: the child sees only the dup2'ed copies.
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
}

class SpawnActions {
  public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

// Blocks SIGPIPE on this thread while feeding a child's standard input, and swallows a
// SIGPIPE raised meanwhile, so that a child that stops reading cannot end the process.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    ~SigpipeGuard() {
        // The writing thread itself gets the SIGPIPE, so it stays pending here while blocked. It
        // has to be consumed before the old mask returns, because unblocking would deliver it.
        if (!was_pending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                int sig = 0;
                sigwait(&set_, &sig);
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  private:
    sigset_t set_;
    sigset_t old_;
    bool was_pending_ = false;
};

// Moves data both ways in one loop, because a child may stop reading its input until its output
// pipe is emptied. A stream is finished when its Fd is closed; without capture, out and err arrive
// closed and the loop serves the input alone.
void exchange(Fd& in, std::string_view input, Fd& out, std::string& out_text, Fd& err,
              std::string& err_text) {
    SigpipeGuard guard;
    // poll promises room for some bytes, not for the whole rest. A blocking write of a long text
    // would sleep here while the child's output went undrained.
    if (in.get() >= 0) {
        ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
    }
    std::size_t written = 0;
    // With nothing to send, closing at once lets the child read end of file instead of waiting for
    // input.
    if (input.empty()) {
        in.reset();
    }
    char buffer[16384];
    while (in.get() >= 0 || out.get() >= 0 || err.get() >= 0) {
        pollfd fds[3];
        nfds_t n = 0;
        // Slots are dealt anew on each pass because the array holds just the open ends: once the
        // input is closed, output moves to slot 0 and errors to slot 1.
        int in_slot = -1, out_slot = -1, err_slot = -1;
        if (in.get() >= 0) {
            in_slot = static_cast<int>(n);
            fds[n++] = {in.get(), POLLOUT, 0};
        }
        if (out.get() >= 0) {
            out_slot = static_cast<int>(n);
            fds[n++] = {out.get(), POLLIN, 0};
        }
        if (err.get() >= 0) {
            err_slot = static_cast<int>(n);
            fds[n++] = {err.get(), POLLIN, 0};
        }
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        // Tests for any event, not just POLLOUT: a vanished reader can show up as POLLERR, and the
        // failing write then closes the input.
        if (in_slot >= 0 && fds[in_slot].revents != 0) {
            ssize_t k = ::write(in.get(), input.data() + written, input.size() - written);
            if (k > 0) {
                // Short writes are normal: if 65536 of 100000 bytes go through, the next pass
                // offers the remaining 34464 from that offset.
                written += static_cast<std::size_t>(k);
                if (written == input.size()) {
                    in.reset();
                }
            } else if (k < 0 && errno != EAGAIN && errno != EINTR) {
                in.reset();  // the child closed its input (EPIPE): the rest is dropped
            }
        }
        // Reads once per pass, after poll has reported data or a hang-up. A read of 0 means the
        // write ends are closed, so the Fd is closed too and the loop can end.
        auto drain = [&](int slot, Fd& fd, std::string& text) {
            if (slot < 0 || fds[slot].revents == 0) {
                return;
            }
            ssize_t k = ::read(fd.get(), buffer, sizeof buffer);
            if (k > 0) {
                text.append(buffer, static_cast<std::size_t>(k));
            } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
                fd.reset();
            }
        };
        drain(out_slot, out, out_text);
        drain(err_slot, err, err_text);
    }
}

// The texts as the null-terminated array of pointers that exec takes; they must outlive it.
std::vector<char*> c_array(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const auto& t : texts) {
        out.push_back(const_cast<char*>(t.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

// This process's variables with the request's laid over them.
std::vector<std::string> child_environment(const ProcessRequest& request) {
    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // The name ends at the first '=': PATH=/bin gives PATH, and the entry is skipped if the
        // request sets PATH, so the child does not get the name twice.
        if (request.environment.count(entry.substr(0, entry.find('='))) == 0) {
            variables.push_back(entry);
        }
    }
    for (const auto& [name, value] : request.environment) {
        variables.push_back(name + "=" + value);
    }
    return variables;
}

// Starts the request's program on the pipes (output and error only when it captures them)
// and closes the child's ends here.
pid_t spawn_child(const ProcessRequest& request, Pipe& in, Pipe& out, Pipe& err) {
    const std::string& program = request.argv.at(0);
    make_pipe(in);
    if (request.capture_output) {
        make_pipe(out);
        make_pipe(err);
    }
    SpawnActions actions;
    // The child runs these actions in the order added. dup2 leaves its copies without the
    // close-on-exec flag, so they survive the exec while the original pipe ends do not.
    posix_spawn_file_actions_adddup2(actions.get(), in.read.get(), STDIN_FILENO);
    if (request.capture_output) {
        posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);
    }
    if (!request.working_dir.empty()) {
        posix_spawn_file_actions_addchdir_np(actions.get(), request.working_dir.c_str());
    }
    const std::vector<char*> args = c_array(request.argv);
    // Needs a name of its own, because envp points into these strings until the spawn has read
    // them.
    const std::vector<std::string> variables = child_environment(request);
    const std::vector<char*> envp = c_array(variables);

    pid_t pid = -1;
    // Returns the error number itself, so rc is used below and not errno.
    int rc =
        ::posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, args.data(), envp.data());
    // If this process kept the write ends of the output pipes, exchange would never read end of
    // file and would wait forever.
    in.read.reset();
    out.write.reset();
    err.write.reset();
    if (rc != 0) {
        throw std::system_error(rc, std::generic_category(), program);
    }
    return pid;
}

// The child's wait status once it has ended.
int wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "waitpid");
        }
    }
    return status;
}

}  // namespace

std::string os_type() {
    utsname u{};
    if (::uname(&u) == 0) {
        return u.sysname;
    }
    return "Linux";
}

ProcessResult run_process(const ProcessRequest& request) {
    Pipe in, out, err;
    const pid_t pid = spawn_child(request, in, out, err);

    ProcessResult result;
    std::exception_ptr failure;
    // An exception is held until the child has been waited for, so that it does not stay behind as
    // a zombie.
    try {
        exchange(in.write, request.stdin_text, out.read, result.stdout_text, err.read,
                 result.stderr_text);
    } catch (...) {
        failure = std::current_exception();
    }
    const int status = wait_child(pid);
    if (failure) {
        std::rethrow_exception(failure);
    }
    // Signals become negative numbers to keep them apart from exit codes: exit(3) gives 3, death
    // by signal 9 gives -9.
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exit_code = -WTERMSIG(status);
    }
    return result;
}

// Forks twice so that the program is no child of this process: the middle process exits at once
// and is reaped here, and the system adopts the orphan. The argument array is built before the
// fork because the forked side must not allocate memory.
void start_detached(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // The grandchild reports a failed exec through the pipe; a successful exec closes it.
    Pipe report;
    make_pipe(report);
    const pid_t child = ::fork();
    if (child < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::execv(args[0], args.data());
            const int error = errno;
            [[maybe_unused]] auto n = ::write(report.write.get(), &error, sizeof error);
            ::_exit(127);
        }
        ::_exit(grandchild < 0 ? 1 : 0);
    }
    // The read below can see end of file only after this copy of the write end is closed as well.
    report.write.reset();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t n = 0;
    do {
        n = ::read(report.read.get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    // A complete int is the errno of a failed execv; 0 bytes mean the pipe closed without a
    // report.
    if (n == static_cast<ssize_t>(sizeof error)) {
        throw std::system_error(error, std::generic_category(), argv[0]);
    }
    // The middle process exits with 1 if its own fork failed. Its errno is not passed on, so
    // EAGAIN stands for it.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::system_error(EAGAIN, std::generic_category(), "fork");
    }
}

std::optional<std::string> environment_variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::filesystem::path executable_path() {
#ifdef __APPLE__
    std::uint32_t size = 0;
    // With no room given, this call fails but stores the needed length in size.
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
        return {};
    }
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(buffer, ec);
    return ec ? std::filesystem::path(buffer) : resolved;
#else
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe;
#endif
}

std::filesystem::path home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    passwd pw{};
    passwd* found = nullptr;
    std::string buffer(16384, '\0');
    // A user without an entry yields 0 and a null found. The strings of found lie in buffer, so
    // the path must be copied out before returning.
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
        return found->pw_dir;
    }
    return "/";
}

std::shared_ptr<Win32Api> win32_api() {
    return std::make_shared<NoWin32>();
}

std::vector<std::string> arguments(int argc, char** argv) {
    return {argv, argv + argc};
}

namespace {

// Self-pipe: the signal handler only writes a byte; a helper thread does the rest.
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_interrupt_signal(int) {
    // The signal may land between a failed call and the code that inspects errno, and the write
    // below could change it.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void install_interrupt_handler(std::function<void()> on_interrupt) {
    // An open pipe marks an earlier call, so the first callback stays and later ones are ignored.
    if (g_signal_pipe[0] >= 0 || ::pipe(g_signal_pipe) != 0) {
        return;
    }
    for (int fd : g_signal_pipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);

    // The thread takes a single byte, so on_interrupt runs once and further signals merely leave
    // bytes in the pipe. Its write end is non-blocking so that a full pipe cannot stall the
    // handler.
    std::thread([on_interrupt = std::move(on_interrupt)] {
        char byte;
        while (::read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        on_interrupt();
    }).detach();

    // The handlers are set last, so that they find the pipe open.
    struct sigaction sa {};
    sa.sa_handler = on_interrupt_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

std::tm local_time(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

bool stderr_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

unsigned usable_cores() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the cores this process may run on: pinned to 2 of 8, it gets 2. If the call fails,
    // the count comes from hardware_concurrency, where max turns an unknown 0 into 1.
    if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace vostrel::platform::native

namespace vostrel::platform::native {
namespace {

// No registry outside Windows: nothing to read, every write refused.
class NoRegistry final : public Registry {
  public:
    std::unique_ptr<RegistryKey> create_key(const std::string& subkey) override {
        throw std::system_error(ENOSYS, std::generic_category(), "RegCreateKeyExW " + subkey);
    }
    std::optional<RegistryValue> read_value(const std::string&, const std::string&) override {
        return std::nullopt;
    }
};

}  // namespace

std::shared_ptr<Registry> user_registry() {
    return std::make_shared<NoRegistry>();
}

int probe_append(const std::filesystem::path& path) {
    // Without O_CREAT a missing file gives ENOENT instead of being created, and as nothing is
    // written the contents stay as they were.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    ::close(fd);
    return 0;
}

}  // namespace vostrel::platform::native
