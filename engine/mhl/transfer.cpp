/*
 * Turns the files an ingest has published into one transfer generation and passes it to
 * add_generation. Files that cannot be recorded are logged and left out while the rest go on. The
 * generation's creation date stamps every hash.
 */
#include "engine/mhl/transfer.h"

#include <algorithm>

#include "engine/mhl/history.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::engine::mhl {
namespace fs = std::filesystem;

namespace {

// Works on the path text alone: base /d and file /d/a/b.jpg give a/b.jpg.
std::string relative_text(const fs::path& base, const fs::path& file) {
    std::string out;
    for (const auto& part : file.lexically_relative(base)) {
        out += (out.empty() ? "" : "/") + platform::path_to_utf8(part);
    }
    return out;
}

}  // namespace

void record_transfer(const fs::path& base, const std::vector<PublishedFile>& files) {
    if (files.empty()) {
        return;
    }
    Generation g = new_generation(Process::Transfer);
    const std::string date = g.creation_date;
    for (const auto& f : files) {
        const std::string rel = relative_text(base, f.path);
        // A file outside base comes out starting with ../, or empty when no relative path exists,
        // and neither names something below base.
        if (!recordable_path(rel) || rel == ".." || rel.starts_with("../") || f.xxh128.empty()) {
            log::warning("Not in the media hash list (name not recordable): " +
                         log::escape(f.path.string()));
            continue;
        }
        FileRecord r{rel, f.size, xml_date(f.modified), {}};
        r.hashes.push_back({HashFormat::Xxh128, f.xxh128, Action::Original, date});
        // The second entry repeats the value, so best_hash, which takes the first, and
        // xxh128_values, which takes the last, agree.
        if (f.verified) {
            r.hashes.push_back({HashFormat::Xxh128, f.xxh128, Action::Verified, date});
        }
        g.files.push_back(std::move(r));
    }
    std::sort(g.files.begin(), g.files.end(),
              [](const FileRecord& a, const FileRecord& b) { return a.path < b.path; });
    try {
        const fs::path written = add_generation(base, g);
        log::info("Media hash list written: " + log::escape(written.string()));
    } catch (const std::exception& e) {
        log::error(std::string("Failed to write media hash list: ") + log::escape(e.what()));
    }
}

}  // namespace vostrel::engine::mhl
