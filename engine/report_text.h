// Report texts as the PDF writer draws them: cleaned of what no font draws, put in visual
// order, and cut into runs for the standard fonts and for the embedded Unicode font. Also the
// label's form inside a report file name.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/case_fold.h"  // append_utf8

namespace vostrel::engine::report {

inline constexpr char32_t kReplacement = 0xFFFD;

// UTF-8 to code points. Malformed UTF-8 (a stray, truncated or overlong sequence, a
// surrogate) and control characters (C0, DEL, C1) each become U+FFFD.
std::u32string clean_report_text(std::string_view utf8);

// Puts right-to-left letters (Hebrew, Arabic, Syriac, Thaana, NKo, ...) in the order they are
// drawn from left to right: each stretch of them, with the blanks and neutral signs between
// two of them, is reversed. Left-to-right text is unchanged.
std::u32string visual_order(std::u32string text);

// A piece of a line drawn with one font. `text` is UTF-8; `actual` is what the piece stands
// for when the drawn glyphs stand in for other characters (empty: the text itself).
struct TextRun {
    bool unicode_font = false;  // false: the standard fonts (WinAnsi)
    std::string text;
    std::u32string actual;
    bool operator==(const TextRun&) const = default;
};

// Cuts a cleaned text into runs: characters the standard fonts' code page holds go to them,
// others to the Unicode font when it has their glyph, and any other character is drawn as
// U+FFFD (or '?' without a Unicode font) standing for itself. `unicode_has` is null when no
// Unicode font could be loaded.
std::vector<TextRun> split_runs(std::u32string_view text,
                                const std::function<bool(char32_t)>& unicode_has);

// The WinAnsi code of a character, or -1 when the code page has none.
int win_ansi_code(char32_t cp);
// Decodes one UTF-8 sequence at text[i] and moves i past it; false, with i unchanged, for a
// malformed sequence or a surrogate.
bool next_code_point(std::string_view text, std::size_t& i, char32_t& cp);
// A code point as "U+0041".
std::string code_point_name(char32_t cp);

// The label as it stands in a report file name. Characters that a file name cannot hold on
// any of the hosts' file systems ('/', '\', <>:"|?*, control characters), '%' itself and
// bytes that are not UTF-8 are written as %XX. A result longer than the file name's room is
// cut at a character boundary and ends with "~" and 8 hex digits of the label's SHA-256, so
// that each card keeps its own name.
std::string file_name_label(std::string_view label);
// Undoes the %XX escapes of file_name_label (a cut label stays cut).
std::string unescape_file_name_label(std::string_view text);

}  // namespace vostrel::engine::report
