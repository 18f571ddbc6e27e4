/*
 * Exercises the platform calls that open files, set up DPI awareness, find resources and start
 * processes. Tests that must not touch the machine build a ScopedHost with a made-up system name,
 * a RecordingRunner or a FakeWin32, make the call, then inspect what the fake recorded. The fakes
 * are declared before the host because its callbacks refer back to them. Most RunProcess tests
 * instead start the real helper program, which answers in hex so that awkward bytes can be
 * compared exactly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif
#ifndef _WIN32
#include <unistd.h>
#endif

#include "platform/log.h"
#include "tests/platform/test_support.h"

namespace vostrel::platform {
namespace {

using testing::FakeWin32;
using testing::hex;
using testing::RecordingRunner;
using testing::TempDir;

TEST(OpenFileOrFolder, OtherSystemsRunXdgOpenAndIgnoreItsExitCode) {
    RecordingRunner runner;
    // A non-zero exit other than 3, with text on standard error, still counts as opened: no reason
    // is returned and nothing is logged. The next test covers 3, which is reported.
    runner.result = {4, "", "no handler"};
    ScopedHost host({.os_type = "Linux", .process_runner = runner.runner()});
    log::Capture capture;
    EXPECT_EQ(open_file_or_folder("/home/ana/reports/2024-03-07 report.pdf"), std::nullopt);
    // ASSERT rather than EXPECT, because indexing requests[0] would read past the end of an empty
    // vector if nothing had run.
    ASSERT_EQ(runner.requests.size(), 1U);
    EXPECT_EQ(runner.requests[0].argv,
              (std::vector<std::string>{"xdg-open", "/home/ana/reports/2024-03-07 report.pdf"}));
    // Not captured: a viewer started by the opener may keep its output open for hours.
    EXPECT_FALSE(runner.requests[0].capture_output);
    EXPECT_TRUE(capture.messages().empty());
}

TEST(OpenFileOrFolder, XdgOpenWithoutAProgramForTheFileSaysSo) {
    RecordingRunner runner;
    // Exit code 3 is how xdg-open says that a tool it needs was not found, so this failure can be
    // told apart from a viewer's own exit code.
    runner.result = {3, "", ""};
    ScopedHost host({.os_type = "Linux", .process_runner = runner.runner()});
    log::Capture capture;
    // The returned sentence is for the user and leaves out the path; the log line below carries
    // the path and the technical cause.
    EXPECT_EQ(open_file_or_folder("/srv/report.pdf"),
              "The desktop has no program set to open this kind of file.");
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Failed to open /srv/report.pdf: "
                                                            "xdg-open found no program for it"}));
}

TEST(OpenFileOrFolder, MacRunsOpen) {
    RecordingRunner runner;
    ScopedHost host({.os_type = "Darwin", .process_runner = runner.runner()});
    open_file_or_folder("/Users/ana/reports");
    ASSERT_EQ(runner.requests.size(), 1U);
    EXPECT_EQ(runner.requests[0].argv, (std::vector<std::string>{"open", "/Users/ana/reports"}));
}

TEST(OpenFileOrFolder, AnOpenerThatCannotStartIsLogged) {
    RecordingRunner runner;
    // RecordingRunner stores the request and then throws this, as the real runner does for a
    // program it cannot start. The text of what() differs between systems, so the expected log
    // line is built from it instead of being spelled out.
    runner.error = std::system_error(2, std::generic_category(), "xdg-open");
    ScopedHost host({.os_type = "Linux", .process_runner = runner.runner()});
    log::Capture capture;
    const auto reason = open_file_or_folder("/srv/report.pdf");
    EXPECT_EQ(reason, "No program to open files was found (xdg-open could not be started).");
    ASSERT_EQ(capture.records().size(), 1U);
    EXPECT_EQ(capture.records()[0].level, log::Level::Error);
    EXPECT_EQ(capture.records()[0].message,
              "Failed to open /srv/report.pdf: " + std::string(runner.error->what()));
}

TEST(OpenFileOrFolder, WindowsAsksTheShell) {
    auto win32 = std::make_shared<FakeWin32>();
    RecordingRunner runner;
    // The runner is installed although Windows should not need it, so the empty request list at
    // the end shows that no process was started.
    ScopedHost host({.os_type = "Windows", .process_runner = runner.runner(), .win32 = win32});
    log::Capture capture;
    EXPECT_EQ(open_file_or_folder("D:\\Reports\\r.pdf"), std::nullopt);
    // The test and the host share this fake, so a change made after the host was built affects the
    // next call. The fake records the path before it throws, which is why both paths appear in
    // `opened`.
    win32->open_error = std::system_error(2, std::generic_category(), "D:\\Missing.pdf");
    EXPECT_EQ(open_file_or_folder("D:\\Missing.pdf"), std::string(win32->open_error->what()));
    EXPECT_EQ(win32->opened, (std::vector<std::string>{"D:\\Reports\\r.pdf", "D:\\Missing.pdf"}));
    EXPECT_TRUE(runner.requests.empty());
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"Failed to open D:\\Missing.pdf: " +
                                        std::string(win32->open_error->what())}));
}

TEST(SetDpiAwareness, SystemAwareThenTheApplicationIdentity) {
    auto win32 = std::make_shared<FakeWin32>();
    ScopedHost host({.os_type = "Windows", .win32 = win32});
    set_dpi_awareness();
    // Comparing the whole list fixes the order as well as the calls, and shows that the older
    // SetProcessDPIAware is left alone when the newer call succeeds.
    EXPECT_EQ(win32->calls,
              (std::vector<std::string>{
                  "SetProcessDpiAwareness(1)",
                  "SetCurrentProcessExplicitAppUserModelID(com.quenmark.vostrel.1.0)"}));
}

TEST(SetDpiAwareness, FallsBackOnlyWhenTheNewerCallIsMissing) {
    auto win32 = std::make_shared<FakeWin32>();
    // With the flag off, the fake returns false without recording, so the list begins with the
    // older call that was tried next.
    win32->has_dpi_awareness = false;
    ScopedHost host({.os_type = "Windows", .win32 = win32});
    set_dpi_awareness();
    EXPECT_EQ(win32->calls,
              (std::vector<std::string>{
                  "SetProcessDPIAware",
                  "SetCurrentProcessExplicitAppUserModelID(com.quenmark.vostrel.1.0)"}));
}

TEST(SetDpiAwareness, NothingMissingOrFailingReachesTheCaller) {
    auto win32 = std::make_shared<FakeWin32>();
    win32->has_dpi_awareness = false;
    win32->has_dpi_aware = false;
    // Each of the fake's three setters now returns false or throws before it records. The empty
    // list therefore means that nothing succeeded, not that nothing was tried.
    win32->app_id_throws = true;
    ScopedHost host({.os_type = "Windows", .win32 = win32});
    EXPECT_NO_THROW(set_dpi_awareness());
    EXPECT_TRUE(win32->calls.empty());
}

TEST(SetDpiAwareness, DoesNothingElsewhere) {
    auto win32 = std::make_shared<FakeWin32>();
    // The host is rebuilt on each pass while the fake is kept, so the single check after the loop
    // covers both systems.
    for (const char* os : {"Darwin", "Linux"}) {
        ScopedHost host({.os_type = os, .win32 = win32});
        set_dpi_awareness();
    }
    EXPECT_TRUE(win32->calls.empty());
}

TEST(HostSeam, ScopesNestAndReachOtherThreads) {
    // Read before any override exists, so that the last check can tell whether leaving both scopes
    // brought the real value back.
    const std::string real = get_os_type();
    {
        TempDir tmp;
        ScopedHost outer({.os_type = "Darwin", .home_folder = tmp.path()});
        {
            ScopedHost inner({.os_type = "Windows", .environment = {{"APPDATA", "C:\\A"}}});
            EXPECT_EQ(get_os_type(), "Windows");
            EXPECT_EQ(home_folder(), tmp.path());  // kept from the outer scope
            EXPECT_EQ(environment_variable("APPDATA"), "C:\\A");
        }
        std::string seen;
        // An override is not tied to the thread that made it. Joining before `seen` is read avoids
        // a race on the string.
        std::thread([&] { seen = get_os_type(); }).join();
        EXPECT_EQ(seen, "Darwin");
        EXPECT_EQ(volumes_folder(), std::filesystem::path("/Volumes"));
    }
    EXPECT_EQ(get_os_type(), real);
}

TEST(HostSeam, EnvironmentCanBeUnset) {
    // A nullopt value hides the variable even when the real environment defines it, which differs
    // from leaving it off the list.
    ScopedHost host({.environment = {{"APPDATA", std::nullopt}, {"VOSTREL_X", "1"}}});
    EXPECT_EQ(environment_variable("APPDATA"), std::nullopt);
    EXPECT_EQ(environment_variable("VOSTREL_X"), "1");
}

TEST(HostSeam, RealHostNamesItself) {
    const std::string os = get_os_type();
    EXPECT_FALSE(os.empty());
    EXPECT_FALSE(home_folder().empty());
}

#ifdef __linux__
// A process confined to fewer processors (taskset, a container) sizes its work to them.
TEST(HostSeam, UsableCoresFollowTheAffinity) {
    // With one processor the restricted count would equal the full one and prove nothing.
    // hardware_concurrency may also return 0 when the count is unknown, and that is skipped too.
    if (std::thread::hardware_concurrency() < 2) {
        GTEST_SKIP() << "needs two processors";
    }
    unsigned seen = 0;
    // On Linux, pid 0 means the calling thread, so the restriction ends with this short-lived
    // thread and later tests keep all their processors. A failed ASSERT leaves only the lambda;
    // `seen` then stays 0 and the check below fails as well.
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
        seen = usable_cores();
    }).join();
    EXPECT_EQ(seen, 1u);
    EXPECT_GE(usable_cores(), 1u);
}
#endif

TEST(ApplicationFolder, IsTheExecutablesFolder) {
    const auto folder = application_folder();
    EXPECT_TRUE(std::filesystem::exists(folder / VOSTREL_TEST_CHILD_NAME)) << folder;
    EXPECT_EQ(resource_dir(), folder);
    EXPECT_EQ(resource_path("assets/logo.png"), folder / "assets/logo.png");
    TempDir tmp;
    // The same lookup now resolves under the replaced folder, so the earlier result was not
    // remembered.
    ScopedHost host({.application_folder = tmp.path()});
    EXPECT_EQ(resource_path("assets"), tmp.path() / "assets");
}

// Depends on the real application folder; calling it while a ScopedHost replaces that folder would
// give a path where the helper does not exist.
std::string child_path() {
    return path_to_utf8(application_folder() / VOSTREL_TEST_CHILD_NAME);
}

// The child prints each argument after the first two and its standard input, in hex, one per
// line; writes its second argument (hex) to standard error and exits with the first.
TEST(RunProcess, ArgumentsInputOutputAndExitCodeReachTheChild) {
    // Each entry can break a different kind of quoting: an empty argument disappears if unquoted,
    // backslashes before a quote or at the end need doubling on a Windows command line, and shell
    // characters must arrive unexpanded.
    const std::vector<std::string> args = {
        "plain",       "",
        "two words",   "say \"hi\"",
        "trailing\\",  "C:\\dir\\\\",
        "a\\\\\"b",    "$HOME `x` ; & | %PATH% 'q'",
        "line\nbreak", "J\xC3\xBCrgen \xE5\x86\x99\xE7\x9C\x9F",
    };
    // The child takes 7 as its exit code and the hex as its error text, then echoes from index 3
    // on, so the expected output holds only `args`.
    std::vector<std::string> argv = {child_path(), "7", hex("child error\n")};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string input = "select volume E\neject\n";

    const ProcessResult result = run_process(argv, input);

    EXPECT_EQ(result.exit_code, 7);
    std::string expected;
    for (const auto& a : args) {
        expected += hex(a) + "\n";
    }
    expected += "stdin " + hex(input) + "\n";
    std::string out = result.stdout_text;
    // Windows text streams turn \n into \r\n. Dropping \r hides no difference, since a carriage
    // return in the data would show up as the digits 0d.
    std::erase(out, '\r');
    EXPECT_EQ(out, expected);
    std::string err = result.stderr_text;
    std::erase(err, '\r');
    EXPECT_EQ(err, "child error\n");
}

TEST(RunProcess, LargeInputAndOutputDoNotDeadlock) {
    // 1 << 20 is 1,048,576 bytes, and two hex digits for each make at least 2,097,152 characters
    // of output. A parent that waited for the exit before reading would hang, because the child
    // cannot finish writing into a full pipe.
    const std::string input(1 << 20, 'x');
    const ProcessResult result = run_process({child_path(), "0", ""}, input);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stdout_text.size() >= 2 * input.size(), true);
}

TEST(RunProcess, UncapturedOutputIsNotCollected) {
    const ProcessResult result = run_process(
        ProcessRequest{{child_path(), "5", hex("to the parent's error stream\n")}, "", false});
    EXPECT_EQ(result.exit_code, 5);
    EXPECT_TRUE(result.stdout_text.empty());
    EXPECT_TRUE(result.stderr_text.empty());
}

TEST(RunProcess, WorkingFolderAndEnvironmentReachTheChild) {
    TempDir dir;
    ProcessRequest request{{child_path(), "0", ""}};
    request.working_dir = dir.path();
    // Setting this variable makes the child print its folder and the value ahead of the standard
    // input line.
    request.environment = {{"VOSTREL_TEST_CHILD_REPORT", "from the request"}};
    const ProcessResult result = run_process(request);
    ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
    std::string out = result.stdout_text;
    std::erase(out, '\r');
    // The child reports its resolved folder, while the temporary path may pass through a symbolic
    // link, so it is resolved here before comparing.
    const std::string cwd = path_to_utf8(std::filesystem::canonical(dir.path()));
    EXPECT_EQ(out, "cwd " + hex(cwd) + "\nvariable " + hex("from the request") + "\nstdin \n");
}

TEST(RunProcess, AProgramThatCannotStartThrowsTheSystemError) {
    try {
        run_process({"vostrel-no-such-program-7c1f", "x"});
        FAIL() << "expected an error";
    } catch (const std::system_error& e) {
        // The number depends on the system, so only its being non-zero is checked.
        EXPECT_NE(e.code().value(), 0);
        const std::string what = e.what();
        // rfind with position 0 can match only at the start, which makes this a prefix test; the
        // next check requires some system text after it.
        EXPECT_EQ(what.rfind("vostrel-no-such-program-7c1f: ", 0), 0U) << what;
        EXPECT_GT(what.size(), std::string("vostrel-no-such-program-7c1f: ").size());
    }
}

TEST(RunProcess, ReplacedRunnerSeesTheRequest) {
    RecordingRunner runner;
    // A non-zero exit is an ordinary result for the caller to judge, not an exception.
    runner.result = {3, "out", "err"};
    ScopedHost host({.process_runner = runner.runner()});
    const auto result = run_process({"afplay", "/System/Library/Sounds/Glass.aiff"}, "in");
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.stderr_text, "err");
    ASSERT_EQ(runner.requests.size(), 1U);
    EXPECT_EQ(runner.requests[0].argv,
              (std::vector<std::string>{"afplay", "/System/Library/Sounds/Glass.aiff"}));
    EXPECT_EQ(runner.requests[0].stdin_text, "in");
    // The fake has no error set, so this exception comes from run_process itself, which refuses an
    // empty command.
    EXPECT_THROW(run_process(std::vector<std::string>{}), std::system_error);
}

#ifndef _WIN32
// The real launcher: the child runs in a session and process group of its own and outlives
// the call; a program that cannot be started is an error of the call itself.
TEST(StartDetachedProcess, RunsInAGroupOfItsOwnAndReportsAFailedStart) {
    TempDir dir;
    const auto out = dir.path() / "ids";
    // With `sh -c`, the argument after the script becomes $0, so the path needs no quoting inside
    // the script text. Writing to a .tmp name and renaming it keeps the loop below from seeing a
    // half-written file.
    start_detached_process({"/bin/sh", "-c",
                            "echo $$ $(ps -o pgid= -p $$) $(ps -o sid= -p $$) > \"$0.tmp\" && "
                            "mv \"$0.tmp\" \"$0\"",
                            out.string()});
    // The launcher does not wait for the child, so the test polls for up to 500 × 20 ms, about ten
    // seconds. If the file never appears, the read below fails the test.
    for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(out);
    long pid = 0, pgid = 0, sid = 0;
    ASSERT_TRUE(in >> pid >> pgid >> sid);
    EXPECT_GT(pid, 0);
    // A new session and group, led by the launcher's own short-lived child.
    EXPECT_EQ(sid, pgid);
    // Sharing neither group nor session with the test process keeps signals sent to the caller's
    // group away from the child.
    EXPECT_NE(pgid, static_cast<long>(::getpgrp()));
    EXPECT_NE(sid, static_cast<long>(::getsid(0)));

    EXPECT_THROW(start_detached_process({(dir.path() / "missing").string()}), std::system_error);
}
#endif

TEST(StartDetachedProcess, GoesThroughTheSeam) {
    std::vector<std::vector<std::string>> started;
    ScopedHost host({.process_launcher = [&](const std::vector<std::string>& argv) {
        started.push_back(argv);
    }});
    start_detached_process({"/bin/bash", "/tmp/update_mac.sh"});
    EXPECT_EQ(started,
              (std::vector<std::vector<std::string>>{{"/bin/bash", "/tmp/update_mac.sh"}}));
    // The replacement would accept an empty list, so the refusal comes from
    // start_detached_process.
    EXPECT_THROW(start_detached_process({}), std::system_error);
}

}  // namespace
}  // namespace vostrel::platform
