// What both hosts' LineChild share: the lines taken from the output read so far, and the loop
// that waits for the next one against its deadline. Each host gives the waiting itself (poll on
// POSIX, a reader thread's condition on Windows).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "platform/child_process.h"

namespace vostrel::platform::child_lines {

// Output without a line end past this ends the reading.
inline constexpr std::size_t kMaxLine = 64 * 1024;

enum class Waited {
    Output,  // output came, or a slice of the wait passed: look again
    Ended,   // no more output is coming
    Quiet,   // nothing came within the time left
};

// Takes the first whole line out of buffer, without its "\n" or "\r\n"; false when it holds none.
bool take_line(std::string& buffer, std::string& line);

// LineChild::read_line on buffer: wait(left) waits at most left (0 or less: not at all) for
// more output in buffer and says what happened.
LineChild::Read read_line(std::string& buffer, std::string& line, std::chrono::milliseconds timeout,
                          const std::function<Waited(std::chrono::milliseconds left)>& wait);

}  // namespace vostrel::platform::child_lines
