// The index of the files already on the destination, for the duplicate test.
#include <cstdlib>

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

bool all_digits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Whether a number in a name is the file's own time (within the seconds a FAT destination
// may round it by); a time before 1970 is negative.
bool is_own_time(const std::string& number, const platform::FileStatus& st) {
    const std::string digits = number.starts_with('-') ? number.substr(1) : number;
    if (!all_digits(digits) || digits.size() > 18) {
        return false;
    }
    const long long diff = std::atoll(number.c_str()) - mtime_whole_seconds(st);
    return diff >= -3 && diff <= 3;
}

// The card name a copy had before it got the alternative name "{stem}_{mtime}{ext}" or
// "{stem}_{mtime}_{n}{ext}" (n from 2); empty for any other name.
std::string original_name(const std::string& name, const platform::FileStatus& st) {
    const fs::path p = platform::path_from_utf8(name);
    const std::string stem = platform::path_to_utf8(p.stem());
    const std::string ext = platform::path_to_utf8(p.extension());
    const std::size_t last = stem.rfind('_');
    if (last == std::string::npos || last == 0) {
        return {};
    }
    const std::string tail = stem.substr(last + 1);
    const std::string head = stem.substr(0, last);
    if (is_own_time(tail, st)) {
        return head + ext;
    }
    const std::size_t prev = head.rfind('_');
    if (prev == std::string::npos || prev == 0 || !all_digits(tail) || tail.size() > 9 ||
        std::atoll(tail.c_str()) < 2 || !is_own_time(head.substr(prev + 1), st)) {
        return {};
    }
    return head.substr(0, prev) + ext;
}

}  // namespace

FileIndex index_existing_files(const fs::path& dest_root) {
    log::info("Indexing backup drive " + display_path(dest_root) + "... this may take a moment.");
    FileIndex index;
    if (!path_exists(dest_root)) {
        return index;
    }
    std::size_t count = 0;
    WalkOptions walk;
    walk.follow_folder_links = true;  // as the date folders are found
    walk_files(
        dest_root,
        [&](const fs::path& p, const platform::FileStatus& st) {
            const std::string name = p.filename().string();
            if (is_partial_name(name)) {
                return;  // a copy still (or never finished) being written
            }
            const IndexEntry entry{mtime_seconds(st), p, st.modified};
            index[{lower(name), static_cast<std::uintmax_t>(st.size)}].push_back(entry);
            // A copy under the alternative name is also the card file of its first name.
            if (const std::string first = original_name(name, st); !first.empty()) {
                index[{lower(first), static_cast<std::uintmax_t>(st.size)}].push_back(entry);
            }
            ++count;
        },
        walk);
    log::info("Index complete. Found " + std::to_string(count) + " existing files.");
    return index;
}

}  // namespace vostrel::engine
