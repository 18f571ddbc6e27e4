/*
 * Cuts a growing byte buffer into lines and runs the wait for the next one. Each turn tries the
 * buffer first and calls the host's wait only when no whole line is there. Lines that arrived
 * together thus come out over later calls without waiting.
 */
#include "platform/child_lines.h"

namespace vostrel::platform::child_lines {

bool take_line(std::string& buffer, std::string& line) {
    const auto end = buffer.find('\n');
    if (end == std::string::npos) {
        return false;
    }
    line = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return true;
}

LineChild::Read read_line(std::string& buffer, std::string& line, std::chrono::milliseconds timeout,
                          const std::function<Waited(std::chrono::milliseconds left)>& wait) {
    using Read = LineChild::Read;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (take_line(buffer, line)) {
            return Read::Line;
        }
        if (buffer.size() > kMaxLine) {
            return Read::Closed;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        switch (wait(left)) {
            case Waited::Output:
                break;
            case Waited::Ended:
                // Output may have come in with the end, so buffer is tried once more; a rest
                // without a line end is not handed out.
                return take_line(buffer, line) ? Read::Line : Read::Closed;
            case Waited::Quiet:
                return Read::TimedOut;
        }
    }
}

}  // namespace vostrel::platform::child_lines
