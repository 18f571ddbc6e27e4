// A transfer report whose file fails at any step leaves no file behind and says which one.
#include <gtest/gtest.h>

#include "engine/settings_manager.h"
#include "engine/transfer_report.h"
#include "platform/log.h"
#include "tests/faults/fault_support.h"
#include "tests/support/log_matchers.h"

using vostrel::test_support::HasSubstr;
using vostrel::test_support::StartsWith;
namespace vostrel::faults {
namespace {

// Each row pairs one operation to fail with its errno and the text expected in the log. The
// parameterised test passes the row to the shim, writes a report below a fresh temporary folder,
// then checks the report folder and the captured log. The capture starts before the shim and
// outlives it, so a message logged during the fault can still be read once the shim has gone.
struct ReportFault {
    const char* name;
    const char* ops;
    int err;
    const char* err_text;
    // True just for the mkstemp row: when creation fails there is no temporary file to name, so
    // the message quotes the folder.
    bool names_folder;  // else the temporary file
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReportFault.
void PrintTo(const ReportFault& c, std::ostream* os) {
    *os << c.name;
}

class ReportSaveFault : public ::testing::TestWithParam<ReportFault> {};

TEST_P(ReportSaveFault, LeavesNoFileAndNamesThePath) {
    const ReportFault& c = GetParam();
    TempDir tmp;
    const fs::path reports = tmp / "reports";
    engine::SettingsManager settings(tmp / "settings.json", "Linux", tmp.path());
    settings.set("report_directory", reports.string());
    engine::ReportInput input;
    input.label = "CARD_A";
    input.destination_base = tmp / "dest";

    log::Capture capture;
    {
        ShimScope shim({{"MATCH", (reports / ".transfer_report.tmp-*").string()},
                        {"OPS", c.ops},
                        {"ERRNO", std::to_string(c.err)}});
        engine::write_transfer_report(settings, input, {"2024-03-07", "2024-03-07 14:05:09"});
        // Read while the shim is still alive; a count of zero would mean that the checks below
        // judge an ordinary save.
        EXPECT_GT(shim.faults(), 0) << "the fault at " << c.ops << " never fired";
    }

    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(files_below(reports).empty()) << files_below(reports).front();
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 1u);
    const std::string want =
        std::string("Failed to generate transfer report: [Errno ") + std::to_string(c.err) + "] " +
        c.err_text + ": '" +
        (c.names_folder ? reports.string() : (reports / ".transfer_report.tmp-").string());
    // Only the start is compared, because mkstemp gives the temporary name a varying ending.
    EXPECT_THAT(messages[0], StartsWith(want)) << messages[0];
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ReportSaveFault,
    ::testing::Values(ReportFault{"create", "mkstemp", EACCES, "Permission denied", true},
                      ReportFault{"chmod", "fchmod", EIO, "Input/output error", false},
                      ReportFault{"write", "write", ENOSPC, "No space left on device", false},
                      ReportFault{"flush", "fsync", EIO, "Input/output error", false},
                      ReportFault{"close", "close", EIO, "Input/output error", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vostrel::faults
