#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "platform/host_seam.h"
#include "setup/install_job.h"
#include "setup/install_paths.h"
#include "tests/platform/test_support.h"
#include "tests/setup/setup_test_support.h"

namespace vostrel::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::RecordingRunner;
using platform::testing::TempDir;
using platform::testing::tokenize_powershell;
using testing::all_steps;
using testing::FakeRegistry;
using testing::LockingFiles;
using testing::read_file;
using testing::RecordingListener;
using testing::write_file;

// A payload folder (Vostrel.exe, the metadata reader and assets), a home with APPDATA,
// processes recorded.
class InstallJobTest : public ::testing::Test {
  protected:
    void SetUp() override {
        payload = tmp.path() / "payload";
        write_file(payload / "Vostrel.exe", "MZ new executable");
        write_file(payload / "vostrel-probe.exe", "MZ new reader");
        for (const char* name : {"logo.ico", "logo.png", "logo_light.png"}) {
            write_file(payload / "assets" / name, std::string("art of ") + name);
        }
        write_file(payload / "assets" / "sub" / "deep.txt", "deep");
        // Dating the sources 240 hours back makes a copy that kept the source's time differ from
        // one stamped with the time of the copy.
        fs::last_write_time(payload / "Vostrel.exe", old_time);
        fs::last_write_time(payload / "vostrel-probe.exe", old_time);
        fs::last_write_time(payload / "assets" / "logo.png", old_time);
        // The folder is only named here and not created, so a test that adds nothing to it sees a
        // first install. The paths are joined with '/' as text, which lets tests build the
        // expected strings by plain concatenation.
        install = tmp.text() + "/Users/me/AppData/Local/Programs/Vostrel";
        host.emplace(platform::HostOverrides{
            .environment = {{"USERPROFILE", tmp.text() + "/Users/me"},
                            {"APPDATA", tmp.text() + "/Users/me/AppData/Roaming"}},
            .process_runner = runner.runner()});
    }

    // An empty install path stands for the fixture's folder, so a test can change just the
    // shortcut choices. The job is new on each call, but registry, files and listener carry over
    // from earlier calls.
    void run(InstallChoices choices = {}) {
        if (choices.install_path.empty()) {
            choices.install_path = install;
        }
        InstallJob job(choices, payload, registry, files, listener);
        job.run_install_job();
    }

    std::vector<std::string> programs() const {
        std::vector<std::string> out;
        for (const auto& r : runner.requests) {
            out.push_back(r.argv.at(0));
        }
        return out;
    }

    TempDir tmp;
    fs::path payload;
    std::string install;
    RecordingRunner runner;
    // Filled in SetUp, once the paths are known. It is declared after runner and so destroyed
    // before it, which removes the override before the recorder it reports to is gone.
    std::optional<platform::ScopedHost> host;
    FakeRegistry registry;
    LockingFiles files;
    RecordingListener listener;
    const fs::file_time_type old_time = fs::file_time_type::clock::now() - 240h;
};

TEST_F(InstallJobTest, FirstInstallIntoAMissingFolderWritesEverything) {
    run();
    // Equality with the whole list also proves that no error, output or stop message came in
    // between.
    EXPECT_EQ(listener.events, all_steps);

    const fs::path dir = platform::path_from_utf8(install);
    EXPECT_EQ(read_file(dir / "Vostrel.exe"), "MZ new executable");
    EXPECT_EQ(fs::last_write_time(dir / "Vostrel.exe"), old_time);
    EXPECT_EQ(read_file(dir / "vostrel-probe.exe"), "MZ new reader");
    EXPECT_EQ(fs::last_write_time(dir / "vostrel-probe.exe"), old_time);
    EXPECT_EQ(fs::last_write_time(dir / "assets" / "logo.png"), old_time);
    EXPECT_EQ(read_file(dir / "assets" / "sub" / "deep.txt"), "deep");
    EXPECT_EQ(files.probes, 0);  // no executable yet: the wait ends at its first look

    ASSERT_EQ(programs(), (std::vector<std::string>{"taskkill", "powershell", "powershell"}));
    EXPECT_EQ(runner.requests[0].argv,
              (std::vector<std::string>{"taskkill", "/f", "/im", "Vostrel.exe"}));
    const std::string exe = install + "/Vostrel.exe";
    const std::string desktop = tmp.text() + "/Users/me/Desktop/Vostrel.lnk";
    const std::string start =
        tmp.text() + "/Users/me/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Vostrel.lnk";
    // Request 0 is taskkill, so the scripts start at 1: first the desktop shortcut, then the start
    // menu one.
    for (std::size_t i = 1; i < 3; ++i) {
        const auto& argv = runner.requests[i].argv;
        ASSERT_EQ(argv.size(), 3U);
        EXPECT_EQ(argv[1], "-Command");
        const auto tokens = tokenize_powershell(argv[2]);
        // The quoted strings in the script are, after "Stop", the shortcut file, its target, the
        // working folder and the icon. The ",0" picks the first icon inside the executable.
        EXPECT_EQ(tokens.literals, (std::vector<std::string>{"Stop", i == 1 ? desktop : start, exe,
                                                             install, exe + ",0"}));
    }

    // The order counts too: the key is opened first and closed last. The uninstall command and the
    // icon path are stored in quotes, the install location without them.
    EXPECT_EQ(registry.written,
              (std::vector<std::string>{
                  "open Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vostrel",
                  "DisplayName=REG_SZ:Vostrel",
                  "UninstallString=REG_SZ:\"" + install + "/uninstall.bat\"",
                  "InstallLocation=REG_SZ:" + install,
                  "DisplayIcon=REG_SZ:\"" + install + "/Vostrel.exe\"",
                  "Publisher=REG_SZ:Harrowdene",
                  "DisplayVersion=REG_SZ:1.3.2",
                  "NoModify=REG_DWORD:1",
                  "NoRepair=REG_DWORD:1",
                  "close",
              }));
}

