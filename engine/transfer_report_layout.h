// The transfer report's page as a list of cells, and the figures and texts drawn in them.
// Kept apart from the PDF writer so the layout and the number rules can be checked directly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/transfer_report.h"

namespace vostrel::engine::report {

enum class FontStyle { Regular, Bold, Italic };
enum class Align { Left, Center };

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
    bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb kBlack{0, 0, 0};
inline constexpr Rgb kGreen{0, 128, 0};
inline constexpr Rgb kRed{255, 0, 0};
inline constexpr Rgb kHeadingFill{240, 240, 240};

// One text cell; measures in millimetres from the page's top-left corner.
struct Cell {
    FontStyle style = FontStyle::Regular;
    double size_pt = 11;
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
    std::string text;  // UTF-8
    Align align = Align::Left;
    bool fill = false;
    Rgb color = kBlack;
};

// A4 portrait in millimetres; 1 mm = 72 / 25.4 pt.
inline constexpr double kPageWidthMm = 210.0;
inline constexpr double kPageHeightMm = 297.0;
inline constexpr double kPointsPerMm = 72.0 / 25.4;
// Left text inset of a cell that is not centred.
inline constexpr double kCellMarginMm = 1.0;

// Today ("%Y-%m-%d") and the generated stamp ("%Y-%m-%d %H:%M:%S") in local time.
ReportTimes current_report_times();

// The cells of the page, top to bottom, left to right.
std::vector<Cell> layout_report(const ReportInput& input, const ReportTimes& times);

// The duration the figures use: at least 0.1 s.
double effective_duration(double duration);
// "{mins}m {secs}s"
std::string transfer_time_text(double duration);
// bytes / 1048576 / duration with one decimal.
std::string speed_text(std::uint64_t bytes_copied, double duration);
// gps_count / files_copied x 100 as a whole number, halves to the even neighbour; 0 without
// copied files.
std::string gps_share_text(std::int64_t gps_count, std::int64_t files_copied);
// Colour of the status line: red with a failed or unhandled file, green for a verified job
// that copied files and left none out, black otherwise.
Rgb status_color(const JobStats& stats, bool verification_enabled);

// A finite value in fixed notation with the given number of decimals, rounded half to even
// on the exact binary value; independent of the C locale.
std::string format_fixed(double value, int decimals);

// "{today}_transfer_report_{label}.pdf", or "..._{counter}.pdf" for a counter above 0.
std::string report_file_name(const std::string& today, const std::string& label, int counter);

// Throws std::runtime_error when the label holds a character that a file name cannot hold
// on the given host ("Windows" adds <>:"\|?* and control characters to '/' and NUL).
void check_label_for_file_name(std::string_view label, std::string_view os_type);

// UTF-8 to the standard fonts' WinAnsi code page (Latin-1 plus the Windows-1252 extras).
// Throws std::runtime_error naming the first character that has no code there.
std::string to_win_ansi(std::string_view utf8);

// UTF-8 text to a path, and back, without going through the host's narrow code page.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace vostrel::engine::report
