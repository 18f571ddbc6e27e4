// The line reading both hosts' helper processes share, driven by a scripted wait.
#include "platform/child_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vostrel::platform::child_lines {
namespace {

using namespace std::chrono_literals;
using Read = LineChild::Read;

// What one call of the wait does: it adds `output` to the buffer, then returns `result`.
struct Step {
    std::string output;  // added to the buffer by this wait
    Waited result;
};

struct Case {
    const char* name;
    std::string buffer;  // before the call
    // Empty when the buffer already holds a full line and no wait may happen.
    std::vector<Step> steps;
    Read read;
    std::string line;  // when read is Line
    std::string left_over;
};

TEST(ChildLines, TakesLinesAsTheWaitsBringThem) {
    // One byte over the limit and without a line end, so the length alone has to end the reading.
    const std::string long_line(kMaxLine + 1, 'x');
    const Case cases[] = {
        {"line already read", "a\r\nb\n", {}, Read::Line, "a", "b\n"},
        {"empty line", "\nrest", {}, Read::Line, "", "rest"},
        {"line in two parts",
         "",
         {{"par", Waited::Output}, {"", Waited::Output}, {"tial\r\n", Waited::Output}},
         Read::Line,
         "partial",
         ""},
        {"last line as it ends", "la", {{"st\nnext", Waited::Ended}}, Read::Line, "last", "next"},
        {"ends without a line end", "", {{"no end", Waited::Ended}}, Read::Closed, "", "no end"},
        {"nothing within the time", "half", {{"", Waited::Quiet}}, Read::TimedOut, "", "half"},
        {"line too long", "", {{long_line, Waited::Output}}, Read::Closed, "", long_line},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string buffer = c.buffer;
        // A marker that has to survive when no line is returned: the output is written for
        // Read::Line alone.
        std::string line = "stale";
        std::size_t next = 0;
        // The hour is long enough that the time left stays positive in every wait. The lambda
        // plays the host: it appends to the buffer that read_line searches after it returns.
        const Read read = read_line(buffer, line, 1h, [&](std::chrono::milliseconds left) {
            EXPECT_GT(left.count(), 0);
            // A wait beyond the script fails the test and returns Quiet, which ends the call
            // instead of reading past the steps.
            if (next == c.steps.size()) {
                ADD_FAILURE() << "one wait too many";
                return Waited::Quiet;
            }
            buffer += c.steps[next].output;
            return c.steps[next++].result;
        });
        EXPECT_EQ(read, c.read);
        // Too few waits show here, as `next` would stop short of the end.
        EXPECT_EQ(next, c.steps.size());
        EXPECT_EQ(line, c.read == Read::Line ? c.line : "stale");
        EXPECT_EQ(buffer, c.left_over);
    }
}

TEST(ChildLines, NoTimeLeftIsPassedOnAsNone) {
    std::string buffer;
    std::string line;
    std::vector<std::chrono::milliseconds> lefts;
    // Even with a zero timeout the wait is called once, with nothing left, so output that is
    // already there can still be picked up without blocking.
    EXPECT_EQ(read_line(buffer, line, 0ms,
                        [&](std::chrono::milliseconds left) {
                            lefts.push_back(left);
                            return Waited::Quiet;
                        }),
              Read::TimedOut);
    ASSERT_EQ(lefts.size(), 1u);
    EXPECT_LE(lefts[0].count(), 0);
}

}  // namespace
}  // namespace vostrel::platform::child_lines
