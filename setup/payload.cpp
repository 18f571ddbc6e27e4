#include "setup/payload.h"

#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/platform_utils.h"

namespace vostrel::setup {

void unpack_payload(std::span<const PayloadFile> files, const std::filesystem::path& folder) {
    for (const PayloadFile& file : files) {
        const std::filesystem::path relative = platform::path_from_utf8(file.name);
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
        out.close();
        if (!out) {
            throw std::filesystem::filesystem_error("cannot write", target,
                                                    std::make_error_code(std::errc::io_error));
        }
    }
}

}  // namespace vostrel::setup
