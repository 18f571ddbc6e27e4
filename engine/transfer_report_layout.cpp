/*
 * Computes what the report page shows and where, without drawing it: layout_report sends each text
 * through a Pen, which records it as a positioned Cell. The figures come from small helpers that
 * share one number formatter and one lower limit for the duration. Beside the layout stand the
 * rules for the report's file name, the path conversions and the encoding of text for the PDF
 * fonts. Apart from Pen, which lives for one layout, nothing here keeps state between calls.
 */
#include "engine/transfer_report_layout.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "engine/report_text.h"
#include "platform/host_seam.h"

namespace vostrel::engine {
namespace report {

namespace {

std::string local_time_text(std::time_t t, const char* format) {
    const std::tm tm = platform::local_time(t);
    char buf[64];
    // strftime returns 0 when the result does not fit, which gives an empty string. The longest
    // format used here yields 19 characters.
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

// Moves like a writing pen over the page: a cell that ends its line returns to the left
// margin one cell height down, any other cell moves right by its width.
class Pen {
  public:
    // Font and colour stay in force for every later cell until changed, so a caller that sets one
    // for a single line must set it back.
    void font(FontStyle style, double size_pt) {
        style_ = style;
        size_ = size_pt;
    }
    void color(Rgb c) { color_ = c; }
    void cell(double w, double h, std::string text, Align align, bool fill, bool ends_line) {
        // The cell takes the position from before the move. With x at 10, a 95 mm cell that does
        // not end its line puts the next one at x = 105 on the same y.
        cells_.push_back(Cell{style_, size_, x_, y_, w, h, std::move(text), align, fill, color_});
        if (ends_line) {
            x_ = kLeft;
            y_ += h;
        } else {
            x_ += w;
        }
    }
    // Also returns to the left margin, so a gap after an unfinished row would start from that
    // row's top and not from below it.
    void gap(double size) {
        x_ = kLeft;
        y_ += size;
    }
    std::vector<Cell> take() { return std::move(cells_); }

  private:
    static constexpr double kLeft = 10.0;
    double x_ = kLeft;
    double y_ = 10.0;
    FontStyle style_ = FontStyle::Regular;
    double size_ = 11;
    Rgb color_ = kBlack;
    std::vector<Cell> cells_;
};

std::string num(std::int64_t v) {
    return std::to_string(v);
}

}  // namespace

ReportTimes current_report_times() {
    // One clock reading serves both texts, so a report made around midnight cannot carry two
    // different dates.
    const std::time_t now = std::time(nullptr);
    return ReportTimes{local_time_text(now, "%Y-%m-%d"), local_time_text(now, "%Y-%m-%d %H:%M:%S")};
}

std::string format_fixed(double value, int decimals) {
    // Room for the largest double, which has 309 digits before the point, with a sign and a few
    // decimals. If more decimals are asked for than fit, to_chars reports an error and the
    // function throws.
    char buf[400];
    const auto res =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (res.ec != std::errc()) {
        throw std::runtime_error("cannot format a number");
    }
    return std::string(buf, res.ptr);
}

double effective_duration(double duration) {
    // Written so that NaN fails the comparison and also becomes 0.1; this keeps the division in
    // speed_text away from zero.
    return duration >= 0.1 ? duration : 0.1;
}

std::string transfer_time_text(double duration) {
    const double d = effective_duration(duration);
    // Both parts are cut, not rounded, so seconds never show as 60: 119.9 gives "1m 59s". Minutes
    // are not folded into hours: 3725 gives "62m 5s".
    const double mins = std::floor(d / 60.0);
    const double secs = std::floor(std::fmod(d, 60.0));
    return format_fixed(mins, 0) + "m " + format_fixed(secs, 0) + "s";
}

std::string speed_text(std::uint64_t bytes_copied, double duration) {
    // 157286400 bytes in 10 s are 150 units of 1048576 bytes, shown as "15.0".
    const double mbps =
        static_cast<double>(bytes_copied) / 1048576.0 / effective_duration(duration);
    return format_fixed(mbps, 1);
}

std::string gps_share_text(std::int64_t gps_count, std::int64_t files_copied) {
    double pct = 0.0;
    if (files_copied > 0) {
        pct = static_cast<double>(gps_count) / static_cast<double>(files_copied) * 100.0;
    }
    // nearbyint under the default rounding mode sends exact halves to the even neighbour.
    return format_fixed(std::nearbyint(pct), 0);
}

// The order matters: red is tested first, so one failed file outweighs any number of copied ones.
// A job that only skipped duplicates has files_copied at 0 and stays black.
Rgb status_color(const JobStats& stats, bool verification_enabled) {
    if (stats.files_failed > 0 || stats.files_not_copied > 0) {
        return kRed;
    }
    if (stats.files_copied > 0 && stats.files_name_taken == 0 && verification_enabled) {
        return kGreen;
    }
    return kBlack;
}

std::vector<Cell> layout_report(const ReportInput& in, const ReportTimes& times) {
    const JobStats& s = in.stats;
    Pen pen;
    // Leaves the pen on regular 11 pt, which the body lines that follow rely on.
    const auto heading = [&](const char* text) {
        pen.font(FontStyle::Bold, 14);
        pen.cell(190, 10, text, Align::Left, true, true);
        pen.gap(2);
        pen.font(FontStyle::Regular, 11);
    };
    // Two halves of 95 mm fill the 190 mm of a full line. They must come in pairs, the second
    // ending the line, or the next cell would land beside them.
    const auto half = [&](std::string text, bool ends_line) {
        pen.cell(95, 8, std::move(text), Align::Left, false, ends_line);
    };
    const auto line = [&](std::string text) {
        pen.cell(190, 8, std::move(text), Align::Left, false, true);
    };

    // Heights add up from y = 10: the title and stamp end at 30, the gap leads to 40, and the
    // first body row starts at 52. With both optional lines at the end the page reaches 191 mm of
    // 297, so no page break is needed.
    pen.font(FontStyle::Bold, 20);
    pen.cell(200, 15, "Vostrel Transfer Report", Align::Center, false, true);
    pen.font(FontStyle::Italic, 10);
    pen.cell(200, 5, "Generated on " + times.generated, Align::Center, false, true);
    pen.gap(10);

    heading(" Job Summary");
    half("Date: " + times.today, false);
    half("Device: " + in.label, true);
    line("Destination Root: " + path_to_utf8(in.destination_base));
    pen.gap(5);

    heading(" Transfer Metrics");
    half("Files Transferred: " + num(s.files_copied), false);
    half("Total Data Transferred: " + fmt_size(s.bytes_copied), true);
    half("Transfer Time: " + transfer_time_text(in.duration), false);
    half("Average Speed: " + speed_text(s.bytes_copied, in.duration) + " MB/s", true);
    half("Files Skipped (Duplicates): " + num(s.files_skipped), false);
    half("Data Saved by Smart Scan: " + fmt_size(s.bytes_saved), true);
    pen.gap(5);

    heading(" Content Breakdown");
    line("Photos: " + num(s.count(MediaType::Photo)) + "  |  Videos: " +
         num(s.count(MediaType::Video)) + "  |  RAW Files: " + num(s.count(MediaType::Raw)) +
         "  |  Other: " + num(s.count(MediaType::Other)));
    line("GPS Presence: " + num(s.gps_count) + " files (" +
         gps_share_text(s.gps_count, s.files_copied) + "%)");
    pen.gap(5);

    heading(" Data Verification");
    // Only the status line is coloured; black is restored right after it for the lines below.
    pen.color(status_color(s, in.verification_enabled));
    line("Status: " + in.verification_text);
    pen.color(kBlack);
    line("Errors Encountered: " + num(s.files_failed));
    // Files this destination does not hold, shown when there are any.
    if (s.files_not_copied > 0) {
        line("Files Not Copied: " + num(s.files_not_copied));
    }
    if (s.files_name_taken > 0) {
        line("Files Skipped (Name Taken): " + num(s.files_name_taken));
    }
    return pen.take();
}

std::string report_file_name(const std::string& today, const std::string& label, int counter) {
    std::string name = today + "_transfer_report_" + label;
    // Counter 0 gives the plain name; 2 gives "2024-05-01_transfer_report_CARD_2.pdf" for the
    // label CARD.
    if (counter > 0) {
        name += "_" + std::to_string(counter);
    }
    return name + ".pdf";
}

void check_label_for_file_name(std::string_view label, std::string_view os_type) {
    const bool windows = platform::os_from_name(os_type) == platform::Os::windows;
    for (const char ch : label) {
        // Where char is signed, the bytes of non-ASCII UTF-8 letters are negative and would pass
        // for control characters in the test below 0x20.
        const auto c = static_cast<unsigned char>(ch);
        bool bad = c == '/' || c == '\0';
        if (windows) {
            bad = bad || c < 0x20 ||
                  std::string_view("<>:\"\\|?*").find(ch) != std::string_view::npos;
        }
        if (bad) {
            // Control characters are named by code point, since printed raw they would be
            // unreadable in the message.
            const std::string shown =
                c < 0x20 ? code_point_name(c) : "'" + std::string(1, ch) + "'";
            throw std::runtime_error("the label holds " + shown +
                                     ", which a report file name cannot hold");
        }
    }
}

std::string to_win_ansi(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        char32_t cp = 0;
        // The loop relies on this call to move i past the character it read.
        if (!next_code_point(utf8, i, cp)) {
            throw std::runtime_error("a report text is not valid UTF-8");
        }
        // Each character becomes exactly one byte, so the result can be shorter than the input:
        // "é" takes two bytes in UTF-8 and one here.
        const int code = win_ansi_code(cp);
        if (code < 0) {
            throw std::runtime_error("character " + code_point_name(cp) + " of '" +
                                     std::string(utf8) + "' has no glyph in the report fonts");
        }
        out.push_back(static_cast<char>(code));
    }
    return out;
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
    // The char8_t string type is what tells the path constructor that the bytes are UTF-8.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

}  // namespace report

std::string fmt_size(std::uint64_t bytes) {
    const double b = static_cast<double>(bytes);
    // The limits are strict, so an exact power stays in the smaller unit: 1048576 bytes give
    // "1024.0 KB" and 1572864 give "1.5 MB".
    if (bytes > 1073741824ULL) {
        return report::format_fixed(b / 1073741824.0, 1) + " GB";
    }
    if (bytes > 1048576ULL) {
        return report::format_fixed(b / 1048576.0, 1) + " MB";
    }
    return report::format_fixed(b / 1024.0, 1) + " KB";
}

}  // namespace vostrel::engine
