/*
 * Checks the PDF transfer report from its single figures up to the finished file. The first tests
 * call the text helpers directly, the layout tests compare the list of cells, and the fixture
 * tests write real PDFs and read them back with pdftotext, pdffonts and qpdf, which must be
 * installed. Writing a report returns no result: success and failure show only as a log line, so
 * the fixture captures the log and takes the path from it. Fixed times and one sample input keep
 * names and figures repeatable.
 */
#include "engine/transfer_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "engine/report_text.h"
#include "engine/transfer_report_layout.h"
#include "platform/host_seam.h"
#include "platform/log.h"
#include "platform/platform_utils.h"
#include "tests/support/log_matchers.h"

using vostrel::test_support::HasSubstr;
using vostrel::test_support::StartsWith;
namespace vostrel::engine {
namespace {

namespace fs = std::filesystem;
using report::Align;
using report::Cell;
using report::FontStyle;
using report::Rgb;

// The log lines are the only sign of how a write ended, and write_ok cuts the path out of the
// first one. Both must match the text the writer logs, including the blank at the end.
constexpr const char* kSavedPrefix = "Transfer report saved to: ";
constexpr const char* kFailedPrefix = "Failed to generate transfer report: ";

const ReportTimes kTimes{"2024-03-07", "2024-03-07 14:05:09"};

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a program by its argument vector; its standard output goes to out_file.
int run_tool(const std::vector<std::string>& argv, const fs::path& out_file) {
    const auto result = vostrel::platform::run_process(argv);
    std::ofstream(out_file, std::ios::binary) << result.stdout_text;
    return result.exit_code;
}

// Line breaks count as blanks too, so a search does not depend on how pdftotext spaces or wraps
// the text.
std::string collapse_blanks(const std::string& s) {
    return std::regex_replace(s, std::regex("\\s+"), " ");
}

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    // With the error code a folder that does not exist gives an empty list, which the failure
    // tests rely on. The sort is needed because directory order is not defined.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
}

ReportInput sample_input() {
    ReportInput in;
    in.stats.files_copied = 8;
    in.stats.files_skipped = 3;
    in.stats.files_failed = 0;
    in.stats.files_verified = 8;
    in.stats.bytes_copied = 157286400;  // 150.0 MB
    // One byte more than 1 GB: at exactly 1073741824 the text would still be "1024.0 MB".
    in.stats.bytes_saved = 1073741825;  // 1.0 GB
    in.stats.count(MediaType::Photo) = 5;
    in.stats.count(MediaType::Video) = 1;
    in.stats.count(MediaType::Raw) = 1;
    in.stats.count(MediaType::Other) = 1;
    in.stats.gps_count = 3;
    in.duration = 125.7;
    in.label = "CARD_A";
    in.destination_base = "/media/backup/Camera1";
    in.verification_enabled = true;
    in.verification_text = "8/8 Files Verified (SHA256)";
    return in;
}

// Gives each test its own folder with a settings store whose report directory lies inside it.
// SetUp runs before each test and TearDown removes the folder, so nothing written below root_
// outlasts the test.
class TransferReportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        // The random number keeps test processes that run at the same time out of each other's
        // folders.
        root_ = fs::temp_directory_path() / ("vostrel_report_test_" + std::to_string(rd()));
        fs::create_directories(root_);
        reports_ = root_ / "reports";
        settings_ = std::make_unique<SettingsManager>(root_ / "settings.json", "Linux", root_);
        settings_->set("report_directory", reports_.string());
    }
    void TearDown() override {
        // The error code keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Writes one report and returns the path it logged; fails the test on a failure line.
    fs::path write_ok(const ReportInput& in) {
        log::Capture cap;
        write_transfer_report(*settings_, in, kTimes);
        for (const auto& m : cap.messages()) {
            // rfind with position 0 tests for a prefix only. The rest of the line is the path in
            // UTF-8, hence the conversion.
            if (m.rfind(kSavedPrefix, 0) == 0) {
                return report::path_from_utf8(m.substr(std::string(kSavedPrefix).size()));
            }
        }
        // Marks the test as failed but does not stop it: the caller goes on with an empty path.
        ADD_FAILURE() << "no saved line; log: "
                      << (cap.messages().empty() ? "" : cap.messages().back());
        return {};
    }

    // Runs pdftotext with "-" as its target, so the text arrives on standard output. The mode
    // decides the form: -layout follows the page, -raw the order of the content and -bbox gives
    // HTML with a box for each word. The copy in out.txt lies beside the reports folder and does
    // not disturb the file counts.
    std::string pdf_text(const fs::path& pdf, const std::string& mode = "-layout") {
        const fs::path out = root_ / "out.txt";
        EXPECT_EQ(run_tool({"pdftotext", mode, pdf.string(), "-"}, out), 0);
        return read_file(out);
    }

    fs::path root_;
    fs::path reports_;
    std::unique_ptr<SettingsManager> settings_;
};

// --- Figures --------------------------------------------------------------------------------

TEST(TransferReportFigures, FmtSizeTable) {
    // A unit changes only above its limit, not at it: 1048576 bytes are still "1024.0 KB" and one
    // byte more is "1.0 MB". Exact halves go to the even digit, and GB is the largest unit, so 5
    // TB reads "5120.0 GB".
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0.0 KB"},
        {256, "0.2 KB"},  // 0.25 exactly: the even neighbour
        {768, "0.8 KB"},  // 0.75 exactly
        {1536, "1.5 KB"},
        {1048576, "1024.0 KB"},
        {1048577, "1.0 MB"},
        {1572864, "1.5 MB"},
        {1073741824, "1024.0 MB"},
        {1073741825, "1.0 GB"},
        {5497558138880ULL, "5120.0 GB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(fmt_size(bytes), text) << bytes;
    }
}

