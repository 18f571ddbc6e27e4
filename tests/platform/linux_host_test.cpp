// The Linux host: mount table, labels, discovery, eject and the autostart entry.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/linux_mounts.h"
#include "platform/log.h"
#include "tests/platform/test_support.h"

namespace vostrel::platform {
namespace {

using linux_mounts::MountEntry;
using linux_mounts::Volume;
using testing::RecordingRunner;
using testing::TempDir;
using Json = nlohmann::ordered_json;

// A desktop with a card reader, a second card of the same label, bind mounts and odd names.
const char* const kMountinfo =
    "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw,errors=remount-ro\n"
    "25 22 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "30 22 0:25 / /run rw,nosuid,nodev,noexec,relatime shared:5 - tmpfs tmpfs rw,mode=755\n"
    "41 22 259:1 / /boot/efi rw,relatime shared:7 - vfat /dev/nvme0n1p1 rw,fmask=0077\n"
    "612 30 179:1 / /run/media/anna/EOS_DIGITAL rw,nosuid,nodev,relatime shared:330 master:9 "
    "- vfat /dev/mmcblk0p1 rw,uid=1000,gid=1000,fmask=0022,dmask=0022\n"
    "640 22 8:17 / /media/anna/NIKON\\040D850 rw,nosuid,nodev,relatime shared:340 - exfat "
    "/dev/sdb1 rw,uid=1000,gid=1000\n"
    "650 22 8:17 /DCIM /home/anna/dcim rw,relatime shared:340 - exfat /dev/sdb1 rw\n"
    "651 22 8:17 / /mnt/card\\040again rw,relatime shared:340 - exfat /dev/sdb1 rw\n"
    "655 22 8:33 / /media/anna/NIKON\\040D8501 rw,nosuid,nodev,relatime - exfat /dev/sdc1 rw\n"
    "660 22 8:49 / /media/anna/\xc3\x89T\xc3\x89\\0402024 rw,relatime - vfat /dev/sdd1 rw\n"
    "670 22 8:65 / /media/anna/back\\134slash\\011tab rw,relatime - ext4 /dev/sde1 rw\n"
    "680 30 0:60 / /run/user/1000/gvfs rw,nosuid,nodev,relatime - fuse.gvfsd-fuse gvfsd-fuse "
    "rw,user_id=1000\n"
    "690 22 7:0 / /media/anna/CARD1 rw,relatime - ext4 /dev/loop0 rw\n"
    "700 22 7:1 / /srv/unlabelled rw,relatime - ext4 /dev/loop1 rw\n"
    "not a mountinfo line\n"
    "710 22 7:2 / /media/anna/TRUNCATED rw,relatime -\n";

// Replaces the host's device label lookup. A device missing from the map gives nullopt, and
// /dev/loop0 and /dev/loop1 are left out on purpose to show both outcomes: the first is mounted
// below a media folder and takes that folder's name, CARD1, while the second is mounted in /srv
// and is dropped.
std::optional<std::string> fake_label(const std::string& device) {
    static const std::map<std::string, std::string> labels = {
        {"/dev/nvme0n1p2", "system"},
        {"/dev/nvme0n1p1", "EFI"},
        {"/dev/mmcblk0p1", "EOS_DIGITAL"},
        {"/dev/sdb1", "NIKON D850"},
        {"/dev/sdc1", "NIKON D850"},
        {"/dev/sdd1", "\xc3\x89T\xc3\x89 2024"},
        {"/dev/sde1", ""}};
    auto it = labels.find(device);
    return it == labels.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// A mount below one of these folders counts as a card even when the lookup knows no label for its
// device; anywhere else a label is required.
const std::vector<std::filesystem::path> kMediaFolders = {"/run/media/anna", "/media/anna"};

TEST(Mountinfo, FieldsAreSplitAndEscapesDecoded) {
    // The last line of the table stops right after the hyphen, so it has neither a type nor a
    // source. It must be dropped whole, not returned half filled.
    const auto entries = linux_mounts::parse_mountinfo(kMountinfo);
    ASSERT_EQ(entries.size(), 14U);  // the two malformed lines are dropped
    struct Case {
        std::size_t index;
        MountEntry expected;
    };
    // The optional fields before the lone hyphen vary in number: entry 0 has one (shared:1), entry
    // 4 has two and entry 9 has none. Type and source must therefore be counted from the hyphen,
    // since a fixed column would be right for only some of these rows.
    const Case cases[] = {
        {0, {"/", "/", "ext4", "/dev/nvme0n1p2"}},
        {4, {"/", "/run/media/anna/EOS_DIGITAL", "vfat", "/dev/mmcblk0p1"}},
        {5, {"/", "/media/anna/NIKON D850", "exfat", "/dev/sdb1"}},
        {6, {"/DCIM", "/home/anna/dcim", "exfat", "/dev/sdb1"}},
        {7, {"/", "/mnt/card again", "exfat", "/dev/sdb1"}},
        {9, {"/", "/media/anna/\xc3\x89T\xc3\x89 2024", "vfat", "/dev/sdd1"}},
        {10, {"/", "/media/anna/back\\slash\ttab", "ext4", "/dev/sde1"}},
        {11, {"/", "/run/user/1000/gvfs", "fuse.gvfsd-fuse", "gvfsd-fuse"}},
    };
    for (const auto& c : cases) {
        const auto& e = entries.at(c.index);
        EXPECT_EQ(e.root, c.expected.root) << c.index;
        EXPECT_EQ(e.mount_point, c.expected.mount_point) << c.index;
        EXPECT_EQ(e.fs_type, c.expected.fs_type) << c.index;
        EXPECT_EQ(e.source, c.expected.source) << c.index;
    }
}

TEST(Mountinfo, EscapeDecoding) {
    // An escape is a backslash with exactly three octal digits, so \040 becomes a space. Too few
    // digits (\04 at the end) or digits outside 0 to 7 (\999) leave the text as it was, backslash
    // included.
    const std::pair<const char*, const char*> octal[] = {
        {"NIKON\\040D850", "NIKON D850"}, {"a\\012b", "a\nb"},      {"\\134", "\\"},
        {"trailing\\04", "trailing\\04"}, {"not\\999", "not\\999"}, {"", ""}};
    for (const auto& [in, out] : octal) {
        EXPECT_EQ(linux_mounts::decode_octal_escapes(in), out) << in;
    }
    // The same rule with \x and two hex digits, in either case of letter: \x2f becomes a slash and
    // \x5C a backslash. An incomplete or invalid escape is again kept as it stands.
    const std::pair<const char*, const char*> hex[] = {{"NIKON\\x20D850", "NIKON D850"},
                                                       {"a\\x2fb", "a/b"},
                                                       {"bad\\xZZ", "bad\\xZZ"},
                                                       {"\\x5C", "\\"},
                                                       {"end\\x2", "end\\x2"}};
    for (const auto& [in, out] : hex) {
        EXPECT_EQ(linux_mounts::decode_hex_escapes(in), out) << in;
    }
}

TEST(Mountinfo, CardVolumesAreRootMountsOfDevicesWithALabel) {
    // /dev/sdb1 is expected twice because it has two mounts with root "/"; this step does not
    // merge them. Choosing one mount per label is left to get_connected_drives.
    const auto volumes = linux_mounts::card_volumes(linux_mounts::parse_mountinfo(kMountinfo),
                                                    fake_label, kMediaFolders);
    std::vector<std::string> seen;
    for (const auto& v : volumes) {
        seen.push_back(v.mount_point + " | " + v.device + " | " + v.label);
    }
    // Not the system's root, not a folder of a card bound elsewhere, not a device without a
    // label outside the media folders, not a mount that is no block device.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "/boot/efi | /dev/nvme0n1p1 | EFI",
                        "/run/media/anna/EOS_DIGITAL | /dev/mmcblk0p1 | EOS_DIGITAL",
                        "/media/anna/NIKON D850 | /dev/sdb1 | NIKON D850",
                        "/mnt/card again | /dev/sdb1 | NIKON D850",
                        "/media/anna/NIKON D8501 | /dev/sdc1 | NIKON D850",
                        "/media/anna/\xc3\x89T\xc3\x89 2024 | /dev/sdd1 | \xc3\x89T\xc3\x89 2024",
                        "/media/anna/back\\slash\ttab | /dev/sde1 | back\\slash\ttab",
                        "/media/anna/CARD1 | /dev/loop0 | CARD1",
                    }));
}

