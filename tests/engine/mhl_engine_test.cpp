// Media hash lists through the engine alone (also built for Windows): known digests, a
// history written and read back, and verify_folder on the changes it must find, with names
// outside ASCII.
#include <gtest/gtest.h>

#include "engine/mhl/hash_formats.h"
#include "engine/mhl/history.h"
#include "engine/mhl/transfer.h"
#include "engine/mhl/verify.h"
#include "platform/platform_utils.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace mhl = vostrel::engine::mhl;
using vostrel::platform::path_from_utf8;
using vostrel::test_support::read_file;
using vostrel::test_support::write_file;

// The empty input is a case of its own: it still has a full-length digest, and its C4 id has the
// same 90 characters as one of real data.
TEST(MhlDigests, KnownValues) {
    EXPECT_EQ(mhl::xxh128_hex(""), "99aa06d3014798d86001c324468d497f");
    EXPECT_EQ(mhl::xxh128_hex("abc"), "06b05ab6733a618578af5f94892f3950");
    EXPECT_EQ(mhl::c4_id(""),
              "c459dsjfscH38cYeXXYogktxf4Cd9ibshE3BHUo6a58hBXmRQdZrAkZzsWcbWtDg5oQstpDuni4Hirj"
              "75GEmTc1sFT");
    // The length is passed apart from the pointer, so the literal's closing zero byte stays out of
    // the digest.
    mhl::Digest md5(mhl::HashFormat::Md5);
    md5.update("abc", 3);
    EXPECT_EQ(md5.text(), "900150983cd24fb0d6963f7d28e17f72");
}

// A backup of two files, one in a folder with a name outside ASCII, recorded as an ingest
// records them.
struct Backup {
    // files is declared after base, yet its initialiser runs before this body, so the loop can
    // already read it.
    Backup() : base(tmp / path_from_utf8("Backup Ä")) {
        for (const auto& [name, bytes] : files) {
            write_file(base / path_from_utf8(name), bytes);
            const fs::path p = base / path_from_utf8(name);
            // The time is read back after the write, so it is the one the file system keeps. The
            // hash comes from the bytes in memory, not from the file.
            published.push_back({p, bytes.size(), vostrel::platform::file_status(p).modified,
                                 mhl::xxh128_hex(bytes), true});
        }
        mhl::record_transfer(base, published);
    }
    // Declared before base, which is built from it; swapping the two would use tmp before it
    // exists.
    vostrel::test_support::TempDir tmp;
    fs::path base;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"2024/3.7.2024/IMG_0001.JPG", "first photo"}, {"2024/Größe/ß.jpg", "second photo"}};
    std::vector<mhl::PublishedFile> published;
};

TEST(MhlHistory, WrittenAndReadBack) {
    Backup b;
    const mhl::History h = mhl::read_history(b.base);
    ASSERT_EQ(h.generations.size(), 1u);
    const mhl::Generation& g = h.generations[0];
    EXPECT_EQ(g.process, mhl::Process::Transfer);
    ASSERT_EQ(g.files.size(), 2u);
    EXPECT_EQ(g.files[1].path, "2024/Größe/ß.jpg");
    EXPECT_EQ(g.files[1].size, 12u);
    ASSERT_EQ(g.files[1].hashes.size(), 2u);
    EXPECT_EQ(g.files[1].hashes[0].action, mhl::Action::Original);
    EXPECT_EQ(g.files[1].hashes[1].action, mhl::Action::Verified);
    EXPECT_EQ(g.files[1].hashes[1].value, mhl::xxh128_hex("second photo"));
    // file_names and c4_ids run in parallel. The id covers the file's bytes exactly as they lie on
    // disk, so it is recomputed from them here.
    EXPECT_EQ(h.c4_ids[0],
              mhl::c4_id(read_file(b.base / "ascmhl" / path_from_utf8(h.file_names[0]))));
    EXPECT_TRUE(h.file_names[0].starts_with("0001_Backup Ä_"));
}

TEST(MhlVerify, FindsEachChange) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        int exit_code;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"untouched", [](const fs::path&) {}, mhl::kVerifyOk, {}},
        {"modified",
         [](const fs::path& d) {
             // Still 12 bytes, as "second photo" was, so a check of sizes alone would not see this
             // change.
             write_file(d / path_from_utf8("2024/Größe/ß.jpg"), "second phot0");
         },
         mhl::kVerifyModified,
         {"modified: 2024/Größe/ß.jpg"}},
        {"missing",
         [](const fs::path& d) { fs::remove(d / "2024/3.7.2024/IMG_0001.JPG"); },
         mhl::kVerifyMissing,
         {"missing: 2024/3.7.2024/IMG_0001.JPG"}},
        {"new",
         [](const fs::path& d) { write_file(d / path_from_utf8("2024/nötig.txt"), "x"); },
         mhl::kVerifyNew,
         {"new: 2024/nötig.txt"}},
        {"no history",
         [](const fs::path& d) { fs::remove_all(d / "ascmhl"); },
         mhl::kVerifyHistory,
         {"history: no ascmhl folder"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Backup for each case keeps one case's damage out of the next.
        Backup b;
        c.change(b.base);
        const mhl::VerifyResult r = mhl::verify_folder(b.base);
        EXPECT_EQ(mhl::exit_code(r), c.exit_code);
        // Whole lists are compared, so an extra problem line fails as surely as a missing one.
        EXPECT_EQ(mhl::problem_lines(r), c.lines);
        // Without a history there is no generation to name; the other cases must give one even
        // when they find changes.
        EXPECT_EQ(r.generation.empty(), c.exit_code == mhl::kVerifyHistory);
    }
}

}  // namespace
