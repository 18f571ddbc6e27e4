/*
 * Checks the folder logic that setup relies on before and while it writes to disk: how a typed
 * path is brought into one form, which folder is proposed, which folders are refused and how
 * packed files are written out. Path clean-up is tested as plain text with the separator passed
 * in, so Windows and POSIX forms can run on one machine. The other tests build real trees in a
 * TempDir and run them through tables of cases, with a fake registry supplying the stored install
 * location.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "setup/install_job.h"
#include "setup/install_paths.h"
#include "setup/payload.h"
#include "tests/platform/test_support.h"
#include "tests/setup/setup_test_support.h"

namespace vostrel::setup {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;
using testing::FakeRegistry;
using testing::write_file;

TEST(NormaliseFolder, WindowsAndPosixForms) {
    struct Case {
        std::string in;
        char sep;
        std::string out;
    };
    // With '\\' both kinds of slash divide the path; with '/' a backslash is an ordinary
    // character. A '..' removes the part before it, so /a/b/../c gives /a/c. At a root it is
    // dropped, as C:\..\x gives C:\x, but a relative path keeps it once nothing is left to remove,
    // as Vostrel\..\..\x gives ..\x.
    const Case cases[] = {
        {"C:/Users/me/AppData/Local/Programs/Vostrel", '\\',
         "C:\\Users\\me\\AppData\\Local\\Programs\\Vostrel"},
        {"C:\\Users\\\\me\\.\\Vostrel\\", '\\', "C:\\Users\\me\\Vostrel"},
        {"C:/Users/me/../you/./Vostrel//", '\\', "C:\\Users\\you\\Vostrel"},
        {"C:/", '\\', "C:\\"},
        {"C:\\..\\x", '\\', "C:\\x"},
        {"D:", '\\', "D:"},
        {"//server/share/Vostrel/", '\\', "\\\\server\\share\\Vostrel"},
        {"\\Apps\\Vostrel", '\\', "\\Apps\\Vostrel"},
        {"Vostrel\\..\\..\\x", '\\', "..\\x"},
        {"", '\\', "."},
        {"/home/me//Apps/./Vostrel/", '/', "/home/me/Apps/Vostrel"},
        {"/a/b/../c", '/', "/a/c"},
        {"/", '/', "/"},
        {"back\\slash/x", '/', "back\\slash/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalise_folder(c.in, c.sep), c.out) << c.in;
    }
}

TEST(DefaultInstallDir, EarlierInstallWhileItsFolderExists) {
    TempDir tmp;
    const std::string profile = "C:\\Users\\me";
    const std::string fallback = "C:\\Users\\me\\AppData\\Local\\Programs\\Vostrel";
    using Type = platform::RegistryValue::Type;
    struct Case {
        std::optional<platform::RegistryValue> value;
        std::string expected;
    };
    // The stored location wins when it is a non-empty string naming a folder that exists. A
    // deleted folder, an empty string, a DWORD or no value at all leads to the folder under the
    // profile.
    const Case cases[] = {
        {platform::RegistryValue{Type::string, tmp.text(), 0}, tmp.text()},
        {platform::RegistryValue{Type::string, tmp.text() + "/deleted", 0}, fallback},
        {platform::RegistryValue{Type::string, "", 0}, fallback},
        {platform::RegistryValue{Type::dword, "", 1}, fallback},
        {std::nullopt, fallback},
    };
    for (const auto& c : cases) {
        FakeRegistry registry;
        if (c.value) {
            registry.values["InstallLocation"] = *c.value;
        }
        EXPECT_EQ(default_install_dir(registry, profile, '\\'), c.expected);
    }
    // Passes only where the platform's registry holds no location whose folder exists. The
    // fallback is joined with the separator passed in.
    EXPECT_EQ(default_install_dir(*platform::current_user_registry(), "/home/me", '/'),
              "/home/me/AppData/Local/Programs/Vostrel");
}

TEST(InstallFolderProblem, OnlyFoldersWhoseUninstallLosesNothingOfTheUsers) {
    TempDir tmp;
    const fs::path root = tmp.path();
    fs::create_directories(root / "empty");
    // Looks like an install that stopped early: setup's own files but no uninstaller yet. It is
    // accepted, so a second attempt can go on.
    write_file(root / "partial" / "Vostrel.exe", "MZ");
    write_file(root / "partial" / "assets" / "logo.png", "art");
    write_file(root / "partial" / "vostrel-probe.exe", "MZ");
    // One of setup's executables does not vouch for the rest of the folder: notes.txt beside it is
    // enough for a refusal.
    write_file(root / "reader and mine" / "vostrel-probe.exe", "MZ");
    write_file(root / "reader and mine" / "notes.txt", "mine");
    // An uninstall.bat with the known text marks an earlier install, so settings.json and the
    // reports beside it are accepted too.
    write_file(root / "earlier" / "uninstall.bat", uninstaller_script_text());
    write_file(root / "earlier" / "settings.json", "{}");
    write_file(root / "earlier" / "reports" / "r.pdf", "%PDF");
    write_file(root / "documents" / "thesis.docx", "years of work");
    std::string earlier_script = uninstaller_script_text();
    const std::string reader_line = "taskkill /f /im vostrel-probe.exe 2>nul\r\n";
    // A script without this one line is still recognised. The literal must match the script to the
    // byte: if find returned npos, erase would throw std::out_of_range.
    earlier_script.erase(earlier_script.find(reader_line), reader_line.size());
    write_file(root / "before the reader" / "uninstall.bat", earlier_script);
    write_file(root / "before the reader" / "settings.json", "{}");
    // The name uninstall.bat is not enough, because the script's content counts.
    write_file(root / "other bat" / "uninstall.bat", "@echo off\r\nrd /s /q C:\\\r\n");
    write_file(root / "other bat" / "notes.txt", "mine");
    write_file(root / "a file", "not a folder");

    struct Case {
        std::string folder;
        std::string problem;  // empty: accepted; otherwise how the message starts
    };
    const std::string base = tmp.text() + "/";
    const Case cases[] = {
        {base + "missing/deeper/Vostrel", ""},
        {base + "empty", ""},
        {base + "partial", ""},
        {base + "earlier", ""},
        {base + "before the reader", ""},
        {base + "reader and mine", "This folder already holds other files"},
        {base + "documents", "This folder already holds other files"},
        {base + "other bat", "This folder already holds other files"},
        {base + "a file", base + "a file is a file, not a folder."},
        {"relative/Vostrel", "The destination folder must be a full path"},
        {"", "Choose a destination folder."},
        {"/", "A drive's top folder cannot be the destination folder."},
    };
    for (const auto& c : cases) {
        const auto problem = install_folder_problem(c.folder);
        if (c.problem.empty()) {
            EXPECT_FALSE(problem) << c.folder << ": " << problem.value_or("");
        } else {
            // Stops the test here if there is no message, since the next line dereferences the
            // optional.
            ASSERT_TRUE(problem) << c.folder;
            EXPECT_TRUE(problem->starts_with(c.problem)) << *problem;
        }
    }
}

}  // namespace
}  // namespace vostrel::setup

namespace vostrel::setup {
namespace {

TEST(UnpackPayload, WritesEveryFileAndNothingOutsideItsFolder) {
    platform::testing::TempDir tmp;
    // Both arrays contain zero bytes, so the expected strings are built with explicit lengths; a
    // plain literal would be cut at its first zero.
    const unsigned char exe[] = {'M', 'Z', 0, 1, 2};
    const unsigned char ico[] = {0, 0, 1, 0};
    const PayloadFile files[] = {{"Vostrel.exe", exe, sizeof exe},
                                 {"assets/logo.ico", ico, sizeof ico}};
    // Neither this folder nor its assets folder exists yet, so unpack_payload has to create both.
    unpack_payload(files, tmp.path() / "unpacked");
    EXPECT_EQ(testing::read_file(tmp.path() / "unpacked" / "Vostrel.exe"),
              std::string("MZ\0\1\2", 5));
    EXPECT_EQ(testing::read_file(tmp.path() / "unpacked" / "assets" / "logo.ico"),
              std::string("\0\0\1\0", 4));

    // The second name begins inside the folder and still climbs out: assets, back to unpacked,
    // then up to the folder above. Both '..' names would land on the same escape.txt, which is the
    // path checked after the loop.
    for (const char* name : {"../escape.txt", "assets/../../escape.txt", "/abs.txt", ""}) {
        const PayloadFile bad[] = {{name, exe, sizeof exe}};
        EXPECT_THROW(unpack_payload(bad, tmp.path() / "unpacked"), std::runtime_error) << name;
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "escape.txt"));
}

}  // namespace
}  // namespace vostrel::setup
