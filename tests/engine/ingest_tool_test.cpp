// vostrel-ingest run as a process from a copy placed in its own application folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "copy_job_test_util.h"
#include "engine/settings_manager.h"
#include "platform/file_lock.h"
#include "tests/support/files.h"
#include "tests/support/log_matchers.h"
#include "tests/support/process.h"

using vostrel::test_support::HasSubstr;
using vostrel::test_support::StartsWith;
namespace {

namespace fs = std::filesystem;
using vostrel::test_util::kNs;
using vostrel::test_util::TempDir;
using vostrel::test_util::write_file;

// A default status of -1 lies outside the 0 to 255 a process can exit with, so an unfilled run
// can't pass for a real one.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// The working folder matters as much as the arguments: relative destinations and the logs folder
// are resolved against cwd, while the settings file lies beside exe. The two output streams stay
// apart because results are checked on one and log lines on the other.
ToolRun run_tool(const fs::path& exe, const fs::path& cwd, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = vostrel::test_support::run(argv, {.working_dir = cwd});
    return {r.exit_code, std::move(r.stdout_text), std::move(r.stderr_text)};
}

// One closing newline is dropped first, or the last line would come out empty: "a\nb\n" becomes
// "a\nb" and gives "b". Text without a newline comes back whole, and empty text gives an empty
// string, which ExitStatuses expects for usage errors.
std::string last_line(const std::string& s) {
    std::string t = s;
    if (!t.empty() && t.back() == '\n') {
        t.pop_back();
    }
    const auto nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

// Gives each test a fresh temporary folder with its own copy of the tool and a small card of two
// photos. The tool keeps settings.json in its application folder, so the copy stops one test's
// settings from reaching another.
class IngestTool : public ::testing::Test {
  protected:
    // The date folders expected below are UTC dates; another zone on the host could move a file to
    // a neighbouring day.
    IngestTool() : tz_("UTC0") {
        app_ = tmp_ / "app";
        fs::create_directories(app_);
        exe_ = app_ / "vostrel-ingest";
        fs::copy_file(VOSTREL_INGEST_EXE, exe_);
        card_ = tmp_ / "card";
        fs::create_directories(card_);
        // The contents carry no photo date, so the file time decides the folder. 1709812800 s is
        // 2024-03-07 12:00 UTC, hence 2024/3.7.2024, and 1678190400 s is the same day and hour of
        // 2023. ExitStatuses relies on the two years being different.
        write_file(card_ / "DCIM" / "IMG_0001.JPG", "photo", 1709812800LL * kNs);
        write_file(card_ / "DCIM" / "IMG_0002.JPG", "photo two", 1678190400LL * kNs);
    }
    // Has to run before the tool starts. Tests that go through the files of a destination need it,
    // since reports and hash lists would add files that are not on the card.
    void configure() {
        vostrel::engine::SettingsManager s(app_ / "settings.json", "Linux", tmp_.path());
        s.set("generate_report", false);
        s.set("write_mhl", false);  // media hash lists have their own suite
    }

    TempDir tmp_;
    vostrel::test_util::ScopedTimeZone tz_;
    fs::path app_, exe_, card_;
};

TEST_F(IngestTool, CopiesAndReportsOnTheLastLine) {
    const fs::path dest = tmp_ / "dest";
    ToolRun r = run_tool(exe_, tmp_.path(), {card_.string(), "SD_CARD01", dest.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "2\t2/2 Files Verified (SHA256)\n");
    EXPECT_NE(r.err.find("[INFO] Target Drive Found: SD_CARD01 (" + card_.string() + ") -> " +
                         dest.string()),
              std::string::npos);
    EXPECT_TRUE(fs::exists(dest / "2024" / "3.7.2024" / "IMG_0001.JPG"));
    EXPECT_TRUE(fs::exists(app_ / "settings.json"));         // created with defaults
    EXPECT_TRUE(fs::exists(tmp_ / "logs" / "vostrel.log"));  // under the working folder

    // The same card again: both photos are already stored, so nothing is copied, the verified
    // count covers this run alone, and the status is still 0.
    r = run_tool(exe_, tmp_.path(), {card_.string(), "SD_CARD01", dest.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(last_line(r.out), "0\t0/0 Files Verified (SHA256)");
}

// A file that can't be opened reads as empty text, so a caller may poll an output file before the
// tool has created it.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A damaged settings file is told in the log (and on standard error), and the job runs on
// the defaults.
TEST_F(IngestTool, DamagedSettingsFileIsLogged) {
    { std::ofstream(app_ / "settings.json") << "{not json"; }
    const fs::path dest = tmp_ / "dest";
    const ToolRun r = run_tool(exe_, tmp_.path(), {card_.string(), "SD_CARD01", dest.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[ERROR] Failed to load settings: "), std::string::npos) << r.err;
    // The message must reach the file as well, so the log has to be available to the tool by the
    // time it reports the settings error.
    EXPECT_NE(read_text(tmp_ / "logs" / "vostrel.log").find("Failed to load settings: "),
              std::string::npos);
}

// Ctrl-C or SIGTERM in the middle of a job: the tool stops after the file in hand, leaves no
// temporary file behind, and every file under a final name is whole.
TEST_F(IngestTool, InterruptStopsAfterTheFileInHandAndCleansUp) {
    configure();
    // The files share one random block of 1 MiB, and the index in front makes their contents
    // differ, so a copy under the wrong name fails the comparison. Their number and size keep the
    // job busy long enough for the signal to arrive midway. Times step back one second a file, at
    // most 149 s before noon, so the day stays the same.
    const std::string block = vostrel::test_util::random_bytes(1 << 20, 3);
    for (int i = 0; i < 150; ++i) {
        write_file(card_ / "DCIM" / ("IMG_" + std::to_string(1000 + i) + ".JPG"),
                   std::to_string(i) + block, 1709812800LL * kNs - i * kNs);
    }
    const fs::path dest = tmp_ / "dest";
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        // Without this the SIGTERM round would find files from the SIGINT round already stored and
        // skip them.
        fs::remove_all(dest);
        int err[2];
        ASSERT_EQ(::pipe(err), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(err[1], 2);
            ::close(err[0]);
            // Only standard error is examined here, so standard output is discarded.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            // A failed chdir or exec ends the child with 127, which can't be mistaken for the
            // expected 130. _exit skips the exit handlers and stream buffers inherited from the
            // test process.
            if (::chdir(tmp_.path().c_str()) != 0) {
                ::_exit(127);
            }
            // execv takes pointers to writable characters, so the arguments live in local strings
            // that stay in place until the call.
            std::string a0 = exe_.string(), a1 = card_.string(), a2 = "SD_CARD01",
                        a3 = dest.string();
            char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
            ::execv(exe_.c_str(), argv);
            ::_exit(127);
        }
        ::close(err[1]);
        std::string text;
        char buf[4096];
        ssize_t n;
        bool sent = false;
        // Reading ends when no write end of the pipe is open any more, which is why the parent
        // closed its own above. The loop goes on after the signal, so the tool never blocks on a
        // full pipe while it stops.
        while ((n = ::read(err[0], buf, sizeof buf)) > 0) {
            text.append(buf, static_cast<std::size_t>(n));
            // The first copied file shows that the job is under way. Searching the collected text,
            // not just the latest piece, finds the marker even when two reads split it; sent keeps
            // it to a single signal.
            if (!sent && text.find("Copied: ") != std::string::npos) {
                ::kill(pid, sig);
                sent = true;
            }
        }
        ::close(err[0]);
        int st = 0;
        ::waitpid(pid, &st, 0);
        // Without the signal the checks below would mean nothing. The child has already been
        // reaped, so leaving here is harmless.
        ASSERT_TRUE(sent);
        ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
        // 130 is 128 + 2, the shell's number for SIGINT, and it is expected for SIGTERM too, not
        // 128 + 15 = 143.
        EXPECT_EQ(WEXITSTATUS(st), 130) << text;
        EXPECT_NE(text.find("[WARNING] Stopped: "), std::string::npos);
        std::size_t copies = 0;
        for (const auto& e : fs::recursive_directory_iterator(dest)) {
            if (!e.is_regular_file()) {
                continue;
            }
            const std::string name = e.path().filename().string();
            EXPECT_EQ(name.find(".vostrel-partial-"), std::string::npos) << name;
            // The originals lie directly in DCIM, so the bare file name is enough to find the one
            // to compare with.
            EXPECT_EQ(vostrel::test_util::read_file(e.path()),
                      vostrel::test_util::read_file(card_ / "DCIM" / name))
                << name;
            ++copies;
        }
        // The card holds 152 files, the fixture's two included, so fewer than 150 copies means the
        // job stopped early.
        EXPECT_LT(copies, 150u);
    }
}

// Starts the tool with its output and errors into files; returns the process id.
pid_t start_tool(const fs::path& exe, const fs::path& cwd, const std::vector<std::string>& args,
                 const fs::path& out, const fs::path& err) {
    // Returns without waiting, so the caller has to reap the child with waitpid.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The output files are opened before chdir, so relative paths for them would refer to the
        // caller's folder, not to cwd.
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(cwd.c_str()) != 0) {
            ::_exit(127);
        }
        // The strings are complete before any pointer is taken; growing the vector afterwards
        // could move them and leave the pointers dangling.
        std::vector<std::string> argv_text = {exe.string()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    // A failed fork comes back as -1, which the caller checks for.
    return pid;
}

// Two tools started into one destination while a third writer holds it: both wait with their
// line, then one at a time they ingest; every file is stored once, none under a renamed form.
TEST_F(IngestTool, TwoToolsIntoOneDestinationStoreEachFileOnce) {
    // Written before either tool starts, so both read one finished settings file.
    configure();
    constexpr int kFiles = 40;
    for (int i = 0; i < kFiles; ++i) {
        write_file(card_ / "DCIM" / "100" / ("DSC_" + std::to_string(5000 + i) + ".JPG"),
                   "photo number " + std::to_string(i), 1709812800LL * kNs - i * kNs);
    }
    const int total = kFiles + 2;  // with the fixture's two
    const fs::path dest = tmp_ / "dest";
    fs::create_directories(dest);
    // The lock lies beside the destination and is named after its resolved path: .../dest gives
    // .../.dest.vostrel-lock. It must be the very file the tools lock, or neither of them would
    // wait.
    const fs::path real = fs::weakly_canonical(dest);
    vostrel::platform::FileLock other(real.parent_path() /
                                      ("." + real.filename().string() + ".vostrel-lock"));
    ASSERT_TRUE(other.try_lock());

    const std::vector<std::string> args = {card_.string(), "SD_CARD01", dest.string()};
    pid_t pids[2];
    for (int i = 0; i < 2; ++i) {
        pids[i] = start_tool(exe_, tmp_.path(), args, tmp_ / ("out" + std::to_string(i)),
                             tmp_ / ("err" + std::to_string(i)));
        ASSERT_GT(pids[i], 0);
    }
    const std::string waiting =
        "[INFO] Waiting for another Vostrel job writing to " + dest.string() + "...";
    const auto both_wait = [&] {
        return read_text(tmp_ / "err0").find(waiting) != std::string::npos &&
               read_text(tmp_ / "err1").find(waiting) != std::string::npos;
    };
    // At most 6000 waits of 10 ms, about a minute. The check after it is an EXPECT, so even on
    // failure the lock is released and the children are waited for.
    for (int tries = 0; tries < 6000 && !both_wait(); ++tries) {
        ::usleep(10000);
    }
    EXPECT_TRUE(both_wait()) << read_text(tmp_ / "err0") << read_text(tmp_ / "err1");
    other.unlock();

    // Which tool gets the lock first is not fixed, so the results are compared without order: one
    // line with 42 of 42 files, the other with 0/0.
    std::multiset<std::string> results;
    for (int i = 0; i < 2; ++i) {
        int st = 0;
        ASSERT_EQ(::waitpid(pids[i], &st, 0), pids[i]);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0) << read_text(tmp_ / ("err" + std::to_string(i)));
        results.insert(last_line(read_text(tmp_ / ("out" + std::to_string(i)))));
    }
    const std::string all = std::to_string(total);
    EXPECT_EQ(results,
              (std::multiset<std::string>{all + "\t" + all + "/" + all + " Files Verified (SHA256)",
                                          "0\t0/0 Files Verified (SHA256)"}));
    std::set<std::string> names;
    for (const auto& f : vostrel::test_support::files_below(dest)) {
        // Inserting a name a second time fails, which reveals a file stored in two folders. The
        // next check reveals a renamed duplicate, as its name is not on the card.
        EXPECT_TRUE(names.insert(f.filename().string()).second) << "stored twice: " << f;
        EXPECT_TRUE(fs::exists(card_ / "DCIM" / f.filename()) ||
                    fs::exists(card_ / "DCIM" / "100" / f.filename()))
            << "not a card file's name: " << f;
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(total));
}

// A destination relative to the working folder, made by the job, one or two levels deep.
TEST_F(IngestTool, RelativeDestinationIsMadeUnderTheWorkingFolder) {
    configure();
    // The second destination is a new folder, so both photos are copied again instead of being
    // skipped.
    for (const char* dest : {"dest", "backups/cards"}) {
        SCOPED_TRACE(dest);
        const ToolRun r = run_tool(exe_, tmp_.path(), {card_.string(), "SD_CARD01", dest});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(last_line(r.out), "2\t2/2 Files Verified (SHA256)");
        EXPECT_TRUE(fs::exists(tmp_ / dest / "2024" / "3.7.2024" / "IMG_0001.JPG"));
    }
}

// Several destinations: a line for each, then the card's line; one that cannot be written
// fails alone.
TEST_F(IngestTool, SeveralDestinationsPrintALineEachAndTheCardsLast) {
    configure();
    // No folder can be made under a path that is a regular file, so this destination has to fail.
    write_file(tmp_ / "blocked", "a file where a folder should be", 0);
    const ToolRun ok = run_tool(exe_, tmp_.path(), {card_.string(), "SD_CARD01", "d1", "d2"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    // The card's line adds up the destinations: 2 + 2 = 4. In the run below it is 2 + 0 = 2, and
    // one failed destination is enough for status 1.
    EXPECT_EQ(ok.out,
              "2\t2/2 Files Verified (SHA256)\n2\t2/2 Files Verified (SHA256)\n4\tPASSED\n");
    EXPECT_TRUE(fs::exists(tmp_ / "d2" / "2024" / "3.7.2024" / "IMG_0001.JPG"));
    const ToolRun part =
        run_tool(exe_, tmp_.path(), {card_.string(), "SD_CARD01", "d3", "blocked"});
    EXPECT_EQ(part.status, 1) << part.err;
    EXPECT_EQ(part.out, "2\t2/2 Files Verified (SHA256)\n0\tFailed\n2\tFAILED\n");
}

// Status 1 stands for a job with failed files, 2 for a source that doesn't exist and 64 for wrong
// usage, the EX_USAGE of sysexits.h.
TEST_F(IngestTool, ExitStatuses) {
    configure();
    const fs::path dest = tmp_ / "dest";
    // Blocks just the photo of 2023. The one of 2024 is still stored, so the first case ends with
    // one copy and one failure.
    write_file(dest / "2023", "a file where the year folder should be", 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string last;
    };
    const Case cases[] = {
        {{card_.string(), "SD_CARD01", dest.string()}, 1, "1\tFAILED (1 files failed)"},
        {{(tmp_ / "nowhere").string(), "SD_CARD01", dest.string()}, 2, "0\tFailed"},
        {{card_.string(), "SD_CARD01"}, 64, ""},
        {{}, 64, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const ToolRun r = run_tool(exe_, tmp_.path(), c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(last_line(r.out), c.last);
        if (c.status == 64) {
            // An exact match: a usage error is reported before any log line appears on standard
            // error.
            EXPECT_EQ(r.err, "usage: vostrel-ingest SOURCE LABEL DEST [DEST...]\n");
        }
    }
    // Help that was asked for is a result, so it goes to standard output with status 0.
    const ToolRun help = run_tool(exe_, tmp_.path(), {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, StartsWith("usage: vostrel-ingest SOURCE LABEL DEST [DEST...]\n"));
}

}  // namespace