TEST_F(InstallJobTest, UninstallScriptIsTheTwelveLinesInAsciiWithCrLf) {
    run({.desktop_shortcut = false, .start_shortcut = false});
    // The text contains no install path. %~f0 and %~dp0 expand to the script's own path and folder
    // when it runs, so the text does not depend on the chosen folder. The last line leaves the
    // deletion to a second cmd that waits a second, which gives the running script time to end
    // first.
    const std::string expected =
        "@echo off\r\n"
        "echo Uninstalling Vostrel...\r\n"
        ":: Close running instance of Vostrel\r\n"
        "taskkill /f /im Vostrel.exe 2>nul\r\n"
        "taskkill /f /im vostrel-probe.exe 2>nul\r\n"
        ":: Delete shortcuts\r\n"
        "del \"%USERPROFILE%\\Desktop\\Vostrel.lnk\" 2>nul\r\n"
        "del \"%USERPROFILE%\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\"
        "Vostrel.lnk\" 2>nul\r\n"
        ":: Delete Registry key\r\n"
        "reg delete \"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vostrel\" /f "
        "2>nul\r\n"
        ":: Self-delete directory\r\n"
        "start /b \"\" cmd /c \"timeout /t 1 /nobreak >nul & del /f /q \"%~f0\" & rd /s /q "
        "\"%~dp0\"\"\r\n";
    EXPECT_EQ(read_file(platform::path_from_utf8(install + "/uninstall.bat")), expected);
    // Both shortcuts off: only taskkill ran, and the job still finished.
    EXPECT_EQ(programs(), (std::vector<std::string>{"taskkill"}));
    EXPECT_EQ(listener.events, all_steps);
}

TEST_F(InstallJobTest, ReinstallReplacesExecutableAndAssetsAndKeepsEverythingElse) {
    const fs::path dir = platform::path_from_utf8(install);
    // The old programs are longer than the new ones, so overwriting without truncating would leave
    // a tail and fail the comparison.
    write_file(dir / "Vostrel.exe", "MZ old executable, longer than the new one");
    write_file(dir / "vostrel-probe.exe", "MZ old reader, longer than the new one");
    write_file(dir / "assets" / "logo.png", "old art");
    // This file must vanish, which shows that the assets folder is replaced as a whole and not
    // merged. Files outside it, such as the settings and reports below, must survive.
    write_file(dir / "assets" / "added by hand.txt", "gone after the reinstall");
    write_file(dir / "settings.json", "{\"theme\": \"light\"}");
    write_file(dir / "reports" / "2024-03-07_transfer_report_SD.pdf", "%PDF");
    write_file(dir / "uninstall.bat", uninstaller_script_text());
    registry.values["InstallLocation"] = {platform::RegistryValue::Type::string, "elsewhere", 0};

    run();
    EXPECT_EQ(listener.events, all_steps);
    // The executable exists but nothing holds it, so the first probe succeeds and there is no
    // pause.
    EXPECT_EQ(files.probes, 1);
    EXPECT_EQ(read_file(dir / "Vostrel.exe"), "MZ new executable");
    EXPECT_EQ(read_file(dir / "vostrel-probe.exe"), "MZ new reader");
    std::set<std::string> assets;
    for (const auto& e : fs::recursive_directory_iterator(dir / "assets")) {
        // Relative paths with forward slashes compare the same on each platform, and the set makes
        // the order of the directory walk irrelevant.
        assets.insert(e.path().lexically_relative(dir / "assets").generic_string());
    }
    EXPECT_EQ(assets, (std::set<std::string>{"logo.ico", "logo.png", "logo_light.png", "sub",
                                             "sub/deep.txt"}));
    EXPECT_EQ(read_file(dir / "settings.json"), "{\"theme\": \"light\"}");
    EXPECT_EQ(read_file(dir / "reports" / "2024-03-07_transfer_report_SD.pdf"), "%PDF");
    EXPECT_EQ(registry.values["InstallLocation"].text, install);
}

