/*
 * Judges media hash list XML apart from the engine: it parses the text with libxml2, holds it
 * against tables of regular expressions, and recomputes C4 ids and folder hashes from plain bytes.
 * For the rules, control goes from rule_breaks into check, which walks the tree from the root,
 * looks up each element by its parent's and its own name and collects messages. The functions that
 * pull out recorded values parse the text anew on each call and return copied strings, so no node
 * outlives its document.
 */
#include "mhl_rules.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <xxhash.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <set>

namespace vostrel::test_mhl {

namespace {

constexpr const char* kNs = "urn:ASC:MHL:v2.0";
constexpr const char* kDirNs = "urn:ASC:MHL:DIRECTORY:v2.0";

const std::string kFormats = "(md5|sha1|c4|xxh32|xxh64|xxh3|xxh128)";
// No xxh32 here: such a child of content or structure breaks its parent's children pattern,
// although generation_rules has a text rule for it.
const std::string kFolderFormats = "(md5|sha1|c4|xxh3|xxh64|xxh128)";

// One element's rule: its children's names as a pattern, its attributes with their value
// patterns, the pattern of its text (empty: no text but blanks).
struct Rule {
    // The names are joined by single blanks in document order, so one pattern fixes order, number
    // and which may be left out.
    std::string children;
    std::map<std::string, std::string> attributes;
    std::string text;
};

const std::string kDateTime =
    R"(-?\d{4,}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})?)";
const std::string kInteger = R"([+-]?\d+)";
// Must stay below kDateTime: variables of one file are initialised in the order they are written,
// and this map copies that string.
const std::map<std::string, std::string> kHashAttributes = {
    {"action", "original|verified|failed"}, {"hashdate", kDateTime}, {"structure", ".*"}};

std::string hex(int digits) {
    return "[0-9a-f]{" + std::to_string(digits) + "}";
}
const std::string kC4 = "c4[1-9A-HJ-NP-Za-km-z]{88}";

std::map<std::string, std::string> format_texts() {
    return {{"md5", hex(32)},   {"sha1", hex(40)}, {"c4", kC4},        {"xxh32", hex(8)},
            {"xxh64", hex(16)}, {"xxh3", hex(16)}, {"xxh128", hex(32)}};
}

// Rules by "parent/name" ("/name" for the root).
std::map<std::string, Rule> generation_rules() {
    std::map<std::string, Rule> r;
    // An optional name carries its own leading blank, so "creatorinfo processinfo" and
    // "creatorinfo processinfo hashes" both match without a stray blank at the end.
    r["/hashlist"] = {
        "creatorinfo processinfo( hashes)?( metadata)?( references)?", {{"version", "2\\.0"}}, ""};
    r["hashlist/creatorinfo"] = {
        "creationdate hostname tool( author)*( location)?( comment)?", {}, ""};
    r["creatorinfo/creationdate"] = {"", {}, kDateTime};
    r["creatorinfo/hostname"] = {"", {}, "[^<]*"};
    r["creatorinfo/tool"] = {"", {{"version", ".*"}}, ".*"};
    r["creatorinfo/location"] = {"", {}, ".*"};
    r["creatorinfo/comment"] = {"", {}, ".*"};
    r["hashlist/processinfo"] = {"process( roothash)?( ignore)?", {}, ""};
    r["processinfo/process"] = {"", {}, "in-place|transfer|flatten"};
    r["processinfo/roothash"] = {"content structure", {}, ""};
    r["processinfo/ignore"] = {"pattern( pattern)*", {}, ""};
    r["ignore/pattern"] = {"", {}, ".+"};
    r["hashlist/hashes"] = {"(hash|directoryhash)( (hash|directoryhash))*", {}, ""};
    // The + lets one file carry several hashes, as with an original and a verified one: "path
    // xxh128 xxh128".
    r["hashes/hash"] = {"path( " + kFormats + ")+( previousPath)?( metadata)?", {}, ""};
    r["hash/path"] = {
        "",
        {{"size", kInteger}, {"creationdate", kDateTime}, {"lastmodificationdate", kDateTime}},
        ".+"};
    r["hashes/directoryhash"] = {"path content structure( previousPath)?( metadata)?", {}, ""};
    r["directoryhash/path"] = {
        "", {{"creationdate", kDateTime}, {"lastmodificationdate", kDateTime}}, ".+"};
    for (const char* parent : {"roothash", "directoryhash"}) {
        for (const char* part : {"content", "structure"}) {
            r[std::string(parent) + "/" + part] = {
                kFolderFormats + "( " + kFolderFormats + ")*", {}, ""};
        }
    }
    // Keys hold just the direct parent, so "content/md5" serves content under both roothash and
    // directoryhash.
    for (const auto& [format, text] : format_texts()) {
        for (const char* parent : {"hash", "content", "structure"}) {
            r[std::string(parent) + "/" + format] = {"", kHashAttributes, text};
        }
    }
    return r;
}

// Kept apart from the generation rules because hashlist is the root there and a chain entry here,
// so "hashlist/..." keys mean different things. A file name such as
// 0001_dest_2024-03-07_120000Z.mhl matches the path rule.
std::map<std::string, Rule> chain_rules() {
    return {{"/ascmhldirectory", {"hashlist( hashlist)*", {}, ""}},
            {"ascmhldirectory/hashlist", {"path c4", {{"sequencenr", kInteger}}, ""}},
            {"hashlist/path", {"", {}, R"(\d{4}_.+_\d{4}-\d{2}-\d{2}_\d{6}Z\.mhl)"}},
            {"hashlist/c4", {"", kHashAttributes, kC4}}};
}

using Doc = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

// Gives a null Doc when the XML is not well formed. NONET forbids fetching over the network, and
// NOBLANKS drops text nodes that are only blanks.
Doc parse(const std::string& xml) {
    return Doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "mhl.xml", nullptr,
                             XML_PARSE_NONET | XML_PARSE_NOBLANKS),
               &xmlFreeDoc);
}

