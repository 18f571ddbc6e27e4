/*
 * Checks the settings store through real files in temporary folders: a store is built on a path,
 * read with get and changed with set, and the file is then read back. Construction already loads
 * or creates the file and logs what went wrong, so a log capture has to be in place before the
 * store is built. A set writes the whole store to disk, which is why many tests set an unrelated
 * key first and then look at the file. Damaged, too deeply nested and refused contents must leave
 * usable defaults behind.
 */
#include "engine/settings_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/log.h"
#include "tests/support/files.h"
#include "tests/support/log_matchers.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using vostrel::engine::Json;
using vostrel::engine::SettingsManager;

using vostrel::test_support::HasSubstr;
using vostrel::test_support::StartsWith;
namespace {

using vostrel::test_support::read_file;
using vostrel::test_support::TempDir;
using vostrel::test_support::write_file;

// The exact text of a new settings file: 17 keys in table order, four blanks of indent and no
// newline at the end. The two paths are pasted in without JSON escaping, so they must hold no
// quotes, backslashes or non-ASCII characters.
std::string expected_defaults(const std::string& destination_root, const fs::path& folder) {
    return R"({
    "target_drives": {},
    "destination_root": ")" +
           destination_root + R"(",
    "theme": "dark",
    "run_on_startup": false,
    "verify_checksum": true,
    "auto_eject": true,
    "generate_report": true,
    "report_directory": ")" +
           (folder / "reports").string() + R"(",
    "enable_atlas": true,
    "sound_notifications": true,
    "conflict_policy": "rename",
    "naming_convention": "YYYY/M.D.YYYY",
    "auto_scan_atlas": false,
    "sort_media_types": false,
    "auto_update_check": true,
    "media_extensions": [
        ".jpg",
        ".jpeg",
        ".png",
        ".heic",
        ".tif",
        ".tiff",
        ".mp4",
        ".mov",
        ".m4v",
        ".mts",
        ".m2ts",
        ".mxf",
        ".avi",
        ".mkv",
        ".dng",
        ".nef",
        ".arw",
        ".cr2",
        ".cr3",
        ".raf",
        ".hif",
        ".orf",
        ".rw2",
        ".pef",
        ".srw",
        ".crw",
        ".iiq",
        ".3fr",
        ".xmp",
        ".wav"
    ],
    "drive_metadata": {}
})";
}

}  // namespace