TEST(Mountinfo, TheVolumeHoldingAFolderIsTheDeepestMount) {
    const auto volumes = linux_mounts::card_volumes(linux_mounts::parse_mountinfo(kMountinfo),
                                                    fake_label, kMediaFolders);
    // The match must work on whole path components. "NIKON D85" is a string prefix of a mounted
    // name and still finds nothing. The system's root is not among the volumes, so
    // /home/anna/Pictures gives nullopt instead of falling back to "/", and so does /media/anna,
    // which is above the mounts and not inside one.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/media/anna/NIKON D850/DCIM/100NIKON", "NIKON D850"},
        {"/media/anna/NIKON D850", "NIKON D850"},
        {"/media/anna/NIKON D850/", "NIKON D850"},
        {"/media/anna/NIKON D8501/DCIM", "NIKON D850"},
        {"/media/anna/NIKON D85", std::nullopt},
        {"/run/media/anna/EOS_DIGITAL/DCIM/../MISC", "EOS_DIGITAL"},
        {"/home/anna/Pictures", std::nullopt},
        {"/media/anna", std::nullopt},
    };
    for (const auto& [path, label] : cases) {
        const auto v = linux_mounts::volume_holding(volumes, path);
        EXPECT_EQ(v ? std::optional<std::string>(v->label) : std::nullopt, label) << path;
    }
}

