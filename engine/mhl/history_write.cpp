// Hash list files written: the generation's XML, the chain's XML, dates.
#include <chrono>
#include <cstdio>

#include "engine/mhl/directory_hash.h"
#include "engine/mhl/history.h"
#include "engine/mhl/xml.h"
#include "platform/host_name.h"
#include "platform/xml_text.h"

namespace vostrel::engine::mhl {

namespace {

// Turns an in-memory generation or history into the XML text of the hash list files, and makes the
// dates used in that text and in file names. Small helpers each return one finished piece of text,
// and generation_xml and chain_xml join the pieces in order without writing to disk. Folder hashes
// are computed once per generation from the xxh128 values of its files, then serve both the root
// entry and the entries per folder. The helpers element and attribute escape the values they are
// given, so callers pass those raw.
constexpr const char* kNamespace = "urn:ASC:MHL:v2.0";
constexpr const char* kDirectoryNamespace = "urn:ASC:MHL:DIRECTORY:v2.0";

// The format must take six values in this order: year as %d, month and day as %u, then hour,
// minute and second as %d. The time is read as UTC and its nanoseconds are dropped: 90061 seconds
// give 1970-01-02 and 01:01:01.
std::string date_text(platform::FileTime t, const char* format) {
    using namespace std::chrono;
    const sys_seconds s{seconds{t.seconds}};
    // Rounding down keeps the time of day non-negative before 1970: -1 second falls on 1969-12-31
    // at 23:59:59.
    const auto day = floor<days>(s);
    const year_month_day ymd{day};
    const hh_mm_ss hms{s - day};
    char buf[40];
    std::snprintf(buf, sizeof buf, format, static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

// The attrs text goes in unescaped, so it has to come from attribute(), which also supplies the
// leading space.
std::string element(const std::string& indent, const std::string& name, const std::string& text,
                    const std::string& attrs = "") {
    return indent + "<" + name + attrs + ">" + platform::xml_escape(text) + "</" + name + ">\n";
}

// An empty value yields no attribute at all, which lets callers pass optional data without testing
// it first.
std::string attribute(const char* key, const std::string& value) {
    return value.empty() ? "" : std::string(" ") + key + "=\"" + platform::xml_escape(value) + "\"";
}

std::string hash_element(const std::string& indent, const HashValue& h) {
    return element(indent, format_name(h.format), h.value,
                   attribute("action", h.action ? action_name(*h.action) : "") +
                       attribute("hashdate", h.hashdate));
}

// The element name can be fixed because directory_hashes is fed only xxh128 values.
std::string folder_hashes(const std::string& indent, const DirectoryHashes& d,
                          const std::string& date) {
    const std::string at = attribute("hashdate", date);
    return indent + "<content>\n" + element(indent + "  ", "xxh128", d.content, at) + indent +
           "</content>\n" + indent + "<structure>\n" +
           element(indent + "  ", "xxh128", d.structure, at) + indent + "</structure>\n";
}

std::string creator_info(const Generation& g) {
    return "  <creatorinfo>\n" + element("    ", "creationdate", g.creation_date) +
           element("    ", "hostname", g.hostname) +
           element("    ", "tool", g.tool_name, attribute("version", g.tool_version)) +
           "  </creatorinfo>\n";
}

std::string process_info(const Generation& g, const std::map<std::string, DirectoryHashes>& dirs) {
    std::string out = "  <processinfo>\n" + element("    ", "process", process_name(g.process));
    // The empty path is the key of the top folder; generation_xml skips that key in its list of
    // folders.
    if (const auto root = dirs.find(""); root != dirs.end()) {
        out += "    <roothash>\n" + folder_hashes("      ", root->second, g.creation_date) +
               "    </roothash>\n";
    }
    if (!g.ignore.empty()) {
        out += "    <ignore>\n";
        for (const auto& p : g.ignore) {
            out += element("      ", "pattern", p);
        }
        out += "    </ignore>\n";
    }
    return out + "  </processinfo>\n";
}

std::string file_hash(const FileRecord& f) {
    std::string attrs;
    // Tests presence, not value, so an empty file still gets a size of 0.
    if (f.size) {
        attrs += attribute("size", std::to_string(*f.size));
    }
    attrs += attribute("lastmodificationdate", f.modified);
    std::string out = "    <hash>\n" + element("      ", "path", f.path, attrs);
    for (const auto& h : f.hashes) {
        out += hash_element("      ", h);
    }
    return out + "    </hash>\n";
}

// The xxh128 value a file's folders are hashed with: the last one recorded.
std::vector<std::pair<std::string, std::string>> xxh128_values(const Generation& g) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : g.files) {
        // Searching from the end picks the newest finding. After a failed check that is the value
        // now on disk, so the folder hashes follow the present content. A file with no xxh128
        // entry contributes nothing.
        for (auto h = f.hashes.rbegin(); h != f.hashes.rend(); ++h) {
            if (h->format == HashFormat::Xxh128) {
                out.emplace_back(f.path, h->value);
                break;
            }
        }
    }
    return out;
}

}  // namespace

const char* process_name(Process p) {
    switch (p) {
        case Process::Transfer:
            return "transfer";
        case Process::Flatten:
            return "flatten";
        default:
            return "in-place";
    }
}

const char* action_name(Action a) {
    switch (a) {
        case Action::Verified:
            return "verified";
        case Action::Failed:
            return "failed";
        default:
            return "original";
    }
}

std::string xml_date(platform::FileTime t) {
    return date_text(t, "%04d-%02u-%02uT%02d:%02d:%02dZ");
}

std::string file_name_date(platform::FileTime t) {
    return date_text(t, "%04d-%02u-%02u_%02d%02d%02dZ");
}

platform::FileTime now() {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    // Integer division rounds toward zero, which would leave negative nanoseconds before 1970, so
    // negative times are shifted to round down. With ns = -1, s becomes -1 and the remainder
    // 999,999,999.
    const auto s = ns >= 0 ? ns / 1'000'000'000 : (ns - 999'999'999) / 1'000'000'000;
    return {s, static_cast<std::uint32_t>(ns - s * 1'000'000'000)};
}

Generation new_generation(Process process) {
    Generation g;
    // One clock reading feeds both the start time and the text date, so the two agree.
    g.started = now();
    g.creation_date = xml_date(g.started);
    g.hostname = platform::host_name();
    g.process = process;
    g.ignore = {".DS_Store", kHistoryFolder, std::string(kHistoryFolder) + "/"};
    return g;
}

// record_transfer asks this before it builds a record, because file_hash writes whatever path it
// is handed.
bool recordable_path(std::string_view path) {
    return !path.empty() && xml_text_allowed(path);
}

std::string generation_xml(const Generation& g) {
    const auto dirs = directory_hashes(xxh128_values(g));
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += std::string("<hashlist version=\"2.0\" xmlns=\"") + kNamespace + "\">\n";
    out += creator_info(g) + process_info(g, dirs);
    // A generation without files gets no hashes element, not an empty one.
    if (!g.files.empty()) {
        out += "  <hashes>\n";
        for (const auto& f : g.files) {
            out += file_hash(f);
        }
        for (const auto& [path, d] : dirs) {
            if (!path.empty()) {
                out += "    <directoryhash>\n" + element("      ", "path", path) +
                       folder_hashes("      ", d, g.creation_date) + "    </directoryhash>\n";
            }
        }
        out += "  </hashes>\n";
    }
    return out + "</hashlist>\n";
}

std::string chain_xml(const History& h) {
    const auto& c4_ids = h.c4_ids;
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += std::string("<ascmhldirectory xmlns=\"") + kDirectoryNamespace + "\">\n";
    // Stops at the shorter of the two lists, so a generation without a C4 id is left out: three
    // generations and two ids give two entries. file_names must have an entry for each index used.
    for (std::size_t i = 0; i < h.generations.size() && i < c4_ids.size(); ++i) {
        out += "  <hashlist sequencenr=\"" + std::to_string(h.generations[i].sequence) + "\">\n" +
               element("    ", "path", h.file_names[i]) + element("    ", "c4", c4_ids[i]) +
               "  </hashlist>\n";
    }
    return out + "</ascmhldirectory>\n";
}

}  // namespace vostrel::engine::mhl