TEST(SettingsManager, CreatesDefaultFileByteForByte) {
    struct Case {
        std::string os;
        std::string file_name;
        std::string destination_root;
    };
    // Only Darwin derives a destination from the home folder given to the constructor; the other
    // two start with an empty one. Darwin also has a file name of its own.
    const std::vector<Case> cases = {
        {"Linux", "settings.json", ""},
        {"Windows", "settings.json", ""},
        {"Darwin", "settings_mac.json", "/Users/ana/Pictures/Vostrel_Backup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.os);
        TempDir dir;
        EXPECT_EQ(SettingsManager::file_name_for(c.os), c.file_name);
        const fs::path file = dir.path() / c.file_name;
        // No set is called: building the store on a path without a file must write the defaults by
        // itself.
        SettingsManager store(file, c.os, "/Users/ana");
        ASSERT_TRUE(fs::exists(file));
        EXPECT_EQ(read_file(file), expected_defaults(c.destination_root, dir.path()));
    }
}

TEST(SettingsManager, RepairsSingleStringDestination) {
    TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    write_file(file, R"({"target_drives": {"CARD_A": "D:/Photos", "CARD_B": ["X", "Y"]}})");
    SettingsManager store(file, "Linux", "/home/u");
    // A destination given as a bare string is wrapped into a list of one as soon as it is loaded,
    // so readers can rely on lists. CARD_B is a list already and stays as it is.
    EXPECT_EQ(store.get("target_drives", Json::object()),
              Json::parse(R"({"CARD_A": ["D:/Photos"], "CARD_B": ["X", "Y"]})"));
    // Setting an unrelated key writes the whole store, and that carries the repaired list into the
    // file.
    store.set("theme", "light");
    const Json saved = Json::parse(read_file(file));
    EXPECT_EQ(saved["target_drives"]["CARD_A"], Json::array({"D:/Photos"}));
}

TEST(SettingsManager, PartialFileKeepsDefaultsAndTableOrder) {
    TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    // One key from the table and three from outside it, in an order that is not alphabetical, so
    // that sorting would be noticed.
    write_file(file,
               R"({"zeta": 1, "theme": "light", "atlas_disabled_dests": ["B"], "alpha": {}})");
    SettingsManager store(file, "Linux", "/home/u");
    EXPECT_EQ(store.get("theme", ""), "light");
    EXPECT_EQ(store.get("verify_checksum", false), true);
    store.set("auto_eject", false);

    const Json saved = Json::parse(read_file(file));
    std::vector<std::string> keys;
    for (auto& [k, v] : saved.items()) {
        keys.push_back(k);
    }
    // 17 keys from the table and the 3 extra ones. This has to be an assertion that stops the
    // test, since the indexing and the iterators below rely on the size.
    ASSERT_EQ(keys.size(), 20u);
    EXPECT_EQ(keys.front(), "target_drives");
    EXPECT_EQ(keys[16], "drive_metadata");
    // Keys outside the table follow in the order they were first loaded.
    EXPECT_EQ((std::vector<std::string>(keys.begin() + 17, keys.end())),
              (std::vector<std::string>{"zeta", "atlas_disabled_dests", "alpha"}));
    EXPECT_EQ(saved["theme"], "light");
    EXPECT_EQ(saved["auto_eject"], false);
    EXPECT_EQ(saved["atlas_disabled_dests"], Json::array({"B"}));
}

TEST(SettingsManager, NestedObjectIsReplacedNotMerged) {
    TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    write_file(file, R"({"drive_metadata": {"CARD": {"files": 3}}})");
    SettingsManager store(file, "Linux", "/home/u");
    EXPECT_EQ(store.get("drive_metadata", Json()), Json::parse(R"({"CARD": {"files": 3}})"));
}

TEST(SettingsManager, MalformedFileGivesDefaultsAndStaysUntouchedUntilSet) {
    // Broken syntax, two texts that are valid JSON but not an object, and an empty file. All four
    // count as damaged, because the store needs an object at the top.
    const std::vector<std::string> bad_files = {"{not json", "[1, 2]", "\"text\"", ""};
    for (const auto& text : bad_files) {
        SCOPED_TRACE(text);
        TempDir dir;
        const fs::path file = dir.path() / "settings.json";
        write_file(file, text);
        vostrel::log::Capture capture;
        SettingsManager store(file, "Linux", "/home/u");

        // The failure, then the user's word on the copy kept before the first write.
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].level, vostrel::log::Level::Error);
        EXPECT_THAT(records[0].message, StartsWith("Failed to load settings: "));
        EXPECT_EQ(records[1].level, vostrel::log::Level::Warning);
        EXPECT_EQ(records[1].message,
                  vostrel::engine::damaged_settings_message(store.damaged_copy_name()));
        EXPECT_EQ(store.get("theme", ""), "dark");
        // Loading must not overwrite the damaged file, so the user can still repair it by hand.
        // Only the set below replaces it with valid JSON.
        EXPECT_EQ(read_file(file), text);

        store.set("theme", "light");
        EXPECT_EQ(Json::parse(read_file(file))["theme"], "light");
    }
}

TEST(SettingsManager, DeepNestingIsADamagedFileNotACrash) {
    // A parser that calls itself for each level could run out of stack at 100000 levels, so the
    // depth has to be refused before such a parse.
    const std::string deep_arrays = std::string(100000, '[') + std::string(100000, ']');
    std::string deep_objects;
    for (int i = 0; i < 100000; ++i) {
        deep_objects += "{\"a\":";
    }
    deep_objects += "1" + std::string(100000, '}');
    // Valid JSON with 301 levels, the object and 300 arrays. Its theme is "light", yet "dark" is
    // expected below: a file that is too deep is dropped whole, not read in part.
    const std::string deep_value =
        "{\"theme\": \"light\", \"x\": " + std::string(300, '[') + std::string(300, ']') + "}";
    // Both too deep and cut short. The expected message is the one about depth, so the depth has
    // to be noticed before the missing brackets are.
    const std::string unclosed = "{\"x\": " + std::string(100000, '[');
    for (const auto& text : {deep_arrays, deep_objects, deep_value, unclosed}) {
        // The texts run to hundreds of thousands of characters, so the trace shows only their
        // start.
        SCOPED_TRACE(text.substr(0, 20));
        TempDir dir;
        const fs::path file = dir.path() / "settings.json";
        write_file(file, text);
        vostrel::log::Capture capture;
        SettingsManager store(file, "Linux", "/home/u");
        EXPECT_EQ(capture.messages(),
                  (std::vector<std::string>{
                      "Failed to load settings: JSON nested deeper than 256 levels",
                      vostrel::engine::damaged_settings_message(store.damaged_copy_name())}));
        EXPECT_EQ(store.get("theme", ""), "dark");
        EXPECT_EQ(read_file(file), text);
    }
}

