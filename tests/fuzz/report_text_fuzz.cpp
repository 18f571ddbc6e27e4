// The report's text handling: the standard fonts' code page, cleaning, visual order, runs by
// font, and the label's form in a file name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "engine/report_text.h"
#include "engine/transfer_report_layout.h"

namespace report = vostrel::engine::report;

namespace {

void check_runs(std::string_view text) {
    const std::u32string clean = report::clean_report_text(text);
    const std::u32string visual = report::visual_order(clean);
    if (visual.size() != clean.size()) {
        std::abort();  // reordering neither adds nor drops a character
    }
    // A font with every other letter, and no font at all.
    const auto half = [](char32_t cp) { return cp % 2 == 0 || cp == report::kReplacement; };
    for (const bool with_font : {true, false}) {
        const auto runs =
            with_font ? report::split_runs(visual, half) : report::split_runs(visual, nullptr);
        for (const auto& run : runs) {
            if (run.text.empty()) {
                std::abort();
            }
            if (!run.unicode_font) {
                (void)report::to_win_ansi(run.text);  // throws if a run is not in the code page
            }
        }
    }
}

void check_file_name(std::string_view text) {
    const std::string label = report::file_name_label(text);
    for (const char* os : {"Windows", "Darwin", "Linux"}) {
        report::check_label_for_file_name(label, os);  // throws: a name the host refuses
    }
    if (label.size() > 100) {
        std::abort();
    }
    if (label.find('~') == std::string::npos && report::unescape_file_name_label(label) != text) {
        std::abort();  // an escaped label reads back as the card's own
    }
    (void)report::report_file_name("2024-03-07", label, 2);
}

}  // namespace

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
    check_runs(text);  // an exception here is a fault: libFuzzer reports it
    check_file_name(text);
    return 0;
}
