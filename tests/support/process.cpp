/*
 * Runs a child to its end through the platform's runner, or on POSIX starts one in the background
 * with fork and execv. The first way turns a failed start into an ordinary result; the second
 * returns the process id at once, so a failure inside the child shows only as exit status 127 when
 * the caller reaps it.
 */
#include "tests/support/process.h"

#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace vostrel::test_support {

platform::ProcessResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    platform::ProcessRequest request;
    request.argv = argv;
    request.stdin_text = options.stdin_text;
    request.working_dir = options.working_dir;
    request.environment = options.environment;
    try {
        return platform::run_process(request);
    } catch (const std::system_error& e) {
        // Tests can then check one result for both cases instead of catching an exception as well.
        return {-1, {}, std::string("cannot start: ") + e.what()};
    }
}

#ifndef _WIN32
int start_background(const std::filesystem::path& exe, const std::filesystem::path& working_dir,
                     const std::filesystem::path& output,
                     const std::map<std::string, std::string>& environment,
                     const std::vector<std::string>& args) {
    const std::string program = exe.string();
    // execv wants writable char pointers, so the arguments are copied; argv points into these
    // strings, which must stay unchanged until the exec.
    std::vector<std::string> texts = args;
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& t : texts) {
        argv.push_back(t.data());
    }
    // execv finds the end of the list by this null pointer.
    argv.push_back(nullptr);
    const std::string cwd = working_dir.string();
    const std::string out = output.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Set after the fork, so the test's own environment stays as it was.
        for (const auto& [name, value] : environment) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        // Comes before the open, so a relative output path is taken from the working folder. _exit
        // leaves without running the exit handlers copied from the test.
        if (::chdir(cwd.c_str()) != 0) {
            ::_exit(127);
        }
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}
#endif

}  // namespace vostrel::test_support