std::string name_of(const xmlNode* n) {
    return reinterpret_cast<const char*>(n->name);
}

// Joins the direct text and CDATA children only; text inside a child element belongs to that
// child's own check.
std::string own_text(const xmlNode* n) {
    std::string t;
    for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
            t += reinterpret_cast<const char*>(c->content);
        }
    }
    return t;
}

bool full_match(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

void check(const xmlNode* n, const std::string& parent, const char* ns,
           const std::map<std::string, Rule>& rules, std::vector<std::string>& breaks) {
    const std::string key = parent + "/" + name_of(n);
    const auto rule = rules.find(key);
    if (rule == rules.end()) {
        breaks.push_back("element not allowed: " + key);
        return;
    }
    if (n->ns == nullptr || std::string(reinterpret_cast<const char*>(n->ns->href)) != ns) {
        breaks.push_back("element outside " + std::string(ns) + ": " + key);
    }
    // libxml2 keeps xmlns declarations outside this list, so they do not need a rule.
    for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
        const std::string an = reinterpret_cast<const char*>(a->name);
        const auto allowed = rule->second.attributes.find(an);
        xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
        const std::string value = v != nullptr ? reinterpret_cast<const char*>(v) : "";
        xmlFree(v);
        if (a->ns != nullptr || allowed == rule->second.attributes.end()) {
            breaks.push_back("attribute not allowed: " + key + " @" + an);
        } else if (!full_match(value, allowed->second)) {
            breaks.push_back("attribute value: " + key + " @" + an + "=\"" + value + "\"");
        }
    }
    if (key == "/hashlist" && xmlHasProp(n, BAD_CAST "version") == nullptr) {
        breaks.push_back("hashlist without version");
    }
    std::string names;
    for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) {
            names += (names.empty() ? "" : " ") + name_of(c);
            check(c, name_of(n), ns, rules, breaks);
        }
    }
    if (!full_match(names, rule->second.children.empty() ? "" : rule->second.children)) {
        breaks.push_back("children of " + key + ": \"" + names + "\"");
    }
    const std::string text = own_text(n);
    // isspace needs a value in the range of unsigned char, and bytes of UTF-8 text can be negative
    // as char. Empty text counts as blank.
    const bool blank = std::all_of(text.begin(), text.end(), [](char c) {
        return std::isspace(static_cast<unsigned char>(c));
    });
    // With no text pattern, indentation between the children is let through; with one, blanks
    // around the value count, so a date with a trailing line break fails.
    if (rule->second.text.empty() ? !blank : !full_match(text, rule->second.text)) {
        breaks.push_back("text of " + key + ": \"" + text + "\"");
    }
}