TEST(TransferReportFigures, TimeSpeedAndGpsShare) {
    // Seconds are cut, not rounded: 125.7 gives 5 s and 59.999 stays at 59. Minutes run on past
    // 60, as there is no hour part.
    EXPECT_EQ(report::transfer_time_text(125.7), "2m 5s");
    EXPECT_EQ(report::transfer_time_text(59.999), "0m 59s");
    EXPECT_EQ(report::transfer_time_text(3600.0), "60m 0s");
    EXPECT_EQ(report::transfer_time_text(0.02), "0m 0s");

    // 0.02 s counts as 0.1 s: 1 MB in 0.1 s.
    EXPECT_EQ(report::speed_text(1048576, 0.02), "10.0");
    EXPECT_EQ(report::speed_text(1048576, 0.1), "10.0");
    EXPECT_EQ(report::speed_text(3 * 1048576, 2.0), "1.5");
    EXPECT_EQ(report::speed_text(0, 5.0), "0.0");

    // Halves go to the even number: 3/8 is 37.5 and gives 38, 1/8 is 12.5 and gives 12, 5/8 is
    // 62.5 and gives 62, 7/8 is 87.5 and gives 88. With nothing copied the share is 0, whatever
    // the count, so there is no division by zero.
    const std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> gps = {
        {3, 8, "38"}, {1, 8, "12"},  {5, 8, "62"}, {7, 8, "88"}, {1, 3, "33"},
        {0, 8, "0"},  {8, 8, "100"}, {0, 0, "0"},  {4, 0, "0"},
    };
    for (const auto& [count, copied, text] : gps) {
        EXPECT_EQ(report::gps_share_text(count, copied), text) << count << "/" << copied;
    }
}

TEST(TransferReportFigures, StatusColour) {
    struct Case {
        std::int64_t copied, failed;
        bool verify;
        Rgb colour;
    };
    // Any failure means red, even with verification off or nothing copied. Green needs all three:
    // files copied, none failed and verification on. Everything else is black.
    const std::vector<Case> cases = {
        {5, 0, true, report::kGreen}, {5, 1, true, report::kRed},    {5, 1, false, report::kRed},
        {0, 0, true, report::kBlack}, {5, 0, false, report::kBlack}, {0, 2, true, report::kRed},
    };
    for (const auto& c : cases) {
        JobStats s;
        s.files_copied = c.copied;
        s.files_failed = c.failed;
        EXPECT_EQ(report::status_color(s, c.verify), c.colour)
            << c.copied << " copied, " << c.failed << " failed, verify " << c.verify;
    }
}

TEST(TransferReportFigures, FileNameCharacters) {
    // The slash and the NUL are refused on the systems tried here without Windows rules; Windows
    // also refuses the colon, the backslash, the question mark and control characters. Non-ASCII
    // letters pass. The NUL case gives its length, or the label would end after the A.
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"CARD_A", "Linux", true},
        {"A/B", "Linux", false},
        {std::string("A\0B", 3), "Darwin", false},
        {"A:B", "Linux", true},
        {"A:B", "Windows", false},
        {"A\\B", "Darwin", true},
        {"A\\B", "Windows", false},
        {"A?B", "Windows", false},
        {"A\tB", "Windows", false},
        {"CAF\xC3\x89 1", "Windows", true},
    };
    for (const auto& [label, os, ok] : cases) {
        if (ok) {
            EXPECT_NO_THROW(report::check_label_for_file_name(label, os)) << label << " " << os;
        } else {
            EXPECT_THROW(report::check_label_for_file_name(label, os), std::runtime_error)
                << label << " " << os;
        }
    }
}

TEST(TransferReportFigures, WinAnsiConversion) {
    // Latin-1 letters keep their code as a single byte: U+00E9 becomes 0xE9. The euro and the
    // curly quote have places of their own in the 0x80 to 0x9F range. What has no place, and bytes
    // that are not valid UTF-8, throws instead of being replaced.
    EXPECT_EQ(report::to_win_ansi("Caf\xC3\xA9 \xC3\xBF"), "Caf\xE9 \xFF");
    EXPECT_EQ(report::to_win_ansi("\xE2\x82\xAC \xE2\x80\x99"), "\x80 \x92");  // euro, quote
    EXPECT_THROW(report::to_win_ansi("\xE6\x9D\xB1"), std::runtime_error);     // CJK
    EXPECT_THROW(report::to_win_ansi("\xC2\x81"), std::runtime_error);         // C1 control
    EXPECT_THROW(report::to_win_ansi("a\tb"), std::runtime_error);
    EXPECT_THROW(report::to_win_ansi("\xC3"), std::runtime_error);          // truncated
    EXPECT_THROW(report::to_win_ansi("\xC0\xA9"), std::runtime_error);      // overlong
    EXPECT_THROW(report::to_win_ansi("\xED\xA0\x80"), std::runtime_error);  // surrogate
}

