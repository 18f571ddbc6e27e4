// The index of the files already on the destination, for the duplicate test.
#include <charconv>
#include <set>
#include <string_view>

#include "engine/copy_job.h"
#include "engine/copy_job_fs.h"
#include "engine/copy_pipeline.h"
#include "engine/copy_plan.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::engine {
namespace fs = std::filesystem;
using namespace detail;

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whole seconds since the epoch, the fraction dropped (truncated toward zero).
long long whole_seconds(platform::FileTime t) {
    long long s = static_cast<long long>(t.seconds);
    if (s < 0 && t.nanoseconds > 0) {
        s += 1;
    }
    return s;
}

long long number_of(std::string_view number) {
    long long v = 0;
    std::from_chars(number.data(), number.data() + number.size(), v);
    return v;
}

// Whether a number in a name is the file's own time (within the seconds a FAT destination
// may round it by); a time before 1970 is negative.
bool is_own_time(std::string_view number, platform::FileTime modified) {
    const std::string_view digits = number.starts_with('-') ? number.substr(1) : number;
    if (!all_digits(digits) || digits.size() > 18) {
        return false;
    }
    const long long diff = number_of(number) - whole_seconds(modified);
    return diff >= -3 && diff <= 3;
}

// The card name a copy had before it got the alternative name "{stem}_{mtime}{ext}" or
// "{stem}_{mtime}_{n}{ext}" (n from 2); empty for any other name.
std::string original_name(std::string_view name, platform::FileTime modified) {
    const std::size_t dot = name.rfind('.');
    const bool has_ext = dot != std::string_view::npos && dot != 0 && name != "..";
    const std::string_view stem = has_ext ? name.substr(0, dot) : name;
    const std::string_view ext = has_ext ? name.substr(dot) : std::string_view();
    const std::size_t last = stem.rfind('_');
    if (last == std::string_view::npos || last == 0) {
        return {};
    }
    const std::string_view tail = stem.substr(last + 1);
    const std::string_view head = stem.substr(0, last);
    if (is_own_time(tail, modified)) {
        return std::string(head).append(ext);
    }
    const std::size_t prev = head.rfind('_');
    if (prev == std::string_view::npos || prev == 0 || !all_digits(tail) || tail.size() > 9 ||
        number_of(tail) < 2 || !is_own_time(head.substr(prev + 1), modified)) {
        return {};
    }
    return std::string(head.substr(0, prev)).append(ext);
}

bool is_partial(std::string_view name) {
    return name.find(kPartialMarker) != std::string_view::npos &&
           is_partial_name(std::string(name));
}

// The walk of a destination: top-down, a folder's files (in the order the file system lists
// them) before its subfolders; links to folders entered, each folder only once (a loop of
// links ends there); a folder that cannot be listed, and an entry whose status cannot be
// read, are passed over. A folder's files go into the index once its listing has succeeded.
class IndexWalk {
  public:
    explicit IndexWalk(FileIndex& index) : index_(index) {}

    void walk(const fs::path& folder) {
        if (!first_visit(folder)) {
            return;
        }
        std::vector<std::string> subfolders;
        staged_.clear();
        names_.clear();
        try {
            platform::FolderReader reader(folder);
            while (const platform::FolderItem* item = reader.next()) {
                if (item->type == platform::FileType::Folder ||
                    (item->type == platform::FileType::Link && item->status != nullptr &&
                     item->status->type == platform::FileType::Folder)) {
                    subfolders.emplace_back(item->name);
                } else if (item->status != nullptr &&
                           item->status->type == platform::FileType::Regular) {
                    stage(item->name, *item->status);
                }
            }
        } catch (const platform::FileError&) {
            return;
        }
        commit(folder);
        for (const std::string& sub : subfolders) {
            walk(folder / platform::path_from_utf8(sub));
        }
    }

    std::size_t count() const { return count_; }

  private:
    struct Staged {
        std::size_t name;  // in names_
        std::size_t length;
        std::uint64_t size;
        platform::FileTime modified;
    };

    bool first_visit(const fs::path& folder) {
        const auto st = platform::try_file_status(folder);
        return !st || visited_.insert({st->device, st->inode}).second;
    }

    void stage(std::string_view name, const platform::FileStatus& st) {
        staged_.push_back(Staged{names_.size(), name.size(), st.size, st.modified});
        names_.append(name);
    }

    void commit(const fs::path& folder) {
        if (staged_.empty()) {
            return;
        }
        const std::uint32_t id = index_.add_folder(folder);
        for (const Staged& f : staged_) {
            const std::string_view name = std::string_view(names_).substr(f.name, f.length);
            if (is_partial(name)) {
                continue;  // a copy still (or never finished) being written
            }
            index_.add(id, name, f.size, f.modified);
            // A copy under the alternative name is also the card file of its first name.
            if (const std::string first = original_name(name, f.modified); !first.empty()) {
                fold_name(first, key_);
                index_.add(id, name, f.size, f.modified, key_);
            }
            ++count_;
        }
    }

    FileIndex& index_;
    std::set<std::pair<std::uint64_t, std::uint64_t>> visited_;  // device, inode
    std::vector<Staged> staged_;
    std::string names_;
    std::string key_;
    std::size_t count_ = 0;
};

}  // namespace

FileIndex index_existing_files(const fs::path& dest_root) {
    log::info("Indexing backup drive " + log::escape(display_path(dest_root)) +
              "... this may take a moment.");
    FileIndex index;
    if (!path_exists(dest_root)) {
        return index;
    }
    IndexWalk walk(index);
    walk.walk(dest_root);
    log::info("Index complete. Found " + std::to_string(walk.count()) + " existing files.");
    return index;
}

}  // namespace vostrel::engine
