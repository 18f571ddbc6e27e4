// Hash list files read back: every rule of the two schemas this program relies on is
// checked, and the chain's C4 ids against the files.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <set>

#include "engine/mhl/history.h"
#include "engine/mhl/xml.h"
#include "platform/durable_file.h"
#include "platform/platform_utils.h"

namespace vostrel::engine::mhl {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNamespace = "urn:ASC:MHL:v2.0";
constexpr std::string_view kDirectoryNamespace = "urn:ASC:MHL:DIRECTORY:v2.0";

// Marked noreturn so that functions with a result may end in a call to it.
[[noreturn]] void fail(const std::string& what) {
    throw HistoryError(what);
}

// The children of e, in order, each named one of slots (name, min, max) in the slots' order.
void check_sequence(const XmlElement& e, std::string_view ns,
                    std::initializer_list<std::tuple<std::string_view, int, int>> slots) {
    // One cursor runs through the children and never goes back, so a child that stands before its
    // turn is left over at the end. With the slots hashes then metadata, a <hashes> after
    // <metadata> is not consumed and is reported as unexpected.
    auto child = e.children.begin();
    for (const auto& [name, min, max] : slots) {
        int n = 0;
        for (; child != e.children.end() && child->name == name && child->ns == ns; ++child) {
            ++n;
        }
        // A max of 0 means no upper limit: {"author", 0, 0} takes any number and {"hashlist", 1,
        // 0} at least one.
        if (n < min || (max > 0 && n > max)) {
            fail("<" + e.name + "> needs " + std::to_string(min) + " <" + std::string(name) +
                 ">, has " + std::to_string(n));
        }
    }
    if (child != e.children.end()) {
        fail("unexpected <" + child->name + "> in <" + e.name + ">");
    }
}

// Returns the first child of that name without looking at its namespace. Callers run
// check_sequence first with a minimum of one, which settles both presence and namespace. The
// reference points into e and lives as long as it does.
const XmlElement& child(const XmlElement& e, std::string_view name) {
    for (const auto& c : e.children) {
        if (c.name == name) {
            return c;
        }
    }
    fail("<" + e.name + "> has no <" + std::string(name) + ">");
}

// Takes plain decimal digits that fit 64 bits. Empty text, a sign, blanks, trailing characters and
// overflow are all refused, so a later stoull on accepted text cannot throw.
bool is_integer(std::string_view s) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size();
}

// xs:dateTime as hash lists write it: date, 'T', time, optional fraction and zone.
bool is_date_time(std::string_view s) {
    const auto digits = [&](std::size_t at, std::size_t n) {
        return at + n <= s.size() && std::all_of(s.begin() + at, s.begin() + at + n,
                                                 [](char c) { return c >= '0' && c <= '9'; });
    };
    // The length test comes first so that the single-character reads stay in range. Only the form
    // of the first 19 characters is compared, not whether the numbers make a calendar date.
    return s.size() >= 19 && digits(0, 4) && s[4] == '-' && digits(5, 2) && s[7] == '-' &&
           digits(8, 2) && s[10] == 'T' && digits(11, 2) && s[13] == ':' && digits(14, 2) &&
           s[16] == ':' && digits(17, 2);
}

// A relative path that stays inside the folder it is relative to.
bool is_inner_path(std::string_view p) {
    // Backslash and colon are refused on every platform, since Windows reads them as a separator
    // and a drive mark: "C:/x" and "a\b" both fail.
    if (p.empty() || p.front() == '/' || p.find('\\') != std::string_view::npos ||
        p.find(':') != std::string_view::npos) {
        return false;
    }
    std::size_t from = 0;
    for (;;) {
        const auto at = p.find('/', from);
        const auto part = p.substr(from, at == std::string_view::npos ? at : at - from);
        // An empty part covers doubled and trailing slashes, so "a//b" and "a/" fail just as
        // "a/../b" does.
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        if (at == std::string_view::npos) {
            return true;
        }
        from = at + 1;
    }
}