TEST_F(InstallJobTest, LockedExecutableIsProbedTenTimesThenTheJobGoesOn) {
    const fs::path exe = platform::path_from_utf8(install) / "Vostrel.exe";
    write_file(exe, "MZ running");
    files.locked_file = exe;

    struct Case {
        std::chrono::milliseconds locked_for;
        int probes;
        std::chrono::milliseconds waited;
        bool installs;
    };
    // Tries are 300 ms apart. With a lock of 1000 ms the tries at 0, 300, 600 and 900 fail and the
    // one at 1200 succeeds: five probes, four pauses. With a lasting lock the tenth failure is
    // followed by a pause as well, so 10 x 300 gives 3000 ms and not 2700.
    const Case cases[] = {
        {0ms, 1, 0ms, true},
        {1000ms, 5, 1200ms, true},  // frees between the 4th pause and the 5th try
        {24h, 10, 3000ms, false},   // still locked: about 3 s, then the copy fails
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locked_for.count());
        // The clock is simulated, so no real time passes. It restarts for each case because
        // locked_until is set as a time counted from zero.
        files.now = 0ms;
        files.probes = 0;
        files.sleeps.clear();
        files.locked_until = c.locked_for;
        listener.events.clear();
        run();
        EXPECT_EQ(files.probes, c.probes);
        EXPECT_EQ(files.now, c.waited);
        for (auto pause : files.sleeps) {
            EXPECT_EQ(pause, 300ms);
        }
        if (c.installs) {
            EXPECT_EQ(listener.events, all_steps);
        } else {
            // Running out of tries is not an error by itself. The job reports its third step as
            // usual, and the error comes from the copy that follows.
            ASSERT_EQ(listener.events.size(), 4U);
            EXPECT_EQ(listener.events[2], all_steps[2]);
            EXPECT_TRUE(listener.events[3].starts_with("error ")) << listener.events[3];
            EXPECT_NE(listener.events[3].find("denied"), std::string::npos);
        }
    }
}

TEST_F(InstallJobTest, ProbeFailureOtherThanALockStopsTheJob) {
    write_file(platform::path_from_utf8(install) / "Vostrel.exe", "MZ");
    // An I/O error is not a lock that may clear, so there must be no second try and no pause. The
    // job ends after its first step, earlier than with a lasting lock.
    files.probe_error = std::make_error_code(std::errc::io_error);
    run();
    EXPECT_EQ(files.probes, 1);
    EXPECT_TRUE(files.sleeps.empty());
    ASSERT_EQ(listener.events.size(), 2U);
    EXPECT_EQ(listener.events[1].rfind("error Cannot open " + install + "/Vostrel.exe", 0), 0U);
}

