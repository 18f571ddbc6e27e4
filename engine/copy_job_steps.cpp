// The steps both flows of the copy job take: the card's root and the destination folder,
// the card scan, the plan ahead, the leftovers of stopped jobs, the destination lock.
#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "engine/copy_job_fs.h"
#include "engine/copy_job_internal.h"
#include "engine/settings_keys.h"
#include "platform/file_io.h"
#include "platform/host_seam.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::engine::detail {
namespace fs = std::filesystem;

fs::path source_root_of(const std::string& source_drive, const std::string& os) {
    std::string root = source_drive;
    // On Windows "E:" alone means the current folder of that drive, so "E:" becomes "E:\"; longer
    // paths and other systems' paths pass unchanged.
    if (platform::os_from_name(os) == platform::Os::windows && root.size() == 2 && root[1] == ':') {
        root += '\\';
    }
    return platform::path_from_utf8(root);
}

fs::path destination_of(const SettingsManager& settings, const std::string& dest_subfolder) {
    fs::path dest = platform::path_from_utf8(dest_subfolder);
    if (dest.is_absolute()) {
        return dest;
    }
    return platform::path_from_utf8(settings.get(keys::destination_root)) / dest;
}

// The engine:: qualifier is needed: inside detail the plain name finds this function, which takes
// the settings object and not the setting's value.
std::set<std::string> tracked_extensions(const SettingsManager& settings) {
    return engine::tracked_extensions(settings.get(keys::media_extensions));
}

Verification job_verification(const SettingsManager& settings) {
    return Verification{settings.get(keys::verify_checksum),
                        settings.get(keys::verify_source_reread), settings.get(keys::write_mhl)};
}

std::vector<ScanEntry> scan_card(const fs::path& root, const std::set<std::string>& tracked,
                                 std::int64_t& failed) {
    std::vector<ScanEntry> files;
    WalkOptions walk;
    // A file that fails counts only if its extension is tracked, since others would not be copied
    // anyway. A folder that fails counts once, whatever it holds, because its contents are
    // unknown.
    walk.on_error = [&](const fs::path& p, const platform::FileError& e, bool folder) {
        if (!folder && !tracked.count(file_extension(p))) {
            return;
        }
        log::warning((folder ? "Could not read folder " : "Could not read ") +
                     log::escape(p.string()) + ": " + log::escape(e.what()));
        failed += 1;
    };
    walk.contain_links_in = root;
    walk.on_outside_link = [&](const fs::path& link, const fs::path& target) {
        if (tracked.count(file_extension(link))) {
            log::warning("Skipping link leading outside the card: " + log::escape(link.string()) +
                         " -> " + log::escape(target.string()));
        }
    };
    const auto add = [&](const fs::path& p, const platform::FileStatus& st) {
        if (!tracked.count(file_extension(p))) {
            return;
        }
        files.push_back(ScanEntry{st.modified, mtime_seconds(st), mtime_whole_seconds(st), p,
                                  static_cast<std::uintmax_t>(st.size), p.filename().string(), st});
    };
    walk_files(root, add, walk);
    // Compares the full time, not the rounded seconds also stored in the entry. Files with equal
    // times keep the order of the walk, so the job order, which planning and commits follow, does
    // not depend on the sort.
    std::stable_sort(files.begin(), files.end(), [](const ScanEntry& a, const ScanEntry& b) {
        return a.modified > b.modified;
    });
    return files;
}

// Walks without error handlers, so what cannot be read is neither logged nor counted. A missing
// root gives 0.
std::int64_t count_media(const fs::path& root, const std::set<std::string>& tracked) {
    std::int64_t n = 0;
    if (path_exists(root)) {
        walk_files(root, [&](const fs::path& p, const platform::FileStatus&) {
            n += tracked.count(file_extension(p)) > 0 ? 1 : 0;
        });
    }
    return n;
}

