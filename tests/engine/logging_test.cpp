/*
 * Sends lines through the vostrel::log functions and reads them back from logs/vostrel.log or from
 * captured standard error. The fixture's tests share one pattern: setup_logging on a fresh folder,
 * some logging, then shutdown_logging before the results are read. They cover the line format, a
 * logs folder that is missing or can't be made, and many threads writing at once. The last test
 * checks the escaping of values and needs no set-up.
 */
#include "engine/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
namespace test_support = vostrel::test_support;
namespace engine = vostrel::engine;
namespace log = vostrel::log;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Matches a stamp such as 2024-03-07 12:00:00,123. It is used by both MatchesRegex and std::regex,
// so it keeps to syntax the two share, with [0-9] instead of \d.
const std::string kStamp = R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3})";

// getline drops the newlines and adds no empty entry after a final one, so "a\nb\n" gives two
// lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class Logging : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("logging_test_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // Closes the log before its folder is removed, also when a test stopped early. Tests that
        // already shut down make this a second call, which has to be harmless.
        engine::shutdown_logging();
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_F(Logging, AppendsFormattedLinesToFileAndStandardError) {
    fs::create_directory(dir_ / "logs");
    // Earlier content must survive as the first line, which shows that the file is appended to and
    // not replaced.
    std::ofstream(dir_ / "logs" / "vostrel.log") << "earlier run\n";

    ::testing::internal::CaptureStderr();
    engine::setup_logging(dir_);
    engine::setup_logging(dir_);  // a second set-up attaches nothing twice
    log::info("Drive detected: E: [CARD_A]");
    // Expected in neither output, since debug lines lie below the level that is logged.
    log::debug("Scanning drive E:... Label found: 'CARD_A'");
    // A newline in a message is written as it is, so the second half becomes a line without a
    // stamp.
    log::warning("first line\nsecond line");
    log::error("Failed to eject CARD_A.");
    engine::shutdown_logging();
    const std::string err = ::testing::internal::GetCapturedStderr();

    const auto lines =
        test_support::lines_of(test_support::read_file(dir_ / "logs" / "vostrel.log"));
    EXPECT_THAT(lines,
                ElementsAre("earlier run",
                            MatchesRegex(kStamp + R"( \[INFO\] Drive detected: E: \[CARD_A\])"),
                            MatchesRegex(kStamp + R"( \[WARNING\] first line)"), "second line",
                            MatchesRegex(kStamp + R"( \[ERROR\] Failed to eject CARD_A\.)")));
    // Apart from the earlier line, both outputs must agree down to the milliseconds of the stamps.
    EXPECT_EQ(split_lines(err), std::vector<std::string>(lines.begin() + 1, lines.end()));
}

TEST_F(Logging, CreatesTheLogsFolderWhenMissing) {
    engine::setup_logging(dir_);
    log::info("hello");
    engine::shutdown_logging();
    EXPECT_THAT(test_support::lines_of(test_support::read_file(dir_ / "logs" / "vostrel.log")),
                ElementsAre(MatchesRegex(kStamp + R"( \[INFO\] hello)")));
}

TEST_F(Logging, UnmakeableLogsFolderLeavesStandardErrorWithOneErrorLine) {
    // A regular file takes the name, so the folder can't be created.
    std::ofstream(dir_ / "logs") << "not a folder";

    ::testing::internal::CaptureStderr();
    engine::setup_logging(dir_);
    log::info("Vostrel started. Waiting for drives...");
    engine::shutdown_logging();
    const std::string err = ::testing::internal::GetCapturedStderr();

    // The failure is reported once, and later messages still arrive on standard error.
    EXPECT_THAT(
        split_lines(err),
        ElementsAre(
            MatchesRegex(kStamp + R"( \[ERROR\] Failed to create log folder .*logs: .+)"),
            MatchesRegex(kStamp + R"( \[INFO\] Vostrel started\. Waiting for drives\.\.\.)")));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "logs"));
}

TEST_F(Logging, LinesFromManyThreadsStayWhole) {
    engine::setup_logging(dir_);
    ::testing::internal::CaptureStderr();
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                // The padding makes the lines long, so output mixed between threads would break
                // the pattern below.
                log::info("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                          std::string(200, 'x'));
            }
        });
    }
    // All writers must be done before the shutdown, or lines could be missing from the count of 8
    // * 200 = 1600.
    for (auto& th : threads) {
        th.join();
    }
    engine::shutdown_logging();
    ::testing::internal::GetCapturedStderr();

    const auto lines =
        test_support::lines_of(test_support::read_file(dir_ / "logs" / "vostrel.log"));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    // One digit is enough for threads 0 to 7; more than ten threads would need a wider pattern.
    const std::regex whole(kStamp + R"( \[INFO\] thread [0-9] line [0-9]+ x{200})");
    for (const auto& line : lines) {
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
    }
}

// Values from outside are escaped: control characters become visible escapes, the rest stays.
TEST(LogEscape, ControlCharactersOfValuesAreEscaped) {
    // Newline, carriage return and tab get short forms, other control characters \x and two hex
    // digits. Backslashes and UTF-8 bytes stay as they are. The explicit length 7 keeps the text
    // after the NUL, where a plain literal would end at "nul".
    const std::pair<std::string, std::string> cases[] = {
        {"IMG_0001.JPG", "IMG_0001.JPG"}, {"a\nb", "a\\nb"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},    {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x1b[2J\x7f", "\\x1b[2J\\x7f"}, {"caf\xc3\xa9 \\ back", "caf\xc3\xa9 \\ back"},
    };
    for (const auto& [value, escaped] : cases) {
        EXPECT_EQ(log::escape(value), escaped);
    }
}

}  // namespace
