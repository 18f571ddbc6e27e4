/*
 * Takes Windows paths apart as plain text, so the result is the same on any host.
 * split_windows_anchor finds the part that names the drive or share and how many input characters
 * it used; windows_parent sets that part aside, cuts the last component off the rest and joins the
 * two again. Either slash is accepted, and results use backslashes.
 */
#include "platform/windows_paths.h"

#include <algorithm>

namespace vostrel::platform {

bool is_windows_separator(char c) {
    return c == '\\' || c == '/';
}

WindowsAnchor split_windows_anchor(const std::string& text) {
    // A network path: "//server/share/dir" gives "\\server\share\" with length 15, which includes
    // the separator after the share. The std::min calls keep positions inside the text when the
    // share or the remainder is absent.
    if (text.size() >= 2 && is_windows_separator(text[0]) && is_windows_separator(text[1])) {
        std::size_t server_end = 2;
        while (server_end < text.size() && !is_windows_separator(text[server_end])) {
            ++server_end;
        }
        std::size_t share_end = std::min(text.size(), server_end + 1);
        while (share_end < text.size() && !is_windows_separator(text[share_end])) {
            ++share_end;
        }
        std::string anchor = text.substr(0, share_end);
        for (char& c : anchor) {
            if (c == '/') {
                c = '\\';
            }
        }
        if (anchor.back() != '\\') {
            anchor += '\\';
        }
        return {anchor, std::min(text.size(), share_end + 1)};
    }
    if (text.size() >= 2 && text[1] == ':') {
        if (text.size() > 2 && is_windows_separator(text[2])) {
            return {text.substr(0, 2) + "\\", 3};
        }
        // "E:photos" keeps the anchor "E:" without a backslash, since such a path is relative to
        // the drive's current folder.
        return {text.substr(0, 2), 2};
    }
    if (!text.empty() && is_windows_separator(text[0])) {
        return {"\\", 1};
    }
    return {"", 0};
}

std::string windows_parent(const std::string& text) {
    const WindowsAnchor split = split_windows_anchor(text);
    std::string rest = text.substr(split.length);
    while (!rest.empty() && is_windows_separator(rest.front())) {
        rest.erase(rest.begin());
    }
    while (!rest.empty() && is_windows_separator(rest.back())) {
        rest.pop_back();
    }
    std::size_t cut = rest.find_last_of("\\/");
    if (cut == std::string::npos) {
        // With a single component left, "C:\v.exe" gives "C:\" and "v.exe" gives ".".
        return split.anchor.empty() ? "." : split.anchor;
    }
    rest.resize(cut);
    while (!rest.empty() && is_windows_separator(rest.back())) {
        rest.pop_back();
    }
    for (char& c : rest) {
        if (c == '/') {
            c = '\\';
        }
    }
    return split.anchor + rest;
}

}  // namespace vostrel::platform
