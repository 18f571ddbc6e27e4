// Child process for the run_process tests: test_child EXIT_CODE STDERR_HEX [ARGS...]
// Prints each ARG and then its standard input in hex, one per line, writes the decoded
// STDERR_HEX to standard error and exits with EXIT_CODE. With VOSTREL_TEST_CHILD_REPORT set,
// first prints "cwd" with its working folder and "variable" with that variable's value, in hex.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "platform/host_native.h"
#include "platform/platform_utils.h"
#include "tests/platform/test_support.h"

using vostrel::platform::testing::hex;
using vostrel::platform::testing::unhex;

int main(int argc, char** argv) {
    const auto args = vostrel::platform::native::arguments(argc, argv);
    if (args.size() < 3) {
        return 100;
    }
    std::string input;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        input.append(buffer, n);
    }
    if (const char* report = std::getenv("VOSTREL_TEST_CHILD_REPORT")) {
        const std::string cwd = vostrel::platform::path_to_utf8(std::filesystem::current_path());
        std::printf("cwd %s\nvariable %s\n", hex(cwd).c_str(), hex(report).c_str());
    }
    for (std::size_t i = 3; i < args.size(); ++i) {
        std::printf("%s\n", hex(args[i]).c_str());
    }
    std::printf("stdin %s\n", hex(input).c_str());
    std::fflush(stdout);
    const std::string err = unhex(args[2]);
    std::fwrite(err.data(), 1, err.size(), stderr);
    std::fflush(stderr);
    return std::atoi(args[1].c_str());
}