// Both attributes are optional: a missing action leaves the optional empty and a missing hashdate
// leaves the text empty. One that is present must be valid, or the whole list is refused.
HashValue read_hash_value(const XmlElement& e, HashFormat f) {
    HashValue h;
    h.format = f;
    h.value = e.text;
    if (const auto* a = e.attribute("action")) {
        if (*a == "original") {
            h.action = Action::Original;
        } else if (*a == "verified") {
            h.action = Action::Verified;
        } else if (*a == "failed") {
            h.action = Action::Failed;
        } else {
            fail("unknown action \"" + *a + "\"");
        }
    }
    if (const auto* d = e.attribute("hashdate")) {
        if (!is_date_time(*d)) {
            fail("hashdate is no date: " + *d);
        }
        h.hashdate = *d;
    }
    return h;
}

FileRecord read_file_hash(const XmlElement& e) {
    // Checked by hand rather than with check_sequence, because the hashes after <path> may come in
    // any order and number.
    if (e.children.empty() || e.children.front().name != "path" ||
        e.children.front().ns != kNamespace) {
        fail("<hash> does not start with <path>");
    }
    const XmlElement& path = e.children.front();
    FileRecord r;
    r.path = path.text;
    if (!is_inner_path(r.path)) {
        fail("path leaves its folder: " + r.path);
    }
    if (const auto* s = path.attribute("size")) {
        if (!is_integer(*s)) {
            fail("size is no number: " + *s);
        }
        // is_integer has already bounded the text to 64 bits, so the conversion cannot overflow.
        r.size = std::stoull(*s);
    }
    // Both dates must be well formed, but only the modification date is kept in the record.
    for (const char* key : {"lastmodificationdate", "creationdate"}) {
        const auto* d = path.attribute(key);
        if (d != nullptr && !is_date_time(*d)) {
            fail(std::string(key) + " is no date: " + *d);
        }
    }
    if (const auto* d = path.attribute("lastmodificationdate")) {
        r.modified = *d;
    }
    auto c = e.children.begin() + 1;
    for (; c != e.children.end() && c->ns == kNamespace; ++c) {
        const auto f = format_named(c->name);
        // xxh32 is accepted as a hash but has no HashFormat, so it is passed over without being
        // stored. A record that carries nothing else is valid and ends up with an empty hashes
        // list.
        if (!f && c->name != "xxh32") {
            break;
        }
        if (f) {
            r.hashes.push_back(read_hash_value(*c, *f));
        }
    }
    // The cursor has not moved past <path>, so not even an xxh32 was found.
    if (c == e.children.begin() + 1) {
        fail("<hash> of " + r.path + " has no hash");
    }
    // Wraps the children after the hashes in a temporary element, so that check_sequence can judge
    // the tail; anything but one optional <previousPath> and then one optional <metadata> is
    // refused.
    XmlElement rest{e.ns, "hash", {}, {}, std::vector<XmlElement>(c, e.children.end())};
    check_sequence(rest, kNamespace, {{"previousPath", 0, 1}, {"metadata", 0, 1}});
    return r;
}

void check_folder_hash_container(const XmlElement& e) {
    if (e.children.empty()) {
        fail("<" + e.name + "> has no hash");
    }
    for (const auto& c : e.children) {
        const auto f = format_named(c.name);
        if (!f || c.ns != kNamespace) {
            fail("unexpected <" + c.name + "> in <" + e.name + ">");
        }
        // Called for its checks on action and hashdate; the value is dropped, as folder hashes are
        // not part of a Generation.
        read_hash_value(c, *f);
    }
}

// Checks the form only: the folder hashes are not compared with the files listed below that
// folder.
void check_directory_hash(const XmlElement& e) {
    check_sequence(e, kNamespace,
                   {{"path", 1, 1},
                    {"content", 1, 1},
                    {"structure", 1, 1},
                    {"previousPath", 0, 1},
                    {"metadata", 0, 1}});
    check_folder_hash_container(child(e, "content"));
    check_folder_hash_container(child(e, "structure"));
}

void read_creator_info(const XmlElement& e, Generation& g) {
    check_sequence(e, kNamespace,
                   {{"creationdate", 1, 1},
                    {"hostname", 1, 1},
                    {"tool", 1, 1},
                    {"author", 0, 0},
                    {"location", 0, 1},
                    {"comment", 0, 1}});
    g.creation_date = child(e, "creationdate").text;
    if (!is_date_time(g.creation_date)) {
        fail("creationdate is no date: " + g.creation_date);
    }
    g.hostname = child(e, "hostname").text;
    g.tool_name = child(e, "tool").text;
    const auto* v = child(e, "tool").attribute("version");
    // The version attribute is optional; the assignment also replaces the default kToolVersion, so
    // a list by another tool does not appear to carry ours.
    g.tool_version = v != nullptr ? *v : "";
}

