// The destination index: the walk that fills it and the flat table behind it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "copy_job_test_util.h"
#include "engine/copy_job.h"
#include "engine/copy_plan.h"
#include "platform/log.h"
#include "platform/platform_utils.h"
#include "tests/support/process.h"

namespace vostrel::engine {
namespace {

namespace fs = std::filesystem;
using vostrel::test_util::kNs;
using vostrel::test_util::TempDir;
using vostrel::test_util::write_file;

// Every file made by file() gets this time, and kT / kNs gives back the 1709812800 that the
// renamed copies below carry in their names.
constexpr std::int64_t kT = 1709812800LL * kNs;  // 7 March 2024, 12:00 UTC

// A path built straight from a narrow string is read in the active code page on Windows, which
// would spoil names such as "Été".
fs::path u8(std::string_view text) {
    return platform::path_from_utf8(text);
}

// One key's expected entries: each a '|'-separated choice of paths below the root, for
// folders whose order among their siblings is the file system's.
struct Expected {
    std::string name;  // as on disk; the key is the job's lower case of it
    std::uintmax_t size;
    std::vector<std::string> paths;
};

struct WalkCase {
    const char* name;
    // The second folder lies beside the root, not in it, and exists only if the case puts
    // something there.
    std::function<void(const fs::path& root, const fs::path& outside)> make;
    std::vector<Expected> keys;  // every key of the index
    // Counts files, not keys: RenamedCopiesUnderBothNames has 3 files under 5 keys.
    std::size_t files;           // the count of the log line
};

class IndexWalkTest : public ::testing::TestWithParam<WalkCase> {};

// Tries the choices from left to right. For "l1/x.jpg|a/l2/x.jpg" the bar is at 8, so the first
// piece is "l1/x.jpg" and the next search starts at 9; there no bar is left, and the rest is the
// last choice.
bool one_of(const std::string& choices, const fs::path& root, const fs::path& path) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t bar = choices.find('|', from);
        // Without a further bar the length is npos - from, which substr() cuts down to the rest of
        // the text.
        if (root / u8(choices.substr(from, bar - from)) == path) {
            return true;
        }
        if (bar == std::string::npos) {
            return false;
        }
        from = bar + 1;
    }
}

TEST_P(IndexWalkTest, IndexesTheTree) {
    const WalkCase& c = GetParam();
    TempDir tmp;
    const fs::path root = tmp / "dest";
    fs::create_directories(root);
    c.make(root, tmp / "outside");
    // Has to be in place before the index is built, or the line with the count is missed.
    log::Capture cap;
    const FileIndex index = index_existing_files(root);
    EXPECT_TRUE(
        cap.contains("Index complete. Found " + std::to_string(c.files) + " existing files."));
    // Names that the job's lower case makes equal share one key, in the order listed.
    std::map<IndexKey, std::vector<std::string>> keys;
    // Merging with the job's own lower() lets a case list "Été_01.JPG" and "été_01.jpg"
    // separately, whether or not they end up under one key.
    for (const Expected& e : c.keys) {
        auto& paths = keys[{detail::lower(e.name), e.size}];
        paths.insert(paths.end(), e.paths.begin(), e.paths.end());
    }
    // Catches keys that the case does not list; the loop below only finds missing or wrong ones.
    EXPECT_EQ(index.size(), keys.size());
    for (const auto& [key, paths] : keys) {
        SCOPED_TRACE(key.first);
        const std::vector<IndexCandidate> found = index.candidates(key);
        // An ASSERT, since the loop below reads paths[i] for every entry found.
        ASSERT_EQ(found.size(), paths.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_TRUE(one_of(paths[i], root, found[i].path())) << found[i].path();
            // The extra parentheses keep the macro from splitting its argument at the comma inside
            // the braces.
            EXPECT_EQ(found[i].modified(), (platform::FileTime{kT / kNs, 0}));
            // The name is that of the file on disk, also when the entry was found under another
            // key, as IMG_0001_1709812800.JPG is under IMG_0001.JPG.
            EXPECT_EQ(found[i].name(), platform::path_to_utf8(found[i].path().filename()));
        }
    }
}

void file(const fs::path& p, std::uintmax_t size = 1) {
    write_file(p, std::string(size, 'x'), kT);
}

