#include "engine/copy_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include "engine/case_fold.h"
#include "engine/copy_job_fs.h"
#include "engine/hashing.h"
#include "platform/host_seam.h"
#include "platform/platform_utils.h"

namespace vostrel::engine::detail {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDuplicateWindowNs = 2'100'000'000;  // 2.1 s

std::string two_digits(int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

// The digests of the job on this thread (see DigestScope), or null.
thread_local DigestScope* t_scope = nullptr;

std::string digest_key(const fs::path& p, const platform::FileStatus& st) {
    return std::to_string(st.device) + ':' + std::to_string(st.inode) + ':' +
           std::to_string(st.size) + ':' + std::to_string(st.modified.seconds) + '.' +
           std::to_string(st.modified.nanoseconds) + ':' + platform::path_to_utf8(p);
}

// A file's digest as the job knows it, or nullopt; key gets the file's key in the memo.
std::optional<std::string> known_digest(const fs::path& p, std::string& key) {
    key = digest_key(p, platform::file_status(p));
    if (t_scope == nullptr) {
        return std::nullopt;
    }
    const auto it = t_scope->digests.find(key);
    return it == t_scope->digests.end() ? std::nullopt : std::optional(it->second);
}

// Keeps a digest for the rest of the job when the file stayed as it was while it was read.
void remember(const fs::path& p, const std::string& key, const std::string& digest) {
    if (t_scope != nullptr && digest_key(p, platform::file_status(p)) == key) {
        t_scope->digests[key] = digest;
    }
}

// The whole-file digests of two files; those not known yet are read at the same time (a card
// and a destination are two devices).
std::pair<std::string, std::string> digests_of(const fs::path& a, const fs::path& b) {
    std::string key_a;
    std::string key_b;
    std::optional<std::string> da = known_digest(a, key_a);
    std::optional<std::string> db = known_digest(b, key_b);
    std::future<std::string> other;
    if (!db) {
        other = std::async(std::launch::async, [&b] { return get_full_hash(b); });
    }
    if (!da) {
        try {
            da = get_full_hash(a);
        } catch (...) {
            if (other.valid()) {
                other.wait();
            }
            throw;
        }
        remember(a, key_a, *da);
    }
    if (!db) {
        db = other.get();
        remember(b, key_b, *db);
    }
    return {std::move(*da), std::move(*db)};
}

// The card file's contents against candidates of the same name and size: the first bytes,
// then the whole files.
class ContentTest {
  public:
    explicit ContentTest(const fs::path& source) : source_(source) {}

    // Throws when the candidate cannot be read; false when the card file cannot.
    bool same_as(const fs::path& candidate) {
        if (!header_ && !failed_) {
            try {
                header_ = get_header_hash(source_);
            } catch (const std::exception&) {
                failed_ = true;
            }
        }
        if (failed_ || *header_ != get_header_hash(candidate)) {
            return false;
        }
        const auto [mine, theirs] = digests_of(source_, candidate);
        return mine == theirs;
    }

  private:
    const fs::path& source_;
    std::optional<std::string> header_;
    bool failed_ = false;
};

// The line of the first file in the index that the card file duplicates: same name and
// size, and a time within the window or the same contents; nullopt when none does.
std::optional<Line> find_duplicate(const ScanEntry& e, const View& view) {
    ContentTest contents(e.path);
    for (const IndexCandidate& cand : view.index.candidates(index_key(e))) {
        if (within(cand.modified(), e.modified, kDuplicateWindowNs)) {
            return Line{log::Level::Info,
                        "Skipping " + e.name + " (Duplicate found at " + cand.name() + ")"};
        }
        try {
            if (contents.same_as(view.bytes_of(cand.path()))) {
                return Line{log::Level::Info,
                            "Skipping " + e.name + " (Content Match found at " + cand.name() + ")"};
            }
        } catch (const std::exception&) {
            // An unreadable candidate does not match.
        }
    }
    return std::nullopt;
}

}  // namespace

DigestScope::DigestScope() : outer_(t_scope) {
    t_scope = this;
}

DigestScope::~DigestScope() {
    t_scope = outer_;
}

fs::path target_folder_for(const SettingsManager& settings, const fs::path& base,
                           const ScanEntry& e) {
    const auto secs = static_cast<std::time_t>(e.modified.seconds);
    fs::path dir = find_target_folder(settings, base, platform::local_time(secs));
    if (settings.get(keys::sort_media_types)) {
        const std::string ext = file_extension(platform::path_from_utf8(e.name));
        if (is_photo_ext(ext) || is_raw_ext(ext)) {
            dir /= "Photos";
        } else if (is_video_ext(ext)) {
            dir /= "Videos";
        }
    }
    return dir;
}

namespace {

// The alternative name "{stem}_{mtime}{ext}", or "{stem}_{mtime}_{n}{ext}" from n = 2 when
// that is taken too: another file that carries it is never replaced. Throws when every one of
// kMaxRenameTries names is taken.
fs::path alternative_name(const fs::path& dir, const ScanEntry& e, const View& view) {
    const fs::path name = platform::path_from_utf8(e.name);
    const std::string suffix = platform::path_to_utf8(name.extension());
    const std::string base_name =
        platform::path_to_utf8(name.stem()) + "_" + std::to_string(e.whole_seconds);
    fs::path target = dir / platform::path_from_utf8(base_name + suffix);
    for (int n = 2; view.exists(target); ++n) {
        if (n > kMaxRenameTries) {
            throw std::runtime_error("No free name for " + e.name + " in " +
                                     platform::path_to_utf8(dir) + " after " +
                                     std::to_string(kMaxRenameTries) + " tries");
        }
        target = dir / platform::path_from_utf8(base_name + "_" + std::to_string(n) + suffix);
    }
    return target;
}

// A target name that exists already: the conflict policy decides.
void resolve_conflict(Plan& plan, const ScanEntry& e, const View& view, const Json& policy) {
    const std::string p = policy.is_string() ? policy.get<std::string>() : std::string();
    if (p == "skip") {
        plan.action = Action::SkipConflict;
        plan.lines.push_back({log::Level::Info, "Skipping " + e.name +
                                                    " (name taken by a different file at " +
                                                    platform::path_to_utf8(plan.target) + ")"});
        return;
    }
    // "overwrite" is for files that were there before the job: a copy the job has just
    // made is never replaced, it gets the alternative name instead.
    if (p == "overwrite" && !view.own(plan.target)) {
        plan.replace = true;
        plan.lines.push_back(
            {log::Level::Info, "Conflict policy 'overwrite' active: Overwriting " + e.name});
        return;
    }
    plan.target = alternative_name(plan.target_dir, e, view);
}

}  // namespace

void emit(const std::vector<Line>& lines) {
    for (const auto& l : lines) {
        log::write(l.level, l.text);
    }
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string name_key(const fs::path& p) {
    return fold_case(platform::path_to_utf8(p));
}

IndexKey index_key(const ScanEntry& e) {
    return {lower(e.name), e.size};
}

Plan decide(const SettingsManager& settings, const fs::path& base, const ScanEntry& e,
            const View& view, const Json& policy) {
    Plan plan;
    if (auto line = find_duplicate(e, view)) {
        plan.action = Action::Duplicate;
        plan.lines.push_back(std::move(*line));
        return plan;
    }
    plan.target_dir = target_folder_for(settings, base, e);
    // Names are UTF-8: a plain string would be read in the Windows code page.
    plan.target = plan.target_dir / platform::path_from_utf8(e.name);
    if (view.exists(plan.target)) {
        resolve_conflict(plan, e, view, policy);
    }
    return plan;
}

}  // namespace vostrel::engine::detail

namespace vostrel::engine {
namespace fs = std::filesystem;
using detail::two_digits;
using platform::path_exists;

fs::path find_target_folder(const SettingsManager& settings, const fs::path& base_folder,
                            const std::tm& date_obj) {
    const std::string c = settings.get(keys::naming_convention);
    const int year = date_obj.tm_year + 1900;
    const int month = date_obj.tm_mon + 1;
    const int day = date_obj.tm_mday;
    const std::string yyyy = std::to_string(year);
    const std::string dotted = std::to_string(month) + "." + std::to_string(day) + "." + yyyy;
    fs::path parent;
    std::string name;
    if (c == "YYYY/MM-DD") {
        parent = base_folder / yyyy;
        name = two_digits(month) + "-" + two_digits(day);
    } else if (c == "M.D.YYYY") {
        parent = base_folder;
        name = dotted;
    } else {
        parent = base_folder / yyyy;
        name = dotted;
    }
    const std::string padded = two_digits(month) + "." + two_digits(day) + "." + yyyy;
    if (!path_exists(parent)) {
        return parent / name;
    }
    std::vector<platform::FolderEntry> entries;
    try {
        entries = platform::list_folder(parent);
    } catch (const platform::FileError&) {
        return parent / name;
    }
    for (const auto& e : entries) {
        const std::string n = e.name.string();
        if (n.rfind(name, 0) != 0 && n.rfind(padded, 0) != 0) {
            continue;
        }
        const bool folder = e.type == platform::FileType::Folder ||
                            (e.status && e.status->type == platform::FileType::Folder);
        if (folder) {
            return parent / e.name;
        }
    }
    return parent / name;
}
}  // namespace vostrel::engine
