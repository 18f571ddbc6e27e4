/*
 * Prepares report text for drawing and labels for file names. For drawing, the text passes through
 * clean_report_text, then visual_order, then split_runs, which works on code points already in
 * drawing order. For file names, file_name_label escapes and shortens a label, and
 * unescape_file_name_label reverses the escapes. Both paths decode UTF-8 with next_code_point,
 * which leaves the index in place on failure, so the caller must step past the bad byte itself. No
 * state is kept between calls.
 */
#include "engine/report_text.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "engine/hashing.h"
#include "platform/hex_digit.h"

namespace vostrel::engine::report {

namespace {

bool is_control(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

bool is_rtl(char32_t cp) {
    return (cp >= 0x0590 && cp <= 0x08FF) || (cp >= 0xFB1D && cp <= 0xFDFF) ||
           (cp >= 0xFE70 && cp <= 0xFEFF) || (cp >= 0x10800 && cp <= 0x10FFF) ||
           (cp >= 0x1E800 && cp <= 0x1EFFF);
}

// A combining mark of the right-to-left scripts: it stays after its letter when reversed.
bool is_rtl_mark(char32_t cp) {
    // The excluded code points are Hebrew punctuation that stands on its own, so it is reversed
    // like a letter.
    return (cp >= 0x0591 && cp <= 0x05C7 && cp != 0x05BE && cp != 0x05C0 && cp != 0x05C3 &&
            cp != 0x05C6) ||
           (cp >= 0x064B && cp <= 0x065F) || cp == 0x0670;
}

// Blanks and punctuation, which take the direction of the letters around them.
bool is_neutral(char32_t cp) {
    // ASCII digits are not neutral, so a number ends a right-to-left stretch and keeps its own
    // order.
    if (cp < 0x80) {
        return !((cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z'));
    }
    return cp == 0xA0 || (cp >= 0x2000 && cp <= 0x206F) || cp == 0x3000;
}

// Reverses text[begin, end) by clusters of a letter and its marks.
void reverse_clusters(std::u32string& text, std::size_t begin, std::size_t end) {
    std::reverse(text.begin() + static_cast<std::ptrdiff_t>(begin),
                 text.begin() + static_cast<std::ptrdiff_t>(end));
    // Each mark now stands before its letter: move the letter back in front of its marks.
    std::size_t i = begin;
    while (i < end) {
        std::size_t j = i;
        while (j < end && is_rtl_mark(text[j])) {
            ++j;
        }
        // With letters A and B and marks m and n, "AmnB" is first reversed to "BnmA"; reversing
        // "nmA" again gives "BAmn", with the marks back in their stored order. Marks that reach
        // the end without a letter are left as they are.
        if (j > i && j < end) {
            std::reverse(text.begin() + static_cast<std::ptrdiff_t>(i),
                         text.begin() + static_cast<std::ptrdiff_t>(j + 1));
        }
        i = j + 1;
    }
}

// Entry k is the character of code 0x80 + k; 0 marks a code without one.
constexpr std::array<char16_t, 32> kWin1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

void add_run(std::vector<TextRun>& runs, bool unicode_font, char32_t drawn, char32_t stands_for) {
    const bool substitute = stands_for != 0;
    // A run holds either only substitutes or none, so in a substitute run `actual` has one code
    // point for each drawn character. Mixing them would make `actual` replace ordinary text that
    // it does not contain.
    if (runs.empty() || runs.back().unicode_font != unicode_font ||
        runs.back().actual.empty() == substitute) {
        runs.push_back(TextRun{unicode_font, {}, {}});
    }
    append_utf8(runs.back().text, drawn);
    if (substitute) {
        runs.back().actual.push_back(stands_for);
    }
}

bool refused_in_file_name(unsigned char c) {
    // '%' is refused too, since a literal one left in the name could be read back as the start of
    // an escape.
    return c < 0x20 || c == 0x7F ||
           std::string_view("/\\<>:\"|?*%").find(static_cast<char>(c)) != std::string_view::npos;
}

void append_escape(std::string& out, unsigned char c) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += buf;
}

}  // namespace

// Needs i < text.size(), because the lead byte is read without a check. On failure cp may hold a
// partial value.
bool next_code_point(std::string_view text, std::size_t& i, char32_t& cp) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    int extra = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        cp = lead;
        ++i;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        cp = lead & 0x1F;
        extra = 1;
        min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        cp = lead & 0x0F;
        extra = 2;
        min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        cp = lead & 0x07;
        extra = 3;
        min = 0x10000;
    } else {
        return false;
    }
    if (i + extra >= text.size()) {
        return false;
    }
    for (int k = 1; k <= extra; ++k) {
        const unsigned char c = byte(i + k);
        if ((c & 0xC0) != 0x80) {
            return false;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    // The minimum rejects overlong forms: C0 AF decodes to 0x2F, below the 0x80 that a two-byte
    // sequence must reach.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return false;
    }
    i += extra + 1;
    return true;
}

std::string code_point_name(char32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
    return buf;
}

int win_ansi_code(char32_t cp) {
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) {
        return static_cast<int>(cp);
    }
    for (std::size_t k = 0; k < kWin1252High.size(); ++k) {
        // Without the test for 0, U+0000 would match the first empty entry and be given a code.
        if (kWin1252High[k] != 0 && kWin1252High[k] == cp) {
            return static_cast<int>(0x80 + k);
        }
    }
    return -1;
}

std::u32string clean_report_text(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        char32_t cp = 0;
        if (!next_code_point(utf8, i, cp)) {
            out.push_back(kReplacement);
            // Only one byte is skipped, so E2 82 followed by "A" gives two replacements and then
            // "A"; the valid letter is not lost.
            ++i;  // past the offending byte; what follows is decoded afresh
        } else {
            out.push_back(is_control(cp) ? kReplacement : cp);
        }
    }
    return out;
}

