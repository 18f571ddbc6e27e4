// The install job on Windows itself (run under Wine by run_wine_setup.sh): the real registry,
// files and child processes; powershell.exe is the stand-in beside this program.
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>
// windows.h first

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/platform_utils.h"
#include "platform/user_registry.h"
#include "setup/install_job.h"
#include "setup/install_paths.h"
#include "tests/platform/test_support.h"
#include "tests/setup/setup_test_support.h"

namespace vostrel::setup {
namespace {

namespace fs = std::filesystem;
using platform::path_from_utf8;
using platform::path_to_utf8;
using platform::testing::TempDir;
using platform::testing::tokenize_powershell;
using platform::testing::unhex;
using testing::all_steps;
using testing::FakeRegistry;
using testing::read_file;
using testing::RecordingListener;
using testing::write_file;

// The real file system, counting the lock probes.
class CountingFiles : public InstallFiles {
  public:
    // Compared with lock_probe_tries to tell a probe that succeeded in time from one that used up
    // its attempts.
    int probes = 0;
    // Counts first and then does the real probe, so a locked file still gives the system's own
    // error.
    std::error_code probe_append(const fs::path& path) override {
        ++probes;
        return InstallFiles::probe_append(path);
    }
};

// The stand-in's log: one argument vector per run.
std::vector<std::vector<std::string>> powershell_runs(const fs::path& log) {
    // Starts with one open run; a blank line closes it and opens the next. The lines a, b, blank,
    // c, d, blank give [a, b], [c, d] and an empty third run, which pop_back drops. Each run in
    // the log must therefore end with a blank line.
    std::vector<std::vector<std::string>> runs(1);
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            runs.emplace_back();
        } else {
            // Arguments are logged in hex, so a line break inside one cannot be taken for the end
            // of a log line.
            runs.back().push_back(unhex(line));
        }
    }
    runs.pop_back();
    return runs;
}

std::string env(const char* name) {
    return platform::environment_variable(name).value_or("");
}

// Returns the folder the job copies from. The text of the executable differs from the old one used
// in the lock test, so reading the installed file shows whether it was replaced.
fs::path make_payload(const fs::path& root) {
    write_file(root / "payload" / "Vostrel.exe", "MZ payload executable");
    write_file(root / "payload" / "vostrel-probe.exe", "MZ payload reader");
    write_file(root / "payload" / "assets" / "logo.png", "art");
    write_file(root / "payload" / "assets" / "logo.ico", "icon");
    return root / "payload";
}

// Runs a whole install for each name and splits the PowerShell command into code and string
// literals. The code has to be identical whatever the folder is called, and the name may turn up
// in the literals alone; a quote or $( that ended a literal early would change the code.
TEST(WineInstall, HostileFolderNamesReachPowerShellAsLiterals) {
    TempDir tmp;
    const fs::path payload = make_payload(tmp.path());
    const fs::path log = tmp.path() / "powershell.log";
    // Child processes inherit this environment, which is how the PowerShell process started by the
    // job learns where to log.
    _wputenv_s(L"VOSTREL_PS_LOG", log.c_str());
    // Characters a Windows folder name may hold that PowerShell or cmd would otherwise read.
    const std::vector<std::string> names = {
        "Program Files",
        "O'Brien",
        "'; Remove-Item -Recurse C:\\x; '",
        "$env:USERPROFILE $(Stop-Computer) ${x}",
        "back`tick`",
        "a;b & c ^ d",
        "100% %APPDATA%",
        "\xE2\x80\x98typographic\xE2\x80\x99 \xE2\x80\x9Bquotes\xE2\x80\x9A",
        "J\xC3\xBCrgen \xE5\x86\x99\xE7\x9C\x9F",
    };
    // Code part of the first command seen. The desktop and Start menu commands for all the names
    // are compared with it, as they may differ only in their literals.
    std::string reference;
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        // The log grows with each run, so it is removed to leave just this name's two runs. On the
        // first pass there is no file yet, and fs::remove then returns false without throwing.
        fs::remove(log);
        const std::string folder = tmp.text() + "\\" + name + "\\Vostrel";
        FakeRegistry registry;
        CountingFiles files;
        RecordingListener listener;
        InstallJob(InstallChoices{folder, true, true}, payload, registry, files, listener)
            .run_install_job();
        EXPECT_EQ(listener.events, all_steps);
        const auto runs = powershell_runs(log);
        // Both shortcut choices are on, which gives one run each, the desktop first. The assertion
        // also guards the indexing in the loop below.
        ASSERT_EQ(runs.size(), 2U);
        const std::string exe = folder + "\\Vostrel.exe";
        const std::string desktop = env("USERPROFILE") + "\\Desktop\\Vostrel.lnk";
        const std::string start =
            env("APPDATA") + "\\Microsoft\\Windows\\Start Menu\\Programs\\Vostrel.lnk";
        for (std::size_t i = 0; i < 2; ++i) {
            ASSERT_EQ(runs[i].size(), 2U);
            EXPECT_EQ(runs[i][0], "-Command");
            const auto tokens = tokenize_powershell(runs[i][1]);
            if (reference.empty()) {
                reference = tokens.code;
            }
            EXPECT_EQ(tokens.code, reference);
            // The literals come in the order the script uses them, and only the second depends on
            // i. The ending ,0 of the last one selects the first icon in the executable.
            EXPECT_EQ(tokens.literals, (std::vector<std::string>{"Stop", i == 0 ? desktop : start,
                                                                 exe, folder, exe + ",0"}));
        }
        EXPECT_EQ(read_file(path_from_utf8(exe)), "MZ payload executable");
    }
    // An empty value removes the variable on Windows, so later tests in this process do not log to
    // this path.
    _wputenv_s(L"VOSTREL_PS_LOG", L"");
}

