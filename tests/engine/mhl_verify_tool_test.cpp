// vostrel-verify run as a process on a folder an ingest filled: the untouched folder, then
// one change at a time, each with its line and its exit code, and the generation it adds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "copy_job_test_util.h"
#include "engine/copy_job.h"
#include "mhl_rules.h"
#include "tests/support/log_matchers.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace vostrel::test_mhl;
using vostrel::test_support::HasLine;
using vostrel::test_support::StartsWith;
using vostrel::test_util::kNs;
using vostrel::test_util::read_file;
using vostrel::test_util::write_file;

constexpr std::int64_t kT = 1709812800LL * kNs;  // 7 March 2024 12:00:00 UTC
// The day folders follow from the file times: the photo is stamped kT and the clip 86400 s
// earlier, so in UTC they land in 3.7.2024 and 3.6.2024. A change to kT has to be carried into
// both paths.
const std::string kPhoto = "2024/3.7.2024/IMG_0001.JPG";
const std::string kClip = "2024/3.6.2024/MVI_0002.MOV";

// A folder filled by one ingest of two files.
struct IngestedFolder {
    // Members are initialised in the order they are declared, so tmp_ exists before dest_ is built
    // from it, and the zone is set before copy_files runs. In a zone far from UTC the noon time
    // stamp could fall on another day and the two paths above would not match.
    IngestedFolder() : tz_("UTC0"), dest_(tmp_ / "dest") {
        vostrel::engine::SettingsManager settings(tmp_ / "settings.json", "Linux", tmp_.path());
        settings.set("generate_report", false);
        const fs::path card = tmp_ / "card";
        write_file(card / "DCIM" / "IMG_0001.JPG", vostrel::test_util::random_bytes(70000, 1), kT);
        write_file(card / "DCIM" / "MVI_0002.MOV", vostrel::test_util::random_bytes(3 << 20, 2),
                   kT - 86400 * kNs);
        // The ingest itself leaves the first generation in dest_/ascmhl, and the chain sizes the
        // tests expect count from that one.
        vostrel::engine::copy_files(settings, card.string(), "SD", dest_.string());
    }
    vostrel::platform::ProcessResult verify() const {
        return vostrel::test_support::run({VOSTREL_VERIFY_EXE, dest_.string()});
    }
    std::vector<std::pair<std::string, std::string>> chain() const {
        return chain_entries(read_file(dest_ / "ascmhl" / "ascmhl_chain.xml"));
    }
    // Reads the newest generation, which is the last entry of the chain. back() needs a chain that
    // is not empty, so the tests assert its size before they call this.
    std::string last_generation() const {
        return read_file(dest_ / "ascmhl" / chain().back().first);
    }

    vostrel::test_util::TempDir tmp_;
    vostrel::test_util::ScopedTimeZone tz_;
    fs::path dest_;
};

TEST(VerifyTool, UntouchedFolderVerifiesAndIsRecordedInPlace) {
    IngestedFolder f;
    // Each run writes into the folder that the next one checks. The second run must print the same
    // line again, so the generation added by the first may not count as a new file.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const auto r = f.verify();
        EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
        EXPECT_EQ(r.stdout_text, "2 verified, 0 missing, 0 modified, 0 new\n");
        // The ingest's generation and one for each run: 2 after the first, 3 after the second.
        ASSERT_EQ(f.chain().size(), 1u + run);
        const std::string xml = f.last_generation();
        EXPECT_THAT(generation_rule_breaks(xml), ::testing::IsEmpty());
        EXPECT_EQ(f.chain().back().second, c4_of(xml));
        EXPECT_EQ(texts_at(xml, "processinfo/process"), std::vector<std::string>{"in-place"});
        const auto hashes = recorded_xxh128(xml);
        ASSERT_EQ(hashes.size(), 2u);
        for (const auto& h : hashes) {
            EXPECT_EQ(h.action, "verified");
        }
    }
}

