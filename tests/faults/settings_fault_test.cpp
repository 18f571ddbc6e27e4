// A settings save that fails at any step keeps the previous file whole.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "engine/settings_manager.h"
#include "platform/log.h"
#include "tests/faults/fault_support.h"
#include "tests/support/log_matchers.h"

using vostrel::test_support::HasSubstr;
using vostrel::test_support::StartsWith;
namespace vostrel::faults {
namespace {

using engine::Json;
using engine::SettingsManager;

// Both tests save a good value, keep the file's bytes, make a later set() fail to reach the disk,
// and then compare the file with those bytes. One injects a fault at a single operation per row;
// the other fills a small tmpfs until no room is left. Each then looks for leftover files and
// expects exactly one log message. The injected case also follows the value in memory, which
// differs from the file until a later save succeeds.
struct SaveFault {
    const char* name;
    const char* ops;
    int err;
    const char* err_text;
};

void PrintTo(const SaveFault& c, std::ostream* os) {
    *os << c.name;
}

class SettingsSaveFault : public ::testing::TestWithParam<SaveFault> {};

// Every settings file in the folder besides settings.json is a leftover temporary file.
std::vector<fs::path> strays(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& f : files_below(dir)) {
        if (f.filename() != "settings.json") {
            out.push_back(f);
        }
    }
    return out;
}

TEST_P(SettingsSaveFault, KeepsOldFileAndValueInMemory) {
    const SaveFault& c = GetParam();
    TempDir tmp;
    const fs::path file = tmp / "settings.json";
    SettingsManager settings(file, "Linux", tmp.path());
    settings.set("theme", "light");
    // The label has a non-ASCII letter, so the comparison further down also covers how such a key
    // is written and parsed back.
    settings.set("target_drives", Json{{"CARD_\u00c9", Json::array({"Camera1"})}});
    // Taken after both saves and before the shim exists, so these bytes hold the light theme and
    // the drive table.
    const std::string before = read_file(file);

    log::Capture capture;
    {
        // The pattern begins with a dot, so it covers names such as .settings.json.abc but not
        // settings.json itself.
        ShimScope shim({{"MATCH", (tmp.path() / ".settings.json.*").string()},
                        {"OPS", c.ops},
                        {"ERRNO", std::to_string(c.err)}});
        // The failed save must not throw: an exception here would end the test before its checks.
        settings.set("theme", "dark");
        EXPECT_GT(shim.faults(), 0) << "the fault at " << c.ops << " never fired";
    }

    EXPECT_EQ(read_file(file), before);
    const Json on_disk = Json::parse(read_file(file));  // still parseable
    EXPECT_EQ(on_disk["theme"], "light");
    EXPECT_EQ(on_disk["target_drives"], Json({{"CARD_\u00c9", Json::array({"Camera1"})}}));
    EXPECT_EQ(settings.get("theme", ""), "dark");
    EXPECT_TRUE(strays(tmp.path()).empty()) << strays(tmp.path()).front();

    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_THAT(messages[0], StartsWith("Failed to save settings: ")) << messages[0];
    EXPECT_THAT(messages[0], HasSubstr(c.err_text)) << messages[0];

    // The next save that works writes the value kept in memory.
    settings.set("auto_eject", false);
    const Json after = Json::parse(read_file(file));
    // Only auto_eject was set after the fault, so "dark" can reach the file only if a save writes
    // the other values in memory too.
    EXPECT_EQ(after["theme"], "dark");
    EXPECT_EQ(after["auto_eject"], false);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SettingsSaveFault,
    ::testing::Values(SaveFault{"create", "mkstemp", EACCES, "Permission denied"},
                      SaveFault{"write", "write", ENOSPC, "No space left on device"},
                      SaveFault{"chmod", "fchmod", EIO, "Input/output error"},
                      SaveFault{"flush", "fsync", EIO, "Input/output error"},
                      SaveFault{"close", "close", EIO, "Input/output error"},
                      SaveFault{"rename", "rename", EIO, "Input/output error"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same on a real file system that has run full.
TEST(SettingsSaveFullDisk, KeepsOldFile) {
    if (auto why = mount_unavailable()) {
        GTEST_SKIP() << *why;
    }
    TempDir tmp;
    // Only the settings file and the filler go on this small disk; the folder given as the last
    // SettingsManager argument lies outside it.
    Mount disk = Mount::tmpfs(tmp / "disk", 256 * 1024);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.error();
    }
    const fs::path file = disk.dir() / "settings.json";
    SettingsManager settings(file, "Linux", tmp.path());
    settings.set("theme", "light");
    const std::string before = read_file(file);

    // Fill what is left, then make the next save larger than any free page.
    {
        std::ofstream fill(disk.dir() / "filler", std::ios::binary);
        std::string block(4096, 'x');
        // The stream tests false once a write is refused, which ends the loop; 256 KiB has room
        // for at most 64 blocks of 4096 bytes. Leaving the scope closes the filler before the save
        // starts.
        while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    }
    log::Capture capture;
    settings.set("atlas_disabled_dests", Json::array({std::string(64 * 1024, 'd')}));

    EXPECT_EQ(read_file(file), before);
    EXPECT_EQ(Json::parse(read_file(file))["theme"], "light");
    // The filler is expected to stay; a third name would be a temporary file left by the failed
    // save.
    for (const auto& f : files_below(disk.dir())) {
        EXPECT_TRUE(f.filename() == "settings.json" || f.filename() == "filler") << f;
    }
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_THAT(capture.messages()[0], HasSubstr("No space left on device"))
        << capture.messages()[0];
}

}  // namespace
}  // namespace vostrel::faults
