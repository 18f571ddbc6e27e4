// Acceptance checks across the copy job, the transfer report and the ingest tool: the pieces
// working together as the watcher uses them.
#include <gtest/gtest.h>

#include <chrono>
#include <exiv2/exiv2.hpp>
#include <regex>
#include <string>
#include <vector>

#include "copy_job_test_util.h"
#include "engine/copy_job.h"
#include "engine/logging.h"
#include "engine/settings_manager.h"
#include "engine/transfer_report.h"
#include "platform/log.h"
#include "tests/support/log_matchers.h"
#include "tests/support/process.h"

using vostrel::test_support::HasSubstr;
using vostrel::test_support::StartsWith;
namespace vostrel::engine {
namespace {

namespace fs = std::filesystem;
using vostrel::test_util::kNs;
using vostrel::test_util::read_file;
using vostrel::test_util::TempDir;
using vostrel::test_util::write_file;

// In nanoseconds, as the file helpers take it. The fixture adds whole seconds, so its files have
// distinct times that do not depend on the clock.
constexpr std::int64_t kT = 1709812800LL * kNs;  // 7 March 2024 12:00:00 UTC

// Runs a program by its argument vector in a working folder; its standard output goes to
// out_file and its standard error is dropped.
int run_program(const std::vector<std::string>& argv, const fs::path& cwd,
                const fs::path& out_file) {
    const auto result = vostrel::test_support::run(argv, {.working_dir = cwd});
    vostrel::test_support::write_file(out_file, result.stdout_text);
    return result.exit_code;
}

// pdftotext -layout pads with spaces and breaks lines to imitate the page; with each run of white
// space reduced to one blank, a phrase can be searched for however it was laid out.
std::string collapse_blanks(const std::string& s) {
    return std::regex_replace(s, std::regex("\\s+"), " ");
}

// Exiv2 creates an empty JPEG at the path and writes the metadata into it. The file times are set
// last, after the image object is released, because writing would change them again.
void make_jpeg(const fs::path& path, bool with_gps, std::int64_t mtime_ns) {
    fs::create_directories(path.parent_path());
    auto image = Exiv2::ImageFactory::create(Exiv2::ImageType::jpeg, path.string());
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "Test";
    if (with_gps) {
        exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
        // Degrees, minutes and seconds as fractions: 48, 51 and 29.5 make about 48.8582 north; 2,
        // 17 and 40.2 below make 2.2945 east.
        exif["Exif.GPSInfo.GPSLatitude"] = "48/1 51/1 295/10";
        exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
        exif["Exif.GPSInfo.GPSLongitude"] = "2/1 17/1 402/10";
    }
    image->setExifData(exif);
    image->writeMetadata();
    image.reset();
    vostrel::test_util::set_times(path, mtime_ns, mtime_ns);
}

// The constructor builds a card of five files and points the settings at a temporary reports
// folder. A test may change settings_ before run(), and afterwards reads the log from capture_ and
// the output from reports().
class CopyJobWithReport : public ::testing::Test {
  protected:
    CopyJobWithReport()
        : tz_("UTC0"),
          settings_(tmp_ / "settings.json", "Linux", tmp_.path()),
          card_(tmp_ / "card"),
          dest_(tmp_ / "dest"),
          reports_(tmp_ / "reports") {
        settings_.set("report_directory", reports_.string());
        // The extension is appended to the stored list, not set in its place; otherwise the
        // photos, the video and the raw file would no longer be picked up.
        Json extensions = settings_.get("media_extensions", Json::array());
        extensions.push_back(".xmp");
        settings_.set("media_extensions", extensions);
        // Two photos (one with a position), a video, a raw file and a tracked sidecar.
        make_jpeg(card_ / "DCIM" / "IMG_0001.JPG", true, kT);
        make_jpeg(card_ / "DCIM" / "IMG_0002.JPG", false, kT + kNs);
        write_file(card_ / "DCIM" / "MVI_0003.MOV", std::string(4000, 'v'), kT + 2 * kNs);
        write_file(card_ / "DCIM" / "DSC_0004.NEF", std::string(3000, 'r'), kT + 3 * kNs);
        write_file(card_ / "DCIM" / "DSC_0004.XMP", "<x:xmpmeta/>", kT + 4 * kNs);
    }

