// The index of the files already on the destination, for the duplicate test.
#include "engine/copy_job.h"
#include "engine/copy_job_fs.h"
#include "engine/copy_plan.h"
#include "platform/log.h"

namespace vostrel::engine {
namespace fs = std::filesystem;
using namespace detail;

FileIndex index_existing_files(const fs::path& dest_root) {
    log::info("Indexing backup drive " + display_path(dest_root) + "... this may take a moment.");
    FileIndex index;
    if (!path_exists(dest_root)) {
        return index;
    }
    std::size_t count = 0;
    walk_files(dest_root, [&](const fs::path& p, const platform::FileStatus& st) {
        const std::string name = p.filename().string();
        if (name.find(kPartialMarker) != std::string::npos) {
            return;  // a copy still (or never finished) being written
        }
        index[{lower(name), static_cast<std::uintmax_t>(st.size)}].push_back(
            IndexEntry{mtime_seconds(st), p, mtime_ns(st)});
        ++count;
    });
    log::info("Index complete. Found " + std::to_string(count) + " existing files.");
    return index;
}

}  // namespace vostrel::engine
