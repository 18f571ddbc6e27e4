// The host of an https:// address, read the way a strict URL parser reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vostrel::engine::update {

// The host of an https:// address (scheme in any case), in lower case without the brackets of
// an IPv6 literal; none when the address is no such address with a valid host and port.
// strict also refuses characters an address may not hold outside its host (control
// characters, blanks, '"', "<>\^`{|}", a '%' without two hex digits).
std::optional<std::string> https_host(std::string_view address, bool strict);

}  // namespace vostrel::engine::update
