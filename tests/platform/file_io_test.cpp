// The host's files and folders: the same behaviour from the POSIX and the Windows source.
#include "platform/file_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/platform/test_support.h"

namespace vostrel::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::names_in;
using testing::read_text;
using testing::write_text;

TEST(FileIo, WritesAtOffsetsAndReadsBack) {
    TempDir tmp;
    fs::path path;
    {
        TempFile temp(tmp.path(), "t-");
        // Arguments are data, length and offset. The second word goes in first, at offset 6, and
        // the next call fills bytes 0 to 5, which shows that the offset decides the place and not
        // the order of the calls.
        temp.file().pwrite("world", 5, 6);
        temp.file().pwrite("hello ", 6, 0);
        // These three have no result to check: they have to return without throwing and leave the
        // content as the reads below expect it.
        temp.file().sync_data();
        temp.file().sync_range(0, 11);
        temp.file().drop_cache(0, 0);
        char buf[16] = {};
        // Asks for 16 bytes at offset 6 of an 11-byte file and gets the 5 that are there; a short
        // count is no error.
        EXPECT_EQ(temp.file().pread(buf, sizeof buf, 6), 5u);
        EXPECT_EQ(std::string(buf, 5), "world");
        EXPECT_EQ(temp.file().pread(buf, sizeof buf, 11), 0u);  // the end
        EXPECT_EQ(temp.file().status().size, 11u);
        // Gives up ownership along with the path. Without it the destructor at the end of the
        // block would remove the file that is read next.
        path = temp.release();
    }
    EXPECT_EQ(read_text(path), "hello world");  // released: kept
    File f = File::open_for_reading(path);
    char buf[32] = {};
    // Unlike pread, read moves a position: 4 bytes, then the other 7 of 11. The buffer starts
    // zeroed and is longer than the content, so it can be compared as a C string afterwards.
    EXPECT_EQ(f.read(buf, 4), 4u);
    EXPECT_EQ(f.read(buf + 4, sizeof buf - 4), 7u);  // fewer only at the end
    EXPECT_EQ(std::string(buf), "hello world");
    f.close();
    f.close();  // a second close is nothing
}

// Whole files and C streams by names outside any narrow code page.
TEST(FileIo, WholeFilesAndCStreamsByWideNames) {
    TempDir tmp;
    const fs::path folder = tmp / path_from_utf8("J\u00FCrgen \u017D\u010F\u00E1r \u65E5\u672C");
    ASSERT_TRUE(make_folder(folder));
    const fs::path file = folder / path_from_utf8("\u65E5\u672C.log");
    std::FILE* out = open_c_stream(file, "ab");
    ASSERT_NE(out, nullptr) << errno;
    std::fputs("line 1\n", out);
    std::fclose(out);
    out = open_c_stream(file, "ab");
    ASSERT_NE(out, nullptr);
    std::fputs("line 2\n", out);
    std::fclose(out);
    EXPECT_EQ(read_whole_file(file, 1024), "line 1\nline 2\n");
    EXPECT_EQ(read_whole_file(file, 14), "line 1\nline 2\n");  // exactly at the limit

    try {
        // One byte under the size: the call throws instead of returning the first 13 bytes.
        read_whole_file(file, 13);
        ADD_FAILURE() << "a file over the limit was read";
    } catch (const FileError& e) {
        EXPECT_EQ(e.step(), FileError::Step::Read);
        EXPECT_EQ(e.error(), EFBIG);
    }
    EXPECT_THROW(read_whole_file(folder, 1024), FileError);  // not a regular file
    EXPECT_THROW(read_whole_file(folder / "missing", 1024), FileError);
    // Cleared first, so that a value other than zero afterwards comes from the failed open. This
    // function reports by a null pointer and errno, not by FileError.
    errno = 0;
    EXPECT_EQ(open_c_stream(folder / "missing" / "x.log", "r"), nullptr);
    EXPECT_NE(errno, 0);
}