TEST(VerifyTool, EachChangeHasItsLineAndExitCode) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        int exit_code;
        std::string line;
        std::vector<std::string> actions;  // in the generation added; empty: none added
    };
    const std::vector<Case> cases = {
        {"one flipped byte",
         [](const fs::path& d) {
             std::string b = read_file(d / kClip);
             // Flips one bit at offset 1572864, the middle of the 3145728-byte clip. The size
             // stays the same, so only the content gives the change away.
             b[(3 << 20) / 2] ^= 0x01;
             write_file(d / kClip, b);
         },
         3,
         "modified: " + kClip,
         {"failed", "verified"}},
        {"a deleted file",
         [](const fs::path& d) { fs::remove(d / kPhoto); },
         2,
         "missing: " + kPhoto,
         {"verified"}},
        {"an added file",
         [](const fs::path& d) { write_file(d / "2024" / "notes.txt", "new"); },
         1,
         "new: 2024/notes.txt",
         {"verified", "verified"}},
        {"no history",
         [](const fs::path& d) { fs::remove_all(d / "ascmhl"); },
         4,
         "history: no ascmhl folder",
         {}},
        {"a generation changed",
         [](const fs::path& d) {
             for (const auto& e : fs::directory_iterator(d / "ascmhl")) {
                 // The filter leaves out the chain file, which ends in .xml. One added blank keeps
                 // the XML well formed but changes the bytes that the chain's hash was taken from.
                 if (e.path().extension() == ".mhl") {
                     write_file(e.path(), read_file(e.path()) + " ");
                 }
             }
         },
         4,
         "history: generation file changed since it was written: ",
         {}},
        {"the chain lost",
         [](const fs::path& d) { fs::remove(d / "ascmhl" / "ascmhl_chain.xml"); },
         4,
         "history: the history has no chain file ",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own ingest, because the change stays in the folder and a successful
        // run adds a generation.
        IngestedFolder fresh;
        c.change(fresh.dest_);
        const auto r = fresh.verify();
        EXPECT_EQ(r.exit_code, c.exit_code) << r.stdout_text << r.stderr_text;
        EXPECT_THAT(vostrel::test_support::lines_of(r.stdout_text), HasLine(StartsWith(c.line)));
        // When the history cannot be used, the history line is all the program prints. The chain
        // may be gone by then, so the checks below are left out.
        if (c.actions.empty()) {
            EXPECT_EQ(vostrel::test_support::lines_of(r.stdout_text).size(), 1u);
            continue;
        }
        ASSERT_EQ(fresh.chain().size(), 2u);
        const std::string xml = fresh.last_generation();
        EXPECT_THAT(generation_rule_breaks(xml), ::testing::IsEmpty());
        std::vector<std::string> actions;
        // The order is that of the generation: the clip under 3.6.2024 comes before the photo
        // under 3.7.2024, hence "failed" before "verified" for the flipped byte. A missing or a
        // new file has no hash entry here.
        for (const auto& h : recorded_xxh128(xml)) {
            actions.push_back(h.action);
        }
        EXPECT_EQ(actions, c.actions);
    }
}

// What the program says before any folder is read: help, usage and a folder without history.
TEST(VerifyTool, ArgumentsHelpAndUsage) {
    vostrel::test_util::TempDir tmp;
    const std::string usage = "usage: vostrel-verify FOLDER\n";
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out_start;
        std::string err;
    };
    // A second argument is a usage error even when it is --help: the usage text then goes to
    // stderr with exit code 64, while a lone --help prints it to stdout with 0.
    const Case cases[] = {
        {{"--help"}, 0, usage + "\nHashes every file recorded in FOLDER/ascmhl", ""},
        {{"-h"}, 0, usage + "\n", ""},
        {{}, 64, "", usage},
        {{tmp.text(), "--help"}, 64, "", usage},
        {{tmp.text()}, 4, "history: no ascmhl folder\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0]);
        std::vector<std::string> argv{VOSTREL_VERIFY_EXE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = vostrel::test_support::run(argv);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.stderr_text;
        EXPECT_THAT(r.stdout_text, StartsWith(c.out_start));
        // Every text starts with an empty prefix, so the check above proves nothing for these
        // cases and the output is compared whole.
        if (c.out_start.empty()) {
            EXPECT_EQ(r.stdout_text, "");
        }
        EXPECT_EQ(r.stderr_text, c.err);
    }
}

}  // namespace