const WalkCase kWalkCases[] = {
    {"FilesBeforeSubfolders",
     [](const fs::path& r, const fs::path&) {
         // Made from the deepest folder up, the reverse of the expected order, so the order has to
         // come from the walk and not from the order of creation.
         file(r / "sub" / "deeper" / "a.Jpg");
         file(r / "sub" / "A.JPG");
         file(r / "a.jpg");
     },
     {{"a.jpg", 1, {"a.jpg", "sub/A.JPG", "sub/deeper/a.Jpg"}}},
     3},
    {"NamesOutsideAscii",
     [](const fs::path& r, const fs::path&) {
         file(r / u8("Été") / u8("Été_01.JPG"), 2);
         file(r / u8("Été") / u8("写真") / u8("été_01.jpg"), 2);
         file(r / u8("Été") / u8("写真") / u8("ÅNGSTRÖM.JPG"), 3);
     },
     {{"Été_01.JPG", 2, {"Été/Été_01.JPG"}},
      {"été_01.jpg", 2, {"Été/写真/été_01.jpg"}},
      {"ÅNGSTRÖM.JPG", 3, {"Été/写真/ÅNGSTRÖM.JPG"}}},
     3},
    {"EqualNamesInManyFolders",
     [](const fs::path& r, const fs::path&) {
         fs::path d = r;
         // Each turn goes one folder deeper and leaves two files, 24 in all. Entries of one key
         // must come from the top down, and ".xmp" stays part of the name, so the equal size does
         // not join the two keys.
         for (int i = 0; i < 12; ++i) {
             d /= "d" + std::to_string(i);
             file(d / "IMG_0001.JPG", 3);
             file(d / "IMG_0001.JPG.xmp", 3);
         }
     },
     {{"IMG_0001.JPG",
       3,
       {"d0/IMG_0001.JPG", "d0/d1/IMG_0001.JPG", "d0/d1/d2/IMG_0001.JPG",
        "d0/d1/d2/d3/IMG_0001.JPG", "d0/d1/d2/d3/d4/IMG_0001.JPG", "d0/d1/d2/d3/d4/d5/IMG_0001.JPG",
        "d0/d1/d2/d3/d4/d5/d6/IMG_0001.JPG", "d0/d1/d2/d3/d4/d5/d6/d7/IMG_0001.JPG",
        "d0/d1/d2/d3/d4/d5/d6/d7/d8/IMG_0001.JPG", "d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/IMG_0001.JPG",
        "d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/IMG_0001.JPG",
        "d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/IMG_0001.JPG"}},
      {"IMG_0001.JPG.xmp",
       3,
       {"d0/IMG_0001.JPG.xmp", "d0/d1/IMG_0001.JPG.xmp", "d0/d1/d2/IMG_0001.JPG.xmp",
        "d0/d1/d2/d3/IMG_0001.JPG.xmp", "d0/d1/d2/d3/d4/IMG_0001.JPG.xmp",
        "d0/d1/d2/d3/d4/d5/IMG_0001.JPG.xmp", "d0/d1/d2/d3/d4/d5/d6/IMG_0001.JPG.xmp",
        "d0/d1/d2/d3/d4/d5/d6/d7/IMG_0001.JPG.xmp", "d0/d1/d2/d3/d4/d5/d6/d7/d8/IMG_0001.JPG.xmp",
        "d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/IMG_0001.JPG.xmp",
        "d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/IMG_0001.JPG.xmp",
        "d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/IMG_0001.JPG.xmp"}}},
     24},
    {"RenamedCopiesUnderBothNames",
     [](const fs::path& r, const fs::path&) {
         // The number is the file's own time, kT / kNs, so the file is also filed under
         // IMG_0001.JPG, the name without it.
         file(r / "IMG_0001_1709812800.JPG");
         // Two seconds off the file's time and with a counter behind it, yet still taken for a
         // renamed copy.
         file(r / "IMG_0002_1709812802_2.JPG");
         // 100 seconds off, so the number is just part of the name and there is one key only.
         file(r / "IMG_0003_1709812900.JPG");  // not its own time
     },
     {{"IMG_0001_1709812800.JPG", 1, {"IMG_0001_1709812800.JPG"}},
      {"IMG_0001.JPG", 1, {"IMG_0001_1709812800.JPG"}},
      {"IMG_0002_1709812802_2.JPG", 1, {"IMG_0002_1709812802_2.JPG"}},
      {"IMG_0002.JPG", 1, {"IMG_0002_1709812802_2.JPG"}},
      {"IMG_0003_1709812900.JPG", 1, {"IMG_0003_1709812900.JPG"}}},
     3},
    {"PartialCopiesLeftOut",
     [](const fs::path& r, const fs::path&) {
         // Six characters after the marker make a partial copy. The next file has three and is
         // indexed like any other, which shows that the marker alone is not enough.
         file(r / ".IMG_0009.JPG.vostrel-partial-abc123");
         file(r / ".IMG_0009.JPG.vostrel-partial-abc");
     },
     {{".IMG_0009.JPG.vostrel-partial-abc", 1, {".IMG_0009.JPG.vostrel-partial-abc"}}},
     1},
    {"LinksToFoldersFollowedOnce",
     [](const fs::path& r, const fs::path& out) {
         file(out / "x.jpg");
         // Both links lead to the same folder, which is entered through one of them only. Which
         // one depends on the order of the walk, hence the choice in the expected path.
         fs::create_directory_symlink(out, r / "l1");
         fs::create_directories(r / "a");
         fs::create_directory_symlink(out, r / "a" / "l2");
     },
     {{"x.jpg", 1, {"l1/x.jpg|a/l2/x.jpg"}}},
     1},
    {"LoopsOfLinksRefused",
     [](const fs::path& r, const fs::path&) {
         file(r / "a" / "x.jpg");
         // One link leads back to the root and one to its own folder. Followed blindly, either
         // would list x.jpg again and again under longer paths.
         fs::create_directory_symlink(r, r / "a" / "up");
         fs::create_directory_symlink(r / "a", r / "a" / "self");
     },
     {{"x.jpg", 1, {"a/x.jpg"}}},
     1},
    {"LinksToFilesUnderTheirOwnName",
     [](const fs::path& r, const fs::path& out) {
         file(out / "f.jpg", 4);
         // Name from the link, size and time from the target: the key has size 4, and the test
         // expects kT as for any other file. The dangling link below has no target to take them
         // from and is not counted.
         fs::create_symlink(out / "f.jpg", r / "link.jpg");
         fs::create_symlink(out / "missing.jpg", r / "dangling.jpg");
     },
     {{"link.jpg", 4, {"link.jpg"}}},
     1},
};