void read_process_info(const XmlElement& e, Generation& g) {
    check_sequence(e, kNamespace, {{"process", 1, 1}, {"roothash", 0, 1}, {"ignore", 0, 1}});
    const std::string& p = child(e, "process").text;
    if (p == "in-place") {
        g.process = Process::InPlace;
    } else if (p == "transfer") {
        g.process = Process::Transfer;
    } else if (p == "flatten") {
        g.process = Process::Flatten;
    } else {
        fail("unknown process \"" + p + "\"");
    }
    for (const auto& c : e.children) {
        if (c.name == "roothash") {
            check_sequence(c, kNamespace, {{"content", 1, 1}, {"structure", 1, 1}});
            check_folder_hash_container(child(c, "content"));
            check_folder_hash_container(child(c, "structure"));
        } else if (c.name == "ignore") {
            // An <ignore> element is optional, but one that is present must hold at least one
            // pattern.
            check_sequence(c, kNamespace, {{"pattern", 1, 0}});
            for (const auto& pattern : c.children) {
                g.ignore.push_back(pattern.text);
            }
        }
    }
}

void read_hashes(const XmlElement& e, Generation& g) {
    if (e.children.empty()) {
        fail("<hashes> is empty");
    }
    for (const auto& c : e.children) {
        if (c.ns == kNamespace && c.name == "hash") {
            // Records keep the order of the document, which latest_records relies on when a path
            // occurs twice.
            g.files.push_back(read_file_hash(c));
        } else if (c.ns == kNamespace && c.name == "directoryhash") {
            check_directory_hash(c);
        } else {
            fail("unexpected <" + c.name + "> in <hashes>");
        }
    }
}

// Reads in 64 KiB blocks until a read returns 0. Callers turn a FileError from here into a
// HistoryError that tells which file failed.
std::string read_whole(const fs::path& path) {
    platform::File f = platform::File::open_for_reading(path);
    std::string out;
    char buf[65536];
    for (std::size_t n; (n = f.read(buf, sizeof buf)) > 0;) {
        out.append(buf, n);
    }
    return out;
}

// Turns a parser error into HistoryError, so that callers have one exception type for any text
// that breaks the rules.
XmlElement parse(std::string_view xml) {
    try {
        return parse_xml(xml);
    } catch (const XmlError& e) {
        fail(std::string("not XML: ") + e.what());
    }
}

}  // namespace

// Checks the root and its version before the details. The sequence stays 0, since it is not taken
// from the XML; add_chained and adopt_unfinished set it.
Generation parse_generation(std::string_view xml) {
    const XmlElement root = parse(xml);
    if (root.ns != kNamespace || root.name != "hashlist") {
        fail("root is not <hashlist> of " + std::string(kNamespace));
    }
    const auto* version = root.attribute("version");
    if (version == nullptr || *version != "2.0") {
        fail("hashlist version is not 2.0");
    }
    check_sequence(root, kNamespace,
                   {{"creatorinfo", 1, 1},
                    {"processinfo", 1, 1},
                    {"hashes", 0, 1},
                    {"metadata", 0, 1},
                    {"references", 0, 1}});
    Generation g;
    read_creator_info(child(root, "creatorinfo"), g);
    read_process_info(child(root, "processinfo"), g);
    for (const auto& c : root.children) {
        // Without a <hashes> element the generation is valid and has no files.
        if (c.name == "hashes") {
            read_hashes(c, g);
        }
    }
    return g;
}