TEST_F(InstallJobTest, PayloadProgramsComeFromDistWhenNotBesideTheWizard) {
    const fs::path dir = platform::path_from_utf8(install);
    struct Case {
        const char* name;
        const char* bytes;
    };
    const Case cases[] = {{"Vostrel.exe", "MZ new executable"},
                          {"vostrel-probe.exe", "MZ new reader"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(payload / "dist");
        // Only one program is moved to dist while the other stays beside the wizard, so the two
        // must be looked up separately.
        fs::rename(payload / c.name, payload / "dist" / c.name);
        listener.events.clear();
        run();
        EXPECT_EQ(listener.events, all_steps);
        EXPECT_EQ(read_file(dir / c.name), c.bytes);

        // Missing in both places: the job stops before it copies anything else.
        fs::remove_all(dir);
        fs::remove(payload / "dist" / c.name);
        listener.events.clear();
        run();
        ASSERT_EQ(listener.events.size(), 4U);
        // The message names the path under dist, even though neither place has the file.
        EXPECT_EQ(listener.events[3],
                  std::string("error The setup's copy of ") + c.name +
                      " is missing: " + platform::path_to_utf8(payload / "dist" / c.name));
        EXPECT_FALSE(fs::exists(dir / "assets"));
        // Puts the program back so that the next case starts with a complete payload.
        write_file(payload / c.name, c.bytes);
    }
}

TEST_F(InstallJobTest, MissingAssetsFailWithoutDeletingTheInstalledOnes) {
    const fs::path dir = platform::path_from_utf8(install);
    write_file(dir / "assets" / "logo.png", "installed art");
    // With the source gone the job must fail before it touches the installed folder. Deleting the
    // old assets first would lose them with nothing to replace them.
    fs::remove_all(payload / "assets");
    run();
    ASSERT_EQ(listener.events.size(), 5U);
    EXPECT_TRUE(listener.events[4].starts_with("error ")) << listener.events[4];
    EXPECT_EQ(read_file(dir / "assets" / "logo.png"), "installed art");
}

TEST_F(InstallJobTest, RegistryFailureIsPrintedAndTheJobFinishes) {
    struct Case {
        int fail_at;
        bool key_fails;
        std::size_t kept;
    };
    // Positions count from zero over the eight values. Failing at 3 keeps the name, uninstall
    // command and location; failing at 7 loses only the last value. When the key itself cannot be
    // opened nothing is kept. Values written before a failure are not rolled back.
    for (const Case c : {Case{3, false, 3}, Case{0, true, 0}, Case{7, false, 7}}) {
        SCOPED_TRACE(c.fail_at);
        registry = FakeRegistry{};
        // Here -1 matches no position, so in the key case the failure comes from the key alone.
        registry.fail_at_value = c.key_fails ? -1 : c.fail_at;
        if (c.key_fails) {
            registry.key_error = "RegCreateKeyExW Uninstall";
        }
        listener.events.clear();
        run();
        EXPECT_EQ(registry.values.size(), c.kept);
        std::vector<std::string> expected = all_steps;
        // The failure is one extra line after the sixth event, and the normal steps go on behind
        // it. Its wording after the prefix is not fixed, so both lists get an empty string in that
        // place before they are compared.
        expected.insert(expected.begin() + 6, "");
        ASSERT_EQ(listener.events.size(), expected.size());
        EXPECT_TRUE(listener.events[6].starts_with("stdout Failed to write registry keys: "))
            << listener.events[6];
        listener.events[6] = "";
        EXPECT_EQ(listener.events, expected);
    }
    EXPECT_TRUE(registry.values.count("DisplayName"));
}

TEST_F(InstallJobTest, MissingProfileVariablesAndPowerShellStopTheJob) {
    struct Case {
        std::string unset;
        bool no_powershell;
        std::string message;
    };
    const Case cases[] = {
        {"USERPROFILE", false, "error The environment variable USERPROFILE is not set."},
        {"APPDATA", false, "error The environment variable APPDATA is not set."},
        {"", true, "error powershell: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        platform::HostOverrides o;
        if (!c.unset.empty()) {
            // A nullopt entry marks the variable as unset, which differs from setting it to an
            // empty string.
            o.environment[c.unset] = std::nullopt;
        }
        if (c.no_powershell) {
            o.process_runner = [](const platform::ProcessRequest& r) {
                // The taskkill request still gets an answer, so the job gets as far as the
                // shortcuts before the exception. The text of the system_error is "powershell"
                // followed by the system's message, and it reaches the listener behind "error ".
                if (r.argv[0] == "powershell") {
                    throw std::system_error(
                        std::make_error_code(std::errc::no_such_file_or_directory), "powershell");
                }
                return platform::ProcessResult{0, "", ""};
            };
        }
        platform::ScopedHost scoped(o);
        listener.events.clear();
        run();
        ASSERT_FALSE(listener.events.empty());
        EXPECT_EQ(listener.events.back(), c.message);
        // The error follows directly on the fifth step. Missing assets break the job off after
        // four, so the assets are already in place when these failures occur.
        EXPECT_EQ(listener.events[listener.events.size() - 2], all_steps[4]);
    }
}

TEST_F(InstallJobTest, TaskkillThatCannotRunIsNoFailure) {
    // Only taskkill throws. The other requests get a result of 1 with error text, and the job must
    // still report its full list of steps.
    platform::ScopedHost scoped({.process_runner = [](const platform::ProcessRequest& r) {
        if (r.argv[0] == "taskkill") {
            throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                    "taskkill");
        }
        return platform::ProcessResult{1, "", "ERROR: process not found"};
    }});
    run();
    EXPECT_EQ(listener.events, all_steps);
}

TEST_F(InstallJobTest, ShortcutPathsStayLiteralWhateverTheFolderName) {
    // These names try to leave a PowerShell string or to be expanded inside one. The typographic
    // quotes belong here because PowerShell accepts them as single quotes too.
    const std::vector<std::string> names = {
        "O'Brien",
        "'; Remove-Item -Recurse C:\\; '",
        "$env:USERPROFILE $(Stop-Computer) ${x}",
        "back`tick",
        "a;b & c | d",
        "100% \"quoted\"",
        "\xE2\x80\x98typographic\xE2\x80\x99",
        "J\xC3\xBCrgen \xE5\x86\x99\xE7\x9C\x9F",
    };
    std::string reference;
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        runner.requests.clear();
        listener.events.clear();
        const std::string folder = tmp.text() + "/" + name + "/Vostrel";
        run({.install_path = folder, .desktop_shortcut = true, .start_shortcut = false});
        EXPECT_EQ(listener.events, all_steps);
        ASSERT_EQ(runner.requests.size(), 2U);
        const auto tokens = tokenize_powershell(runner.requests[1].argv.at(2));
        // The first name sets the reference for the script with its quoted strings taken out.
        // Later names must give the same code, which proves that a folder name ends up in the
        // literals and cannot add commands.
        if (reference.empty()) {
            reference = tokens.code;
        }
        EXPECT_EQ(tokens.code, reference);
        ASSERT_EQ(tokens.literals.size(), 5U);
        EXPECT_EQ(tokens.literals[2], folder + "/Vostrel.exe");
        EXPECT_EQ(tokens.literals[3], folder);
        EXPECT_EQ(tokens.literals[4], folder + "/Vostrel.exe,0");
    }
}

