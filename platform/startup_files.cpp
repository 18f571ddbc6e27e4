/*
 * Builds the login-startup texts as strings and stores nothing; startup.cpp writes them to disk.
 * The executable path gets the escaping its format needs: XML for the property list, Desktop Entry
 * rules for the autostart entry, where the Exec line takes two layers and the Path line one.
 */
#include "platform/startup_files.h"

#include <string_view>

#include "platform/paths.h"
#include "platform/xml_text.h"

namespace vostrel::platform {
namespace {

// startup.cpp names the plist file after this same label, so the two should change together.
constexpr const char* kLaunchAgentLabel = "com.quenmark.vostrel";

// A Desktop Entry string value: backslash, line breaks, tabs and a leading space escaped.
std::string desktop_string(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == ' ' && i == 0) {
            // Only a leading space needs \s, because readers ignore blanks right after the equals
            // sign.
            out += "\\s";
        } else {
            out += c;
        }
    }
    return out;
}

// One Exec argument: double-quoted with ", `, $ and \ escaped, and % doubled.
std::string desktop_exec_argument(std::string_view argument) {
    std::string out = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '%') {
            // A single % would start a field code such as %f, so "50%" is written as "50%%".
            out += "%%";
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string launch_agent_plist(const std::string& executable_path) {
    std::string s;
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    s += "<plist version=\"1.0\">\n";
    s += "<dict>\n";
    s += "    <key>Label</key>\n";
    s += std::string("    <string>") + kLaunchAgentLabel + "</string>\n";
    s += "    <key>ProgramArguments</key>\n";
    s += "    <array>\n";
    // One array element is one argument, so a path with spaces stays whole without quotes.
    s += "        <string>" + xml_escape(executable_path) + "</string>\n";
    s += "    </array>\n";
    s += "    <key>RunAtLoad</key>\n";
    s += "    <true/>\n";
    s += "    <key>StandardOutPath</key>\n";
    s += "    <string>/tmp/com.quenmark.vostrel.out</string>\n";
    s += "    <key>StandardErrorPath</key>\n";
    s += "    <string>/tmp/com.quenmark.vostrel.err</string>\n";
    s += "</dict>\n";
    s += "</plist>\n";
    return s;
}

std::string autostart_entry(const std::string& executable_path) {
    const auto parent = path_from_utf8(executable_path).parent_path();
    std::string s;
    s += "[Desktop Entry]\n";
    s += "Type=Application\n";
    s += "Name=Vostrel\n";
    // Quoting comes first and string escaping second, because a reader undoes them in the opposite
    // order: /opt/a$b becomes "/opt/a\$b" and then "/opt/a\\$b".
    s += "Exec=" + desktop_string(desktop_exec_argument(executable_path)) + "\n";
    // A bare name such as "vostrel" has no parent folder, so the Path line is left out.
    if (!parent.empty()) {
        s += "Path=" + desktop_string(path_to_utf8(parent)) + "\n";
    }
    s += "Terminal=false\n";
    s += "X-GNOME-Autostart-enabled=true\n";
    return s;
}

}  // namespace vostrel::platform