// A file mapped into memory by a name outside any narrow code page: its bytes, none for an
// empty file, and the step and errno value of each failure.
TEST(FileIo, MappedFilesByWideNames) {
    TempDir tmp;
    const fs::path folder = tmp / path_from_utf8("\u05EA\u05DE\u05D5\u05E0\u05D4 \u65E5\u672C");
    ASSERT_TRUE(make_folder(folder));
    // The explicit length keeps the NUL bytes inside; 14 also takes in the one that closes the
    // literal.
    const std::string content("II*\0 \xFF\x00 bytes", 14);
    // The empty string is a case of its own because POSIX mmap refuses a length of zero, so an
    // empty file cannot go through the ordinary mapping.
    for (const std::string& bytes : {content, std::string()}) {
        // The size in the name keeps the two rounds in separate files.
        const fs::path file = folder / path_from_utf8("P\u0159\u00EDli\u0161 " +
                                                      std::to_string(bytes.size()) + ".dng");
        write_text(file, bytes);
        const MappedFile mapped(file);
        ASSERT_EQ(mapped.size(), bytes.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.data()), mapped.size()), bytes);
    }
    struct Failure {
        fs::path path;
        int error;  // 0: any (Windows refuses to open a folder as a file with EACCES)
    };
    for (const Failure& f : {Failure{folder, 0}, Failure{folder / "missing.dng", ENOENT}}) {
        try {
            const MappedFile mapped(f.path);
            ADD_FAILURE() << "mapped " << f.path;
        } catch (const FileError& e) {
            // A folder has to fail at the open as well, not later when it is mapped.
            EXPECT_EQ(e.step(), FileError::Step::Open) << f.path;
            EXPECT_TRUE(f.error == 0 ? e.error() != 0 : e.error() == f.error) << e.what();
        }
    }
}

// Times keep their nanoseconds (in steps of 100 on Windows) and dates far from 1970 on either
// side, past the range of a 64-bit count of nanoseconds.
TEST(FileIo, TimesAsSecondsAndNanoseconds) {
    TempDir tmp;
    // Signed 64-bit nanoseconds end near second 9223372036: the second case lies just below, the
    // next two above. In the last one the nanoseconds count forward from a negative second. Every
    // fraction is a multiple of 100, so that it compares equal on Windows too.
    const FileTime cases[] = {
        {1709812800, 123456700},    // 2024
        {9222000000LL, 500},        // 2262, just before a nanosecond count overflows
        {9370000000LL, 999999900},  // 2266
        {10413792000LL, 0},         // 2300
        {-86400, 100},              // 1969-12-31
    };
    for (const FileTime& t : cases) {
        SCOPED_TRACE(t.seconds);
        TempFile temp(tmp.path(), "times-");
        // The write comes before set_times, since writing afterwards would move the modification
        // time again.
        temp.file().write("x", 1);
        temp.file().set_times(t, t);
        const FileStatus by_handle = temp.file().status();
        // Asked by name while the file is still open, so both ways have to agree on the times just
        // set and, by device and inode, on which file it is.
        const FileStatus by_name = file_status(temp.path());
        EXPECT_EQ(by_handle.modified, t);
        EXPECT_EQ(by_name.modified, t);
        EXPECT_EQ(by_name.accessed, t);
        EXPECT_EQ(by_name.type, FileType::Regular);
        EXPECT_EQ(by_name.device, by_handle.device);
        EXPECT_EQ(by_name.inode, by_handle.inode);
    }
}

