// Runs the built vostrel-engine as a process from a temporary application folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/settings_manager.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
namespace test_support = vostrel::test_support;
namespace engine = vostrel::engine;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Goes in front of each message pattern. MatchesRegex must match a whole line, so this covers
// every character of the stamp, as in "2024-03-07 12:00:00,123".
const std::string kStamp = R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3})";

// app/ holds the copied binary (its application folder); work/ is its working folder.
class ConsoleProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test runs going on side by side out of each other's folders. Tests
        // of one process share the name, so whatever is there is removed first.
        root_ = fs::temp_directory_path() / ("console_test_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "app");
        fs::create_directories(root_ / "work");
        // canonical() needs an existing folder, so it comes after the creation. It takes links out
        // of the temporary path before app_ and work_ are derived, since app_ is later compared as
        // text with the engine's report_directory.
        root_ = fs::canonical(root_);
        app_ = root_ / "app";
        work_ = root_ / "work";
        binary_ = app_ / "vostrel-engine";
        fs::copy_file(VOSTREL_ENGINE_BINARY, binary_);
    }
    void TearDown() override {
        // Positive only when a test left before stop_with(), for instance on a failed ASSERT. The
        // guard matters: kill() with -1 would signal every process this user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(root_);
    }

    void start() {
        pid_ = test_support::start_background(binary_, work_, root_ / "stderr.txt");
        ASSERT_GE(pid_, 0);
    }

    // Waits until the loop has logged its start lines (so the signal meets the loop).
    void wait_until_started() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // This is the second of the two start lines, so once it is there the first one is too.
        while (test_support::read_file(log_file()).find("Monitoring for labels: ") ==
               std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "engine never started";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    int stop_with(int signal) {
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The process is reaped and its id may be given to another one, so TearDown() must not
        // signal it.
        pid_ = -1;
        return status;
    }

    fs::path log_file() const { return work_ / "logs" / "vostrel.log"; }

    fs::path root_, app_, work_, binary_;
    pid_t pid_ = -1;
};

TEST_F(ConsoleProgram, CreatesDefaultsLogsAndEndsCleanlyOnSigint) {
    start();
    wait_until_started();
    const int status = stop_with(SIGINT);
    // A process that dies of SIGINT's default action has not "exited", so this holds only if the
    // engine handled the signal and ended by itself.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The defaults of a store whose application folder is app/.
    fs::create_directories(root_ / "ref");
    engine::SettingsManager ref(root_ / "ref" / "settings.json");
    engine::Json expected = ref.snapshot();
    // This default follows the application folder, so the reference store in ref/ would name a
    // folder other than app/.
    expected["report_directory"] = (app_ / "reports").string();
    // Compared as text, so the order of keys and the layout of the file count as well as the
    // values.
    EXPECT_EQ(test_support::read_file(app_ / "settings.json"),
              engine::SettingsManager::serialize(expected));
    EXPECT_FALSE(fs::exists(work_ / "settings.json"));

    const auto lines = test_support::lines_of(test_support::read_file(log_file()));
    // ElementsAre wants exactly these lines in this order; one extra warning fails the test.
    EXPECT_THAT(
        lines, ElementsAre(
                   MatchesRegex(kStamp + R"( \[INFO\] Vostrel started\. Waiting for drives\.\.\.)"),
                   MatchesRegex(kStamp + R"( \[INFO\] Monitoring for labels: \[\])"),
                   MatchesRegex(kStamp + R"( \[INFO\] Stopping Vostrel\.\.\.)")));
    // Standard error carries the same lines.
    EXPECT_EQ(test_support::read_file(root_ / "stderr.txt"), test_support::read_file(log_file()));
}

TEST_F(ConsoleProgram, ReadsItsApplicationFolderAppendsAndEndsCleanlyOnSigterm) {
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // engine starts. One label has a list and the other a plain string; both must show up in the
    // log.
    std::ofstream(app_ / "settings.json")
        << R"({"target_drives": {"CARD_A": ["Camera1"], "CARD_B": "Camera2"}})";
    fs::create_directory(work_ / "logs");
    // This line survives only if the engine opens its log for appending.
    std::ofstream(log_file()) << "earlier run\n";

    start();
    wait_until_started();
    const int status = stop_with(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    EXPECT_THAT(
        test_support::lines_of(test_support::read_file(log_file())),
        ElementsAre(
            "earlier run",
            MatchesRegex(kStamp + R"( \[INFO\] Vostrel started\. Waiting for drives\.\.\.)"),
            MatchesRegex(kStamp + R"( \[INFO\] Monitoring for labels: \['CARD_A', 'CARD_B'\])"),
            MatchesRegex(kStamp + R"( \[INFO\] Stopping Vostrel\.\.\.)")));
}

TEST_F(ConsoleProgram, RecordsAFailedSettingsLoadInTheLog) {
    std::ofstream(app_ / "settings.json") << "{not json";
    start();
    wait_until_started();
    const int status = stop_with(SIGINT);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto lines = test_support::lines_of(test_support::read_file(log_file()));
    ASSERT_FALSE(lines.empty());
    // The error has to come before the start lines. The reason after the colon is left open, but
    // may not be empty.
    EXPECT_THAT(lines.front(), MatchesRegex(kStamp + R"( \[ERROR\] Failed to load settings: .+)"));
    // A missing file is filled with defaults, an unreadable one is left byte for byte as it was.
    EXPECT_EQ(test_support::read_file(app_ / "settings.json"), "{not json");
}

}  // namespace
