/*
 * Drives eject_drive with a recording process runner in place of real commands and checks three
 * things per kind of host: the command asked for, the returned bool and the logged text. A
 * ScopedHost supplies the system name and the runner, and a log::Capture made before the call
 * collects what is logged. A test that needs a failure sets the runner's result or error before it
 * calls eject_drive; both give false but log different messages. The PowerShell script is not run:
 * its text is split into literals and code, and the order of its steps is read from that.
 */
#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/powershell.h"
#include "tests/platform/test_support.h"
#include "tests/support/log_matchers.h"

using vostrel::test_support::HasSubstr;
using vostrel::test_support::StartsWith;
namespace vostrel::platform {
namespace {

using testing::RecordingRunner;
using testing::tokenize_powershell;

// Joins level and message into one string, so that a single comparison checks both, along with the
// number and order of the records.
std::vector<std::string> lines(const log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        out.push_back(std::string(log::level_name(r.level)) + " " + r.message);
    }
    return out;
}

class WindowsEject : public ::testing::Test {
  protected:
    // Declared before `host`, whose initialiser uses it, and so destroyed after it. `host` is
    // built before a test body sets a result or an error, so the function it holds has to look
    // these up when it is called.
    RecordingRunner runner;
    ScopedHost host{{.os_type = "Windows", .process_runner = runner.runner()}};
};

TEST_F(WindowsEject, NormalisesTheDriveButLogsThePathAsGiven) {
    // Trailing separators, a deeper path and a leading backslash all come down to the drive:
    // "E:\DCIM\100" gives "E:". The letter's case is kept, so "e:" stays as it is.
    for (const std::string path : {"E:", "E:\\", "E:/", "E:\\DCIM\\100", "\\E:\\", "e:"}) {
        // The fixture's runner is shared by all the paths, so the earlier request has to go for
        // the count of one to hold.
        runner.requests.clear();
        log::Capture capture;
        EXPECT_TRUE(eject_drive(path)) << path;
        // Stops the test here if no request came, as the next line would otherwise index an empty
        // vector.
        ASSERT_EQ(runner.requests.size(), 1U);
        const auto& argv = runner.requests[0].argv;
        ASSERT_EQ(argv.size(), 4U);
        EXPECT_EQ(argv[0], "powershell");
        EXPECT_EQ(argv[1], "-NoProfile");
        EXPECT_EQ(argv[2], "-Command");
        const std::string drive = path == "e:" ? "e:" : "E:";
        EXPECT_EQ(argv[3], eject_script(drive)) << path;
        EXPECT_EQ(lines(capture),
                  (std::vector<std::string>{"INFO Successfully ejected drive: " + path}));
    }
}

TEST_F(WindowsEject, NonZeroExitLogsPowerShellsErrorOutput) {
    // Exit code, standard output, standard error. The message takes the error text as it came,
    // line end included, and leaves standard output out.
    runner.result = {1, "ignored stdout", "Drive E: is still present\r\n"};
    log::Capture capture;
    EXPECT_FALSE(eject_drive("E:\\"));
    EXPECT_EQ(lines(capture),
              (std::vector<std::string>{
                  "ERROR Failed to eject drive E:\\. Output: Drive E: is still present\r\n"}));
}

TEST_F(WindowsEject, PowerShellThatCannotStartIsAnException) {
    // The text of what() differs between platforms, so the expected line is built from the same
    // object. The doubled colon in "for E::" is the drive's own followed by the message's.
    runner.error = std::system_error(2, std::generic_category(), "powershell");
    log::Capture capture;
    EXPECT_FALSE(eject_drive("E:"));
    EXPECT_EQ(lines(capture), (std::vector<std::string>{"ERROR Exception during eject for E:: " +
                                                        std::string(runner.error->what())}));
}

TEST(EjectScript, ShellVerbsThenDiskpartThenTheRootDecides) {
    // The tokenizer takes string literals out of the code and leaves <S> in their place, so a
    // search for a command cannot match words inside a quoted string.
    const auto tokens = tokenize_powershell(eject_script("E:"));
    ASSERT_GE(tokens.literals.size(), 2U);
    // The script needs the drive in two forms, with the colon and without.
    EXPECT_EQ(tokens.literals[0], "E:");
    EXPECT_EQ(tokens.literals[1], "E");
    const std::string& code = tokens.code;
    // Every matching verb, ampersands removed, case-insensitively; else the Eject verb.
    const std::string regex =
        "Eject|Auswerfen|\xC3\x89jecter|Expulsar|Ejetar|Vrijgeven|Disconnect|Entfernen|Safely";
    EXPECT_NE(std::find(tokens.literals.begin(), tokens.literals.end(), regex),
              tokens.literals.end());
    EXPECT_THAT(code, HasSubstr("New-Object -ComObject Shell.Application"));
    EXPECT_THAT(code, HasSubstr("$shell.Namespace(17).Items()"));
    EXPECT_THAT(code, HasSubstr("-like $pattern"));
    EXPECT_THAT(code, HasSubstr("($_.Name -replace <S>, <S>) -match $verbPattern"));
    // The try stands inside the loop, so one verb that fails does not keep the next from being
    // tried.
    EXPECT_NE(code.find("foreach ($verb in $verbs) { try { $verb.DoIt() } catch { } }"),
              std::string::npos);
    EXPECT_THAT(code, HasSubstr("try { $item.InvokeVerb(<S>) } catch { }"));
    EXPECT_THAT(code, HasSubstr("Start-Sleep -Seconds 2"));
    EXPECT_THAT(code, HasSubstr("| diskpart | Out-Null"));
    EXPECT_THAT(code, HasSubstr("Start-Sleep -Seconds 1"));
    // The exit code depends on whether the root can still be reached, not on how the earlier steps
    // went. Exit 1 is what eject_drive reports as a failure.
    EXPECT_THAT(code, HasSubstr("if (Test-Path -LiteralPath $root) { exit 1 }\nexit 0"));
    // The Shell step comes before diskpart, diskpart before the final test.
    EXPECT_LT(code.find("DoIt"), code.find("diskpart"));
    // find gives npos, the largest value, for text that is not there, so a missing "exit 1" would
    // pass this line; the substring check above is what rules that out.
    EXPECT_LT(code.find("diskpart"), code.find("exit 1"));
    // diskpart's two input lines.
    EXPECT_NE(std::find(tokens.literals.begin(), tokens.literals.end(), "select volume "),
              tokens.literals.end());
    EXPECT_NE(std::find(tokens.literals.begin(), tokens.literals.end(), "eject"),
              tokens.literals.end());
}

TEST(MacEject, DiskutilUnmountWithThePath) {
    RecordingRunner runner;
    ScopedHost host({.os_type = "Darwin", .process_runner = runner.runner()});
    log::Capture capture;
    EXPECT_TRUE(eject_drive("/Volumes/CARD A"));
    ASSERT_EQ(runner.requests.size(), 1U);
    // The path is one argument, space and all, with no quotes added: no shell splits it.
    EXPECT_EQ(runner.requests[0].argv,
              (std::vector<std::string>{"diskutil", "unmount", "/Volumes/CARD A"}));
    // Without captured output there would be no error text for the failure message.
    EXPECT_TRUE(runner.requests[0].capture_output);
    EXPECT_EQ(lines(capture),
              (std::vector<std::string>{"INFO Successfully ejected drive: /Volumes/CARD A"}));
}

TEST(MacEject, DiskutilFailureLogsItsErrorText) {
    RecordingRunner runner;
    // Set before the call; the closing line end is expected in the log unchanged, as on Windows.
    runner.result = {1, "",
                     "Unmount of disk4s1 failed: at least one volume could not be unmounted\n"};
    ScopedHost host({.os_type = "Darwin", .process_runner = runner.runner()});
    log::Capture capture;
    EXPECT_FALSE(eject_drive("/Volumes/CARD"));
    EXPECT_EQ(lines(capture),
              (std::vector<std::string>{"ERROR Failed to eject drive /Volumes/CARD. Output: "
                                        "Unmount of disk4s1 failed: at least one volume could "
                                        "not be unmounted\n"}));
}

TEST(MacEject, DiskutilThatCannotStartIsAnException) {
    RecordingRunner runner;
    runner.error = std::system_error(2, std::generic_category(), "diskutil");
    ScopedHost host({.os_type = "Darwin", .process_runner = runner.runner()});
    log::Capture capture;
    EXPECT_FALSE(eject_drive("/Volumes/CARD"));
    EXPECT_EQ(lines(capture),
              (std::vector<std::string>{"ERROR Exception during eject for /Volumes/CARD: " +
                                        std::string(runner.error->what())}));
}

TEST(OtherSystemEject, FalseAndSilent) {
    RecordingRunner runner;
    ScopedHost host({.os_type = "FreeBSD", .process_runner = runner.runner()});
    log::Capture capture;
    // A system that is neither Windows nor Darwin gets false without a process or a log record,
    // even for a path that looks like a Windows drive.
    EXPECT_FALSE(eject_drive("/media/CARD"));
    EXPECT_FALSE(eject_drive("E:"));
    EXPECT_TRUE(runner.requests.empty());
    EXPECT_TRUE(capture.messages().empty());
}

}  // namespace
}  // namespace vostrel::platform
