/*
 * Turns the figures of a copy job into a PDF in the report folder, with a small text file beside
 * it that holds the result word. The work runs in a fixed order: settle and create the folder, lay
 * out and render the page in memory, save it under a free name, then write the result file.
 * Standard exceptions from these steps end in the log, so callers learn of a failure only there.
 */
#include "engine/transfer_report.h"

#include <stdexcept>
#include <system_error>
#include <vector>

#include "engine/drive_watcher.h"
#include "engine/report_pdf.h"
#include "engine/report_text.h"
#include "engine/transfer_report_layout.h"
#include "platform/durable_file.h"
#include "platform/file_io.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::engine {
namespace fs = std::filesystem;
using namespace report;

namespace {

// Writes the document under a temporary name and gives it the first free final name only when
// it is complete, so a failure never leaves a partial report and never replaces another one.
fs::path save_report(const fs::path& folder, const std::string& today, const std::string& label,
                     const std::string& bytes) {
    // A failure is a platform::FileError naming the step's path.
    return platform::write_file_new(folder, ".transfer_report.tmp-", bytes, [&](int counter) {
        return path_from_utf8(report_file_name(today, label, counter));
    });
}

}  // namespace

fs::path resolve_report_directory(const SettingsManager& settings) {
    // The getter hands back the setting's default when the stored value is not text, so a number
    // in a hand-edited file never becomes a path.
    const fs::path dir = path_from_utf8(settings.get(keys::report_directory));
    if (dir.is_absolute()) {
        return dir;
    }
    return platform::resource_dir() / dir;
}

fs::path report_result_path(const fs::path& report) {
    return report.parent_path() /
           platform::path_from_utf8("." + path_to_utf8(report.filename()) + ".result");
}

std::string report_result_word(const ReportInput& input) {
    const JobStats& s = input.stats;
    const std::string word = fold_verification("PASSED", input.verification_text);
    // Failed or uncopied files override a passing verification: "PASSED" with files_not_copied at
    // 1 becomes "FAILED". Other words stay as they are, and files_name_taken has no say here.
    if (word == "PASSED" && s.files_failed + s.files_not_copied > 0) {
        return "FAILED";
    }
    return word;
}

namespace {

// The report stands without it: a failure is logged only.
void write_result_file(const fs::path& report, const std::string& text) {
    try {
        platform::write_file_replacing(report_result_path(report), text);
    } catch (const std::exception& e) {
        log::error(std::string("Failed to write the report's result file: ") +
                   log::escape(e.what()));
    }
}

}  // namespace

void write_transfer_report(const SettingsManager& settings, const ReportInput& input,
                           const ReportTimes& times) {
    try {
        const fs::path folder = resolve_report_directory(settings);
        try {
            fs::create_directories(folder);
        } catch (const fs::filesystem_error& e) {
            // Rethrown as a FileError so that a folder failure names its step and path as the save
            // failures do.
            throw platform::FileError(platform::FileError::Step::MakeFolder, e.code().value(),
                                      e.path1());
        }
        // The whole PDF is in memory before the save starts, so a layout or rendering error leaves
        // no report file behind.
        const std::string pdf = render_report_pdf(layout_report(input, times));
        const fs::path path = save_report(folder, times.today, file_name_label(input.label), pdf);
        log::info("Transfer report saved to: " + log::escape(path_to_utf8(path)));
        // Comes last because its name derives from the final report path, counter included. The
        // label goes in unaltered, not in its file name form.
        write_result_file(path, report_result_word(input) + "\n" + input.label + "\n");
    } catch (const std::exception& e) {
        log::error(std::string("Failed to generate transfer report: ") + log::escape(e.what()));
    } catch (...) {
        log::error("Failed to generate transfer report: unknown error");
    }
}

void write_transfer_report(const SettingsManager& settings, const ReportInput& input) {
    ReportTimes times;
    // Reading the clock happens before the other overload's handlers apply, so it needs its own.
    try {
        times = current_report_times();
    } catch (const std::exception& e) {
        log::error(std::string("Failed to generate transfer report: ") + log::escape(e.what()));
        return;
    }
    write_transfer_report(settings, input, times);
}

}  // namespace vostrel::engine
