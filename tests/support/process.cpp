#include "tests/support/process.h"

#include <system_error>

namespace vostrel::test_support {

platform::ProcessResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    platform::ProcessRequest request;
    request.argv = argv;
    request.stdin_text = options.stdin_text;
    request.working_dir = options.working_dir;
    request.environment = options.environment;
    try {
        return platform::run_process(request);
    } catch (const std::system_error& e) {
        return {-1, {}, std::string("cannot start: ") + e.what()};
    }
}

}  // namespace vostrel::test_support