TEST_F(InstallJobTest, StopBeforeTheNextStep) {
    struct Case {
        int stop_at;  // progress value at which the wizard asks to stop; 0: before the start
        std::size_t steps_done;
        bool exe_copied;
        bool assets_copied;
    };
    // From step 6 on everything is written: a stop then comes too late to matter.
    for (const Case c : {Case{0, 0, false, false}, Case{30, 3, true, false},
                         Case{70, 5, true, true}, Case{85, 8, true, true}}) {
        SCOPED_TRACE(c.stop_at);
        // Removes what the previous case installed, or the existence checks at the end would see
        // its files.
        fs::remove_all(tmp.path() / "Users");
        listener.events.clear();
        InstallJob job({.install_path = install}, payload, registry, files, listener);
        if (c.stop_at == 0) {
            // The request comes before the job runs, so starting the job must not clear it.
            job.request_stop();
        }
        listener.on_progress = [&](int value) {
            if (value == c.stop_at) {
                job.request_stop();
            }
        };
        job.run_install_job();
        // The callback refers to the job and the case of this pass, so it is taken out of the
        // longer-lived listener before they are destroyed.
        listener.on_progress = nullptr;
        std::vector<std::string> expected(all_steps.begin(),
                                          all_steps.begin() + static_cast<long>(c.steps_done));
        if (c.steps_done < all_steps.size()) {
            expected.push_back("stopped");
        }
        EXPECT_EQ(listener.events, expected);
        const fs::path dir = platform::path_from_utf8(install);
        EXPECT_EQ(fs::exists(dir / "Vostrel.exe"), c.exe_copied);
        EXPECT_EQ(fs::exists(dir / "assets"), c.assets_copied);
    }
}

TEST_F(InstallJobTest, FolderWithTheUsersFilesIsRefusedAndLeftAlone) {
    const fs::path documents = tmp.path() / "Users" / "me" / "Documents";
    write_file(documents / "thesis.docx", "years of work");
    run({.install_path = platform::path_to_utf8(documents)});
    // The refusal is the sole event, so it comes before the first step. Even taskkill must not
    // have run, and neither the folder nor the registry may have been written to.
    ASSERT_EQ(listener.events.size(), 1U);
    EXPECT_TRUE(listener.events[0].starts_with("error This folder already holds other files,"))
        << listener.events[0];
    EXPECT_TRUE(runner.requests.empty());
    EXPECT_FALSE(fs::exists(documents / "uninstall.bat"));
    EXPECT_FALSE(fs::exists(documents / "Vostrel.exe"));
    EXPECT_TRUE(registry.written.empty());
}

}  // namespace
}  // namespace vostrel::setup
