// Runs only in the Windows build: the real Win32 calls, under Wine in ctest. The Wine driver
// (tests/windows/wine_run.sh) maps E: and H: to one folder labelled VOSTREL_WINE_CARD, F: to an
// unlabelled folder and G: to a folder labelled OTHER_CARD, and sets VOSTREL_WINE_DRIVES.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/log.h"
#include "platform/powershell.h"
#include "tests/platform/test_support.h"

namespace vostrel::platform {
namespace {

using testing::RecordingRunner;
using testing::tokenize_powershell;

// A skip raised in SetUp keeps the test body from running, so without the drive mapping these
// tests count as skipped and not as failed.
class RealDrives : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!environment_variable("VOSTREL_WINE_DRIVES")) {
            GTEST_SKIP() << "drives E: to H: are not set up";
        }
    }
};

TEST_F(RealDrives, LabelsComeFromTheVolumes) {
    EXPECT_EQ(get_os_type(), "Windows");
    EXPECT_EQ(get_volume_label("E:"), "VOSTREL_WINE_CARD");
    EXPECT_EQ(get_volume_label("E:\\"), "VOSTREL_WINE_CARD");
    // A mounted volume without a label gives an empty string, while a drive that does not exist
    // gives nullopt, as the Q: check below shows. Code that merges the two would lose that
    // difference.
    EXPECT_EQ(get_volume_label("F:"), "");
    EXPECT_EQ(get_volume_label("G:"), "OTHER_CARD");
    EXPECT_EQ(get_label_from_path("E:\\DCIM\\100"), "VOSTREL_WINE_CARD");
    // Bit 0 of the mask stands for A:, so Q: is bit 16. The assertion makes sure the letter is
    // really free before the nullopt result is judged.
    ASSERT_EQ(win32_api()->logical_drives() & (1U << ('Q' - 'A')), 0U);
    EXPECT_EQ(get_volume_label("Q:"), std::nullopt);
}

TEST_F(RealDrives, OnlyRegisteredLabelledCardsAreFound) {
    // The last three entries must find nothing. The empty label must not match the unlabelled F:,
    // "other_card" must not match G: because case counts, and "NOT_MOUNTED" has no volume.
    const nlohmann::ordered_json table = {{"VOSTREL_WINE_CARD", {"Camera1"}},
                                          {"", {"blank"}},
                                          {"other_card", {"wrong case"}},
                                          {"NOT_MOUNTED", {"x"}}};
    const auto drives = get_connected_drives(table);
    // E: and H: show the same folder and so carry the same label. Both are reported, in drive
    // letter order, with the destinations of the one table entry.
    ASSERT_EQ(drives.size(), 2U);
    EXPECT_EQ(drives[0].drive_path, "E:");
    EXPECT_EQ(drives[1].drive_path, "H:");
    for (const auto& d : drives) {
        EXPECT_EQ(d.label, "VOSTREL_WINE_CARD");
        EXPECT_EQ(d.destinations, table.at("VOSTREL_WINE_CARD"));
    }
}

TEST(RealWin32, DpiAndIdentityCallsAreAvailable) {
    EXPECT_TRUE(win32_api()->set_process_dpi_awareness(1));
    EXPECT_TRUE(win32_api()->set_app_user_model_id("com.quenmark.vostrel.1.0"));
    EXPECT_NO_THROW(set_dpi_awareness());
}

// The state the calls leave, read back from the system.
TEST(RealWin32, ProcessEndsUpSystemDpiAware) {
    HMODULE shcore = LoadLibraryW(L"shcore.dll");
    ASSERT_NE(shcore, nullptr);
    using GetAwareness = HRESULT(WINAPI*)(HANDLE, int*);
    // The detour through void* avoids the warning some compilers give for a direct cast between
    // unrelated function pointer types.
    const auto get_awareness = reinterpret_cast<GetAwareness>(
        reinterpret_cast<void*>(GetProcAddress(shcore, "GetProcessDpiAwareness")));
    ASSERT_NE(get_awareness, nullptr);
    // The real awareness values start at 0, so -1 shows that the call has not filled the variable.
    // A null process handle asks about the calling process.
    int before = -1;
    ASSERT_EQ(get_awareness(nullptr, &before), S_OK);
    set_dpi_awareness();
    int after = -1;
    ASSERT_EQ(get_awareness(nullptr, &after), S_OK);
    // An unaware process becomes system aware (1); one the system made aware before the
    // program ran (Wine starts every process per-monitor aware) keeps that.
    EXPECT_EQ(after, before == 0 ? 1 : before);
}

