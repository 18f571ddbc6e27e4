// The XML of hash lists: a document tree read with expat (namespaces resolved, no DTDs, no
// external entities), and the test of the text the writer may put in. The writer escapes with
// platform/xml_text.h.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::engine::mhl {

class XmlError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct XmlElement {
    std::string ns;                                               // namespace URI
    std::string name;                                             // local name
    std::vector<std::pair<std::string, std::string>> attributes;  // unqualified ones
    std::string text;                                             // character data directly inside
    std::vector<XmlElement> children;

    // The attribute's value, or nullptr.
    const std::string* attribute(std::string_view key) const;
};

// The root element; throws XmlError with the line when the text is not well-formed XML or
// carries a document type.
XmlElement parse_xml(std::string_view text);

// Whether the text is UTF-8 made only of characters XML 1.0 allows.
bool xml_text_allowed(std::string_view text);

}  // namespace vostrel::engine::mhl
