// Child processes of the tests, run through the platform's process runner.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/host_seam.h"

namespace vostrel::test_support {

struct RunOptions {
    std::filesystem::path working_dir{};               // empty: the test's own
    std::map<std::string, std::string> environment{};  // set over the test's variables
    std::string stdin_text{};
};

// Runs argv (argv[0] a path or a name on PATH) to its end and returns its exit code (-N for a
// child killed by signal N) and its output. A program that cannot start gives exit code -1
// and the reason on standard error.
platform::ProcessResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

#ifndef _WIN32
// Starts the program (with args, none by default) and returns at once with its process id (-1
// when it cannot be forked): in the working folder, its standard output and error into
// `output`, the variables set over the test's. The test signals and reaps it.
int start_background(const std::filesystem::path& exe, const std::filesystem::path& working_dir,
                     const std::filesystem::path& output,
                     const std::map<std::string, std::string>& environment = {},
                     const std::vector<std::string>& args = {});
#endif

}  // namespace vostrel::test_support
