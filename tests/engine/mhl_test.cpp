// Media hash lists: the hash formats against outside tools, what an ingest writes (checked
// with libxml2 by the schemas' rules, C4 ids and folder hashes recomputed here), and the
// strictness of the engine's reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "copy_job_test_util.h"
#include "engine/copy_job.h"
#include "engine/mhl/hash_formats.h"
#include "engine/mhl/history.h"
#include "mhl_rules.h"
#include "platform/log.h"
#include "tests/support/log_matchers.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
namespace mhl = vostrel::engine::mhl;
using namespace vostrel::test_mhl;
using vostrel::engine::SettingsManager;
using vostrel::test_support::HasLine;
using vostrel::test_support::StartsWith;
using vostrel::test_util::kNs;
using vostrel::test_util::read_file;
using vostrel::test_util::write_file;

constexpr std::int64_t kT = 1709812800LL * kNs;  // 7 March 2024 12:00:00 UTC

std::string xxhsum(const fs::path& file) {
    const auto r = vostrel::test_support::run({"xxhsum", "-H128", file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    return r.stdout_text.substr(0, r.stdout_text.find(' '));
}

TEST(MhlHashFormats, Xxh128IsWhatXxhsumPrintsAndC4IsRecomputedAlike) {
    vostrel::test_util::TempDir tmp;
    // XXH3 takes different paths by length: 240 bytes is the last length before its code for long
    // input, and 3 MiB goes well into that. The empty input and one byte cover the other end.
    const std::vector<std::string> inputs = {"", "a", std::string(240, 'x'),
                                             vostrel::test_util::random_bytes(3 << 20, 7)};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        const fs::path f = tmp / ("in" + std::to_string(i));
        write_file(f, inputs[i]);
        EXPECT_EQ(mhl::xxh128_hex(inputs[i]), xxhsum(f));
        const std::string c4 = mhl::c4_id(inputs[i]);
        EXPECT_EQ(c4.size(), 90u);
        EXPECT_EQ(c4, c4_of(inputs[i]));
    }
}

// A card with two files and a destination path, both in a temporary folder of their own for each
// test. A test calls ingest, which may run several times on the same pair, and then reads the
// destination's history from disk through chain and generation.
class MhlIngest : public ::testing::Test {
  protected:
    // The time zone is fixed because the dated folders the tests expect, such as 2024/3.7.2024,
    // follow from the files' times.
    MhlIngest()
        : tz_("UTC0"),
          settings_(tmp_ / "settings.json", "Linux", tmp_.path()),
          card_(tmp_ / "card"),
          dest_(tmp_ / "dest") {
        settings_.set("generate_report", false);
        write_file(card_ / "DCIM" / "IMG_0001.JPG", vostrel::test_util::random_bytes(70000, 1), kT);
        // A day earlier than the photo, so this file lands in 2024/3.6.2024 and is recorded first,
        // although its name sorts after IMG_0001.JPG.
        write_file(card_ / "DCIM" / "MVI_0002.MOV", vostrel::test_util::random_bytes(1 << 21, 2),
                   kT - 86400 * kNs);
    }
    vostrel::engine::CopyJobReport ingest() {
        return vostrel::engine::copy_files(settings_, card_.string(), "SD", dest_.string(), {});
    }
    std::vector<std::pair<std::string, std::string>> chain() const {
        return chain_entries(read_file(dest_ / "ascmhl" / "ascmhl_chain.xml"));
    }
    std::string generation(std::size_t i) const {
        return read_file(dest_ / "ascmhl" / chain().at(i).first);
    }

    // Comes first because the settings and both paths are built from it, and is destroyed last,
    // after the members that use its folder.
    vostrel::test_util::TempDir tmp_;
    vostrel::test_util::ScopedTimeZone tz_;
    SettingsManager settings_;
    fs::path card_;
    fs::path dest_;
};

// Every rule a history's files must keep, checked apart from the engine's reader.
void expect_history_keeps_the_rules(const fs::path& dest) {
    // Works from the chain down: each entry leads to its generation, and each generation to the
    // files in dest, which must still be as they were copied.
    const std::string chain_text = read_file(dest / "ascmhl" / "ascmhl_chain.xml");
    EXPECT_THAT(chain_rule_breaks(chain_text), ::testing::IsEmpty());
    const auto entries = chain_entries(chain_text);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].first);
        // Numbers must run from 1 without a gap; the fixed "000" fits histories of up to nine
        // generations. "dest" is the name of the folder itself.
        EXPECT_THAT(entries[i].first,
                    ::testing::MatchesRegex("000" + std::to_string(i + 1) + "_dest_.*Z\\.mhl"));
        const std::string xml = read_file(dest / "ascmhl" / entries[i].first);
        EXPECT_THAT(generation_rule_breaks(xml), ::testing::IsEmpty());
        // The id covers the exact bytes of the generation file, so a single changed character
        // would show here.
        EXPECT_EQ(entries[i].second, c4_of(xml));
        std::vector<std::pair<std::string, std::string>> files;
        for (const auto& h : recorded_xxh128(xml)) {
            EXPECT_EQ(h.value, xxhsum(dest / h.path)) << h.path;
            files.emplace_back(h.path, h.value);
        }
        // A verified file gives two equal pairs side by side, because recorded_xxh128 keeps
        // document order; unique removes only neighbours. One pair per file remains.
        files.erase(std::unique(files.begin(), files.end()), files.end());
        const auto expected = folder_hashes(files);
        const auto recorded = recorded_folders(xml);
        // The expected map always holds the root, so a generation without a roothash fails here.
        // Equal counts plus the lookup below also catch a folder left out.
        EXPECT_EQ(recorded.size(), expected.size());
        for (const auto& [path, content, structure] : recorded) {
            EXPECT_EQ(std::make_pair(content, structure), expected.at(path)) << path;
        }
    }
}