TEST(FileIo, TempFileNameFormAndRemoval) {
    TempDir tmp;
    fs::path name;
    {
        TempFile temp(tmp.path(), ".IMG_0001.JPG.part-");
        name = temp.path();
        const std::string n = path_to_utf8(name.filename());
        // The prefix plus six characters, here 19 + 6 = 25. This is an ASSERT because the check of
        // the last six below needs a name at least that long.
        ASSERT_EQ(n.size(), std::string(".IMG_0001.JPG.part-").size() + 6) << n;
        EXPECT_EQ(n.rfind(".IMG_0001.JPG.part-", 0), 0u) << n;
        // The parameter is unsigned char because isalnum is undefined for a negative char value.
        EXPECT_TRUE(std::all_of(n.end() - 6, n.end(), [](unsigned char c) {
            return std::isalnum(c) != 0;
        })) << n;
        EXPECT_TRUE(fs::exists(name));
    }
    // Neither released nor published, so the destructor removed it.
    EXPECT_FALSE(fs::exists(name));
    EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST(FileIo, PublishNeverReplacesUnlessAsked) {
    TempDir tmp;
    const fs::path taken = tmp.path() / "taken";
    write_text(taken, "old");
    {
        TempFile temp(tmp.path(), "p-");
        temp.file().write("new", 3);
        // The second argument permits replacing. Without it a taken name gives false and leaves
        // the temporary file usable, so the same object can be published as "free" two lines
        // further on.
        EXPECT_FALSE(temp.publish(taken, false));
        EXPECT_EQ(read_text(taken), "old");
        EXPECT_TRUE(temp.publish(tmp.path() / "free", false));
    }
    EXPECT_EQ(read_text(tmp.path() / "free"), "new");
    {
        TempFile temp(tmp.path(), "p-");
        temp.file().write("newer", 5);
        EXPECT_TRUE(temp.publish(taken, true));
    }
    EXPECT_EQ(read_text(taken), "newer");
    // Neither temporary name is left: a published file has moved to its final name, and the
    // destructor has nothing more to remove.
    EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"free", "taken"}));
}

struct ErrorCase {
    const char* name;
    FileError::Step step;
    int error;
};

// Makes GoogleTest show the case by name instead of as raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class FileIoError : public ::testing::TestWithParam<ErrorCase> {};

// Each failure names its step, the errno value and the path, in the message too.
TEST_P(FileIoError, NamesStepErrorAndPath) {
    const ErrorCase& c = GetParam();
    TempDir tmp;
    const fs::path missing = tmp.path() / "missing" / "file";
    const fs::path file = tmp.path() / "file";
    write_text(file, "x");
    // The path the error should carry. Cases whose function reports some other path set it again
    // before the call.
    fs::path expected = missing;
    try {
        switch (c.step) {
            case FileError::Step::Open:
                File::open_for_reading(missing);
                break;
            case FileError::Step::Create:
                // The error names the folder and the prefix without the six random characters, as
                // no file came into being.
                expected = missing.parent_path() / "t-";
                // An unnamed object is enough, since the constructor is what throws.
                TempFile(missing.parent_path(), "t-");
                break;
            case FileError::Step::Status:
                file_status(missing);
                break;
            case FileError::Step::List:
                expected = missing.parent_path();
                list_folder(expected);
                break;
            case FileError::Step::MakeFolder:
                // The parent is missing as well, and make_folder makes one level only, so this
                // fails instead of creating the whole path.
                make_folder(missing);
                break;
            case FileError::Step::Rename:
                // A failed rename names the target, although it is the source that is missing
                // here.
                expected = file;
                rename_replacing(missing, file);
                break;
            default:
                // FAIL leaves the test at once, so a step added to the list of cases needs a
                // branch here.
                FAIL();
        }
        ADD_FAILURE() << "no error";
    } catch (const FileError& e) {
        EXPECT_EQ(e.step(), c.step);
        EXPECT_EQ(e.error(), c.error);
        EXPECT_EQ(e.path(), expected);
        // The message is the one errno_text makes from the error and the path; for ENOENT, which
        // is 2, it starts with "[Errno 2] ".
        EXPECT_EQ(std::string(e.what()), errno_text(c.error, expected));
        EXPECT_EQ(std::string(e.what()).rfind("[Errno " + std::to_string(c.error) + "] ", 0), 0u);
    }
}