// Report file names: what a file system refuses is escaped, a long label is cut with a tag.
TEST(TransferReportFigures, FileNameLabelEscapesAndShortens) {
    // Escapes are a percent sign and two hex digits, so the percent sign is escaped as well: "50%"
    // becomes "50%25" and can be turned back without doubt. Valid UTF-8 letters stay, while a
    // stray byte such as 0xFF becomes "%FF".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"CARD_A", "CARD_A"},
        {"A/B", "A%2FB"},
        {std::string("A\0B", 3), "A%00B"},
        {"A:B\\C", "A%3AB%5CC"},
        {"<>|?*\"", "%3C%3E%7C%3F%2A%22"},
        {"A\tB\x7F", "A%09B%7F"},
        {"50%", "50%25"},
        {"CAF\xC3\x89 1", "CAF\xC3\x89 1"},
        {"\xC5\xBD\xC4\x8F\xC3\xA1r \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
         "\xC5\xBD\xC4\x8F\xC3\xA1r \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
        {"CARD\xFF", "CARD%FF"},
        {"\xC3", "%C3"},
    };
    for (const auto& [label, want] : cases) {
        const std::string got = report::file_name_label(label);
        EXPECT_EQ(got, want) << label;
        // Short labels must survive the way there and back unchanged; that is what rules out two
        // of them sharing one name.
        EXPECT_EQ(report::unescape_file_name_label(got), label) << label;
        // The same name is used on every system, so it must pass the strictest check, not only
        // that of the system the test runs on.
        for (const char* os : {"Windows", "Darwin", "Linux"}) {
            EXPECT_NO_THROW(report::check_label_for_file_name(got, os)) << got << " " << os;
        }
    }
    // Long labels: at most 100 bytes, cut between characters, one name per label.
    const std::string long_x(2000, 'x');
    const std::string long_z = [] {
        std::string z;
        for (int i = 0; i < 600; ++i) {
            z += "\xC5\xBD";  // Z with caron
        }
        return z;
    }();
    // One-byte characters, two-byte characters, and a label that needs an escape beyond the point
    // where it is cut.
    for (const std::string& label : {long_x, long_z, long_x + "/"}) {
        const std::string got = report::file_name_label(label);
        EXPECT_LE(got.size(), 100u);
        // A shortened name ends in a tilde and eight hex digits, all within the 100 bytes.
        EXPECT_TRUE(std::regex_search(got, std::regex("~[0-9a-f]{8}$"))) << got;
        // A cut through the middle of a character would leave invalid UTF-8, which the cleaning
        // turns into the replacement character.
        EXPECT_EQ(report::clean_report_text(got).find(report::kReplacement), std::u32string::npos)
            << "cut inside a character: " << got;
        EXPECT_EQ(report::file_name_label(label), got);
    }
    // The two labels agree in their first 2000 bytes, so what is left of them after the cut is the
    // same and only the tag can tell them apart.
    EXPECT_NE(report::file_name_label(long_x), report::file_name_label(long_x + "y"));
}

TEST(TransferReportFigures, TextCleaningAndVisualOrder) {
    using report::clean_report_text;
    const char32_t R = report::kReplacement;
    EXPECT_EQ(clean_report_text("Caf\xC3\xA9 \xE6\x97\xA5"), U"Caf\u00E9 \u65E5");
    // The literal is split because a hex escape takes every hex digit that follows: "\x7Fc" would
    // be read as one escape. The control character U+0081 is two valid bytes and gives one
    // replacement.
    EXPECT_EQ(clean_report_text("a\tb\x7F"
                                "c\xC2\x81"),
              (std::u32string{'a', R, 'b', R, 'c', R}));
    EXPECT_EQ(clean_report_text("\xC3"), std::u32string(1, R));  // truncated
    // Invalid input gives one replacement for each byte: two for this overlong form, three for the
    // surrogate below. The a that follows is kept.
    EXPECT_EQ(clean_report_text("\xC0\xA9"
                                "a"),
              (std::u32string{R, R, 'a'}));                              // overlong
    EXPECT_EQ(clean_report_text("\xED\xA0\x80"), std::u32string(3, R));  // surrogate
    EXPECT_EQ(clean_report_text("\xF0\x9F\x98\x80"), U"\U0001F600");

    using report::visual_order;
    EXPECT_EQ(visual_order(U"CARD 12"), U"CARD 12");
    // A purely right-to-left text is simply reversed, so that drawing it from left to right shows
    // it correctly.
    EXPECT_EQ(visual_order(U"\u05D0\u05D1\u05D2"), U"\u05D2\u05D1\u05D0");
    // The two Hebrew words are reversed together as one stretch, blank included, while "Card"
    // stays in front and the digits of 12 keep their order.
    EXPECT_EQ(visual_order(U"Card \u05D0\u05D1 \u05D2\u05D3 12"),
              U"Card \u05D3\u05D2 \u05D1\u05D0 12");
    // A point stays after its letter.
    EXPECT_EQ(visual_order(U"\u05D0\u05B8\u05D1"), U"\u05D1\u05D0\u05B8");
}

