// A helper program of ours talked to by lines: requests on its standard input, answers on its
// standard output, its standard error on the null device. It runs under limits of memory and
// processor time set by the system (resource limits on POSIX, a job object on Windows), in a
// process group of its own, and dies with this process. One source per host implements it
// (child_process_posix.cpp, child_process_windows.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::platform {

struct ChildLimits {
    std::uint64_t memory_bytes = 0;  // address space (POSIX) or committed memory (Windows); 0: none
    unsigned cpu_seconds = 0;        // processor time over its whole life; 0: none
};

class LineChild {
  public:
    // Starts program (a path) with the arguments. Throws std::system_error when it cannot be
    // started (a missing program among them).
    LineChild(const std::filesystem::path& program, const std::vector<std::string>& args,
              const ChildLimits& limits);
    // Kills the child if it still runs and reaps it.
    ~LineChild();
    LineChild(const LineChild&) = delete;
    LineChild& operator=(const LineChild&) = delete;

    // Sends one line (the line end is added). False when the child no longer reads.
    bool send_line(std::string_view line);

    enum class Read { Line, Closed, TimedOut };
    // The next line of its output without its line end. Closed: the child ended or closed its
    // output (or wrote a line longer than 64 KiB); TimedOut: no whole line within timeout.
    Read read_line(std::string& line, std::chrono::milliseconds timeout);

    // Ends the child at once, waits for it and says how it ended ("exit code 1",
    // "signal 11", "killed"). Later calls give the same text.
    std::string kill();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether ChildLimits::memory_bytes is applied by this build (a build with the address
// sanitizer cannot limit its children's address space).
bool child_memory_limited();

// Called first by a helper program: no crash dialog (Windows) and no core file.
void prepare_helper_process();

// The path of a program of ours in the running executable's folder (".exe" added on Windows).
std::filesystem::path sibling_program(const std::string& name);

}  // namespace vostrel::platform
