// The report's text conversion (UTF-8 to the PDF fonts' code page) and its file names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "engine/transfer_report_layout.h"

namespace report = vostrel::engine::report;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const std::string ansi = report::to_win_ansi(text);
        if (ansi.size() > text.size()) {
            std::abort();  // one byte per character, never more than its UTF-8 form
        }
    } catch (const std::exception&) {
        // invalid UTF-8 or a character the fonts lack: refused with a message
    }
    for (const char* os : {"Windows", "Darwin", "Linux"}) {
        try {
            report::check_label_for_file_name(text, os);
            (void)report::report_file_name("2024-03-07", std::string(text), 2);
        } catch (const std::exception&) {
        }
    }
    return 0;
}
