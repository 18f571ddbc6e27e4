/*
 * Builds a copy of the text byte by byte, swapping the characters that XML would misread for
 * references and passing the rest, UTF-8 bytes included, through as they are.
 */
#include "platform/xml_text.h"

namespace vostrel::platform {

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Only the source is scanned, so the ampersand that an entity brings into the output is not
    // escaped a second time.
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\r':
                out += "&#13;";
                break;
            case '\t':
                out += "&#9;";
                break;
            case '\n':
                out += "&#10;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace vostrel::platform