TEST(WineInstall, FileHeldOpenWithoutSharingMakesTheProbeWaitAndGoOn) {
    TempDir tmp;
    const fs::path payload = make_payload(tmp.path());
    const std::string folder = tmp.text() + "\\Vostrel";
    const fs::path exe = path_from_utf8(folder) / "Vostrel.exe";
    struct Case {
        int held_ms;  // -1: held until the job has ended
        bool installs;
    };
    // In the first case the lock goes away after a second, while the job is still probing. In the
    // second it outlasts all the attempts, so the job has to give up.
    for (const Case c : {Case{1000, true}, Case{-1, false}}) {
        SCOPED_TRACE(c.held_ms);
        // Puts the old content back for each case, because the first case ends with the new
        // executable in place.
        write_file(exe, "MZ old executable");
        // Share mode 0 makes other attempts to open the file fail for as long as this handle is
        // open, reading included.
        HANDLE held = CreateFileW(exe.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        std::thread release;
        if (c.held_ms >= 0) {
            // The thread takes over closing the handle. The main thread closes it only if no
            // thread was started, so it is closed exactly once.
            release = std::thread([held, ms = c.held_ms] {
                Sleep(static_cast<DWORD>(ms));
                CloseHandle(held);
            });
        }
        FakeRegistry registry;
        CountingFiles files;
        RecordingListener listener;
        InstallJob(InstallChoices{folder, false, false}, payload, registry, files, listener)
            .run_install_job();
        if (release.joinable()) {
            // Waits until the handle is closed: read_file below and write_file in the next case
            // could not open the file before that.
            release.join();
        } else {
            CloseHandle(held);
        }
        if (c.installs) {
            // More than one probe shows that the job met the lock, and fewer than the limit that
            // it went on once the file was free.
            EXPECT_GT(files.probes, 1);
            EXPECT_LT(files.probes, lock_probe_tries);
            EXPECT_EQ(listener.events, all_steps);
            EXPECT_EQ(read_file(exe), "MZ payload executable");
        } else {
            EXPECT_EQ(files.probes, lock_probe_tries);
            // Three events come before the error, and nothing follows it. The size is asserted
            // first because the next line reads index 3.
            ASSERT_EQ(listener.events.size(), 4U);
            EXPECT_TRUE(listener.events[3].starts_with("error ")) << listener.events[3];
            EXPECT_EQ(read_file(exe), "MZ old executable");
        }
    }
}

TEST(WineInstall, DriveRootsAndDriveRelativeFoldersAreRefused) {
    for (const char* folder : {"C:\\", "C:/", "E:\\"}) {
        // Normalising turns C:/ into C:\, so both spellings are judged by the same rule.
        const auto problem = install_folder_problem(normalise_folder(folder));
        ASSERT_TRUE(problem) << folder;
        EXPECT_TRUE(problem->starts_with("A drive's top folder")) << *problem;
    }
    // C:Vostrel depends on the current folder of drive C and \Vostrel on the current drive, so
    // neither names one fixed place. Both are passed in as typed, without normalising.
    for (const char* folder : {"C:Vostrel", "\\Vostrel"}) {
        const auto problem = install_folder_problem(folder);
        ASSERT_TRUE(problem) << folder;
        EXPECT_TRUE(problem->starts_with("The destination folder must be a full path")) << *problem;
    }
}

// Leaves an install behind for run_wine_setup.sh: the default folder, the real registry, both
// shortcuts; next to it a file of the user's, and a Documents folder that was refused.
TEST(WineFinal, InstallsIntoTheDefaultFolderWithTheRealRegistry) {
    auto registry = platform::current_user_registry();
    const std::string profile = profile_folder();
    const std::string folder = default_install_dir(*registry, profile);
    // Holds only while the registry has no earlier location whose folder exists, so this test
    // needs a profile without an install.
    EXPECT_EQ(folder, profile + "\\AppData\\Local\\Programs\\Vostrel");
    write_file(path_from_utf8(profile + "\\AppData\\Local\\Programs\\keep.txt"), "mine");
    const fs::path documents = path_from_utf8(profile + "\\Documents");
    write_file(documents / "thesis.txt", "years of work");

    TempDir tmp;
    const fs::path payload = make_payload(tmp.path());
    CountingFiles files;
    {
        RecordingListener listener;
        InstallJob(InstallChoices{path_to_utf8(documents), true, true}, payload, *registry, files,
                   listener)
            .run_install_job();
        // The refusal is the only event: it comes before the first step is reported, and so before
        // anything is written to Documents.
        ASSERT_EQ(listener.events.size(), 1U);
        EXPECT_TRUE(listener.events[0].starts_with("error This folder already holds other files,"));
        EXPECT_FALSE(fs::exists(documents / "uninstall.bat"));
    }
    RecordingListener listener;
    InstallJob(InstallChoices{folder, true, true}, payload, *registry, files, listener)
        .run_install_job();
    EXPECT_EQ(listener.events, all_steps);

    using Type = platform::RegistryValue::Type;
    // Each row gives name, type, text and number. A string value must have number 0 and a DWORD an
    // empty text, so the unused half is checked as well. The two paths with quotes stay in one
    // piece when the folder contains spaces; InstallLocation has none because default_install_dir
    // takes it as the folder itself.
    const std::vector<std::tuple<std::string, Type, std::string, std::uint32_t>> expected = {
        {"DisplayName", Type::string, "Vostrel", 0},
        {"UninstallString", Type::string, "\"" + folder + "\\uninstall.bat\"", 0},
        {"InstallLocation", Type::string, folder, 0},
        {"DisplayIcon", Type::string, "\"" + folder + "\\Vostrel.exe\"", 0},
        {"Publisher", Type::string, "Harrowdene", 0},
        {"DisplayVersion", Type::string, "1.3.2", 0},
        {"NoModify", Type::dword, "", 1},
        {"NoRepair", Type::dword, "", 1},
    };
    for (const auto& [name, type, text, number] : expected) {
        const auto value = registry->read_value(uninstall_key, name);
        ASSERT_TRUE(value) << name;
        EXPECT_EQ(value->type, type) << name;
        EXPECT_EQ(value->text, text) << name;
        EXPECT_EQ(value->number, number) << name;
    }
    // A second start of the wizard offers the same folder.
    EXPECT_EQ(default_install_dir(*platform::current_user_registry(), profile), folder);
    // The text has to match exactly, since install_folder_problem recognises an earlier install by
    // it when the user installs into the same folder again.
    EXPECT_EQ(read_file(path_from_utf8(folder + "\\uninstall.bat")), uninstaller_script_text());
    EXPECT_TRUE(fs::exists(path_from_utf8(profile + "\\Desktop\\Vostrel.lnk")));
    EXPECT_TRUE(fs::exists(path_from_utf8(
        env("APPDATA") + "\\Microsoft\\Windows\\Start Menu\\Programs\\Vostrel.lnk")));
}

}  // namespace
}  // namespace vostrel::setup
