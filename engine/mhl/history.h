// A folder's media hash list history: the generation files and the chain file in its
// ascmhl/ folder, written and read back.
//
//     mhl::Generation g = mhl::new_generation(mhl::Process::Transfer);
//     g.files.push_back({"2024/3.7.2024/IMG_0001.JPG", size, mtime, {{...original...}}});
//     mhl::add_generation(base, g);            // ascmhl/0001_<base>_<date>_<time>Z.mhl
//     mhl::History h = mhl::read_history(base);  // throws HistoryError when damaged
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mhl/directory_hash.h"
#include "engine/mhl/hash_formats.h"
#include "platform/file_io.h"

namespace vostrel::engine::mhl {

inline constexpr const char* kHistoryFolder = "ascmhl";
inline constexpr const char* kChainFile = "ascmhl_chain.xml";
inline constexpr const char* kToolName = "Vostrel";
inline constexpr const char* kToolVersion = "1.3.2";

enum class Process { InPlace, Transfer, Flatten };
enum class Action { Original, Verified, Failed };
const char* process_name(Process p);
const char* action_name(Action a);

struct HashValue {
    HashFormat format = HashFormat::Xxh128;
    std::string value;  // lower-case hex, or a C4 id
    std::optional<Action> action;
    std::string hashdate;  // xs:dateTime, or empty
};

struct FileRecord {
    std::string path;  // relative to the folder, '/' between its parts, UTF-8
    std::optional<std::uint64_t> size;
    std::string modified;  // xs:dateTime, or empty
    std::vector<HashValue> hashes;
};

struct Generation {
    int sequence = 0;            // from 1; given by add_generation
    platform::FileTime started;  // names the file
    std::string creation_date;
    std::string hostname;
    std::string tool_name = kToolName;
    std::string tool_version = kToolVersion;
    Process process = Process::InPlace;
    std::vector<std::string> ignore;  // patterns
    std::vector<FileRecord> files;
};

struct History {
    std::filesystem::path folder;         // the folder described
    std::vector<Generation> generations;  // by sequence
    std::vector<std::string> file_names;  // of each generation, in ascmhl/
    std::vector<std::string> c4_ids;      // of each generation file
    // A generation file numbered next after the chain's last that the chain does not list
    // yet (a write that ended before its chain entry); not part of the history until the next
    // generation is added.
    std::string unfinished;
};

// A history that cannot be trusted as it stands: unreadable, not of the schemas, a file the
// chain lists missing or with another C4 id, a generation the chain does not list.
class HistoryError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// "2024-03-07T09:15:00Z", and the file-name form "2024-03-07_091500Z".
std::string xml_date(platform::FileTime t);
std::string file_name_date(platform::FileTime t);
platform::FileTime now();

// A generation stamped now on this host, with the patterns every history of ours ignores.
Generation new_generation(Process process);

// The XML text of a generation, its directory and root hashes computed from the xxh128
// values of its files (for each file the last of them).
std::string generation_xml(const Generation& g);
std::string chain_xml(const History& h);

// The generation and the chain of XML texts; throw HistoryError when they break the schemas.
Generation parse_generation(std::string_view xml);
struct ChainEntry {
    int sequence = 0;
    std::string path;
    std::string c4;
};
std::vector<ChainEntry> parse_chain(std::string_view xml);

// Whether a file's relative path can be written into a hash list (UTF-8, no characters that
// XML cannot hold).
bool recordable_path(std::string_view path);

// Reads folder/ascmhl. No ascmhl folder (or one with nothing in it yet): an empty history; a
// damaged one: HistoryError.
History read_history(const std::filesystem::path& folder);
// Whether folder has an ascmhl folder at all.
bool has_history(const std::filesystem::path& folder);

// Writes g as the history's next generation (durably, never over an existing file) and
// then the chain file (written to a temporary file and renamed over the old one). Reads the
// history first; throws HistoryError when it is damaged, platform::FileError when a write
// fails. Returns the new file's path.
std::filesystem::path add_generation(const std::filesystem::path& folder, Generation& g);

// The file records of a history as they stand after its last generation: for each path
// the record of the latest generation that lists it.
std::vector<FileRecord> latest_records(const History& h);

}  // namespace vostrel::engine::mhl
