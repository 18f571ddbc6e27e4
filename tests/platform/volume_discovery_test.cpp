/*
 * Checks how connected volumes are matched by label against a table of destinations, and how a
 * label is found from a drive or a path. The Windows tests fill a FakeWin32 with a drive mask and
 * volume names, then compare both the result and the roots it was asked about. The Mac tests use
 * real folders under a temporary volumes folder. In both cases a ScopedHost selects the system's
 * behaviour.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/log.h"
#include "tests/platform/test_support.h"

namespace vostrel::platform {
namespace {

using testing::drive_mask;
using testing::FakeWin32;
using testing::TempDir;

using Json = nlohmann::ordered_json;

// Reduces the result to its paths, so one comparison covers which drives were found, how many and
// in what order.
std::vector<std::string> drive_paths(const std::vector<DetectedDrive>& drives) {
    std::vector<std::string> out;
    for (const auto& d : drives) {
        out.push_back(d.drive_path);
    }
    return out;
}

// The test and the host share one fake, so a test can fill in drives after the host has been
// built. `win32` is declared first because the host's initialiser copies the pointer.
class WindowsDiscovery : public ::testing::Test {
  protected:
    std::shared_ptr<FakeWin32> win32 = std::make_shared<FakeWin32>();
    ScopedHost host{{.os_type = "Windows", .win32 = win32}};
};

TEST_F(WindowsDiscovery, ReportsRegisteredLabelsInLetterOrderWithoutBackslash) {
    // The letters C to H set bits 2 to 7, which gives a mask of 252.
    win32->mask = drive_mask("CDEFGH");
    win32->volumes = {{"C:\\", "Windows"}, {"D:\\", ""},           {"E:\\", "CARD_A"},
                      {"F:\\", "card_a"},  {"G:\\", std::nullopt}, {"H:\\", "CARD_A"}};
    // The empty label is registered on purpose: D: is then left out because it has no label, not
    // because the table lacks an entry.
    const Json table = {{"CARD_A", {"Camera1", "D:\\Backup"}}, {"", {"Empty"}}};

    // The level outlives this test, so it is put back right after the call. No ASSERT stands in
    // between that could return early and leave Debug on for later tests.
    log::set_level(log::Level::Debug);
    log::Capture capture;
    const auto drives = get_connected_drives(table);
    log::set_level(log::Level::Info);

    // Two volumes with one label both count; an empty label and another letter case do not.
    ASSERT_EQ(drive_paths(drives), (std::vector<std::string>{"E:", "H:"}));
    for (const auto& d : drives) {
        EXPECT_EQ(d.label, "CARD_A");
        EXPECT_EQ(d.destinations, table.at("CARD_A"));
    }
    // Each present letter is read through its root, in order.
    EXPECT_EQ(win32->volume_queries,
              (std::vector<std::string>{"C:\\", "D:\\", "E:\\", "F:\\", "G:\\", "H:\\"}));
    EXPECT_TRUE(capture.contains("Scanning drive E:... Label found: 'CARD_A'"));
    EXPECT_TRUE(capture.contains("Scanning drive F:... Label found: 'card_a'"));
    EXPECT_FALSE(capture.contains("Scanning drive D:... Label found: ''"));
}

TEST_F(WindowsDiscovery, ScanLinesStayBelowTheDefaultLevel) {
    win32->mask = drive_mask("E");
    win32->volumes = {{"E:\\", "CARD_A"}};
    log::Capture capture;
    // A label with an empty destination list is still registered, so the drive is reported.
    EXPECT_EQ(get_connected_drives(Json{{"CARD_A", Json::array()}}).size(), 1U);
    EXPECT_TRUE(capture.messages().empty());
}

TEST_F(WindowsDiscovery, ClearBitsAreNotProbedAndAFailingDriveIsSkippedSilently) {
    // Sets bits 0, 4 and 25, which covers both ends of the alphabet and leaves gaps that must not
    // be queried.
    win32->mask = drive_mask("AEZ");
    win32->volumes = {{"A:\\", "CARD"}, {"Z:\\", "CARD"}};
    // The fake records the root before it throws, so E: shows up among the queries but not in the
    // result, and Z: is still reached.
    win32->throwing_roots = {"E:\\"};
    log::Capture capture;
    EXPECT_EQ(drive_paths(get_connected_drives(Json{{"CARD", Json::array()}})),
              (std::vector<std::string>{"A:", "Z:"}));
    EXPECT_EQ(win32->volume_queries, (std::vector<std::string>{"A:\\", "E:\\", "Z:\\"}));
    EXPECT_TRUE(capture.messages().empty());
}

TEST_F(WindowsDiscovery, VolumeLabelReadsTheRoot) {
    win32->volumes = {{"E:\\", "CARD"}, {"F:\\", ""}};
    // Both spellings end up as a query for "E:\", the form in which the fake keys its volumes.
    EXPECT_EQ(get_volume_label("E:"), "CARD");
    EXPECT_EQ(get_volume_label("E:\\"), "CARD");
    EXPECT_EQ(get_volume_label("F:"), "");  // unlabelled: empty, not absent
    EXPECT_EQ(get_volume_label("G:"), std::nullopt);
    EXPECT_EQ(win32->volume_queries, (std::vector<std::string>{"E:\\", "E:\\", "F:\\", "G:\\"}));
}

TEST_F(WindowsDiscovery, LabelFromPathUsesTheAnchor) {
    win32->volumes = {{"E:\\", "CARD"}, {"\\\\nas\\photos\\", "SHARE"}};
    // The anchor is the drive root, or server and share for a network path, so
    // \\nas\photos\2024\March is looked up as \\nas\photos\. C: has no entry in the fake, so its
    // query fails and gives nullopt.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"E:\\DCIM\\100", "CARD"},
        {"E:/DCIM/100", "CARD"},
        {"E:\\", "CARD"},
        {"E:", "CARD"},
        {"\\\\nas\\photos\\2024\\March", "SHARE"},
        {"C:\\Users", std::nullopt},
    };
    for (const auto& [path, label] : cases) {
        EXPECT_EQ(get_label_from_path(path), label) << path;
    }
}

// Leaves the host to each test, because they replace the volumes folder with different paths.
class MacDiscovery : public ::testing::Test {
  protected:
    TempDir tmp;
    std::filesystem::path volumes = tmp.path() / "Volumes";
    void SetUp() override { std::filesystem::create_directories(volumes); }
};

TEST_F(MacDiscovery, EveryFolderOfTheVolumesFolderCountsButLinksAndFilesDoNot) {
    std::filesystem::create_directories(volumes / "CARD_A" / "DCIM");
    std::filesystem::create_directories(volumes / "Macintosh HD");
    // Differs from the table's CARD_B only in letter case, so it must not match.
    std::filesystem::create_directories(volumes / "card_b");
    std::ofstream(volumes / "CARD_FILE") << "not a volume";
    // Creating links may be refused, for example on Windows without the needed right. The error
    // code lets the other checks run first, and the skip at the end reports that the link case was
    // not covered.
    std::error_code link_error;
    std::filesystem::create_directory_symlink(volumes / "CARD_A", volumes / "CARD_LINK",
                                              link_error);
    const Json table = {{"CARD_A", {"Cam"}},
                        {"CARD_B", {"x"}},
                        {"CARD_FILE", {"f"}},
                        {"CARD_LINK", {"l"}},
                        {"Macintosh HD", {"disk"}}};

    ScopedHost host({.os_type = "Darwin", .volumes_folder = volumes});
    auto drives = get_connected_drives(table);
    // Directory iteration has no defined order, so the result is sorted before it is indexed.
    std::sort(drives.begin(), drives.end(),
              [](const auto& a, const auto& b) { return a.label < b.label; });

    ASSERT_EQ(drives.size(), 2U);
    EXPECT_EQ(drives[0].drive_path, path_to_utf8(volumes / "CARD_A"));
    EXPECT_EQ(drives[0].label, "CARD_A");
    EXPECT_EQ(drives[0].destinations, table.at("CARD_A"));
    EXPECT_EQ(drives[1].label, "Macintosh HD");
    if (link_error) {
        GTEST_SKIP() << "symbolic links unavailable here: " << link_error.message();
    }
}

TEST_F(MacDiscovery, MissingVolumesFolderGivesNothing) {
    ScopedHost host({.os_type = "Darwin", .volumes_folder = tmp.path() / "absent"});
    EXPECT_TRUE(get_connected_drives(Json{{"CARD", Json::array()}}).empty());
}

TEST_F(MacDiscovery, AVolumesFolderThatCannotBeListedReachesTheCaller) {
    // The path exists, so it does not count as a missing folder, which gives an empty result.
    // Listing a regular file fails, and that error is passed on, unlike a failing Windows drive,
    // which is skipped.
    std::ofstream(tmp.path() / "not-a-folder") << "x";
    ScopedHost host({.os_type = "Darwin", .volumes_folder = tmp.path() / "not-a-folder"});
    EXPECT_THROW(get_connected_drives(Json{{"CARD", Json::array()}}),
                 std::filesystem::filesystem_error);
}

TEST_F(MacDiscovery, VolumeLabelIsTheFolderName) {
    std::filesystem::create_directories(volumes / "CARD");
    ScopedHost host({.os_type = "Darwin", .volumes_folder = volumes});
    EXPECT_EQ(get_volume_label(path_to_utf8(volumes / "CARD")), "CARD");
    // A path ending in a slash has an empty last component, so the slash must be dropped before
    // the name is taken.
    EXPECT_EQ(get_volume_label(path_to_utf8(volumes / "CARD") + "/"), "CARD");
    // The name alone is not enough: a folder that does not exist has no label.
    EXPECT_EQ(get_volume_label(path_to_utf8(volumes / "GONE")), std::nullopt);
}

TEST(MacLabelFromPath, ThirdComponentBelowVolumes) {
    ScopedHost host({.os_type = "Darwin"});
    // "/Volumes/CARD/DCIM/100" splits into "/", "Volumes", "CARD" and so on, and the third part is
    // the label. "/Volumes/" has no third part, and "/Users/ana/Pictures" has one but under the
    // wrong parent.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/Volumes/CARD/DCIM/100", "CARD"},
        {"/Volumes/CARD", "CARD"},
        {"/Volumes/CARD/", "CARD"},
        {"/Volumes", std::nullopt},
        {"/Volumes/", std::nullopt},
        {"/Users/ana/Pictures", std::nullopt},
        {"/", std::nullopt},
    };
    for (const auto& [path, label] : cases) {
        EXPECT_EQ(get_label_from_path(path), label) << path;
    }
}

TEST(MacLabelFromPath, FollowsAReplacedVolumesFolder) {
    TempDir tmp;
    ScopedHost host({.os_type = "Darwin", .volumes_folder = tmp.path()});
    // The temporary folder can lie at any depth, so the label is the first part below the volumes
    // folder and not a fixed position. CARD is never created, so the answer comes from the path
    // text alone.
    EXPECT_EQ(get_label_from_path(path_to_utf8(tmp.path() / "CARD" / "DCIM")), "CARD");
    EXPECT_EQ(get_label_from_path(tmp.text()), std::nullopt);
}

TEST(OtherSystemDiscovery, FindsNothing) {
    auto win32 = std::make_shared<FakeWin32>();
    // Drive, label and folder are all set up to match, so an empty result can come only from the
    // unsupported system name.
    win32->mask = drive_mask("E");
    win32->volumes = {{"E:\\", "CARD"}};
    TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "CARD");
    ScopedHost host({.os_type = "FreeBSD", .volumes_folder = tmp.path(), .win32 = win32});
    EXPECT_TRUE(get_connected_drives(Json{{"CARD", Json::array()}}).empty());
    EXPECT_TRUE(get_connected_drives(Json::object()).empty());
    EXPECT_EQ(get_volume_label(path_to_utf8(tmp.path() / "CARD")), std::nullopt);
    EXPECT_EQ(get_volume_label("E:"), std::nullopt);
    EXPECT_EQ(get_label_from_path("/Volumes/CARD/DCIM"), std::nullopt);
    // Reading the drive mask would also be recorded here, so Win32 was not consulted at all.
    EXPECT_TRUE(win32->calls.empty());
    EXPECT_TRUE(win32->volume_queries.empty());
}

}  // namespace
}  // namespace vostrel::platform
