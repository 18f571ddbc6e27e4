/*
 * Checks how cards and their backup paths are kept in the settings, and how a list of file
 * extensions is tidied. The Registry cases send rows, as a dialog would hand them over, through
 * save() into the settings and read them back as table rows, dialog rows or the raw JSON file.
 * Cleared Atlas boxes form one list of paths for all cards, apart from the table of labels, so a
 * change to one card can show in another.
 */
#include "engine/drive_registry.h"

#include <gtest/gtest.h>

#include "engine/extension_list.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace vostrel::engine;
using vostrel::engine::SettingsManager;

namespace {

class Registry : public ::testing::Test {
  protected:
    Registry()
        : settings_(
              std::make_unique<SettingsManager>(dir_ / "settings.json", "Linux", dir_.path())) {}

    // What the drive dialog of a card shows: its paths with their Atlas boxes.
    std::vector<DestinationRow> dialog_rows(const std::string& label) {
        auto disabled = disabled_dests(*settings_);
        std::vector<DestinationRow> rows;
        for (const auto& d :
             destinations_of(settings_->get("target_drives", Json::object()), label)) {
            // The box depends on the path alone, not on the card, so two cards sharing a path show
            // the same state.
            bool off = std::find(disabled.begin(), disabled.end(), d) != disabled.end();
            rows.push_back({d, !off});
        }
        return rows;
    }

    // Without old_label a card is added; with it the card of that name is edited or renamed. A
    // refused entry fails the assertion but leaves only this helper, and the test goes on.
    void save(const std::string& name, const std::vector<DestinationRow>& rows,
              const std::optional<std::string>& old_label = std::nullopt) {
        auto entry = collect_drive_entry(name, rows);
        ASSERT_TRUE(entry);
        register_drive(*settings_, *entry, old_label);
    }

    // The reference points into rows_, which the next call fills anew, so use it before calling
    // row() again. An unknown label throws and fails the test.
    const CameraRow& row(const std::string& label) {
        rows_ = camera_rows(*settings_);
        for (const auto& r : rows_) {
            if (r.drive == label) {
                return r;
            }
        }
        throw std::runtime_error("no row " + label);
    }

    std::vector<std::string> labels() {
        std::vector<std::string> out;
        for (const auto& r : camera_rows(*settings_)) {
            out.push_back(r.drive);
        }
        return out;
    }

    // Reads the file on disk, so it shows what was saved rather than what the manager holds in
    // memory.
    Json stored_file() { return Json::parse(vostrel::test_support::read_file(settings_->path())); }

    vostrel::test_support::TempDir dir_;
    // Built from dir_, which therefore has to be declared before it.
    std::unique_ptr<SettingsManager> settings_;
    std::vector<CameraRow> rows_;
};

// A tick when none of the card's paths is disabled, a cross when all are or when there is no path,
// Mixed in between. Foreign entries such as C do not count.
TEST(AtlasMark, FromTheScannedShareOfTheCardsPaths) {
    struct Case {
        std::vector<std::string> dests, disabled;
        std::string mark;
    } cases[] = {
        {{"A", "B"}, {}, "\u2714"},
        {{"A", "B"}, {"C"}, "\u2714"},
        {{"A", "B"}, {"B", "A"}, "\u2716"},
        {{"A", "B"}, {"B"}, "Mixed"},
        {{}, {}, "\u2716"},
        {{"A"}, {"a"}, "\u2714"},  // compared as text
    };
    for (const auto& c : cases) {
        EXPECT_EQ(atlas_mark(c.dests, c.disabled), c.mark) << ::testing::PrintToString(c.dests);
    }
}

// Blank rows vanish whatever their box says, so the cleared blank one does not reach the disabled
// list either.
TEST(CollectDriveEntry, TrimsAndDropsEmptyRows) {
    auto entry = collect_drive_entry(
        "  SD_CARD01\t", {{"  /p/One  ", true}, {"   ", false}, {"", true}, {" /p/Two", false}});
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->label, "SD_CARD01");
    EXPECT_EQ(entry->dests, (std::vector<std::string>{"/p/One", "/p/Two"}));
    EXPECT_EQ(entry->disabled, (std::vector<std::string>{"/p/Two"}));
}

