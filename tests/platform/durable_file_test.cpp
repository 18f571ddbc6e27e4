// Durable writes: the new content appears whole under the final name, or the old stays.
#include "platform/durable_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/platform/test_support.h"
#include "tests/support/log_matchers.h"

using vostrel::test_support::HasSubstr;
using vostrel::test_support::StartsWith;
namespace vostrel::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Binary mode keeps "\r\n" as it is on Windows, so contents compare byte for byte. A file that
// cannot be opened reads as an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_text(const fs::path& path, const std::string& text) {
    // The stream is a temporary, closed at the end of the statement, so the content can be read
    // back on the next line.
    std::ofstream(path, std::ios::binary) << text;
}

// The names in a folder, so that a leftover temporary file shows.
std::set<std::string> names_in(const fs::path& folder) {
    // A sorted set makes the comparison independent of the order in which the folder is listed.
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        out.insert(path_to_utf8(entry.path().filename()));
    }
    return out;
}

TEST(DurableFile, ReplacesTheTargetAndLeavesNothingElse) {
    TempDir tmp;
    const fs::path target = tmp.path() / "settings.json";
    write_text(target, "old");
    const std::string big(3 * 1024 * 1024 + 7, 'x');  // more than one write call may take
    // The explicit length 12 keeps the NUL in the middle, where a plain C string would stop, and
    // takes in the literal's closing NUL too. The second round replaces the first round's content,
    // not "old".
    for (const std::string& content : {std::string("new\r\n\0bytes", 12), big}) {
        write_file_replacing(target, content);
        EXPECT_EQ(read_text(target), content);
        EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"settings.json"});
    }
}

TEST(DurableFile, NewFileTakesTheFirstFreeNameAndReplacesNone) {
    TempDir tmp;
    write_text(tmp.path() / "report_0.pdf", "first");
    write_text(tmp.path() / "report_1.pdf", "second");
    // Maps a number to a candidate name. With report_0 and report_1 there, the first free one is
    // report_2.
    const auto name = [](int n) { return fs::path("report_" + std::to_string(n) + ".pdf"); };

    EXPECT_EQ(write_file_new(tmp.path(), ".report.tmp-", "third", name),
              tmp.path() / "report_2.pdf");
    EXPECT_EQ(read_text(tmp.path() / "report_0.pdf"), "first");
    EXPECT_EQ(read_text(tmp.path() / "report_1.pdf"), "second");
    EXPECT_EQ(read_text(tmp.path() / "report_2.pdf"), "third");
    EXPECT_EQ(names_in(tmp.path()),
              (std::set<std::string>{"report_0.pdf", "report_1.pdf", "report_2.pdf"}));
}

// A name taken after the file was written (another writer in between) is not overwritten.
TEST(DurableFile, PublishNewRefusesANameThatAppearedMeanwhile) {
    TempDir tmp;
    const fs::path taken = tmp.path() / "a.pdf";
    {
        // The inner block ends the DurableFile's life before the folder is listed, so anything its
        // destructor leaves behind would show.
        DurableFile file(tmp.path(), ".a.tmp-");
        file.write_and_close("mine");
        // Stands for the other writer: the name is taken after the content is written but before
        // it is published.
        write_text(taken, "theirs");
        // A taken name gives false, not an exception, and keeps the temporary file, so the same
        // content can be published under another name without writing it again.
        EXPECT_FALSE(file.publish_new(taken));
        EXPECT_TRUE(fs::exists(file.temp_path()));
        EXPECT_TRUE(file.publish_new(tmp.path() / "b.pdf"));
    }
    EXPECT_EQ(read_text(taken), "theirs");
    EXPECT_EQ(read_text(tmp.path() / "b.pdf"), "mine");
    EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"a.pdf", "b.pdf"}));
}

TEST(DurableFile, AnUnpublishedFileIsRemoved) {
    TempDir tmp;
    {
        // Closed but not published, so the destructor has to remove the file at the end of the
        // block.
        DurableFile file(tmp.path(), ".x.tmp-");
        file.write_and_close("abandoned");
    }
    EXPECT_TRUE(names_in(tmp.path()).empty());
}

struct FailureCase {
    const char* name;
    // Chooses the function under test: write_file_replacing when true, write_file_new otherwise.
    bool replacing;
    bool missing_folder;  // else the final name is a folder that holds a file
    DurableFileError::Step step;
};

// GoogleTest finds this by overload and prints the case's name in its messages instead of the raw
// bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class DurableFileFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DurableFileFailure, KeepsTheOldFileAndLeavesNoTemporaryFile) {
    const FailureCase& c = GetParam();
    TempDir tmp;
    write_text(tmp.path() / "keep.txt", "old");
    // The missing folder is not created at any point, so the temporary file has nowhere to go and
    // the failure comes at Create.
    const fs::path folder = c.missing_folder ? tmp.path() / "missing" : tmp.path();
    const fs::path target = folder / "target";
    if (!c.missing_folder) {
        // A file cannot be renamed over a folder, so here the temporary file is written and the
        // failure comes at the last step. The file inside shows afterwards that the folder was
        // left alone.
        fs::create_directory(target);
        write_text(target / "inside", "x");
    }
    try {
        if (c.replacing) {
            write_file_replacing(target, "new");
        } else {
            write_file_new(folder, ".t.tmp-", "new", [](int) { return fs::path("target"); });
        }
        // Records the failure and goes on, so the checks of the folder below still run.
        ADD_FAILURE() << "no error";
    } catch (const DurableFileError& e) {
        EXPECT_EQ(e.step(), c.step);
        // The error names what stood in the way: the folder when no temporary file could be made
        // in it, the final name when the rename failed.
        EXPECT_EQ(e.path(), c.missing_folder ? folder : target);
        EXPECT_NE(e.error(), 0);
        EXPECT_THAT(std::string(e.what()), HasSubstr(path_to_utf8(e.path()))) << e.what();
    }
    EXPECT_EQ(read_text(tmp.path() / "keep.txt"), "old");
    // The folder "target" exists in the rename case alone. A leftover temporary file would be an
    // extra name in either set.
    const std::set<std::string> expected = c.missing_folder
                                               ? std::set<std::string>{"keep.txt"}
                                               : std::set<std::string>{"keep.txt", "target"};
    EXPECT_EQ(names_in(tmp.path()), expected);
    if (!c.missing_folder) {
        EXPECT_EQ(names_in(target), std::set<std::string>{"inside"});
    }
}

// The last argument turns each case's name into part of the test's name, so the names have to be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Steps, DurableFileFailure,
                         ::testing::Values(FailureCase{"ReplaceInMissingFolder", true, true,
                                                       DurableFileError::Step::Create},
                                           FailureCase{"NewInMissingFolder", false, true,
                                                       DurableFileError::Step::Create},
                                           FailureCase{"ReplaceOverFolder", true, false,
                                                       DurableFileError::Step::Rename}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vostrel::platform
