// POSIX helper processes: fork, resource limits, exec; poll for answers; SIGKILL past them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <system_error>

#include "platform/child_lines.h"
#include "platform/child_process.h"
#include "platform/host_native.h"

// The address sanitizer reserves terabytes of address space for its shadow memory: a build
// with it starts children without a limit of address space.
#if defined(__SANITIZE_ADDRESS__)
#define VOSTREL_NO_ADDRESS_LIMIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOSTREL_NO_ADDRESS_LIMIT 1
#endif
#endif

namespace vostrel::platform {
namespace {

#ifdef VOSTREL_NO_ADDRESS_LIMIT
constexpr bool kAddressLimit = false;
#else
constexpr bool kAddressLimit = true;
#endif

// Sets fd to -1 after the close, so a second call does nothing; closing the old number again could
// hit a descriptor opened since under that number.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// fds[0] is the read end and fds[1] the write end. Both close on exec; the copies that dup2 makes
// on the standard descriptors do not carry that flag, so those stay open in the new program.
void make_pipe(int fds[2]) {
    if (::pipe(fds) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
}

void set_limit(int resource, rlim_t value) {
    // Soft and hard limit get the same value, so an unprivileged child cannot raise it again.
    const struct rlimit limit { value, value };
    ::setrlimit(resource, &limit);
}

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(const ChildLimits& limits, int in, int out, int null_fd, int report,
                             char** argv) {
    ::setpgid(0, 0);
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    // The signal mask and ignored signals survive exec, so both are reset here; otherwise the
    // helper could start with signals blocked or ignored by this process.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGXCPU}) {
        ::signal(sig, SIG_DFL);
    }
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    set_limit(RLIMIT_CORE, 0);
    if (limits.memory_bytes != 0 && kAddressLimit) {
        set_limit(RLIMIT_AS, static_cast<rlim_t>(limits.memory_bytes));
    }
    if (limits.cpu_seconds != 0) {
        set_limit(RLIMIT_CPU, static_cast<rlim_t>(limits.cpu_seconds));
    }
    ::execv(argv[0], argv);
    // Reached only when execv failed. The parent reads this errno from the report pipe and throws
    // it from the constructor.
    const int error = errno;
    [[maybe_unused]] auto n = ::write(report, &error, sizeof error);
    ::_exit(127);
}

// Blocks SIGPIPE on this thread for a write to a child that may be gone, and takes away a
// SIGPIPE that the write raised.
class NoSigpipe {
  public:
    NoSigpipe() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    ~NoSigpipe() {
        // The zero timeout only polls. A pending SIGPIPE must be taken before the old mask
        // returns, or it would be delivered at that moment.
        const struct timespec zero {};
        while (sigtimedwait(&set_, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

  private:
    sigset_t set_;
    sigset_t old_;
};

}  // namespace

struct LineChild::Impl {
    pid_t pid = -1;
    int to_child = -1;
    int from_child = -1;
    std::string buffer;
    std::string ending;  // set once reaped

    // Waits for the child, with force after a SIGKILL, then records how it ended and closes both
    // pipes. pid turns -1, so later calls return at once and leave ending as it is; a pid already
    // reaped may belong to another process and must not be signalled.
    void reap(bool force) {
        if (pid < 0) {
            return;
        }
        if (force) {
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        if (WIFEXITED(status)) {
            ending = "exit code " + std::to_string(WEXITSTATUS(status));
        } else if (WIFSIGNALED(status)) {
            ending = "signal " + std::to_string(WTERMSIG(status));
        }
        close_fd(to_child);
        close_fd(from_child);
    }

    // Polls at most left for output and reads what came into buffer.
    child_lines::Waited wait(std::chrono::milliseconds left) {
        using child_lines::Waited;
        if (from_child < 0) {
            return Waited::Ended;
        }
        // poll takes a negative timeout as a wait without end, so a passed deadline must stop
        // here.
        if (left.count() <= 0) {
            return Waited::Quiet;
        }
        struct pollfd p {
            from_child, POLLIN, 0
        };
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) {
            return Waited::Output;
        }
        if (rc == 0) {
            return Waited::Quiet;
        }
        char chunk[4096];
        // One read may bring several lines or part of one; buffer keeps them for later calls.
        // After the child ends, the reads first empty the pipe and then give 0.
        const ssize_t n = ::read(from_child, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            return Waited::Output;
        }
        if (n <= 0) {
            return Waited::Ended;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        return Waited::Output;
    }
};

LineChild::LineChild(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const ChildLimits& limits)
    : impl_(std::make_unique<Impl>()) {
    std::vector<std::string> texts{program.string()};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into texts, which must stay unchanged until the fork. It is built before the
    // fork because the child may not allocate memory.
    for (auto& t : texts) {
        argv.push_back(t.data());
    }
    argv.push_back(nullptr);
    int in[2], out[2], report[2];
    make_pipe(in);
    make_pipe(out);
    make_pipe(report);
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
        exec_child(limits, in[0], out[1], null_fd, report[1], argv.data());
    }
    const int fork_error = errno;
    // The parent's copies of the child's ends must close before the read below: with report[1]
    // still open here, that read would never see the end of the pipe after a successful exec.
    for (int fd : {in[0], out[1], report[1], null_fd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int error = pid < 0 ? fork_error : 0;
    if (pid > 0) {
        ssize_t n = 0;
        do {
            n = ::read(report[0], &error, sizeof error);
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(sizeof error)) {
            error = 0;  // exec succeeded: the pipe closed with it
        }
    }
    ::close(report[0]);
    impl_->pid = pid;
    impl_->to_child = in[1];
    impl_->from_child = out[0];
    if (error != 0) {
        // After a failed exec the child exits by itself, so it is waited for without a kill. After
        // a failed fork pid is -1 and reap does nothing, which is why the pipes are closed here
        // too.
        impl_->reap(false);
        impl_->pid = -1;
        close_fd(impl_->to_child);
        close_fd(impl_->from_child);
        throw std::system_error(error, std::generic_category(), program.string());
    }
}

LineChild::~LineChild() {
    impl_->reap(true);
}

bool LineChild::send_line(std::string_view line) {
    if (impl_->to_child < 0) {
        return false;
    }
    std::string text(line);
    text += '\n';
    NoSigpipe guard;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(impl_->to_child, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

LineChild::Read LineChild::read_line(std::string& line, std::chrono::milliseconds timeout) {
    return child_lines::read_line(
        impl_->buffer, line, timeout,
        [this](std::chrono::milliseconds left) { return impl_->wait(left); });
}

std::string LineChild::kill() {
    impl_->reap(true);
    // A child still running ends as "signal 9" here; one that had already exited with 1 keeps
    // "exit code 1".
    return impl_->ending.empty() ? "killed" : impl_->ending;
}

bool child_memory_limited() {
    return kAddressLimit;
}

void prepare_helper_process() {
    set_limit(RLIMIT_CORE, 0);
}

std::filesystem::path sibling_program(const std::string& name) {
    return native::executable_path().parent_path() / name;
}

}  // namespace vostrel::platform