// Checks each entry by itself; that the numbers run from 1 without gaps and that the paths are
// bare names is left to read_history.
std::vector<ChainEntry> parse_chain(std::string_view xml) {
    const XmlElement root = parse(xml);
    if (root.ns != kDirectoryNamespace || root.name != "ascmhldirectory") {
        fail("root is not <ascmhldirectory> of " + std::string(kDirectoryNamespace));
    }
    check_sequence(root, kDirectoryNamespace, {{"hashlist", 1, 0}});
    std::vector<ChainEntry> out;
    for (const auto& h : root.children) {
        check_sequence(h, kDirectoryNamespace, {{"path", 1, 1}, {"c4", 1, 1}});
        const auto* nr = h.attribute("sequencenr");
        // At most six digits keep the number at 999999 or below, which stoi can hold in an int.
        if (nr == nullptr || !is_integer(*nr) || nr->size() > 6) {
            fail("hashlist without a sequence number");
        }
        out.push_back({std::stoi(*nr), child(h, "path").text, child(h, "c4").text});
    }
    return out;
}

bool has_history(const fs::path& folder) {
    return platform::path_exists(folder / kHistoryFolder);
}

namespace {

std::vector<ChainEntry> read_chain(const fs::path& chain) {
    if (!platform::path_exists(chain)) {
        // No chain file is not yet an error: a first write may have ended before its chain entry.
        // check_unchained then decides whether the files present fit that case.
        return {};
    }
    try {
        return parse_chain(read_whole(chain));
    } catch (const platform::FileError& e) {
        fail(e.what());
    } catch (const HistoryError& e) {
        fail(chain.string() + ": " + e.what());
    }
}

// Reads the generation a chain entry names and checks it against its C4 id.
void add_chained(const fs::path& dir, const ChainEntry& c, History& h) {
    // read_history has already made sure that the path is a bare file name, so the file lies
    // directly in dir.
    const fs::path file = dir / platform::path_from_utf8(c.path);
    std::string bytes;
    try {
        bytes = read_whole(file);
    } catch (const platform::FileError& e) {
        fail(std::string("generation file unreadable: ") + e.what());
    }
    // The id is compared over the raw bytes before parsing, so an altered file is reported as
    // changed rather than as a schema error. The same bytes are parsed afterwards, without a
    // second read.
    if (c4_id(bytes) != c.c4) {
        fail("generation file changed since it was written: " + file.string());
    }
    try {
        h.generations.push_back(parse_generation(bytes));
    } catch (const HistoryError& e) {
        fail(file.string() + ": " + e.what());
    }
    // generations, file_names and c4_ids are parallel lists: each generation adds one entry to all
    // three, and index i means the same generation in each.
    h.generations.back().sequence = c.sequence;
    h.file_names.push_back(c.path);
    h.c4_ids.push_back(c.c4);
}

// Generation files the chain does not list. One numbered next after the chain's last is a
// write that ended before its chain entry; any other means a damaged history.
void check_unchained(const fs::path& dir, const std::set<std::string>& listed, History& h) {
    char next[16];
    // Relies on all chained generations being in h already: with two of them the prefix is
    // "0003_", and with no chain it is "0001_".
    std::snprintf(next, sizeof next, "%04zu_", h.generations.size() + 1);
    for (const auto& e : platform::list_folder(dir)) {
        const std::string name = platform::path_to_utf8(e.name);
        // Only names ending in .mhl with something before it count, so the chain file and other
        // companions are passed over.
        if (name.size() <= 4 || !name.ends_with(".mhl") || listed.count(name)) {
            continue;
        }
        // At most one leftover is accepted. A second file with the same next number fails too,
        // since there would be no telling which one belongs to the history.
        if (!name.starts_with(next) || !h.unfinished.empty()) {
            fail("generation file not in the chain: " + (dir / e.name).string());
        }
        h.unfinished = name;
    }
}

}  // namespace

History read_history(const fs::path& folder) {
    History h;
    h.folder = folder;
    const fs::path dir = folder / kHistoryFolder;
    // A folder without ascmhl has an empty history, which lets add_generation start one.
    if (!platform::path_exists(dir)) {
        return h;
    }
    const fs::path chain = dir / kChainFile;
    const std::vector<ChainEntry> entries = read_chain(chain);
    std::set<std::string> listed;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ChainEntry& c = entries[i];
        // Numbers must run 1, 2, 3 in the order of the chain, so entry i carries i + 1. The path
        // must be a bare name, because generation files lie directly in ascmhl/.
        if (c.sequence != static_cast<int>(i) + 1 || c.path.find('/') != std::string::npos ||
            c.path.find('\\') != std::string::npos || !is_inner_path(c.path)) {
            fail(chain.string() + ": generation " + std::to_string(i + 1) + " is out of order");
        }
        add_chained(dir, c, h);
        listed.insert(c.path);
    }
    // Runs after the loop because it needs the full set of listed names and the final count. It
    // only notes an unfinished file in h; adding the next generation is what adopts it.
    check_unchained(dir, listed, h);
    return h;
}

