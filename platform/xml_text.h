// XML text written by the program (hash lists, the launch agent's property list).
#pragma once

#include <string>
#include <string_view>

namespace vostrel::platform {

// Text for inside an element and for inside a double-quoted attribute: markup characters as
// entities, and carriage returns, tabs and line breaks as character references, so that an
// attribute's value reads back unchanged.
std::string xml_escape(std::string_view text);

}  // namespace vostrel::platform