class LinuxDiscovery : public ::testing::Test {
  protected:
    void SetUp() override { std::ofstream(tmp.path() / "mountinfo") << kMountinfo; }

    // Must be declared before host, whose initializer calls tmp.path(). SetUp runs after both are
    // built, so host is given the path of a table that is written only afterwards.
    TempDir tmp;
    ScopedHost host{{.os_type = "Linux",
                     .mountinfo_file = tmp.path() / "mountinfo",
                     .media_folders = kMediaFolders,
                     .device_label = fake_label}};
};

TEST_F(LinuxDiscovery, RegisteredLabelsAreFoundOnceAtTheirFirstMount) {
    // Labels are matched exactly: eos_digital does not find the mounted EOS_DIGITAL. The label
    // system belongs to the device mounted at "/", which is no card volume, so registering it
    // yields no drive.
    const Json table = {{"NIKON D850", {"Nikon"}},
                        {"eos_digital", {"wrong case"}},
                        {"\xc3\x89T\xc3\x89 2024", "Summer"},
                        {"CARD1", {"Loop"}},
                        {"", {"Empty"}},
                        {"system", {"Root"}}};
    // Three mounts carry the label NIKON D850: two of /dev/sdb1 and one of /dev/sdc1. Only the
    // first in the table, /media/anna/NIKON D850, is returned, so a second card with the same
    // label is not reported.
    const auto drives = get_connected_drives(table);
    std::vector<std::string> seen;
    for (const auto& d : drives) {
        seen.push_back(d.drive_path + " | " + d.label + " | " + d.destinations.dump());
    }
    // Destinations come through with the JSON shape they were registered in: a list stays a list
    // and the bare string "Summer" stays a string.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "/media/anna/NIKON D850 | NIKON D850 | [\"Nikon\"]",
                        "/media/anna/\xc3\x89T\xc3\x89 2024 | \xc3\x89T\xc3\x89 2024 | \"Summer\"",
                        "/media/anna/CARD1 | CARD1 | [\"Loop\"]",
                    }));
}

TEST_F(LinuxDiscovery, LabelsOfMountPointsAndFolders) {
    // get_volume_label answers only for the mount point itself, with or without a trailing slash.
    // A folder inside the card gives nullopt there, while get_label_from_path climbs from any
    // depth to the volume that holds it.
    EXPECT_EQ(get_volume_label("/media/anna/NIKON D850"), "NIKON D850");
    EXPECT_EQ(get_volume_label("/media/anna/NIKON D850/"), "NIKON D850");
    EXPECT_EQ(get_volume_label("/media/anna/NIKON D850/DCIM"), std::nullopt);
    EXPECT_EQ(get_volume_label("/srv/unlabelled"), std::nullopt);
    EXPECT_EQ(get_label_from_path("/run/media/anna/EOS_DIGITAL/DCIM/100CANON"), "EOS_DIGITAL");
    EXPECT_EQ(get_label_from_path("/home/anna/Pictures"), std::nullopt);
}