TEST(CollectDriveEntry, RefusesAMissingNameOrPath) {
    EXPECT_FALSE(collect_drive_entry("   ", {{"/p", true}}));
    EXPECT_FALSE(collect_drive_entry("CARD", {{"  ", true}}));
    EXPECT_FALSE(collect_drive_entry("CARD", {}));
}

TEST_F(Registry, MarksForTickedClearedAndMixedCards) {
    save("ALL", {{"/a", true}, {"/b", true}});
    save("NONE", {{"/c", false}, {"/d", false}});
    save("SOME", {{"/e", true}, {"/f", false}});
    EXPECT_EQ(row("ALL").atlas, "\u2714");
    EXPECT_EQ(row("NONE").atlas, "\u2716");
    EXPECT_EQ(row("SOME").atlas, "Mixed");
    EXPECT_EQ(stored_file()["atlas_disabled_dests"], Json({"/c", "/d", "/f"}));
}

TEST_F(Registry, SharedPathFollowsTheLastDialogInBothCards) {
    save("CARD_A", {{"/shared", true}, {"/own", true}});
    save("CARD_B", {{"/shared", true}});

    // Clearing /shared for CARD_B also turns CARD_A to Mixed, as one of its two paths is now off.
    // Ticking it again in CARD_A takes it off the list for both.
    auto b = dialog_rows("CARD_B");
    b[0].scan_for_atlas = false;
    save("CARD_B", b, "CARD_B");
    EXPECT_EQ(row("CARD_A").atlas, "Mixed");
    auto a = dialog_rows("CARD_A");
    EXPECT_FALSE(a[0].scan_for_atlas);
    EXPECT_TRUE(a[1].scan_for_atlas);

    a[0].scan_for_atlas = true;
    save("CARD_A", a, "CARD_A");
    EXPECT_EQ(row("CARD_A").atlas, "\u2714");
    EXPECT_EQ(row("CARD_B").atlas, "\u2714");
    EXPECT_EQ(stored_file()["atlas_disabled_dests"], Json::array());
}

TEST_F(Registry, EmptiedRowIsDroppedAndItsAtlasChoiceKept) {
    save("CARD", {{"/gone", false}, {"/kept", true}});
    auto rows = dialog_rows("CARD");
    // A blanked path is a dropped row, so the save says nothing about /gone and its entry in the
    // disabled list stays.
    rows[0].path = "  ";
    save("CARD", rows, "CARD");
    EXPECT_EQ(stored_file()["target_drives"]["CARD"], Json({"/kept"}));
    EXPECT_EQ(disabled_dests(*settings_), (std::vector<std::string>{"/gone"}));
}

TEST_F(Registry, AddingARegisteredLabelReplacesItsDestinationsInPlace) {
    save("FIRST", {{"/1", true}});
    save("SECOND", {{"/2a", true}, {"/2b", false}});
    save("THIRD", {{"/3", true}});
    // No old label is given, yet SECOND exists: its paths are replaced and its place is kept.
    save("SECOND", {{"/new", true}});
    EXPECT_EQ(labels(), (std::vector<std::string>{"FIRST", "SECOND", "THIRD"}));
    EXPECT_EQ(stored_file()["target_drives"]["SECOND"], Json({"/new"}));
    // /2b is no path of the card any more, but nothing ticked it again
    EXPECT_EQ(disabled_dests(*settings_), (std::vector<std::string>{"/2b"}));
}

TEST_F(Registry, RenamedCardMovesToTheEndAndLeavesItsResultsBehind) {
    save("OLD", {{"/o", true}});
    save("OTHER", {{"/x", true}});
    Json meta = {
        {"OLD", {{"last_synced", "2024-03-07 14:05"}, {"files", 12}, {"verification", "PASSED"}}}};
    settings_->set("drive_metadata", meta);
    EXPECT_EQ(row("OLD").last_synced, "2024-03-07 14:05");
    EXPECT_EQ(row("OLD").files, "12");
    EXPECT_EQ(row("OLD").verification, "PASSED");

    // The new label becomes a new key at the end of the table. The results stay stored under OLD,
    // so the row of NEW shows the defaults.
    save("NEW", dialog_rows("OLD"), "OLD");
    EXPECT_EQ(labels(), (std::vector<std::string>{"OTHER", "NEW"}));
    const auto& r = row("NEW");
    EXPECT_EQ(r.last_synced, "Never");
    EXPECT_EQ(r.files, "0");
    EXPECT_EQ(r.verification, "-");
    EXPECT_EQ(r.status, "Idle");
    EXPECT_EQ(stored_file()["drive_metadata"], meta);
}

