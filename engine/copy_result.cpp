// A copy job's result: its closing line, its counts folded into a result and a verification
// text, its transfer report.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/copy_job_internal.h"
#include "engine/settings_keys.h"
#include "engine/transfer_report.h"

namespace vostrel::engine {

namespace detail {
namespace fs = std::filesystem;

// Files not copied and files whose name was taken have no place in this line; verification_text()
// names them.
std::string finished_line(const std::string& label, const JobStats& stats) {
    return "Finished processing " + label + ". Copied: " + std::to_string(stats.files_copied) +
           ", Skipped: " + std::to_string(stats.files_skipped) +
           ", Failed: " + std::to_string(stats.files_failed);
}

// The failure count adds up every kind of file that did not arrive: 1 failed, 2 not copied and 3
// with the name taken give 6. Of the ways a job can end, only a removed card is passed on.
CopyResult job_result(const CopyJobReport& report, bool verify, JobEnd end) {
    const JobStats& stats = report.stats;
    return {stats.files_copied, verification_text(verify, stats, report.files_mismatched),
            stats.files_failed + stats.files_not_copied + stats.files_name_taken,
            end == JobEnd::CardRemoved};
}

// report.result must already be filled in, for instance from job_result(), because its
// verification text is copied into the report.
void write_report_if_enabled(const SettingsManager& settings, const CopyJobReport& report,
                             const std::string& label, const fs::path& dest_base, bool verify) {
    if (!settings.get(keys::generate_report)) {
        return;
    }
    try {
        ReportInput input;
        input.stats = report.stats;
        input.duration = report.duration;
        input.label = label;
        input.destination_base = dest_base;
        input.verification_enabled = verify;
        input.verification_text = report.result.verification;
        write_transfer_report(settings, input);
    } catch (...) {
        // The report logs its own failures; the copy result stands.
    }
}

}  // namespace detail

// The most serious result decides the text: failures first, then taken names, then whether
// verification was on. Failures are joined in a fixed order, whatever verify says.
std::string verification_text(bool verify, const JobStats& s, std::int64_t mismatched) {
    std::vector<std::string> failed;
    if (mismatched > 0) {
        failed.push_back(std::to_string(mismatched) + " errors during verification");
    }
    // Mismatched files are also counted in files_failed, so they are subtracted here. With 5
    // failed and 2 of them mismatched, the text is "FAILED (2 errors during verification, 3 files
    // failed)".
    if (s.files_failed > mismatched) {
        failed.push_back(std::to_string(s.files_failed - mismatched) + " files failed");
    }
    if (s.files_not_copied > 0) {
        failed.push_back(std::to_string(s.files_not_copied) + " files not copied");
    }
    if (!failed.empty()) {
        std::string text = "FAILED (" + failed[0];
        for (std::size_t i = 1; i < failed.size(); ++i) {
            text += ", " + failed[i];
        }
        return text + ")";
    }
    // Reached only without failures; a FAILED text leaves the taken names out.
    if (s.files_name_taken > 0) {
        return "SKIPPED (" + std::to_string(s.files_name_taken) + " files skipped, name taken)";
    }
    if (!verify) {
        return std::string(kVerificationDisabled);
    }
    // Verified over copied: 12 of 12 reads "12/12 Files Verified (SHA256)".
    return std::to_string(s.files_verified) + "/" + std::to_string(s.files_copied) +
           " Files Verified (SHA256)";
}

}  // namespace vostrel::engine