std::vector<FileRecord> latest_records(const History& h) {
    std::map<std::string, const FileRecord*> latest;
    for (const auto& g : h.generations) {
        for (const auto& f : g.files) {
            // Generations are visited oldest first, so a later record replaces an earlier one. If
            // generation 1 lists a and b and generation 2 lists only a, the result has a from 2
            // and b from 1, sorted by path. The pointers refer into h, which must stay unchanged
            // until the copies below are made.
            latest[f.path] = &f;
        }
    }
    std::vector<FileRecord> out;
    out.reserve(latest.size());
    for (const auto& [path, f] : latest) {
        out.push_back(*f);
    }
    return out;
}

namespace {

// Completes a write that ended between its generation file and its chain entry: the file was
// flushed before it got its name, so it is whole; it joins the chain if it reads as one.
void adopt_unfinished(History& h) {
    const fs::path file = h.folder / kHistoryFolder / platform::path_from_utf8(h.unfinished);
    std::string bytes;
    try {
        bytes = read_whole(file);
        // Parsing comes before any change to h, so a file that does not read as a generation
        // leaves the lists in step.
        h.generations.push_back(parse_generation(bytes));
    } catch (const std::exception& e) {
        fail("generation file not in the chain: " + file.string() + ": " + e.what());
    }
    // The new entry is already counted, so the size is its own number, the one check_unchained
    // required in its name.
    h.generations.back().sequence = static_cast<int>(h.generations.size());
    h.file_names.push_back(h.unfinished);
    // No chain entry exists to compare with, so the id is taken from the bytes on disk. It reaches
    // the chain file only when add_generation writes that.
    h.c4_ids.push_back(c4_id(bytes));
    h.unfinished.clear();
}

}  // namespace

fs::path add_generation(const fs::path& folder, Generation& g) {
    // Reading first means that a damaged history throws before anything is written.
    History h = read_history(folder);
    const fs::path dir = folder / kHistoryFolder;
    if (!platform::path_exists(dir)) {
        platform::make_folder(dir);
    }
    if (!h.unfinished.empty()) {
        adopt_unfinished(h);
    }
    // Numbered after the adoption: with two chained generations and an unfinished third, g becomes
    // 4. The caller's g is changed even if a later write fails.
    g.sequence = static_cast<int>(h.generations.size()) + 1;
    const fs::path normal = folder.lexically_normal();
    // A path with a trailing slash has no file name, so "cards/A/" takes "A" from its parent path.
    const std::string folder_name = platform::path_to_utf8(
        normal.has_filename() ? normal.filename() : normal.parent_path().filename());
    char seq[16];
    std::snprintf(seq, sizeof seq, "%04d", g.sequence);
    const std::string name =
        std::string(seq) + "_" + folder_name + "_" + file_name_date(g.started) + ".mhl";
    // Kept as one string so that the C4 id below is computed from exactly the text that is
    // written.
    const std::string xml = generation_xml(g);
    const fs::path written =
        platform::write_file_new(dir, ".generation.tmp-", xml, [&](int n) -> fs::path {
            // Offers a single name: the chain and the next-number check depend on it, so a taken
            // name is an error and no numbered variant is tried.
            if (n > 0) {
                throw platform::FileError(platform::FileError::Step::Rename, EEXIST, dir / name);
            }
            return platform::path_from_utf8(name);
        });
    h.generations.push_back(g);
    h.file_names.push_back(name);
    h.c4_ids.push_back(c4_id(xml));
    // The chain is written last. If the process ends before this, the next read finds the new file
    // as unfinished and can adopt it; in the other order the chain would list a missing file,
    // which read_history refuses.
    platform::write_file_replacing(dir / kChainFile, chain_xml(h));
    return written;
}

}  // namespace vostrel::engine::mhl