TEST_F(MhlIngest, TwoIngestsGiveTwoGenerationsThatKeepTheRules) {
    ASSERT_EQ(ingest().result.files_copied, 2);
    write_file(card_ / "DCIM" / "IMG_0003.JPG", vostrel::test_util::random_bytes(5000, 3),
               kT + 60 * kNs);
    ASSERT_EQ(ingest().result.files_copied, 1);

    ASSERT_EQ(chain().size(), 2u);
    expect_history_keeps_the_rules(dest_);
    const auto first = recorded_xxh128(generation(0));
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[0].path, "2024/3.6.2024/MVI_0002.MOV");
    EXPECT_EQ(first[0].action, "original");
    EXPECT_EQ(first[1].action, "verified");
    EXPECT_EQ(first[2].path, "2024/3.7.2024/IMG_0001.JPG");
    const auto second = recorded_xxh128(generation(1));
    // Only the new file: the second generation does not list again what the first one holds.
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].path, "2024/3.7.2024/IMG_0003.JPG");
    for (std::size_t g = 0; g < 2; ++g) {
        EXPECT_EQ(texts_at(generation(g), "processinfo/process"),
                  std::vector<std::string>{"transfer"});
    }
    EXPECT_EQ(texts_at(generation(0), "hashes/hash/path")[0], "2024/3.6.2024/MVI_0002.MOV");
}

