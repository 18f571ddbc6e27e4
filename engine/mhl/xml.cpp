/*
 * Reads hash list XML into a tree of XmlElement values, and tests text against the characters XML
 * allows. parse_xml hands the whole text to expat in one call, and the element and text handlers
 * fill a shared Builder as events arrive. The Builder's stack of open elements decides where each
 * child and each stretch of text goes. Parse errors are thrown only after expat has returned.
 * xml_text_allowed works without expat and decodes UTF-8 itself.
 */
#include "engine/mhl/xml.h"

#include <cstdint>

#include <expat.h>

namespace vostrel::engine::mhl {

namespace {

// XML 1.0 forbids U+0001, so it cannot occur in a URI or a name, and the first one found is the
// boundary.
constexpr char kSeparator = '\x01';  // between namespace and local name

void split_name(const char* qualified, std::string& ns, std::string& name) {
    const std::string_view q(qualified);
    const auto at = q.find(kSeparator);
    if (at == std::string_view::npos) {
        ns.clear();
        name = q;
    } else {
        ns = q.substr(0, at);
        name = q.substr(at + 1);
    }
}

struct Builder {
    XML_Parser parser = nullptr;
    XmlElement root;
    // The path from the root to the innermost open element. Adding a child may move its siblings
    // in memory, but those are already closed and off this stack, so the pointers stay valid.
    std::vector<XmlElement*> open;
    bool has_root = false;
    bool doctype = false;
};

void on_start(void* data, const char* name, const char** attrs) {
    auto& b = *static_cast<Builder*>(data);
    XmlElement* e = nullptr;
    if (b.open.empty()) {
        e = &b.root;
        b.has_root = true;
    } else {
        e = &b.open.back()->children.emplace_back();
    }
    split_name(name, e->ns, e->name);
    for (const char** a = attrs; a[0] != nullptr; a += 2) {
        std::string ns;
        std::string key;
        split_name(a[0], ns, key);
        if (ns.empty()) {
            e->attributes.emplace_back(key, a[1]);
        }
    }
    b.open.push_back(e);
}

void on_end(void* data, const char*) {
    static_cast<Builder*>(data)->open.pop_back();
}

void on_text(void* data, const char* s, int len) {
    auto& b = *static_cast<Builder*>(data);
    if (!b.open.empty()) {
        // Expat may split one stretch of text over several calls, hence the append. Text around a
        // child is joined: "a<b/>c" gives "ac".
        b.open.back()->text.append(s, static_cast<std::size_t>(len));
    }
}

struct Parser {
    Parser() : p(XML_ParserCreateNS("UTF-8", kSeparator)) {
        if (p == nullptr) {
            throw XmlError("out of memory");
        }
    }
    ~Parser() { XML_ParserFree(p); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    XML_Parser p;
};

}  // namespace

const std::string* XmlElement::attribute(std::string_view key) const {
    for (const auto& [k, v] : attributes) {
        if (k == key) {
            return &v;
        }
    }
    return nullptr;
}

XmlElement parse_xml(std::string_view text) {
    Builder b;
    Parser parser;
    b.parser = parser.p;
    XML_SetUserData(parser.p, &b);
    XML_SetElementHandler(parser.p, on_start, on_end);
    XML_SetCharacterDataHandler(parser.p, on_text);
    // A document type could declare entities; hash lists have none.
    XML_SetStartDoctypeDeclHandler(parser.p,
                                   [](void* data, const char*, const char*, const char*, int) {
                                       auto& builder = *static_cast<Builder*>(data);
                                       builder.doctype = true;
                                       // The stop makes XML_Parse return an error, which parse_xml
                                       // tells from malformed XML by the flag.
                                       XML_StopParser(builder.parser, XML_FALSE);
                                   });
    // XML_Parse takes the length as an int, so a larger size would not survive the cast below.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
        throw XmlError("file too large");
    }
    if (XML_Parse(parser.p, text.data(), static_cast<int>(text.size()), XML_TRUE) !=
        XML_STATUS_OK) {
        if (b.doctype) {
            throw XmlError("document type declarations are not allowed");
        }
        throw XmlError(std::string(XML_ErrorString(XML_GetErrorCode(parser.p))) + " at line " +
                       std::to_string(XML_GetCurrentLineNumber(parser.p)));
    }
    if (!b.has_root) {
        throw XmlError("no root element");
    }
    return std::move(b.root);
}

bool xml_text_allowed(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                return false;
            }
            ++i;
            continue;
        }
        // Continuation bytes and the leads 0xC0 and 0xC1, which could only start overlong forms,
        // give -1.
        const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : -1;
        if (extra < 0 || c > 0xF4 || i + static_cast<std::size_t>(extra) >= text.size()) {
            return false;
        }
        // The mask keeps the lead's payload bits. For E2 82 AC, extra is 2 and cp goes 0x2, 0x82,
        // 0x20AC.
        std::uint32_t cp = c & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (d & 0x3F);
        }
        const std::uint32_t min[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE ||
            cp == 0xFFFF) {
            return false;
        }
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

}  // namespace vostrel::engine::mhl