// The returned pointers refer to elements of tasks, and each entry points into files. The caller
// must size tasks to at least files.size() beforehand, and neither vector may be resized while the
// copies are in use.
std::vector<Task*> plan_ahead(const SettingsManager& settings, const fs::path& dest_base,
                              const std::vector<ScanEntry>& files, const FileIndex& index,
                              const Json& policy, std::vector<Task>& tasks) {
    std::vector<Task*> to_copy;
    // Planned entries go into this layer; the index passed in is const and stays as it was.
    FileIndex future = FileIndex::layered_on(index);
    std::set<fs::path> future_files;          // planned targets
    std::set<std::string> future_keys;        // their name_key
    std::map<fs::path, fs::path> future_src;  // planned target -> source of its bytes
    // Shows decide() the destination as if the earlier copies were done: a path exists if it is
    // planned or on disk. With two card files headed for the same target, the second therefore
    // finds the name taken although nothing has been written yet.
    const View ahead{future,
                     [&](const fs::path& p) { return future_files.count(p) > 0 || path_exists(p); },
                     [&](const fs::path& p) {
                         // A planned target has no bytes on disk yet, so its content is read from
                         // the card file it will be copied from; other paths stand for themselves.
                         auto it = future_src.find(p);
                         return it == future_src.end() ? p : it->second;
                     },
                     [&](const fs::path& p) { return future_keys.count(name_key(p)) > 0; }};
    for (std::size_t i = 0; i < files.size(); ++i) {
        const ScanEntry& e = files[i];
        try {
            const Plan plan = decide(settings, dest_base, e, ahead, policy);
            if (plan.action != Action::Copy) {
                continue;
            }
            // All four records must be updated together before the next file is decided, or a
            // later plan would see only part of this copy.
            future.append(index_key(e), IndexEntry{e.mtime, plan.target, e.modified});
            future_files.insert(plan.target);
            future_keys.insert(name_key(plan.target));
            future_src[plan.target] = e.path;
            tasks[i].entry = &e;
            tasks[i].target_dir = plan.target_dir;
            to_copy.push_back(&tasks[i]);
        } catch (const std::exception&) {
            // Decided again, with its failure, in its turn.
        }
    }
    return to_copy;
}

void remove_leftover_copies(const SettingsManager& settings, const fs::path& dest_base,
                            const std::vector<ScanEntry>& files) {
    // Many files share a target folder; the set has each one listed only once.
    std::set<fs::path> folders;
    for (const auto& e : files) {
        folders.insert(target_folder_for(settings, dest_base, e));
    }
    for (const auto& folder : folders) {
        std::vector<platform::FolderEntry> entries;
        try {
            entries = platform::list_folder(folder);
        } catch (const platform::FileError&) {
            continue;  // not made yet, or unreadable: the copy into it will tell
        }
        for (const auto& entry : entries) {
            // The order matters: the type and name tests come before the removal, so folders,
            // links and finished files are never touched, and the log line appears only when a
            // file was really removed.
            if (entry.type == platform::FileType::Regular && is_partial_name(entry.name.string()) &&
                platform::remove_file(folder / entry.name)) {
                log::info("Removed leftover temporary file: " +
                          log::escape((folder / entry.name).string()));
            }
        }
    }
}

bool locked(DestinationLock& lock, const fs::path& dest_base, const CopyJobOptions& options,
            CopyJobReport& report) {
    // Unlocked also lets the job go on, without the lock being held. The two refusals set
    // different flags in the report: the flow for several destinations ends all of them after a
    // stop, but only this one after a timeout.
    switch (lock.acquire(options)) {
        case DestinationLock::Result::Locked:
        case DestinationLock::Result::Unlocked:
            return true;
        case DestinationLock::Result::Stopped:
            report.stopped = true;
            return false;
        case DestinationLock::Result::TimedOut:
            log::error("Gave up waiting for another Vostrel job writing to " +
                       log::escape(display_path(dest_base)) + ".");
            report.lock_timed_out = true;
            return false;
    }
    return false;
}

}  // namespace vostrel::engine::detail