TEST(RealWin32, ProcessCarriesItsIdentity) {
    // This is the one program call made before the identity is read back, so when the test runs in
    // its own process the identity must come from here.
    set_dpi_awareness();
    HMODULE shell32 = LoadLibraryW(L"shell32.dll");
    ASSERT_NE(shell32, nullptr);
    using GetId = HRESULT(WINAPI*)(PWSTR*);
    const auto get_id = reinterpret_cast<GetId>(reinterpret_cast<void*>(
        GetProcAddress(shell32, "GetCurrentProcessExplicitAppUserModelID")));
    ASSERT_NE(get_id, nullptr);
    PWSTR id = nullptr;
    if (get_id(&id) == E_NOTIMPL) {
        GTEST_SKIP() << "this system keeps no application identity to read back";
    }
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(std::wstring(id), L"com.quenmark.vostrel.1.0");
    // The system allocates the string with the COM task allocator and the caller has to free it.
    // The comparison above works on its own wstring copy.
    CoTaskMemFree(id);
}

TEST(RealWin32, MessageBeepPlays) {
    EXPECT_TRUE(win32_api()->message_beep());
}

TEST(RealWin32, StartupShortcutLivesUnderAppdata) {
    const auto appdata = environment_variable("APPDATA");
    ASSERT_TRUE(appdata.has_value());
    const std::string folder = *appdata + "\\Microsoft\\Windows\\Start Menu\\Programs\\Startup";
    const std::string shortcut = folder + "\\Vostrel.lnk";

    // Removing a shortcut that is not there counts as success with its own message. This needs a
    // profile where the shortcut does not exist yet.
    EXPECT_EQ(manage_startup(false, std::nullopt),
              (std::pair<bool, std::string>{true, "Startup not active"}));
    std::filesystem::create_directories(path_from_utf8(folder));
    // The temporary stream closes at the end of this statement, so the file is no longer held open
    // when the next call deletes it.
    std::ofstream(path_from_utf8(shortcut)) << "lnk";
    EXPECT_EQ(manage_startup(false, std::nullopt),
              (std::pair<bool, std::string>{true, "Removed from startup"}));
    EXPECT_FALSE(std::filesystem::exists(path_from_utf8(shortcut)));

    RecordingRunner runner;
    // From here on processes go to the recorder, so the PowerShell script is examined and not run.
    ScopedHost host({.process_runner = runner.runner()});
    EXPECT_TRUE(manage_startup(true, "C:\\Program Files\\Vostrel\\Vostrel.exe").first);
    ASSERT_EQ(runner.requests.size(), 1U);
    const auto literals = tokenize_powershell(runner.requests[0].argv.at(2)).literals;
    EXPECT_EQ(literals.at(1), shortcut);
    // The fourth literal is the folder of the executable, which is its path without the last
    // component.
    EXPECT_EQ(literals.at(3), "C:\\Program Files\\Vostrel");
}

TEST(RealWin32, ShellOpenFailureIsLogged) {
    const std::string path = "C:\\vostrel-missing-folder\\report.pdf";
    log::Capture capture;
    open_file_or_folder(path);
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 1U);
    const std::string prefix = "Failed to open " + path + ": ";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The size check then asks for some reason after the prefix without fixing the system's
    // wording.
    EXPECT_EQ(messages[0].rfind(prefix, 0), 0U) << messages[0];
    EXPECT_GT(messages[0].size(), prefix.size());
}

TEST(RealWin32, HomeIsTheUserProfile) {
    const auto profile = environment_variable("USERPROFILE");
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(home_folder(), path_from_utf8(*profile));
}

// Run on purpose by the ctest case that checks a failing Windows test fails the run.
TEST(WineHarness, DISABLED_FailsOnPurpose) {
    // GoogleTest passes over names starting with DISABLED_ unless it is told to run disabled tests
    // too.
    FAIL() << "this test fails on purpose";
}

}  // namespace
}  // namespace vostrel::platform
