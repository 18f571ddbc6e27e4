/*
 * Builds PowerShell scripts as text and the argument lists and command lines that carry them;
 * nothing is run here. Values from callers enter a script through powershell_literal, which makes
 * them single-quoted strings without expansion. A script then goes through powershell_command as
 * one argument, and windows_command_line joins arguments into a single string by the quoting rules
 * of the Microsoft C runtime.
 */
#include "platform/powershell.h"

namespace vostrel::platform {
namespace {

// UTF-8 encodings of U+2018 LEFT, U+2019 RIGHT, U+201A LOW-9 and U+201B HIGH-REVERSED-9
// single quotation marks: E2 80 98..9B.
bool is_typographic_quote(std::string_view text, std::size_t i) {
    // The bound is tested first so that a sequence cut off at the end is not read past. The casts
    // matter where char is signed, as 0xE2 would compare as a negative number.
    return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
           static_cast<unsigned char>(text[i + 1]) == 0x80 &&
           static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
           static_cast<unsigned char>(text[i + 2]) <= 0x9B;
}

}  // namespace

std::string powershell_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\'') {
            out += "''";
        } else if (is_typographic_quote(text, i)) {
            std::string_view quote = text.substr(i, 3);
            out += quote;
            out += quote;
            // Two here and one from the loop step over all three bytes of the mark.
            i += 2;
        } else {
            out += text[i];
        }
    }
    out += '\'';
    return out;
}

std::string eject_script(const std::string& drive) {
    std::string letter;
    for (char c : drive) {
        if (c != ':') {
            letter += c;
        }
    }
    std::string s;
    s += "$drive = " + powershell_literal(drive) + "\n";
    s += "$letter = " + powershell_literal(letter) + "\n";
    s += "$root = $drive + '\\'\n";
    s += "$pattern = [System.Management.Automation.WildcardPattern]::Escape($drive) + '*'\n";
    // Shell verbs carry translated names, hence the alternatives; the script removes the & of the
    // keyboard shortcut before matching.
    s += "$verbPattern = 'Eject|Auswerfen|\xC3\x89jecter|Expulsar|Ejetar|Vrijgeven|Disconnect|"
         "Entfernen|Safely'\n";
    s += "$shell = New-Object -ComObject Shell.Application\n";
    s += "$item = $shell.Namespace(17).Items() | Where-Object { $_.Path -like $pattern } | "
         "Select-Object -First 1\n";
    s += "if ($item) {\n";
    s += "    $verbs = @($item.Verbs() | Where-Object { ($_.Name -replace '&', '') -match "
         "$verbPattern })\n";
    s += "    if ($verbs.Count -gt 0) {\n";
    s += "        foreach ($verb in $verbs) { try { $verb.DoIt() } catch { } }\n";
    s += "    } else {\n";
    s += "        try { $item.InvokeVerb('Eject') } catch { }\n";
    s += "    }\n";
    s += "    Start-Sleep -Seconds 2\n";
    s += "}\n";
    // diskpart is the second attempt, made while the root can still be reached.
    s += "if (Test-Path -LiteralPath $root) {\n";
    s += "    @(('select volume ' + $letter), 'eject') | diskpart | Out-Null\n";
    s += "    Start-Sleep -Seconds 1\n";
    s += "}\n";
    // Errors of the verbs are swallowed above, so the exit code rests on whether the drive is
    // gone.
    s += "if (Test-Path -LiteralPath $root) { exit 1 }\n";
    s += "exit 0\n";
    return s;
}

std::string shortcut_script(const std::string& shortcut_path, const std::string& target_path,
                            const std::string& working_directory,
                            const std::string& icon_location) {
    std::string s;
    // Makes an error end the script with a failing exit code, which startup_windows checks.
    s += "$ErrorActionPreference = 'Stop'\n";
    s += "$shell = New-Object -ComObject WScript.Shell\n";
    s += "$shortcut = $shell.CreateShortcut(" + powershell_literal(shortcut_path) + ")\n";
    s += "$shortcut.TargetPath = " + powershell_literal(target_path) + "\n";
    s += "$shortcut.WorkingDirectory = " + powershell_literal(working_directory) + "\n";
    if (!icon_location.empty()) {
        s += "$shortcut.IconLocation = " + powershell_literal(icon_location) + "\n";
    }
    s += "$shortcut.Save()\n";
    return s;
}

std::vector<std::string> powershell_command(std::vector<std::string> options,
                                            const std::string& script) {
    std::vector<std::string> argv{"powershell"};
    for (auto& o : options) {
        argv.push_back(std::move(o));
    }
    // -Command takes everything after it as script text, so the options must come before it.
    argv.push_back("-Command");
    argv.push_back(script);
    return argv;
}

std::wstring windows_command_line(const std::vector<std::wstring>& argv) {
    std::wstring line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::wstring& arg = argv[i];
        if (i > 0) {
            line += L' ';
        }
        if (i == 0) {
            // The program name ends at the first blank unless quoted; it holds no quotes.
            if (arg.find_first_of(L" \t") != std::wstring::npos || arg.empty()) {
                line += L'"' + arg + L'"';
            } else {
                line += arg;
            }
            continue;
        }
        // An empty argument needs quotes, or it would vanish from the line.
        if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
            line += arg;
            continue;
        }
        line += L'"';
        std::size_t backslashes = 0;
        for (wchar_t c : arg) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            if (c == L'"') {
                // Backslashes are special only before a quote: there they are doubled, and one
                // more escapes the quote itself, so a"b becomes "a\"b".
                line.append(backslashes * 2 + 1, L'\\');
            } else {
                line.append(backslashes, L'\\');
            }
            backslashes = 0;
            line += c;
        }
        // Doubled so that the closing quote is not escaped.
        line.append(backslashes * 2, L'\\');
        line += L'"';
    }
    return line;
}

}  // namespace vostrel::platform
