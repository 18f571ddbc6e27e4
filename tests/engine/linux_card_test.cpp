// Real cards on a real Linux host: ext4 and exFAT images on loop devices, mounted in a media
// folder of a private mount namespace, ingested, verified and ejected by the built
// vostrel-engine, then inserted again. Needs root (loop devices, mounts); skipped otherwise.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/mhl/history.h"
#include "engine/settings_manager.h"
#include "platform/host_seam.h"
#include "platform/linux_mounts.h"
#include "tests/engine/photo_fixtures.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
namespace test_support = vostrel::test_support;
namespace engine = vostrel::engine;
namespace platform = vostrel::platform;

// Runs a tool; the text of its failure when it does not end with status 0.
std::string run(const std::vector<std::string>& argv) {
    // Success is the empty string, so a caller can compare with "" and see the reason in the
    // failure message. Exceptions become text too, which lets TearDown ignore the result and carry
    // on with its remaining steps.
    try {
        const auto r = platform::run_process(argv);
        if (r.exit_code == 0) {
            return {};
        }
        return argv[0] + " exited with " + std::to_string(r.exit_code) + ": " + r.stderr_text;
    } catch (const std::exception& e) {
        return argv[0] + ": " + e.what();
    }
}

// Searches four fixed system folders instead of PATH, so a tool installed elsewhere counts as
// missing and the test is skipped.
bool on_path(const std::string& program) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        if (fs::exists(fs::path(dir) / program)) {
            return true;
        }
    }
    return false;
}

// Reads the mount table of this process's own namespace afresh on each call. The kernel writes a
// space in a mount point as \040, so the comparison with a plain path depends on the parser
// undoing that.
bool is_mounted(const std::string& mount_point) {
    for (const auto& m :
         platform::linux_mounts::parse_mountinfo(test_support::read_file("/proc/self/mountinfo"))) {
        if (m.mount_point == mount_point) {
            return true;
        }
    }
    return false;
}

struct CardFile {
    std::string path;    // below the card's root
    std::string date;    // EXIF form, also the file's time (UTC)
    std::string folder;  // the date folder it belongs in
    // True writes a JPEG with the date in its EXIF tags; false writes plain payload, for which no
    // EXIF tags are set.
    bool photo;
};

// timegm takes the fields as UTC whatever the host's zone: "2024:03:07 10:15:00" gives 1709806500.
// The engine runs with TZ=UTC0, so both sides agree on the day.
std::time_t utc_time(const std::string& exif_date) {
    std::tm tm{};
    std::istringstream(exif_date) >> std::get_time(&tm, "%Y:%m:%d %H:%M:%S");
    return timegm(&tm);
}

