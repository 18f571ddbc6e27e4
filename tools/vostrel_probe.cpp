// vostrel-probe: reads the GPS positions of the files named on its standard input, one UTF-8
// path a line, and answers each on its standard output ("GPS <latitude> <longitude>" or
// "NONE"). The job that starts it bounds its memory, processor time and every answer's wait.
#include <cstdio>
#include <iostream>
#include <string>

#include "engine/gps_probe.h"
#include "engine/gps_reader.h"
#include "platform/child_process.h"
#include "platform/platform_utils.h"

int main() {
    using namespace vostrel;
    platform::prepare_helper_process();
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const auto path = engine::unescape_request(line);
        const engine::GpsCoordinates gps =
            path ? engine::extract_gps_coordinates(platform::path_from_utf8(*path))
                 : engine::GpsCoordinates{};
        const std::string answer = engine::answer_line(gps) + "\n";
        std::fwrite(answer.data(), 1, answer.size(), stdout);
        if (std::fflush(stdout) != 0) {
            return 1;
        }
    }
    return 0;
}
