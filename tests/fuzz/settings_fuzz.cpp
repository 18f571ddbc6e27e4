// The settings file's text: parsed, and when it loads, written back and parsed again.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "engine/settings_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vostrel::engine::Json table;
    try {
        table = vostrel::engine::parse_settings_text(text);
    } catch (const std::exception&) {
        return 0;  // a damaged file: the store keeps its defaults
    }
    const std::string saved = vostrel::engine::SettingsManager::serialize(table);
    (void)vostrel::engine::parse_settings_text(saved);  // what was written must load again
    return 0;
}