// For files that are not photos the seed sets the length and the letter of the filling, so they
// differ from each other: seed 2 gives 20014 times 'c'.
void write_card_file(const fs::path& root, const CardFile& f, int seed) {
    const fs::path path = root / f.path;
    fs::create_directories(path.parent_path());
    if (f.photo) {
        vostrel::photo_fixtures::make_jpeg(path, {{"Exif.Image.Make", "Test"},
                                                  {"Exif.Photo.DateTimeOriginal", f.date},
                                                  {"Exif.Image.DateTime", f.date}});
    } else {
        // A video file with its date in a QuickTime-like header and some payload.
        std::ofstream out(path, std::ios::binary);
        out << "\0\0\0\x14"
               "ftypqt  "
            << f.date << std::string(20000 + seed * 7, char('a' + seed));
    }
    // The times are set last, because writing the content would move them to the present.
    const std::time_t t = utc_time(f.date);
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The test supplies the label, type and mkfs command; make_card fills in the rest and keeps the
// finished card in cards_.
struct Card {
    std::string label;
    std::string fs_type;  // for mount -t
    // The command without its target: make_card appends the image path.
    std::vector<std::string> mkfs;
    fs::path image{};
    std::string device{};
    fs::path mount_point{};
};

// Carries the cards and the engine through their lives: SetUp builds a private media folder,
// make_card formats and fills a card, start_engine runs the engine on them, and wait_for follows
// its log. The members record what has been attached, mounted or started, so TearDown undoes just
// that, also after a skip or a failure halfway.
class LinuxCards : public ::testing::Test {
  protected:
    void SetUp() override {
        // TearDown runs after a skip as well; at this point root_ is empty and pid_ is -1, so it
        // finds nothing to undo.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "skipped: real cards need root (loop devices and mounts)";
        }
        for (const char* tool : {"losetup", "mkfs.ext4", "mkfs.exfat", "mount.exfat-fuse"}) {
            if (!on_path(tool)) {
                GTEST_SKIP() << "skipped: " << tool << " is not installed (scripts/install-deps)";
            }
        }
        // A mount namespace of this test process alone: nothing it mounts is seen outside.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            // A new namespace isn't enough by itself: where / is a shared mount, mounts made here
            // would still spread to the host. That is why the whole tree is made private before
            // the first mount. Processes started later inherit the namespace, so mount, umount and
            // the engine see the same cards.
            GTEST_SKIP() << "skipped: no private mount namespace: " << std::strerror(errno);
        }
        root_ = fs::temp_directory_path() / ("vostrel-cards-" + std::to_string(::getpid()));
        // Process ids are reused, so a folder left by an earlier run could bear the same name.
        fs::remove_all(root_);
        fs::create_directories(root_ / "app");
        fs::create_directories(root_ / "work");
        // The desktop's media folder, as a mounter makes it, on a tmpfs of this namespace.
        fs::create_directories("/media");
        ASSERT_EQ(::mount("media", "/media", "tmpfs", 0, "mode=755"), 0) << std::strerror(errno);
        // Set as soon as the mount exists, so a failure further on still gets it unmounted.
        media_mounted_ = true;
        media_ = "/media/root";
        fs::create_directories(media_);
        // The engine runs from a folder of its own, where the test places settings.json before the
        // start.
        fs::copy_file(VOSTREL_ENGINE_BINARY, root_ / "app" / "vostrel-engine");
    }

    void TearDown() override {
        // The order matters. The engine goes first so that it no longer uses the cards, then the
        // mounts, then the loop devices under them, then the media folder, and last the images in
        // root_.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (const auto& card : cards_) {
            // In a passing test the engine has ejected cards itself, so not every card is still
            // mounted. The lazy -l also detaches one that is busy.
            if (is_mounted(card.mount_point.string())) {
                run({"umount", "-l", card.mount_point.string()});
            }
            if (!card.device.empty()) {
                run({"losetup", "-d", card.device});
            }
        }
        if (media_mounted_) {
            ::umount2("/media", MNT_DETACH);
        }
        if (!root_.empty()) {
            // With an error code a failed removal is ignored instead of throwing out of TearDown.
            std::error_code ec;
            fs::remove_all(root_, ec);
        }
    }

    // Takes the card by value, completes it and stores a copy in cards_; the caller's argument is
    // not the one later steps use. Its ASSERTs leave only this method, so the test has to check
    // for failures after the calls.
    void make_card(Card card, const std::vector<CardFile>& files) {
        card.image = root_ / (card.label + ".img");
        {
            std::ofstream(card.image).close();
            // Growing an empty file to 64 << 20 = 67108864 bytes gives mkfs a full-size device
            // without writing the content.
            fs::resize_file(card.image, 64 << 20);
        }
        auto mkfs = card.mkfs;
        mkfs.push_back(card.image.string());
        ASSERT_EQ(run(mkfs), "");
        const auto attached =
            platform::run_process({"losetup", "--find", "--show", card.image.string()});
        ASSERT_EQ(attached.exit_code, 0) << attached.stderr_text;
        // losetup prints the device it picked with a newline, such as "/dev/loop3\n"; only the
        // path is kept.
        card.device = attached.stdout_text.substr(0, attached.stdout_text.find('\n'));
        card.mount_point = media_ / card.label;
        // Stored before the mount, so TearDown detaches the loop device even if mounting fails.
        cards_.push_back(card);
        insert(cards_.back());
        int seed = 0;
        for (const auto& f : files) {
            // The running index serves as the seed, which keeps the payloads of one card apart.
            write_card_file(card.mount_point, f, seed++);
        }
        ::sync();
    }

    // Inserting is just mounting, as the loop device stays attached between insertions. Creating
    // the folder does no harm if it exists, so this works for the first insertion and again after
    // an ejection.
    void insert(const Card& card) {
        fs::create_directories(card.mount_point);
        ASSERT_EQ(run({"mount", "-t", card.fs_type, card.device, card.mount_point.string()}), "");
    }

    // The settings and cards must be in place by now. The working folder decides where the log
    // goes, and TZ makes the engine's date folders match those in the CardFile lists.
    void start_engine() {
        pid_ = test_support::start_background(root_ / "app" / "vostrel-engine", root_ / "work",
                                              root_ / "stderr.txt", {{"TZ", "UTC0"}});
        ASSERT_GE(pid_, 0);
    }

    fs::path log_file() const { return root_ / "work" / "logs" / "vostrel.log"; }

    // Counts lines that contain the text, over the whole log since the start; a line with two
    // occurrences counts once.
    std::size_t count_in_log(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& line : test_support::lines_of(test_support::read_file(log_file()))) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    // Waits (bounded, so a broken engine fails instead of hanging) until text was logged n times.
    void wait_for(const std::string& text, std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (count_in_log(text) < n) {
            // This ASSERT leaves wait_for only, and the calling test goes on with its own checks.
            // The log and standard error are printed because the temporary folder is gone
            // afterwards.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "never logged " << n << " x '" << text << "':\n"
                << test_support::read_file(log_file())
                << test_support::read_file(root_ / "stderr.txt");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    fs::path root_, media_;
    std::vector<Card> cards_;
    bool media_mounted_ = false;
    // Positive only while there is an engine to stop; TearDown kills it on that condition.
    pid_t pid_ = -1;
};

// Runs the same two cards through the engine twice. The first insertion must copy, verify, report
// and eject; the second must recognise the files and copy none. Only then is the engine stopped
// and the copies compared with the originals.
TEST_F(LinuxCards, InsertedCardsAreCopiedVerifiedReportedEjectedAndNotCopiedAgain) {
    // Two years and three days on one card, and a clip 30 seconds before New Year, which any zone
    // ahead of UTC would put in a folder of 2024.
    const std::vector<CardFile> nikon = {
        {"DCIM/100NIKON/DSC_0001.JPG", "2024:03:07 10:15:00", "2024/3.7.2024", true},
        {"DCIM/100NIKON/DSC_0002.JPG", "2024:03:08 18:40:12", "2024/3.8.2024", true},
        {"DCIM/100NIKON/DSC_0003.MOV", "2023:12:31 23:59:30", "2023/12.31.2023", false},
    };
    const std::vector<CardFile> cafe = {
        {"DCIM/101CANON/IMG_0101.JPG", "2025:06:01 08:00:00", "2025/6.1.2025", true},
        {"DCIM/101CANON/MVI_0102.MP4", "2025:06:02 12:30:00", "2025/6.2.2025", false},
    };
    // A label with a space (escaped in the mount table) on exFAT, a non-ASCII one on ext4.
    make_card({.label = "NIKON D850",
               .fs_type = "exfat-fuse",
               .mkfs = {"mkfs.exfat", "-L", "NIKON D850"}},
              nikon);
    make_card({.label = "CAF\xc3\x89 CARD",
               .fs_type = "ext4",
               .mkfs = {"mkfs.ext4", "-q", "-F", "-L", "CAF\xc3\x89 CARD"}},
              cafe);
    // Stops here if a card couldn't be made; otherwise the engine would be awaited for cards that
    // never appear.
    ASSERT_FALSE(HasFatalFailure());

    const fs::path backup = root_ / "backup";
    {
        // The block ends the manager's life before the engine opens the same file.
        engine::SettingsManager settings(root_ / "app" / "settings.json", "Linux", root_);
        settings.set("destination_root", backup.string());
        settings.set("report_directory", (root_ / "reports").string());
        // Maps a card's label to its folders below destination_root, so files of "NIKON D850" go
        // to backup/Nikon.
        settings.set("target_drives",
                     engine::Json{{"NIKON D850", {"Nikon"}}, {"CAF\xc3\x89 CARD", {"Canon"}}});
        settings.set("auto_eject", true);
        settings.set("verify_checksum", true);
    }

    start_engine();
    // The ejection line is taken as the end of a card's job: log, copies and report are examined
    // straight after it, one line for each of the two cards.
    wait_for("Successfully ejected drive: ", 2);

    const auto lines = test_support::lines_of(test_support::read_file(log_file()));
    // lines.size() stands for "not found", and the conditions in the loop keep the first match of
    // each text.
    std::size_t monitoring = lines.size(), detected = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (monitoring == lines.size() &&
            lines[i].find("Monitoring for labels: ") != std::string::npos) {
            monitoring = i;
        }
        if (detected == lines.size() && lines[i].find("Drive detected: ") != std::string::npos) {
            detected = i;
        }
    }
    // The first poll after the start finds the cards.
    ASSERT_LT(detected, lines.size());
    EXPECT_EQ(detected, monitoring + 1) << test_support::read_file(log_file());

    // Pointers into cards_ stay good because no card is added from here on; another make_card
    // could move the elements.
    const std::pair<const Card*, const std::vector<CardFile>*> jobs[] = {{&cards_[0], &nikon},
                                                                         {&cards_[1], &cafe}};
    for (const auto& [card, files] : jobs) {
        const std::string dest = card == &cards_[0] ? "Nikon" : "Canon";
        EXPECT_EQ(count_in_log("Drive detected: " + card->mount_point.string() + " [" +
                               card->label + "]"),
                  1U);
        EXPECT_EQ(count_in_log("Successfully ejected drive: " + card->mount_point.string()), 1U);
        // The engine shares this process's mount namespace, so its unmounting shows up here.
        EXPECT_FALSE(is_mounted(card->mount_point.string())) << card->label;
        EXPECT_EQ(count_in_log("Finished processing " + card->label + ". Copied: " +
                               std::to_string(files->size()) + ", Skipped: 0, Failed: 0"),
                  1U)
            << test_support::read_file(log_file());
        for (const auto& f : *files) {
            const std::string name = fs::path(f.path).filename().string();
            EXPECT_EQ(count_in_log("Checksum verified for " + name + ". Match successful."), 1U)
                << name;
            const fs::path copy = backup / dest / f.folder / name;
            EXPECT_TRUE(fs::is_regular_file(copy)) << copy;
        }
        bool report = false;
        for (const auto& entry : fs::directory_iterator(root_ / "reports")) {
            // Only the end of the name is compared, as the part before "_transfer_report_" is not
            // fixed by the test.
            report = report || entry.path().filename().string().ends_with("_transfer_report_" +
                                                                          card->label + ".pdf");
        }
        EXPECT_TRUE(report) << card->label;
    }
    // Taken out and put in again, after the engine has seen them gone.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    for (const auto& card : cards_) {
        insert(card);
    }
    // The count covers the whole log: two ejections from the first round and two from this one.
    wait_for("Successfully ejected drive: ", 4);
    for (const auto& [card, files] : jobs) {
        const std::string dest = card == &cards_[0] ? "Nikon" : "Canon";
        // Files already stored are reported as skipped, 3 for the first card and 2 for the second.
        // The text differs from the first round's line, so exactly one match is expected.
        EXPECT_EQ(count_in_log("Finished processing " + card->label + ". Copied: 0, Skipped: " +
                               std::to_string(files->size()) + ", Failed: 0"),
                  1U)
            << test_support::read_file(log_file());
        EXPECT_FALSE(is_mounted(card->mount_point.string()));
        std::size_t copies = 0;
        for (const auto& entry : fs::recursive_directory_iterator(backup / dest)) {
            // The first part of the path below the destination tells the two kinds apart:
            // 2024/3.7.2024/DSC_0001.JPG begins with "2024" and is counted, while files under the
            // history folder are left out.
            const bool history = *entry.path().lexically_relative(backup / dest).begin() ==
                                 engine::mhl::kHistoryFolder;
            copies += entry.is_regular_file() && !history ? 1 : 0;
        }
        EXPECT_EQ(copies, files->size()) << dest;
        // One hash list generation, of the first insertion: the second copied nothing.
        const auto history = engine::mhl::read_history(backup / dest);
        EXPECT_EQ(history.generations.size(), 1U) << dest;
        EXPECT_EQ(engine::mhl::latest_records(history).size(), files->size()) << dest;
    }

    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The process has been reaped and its id may be given to another, so TearDown must not kill
    // it.
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The copies match the cards byte for byte.
    for (const auto& [card, files] : jobs) {
        const std::string dest = card == &cards_[0] ? "Nikon" : "Canon";
        // The second job ejected the cards, so they are mounted once more to read the originals.
        // The engine is stopped by now and can't take them up as a new insertion.
        insert(*card);
        for (const auto& f : *files) {
            const std::string name = fs::path(f.path).filename().string();
            EXPECT_EQ(test_support::read_file(backup / dest / f.folder / name),
                      test_support::read_file(card->mount_point / f.path))
                << name;
        }
    }
}

}  // namespace