TEST_F(LinuxDiscovery, AnUnreadableMountTableReachesTheCaller) {
    // The error must not turn into an empty list, which a caller could not tell from having no
    // card connected.
    ScopedHost missing({.mountinfo_file = tmp.path() / "absent"});
    EXPECT_THROW(get_connected_drives(Json{{"CARD1", Json::array()}}), std::system_error);
}

TEST(LinuxMediaFolder, TheFirstMediaFolderThatExists) {
    TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "media" / "anna");
    // The list is in order of preference. Only the second folder exists at first, so it is the one
    // returned.
    const std::vector<std::filesystem::path> folders = {tmp.path() / "run" / "media" / "anna",
                                                        tmp.path() / "media" / "anna"};
    {
        ScopedHost host({.os_type = "Linux", .media_folders = folders});
        EXPECT_EQ(removable_media_folder(), folders[1]);
        // Once the preferred folder appears it wins under the same host, so the answer has to be
        // looked up on each call and not remembered from the first.
        std::filesystem::create_directories(folders[0]);
        EXPECT_EQ(removable_media_folder(), folders[0]);
    }
    // Both folders exist by now, so the nullopt comes from the system type alone.
    ScopedHost mac({.os_type = "Darwin", .media_folders = folders});
    EXPECT_EQ(removable_media_folder(), std::nullopt);
}

TEST(LinuxMediaFolder, NamedAfterTheUser) {
    // No media folders are given here, so the view has to build them from USER. The order matters,
    // as removable_media_folder takes the first that exists.
    ScopedHost host({.os_type = "Linux", .environment = {{"USER", "anna"}}});
    EXPECT_EQ(HostView().media_folders(),
              (std::vector<std::filesystem::path>{"/run/media/anna", "/media/anna"}));
}

// Answers each program by name; a program without an answer cannot be started.
class ToolRunner {
  public:
    std::map<std::string, ProcessResult> answers;
    std::vector<std::vector<std::string>> calls;

    ProcessRunner runner() {
        // The returned function keeps a pointer to this object, so the ToolRunner must outlive
        // every host that was given its runner.
        return [this](const ProcessRequest& request) {
            // Recorded before the lookup, so an attempt to start a program that has no answer
            // still counts in calls.
            calls.push_back(request.argv);
            std::string key = request.argv.at(0);
            // udisksctl is called for two different jobs, so its subcommand becomes part of the
            // key: "udisksctl unmount" and "udisksctl power-off" can be answered separately. Other
            // programs are keyed by name alone.
            if (key == "udisksctl" && request.argv.size() > 1) {
                key += " " + request.argv[1];
            }
            auto it = answers.find(key);
            if (it == answers.end()) {
                // ENOENT is what starting a program that is not installed gives, and the program's
                // name leads the exception's text. Tests that leave out an answer rely on both.
                throw std::system_error(ENOENT, std::generic_category(), request.argv[0]);
            }
            return it->second;
        };
    }
};

// Joins level and message into one string, such as "INFO Successfully ejected drive: ...", so that
// a single comparison checks the number, order, level and wording of the records.
std::vector<std::string> log_lines(const log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        out.push_back(std::string(log::level_name(r.level)) + " " + r.message);
    }
    return out;
}

class LinuxEject : public ::testing::Test {
  protected:
    void SetUp() override { std::ofstream(tmp.path() / "mountinfo") << kMountinfo; }

    // The host with its mount table and runner exists only during the call. What the tests look at
    // afterwards, the calls and the log, lives in the fixture and is still there.
    bool eject(const std::string& path) {
        ScopedHost host({.os_type = "Linux",
                         .mountinfo_file = tmp.path() / "mountinfo",
                         .process_runner = tools.runner()});
        return eject_drive(path);
    }

    TempDir tmp;
    ToolRunner tools;
    log::Capture capture;
    const std::string card = "/media/anna/NIKON D850";
};

