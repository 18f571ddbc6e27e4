// PowerShell scripts the platform layer runs, with every path embedded as a literal value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vostrel::platform {

// A single-quoted PowerShell string whose value is exactly `text` (UTF-8). Every quote
// character PowerShell treats as a single quote (' and U+2018..U+201B) is doubled; nothing
// else is special inside such a string, so `$`, backtick, `"`, `;` and newlines stay literal.
std::string powershell_literal(std::string_view text);

// Ejects `drive` ("E:"): the Shell's eject verbs, then diskpart, then exit 0 when the drive's
// root is gone and 1 when it is still there.
std::string eject_script(const std::string& drive);

// Creates or rewrites the shortcut `shortcut_path` with its target and working folder, and its
// icon location when one is given.
std::string shortcut_script(const std::string& shortcut_path, const std::string& target_path,
                            const std::string& working_directory,
                            const std::string& icon_location = {});

// The argument vector for running a script: powershell [options...] -Command script.
std::vector<std::string> powershell_command(std::vector<std::string> options,
                                            const std::string& script);

// Windows command line for an argument vector, quoted so that the C runtime's and
// CommandLineToArgvW's parsing give back exactly `argv`.
std::wstring windows_command_line(const std::vector<std::wstring>& argv);

}  // namespace vostrel::platform