// Each case can expect ENOENT because the folder "missing" is not created, and the rename takes
// its source from there.
INSTANTIATE_TEST_SUITE_P(Steps, FileIoError,
                         ::testing::Values(ErrorCase{"Open", FileError::Step::Open, ENOENT},
                                           ErrorCase{"Create", FileError::Step::Create, ENOENT},
                                           ErrorCase{"Status", FileError::Step::Status, ENOENT},
                                           ErrorCase{"List", FileError::Step::List, ENOENT},
                                           ErrorCase{"MakeFolder", FileError::Step::MakeFolder,
                                                     ENOENT},
                                           ErrorCase{"Rename", FileError::Step::Rename, ENOENT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileIo, FoldersMadeListedAndRemoved) {
    TempDir tmp;
    const fs::path sub = tmp.path() / "sub";
    EXPECT_TRUE(make_folder(sub));
    // An existing folder is told by false and not by an exception, so callers can ask for a folder
    // without checking first.
    EXPECT_FALSE(make_folder(sub));  // there already
    write_text(sub / "a.jpg", "abc");
    EXPECT_TRUE(make_folder(sub / "inner"));
    // `sub` holds a file and a folder here. The refusal is a plain false, and the listing below
    // shows that both are still there.
    EXPECT_FALSE(remove_empty_folder(sub));  // not empty

    std::vector<FolderEntry> entries = list_folder(sub);
    // A folder is listed in no promised order, so the entries are sorted before they are checked
    // by index.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, fs::path("a.jpg"));
    EXPECT_EQ(entries[0].type, FileType::Regular);
    // The status comes with the entry and has to agree with what file_status gives for the same
    // path.
    ASSERT_TRUE(entries[0].status.has_value());
    EXPECT_EQ(entries[0].status->size, 3u);
    EXPECT_EQ(entries[0].status->modified, file_status(sub / "a.jpg").modified);
    EXPECT_EQ(entries[1].name, fs::path("inner"));
    EXPECT_EQ(entries[1].type, FileType::Folder);
    EXPECT_TRUE(list_folder(sub / "inner").empty());

    // The reason for a failure goes out through the pointer, and the call itself returns false
    // instead of throwing.
    int error = 0;
    EXPECT_FALSE(remove_file(sub / "gone", &error));
    EXPECT_EQ(error, ENOENT);
    // From the inside out: `sub` can be removed as an empty folder once both its entries are gone.
    EXPECT_TRUE(remove_file(sub / "a.jpg"));
    EXPECT_TRUE(remove_empty_folder(sub / "inner"));
    EXPECT_TRUE(remove_empty_folder(sub));
    EXPECT_FALSE(path_exists(sub));
    // Has no result to compare; it has to come back without an exception.
    sync_folder(tmp.path());
}

// A link is listed as a link with the status of what it leads to; a dangling one without.
TEST(FileIo, LinksListedWithTheirTargetsStatus) {
    TempDir tmp;
    write_text(tmp.path() / "target.jpg", "12345");
    std::error_code ec;
    // The overload with an error code does not throw, so a system that refuses symbolic links, as
    // Windows may without the privilege, skips the test instead of failing it.
    fs::create_symlink(tmp.path() / "target.jpg", tmp.path() / "link.jpg", ec);
    if (ec) {
        GTEST_SKIP() << "no symbolic links here: " << ec.message();
    }
    fs::create_symlink(tmp.path() / "nothing", tmp.path() / "dangling.jpg", ec);
    for (const FolderEntry& e : list_folder(tmp.path())) {
        if (e.name == "link.jpg") {
            // The entry's type describes the link itself, while its status describes the target: a
            // regular file of 5 bytes.
            EXPECT_EQ(e.type, FileType::Link);
            ASSERT_TRUE(e.status.has_value());
            EXPECT_EQ(e.status->type, FileType::Regular);
            EXPECT_EQ(e.status->size, 5u);
        } else if (e.name == "dangling.jpg") {
            EXPECT_EQ(e.type, FileType::Link);
            // A dangling link does not make the listing fail: the entry stays, its status is
            // empty, and status_error holds the reason.
            EXPECT_FALSE(e.status.has_value());
            EXPECT_EQ(e.status_error, ENOENT);
        }
    }
    // The second argument says whether to follow the link: false describes the link, true the file
    // it leads to.
    EXPECT_EQ(file_status(tmp.path() / "link.jpg", false).type, FileType::Link);
    EXPECT_EQ(file_status(tmp.path() / "link.jpg", true).type, FileType::Regular);
}

}  // namespace
}  // namespace vostrel::platform