TEST(TransferReportFigures, RunsByFont) {
    using report::TextRun;
    // Stands for the Unicode font: it has only the d with caron and the replacement character. The
    // Z with caron is not in it and yet stays in a plain run, because the standard fonts cover it.
    const auto has = [](char32_t cp) { return cp == U'\u010F' || cp == report::kReplacement; };
    // A run holds whether it needs the Unicode font, the text to draw and, only when that text is
    // a substitute, the characters it stands for. Neighbours with the same font share a run, so
    // these four characters make three.
    EXPECT_EQ(report::split_runs(U"\u017D\u010F\u00E1r", has),
              (std::vector<TextRun>{
                  {false, "\xC5\xBD", {}}, {true, "\xC4\x8F", {}}, {false, "\xC3\xA1r", {}}}));
    // Characters the font lacks are drawn as U+FFFD and stand for themselves.
    EXPECT_EQ(report::split_runs(U"a\U0001F600\u65E5b", has),
              (std::vector<TextRun>{{false, "a", {}},
                                    {true, "\xEF\xBF\xBD\xEF\xBF\xBD", U"\U0001F600\u65E5"},
                                    {false, "b", {}}}));
    // A replacement character that was in the text from the start is no substitute, so the third
    // field stays empty.
    EXPECT_EQ(report::split_runs(U"\uFFFD", has),
              (std::vector<TextRun>{{true, "\xEF\xBF\xBD", {}}}));
    // Without the Unicode font: '?' in the standard fonts.
    EXPECT_EQ(report::split_runs(U"a\u010F", nullptr),
              (std::vector<TextRun>{{false, "a", {}}, {false, "?", U"\u010F"}}));
    // An empty text gives no run at all, not one empty run.
    EXPECT_TRUE(report::split_runs(U"", has).empty());
}

// Cell boxes against the page plan: pen movement, fonts, fills.
TEST(TransferReportLayout, CellsFollowThePagePlan) {
    struct Want {
        FontStyle style;
        double size, x, y, w, h;
        bool fill;
        Align align;
        std::string text;
    };
    const auto B = FontStyle::Bold;
    const auto R = FontStyle::Regular;
    const auto L = Align::Left;
    // Positions are in millimetres, font sizes in points. A heading is 10 high with 2 below it,
    // rows are 8 high, and 5 separate the sections: the heading at 40 puts its first row at 52,
    // the rows end at 68 and the next heading stands at 73. Half-width cells start at 10 and 105.
    // The order matters, as cells are compared by index.
    const std::vector<Want> want = {
        {B, 20, 10, 10, 200, 15, false, Align::Center, "Vostrel Transfer Report"},
        {FontStyle::Italic, 10, 10, 25, 200, 5, false, Align::Center,
         "Generated on 2024-03-07 14:05:09"},
        {B, 14, 10, 40, 190, 10, true, L, " Job Summary"},
        {R, 11, 10, 52, 95, 8, false, L, "Date: 2024-03-07"},
        {R, 11, 105, 52, 95, 8, false, L, "Device: CARD_A"},
        {R, 11, 10, 60, 190, 8, false, L, "Destination Root: /media/backup/Camera1"},
        {B, 14, 10, 73, 190, 10, true, L, " Transfer Metrics"},
        {R, 11, 10, 85, 95, 8, false, L, "Files Transferred: 8"},
        {R, 11, 105, 85, 95, 8, false, L, "Total Data Transferred: 150.0 MB"},
        {R, 11, 10, 93, 95, 8, false, L, "Transfer Time: 2m 5s"},
        {R, 11, 105, 93, 95, 8, false, L, "Average Speed: 1.2 MB/s"},
        {R, 11, 10, 101, 95, 8, false, L, "Files Skipped (Duplicates): 3"},
        {R, 11, 105, 101, 95, 8, false, L, "Data Saved by Smart Scan: 1.0 GB"},
        {B, 14, 10, 114, 190, 10, true, L, " Content Breakdown"},
        {R, 11, 10, 126, 190, 8, false, L, "Photos: 5  |  Videos: 1  |  RAW Files: 1  |  Other: 1"},
        {R, 11, 10, 134, 190, 8, false, L, "GPS Presence: 3 files (38%)"},
        {B, 14, 10, 147, 190, 10, true, L, " Data Verification"},
        {R, 11, 10, 159, 190, 8, false, L, "Status: 8/8 Files Verified (SHA256)"},
        {R, 11, 10, 167, 190, 8, false, L, "Errors Encountered: 0"},
    };
    const std::vector<Cell> cells = report::layout_report(sample_input(), kTimes);
    // Has to stop the test on a mismatch, since the loop indexes cells by the size of want.
    ASSERT_EQ(cells.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i + 1));
        const Cell& c = cells[i];
        const Want& w = want[i];
        EXPECT_EQ(c.text, w.text);
        EXPECT_EQ(c.style, w.style);
        EXPECT_DOUBLE_EQ(c.size_pt, w.size);
        EXPECT_DOUBLE_EQ(c.x, w.x);
        EXPECT_DOUBLE_EQ(c.y, w.y);
        EXPECT_DOUBLE_EQ(c.w, w.w);
        EXPECT_DOUBLE_EQ(c.h, w.h);
        EXPECT_EQ(c.fill, w.fill);
        EXPECT_EQ(c.align, w.align);
        // Index 17 is the status row, the only coloured one: the sample has 8 files copied, none
        // failed and verification on, hence green.
        EXPECT_EQ(c.color, i == 17 ? report::kGreen : report::kBlack);
    }
}