TEST_F(LinuxEject, UdisksUnmountsAndPowersOffTheDevice) {
    // The answers only decide how each command ends; the device /dev/sdb1 has to come from the
    // mount table, since the caller passes nothing but the mount point.
    tools.answers = {{"udisksctl unmount", {0, "Unmounted /dev/sdb1.\n", ""}},
                     {"udisksctl power-off", {0, "", ""}}};
    EXPECT_TRUE(eject(card));
    // Unmounting has to come before cutting the power. The option --no-user-interaction keeps
    // udisksctl from asking for a password, which would stall a call made in the background.
    EXPECT_EQ(
        tools.calls,
        (std::vector<std::vector<std::string>>{
            {"udisksctl", "unmount", "--block-device", "/dev/sdb1", "--no-user-interaction"},
            {"udisksctl", "power-off", "--block-device", "/dev/sdb1", "--no-user-interaction"}}));
    EXPECT_EQ(log_lines(capture),
              (std::vector<std::string>{"INFO Successfully ejected drive: " + card}));
}

TEST_F(LinuxEject, APowerOffThatFailsLeavesTheCardEjected) {
    // Once the unmount has worked the card counts as ejected, so a failing power-off lowers the
    // outcome only to a warning and the result stays true. The tool's final newline is stripped
    // before its text goes into the log.
    tools.answers = {{"udisksctl unmount", {0, "", ""}},
                     {"udisksctl power-off", {1, "", "Error powering off: not a drive\n"}}};
    EXPECT_TRUE(eject(card));
    EXPECT_EQ(log_lines(capture),
              (std::vector<std::string>{
                  "WARNING Could not power off /dev/sdb1: Error powering off: not a drive",
                  "INFO Successfully ejected drive: " + card}));
}

TEST_F(LinuxEject, WithoutUdisksUmountUnmountsTheMountPoint) {
    tools.answers = {{"umount", {0, "", ""}}};
    EXPECT_TRUE(eject(card));
    // The first of the two calls is the udisksctl attempt that could not start. There is no third,
    // as power-off is not tried when udisksctl did not do the unmounting. umount is given the
    // mount point, not the device.
    ASSERT_EQ(tools.calls.size(), 2U);
    EXPECT_EQ(tools.calls[1], (std::vector<std::string>{"umount", card}));
}

TEST_F(LinuxEject, FailuresCarryTheToolsErrorText) {
    // A udisksctl that runs and fails leads to umount just as a missing one does, and only when
    // both have failed is the result false.
    tools.answers = {{"udisksctl unmount", {1, "", "Error unmounting /dev/sdb1: target is busy\n"}},
                     {"umount", {32, "", "umount: /media/anna/NIKON D850: target is busy.\n"}}};
    EXPECT_FALSE(eject(card));
    EXPECT_EQ(tools.calls.back(), (std::vector<std::string>{"umount", card}));
    // One record carries both errors, joined by a semicolon in the order the tools were tried.
    // umount already begins its message with its own name, so the name must appear once and not
    // twice.
    EXPECT_EQ(log_lines(capture),
              (std::vector<std::string>{
                  "ERROR Failed to eject drive " + card +
                  ". Output: udisksctl: Error unmounting /dev/sdb1: target is busy; umount: " +
                  card + ": target is busy."}));
}

TEST_F(LinuxEject, APathThatIsNotMountedGoesStraightToUmount) {
    // udisksctl would succeed if it were called. That it is missing from the calls shows it is
    // skipped: a path that is not in the mount table has no device to pass to it.
    tools.answers = {{"udisksctl unmount", {0, "", ""}},
                     {"umount", {32, "", "umount: /media/anna/GONE: not mounted.\n"}}};
    EXPECT_FALSE(eject("/media/anna/GONE"));
    EXPECT_EQ(tools.calls, (std::vector<std::vector<std::string>>{{"umount", "/media/anna/GONE"}}));
    EXPECT_EQ(log_lines(capture),
              (std::vector<std::string>{"ERROR Failed to eject drive /media/anna/GONE. Output: "
                                        "umount: /media/anna/GONE: not mounted."}));
}

TEST_F(LinuxEject, NoToolAtAllIsAnException) {
    // With no answers set, neither program can be started. The exception must end inside
    // eject_drive, which reports false, and the one record names umount because that was the last
    // one tried.
    EXPECT_FALSE(eject(card));
    ASSERT_EQ(log_lines(capture).size(), 1U);
    // Only the start is compared, as the rest is the system's own wording for the error code.
    EXPECT_TRUE(
        log_lines(capture)[0].starts_with("ERROR Exception during eject for " + card + ": umount"))
        << log_lines(capture)[0];
}

