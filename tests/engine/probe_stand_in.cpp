// A stand-in for vostrel-probe that misbehaves on request: the word after a JPEG's first
// three bytes says what it does with a file ("crash", "spin", "sleep", "hog", "garbage";
// anything else is answered with the position 1, 2).
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/gps_probe.h"
#include "platform/child_process.h"
#include "platform/platform_utils.h"

namespace {

std::string word_of(const std::string& path) {
    std::ifstream in(vostrel::platform::path_from_utf8(path), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.size() > 3 ? bytes.substr(3) : std::string();
}

void answer(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main() {
    vostrel::platform::prepare_helper_process();
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto path = vostrel::engine::unescape_request(line);
        const std::string word = path ? word_of(*path) : "";
        if (word == "crash") {
            std::raise(SIGSEGV);
        } else if (word == "spin") {
            std::atomic<unsigned long> turns{0};
            for (;;) {
                turns.fetch_add(1, std::memory_order_relaxed);
            }
        } else if (word == "sleep") {
            std::this_thread::sleep_for(std::chrono::hours(1));
        } else if (word == "hog") {
            std::vector<std::vector<char>> blocks;
            for (;;) {
                blocks.emplace_back(std::size_t{64} << 20, 'x');  // touched, so it counts
            }
        } else if (word == "garbage") {
            answer("GPS north east\n");
        } else {
            answer("GPS 1 2\n");
        }
    }
    return 0;
}