TEST(SettingsManager, NestingUpToTheBoundLoads) {
    TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    // The document itself is one level; brackets inside strings do not count.
    const std::string nested = std::string(255, '[') + "\"[{\\\"[\"" + std::string(255, ']');
    // The object and 255 arrays make exactly 256 levels, the deepest that loads. The innermost
    // string holds brackets and an escaped quote: a count that took that quote for the end of the
    // string would also count the bracket after it and refuse the file.
    write_file(file, "{\"theme\": \"light\", \"x\": " + nested + "}");
    vostrel::log::Capture capture;
    SettingsManager store(file, "Linux", "/home/u");
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_EQ(store.get("theme", ""), "light");
}

TEST(SettingsManager, NonAsciiIsEscapedAndRoundTrips) {
    TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    const std::string label = "Caf\u00e9 \u65e5\u672c \U0001F4F7";  // é, CJK, a camera emoji
    {
        // The inner block ends this store before the file is read, so the second store below has
        // nothing but the file to go by.
        SettingsManager store(file, "Linux", "/home/u");
        store.set("target_drives", Json{{label, Json::array({"/backup/\u00e9t\u00e9"})}});
    }
    const std::string text = read_file(file);
    // The loop variable is unsigned because plain char may be signed: a byte such as 0xC3 would
    // then be negative and pass the comparison with 0x80.
    for (unsigned char ch : text) {
        ASSERT_LT(ch, 0x80) << "settings file must be pure ASCII";
    }
    // The camera lies above U+FFFF and needs a surrogate pair: 0x1F4F7 - 0x10000 = 0xF4F7, whose
    // upper ten bits 0x3D give d83d and whose lower ten bits 0xF7 give dcf7.
    EXPECT_THAT(text, HasSubstr("Caf\\u00e9 \\u65e5\\u672c \\ud83d\\udcf7")) << text;
    EXPECT_THAT(text, HasSubstr("/backup/\\u00e9t\\u00e9"));

    SettingsManager reloaded(file, "Linux", "/home/u");
    const Json drives = reloaded.get("target_drives", Json::object());
    ASSERT_TRUE(drives.contains(label));
    EXPECT_EQ(drives[label][0], "/backup/\u00e9t\u00e9");
}

TEST(SettingsManager, SaveIntoUnwritableFolderLogsAndKeepsValue) {
    TempDir dir;
    // A regular file where the folder should be: no user, not even root, can write below it.
    write_file(dir.path() / "blocked", "");
    const fs::path file = dir.path() / "blocked" / "settings.json";
    vostrel::log::Capture capture;
    SettingsManager store(file, "Linux", "/home/u");
    store.set("theme", "light");

    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 2u);  // the save at creation and the one in set
    for (const auto& m : messages) {
        EXPECT_THAT(m, StartsWith("Failed to save settings: ")) << m;
    }
    // A failed save throws nothing and does not roll back: the value lives on in memory for this
    // run.
    EXPECT_EQ(store.get("theme", ""), "light");
}

TEST(SettingsManager, SaveReplacesFileAtomically) {
    TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    SettingsManager store(file, "Linux", "/home/u");
    for (int i = 0; i < 5; ++i) {
        store.set("counter", i);
    }
    EXPECT_EQ(Json::parse(read_file(file))["counter"], 4);
    // No temporary file is left beside the settings file.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        names.push_back(e.path().filename().string());
    }
    // If the save goes through a temporary file, that file must be gone or renamed by the time set
    // returns.
    EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

TEST(SettingsManager, GetReturnsCopiesAndAbsentKeysUseFallback) {
    TempDir dir;
    SettingsManager store(dir.path() / "settings.json", "Linux", "/home/u");
    // Without a fallback, get returns an optional, so an absent key can be told from a stored
    // value. With a fallback it returns plain Json.
    EXPECT_FALSE(store.get("atlas_disabled_dests").has_value());
    EXPECT_EQ(store.get("atlas_disabled_dests", Json::array()), Json::array());

    Json drives = store.get("target_drives", Json::object());
    drives["NEW"] = Json::array({"x"});
    EXPECT_EQ(store.get("target_drives", Json()), Json::object());  // not stored back yet
}