// Files the destination does not hold get rows of their own below the errors, shown when
// there are any, and turn the status line red (failed or not copied) or black (name taken).
TEST(TransferReportLayout, FilesNotBackedUpHaveTheirRows) {
    struct Case {
        const char* name;
        std::int64_t not_copied, name_taken;
        std::vector<std::string> rows;  // after "Errors Encountered: 0"
        Rgb colour;
    };
    // Files not copied outrank names taken: with both present the status is red, and the row about
    // files not copied comes first. A taken name alone only takes away the green.
    const std::vector<Case> cases = {
        {"none", 0, 0, {}, report::kGreen},
        {"not_copied", 298, 0, {"Files Not Copied: 298"}, report::kRed},
        {"name_taken", 0, 2, {"Files Skipped (Name Taken): 2"}, report::kBlack},
        {"both", 5, 2, {"Files Not Copied: 5", "Files Skipped (Name Taken): 2"}, report::kRed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReportInput in = sample_input();
        in.stats.files_not_copied = c.not_copied;
        in.stats.files_name_taken = c.name_taken;
        const std::vector<Cell> cells = report::layout_report(in, kTimes);
        // The 19 rows of the plain report stay as they are, and the extra ones are added after
        // them. An empty list therefore also proves that no row with a zero appears.
        ASSERT_EQ(cells.size(), 19 + c.rows.size());
        EXPECT_EQ(cells[17].color, c.colour);
        EXPECT_EQ(cells[18].text, "Errors Encountered: 0");
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            const Cell& row = cells[19 + i];
            EXPECT_EQ(row.text, c.rows[i]);
            EXPECT_DOUBLE_EQ(row.x, 10);
            // The errors row stands at 167 and is 8 high, so the first extra row is at 175 and the
            // second at 183.
            EXPECT_DOUBLE_EQ(row.y, 175 + 8.0 * static_cast<double>(i));
            EXPECT_DOUBLE_EQ(row.w, 190);
            EXPECT_EQ(row.color, report::kBlack);
        }
    }
}

// --- The written document -------------------------------------------------------------------

TEST_F(TransferReportTest, WritesEveryRowInOrder) {
    // This capture sees the same lines as the one inside write_ok, so the log can be checked here
    // once more.
    log::Capture cap;
    const fs::path path = write_ok(sample_input());
    const fs::path expected = reports_ / "2024-03-07_transfer_report_CARD_A.pdf";
    EXPECT_EQ(path, expected);
    EXPECT_TRUE(cap.contains(std::string(kSavedPrefix) + expected.string()));
    // Only the report: no temporary file left beside it.
    EXPECT_EQ(files_in(reports_), std::vector<fs::path>{expected.filename()});

    const std::string text = collapse_blanks(pdf_text(path));
    std::size_t pos = 0;
    for (const auto& cell : report::layout_report(sample_input(), kTimes)) {
        // The comparison yields 1 for a heading, which starts with a blank, and 0 for other rows,
        // so only the leading blank is cut off. The extracted text need not keep it.
        const std::string want = collapse_blanks(cell.text.substr(cell.text[0] == ' '));
        const std::size_t at = text.find(want, pos);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << want << "\n" << text;
        // The next search starts behind this match, so a row that is present but too early counts
        // as missing.
        pos = at + want.size();
    }
    // The double blanks around the bars are in the drawn text itself.
    EXPECT_NE(read_file(path).find("(Photos: 5  |  Videos: 1  |  RAW Files: 1  |  Other: 1) Tj"),
              std::string::npos);
}

TEST_F(TransferReportTest, PageIsA4WithCellsInPlace) {
    const fs::path path = write_ok(sample_input());
    const std::string html = pdf_text(path, "-bbox");
    // Points per millimetre, as PDF sizes are in points of 1/72 inch: 210 mm are 595.28 points and
    // 297 mm are 841.89.
    const double k = 72.0 / 25.4;

    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(html, m, std::regex("<page width=\"([0-9.]+)\" height=\"([0-9.]+)\"")));
    EXPECT_NEAR(std::stod(m[1]), 210 * k, 0.01);
    EXPECT_NEAR(std::stod(m[2]), 297 * k, 0.01);

    struct Box {
        double x0, y0, x1, y1;
    };
    // Returns the box of the first occurrence of a word, in points from the top left corner, the
    // same direction as the cells' y. The word goes into the pattern as it is, so it must hold no
    // regex characters. If it is not found, std::stod throws on the empty match and ends the test.
    const auto word = [&](const std::string& w) {
        std::smatch wm;
        const std::regex re(
            "<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">" +
            w + "</word>");
        EXPECT_TRUE(std::regex_search(html, wm, re)) << w;
        return Box{std::stod(wm[1]), std::stod(wm[2]), std::stod(wm[3]), std::stod(wm[4])};
    };
    // Left-aligned texts start 1 mm inside their cell and sit within its height.
    const std::vector<std::tuple<std::string, double, double, double>> left = {
        {"Date:", 10, 52, 8},    {"Device:", 105, 52, 8}, {"Destination", 10, 60, 8},
        {"Average", 105, 93, 8}, {"Errors", 10, 167, 8},
    };
    for (const auto& [w, x, y, h] : left) {
        const Box b = word(w);
        // For "Date:" that is 11 mm, or 31.2 points, with 0.6 points of tolerance for the side
        // bearing of the first letter.
        EXPECT_NEAR(b.x0, (x + 1) * k, 0.6) << w;
        EXPECT_GT(b.y0, y * k) << w;
        EXPECT_LT(b.y1, (y + h) * k) << w;
        // Vertically centred: the box's middle near the cell's middle.
        EXPECT_NEAR((b.y0 + b.y1) / 2, (y + h / 2) * k, 2.0) << w;
    }
    // The title is centred on the 200 mm cell at x 10.
    const Box first = word("Vostrel");
    const Box last = word("Report");
    // Measured from the left edge of the first word to the right edge of the last. The cell runs
    // from 10 to 210 mm, so its middle is 110 and not the page's own middle of 105.
    EXPECT_NEAR((first.x0 + last.x1) / 2, 110 * k, 1.0);
}