// The case name becomes part of the test name, where GoogleTest takes only letters, digits and
// underscores, so no spaces or dashes in it.
INSTANTIATE_TEST_SUITE_P(Cases, IndexWalkTest, ::testing::ValuesIn(kWalkCases),
                         [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
// Folders that cannot be listed are passed over, without a line; the rest is indexed. A folder
// whose path is longer than the host allows cannot be listed by anyone, a locked one by
// anyone but root.
TEST(IndexWalk, UnreadableFoldersPassedOver) {
    TempDir tmp;
    file(tmp / "open" / "a.jpg");
    // The chain is built relative to an open folder, since a single call with the whole path would
    // fail once that is over the limit.
    int fd = ::open((tmp / "open").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const std::string part(200, 'd');
    // Each level adds 201 characters: starting from a path of 50, 22 levels give 4472, beyond the
    // 4096 of Linux. A part of 200 stays below the usual 255 for one name.
    for (std::size_t length = (tmp / "open").native().size(); length < 4300;
         length += part.size() + 1) {
        ASSERT_EQ(::mkdirat(fd, part.c_str(), 0755), 0);
        const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    const int deep = ::openat(fd, "deep.jpg", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(deep, 0);
    // One byte, so that the file would be found under {"deep.jpg", 1} if the walk ever reached it.
    ASSERT_EQ(::write(deep, "x", 1), 1);
    ::close(deep);
    ::close(fd);
    // Permission bits do not stop root from listing a folder, so the locked folder is only tried
    // as another user.
    const bool root = ::geteuid() == 0;
    if (!root) {
        file(tmp / "closed" / "b.jpg");
        fs::permissions(tmp / "closed", fs::perms::none);
    }
    log::Capture cap;
    const FileIndex index = index_existing_files(tmp.path());
    // Unlocked before the first ASSERT that could leave the test, as TempDir has to be able to
    // empty the folder.
    if (!root) {
        fs::permissions(tmp / "closed", fs::perms::owner_all);
    }
    // The overlong chain is taken away by rm, before TempDir cleans up the rest.
    ASSERT_EQ(test_support::run({"rm", "-rf", (tmp / "open" / part).string()}).exit_code, 0);
    EXPECT_TRUE(cap.contains("Index complete. Found 1 existing files."));
    // The line with the count and one other; a warning about a folder passed over would be a
    // third.
    EXPECT_EQ(cap.messages().size(), 2u);
    EXPECT_EQ(index.count({"a.jpg", 1}), 1u);
    EXPECT_EQ(index.count({"deep.jpg", 1}), 0u);
    EXPECT_EQ(index.count({"b.jpg", 1}), 0u);
}
#endif

// The reference: what the index meant as a plain ordered map.
using Reference = std::map<IndexKey, std::vector<IndexEntry>>;

// Returns void because the ASSERT macros leave the function with a plain return. Entries are
// compared by position, so the index must keep the order in which they were added under a key.
void expect_same(const FileIndex& index, const Reference& ref) {
    EXPECT_EQ(index.size(), ref.size());
    std::size_t entries = 0;
    for (const auto& [key, list] : ref) {
        entries += list.size();
        const std::vector<IndexCandidate> found = index.candidates(key);
        ASSERT_EQ(found.size(), list.size()) << key.first << " " << key.second;
        for (std::size_t i = 0; i < list.size(); ++i) {
            ASSERT_EQ(found[i].path(), list[i].path) << key.first;
            ASSERT_EQ(found[i].modified(), list[i].modified) << key.first;
            ASSERT_EQ(found[i].mtime(), list[i].mtime) << key.first;
        }
        // The same name at a size nobody has, and a key the map lacks.
        const IndexKey other{key.first, key.second + 1000003};
        // Sizes come from kSizes, so the shifted ones run from 1000003 to 26000003 and match none
        // of them. The name is known and the size is not, so a lookup by name alone would fail
        // here.
        ASSERT_EQ(index.count(other), ref.count(other));
        ASSERT_EQ(index.candidates(other).empty(), ref.count(other) == 0);
    }
    // Counts entries over all keys, unlike size(), which counts the keys.
    EXPECT_EQ(index.entries(), entries);
}

// Generated entries: names outside ASCII, names equal but for the case of their letters,
// equal names in many folders, few sizes, times before and after 1970.
class Generator {
  public:
    Generator() {
        // Several forms differ only in case, so "IMG_7.JPG" and "img_7.jpg" meet under one key
        // while their paths stay different. With 1500 numbers this gives 12000 names.
        const char* const forms[] = {"IMG_%d.JPG",   "img_%d.jpg",   "Été_%d.JPG", "été_%d.jpg",
                                     "写真_%d.heic", "ÄRGER %d.MOV", "😀_%d.mp4",   "ǅemal_%d.CR3"};
        for (int i = 0; i < 1500; ++i) {
            for (const char* f : forms) {
                char buf[64];
                std::snprintf(buf, sizeof buf, f, i);
                names_.push_back(buf);
            }
        }
        for (int i = 0; i < 300; ++i) {
            folders_.push_back(
                u8("/archive/" + std::to_string(2000 + i % 25) + "/Ünïcode " + std::to_string(i)));
        }
    }
    const std::vector<fs::path>& folders() const { return folders_; }
    const std::string& name() { return names_[pick(names_.size())]; }
    std::size_t folder() { return pick(folders_.size()); }
    std::uint64_t size() { return kSizes[pick(std::size(kSizes))]; }
    platform::FileTime time() {
        // From -1000000000 to 2999999999 seconds, so past both 1970 and the range of a signed
        // 32-bit number. The braces fix the order of the two draws, which function arguments would
        // not.
        return {static_cast<std::int64_t>(pick(4'000'000'000)) - 1'000'000'000,
                static_cast<std::uint32_t>(pick(1'000'000'000))};
    }

  private:
    // Six sizes and at most 12000 lower-case names make no more than 72000 keys, so 200000 entries
    // must share them, nearly three to a key on average.
    static constexpr std::uint64_t kSizes[] = {0, 1, 2, 4096, 131072, 25'000'000};
    std::size_t pick(std::size_t n) {
        // Both bounds are included, hence n - 1; n must not be 0, or the upper bound wraps around.
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }

    // A fixed seed, so a failing run can be repeated with the same library.
    std::mt19937_64 rng_{20240307};
    std::vector<std::string> names_;
    std::vector<fs::path> folders_;
};

// Nanoseconds count forwards also before 1970: -1 s and 500000000 ns give -0.5. A double cannot
// hold today's times to the nanosecond, so expect_same() compares the FileTime as well.
double seconds_of(platform::FileTime t) {
    return static_cast<double>(t.seconds) + static_cast<double>(t.nanoseconds) / 1e9;
}

TEST(FileIndexTable, AnswersEveryLookupAsAnOrderedMap) {
    Generator gen;
    FileIndex index;
    Reference ref;
    std::vector<std::uint32_t> ids;
    for (const fs::path& f : gen.folders()) {
        ids.push_back(index.add_folder(f));
    }
    // Adding a folder again must give its first number, not a second one.
    EXPECT_EQ(index.add_folder(gen.folders()[7]), ids[7]);
    for (int i = 0; i < 200000; ++i) {
        // Each value is drawn in its own statement, as the order in which arguments are evaluated
        // is not fixed and the sequence has to be.
        const std::size_t f = gen.folder();
        const std::string name = gen.name();
        const std::uint64_t size = gen.size();
        const platform::FileTime t = gen.time();
        const fs::path path = gen.folders()[f] / u8(name);
        if (i % 97 == 0) {
            // Filed under another name, as a renamed copy is.
            const std::string other = detail::lower(gen.name());
            // Only the key changes: the path expected in the reference still ends in the real
            // name.
            index.add(ids[f], name, size, t, other);
            ref[{other, size}].push_back({seconds_of(t), path, t});
        } else if (i % 89 == 0) {
            const IndexKey key{detail::lower(name), size};
            // Takes a finished key and a whole path instead of a folder number. Mixed in with
            // add(), so entries made either way must keep one common order under a key.
            index.append(key, {seconds_of(t), path, t});
            ref[key].push_back({seconds_of(t), path, t});
        } else {
            index.add(ids[f], name, size, t);
            ref[{detail::lower(name), size}].push_back({seconds_of(t), path, t});
        }
    }
    expect_same(index, ref);
    EXPECT_THROW((void)index.at({"absent.jpg", 1}), std::out_of_range);

    // A layer of appends over it: the base stays as it was.
    FileIndex layer = FileIndex::layered_on(index);
    // A copy, since ref is needed unchanged for the last comparison.
    Reference layered = ref;
    for (int i = 0; i < 5000; ++i) {
        // Odd turns mostly extend keys the base already has, even ones make keys it lacks.
        const std::string name = i % 2 ? gen.name() : "new_" + std::to_string(i) + ".JPG";
        const IndexKey key{detail::lower(name), gen.size()};
        const platform::FileTime t = gen.time();
        const IndexEntry e{seconds_of(t), u8("/card copies") / u8(name), t};
        layer.append(key, e);
        layered[key].push_back(e);
    }
    // The reference appends at the end, so the base's entries must come first and the layer's
    // after them.
    expect_same(layer, layered);
    expect_same(index, ref);
}

TEST(FileIndexTable, FoldsNamesAsTheJobDoes) {
    // One string serves all names and starts with text in it: fold_name() must replace the
    // contents, also for the empty name, where nothing may remain.
    std::string out = "left over";
    for (const std::string name : {"", "IMG_0001.JPG", "img_0001.jpg", "Été.JPG", "ÅNGSTRÖM",
                                   "写真.HEIC", "MiXeD-Case_09.Cr3"}) {
        fold_name(name, out);
        EXPECT_EQ(out, detail::lower(name)) << name;
    }
}

}  // namespace
}  // namespace vostrel::engine
