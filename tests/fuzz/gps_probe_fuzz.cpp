// A card file's bytes through the job's GPS read: the content decision in this process, the
// parse in the contained child. Whatever the child does, this process goes on.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/gps_probe.h"
#include "platform/child_process.h"

namespace {

vostrel::engine::GpsProbe& probe() {
    static auto* p = [] {
        vostrel::engine::GpsProbeOptions options;
        options.file_deadline = std::chrono::seconds(2);
        return new vostrel::engine::GpsProbe(options);
    }();
    return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("vostrel-gps-probe-fuzz-" + std::to_string(::getpid()) + ".jpg");
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    const auto gps = probe().read(file);
    if (gps.latitude.has_value() != gps.longitude.has_value()) {
        std::abort();  // a position is both values or neither
    }
    return 0;
}
