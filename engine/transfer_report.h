// One-page PDF summary of a copy job.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/media.h"
#include "engine/settings_manager.h"

namespace vostrel::engine {

struct ReportInput {
    JobStats stats;
    double duration = 0.1;  // seconds, at least 0.1
    std::string label;
    std::filesystem::path destination_base;
    bool verification_enabled = true;
    std::string verification_text;
};

// The two clock readings of a report: the date of its name and date line, and the time
// of its "Generated on" line.
struct ReportTimes {
    std::string today;      // "%Y-%m-%d"
    std::string generated;  // "%Y-%m-%d %H:%M:%S"
};

// Writes the report into the report folder and logs its path; lets no failure out.
void write_transfer_report(const SettingsManager& settings, const ReportInput& input);
// The same with given clock readings.
void write_transfer_report(const SettingsManager& settings, const ReportInput& input,
                           const ReportTimes& times);

// "1.5 MiB", "1024.0 KiB", "0.0 KiB"
std::string fmt_size(std::uint64_t bytes);

// The small file beside a report that holds its result word ("PASSED", "FAILED" or "SKIPPED")
// and the card's label, one a line, so that a list of reports needs no look into the PDF:
// ".{report file name}.result".
std::filesystem::path report_result_path(const std::filesystem::path& report);
// A report's result word from its statistics and verification text.
std::string report_result_word(const ReportInput& input);

// The report folder: report_directory, a relative value taken against the resource folder.
std::filesystem::path resolve_report_directory(const SettingsManager& settings);

}  // namespace vostrel::engine
