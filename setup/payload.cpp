/*
 * Puts the embedded payload on disk: create_unpack_folder makes a fresh folder, unpack_payload
 * fills it from memory, and UnpackFolder's destructor removes it. Failures in making or filling
 * the folder are thrown; those of the removal are dropped.
 */
#include "setup/payload.h"

#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "platform/paths.h"

namespace vostrel::setup {

void unpack_payload(std::span<const PayloadFile> files, const std::filesystem::path& folder) {
    for (const PayloadFile& file : files) {
        const std::filesystem::path relative = platform::path_from_utf8(file.name);
        // On Windows a name like C:x is relative yet has a root name, and appending it can replace
        // the folder altogether, so both are tested.
        bool inside = !relative.empty() && relative.is_relative() && !relative.has_root_name();
        for (const auto& part : relative) {
            inside = inside && part != "..";
        }
        if (!inside) {
            throw std::runtime_error(std::string("payload name outside its folder: ") + file.name);
        }
        const std::filesystem::path target = folder / relative;
        std::filesystem::create_directories(target.parent_path());
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data),
                  static_cast<std::streamsize>(file.size));
        // Closing flushes the buffer, so a write that fails only then, as on a full disk, is still
        // caught by the test below.
        out.close();
        if (!out) {
            throw std::filesystem::filesystem_error("cannot write", target,
                                                    std::make_error_code(std::errc::io_error));
        }
    }
}

std::filesystem::path create_unpack_folder(const std::string& prefix) {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::mt19937_64 numbers(
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path folder =
            base / platform::path_from_utf8(prefix + std::to_string(numbers() % 1000000000));
        // create_directory returns false for a folder that already exists, so one made by another
        // run is not taken over and the next number is tried.
        if (std::filesystem::create_directory(folder)) {
            return folder;
        }
    }
    throw std::filesystem::filesystem_error("cannot make a temporary folder", base,
                                            std::make_error_code(std::errc::file_exists));
}

UnpackFolder::~UnpackFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace vostrel::setup