TEST_F(MhlIngest, WhatTheSettingsAndTheJobDecide) {
    struct Case {
        const char* name;
        bool verify;
        bool write;
        std::vector<std::string> actions;  // of the first file
    };
    const std::vector<Case> cases = {
        {"verified copies", true, true, {"original", "verified"}},
        {"verification off", false, true, {"original"}},
        {"hash lists off", true, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case without a history, and without copies the ingest would otherwise skip.
        fs::remove_all(dest_);
        settings_.set("verify_checksum", c.verify);
        settings_.set("write_mhl", c.write);
        ASSERT_EQ(ingest().result.files_copied, 2);
        ASSERT_EQ(fs::exists(dest_ / "ascmhl"), c.write);
        if (!c.write) {
            continue;
        }
        expect_history_keeps_the_rules(dest_);
        std::vector<std::string> actions;
        for (const auto& h : recorded_xxh128(generation(0))) {
            if (h.path == "2024/3.6.2024/MVI_0002.MOV") {
                actions.push_back(h.action);
            }
        }
        EXPECT_EQ(actions, c.actions);
        ASSERT_EQ(ingest().result.files_copied, 0);
        EXPECT_EQ(chain().size(), 1u) << "an ingest that copies nothing adds no generation";
    }
}

TEST_F(MhlIngest, DamagedHistoryIsLoggedAndTheCopyStands) {
    ASSERT_EQ(ingest().result.files_copied, 2);
    const fs::path gen = dest_ / "ascmhl" / chain().at(0).first;
    std::string xml = read_file(gen);
    // Eight characters replace eight, so the length stays while the C4 id in the chain no longer
    // fits; "flatten!" is no known process either.
    xml.replace(xml.find("transfer"), 8, "flatten!");
    write_file(gen, xml);
    write_file(card_ / "DCIM" / "IMG_0004.JPG", "four", kT);
    vostrel::log::Capture capture;
    const auto job = ingest();
    EXPECT_EQ(job.result.files_copied, 1);
    // The copy is checked on its own, with SHA256, and a hash list that cannot be written takes
    // nothing from it.
    EXPECT_EQ(job.result.verification, "1/1 Files Verified (SHA256)");
    EXPECT_THAT(capture.messages(), HasLine(StartsWith("Failed to write media hash list: ")));
    // The chain still has its one entry: nothing is appended to a damaged history.
    EXPECT_EQ(chain().size(), 1u);
}

TEST_F(MhlIngest, AWriteCutBeforeItsChainEntryIsCompletedByTheNext) {
    ASSERT_EQ(ingest().result.files_copied, 2);
    const fs::path chain_file = dest_ / "ascmhl" / "ascmhl_chain.xml";
    const std::string one = read_file(chain_file);
    write_file(card_ / "DCIM" / "IMG_0003.JPG", "three", kT);
    ASSERT_EQ(ingest().result.files_copied, 1);
    const std::string second = chain().at(1).first;
    // Only the chain goes back; the second generation file stays on disk without an entry.
    write_file(chain_file, one);  // as if the second ingest ended before its chain entry

    // A single generation file outside the chain is no error to the reader: it is named in
    // unfinished and left out of generations.
    const mhl::History h = mhl::read_history(dest_);
    EXPECT_EQ(h.generations.size(), 1u);
    EXPECT_EQ(h.unfinished, second);
    write_file(card_ / "DCIM" / "IMG_0004.JPG", "four", kT);
    ASSERT_EQ(ingest().result.files_copied, 1);
    // The first, the one left over, now entered under its old name, and the new one.
    ASSERT_EQ(chain().size(), 3u);
    EXPECT_EQ(chain().at(1).first, second);
    expect_history_keeps_the_rules(dest_);

    // Two files outside the chain cannot both be such a write.
    write_file(chain_file, one);
    // Now 0002 and 0003 both lack an entry.
    EXPECT_THROW(mhl::read_history(dest_), mhl::HistoryError);
}

TEST(MhlReader, RefusesWhatTheSchemasForbid) {
    mhl::Generation g = mhl::new_generation(mhl::Process::Transfer);
    g.files.push_back({"a/b.jpg",
                       3,
                       "2024-03-07T12:00:00Z",
                       {{mhl::HashFormat::Xxh128, mhl::xxh128_hex("abc"), mhl::Action::Original,
                         g.creation_date}}});
    const std::string good = mhl::generation_xml(g);
    // Both sides must accept the starting text; only then does a refusal below come from the one
    // change made to it.
    ASSERT_THAT(generation_rule_breaks(good), ::testing::IsEmpty());
    EXPECT_EQ(mhl::parse_generation(good).files.at(0).path, "a/b.jpg");
    // Changes the first place where from occurs. If from is missing, the EXPECT reports it and
    // replace throws, so a case never runs on unchanged text.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        const auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"other namespace", replaced("urn:ASC:MHL:v2.0", "urn:ASC:MHL:v1.0")},
        {"other version", replaced("version=\"2.0\"", "version=\"1.1\"")},
        {"no version", replaced(" version=\"2.0\"", "")},
        {"unknown process", replaced("<process>transfer", "<process>copy")},
        {"unknown action", replaced("action=\"original\"", "action=\"copied\"")},
        {"creatorinfo after processinfo",
         replaced("<creatorinfo>",
                  "<processinfo><process>transfer</process></processinfo>"
                  "<creatorinfo>")},
        {"tool before hostname", replaced("<hostname>", "<tool>x</tool><hostname>")},
        {"path leaving the folder", replaced(">a/b.jpg<", ">../b.jpg<")},
        {"absolute path", replaced(">a/b.jpg<", ">/etc/passwd<")},
        {"size not a number", replaced("size=\"3\"", "size=\"three\"")},
        {"not XML", replaced("</hashlist>", "")},
        {"document type",
         replaced("<hashlist", "<!DOCTYPE hashlist [<!ENTITY x \"y\">]><hashlist")},
    };
    for (const auto& [name, xml] : bad) {
        SCOPED_TRACE(name);
        EXPECT_THROW(mhl::parse_generation(xml), mhl::HistoryError);
        // The rule tables cannot see these three: their path pattern is ".+", and check walks
        // elements, not the document type. They are held against the reader alone.
        if (std::string(name) != "path leaving the folder" &&
            std::string(name) != "absolute path" && std::string(name) != "document type") {
            EXPECT_THAT(generation_rule_breaks(xml), ::testing::Not(::testing::IsEmpty()));
        }
    }
}

}  // namespace