std::vector<std::string> rule_breaks(const std::string& xml, const char* ns,
                                     const std::map<std::string, Rule>& rules) {
    const Doc doc = parse(xml);
    if (!doc) {
        return {"not well-formed XML"};
    }
    std::vector<std::string> breaks;
    check(xmlDocGetRootElement(doc.get()), "", ns, rules, breaks);
    return breaks;
}

// A null node gives an empty list, so lookups can be chained through missing elements. The
// pointers belong to the document and end with it.
std::vector<const xmlNode*> elements(const xmlNode* n, const std::string& name) {
    std::vector<const xmlNode*> out;
    for (const xmlNode* c = n != nullptr ? n->children : nullptr; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && name_of(c) == name) {
            out.push_back(c);
        }
    }
    return out;
}

const xmlNode* first(const xmlNode* n, const std::string& name) {
    const auto all = elements(n, name);
    return all.empty() ? nullptr : all.front();
}

std::string text_of(const xmlNode* n) {
    return n != nullptr ? own_text(n) : "";
}

// Turns "06b0" into the two bytes 06 and b0. Folder hashes are taken over raw bytes, not over
// their hex text.
std::string bytes_of(const std::string& hex_text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex_text.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex_text.substr(i, 2), nullptr, 16));
    }
    return out;
}

// The canonical form is big-endian on any machine, so the hex text is the same everywhere and
// equals what xxhsum prints.
std::string xxh128_of(const std::string& bytes) {
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, XXH3_128bits(bytes.data(), bytes.size()));
    std::string out;
    char buf[3];
    for (unsigned char b : c.digest) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

// Sorting makes the result independent of the order the children come in; the parts are then
// joined with nothing between them.
std::string hash_of_sorted(std::vector<std::string> parts) {
    std::sort(parts.begin(), parts.end());
    std::string all;
    for (const auto& p : parts) {
        all += p;
    }
    return xxh128_of(all);
}

}  // namespace

std::vector<std::string> generation_rule_breaks(const std::string& xml) {
    return rule_breaks(xml, kNs, generation_rules());
}

std::vector<std::string> chain_rule_breaks(const std::string& xml) {
    return rule_breaks(xml, kDirNs, chain_rules());
}

std::vector<RecordedHash> recorded_xxh128(const std::string& xml) {
    const Doc doc = parse(xml);
    std::vector<RecordedHash> out;
    const xmlNode* hashes = first(xmlDocGetRootElement(doc.get()), "hashes");
    for (const xmlNode* h : elements(hashes, "hash")) {
        for (const xmlNode* x : elements(h, "xxh128")) {
            xmlChar* a = xmlGetProp(x, BAD_CAST "action");
            out.push_back({text_of(first(h, "path")),
                           a != nullptr ? reinterpret_cast<char*>(a) : "", text_of(x)});
            xmlFree(a);
        }
    }
    return out;
}