    CopyJobReport run() {
        // Capturing starts before the job does, so the log holds its first line too.
        capture_ = std::make_unique<log::Capture>();
        return copy_files(settings_, card_.string(), "CARD_R", dest_.string(), {});
    }
    // The folder's entries but the result file beside each report.
    std::vector<fs::path> reports() const {
        std::vector<fs::path> out;
        // A folder that was never created counts as no reports; directory_iterator would throw on
        // it.
        if (fs::exists(reports_)) {
            for (const auto& e : fs::directory_iterator(reports_)) {
                if (e.path().extension() != ".result") {
                    out.push_back(e.path());
                }
            }
        }
        // Checked here so that each test that lists reports also checks for the result file beside
        // each one.
        for (const fs::path& report : out) {
            EXPECT_TRUE(fs::exists(vostrel::engine::report_result_path(report))) << report;
        }
        return out;
    }

    // Members are built in this order, whatever the initializer list says, and tmp_ comes first
    // because the paths and settings after it are made from it. It is also destroyed last, when
    // nothing uses the folder any more.
    TempDir tmp_;
    vostrel::test_util::ScopedTimeZone tz_;
    SettingsManager settings_;
    fs::path card_, dest_, reports_;
    std::unique_ptr<log::Capture> capture_;
};

TEST_F(CopyJobWithReport, JobCountsItsFilesAndWritesThemIntoTheReport) {
    const CopyJobReport r = run();
    // Two photos, a video, a raw file and the sidecar. The sidecar is the one that counts as Other
    // below.
    ASSERT_EQ(r.result.files_copied, 5);
    EXPECT_EQ(r.result.verification, "5/5 Files Verified (SHA256)");
    EXPECT_EQ(r.stats.count(MediaType::Photo), 2);
    EXPECT_EQ(r.stats.count(MediaType::Video), 1);
    EXPECT_EQ(r.stats.count(MediaType::Raw), 1);
    EXPECT_EQ(r.stats.count(MediaType::Other), 1);
    EXPECT_EQ(r.stats.gps_count, 1);
    EXPECT_EQ(r.stats.files_verified, 5);

    const auto files = reports();
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    // The date is matched by its shape alone, so the test passes on any day.
    EXPECT_TRUE(
        std::regex_match(name, std::regex(R"(\d{4}-\d{2}-\d{2}_transfer_report_CARD_R\.pdf)")))
        << name;
    EXPECT_TRUE(capture_->contains("Transfer report saved to: " + files[0].string()));
    // The report comes after the job's summary line.
    const auto messages = capture_->messages();
    // If the summary line were missing, finished would be end() and the comparison below would
    // fail. That the saved line exists has just been checked, so saved cannot be end().
    const auto finished = std::find_if(messages.begin(), messages.end(), [](const auto& m) {
        return m.rfind("Finished processing CARD_R.", 0) == 0;
    });
    const auto saved = std::find_if(messages.begin(), messages.end(), [](const auto& m) {
        return m.rfind("Transfer report saved to: ", 0) == 0;
    });
    EXPECT_LT(finished, saved);

    const fs::path text_file = tmp_ / "report.txt";
    // The "-" sends the text to standard output, which run_program() puts into text_file. The
    // pdftotext program has to be installed for this test.
    ASSERT_EQ(run_program({"pdftotext", "-layout", files[0].string(), "-"}, tmp_.path(), text_file),
              0);
    const std::string text = collapse_blanks(read_file(text_file));
    for (const char* want : {
             "Device: CARD_R",
             "Files Transferred: 5",
             "Files Skipped (Duplicates): 0",
             "Photos: 2 | Videos: 1 | RAW Files: 1 | Other: 1",
             "GPS Presence: 1 files (20%)",
             "Status: 5/5 Files Verified (SHA256)",
             "Errors Encountered: 0",
         }) {
        EXPECT_THAT(text, HasSubstr(want)) << want << "\n" << text;
    }
    EXPECT_THAT(text, HasSubstr("Destination Root: " + dest_.string())) << text;
}

// Switching the report off must also leave its folder uncreated, which is why the folder is looked
// for as well as its contents.
TEST_F(CopyJobWithReport, ReportSwitchedOffWritesNothing) {
    settings_.set("generate_report", false);
    const CopyJobReport r = run();
    EXPECT_EQ(r.result.files_copied, 5);
    EXPECT_TRUE(reports().empty());
    EXPECT_FALSE(fs::exists(reports_));
    for (const auto& m : capture_->messages()) {
        EXPECT_EQ(m.find("transfer report"), std::string::npos) << m;
    }
}

TEST_F(CopyJobWithReport, FailedReportLeavesTheCopyResultStanding) {
    // A plain file sits where a parent folder is needed, so creating the reports folder fails for
    // any user, even one with full rights.
    write_file(tmp_ / "blocked", "a file where the reports folder should be", kT);
    settings_.set("report_directory", (tmp_ / "blocked" / "reports").string());
    const CopyJobReport r = run();
    EXPECT_EQ(r.result.files_copied, 5);
    EXPECT_EQ(r.result.verification, "5/5 Files Verified (SHA256)");
    // The failure must be logged exactly once and as an error, while the copy's own result stays
    // what it is in a normal run.
    int failures = 0;
    for (const auto& rec : capture_->records()) {
        if (rec.message.rfind("Failed to generate transfer report: ", 0) == 0) {
            ++failures;
            EXPECT_EQ(rec.level, log::Level::Error);
        }
    }
    EXPECT_EQ(failures, 1);
    EXPECT_FALSE(capture_->contains("Transfer report saved to: "));
}

TEST_F(CopyJobWithReport, JobThatCannotStartWritesNoReport) {
    // run() always copies from card_, so this test sets up the capture and calls copy_files()
    // itself with a source that does not exist.
    capture_ = std::make_unique<log::Capture>();
    const CopyJobReport r =
        copy_files(settings_, (tmp_ / "gone").string(), "CARD_R", dest_.string(), {});
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.result.verification, "Failed");
    EXPECT_TRUE(reports().empty());
    EXPECT_FALSE(capture_->contains("Transfer report saved to: "));
}

// The ingest tool creates its application folder's settings file exactly as the store would.
TEST(IngestToolSettings, MissingSettingsFileIsCreatedWithTheDefaults) {
    TempDir tmp;
    const fs::path app = tmp / "app";
    fs::create_directories(app);
    const fs::path exe = app / "vostrel-ingest";
    fs::copy_file(VOSTREL_INGEST_EXE, exe);
    write_file(tmp / "card" / "IMG_0001.JPG", "photo", kT);

    const fs::path out = tmp / "out.txt";
    ASSERT_EQ(run_program({exe.string(), (tmp / "card").string(), "CARD", (tmp / "dest").string()},
                          tmp.path(), out),
              0);
    const std::string written = read_file(app / "settings.json");
    // The tool's file is read, then removed, and the store creates its own at the same path. Using
    // one path keeps anything in the defaults that depends on the folder the same in both.
    fs::remove(app / "settings.json");
    { SettingsManager fresh(app / "settings.json", "Linux", tmp.path()); }
    EXPECT_EQ(written, read_file(app / "settings.json"));
    // The default report switch is on: the tool's job wrote its report below the app folder.
    EXPECT_TRUE(fs::exists(app / "reports"));
}

// Log stamps are local time: in a zone 14 hours ahead of UTC the stamp is the local clock's.
TEST(LogStamp, IsLocalTimeWithMilliseconds) {
    TempDir tmp;
    // In a TZ string the sign counts westwards, so XYZ-14 means 14 hours ahead of UTC.
    vostrel::test_util::ScopedTimeZone tz("XYZ-14");
    ::testing::internal::CaptureStderr();
    setup_logging(tmp.path());
    // The clock the log reads; time() may lag it by a tick.
    const std::time_t before =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    log::info("stamp check");
    const std::time_t after =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // Logging is shut down before the file is read, so the line is sure to have been written out.
    shutdown_logging();
    ::testing::internal::GetCapturedStderr();

    const std::string text = read_file(tmp / "logs" / "vostrel.log");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        text, m,
        std::regex(
            R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}),\d{3} \[INFO\] stamp check)")))
        << text;
    std::tm tm{};
    // tm counts years from 1900 and months from 0.
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    // -1 leaves it to mktime() to work out whether daylight saving time applies.
    tm.tm_isdst = -1;
    const std::time_t stamped = std::mktime(&tm);  // read back as local time
    // A stamp in UTC would read back 14 hours, or 50400 s, too early and fail here. The two clock
    // readings around the log call leave only the seconds in which it can have happened.
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
}

}  // namespace
}  // namespace vostrel::engine