TEST_F(Registry, RenamingOntoAnotherCardReplacesThatCard) {
    save("A", {{"/a", true}});
    save("B", {{"/b", true}});
    save("C", {{"/c", true}});
    // A disappears and B keeps its own place with A's path, so three cards become two.
    save("B", dialog_rows("A"), "A");
    EXPECT_EQ(labels(), (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(row("B").folder, "/a");
}

TEST_F(Registry, StoredPathsAreTrimmedAndJoinedInTheTable) {
    save(" CARD ", {{" /one ", true}, {"\t/two", true}});
    EXPECT_EQ(stored_file()["target_drives"], Json({{"CARD", {"/one", "/two"}}}));
    EXPECT_EQ(row("CARD").folder, "/one, /two");
}

TEST_F(Registry, SinglePathAndStrayValuesAreRead) {
    // Only text entries count. MIXED is left with /ok, which is disabled, hence the cross;
    // counting 5 as a path would give Mixed. The doubled /ok is returned once.
    settings_->set("target_drives", {{"ONE", "/single"}, {"MIXED", {"/ok", 5, nullptr}}});
    settings_->set("atlas_disabled_dests", {"/ok", "/ok", 3});
    EXPECT_EQ(row("ONE").folder, "/single");
    EXPECT_EQ(row("MIXED").atlas, "\u2716");
    EXPECT_EQ(disabled_dests(*settings_), (std::vector<std::string>{"/ok"}));

    // Values of the wrong type read as empty, and the next save still registers its card.
    settings_->set("target_drives", "not a table");
    settings_->set("atlas_disabled_dests", "nor a list");
    EXPECT_TRUE(camera_rows(*settings_).empty());
    save("CARD", {{"/p", true}});
    EXPECT_EQ(labels(), (std::vector<std::string>{"CARD"}));
}

TEST_F(Registry, RemovedCardsLeaveResultsAndAtlasChoicesAlone) {
    save("KEEP", {{"/k", true}});
    save("DROP", {{"/d", false}});
    Json meta = {
        {"DROP", {{"last_synced", "2024-03-07 14:05"}, {"files", 3}, {"verification", "PASSED"}}}};
    settings_->set("drive_metadata", meta);

    // Only labels found in the table come back; MISSING is passed over without an error.
    EXPECT_EQ(remove_drives(*settings_, {"DROP", "MISSING"}), (std::vector<std::string>{"DROP"}));
    Json file = stored_file();
    EXPECT_EQ(file["target_drives"], Json({{"KEEP", {"/k"}}}));
    EXPECT_EQ(file["drive_metadata"], meta);
    EXPECT_EQ(file["atlas_disabled_dests"], Json({"/d"}));
    EXPECT_TRUE(remove_drives(*settings_, {"MISSING"}).empty());
}

TEST(ExtensionRules, NormalizesAndRefusesBlanksAndRepeats) {
    struct Case {
        std::string input;
        bool added;
        std::string last;
    } cases[] = {
        {"ORF", true, ".orf"},  {" .JPG ", false, ".png"}, {".jpg", false, ".png"},
        {"   ", false, ".png"}, {"", false, ".png"},       {"\t.Cr3\n", true, ".cr3"},
        {"..x", true, "..x"},
    };
    for (const auto& c : cases) {
        // A fresh list for each input, so a refused one leaves .png last and the size at 2. A dot
        // is added only where none leads, so "..x" stays as it is.
        std::vector<std::string> list = {".jpg", ".png"};
        EXPECT_EQ(add_extension(list, c.input), c.added) << c.input;
        EXPECT_EQ(list.back(), c.last) << c.input;
        EXPECT_EQ(list.size(), c.added ? 3u : 2u) << c.input;
    }
    // Lower case reaches past ASCII: the two UTF-8 bytes of the accented capital become those of
    // the small letter.
    EXPECT_EQ(normalize_extension("\xC3\x89XT"), ".\xC3\xA9xt");  // ÉXT
}

}  // namespace
