// Stands in for powershell.exe under Wine, which has none that runs scripts: appends its
// arguments, hex-encoded one per line and followed by an empty line, to the file named by
// VOSTREL_PS_LOG, and writes the shortcut that the script names (a text file holding the
// target) so that the uninstaller has something to delete.
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/host_native.h"
#include "platform/platform_utils.h"
#include "tests/platform/test_support.h"

int main(int argc, char** argv) {
    using namespace vostrel::platform;
    const auto args = native::arguments(argc, argv);
    if (auto log = native::environment_variable("VOSTREL_PS_LOG")) {
        std::ofstream out(path_from_utf8(*log), std::ios::binary | std::ios::app);
        for (std::size_t i = 1; i < args.size(); ++i) {
            out << testing::hex(args[i]) << "\n";
        }
        out << "\n";
    }
    if (args.size() == 3 && args[1] == "-Command") {
        const auto tokens = testing::tokenize_powershell(args[2]);
        if (tokens.literals.size() >= 3) {
            const auto shortcut = path_from_utf8(tokens.literals[1]);
            std::error_code ec;
            std::filesystem::create_directories(shortcut.parent_path(), ec);
            std::ofstream(shortcut, std::ios::binary) << tokens.literals[2];
        }
    }
    return 0;
}