TEST_F(TransferReportTest, SameDayNamesCountUp) {
    const ReportInput in = sample_input();
    // The second report of a day for the same label gets _1, the third _2, and earlier files stay.
    // The count belongs to the label: CARD_B starts again without a number.
    EXPECT_EQ(write_ok(in).filename(), "2024-03-07_transfer_report_CARD_A.pdf");
    EXPECT_EQ(write_ok(in).filename(), "2024-03-07_transfer_report_CARD_A_1.pdf");
    EXPECT_EQ(write_ok(in).filename(), "2024-03-07_transfer_report_CARD_A_2.pdf");
    ReportInput other = in;
    other.label = "CARD_B";
    EXPECT_EQ(write_ok(other).filename(), "2024-03-07_transfer_report_CARD_B.pdf");
    EXPECT_EQ(files_in(reports_).size(), 4u);
}

// The last "r g b rg" before a text in the page content, as 0-255 channels.
Rgb fill_before(const std::string& pdf, const std::string& text) {
    // Looks for the text as a PDF string in the raw file, which works only while the page content
    // is not compressed and the text is drawn in one piece with a standard font.
    const std::size_t at = pdf.find("(" + text);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no text " << text;
        // No real colour has negative channels, so the comparison in the caller fails as well.
        return {-1, -1, -1};
    }
    const std::size_t op = pdf.rfind(" rg", at);
    // The three numbers stand on the operator's own line, so they are what lies between the line
    // break and " rg".
    const std::size_t line = pdf.rfind('\n', op);
    double r = -1, g = -1, b = -1;
    std::sscanf(pdf.substr(line + 1, op - line - 1).c_str(), "%lf %lf %lf", &r, &g, &b);
    // Colours are written as fractions from 0 to 1. Adding 0.5 rounds to the nearest channel:
    // 0.502 * 255 = 128.01 gives 128 even though the fraction was shortened.
    const auto ch = [](double v) { return static_cast<int>(v * 255 + 0.5); };
    return {ch(r), ch(g), ch(b)};
}

TEST_F(TransferReportTest, StatusLineColourAndReset) {
    struct Case {
        std::int64_t copied, failed;
        bool verify;
        std::string text;
        Rgb colour;
    };
    // The colour comes from the counts and the switch, not from the text: the third case says
    // "SKIPPED" and is still red because one file failed.
    const std::vector<Case> cases = {
        {8, 0, true, "8/8 Files Verified (SHA256)", report::kGreen},
        {7, 1, true, "FAILED (1 errors during verification)", report::kRed},
        {7, 1, false, "SKIPPED (Disabled in Settings)", report::kRed},
        {0, 0, true, "0/0 Files Verified (SHA256)", report::kBlack},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ReportInput in = sample_input();
        in.stats.files_copied = c.copied;
        in.stats.files_failed = c.failed;
        in.verification_enabled = c.verify;
        in.verification_text = c.text;
        const std::string pdf = read_file(write_ok(in));
        EXPECT_EQ(fill_before(pdf, "Status: "), c.colour);
        // The fill colour stays in force in a PDF until it is set again, so the row after the
        // status must go back to black or it would take over its colour.
        EXPECT_EQ(fill_before(pdf, "Errors Encountered: "), report::kBlack);
        EXPECT_EQ(fill_before(pdf, " Data Verification"), report::kBlack);
    }
}

TEST_F(TransferReportTest, NothingCopiedStillReports) {
    ReportInput in = sample_input();
    // Clears all counts, the GPS and media ones included, before the two that matter for a run of
    // duplicates are set.
    in.stats = JobStats{};
    in.stats.files_skipped = 4;
    in.stats.bytes_saved = 1572864;
    in.verification_text = "0/0 Files Verified (SHA256)";
    const std::string text = collapse_blanks(pdf_text(write_ok(in)));
    for (const char* want : {"Files Transferred: 0", "Total Data Transferred: 0.0 KB",
                             "Data Saved by Smart Scan: 1.5 MB", "GPS Presence: 0 files (0%)",
                             "Status: 0/0 Files Verified (SHA256)"}) {
        EXPECT_THAT(text, HasSubstr(want)) << want;
    }
}

TEST_F(TransferReportTest, Latin1ReportUsesTheStandardHelveticaFonts) {
    ReportInput in = sample_input();
    // Every character here has a place in the WinAnsi encoding, the euro included, so the report
    // needs no Unicode font.
    in.label = "CAF\xC3\x89_\xC3\x9C";                                           // CAFÉ_Ü
    in.destination_base = report::path_from_utf8("/m/A\xC3\xB1o \xE2\x82\xAC");  // Año €
    const fs::path path = write_ok(in);
    EXPECT_EQ(report::path_to_utf8(path.filename()),
              "2024-03-07_transfer_report_CAF\xC3\x89_\xC3\x9C.pdf");
    const std::string text = collapse_blanks(pdf_text(path));
    EXPECT_THAT(text, HasSubstr("Device: CAF\xC3\x89_\xC3\x9C")) << text;
    EXPECT_THAT(text, HasSubstr("Destination Root: /m/A\xC3\xB1o \xE2\x82\xAC")) << text;

    const fs::path out = root_ / "fonts.txt";
    ASSERT_EQ(run_tool({"pdffonts", path.string()}, out), 0);
    std::istringstream lines(read_file(out));
    std::string line;
    std::set<std::string> names;
    int row = 0;
    while (std::getline(lines, line)) {
        // pdffonts prints a line of titles and a line of dashes before the first font.
        if (++row <= 2) {
            continue;  // header and rule
        }
        std::smatch m;
        // The columns are name, type, encoding and whether the font is embedded. The "no" matters:
        // the standard fonts are expected from the viewer and not carried in the file.
        ASSERT_TRUE(std::regex_search(line, m, std::regex("^(\\S+)\\s+Type 1\\s+WinAnsi\\s+no\\s")))
            << line;
        names.insert(m[1]);
    }
    // Regular, bold and oblique, and nothing else: a further font would mean that some text was
    // not drawn with the standard ones. The set makes the order of the listing irrelevant.
    EXPECT_EQ(names, (std::set<std::string>{"Helvetica", "Helvetica-Bold", "Helvetica-Oblique"}));
}

