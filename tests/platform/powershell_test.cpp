/*
 * Checks that text put into PowerShell scripts and Windows command lines stays data and never
 * becomes code or splits into further arguments. For scripts, tokenize_powershell separates the
 * code, with <S> in place of each string, from the values of the strings. The code must equal that
 * of a harmless reference, and the values must equal the input. One shared list of awkward paths
 * feeds the literal, shortcut and eject tests. Command lines are checked by a round trip:
 * parse_command_line splits what windows_command_line joined, and the arguments must match.
 */
#include <gtest/gtest.h>

#include "platform/powershell.h"
#include "tests/platform/test_support.h"

namespace vostrel::platform {
namespace {

using testing::tokenize_powershell;

// Paths that would change a script if they were spliced in as code.
const std::vector<std::string>& hostile_paths() {
    static const std::vector<std::string> paths = {
        "C:\\Program Files\\Vostrel\\Vostrel.exe",
        "C:\\Users\\O'Brien\\Vostrel.exe",
        "C:\\Users\\x\\'; Remove-Item -Recurse C:\\; '\\Vostrel.exe",
        "C:\\ends with a quote'",
        "C:\\''doubled''\\Vostrel.exe",
        "C:\\say \"hi\"\\Vostrel.exe",
        "C:\\$env:USERPROFILE\\$(Stop-Computer)\\${x}\\Vostrel.exe",
        "C:\\back`tick\\`$x\\Vostrel.exe`",
        "C:\\a;b & c | d\\Vostrel.exe",
        "C:\\100%\\%APPDATA%\\Vostrel.exe",
        "C:\\line\nbreak\\Vostrel.exe",
        "C:\\Fotos\\J\xC3\xBCrgen\\\xCE\xA9mega\\\xE5\x86\x99\xE7\x9C\x9F\\Vostrel.exe",
        // U+2018, U+2019, U+201A and U+201B, which PowerShell also takes for quotes.
        "C:\\\xE2\x80\x98left\xE2\x80\x99right\xE2\x80\x9Alow\xE2\x80\x9Bhigh\\Vostrel.exe",
        "C:\\\xE2\x80\x99; Stop-Computer; \xE2\x80\x98\\Vostrel.exe",
        "",
    };
    return paths;
}

TEST(PowerShellLiteral, EveryHostilePathIsOneLiteralValue) {
    for (const auto& path : hostile_paths()) {
        // For O'Brien the literal holds two quotes, which read back as one. A quote left single
        // would end the string early, and the remainder of the path would show up in the code
        // beside <S>.
        const auto tokens = tokenize_powershell("$x = " + powershell_literal(path) + "\n");
        EXPECT_EQ(tokens.code, "$x = <S>\n") << path;
        ASSERT_EQ(tokens.literals.size(), 1U) << path;
        EXPECT_EQ(tokens.literals[0], path);
    }
}

TEST(PowerShellLiteral, QuotesAreDoubledAndNothingElseChanges) {
    // Each kind of quote is doubled with itself: U+2018 becomes two U+2018, not an ASCII quote and
    // a curly one. All three bytes must be compared, as U+201C starts with the same two and must
    // stay single.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "'plain'"},
        {"O'Brien", "'O''Brien'"},
        {"$x `y` \"z\" ; & %p%", "'$x `y` \"z\" ; & %p%'"},
        {"\xE2\x80\x98q\xE2\x80\x9B", "'\xE2\x80\x98\xE2\x80\x98q\xE2\x80\x9B\xE2\x80\x9B'"},
        // U+201C (a double quote) and U+2026 share the lead bytes and are left alone.
        {"\xE2\x80\x9C\xE2\x80\xA6", "'\xE2\x80\x9C\xE2\x80\xA6'"},
    };
    for (const auto& [text, literal] : cases) {
        EXPECT_EQ(powershell_literal(text), literal);
    }
}

TEST(ShortcutScript, HostilePathsLeaveTheCodeUnchanged) {
    const std::string reference =
        tokenize_powershell(shortcut_script("C:\\s.lnk", "C:\\t.exe", "C:\\")).code;
    for (const auto& path : hostile_paths()) {
        const std::string lnk = path + ".lnk";
        const std::string folder = "dir of " + path;
        const auto tokens = tokenize_powershell(shortcut_script(lnk, path, folder));
        EXPECT_EQ(tokens.code, reference) << path;
        // "Stop" is the script's own string and comes first. Link, target and folder differ in
        // every round, so swapped arguments would fail here too.
        EXPECT_EQ(tokens.literals, (std::vector<std::string>{"Stop", lnk, path, folder}));
    }
}

TEST(EjectScript, HostileDrivesLeaveTheCodeUnchanged) {
    const auto reference = tokenize_powershell(eject_script("E:"));
    for (const auto& drive : hostile_paths()) {
        const auto tokens = tokenize_powershell(eject_script(drive));
        EXPECT_EQ(tokens.code, reference.code) << drive;
        // Checked with ASSERT because the lines below index the strings, and std::equal is given
        // no end for the reference and would read past it if the counts differed.
        ASSERT_EQ(tokens.literals.size(), reference.literals.size()) << drive;
        EXPECT_EQ(tokens.literals[0], drive);
        // The script holds the drive twice, once as given and once without colons: "E:" also
        // appears as "E". Every colon goes, not just the one after the letter.
        std::string letter = drive;
        std::erase(letter, ':');
        EXPECT_EQ(tokens.literals[1], letter);
        EXPECT_TRUE(std::equal(tokens.literals.begin() + 2, tokens.literals.end(),
                               reference.literals.begin() + 2));
    }
}

// The C runtime's rules for splitting a command line (arguments after the program name).
std::vector<std::wstring> parse_command_line(const std::wstring& line) {
    std::vector<std::wstring> args;
    std::size_t i = 0;
    // Program name: up to the first blank outside quotes; quotes only toggle.
    std::wstring program;
    bool quoted = false;
    for (; i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t')); ++i) {
        if (line[i] == L'"') {
            quoted = !quoted;
        } else {
            program += line[i];
        }
    }
    args.push_back(program);
    for (;;) {
        while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) {
            ++i;
        }
        if (i >= line.size()) {
            break;
        }
        std::wstring arg;
        bool in_quotes = false;
        while (i < line.size() && (in_quotes || (line[i] != L' ' && line[i] != L'\t'))) {
            // Backslashes are special only in front of a quote, so they are counted first. Two and
            // a quote give one backslash and a quote that toggles; three and a quote give one
            // backslash and a literal quote.
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == L'\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == L'"') {
                arg.append(backslashes / 2, L'\\');
                if (backslashes % 2 == 1) {
                    arg += L'"';
                } else if (in_quotes && i + 1 < line.size() && line[i + 1] == L'"') {
                    arg += L'"';
                    ++i;
                } else {
                    in_quotes = !in_quotes;
                }
                ++i;
            } else {
                arg.append(backslashes, L'\\');
                // Looked at again because the run of backslashes may have ended at a blank, which
                // outside quotes ends the argument and must not be added to it.
                if (i < line.size() && (in_quotes || (line[i] != L' ' && line[i] != L'\t'))) {
                    arg += line[i++];
                }
            }
        }
        args.push_back(arg);
    }
    return args;
}

TEST(WindowsCommandLine, ArgumentsSurviveTheRoundTrip) {
    const std::vector<std::wstring> argv = {
        L"C:\\Program Files\\Power Shell\\powershell.exe",
        L"-Command",
        L"",
        L"two words",
        L"tab\there",
        L"say \"hi\"",
        L"\"",
        L"trailing\\",
        L"trailing space\\",
        L"C:\\dir\\\\",
        L"\\\\server\\share\\",
        L"\\\"already\\\"",
        L"a\\\\\"b",
        L"line\nbreak",
        L"$env:X; `y` & %z% 'q'",
        L"J\u00fcrgen \u5199\u771f",
    };
    // An argument such as "trailing space\" needs quotes for its blank, and its last backslash
    // must then be doubled, or it would escape the closing quote and swallow the next argument.
    const std::wstring line = windows_command_line(argv);
    EXPECT_EQ(parse_command_line(line), argv);
}

TEST(WindowsCommandLine, SimpleArgumentsStayBare) {
    EXPECT_EQ(windows_command_line({L"powershell", L"-NoProfile", L"-Command", L"exit 0"}),
              L"powershell -NoProfile -Command \"exit 0\"");
}

}  // namespace
}  // namespace vostrel::platform
