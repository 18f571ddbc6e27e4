// Windows path texts taken apart by hand, so that every host (and its tests) reads them alike.
#pragma once

#include <cstddef>
#include <string>

namespace vostrel::platform {

// '\' or '/'.
bool is_windows_separator(char c);

struct WindowsAnchor {
    std::string anchor;  // written with backslashes
    std::size_t length;  // characters of the original text it stands for
};

// Drive and root of a Windows path: "E:\" for E:\DCIM, "E:" for E:DCIM, "\\server\share\"
// for a share, "\" for \DCIM, "" for a relative path.
WindowsAnchor split_windows_anchor(const std::string& text);

// Parent folder of a Windows path: C:\Apps for C:\Apps\Vostrel.exe, C:\ for C:\Vostrel.exe.
std::string windows_parent(const std::string& text);

}  // namespace vostrel::platform