// Labels and destinations in many scripts, with the text each shows in the report.
struct ScriptCase {
    const char* name;
    std::string label;
    std::string destination;
    std::string shown_label;  // the label as drawn: control characters become U+FFFD
};

std::vector<ScriptCase> script_cases() {
    const std::string fffd = "\xEF\xBF\xBD";
    std::string long_label;
    // The growing number makes each part of the label different. The pieces are 8, 9 and 10 bytes
    // long for one, two and three digits, and 10 * 8 + 90 * 9 + 111 * 10 is exactly 2000.
    for (int i = 0; long_label.size() < 2000; ++i) {
        long_label +=
            "\xC5\x98"
            "ada " +
            std::to_string(i) + " ";  // R with caron
    }
    // Takes off only the last blank, so the label ends in a digit and no character is split.
    long_label.resize(1999);
    return {
        {"ASCII", "SD_CARD01", "/media/backup/Camera1", "SD_CARD01"},
        {"Latin-1", "CAF\xC3\x89_\xC3\x9C", "/m/A\xC3\xB1o", "CAF\xC3\x89_\xC3\x9C"},
        {"Czech",
         "\xC5\x98"
         "e\xC4\x8D"
         "ek \xC4\x9B\xC5\xA1\xC4\x8D\xC5\x99\xC5\xBE",
         "/media/J\xC3\xBCrgen/\xC5\xBD\xC4\x8F\xC3\xA1r",
         "\xC5\x98"
         "e\xC4\x8D"
         "ek \xC4\x9B\xC5\xA1\xC4\x8D\xC5\x99\xC5\xBE"},
        {"Cyrillic", "\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0\xB0",
         "/media/\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE", "\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0\xB0"},
        {"Hebrew", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "/media/backup",
         "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
        {"CJK", "\xE6\x97\xA5\xE6\x9C\xAC\xE3\x82\xAB\xE3\x83\xBC\xE3\x83\x89",
         "/media/\xE5\x86\x99\xE7\x9C\x9F",
         "\xE6\x97\xA5\xE6\x9C\xAC\xE3\x82\xAB\xE3\x83\xBC\xE3\x83\x89"},
        {"emoji", "CARD \xF0\x9F\x93\xB7\xF0\x9F\x98\x80", "/media/\xF0\x9F\x8C\x8D",
         "CARD \xF0\x9F\x93\xB7\xF0\x9F\x98\x80"},
        {"tab", "CARD\tA", "/media/a\tb", "CARD" + fffd + "A"},
        {"2000 characters", long_label, "/media/backup", long_label},
    };
}

// Takes out the direction marks that pdftotext puts around right-to-left text.
std::string without_direction_marks(std::string text) {
    for (const char* mark : {"\xE2\x80\x8E", "\xE2\x80\x8F", "\xE2\x80\xAA", "\xE2\x80\xAB",
                             "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE"}) {
        // Searches again from the start until the mark is gone. Each of the seven marks takes
        // three bytes in UTF-8, hence the fixed length.
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;) {
            text.erase(at, 3);
        }
    }
    return text;
}

// Every script gives a report, named after the label (escaped, cut when long).
TEST_F(TransferReportTest, EveryScriptIsWritten) {
    for (const ScriptCase& c : script_cases()) {
        SCOPED_TRACE(c.name);
        ReportInput in = sample_input();
        in.label = c.label;
        in.destination_base = report::path_from_utf8(c.destination);
        log::Capture cap;
        const fs::path path = write_ok(in);
        // The saved line must be the only one: a warning about a script or a missing character
        // would make it two.
        EXPECT_EQ(cap.records().size(), 1u) << cap.messages().back();
        EXPECT_EQ(report::path_to_utf8(path.filename()),
                  "2024-03-07_transfer_report_" + report::file_name_label(c.label) + ".pdf");
        EXPECT_TRUE(fs::is_regular_file(path));
    }
}