std::string read_text(const std::filesystem::path& p) {
    // Binary mode keeps the bytes as written, so the comparison of the whole entry also covers its
    // line ends.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

using Result = std::pair<bool, std::string>;

TEST(LinuxStartup, TheAutostartEntryQuotesExecByTheDesktopEntryRules) {
    TempDir home;
    // With nullopt for XDG_CONFIG_HOME the entry belongs in .config below the home folder.
    ScopedHost host({.os_type = "Linux",
                     .home_folder = home.path(),
                     .environment = {{"XDG_CONFIG_HOME", std::nullopt}}});
    const auto entry = home.path() / ".config" / "autostart" / "vostrel.desktop";
    // The Exec value as the file holds it: quoted, then backslashes escaped as for any string.
    const std::pair<std::string, std::string> cases[] = {
        {"/opt/Vostrel/vostrel", R"("/opt/Vostrel/vostrel")"},
        {"/home/anna/My Apps/vostrel", R"("/home/anna/My Apps/vostrel")"},
        {"/home/a/$HOME`id`/100%/v", R"("/home/a/\\$HOME\\`id\\`/100%%/v")"},
        {R"(/home/a/say "hi"/v)", R"("/home/a/say \\"hi\\"/v")"},
        {R"(/home/a/back\slash/v)", R"("/home/a/back\\\\slash/v")"},
        {"/home/a/semi;colon&amp/v", R"("/home/a/semi;colon&amp/v")"},
    };
    // Two layers of escaping add up. Quoting turns $ into \$ and the string rule doubles that
    // backslash, giving \\$ in the file; a backslash in the path goes from one to two to four. A
    // percent sign is doubled because Exec uses it for field codes. Each pass overwrites the entry
    // of the one before.
    for (const auto& [exe, exec] : cases) {
        EXPECT_EQ(manage_startup(true, exe), (Result{true, "Added to startup"}));
        const std::string text = read_text(entry);
        EXPECT_NE(text.find("\nExec=" + exec + "\n"), std::string::npos) << text;
    }
    // The entry left is that of the last case. Path holds the folder of the executable and, unlike
    // Exec, is not quoted.
    EXPECT_EQ(read_text(entry),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Vostrel\n"
              "Exec=\"/home/a/semi;colon&amp/v\"\n"
              "Path=/home/a/semi;colon&amp\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    // Only the entry itself is there: no temporary file left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()),
                            std::filesystem::directory_iterator()),
              1);

    // Removal needs no executable path, and repeating it is still a success; only the message
    // tells whether an entry was there.
    EXPECT_EQ(manage_startup(false, std::nullopt), (Result{true, "Removed from startup"}));
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(manage_startup(false, std::nullopt), (Result{true, "Startup not active"}));
    EXPECT_EQ(manage_startup(true, ""), (Result{false, "No executable path provided"}));
    EXPECT_EQ(manage_startup(true, std::nullopt), (Result{false, "No executable path provided"}));
}

TEST(LinuxStartup, FollowsXdgConfigHomeAndReportsWriteFailures) {
    TempDir tmp;
    {
        // Both locations are given, so finding the entry below config shows that XDG_CONFIG_HOME
        // goes before the home folder. The call also has to create the folders, as neither exists
        // yet.
        ScopedHost host({.os_type = "Linux",
                         .home_folder = tmp.path() / "home",
                         .environment = {{"XDG_CONFIG_HOME", tmp.text() + "/config"}}});
        EXPECT_EQ(manage_startup(true, "/opt/v"), (Result{true, "Added to startup"}));
        EXPECT_TRUE(
            std::filesystem::exists(tmp.path() / "config" / "autostart" / "vostrel.desktop"));
    }
    // A regular file where the configuration folder should be makes creating autostart fail
    // whatever rights the test runs with. The failure must come back as false with a message, not
    // as an exception.
    std::ofstream(tmp.path() / "file") << "not a folder";
    ScopedHost host({.os_type = "Linux",
                     .home_folder = tmp.path() / "home",
                     .environment = {{"XDG_CONFIG_HOME", tmp.text() + "/file"}}});
    const auto [ok, message] = manage_startup(true, "/opt/v");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(message.starts_with("Failed to add to startup: ")) << message;
}

}  // namespace
}  // namespace vostrel::platform