std::u32string visual_order(std::u32string text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_rtl(text[i])) {
            ++i;
            continue;
        }
        // The stretch ends after its last right-to-left letter (or mark) before a
        // left-to-right one.
        std::size_t end = i + 1;
        for (std::size_t j = i + 1; j < text.size(); ++j) {
            if (is_rtl(text[j])) {
                // The end moves only on a right-to-left character, so trailing blanks stay outside
                // the stretch. With capitals as right-to-left letters, "ab XY, Z 12" becomes "ab Z
                // ,YX 12".
                end = j + 1;
            } else if (!is_neutral(text[j])) {
                break;
            }
        }
        reverse_clusters(text, i, end);
        i = end;
    }
    return text;
}

std::vector<TextRun> split_runs(std::u32string_view text,
                                const std::function<bool(char32_t)>& unicode_has) {
    // Asked only when needed: a text in the standard fonts alone loads no other font.
    const auto has = [&](char32_t cp) { return unicode_has && unicode_has(cp); };
    std::vector<TextRun> runs;
    for (const char32_t cp : text) {
        // The standard fonts come first, so a character they hold never causes a glyph query. The
        // 0xFFFF limit below matches the 16-bit glyph lookup behind the callback in the PDF
        // writer.
        if (win_ansi_code(cp) >= 0) {
            add_run(runs, false, cp, 0);
        } else if (cp <= 0xFFFF && has(cp)) {
            add_run(runs, true, cp, 0);
        } else if (has(kReplacement)) {
            add_run(runs, true, kReplacement, cp == kReplacement ? 0 : cp);
        } else {
            add_run(runs, false, '?', cp);
        }
    }
    return runs;
}

std::string file_name_label(std::string_view label) {
    constexpr std::size_t kMaxBytes = 100;
    std::string out;
    std::vector<std::size_t> cuts;  // character boundaries in out
    std::size_t i = 0;
    while (i < label.size()) {
        // Recorded before each character is added, so a cut can split neither a UTF-8 sequence nor
        // a %XX escape.
        cuts.push_back(out.size());
        const std::size_t start = i;
        char32_t cp = 0;
        if (!next_code_point(label, i, cp)) {
            append_escape(out, static_cast<unsigned char>(label[i++]));
        } else if (cp < 0x80 && refused_in_file_name(static_cast<unsigned char>(cp))) {
            append_escape(out, static_cast<unsigned char>(cp));
        } else {
            out.append(label.substr(start, i - start));
        }
    }
    if (out.size() <= kMaxBytes) {
        return out;
    }
    Sha256 sha;
    // The hash covers the whole original label, so long labels that share the kept beginning still
    // get different tags.
    sha.update(label.data(), label.size());
    const std::string tag = "~" + sha.hex_digest().substr(0, 8);
    // The tag takes 9 bytes and leaves 91. Forty '/' escape to 120 bytes with a boundary every 3,
    // so the cut falls at 90 and the result has 99 bytes.
    const std::size_t room = kMaxBytes - tag.size();
    std::size_t cut = 0;
    for (const std::size_t c : cuts) {
        if (c > room) {
            break;
        }
        cut = c;
    }
    return out.substr(0, cut) + tag;
}

std::string unescape_file_name_label(std::string_view text) {
    using platform::hex_digit_value;
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hex digits after it is copied as it stands. Decoded output is not
        // scanned again: "%252F" gives "%2F", not "/".
        if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
            hex_digit_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 +
                                            hex_digit_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace vostrel::engine::report