// The text read back holds the label and the destination; the file is a sound PDF.
TEST_F(TransferReportTest, EveryScriptReadsBackAndChecks) {
    for (const ScriptCase& c : script_cases()) {
        SCOPED_TRACE(c.name);
        ReportInput in = sample_input();
        in.label = c.label;
        in.destination_base = report::path_from_utf8(c.destination);
        const fs::path path = write_ok(in);
        // With -raw the strings come in the order they were drawn. The direction marks have to go
        // first, or they would stand between "Device: " and a Hebrew label and the plain search
        // would miss it.
        const std::string text = without_direction_marks(pdf_text(path, "-raw"));
        // The long label runs off the page: its start is what can be read.
        const std::string label = c.shown_label.substr(0, 40);
        // Forty bytes of the long label are five whole pieces of 8 bytes, so the cut does not
        // split a character. The other labels are shorter and are compared in full.
        EXPECT_THAT(text, HasSubstr("Device: " + label)) << text;
        // The line break after the label proves that nothing is drawn behind it. The 1999-byte
        // label is left out, as its end lies off the page.
        if (c.label.size() < 100) {
            EXPECT_THAT(text, HasSubstr("Device: " + c.shown_label + "\n")) << text;
        }
        // Only one destination has a tab. The name on disk keeps it, but the report shows the
        // replacement character, so the expected text is spelled out here.
        const std::string dest = c.destination.find('\t') == std::string::npos
                                     ? c.destination
                                     : "/media/a\xEF\xBF\xBD"
                                       "b";
        EXPECT_THAT(text, HasSubstr("Destination Root: " + dest)) << text;
        const fs::path out = root_ / "qpdf.txt";
        // qpdf ends with 0 only if it found neither errors nor warnings.
        EXPECT_EQ(run_tool({"qpdf", "--check", path.string()}, out), 0) << read_file(out);
        fs::remove(path);
    }
}

// --- Failures -------------------------------------------------------------------------------

TEST_F(TransferReportTest, TextsTooLongForThePdfFailWithoutAFile) {
    // Past the PDF writer's string limit: the library's own error, with a readable text.
    for (const bool in_label : {true, false}) {
        SCOPED_TRACE(in_label ? "label" : "destination");
        ReportInput in = sample_input();
        if (in_label) {
            // The limit belongs to a single text in the PDF, so an overlong label has to fail
            // there even though its file name would be shortened.
            in.label = std::string(70000, 'd');
        } else {
            in.destination_base = std::string(70000, 'd');
        }
        log::Capture cap;
        write_transfer_report(*settings_, in, kTimes);
        const auto records = cap.records();
        // Exactly one line: the failure, with no saved line before or after it.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, log::Level::Error);
        EXPECT_THAT(records[0].message, StartsWith(kFailedPrefix)) << records[0].message;
        EXPECT_THAT(records[0].message, HasSubstr("PDF writer error 0x105B (text too long"))
            << records[0].message;
        // Holds both when the folder was never made and when it was made and stayed empty. A
        // half-written report or a temporary file would show up here.
        EXPECT_TRUE(files_in(reports_).empty());
    }
}

TEST_F(TransferReportTest, ReportFolderThatCannotBeMadeFails) {
    const fs::path blocker = root_ / "blocker";
    std::ofstream(blocker) << "a file where the folder should be";
    // Once the report folder itself is a file, and once its parent is. Both must fail whatever
    // rights the user has.
    for (const fs::path& dir : {blocker, blocker / "reports"}) {
        SCOPED_TRACE(dir.string());
        settings_->set("report_directory", dir.string());
        log::Capture cap;
        write_transfer_report(*settings_, sample_input(), kTimes);
        ASSERT_EQ(cap.messages().size(), 1u);
        EXPECT_THAT(cap.messages()[0], StartsWith(kFailedPrefix)) << cap.messages()[0];
        // The message has to name the folder, so that the user knows which setting to change.
        EXPECT_THAT(cap.messages()[0], HasSubstr(dir.string())) << cap.messages()[0];
        // The file in the way must still be there: the writer may not replace it with a folder.
        EXPECT_TRUE(fs::is_regular_file(blocker));
    }
}

TEST_F(TransferReportTest, CreatesMissingParents) {
    settings_->set("report_directory", (root_ / "a" / "b" / "c").string());
    EXPECT_EQ(write_ok(sample_input()).parent_path(), root_ / "a" / "b" / "c");
}

TEST_F(TransferReportTest, RelativeFolderIsTakenAgainstTheResourceFolder) {
    // This folder is made outside root_, so it borrows the random part of root_'s name to stay
    // unique.
    const std::string name = "vostrel_rel_reports_" + root_.filename().string();
    settings_->set("report_directory", name);
    const fs::path dir = platform::resource_dir() / name;
    EXPECT_EQ(resolve_report_directory(*settings_), dir);
    const fs::path path = write_ok(sample_input());
    EXPECT_EQ(path, dir / "2024-03-07_transfer_report_CARD_A.pdf");
    EXPECT_TRUE(fs::is_regular_file(path));
    std::error_code ec;
    // TearDown removes only root_, so the folder below the resource folder has to be removed here.
    fs::remove_all(dir, ec);

    // An absolute folder is used as it is, without the resource folder in front.
    settings_->set("report_directory", (root_ / "abs").string());
    EXPECT_EQ(resolve_report_directory(*settings_), root_ / "abs");
}

TEST_F(TransferReportTest, TodayComesFromTheLocalClock) {
    const ReportTimes now = report::current_report_times();
    EXPECT_TRUE(std::regex_match(now.today, std::regex("\\d{4}-\\d{2}-\\d{2}")));
    EXPECT_TRUE(
        std::regex_match(now.generated, std::regex("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}")));
    log::Capture cap;
    // Without times the writer takes them from the clock. Only the form of the name is checked,
    // since comparing it with now.today would fail when midnight falls between the two calls.
    write_transfer_report(*settings_, sample_input());
    const auto files = files_in(reports_);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0].string(),
                                 std::regex("\\d{4}-\\d{2}-\\d{2}_transfer_report_CARD_A\\.pdf")));
}

}  // namespace
}  // namespace vostrel::engine
