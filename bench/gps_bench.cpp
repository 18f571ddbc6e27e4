// vostrel-bench-gps [FOLDER]: the GPS read of a card of 1000 photos (JPEGs with a position,
// 48 KiB each, and every tenth a DNG read through the EXIF library) in this process against
// the contained read in vostrel-probe, one file after the other as the job asks. Prints the
// median of five rounds of each, per card and per file.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/gps_probe.h"
#include "engine/gps_reader.h"
#include "tests/engine/photo_fixtures.h"

namespace fs = std::filesystem;
using namespace vostrel;

namespace {

const std::map<std::string, std::string> kParis = {
    {"Exif.Image.Make", "Bench"},
    {"Exif.GPSInfo.GPSLatitudeRef", "N"},
    {"Exif.GPSInfo.GPSLatitude", "48/1 51/1 295/10"},
    {"Exif.GPSInfo.GPSLongitudeRef", "E"},
    {"Exif.GPSInfo.GPSLongitude", "2/1 17/1 402/10"},
};

std::vector<fs::path> make_card(const fs::path& dir, int count) {
    fs::create_directories(dir);
    photo_fixtures::make_jpeg(dir / "seed.jpg", kParis);
    const std::string jpeg = photo_fixtures::read_all(dir / "seed.jpg");
    const std::string tiff = photo_fixtures::tiff_block(kParis);
    const std::string padding(48 * 1024 - jpeg.size(), '\x55');  // stands for the image data
    std::vector<fs::path> files;
    for (int i = 0; i < count; ++i) {
        const bool raw = i % 10 == 9;
        files.push_back(dir / ("IMG_" + std::to_string(1000 + i) + (raw ? ".DNG" : ".JPG")));
        std::ofstream(files.back(), std::ios::binary) << (raw ? tiff + padding : jpeg + padding);
    }
    fs::remove(dir / "seed.jpg");
    return files;
}

// Seconds of the median of five rounds; found gets the positions of the last round.
double median_seconds(const std::function<int()>& round, int& found) {
    std::vector<double> times;
    for (int r = 0; r < 5; ++r) {
        const auto start = std::chrono::steady_clock::now();
        found = round();
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[2];
}

void print(const char* name, double seconds, int found, int files) {
    std::printf("%-34s %8.1f ms %8.1f us/file  %d positions\n", name, seconds * 1e3,
                seconds * 1e6 / files, found);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir =
        argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "vostrel-gps-bench";
    const int count = 1000;
    const std::vector<fs::path> files = make_card(dir, count);
    int found = 0;
    const double in_process = median_seconds(
        [&] {
            int n = 0;
            for (const auto& f : files) {
                n += engine::extract_gps_coordinates(f).has_position() ? 1 : 0;
            }
            return n;
        },
        found);
    print("in-process read", in_process, found, count);
    const double contained = median_seconds(
        [&] {
            engine::GpsProbe probe;
            int n = 0;
            for (const auto& f : files) {
                n += probe.read(f).has_position() ? 1 : 0;
            }
            return n;
        },
        found);
    print("contained read (vostrel-probe)", contained, found, count);
    const double counted = median_seconds(
        [&] {
            engine::GpsCounter counter;
            for (const auto& f : files) {
                counter.add(f);
            }
            return static_cast<int>(counter.finish());
        },
        found);
    print("contained, job's counter thread", counted, found, count);
    std::printf("contained / in-process: %.2f\n", contained / in_process);
    fs::remove_all(dir);
    return 0;
}
