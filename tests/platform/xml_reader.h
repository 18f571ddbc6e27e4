// A strict reader for small XML documents: XML declaration, an optional DOCTYPE without an
// internal subset, elements, attributes, text with the predefined and numeric character
// references. Anything else (a raw '<' or '&' in text, unbalanced tags) throws.
#pragma once

#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vostrel::platform::testing {

// A node owns its subtree. Text from around the children is joined into one string, so its
// position among them is lost: <a>x<b/>y</a> gives the text "xy" and one child. Attributes keep
// document order, and a repeated name is stored twice.
struct XmlElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<std::unique_ptr<XmlElement>> children;
    std::string text;  // character data directly inside, references decoded
};

// A recursive descent parser over one string. The helpers share the cursor i_: they start reading
// there and leave it just behind what they consumed, or throw. The cursor is not reset, so a
// reader serves for one call of document().
class XmlReader {
  public:
    explicit XmlReader(std::string text) : s_(std::move(text)) {}

    std::unique_ptr<XmlElement> document() {
        // The declaration must stand at offset 0, without a space or byte order mark before it.
        // What it says is skipped unread up to "?>".
        expect("<?xml");
        std::size_t end = s_.find("?>", i_);
        if (end == std::string::npos) {
            fail("unterminated declaration");
        }
        i_ = end + 2;
        skip_space();
        if (s_.compare(i_, 9, "<!DOCTYPE") == 0) {
            std::size_t close = s_.find('>', i_);
            // A '[' before the first '>' opens an internal subset, which could declare entities
            // this reader does not know.
            if (close == std::string::npos ||
                s_.substr(i_, close - i_).find('[') != std::string::npos) {
                fail("unsupported DOCTYPE");
            }
            i_ = close + 1;
            skip_space();
        }
        auto root = element();
        skip_space();
        // White space may follow the root element, but a second element or a trailing comment
        // fails here.
        if (i_ != s_.size()) {
            fail("content after the root element");
        }
        return root;
    }

  private:
    std::string s_;
    std::size_t i_ = 0;

    [[noreturn]] void fail(const std::string& why) {
        throw std::runtime_error("XML: " + why + " at offset " + std::to_string(i_));
    }
    void expect(const std::string& token) {
        // Near the end of the input compare() sees a shorter piece, so a cut-off token is a
        // mismatch and not a read past the end.
        if (s_.compare(i_, token.size(), token) != 0) {
            fail("expected " + token);
        }
        i_ += token.size();
    }
    void skip_space() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) {
            ++i_;
        }
    }
    // An empty run is an error. Comments and CDATA sections are refused this way too: they are
    // taken for an element, and '!' is no name character. The unsigned char cast keeps bytes above
    // 0x7F valid for isalnum.
    std::string name() {
        std::size_t start = i_;
        while (i_ < s_.size() &&
               (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_' ||
                s_[i_] == '-' || s_[i_] == ':' || s_[i_] == '.')) {
            ++i_;
        }
        if (start == i_) {
            fail("expected a name");
        }
        return s_.substr(start, i_ - start);
    }
    // Example: U+00FC lies below 0x800, so it becomes 0xC0 | 3 = 0xC3 and 0x80 | 0x3C = 0xBC.
    void append_utf8(std::string& out, unsigned long cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // Called with the cursor on '&'. The decoded character goes to out, which is an attribute
    // value or element text. The cursor moves only at the end, so errors give the offset of the
    // '&'.
    void reference(std::string& out) {
        std::size_t semi = s_.find(';', i_);
        if (semi == std::string::npos) {
            fail("unterminated reference");
        }
        std::string ref = s_.substr(i_ + 1, semi - i_ - 1);
        if (ref == "amp") {
            out += '&';
        } else if (ref == "lt") {
            out += '<';
        } else if (ref == "gt") {
            out += '>';
        } else if (ref == "quot") {
            out += '"';
        } else if (ref == "apos") {
            out += '\'';
        } else if (ref.size() > 1 && ref[0] == '#') {
            bool hex = ref[1] == 'x';
            std::string digits = ref.substr(hex ? 2 : 1);
            // The digits are checked first because stoul would accept a sign, leading spaces or
            // trailing junk. "&#x41;" yields "41" in base 16, which is 'A', while "&#X41;" is
            // refused because only a small x selects hex.
            if (digits.empty() ||
                digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
                    std::string::npos) {
                fail("bad character reference");
            }
            append_utf8(out, std::stoul(digits, nullptr, hex ? 16 : 10));
        } else {
            fail("unknown entity &" + ref + ";");
        }
        i_ = semi + 1;
    }
    std::unique_ptr<XmlElement> element() {
        expect("<");
        auto e = std::make_unique<XmlElement>();
        e->name = name();
        for (;;) {
            skip_space();
            // Tested before a plain '>' and before name(), which would fail on the slash.
            if (s_.compare(i_, 2, "/>") == 0) {
                i_ += 2;
                return e;
            }
            if (i_ < s_.size() && s_[i_] == '>') {
                ++i_;
                break;
            }
            std::string attr = name();
            skip_space();
            expect("=");
            skip_space();
            if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) {
                fail("unquoted attribute");
            }
            // Remembering which quote opened the value lets the other kind appear inside it.
            char quote = s_[i_++];
            std::string value;
            while (i_ < s_.size() && s_[i_] != quote) {
                if (s_[i_] == '<') {
                    fail("'<' in attribute");
                }
                if (s_[i_] == '&') {
                    reference(value);
                } else {
                    value += s_[i_++];
                }
            }
            // If the input ended inside the value, the loop stopped at the end of the string and
            // the missing quote is reported here.
            expect(std::string(1, quote));
            e->attributes.emplace_back(attr, value);
        }
        for (;;) {
            if (i_ >= s_.size()) {
                fail("unclosed <" + e->name + ">");
            }
            // The end tag has to be recognised before the general '<' case, or it would be parsed
            // as a child element.
            if (s_.compare(i_, 2, "</") == 0) {
                i_ += 2;
                if (name() != e->name) {
                    fail("mismatched end tag for <" + e->name + ">");
                }
                skip_space();
                expect(">");
                return e;
            }
            if (s_[i_] == '<') {
                e->children.push_back(element());
            } else if (s_[i_] == '&') {
                reference(e->text);
            } else {
                // XML forbids "]]>" in character data. The check looks back at the raw input, so
                // "a]]>" fails on its last character, while "]]&gt;" passes.
                if (s_[i_] == '>' && i_ >= 2 && s_.compare(i_ - 2, 2, "]]") == 0) {
                    fail("']]>' in text");
                }
                e->text += s_[i_++];
            }
        }
    }
};

}  // namespace vostrel::platform::testing