std::vector<std::tuple<std::string, std::string, std::string>> recorded_folders(
    const std::string& xml) {
    const Doc doc = parse(xml);
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    const auto add = [&](const std::string& path, const xmlNode* n) {
        out.emplace_back(path, text_of(first(first(n, "content"), "xxh128")),
                         text_of(first(first(n, "structure"), "xxh128")));
    };
    if (const xmlNode* r = first(first(root, "processinfo"), "roothash")) {
        add("", r);
    }
    for (const xmlNode* d : elements(first(root, "hashes"), "directoryhash")) {
        add(text_of(first(d, "path")), d);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> chain_entries(const std::string& xml) {
    const Doc doc = parse(xml);
    std::vector<std::pair<std::string, std::string>> out;
    for (const xmlNode* h : elements(xmlDocGetRootElement(doc.get()), "hashlist")) {
        out.emplace_back(text_of(first(h, "path")), text_of(first(h, "c4")));
    }
    return out;
}

std::vector<std::string> texts_at(const std::string& xml, const std::string& path) {
    const Doc doc = parse(xml);
    // Each step replaces the level by the matching children of all its nodes, so
    // "hashes/hash/path" ends with the path of every file. The root's own name is not part of the
    // path.
    std::vector<const xmlNode*> level = {xmlDocGetRootElement(doc.get())};
    std::size_t from = 0;
    while (from <= path.size()) {
        const auto at = std::min(path.find('/', from), path.size());
        std::vector<const xmlNode*> next;
        for (const xmlNode* n : level) {
            const auto found = elements(n, path.substr(from, at - from));
            next.insert(next.end(), found.begin(), found.end());
        }
        level = next;
        from = at + 1;
    }
    std::vector<std::string> out;
    for (const xmlNode* n : level) {
        out.push_back(text_of(n));
    }
    return out;
}

std::string c4_of(const std::string& bytes) {
    unsigned char md[64];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha512(), nullptr);
    // Base 58 by repeated division of the big-endian number.
    const char* alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    std::vector<int> digits(md, md + 64);
    std::string out;
    // 58^87 is below 2^512 and 58^88 above it, so 88 digits hold any digest. The fixed count also
    // pads small numbers with '1', the zero digit.
    for (int k = 0; k < 88; ++k) {
        int rem = 0;
        // One long division by 58: a remainder of 1 before a digit 4 gives v = 260, so the digit
        // becomes 4 and 28 is carried on.
        for (int& d : digits) {
            const int v = rem * 256 + d;
            d = v / 58;
            rem = v % 58;
        }
        out.insert(out.begin(), alphabet[rem]);
    }
    return "c4" + out;
}

std::map<std::string, std::pair<std::string, std::string>> folder_hashes(
    const std::vector<std::pair<std::string, std::string>>& file_hashes) {
    // Every folder's direct children: name -> (content bytes, structure bytes), filled from
    // the deepest folders up.
    std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>> children;
    // The root is there from the start, so even an empty list of files gives an entry for "".
    std::set<std::string> folders = {""};
    for (const auto& [path, h] : file_hashes) {
        const auto slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
        // Without a slash, npos + 1 wraps to 0 and the whole path is the name. A file enters both
        // sums with the bytes of its own hash.
        children[dir][path.substr(slash + 1)] = {bytes_of(h), bytes_of(h)};
        // Adds each folder above the file too, such as "2024" for "2024/3.7.2024", since it may
        // hold no files itself.
        for (std::string d = dir; !d.empty();
             d = d.rfind('/') == std::string::npos ? "" : d.substr(0, d.rfind('/'))) {
            folders.insert(d);
        }
    }
    std::vector<std::string> order(folders.begin(), folders.end());
    // Depth is the number of slashes plus one for a path that is not empty: "" is 0, "2024" 1,
    // "2024/3.7.2024" 2. Without that one the root would tie with its subfolders and could be
    // hashed before them.
    std::sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
        return std::count(a.begin(), a.end(), '/') + !a.empty() >
               std::count(b.begin(), b.end(), '/') + !b.empty();
    });
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& dir : order) {
        std::vector<std::string> content;
        std::vector<std::string> structure;
        for (const auto& [name, h] : children[dir]) {
            content.push_back(h.first);
            // The name goes into structure only, so renaming a child changes structure and leaves
            // content as it was.
            structure.push_back(name + h.second);
        }
        out[dir] = {hash_of_sorted(content), hash_of_sorted(structure)};
        // Hands the finished hashes up to the parent, which comes later in the order; the root has
        // none.
        if (!dir.empty()) {
            const auto slash = dir.rfind('/');
            const std::string parent = slash == std::string::npos ? "" : dir.substr(0, slash);
            children[parent][dir.substr(slash + 1)] = {bytes_of(out[dir].first),
                                                       bytes_of(out[dir].second)};
        }
    }
    return out;
}

}  // namespace vostrel::test_mhl