TEST(SettingsManager, ConcurrentReadersSeeWholeValues) {
    TempDir dir;
    SettingsManager store(dir.path() / "settings.json", "Linux", "/home/u");
    // The two values differ in key and in list length, so a mixture of them would equal neither.
    const Json a = Json{{"CARD_A", Json::array({"1", "2", "3"})}};
    const Json b = Json{{"CARD_B", Json::array({"4"})}};
    store.set("target_drives", a);

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            Json v = store.get("target_drives", Json());
            // The reader only counts, and the test thread checks the total once the reader has
            // been joined.
            if (v != a && v != b) {
                ++torn;
            }
        }
    });
    for (int i = 0; i < 50; ++i) {
        // Starts with b, since a is stored already, so each of the 50 writes really changes the
        // value.
        store.set("target_drives", i % 2 ? a : b);
    }
    // Has to come before join: the reader loops until it sees this flag.
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

TEST(SettingsManager, IsTruthyTable) {
    struct Case {
        Json value;
        bool on;
    };
    // Zero, null and empty strings or containers are off, everything else is on. The content does
    // not matter: the text "no" and a list holding only 0 are both on.
    const Case cases[] = {
        {Json(true), true},      {Json(false), false},   {Json(nullptr), false},
        {Json(0), false},        {Json(0.0), false},     {Json(1), true},
        {Json(-2.5), true},      {Json(""), false},      {Json("no"), true},
        {Json("yes"), true},     {Json::array(), false}, {Json::array({0}), true},
        {Json::object(), false}, {Json{{"a", 1}}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vostrel::engine::is_truthy(c.value), c.on) << c.value.dump();
    }
}

// A path with a NUL character cannot name anything (the C library reads the part before it):
// the store refuses it, from the file and from set, and the key keeps its value.
TEST(SettingsManager, PathsWithNulRefused) {
    // The length is given because a string built from a plain literal would end at the NUL: nine
    // characters before it, the NUL itself and the d make 11.
    const std::string nul("/media/ba\0d", 11);
    struct Case {
        const char* key;
        Json bad;
    };
    // The NUL is tried wherever a path can stand: as a plain value, inside a list, as a bare
    // destination, in the drive name used as a key, and in a key outside the table of defaults.
    const Case cases[] = {
        {"destination_root", Json(nul)},
        {"report_directory", Json(nul)},
        {"target_drives", Json{{"CARD_A", Json::array({"/ok", nul})}}},
        {"target_drives", Json{{"CARD_A", Json(nul)}}},
        {"target_drives", Json{{std::string("CA\0RD", 5), Json::array({"/ok"})}}},
        {"atlas_disabled_dests", Json::array({nul})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.bad.dump(-1, ' ', true));
        TempDir dir;
        const fs::path file = dir.path() / "settings.json";
        write_file(file, Json{{c.key, c.bad}, {"theme", "light"}}.dump(4, ' ', true));
        vostrel::log::Capture from_file;
        SettingsManager store(file, "Linux", "/home/u");
        // What a store without any file returns for this key: its default, or "absent" for
        // atlas_disabled_dests. The second file lies in the same folder because the default report
        // directory is derived from that folder.
        const Json fresh = SettingsManager(dir.path() / "other.json", "Linux", "/home/u")
                               .get(c.key, Json("absent"));
        EXPECT_EQ(store.get(c.key, Json("absent")), fresh) << "loaded from the file";
        EXPECT_EQ(store.get("theme", Json()), "light") << "the other keys still load";
        EXPECT_THAT(from_file.messages(), vostrel::test_support::HasOneLine(StartsWith(
                                              "Setting " + std::string(c.key) +
                                              " refused: a path in it holds a NUL character: ")));

        // A good value first, so that the refused set below has something to preserve, both in
        // memory and in the file.
        store.set(c.key, Json("/good"));
        const std::string saved = read_file(file);
        vostrel::log::Capture from_set;
        store.set(c.key, c.bad);
        EXPECT_EQ(store.get(c.key, Json()), "/good") << "stored by set";
        EXPECT_EQ(read_file(file), saved);
        EXPECT_THAT(from_set.messages(),
                    vostrel::test_support::HasOneLine(HasSubstr("holds a NUL character")));
    }
    // Elsewhere a NUL is only text.
    TempDir dir;
    SettingsManager store(dir.path() / "settings.json", "Linux", "/home/u");
    store.set("naming_convention", nul);
    EXPECT_EQ(store.get("naming_convention", Json()), nul);
}
