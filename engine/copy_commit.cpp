// The copy job's commits: decide again, check the copy, publish it, index it; flush the
// folders at the end.
#include "engine/copy_commit.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "engine/copy_job_fs.h"
#include "platform/file_io.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::engine::detail {
namespace fs = std::filesystem;

namespace {

// Gives a finished copy its final name; without replace an existing file is never touched.
// The copy is removed when it cannot be published.
void publish(const fs::path& temp, const fs::path& target, bool replace) {
    try {
        if (replace) {
            platform::rename_replacing(temp, target);
            return;
        }
        // A false result means the name is taken. Thrown as EEXIST, it goes through the catch
        // below, which removes the copy, and then to commit(), which counts the failure.
        if (!platform::rename_no_replace(temp, target)) {
            throw platform::FileError(platform::FileError::Step::Rename, EEXIST, target);
        }
    } catch (...) {
        platform::remove_file(temp);
        throw;
    }
}

// A folder path without a trailing separator ("/backup/" is "/backup").
fs::path trimmed(fs::path p) {
    // The has_relative_path() test ends the loop at a root: "/" has no filename and is its own
    // parent, so without the test it would loop for ever.
    while (!p.has_filename() && p.has_relative_path()) {
        p = p.parent_path();
    }
    return p;
}

// A folder path made absolute against the working folder, without "." or ".." or a
// trailing separator.
fs::path absolute_path(const fs::path& p) {
    std::error_code ec;
    const fs::path a = fs::absolute(p, ec);
    return trimmed((ec ? p : a).lexically_normal());
}

// Whether path is dir or lies below it.
bool is_within(const fs::path& path, const fs::path& dir) {
    const fs::path d = trimmed(dir);
    // Compares whole path components, not characters: "/backup/a" is within "/backup", "/backup2"
    // is not.
    return std::mismatch(d.begin(), d.end(), path.begin(), path.end()).first == d.end();
}

bool out_of_space(const CopyOutcome& o) {
    return o.failed != FailStage::None && platform::is_out_of_space(o.error_code);
}

}  // namespace

// The view now_ captures this and reads committed_ at each call, so it sees the names given to
// earlier files. A Committer must therefore stay at its address while in use.
Committer::Committer(const SettingsManager& settings, const fs::path& dest_base, FileIndex& index,
                     CopyPool& pool, Verification verify, const CopyJobOptions& options,
                     JobStats& stats, ProgressMeter* meter, CardWatch& card, GpsCounter& gps,
                     int dest, std::set<const ScanEntry*>* gps_shared)
    : settings_(settings),
      dest_base_(dest_base),
      index_(index),
      pool_(pool),
      verify_(verify),
      options_(options),
      stats_(stats),
      meter_(meter),
      card_(card),
      gps_(gps),
      dest_(dest),
      gps_shared_(gps_shared),
      now_{index, [](const fs::path& p) { return path_exists(p); },
           [](const fs::path& p) { return p; },
           [this](const fs::path& p) { return committed_.count(name_key(p)) > 0; }} {}

void Committer::commit(const ScanEntry& e, Task* ahead, const Json& policy, bool no_room) {
    try {
        const Plan plan = decide(settings_, dest_base_, e, now_, policy);
        emit(plan.lines);
        // Only a copy in the planned folder can be reused, since publishing it is then a rename
        // within that folder.
        const bool reuse =
            ahead != nullptr && plan.action == Action::Copy && plan.target_dir == ahead->target_dir;
        if (ahead != nullptr && !reuse) {
            pool_.cancel(*ahead);
        }
        // Nulled after the cancel so that the catch below does not cancel the same task again.
        ahead = reuse ? ahead : nullptr;
        if (plan.action == Action::SkipConflict) {
            stats_.files_name_taken += 1;
            return;
        }
        if (plan.action == Action::Duplicate) {
            stats_.files_skipped += 1;
            stats_.bytes_saved += e.size;
            return;
        }
        // Only a copy that would have to start now is refused; one made ahead still gets its turn.
        // The throw lets the catch below count the file as failed.
        if (no_room && ahead == nullptr) {
            log::info("Copying: " + log::escape(e.name) + " -> " +
                      log::escape(plan.target_dir.filename().string()));
            throw std::runtime_error(platform::errno_text(ENOSPC, plan.target));
        }
        // The exchange clears ahead before copy() runs: from here the task belongs to copy(), and
        // a later throw must not cancel it.
        const CopyOutcome o = copy(e, plan, std::exchange(ahead, nullptr));
        if (checked(e, plan, o)) {
            // Publishing comes before record(), so a failed rename leaves no statistics and no
            // index entry for a file that has no final name.
            publish(o.temp, plan.target, plan.replace);
            note_mode(o);
            record(e, plan, o);
        }
    } catch (const std::exception& ex) {
        // Still set only when the throw came before the task was cancelled or handed to copy(),
        // for example from decide().
        if (ahead != nullptr) {
            pool_.cancel(*ahead);
        }
        if (card_.check()) {
            return;  // not a failure of this file: the job ends, the file is not copied
        }
        log::error("Failed to copy " + log::escape(e.path.string()) + ": " +
                   log::escape(ex.what()));
        stats_.files_failed += 1;
    }
}

void Committer::add_made_folders(const std::vector<fs::path>& made) {
    for (const auto& d : made) {
        // A new folder's entry is stored in its parent, so the parent is what needs flushing. A
        // relative "backup" has an empty parent, which stands for the working folder.
        const fs::path parent = d.parent_path();
        dirs_to_sync_.insert(parent.empty() ? fs::path(".") : parent);
    }
}

void Committer::sync_folders() {
    std::set<fs::path> dirs;
    for (const auto& d : dirs_to_sync_) {
        // Made absolute so that one folder spelled in two ways is flushed once.
        dirs.insert(absolute_path(d));
    }
    const fs::path base = absolute_path(dest_base_);
    for (const auto& c : published_) {
        // Climbs from the copy's folder to the base: with base /b, a copy in /b/2024/05 adds
        // /b/2024/05, /b/2024 and /b. Should the base never be met, the climb ends at the root,
        // which is its own parent.
        for (fs::path p = absolute_path(c.target_dir); !p.empty(); p = p.parent_path()) {
            dirs.insert(p);
            if (p == base || p == p.parent_path()) {
                break;
            }
        }
    }
    for (const auto& d : dirs) {
        int error = 0;
        if (!platform::sync_folder(d, &error)) {
            fail_published_below(d, error);
        }
    }
}

std::int64_t Committer::gps_found(const GpsCounter& gps) const {
    return std::count_if(published_.begin(), published_.end(),
                         [&](const Published& c) { return gps.found(c.entry->path); });
}

std::vector<mhl::PublishedFile> Committer::hash_list_files() const {
    std::vector<mhl::PublishedFile> out;
    for (const auto& c : published_) {
        // Relies on sync_folders() having run, since that is what sets failed. The hash is empty
        // when the job writes no hash list.
        if (!c.failed && !c.xxh128.empty()) {
            out.push_back(
                {c.target, c.entry->size, c.entry->modified, c.xxh128, c.xxh128_verified});
        }
    }
    return out;
}

CopyOutcome Committer::copy(const ScanEntry& e, const Plan& plan, Task* ahead) {
    CopyOutcome o = ahead != nullptr ? pool_.take(*ahead) : copy_now(e, plan);
    if (o.abandoned) {
        o = copy_now(e, plan);  // the file in hand is finished all the same
    }
    // Tried again only while the destination is not yet serial; after that, running out of space
    // stands as the file's failure.
    if (out_of_space(o) && !pool_.serial(dest_)) {
        // The copies running ahead may have taken the space this file needed: drop
        // them, go on one file at a time and copy this one again in its turn.
        pool_.serialize(dest_);
        // The second result is final: if space is still short, checked() throws its error.
        o = copy_now(e, plan);
    }
    return o;
}

CopyOutcome Committer::copy_now(const ScanEntry& e, const Plan& plan) {
    return copy_to_temp(CopySource{e.path, e.st}, plan.target_dir, verify_, options_, {}, meter_);
}

// Logs a copy only in its turn, even if it was made ahead, so the log keeps job order. Each
// failure is raised after the lines for the steps it got through: a folder that could not be made
// gives no "Copying" line, a failed copy no "Verifying" line.
bool Committer::checked(const ScanEntry& e, const Plan& plan, const CopyOutcome& o) {
    if (o.failed == FailStage::MakeDir) {
        throw std::runtime_error(o.error);
    }
    log::info("Copying: " + log::escape(e.name) + " -> " +
              log::escape(plan.target_dir.filename().string()));
    if (o.failed == FailStage::Copy) {
        throw std::runtime_error(o.error);
    }
    if (!verify_.copy) {
        return true;
    }
    log::info("Verifying checksum for " + log::escape(e.name) + "...");
    if (o.failed == FailStage::Verify) {
        throw std::runtime_error(o.error);
    }
    // A mismatch is counted here and returned as false rather than thrown; a throw would make
    // commit() log and count the file a second time.
    if (o.mismatch) {
        log::error("Checksum mismatch for " + log::escape(e.name) +
                   (o.card_changed ? "! The file on the card changed while it was copied "
                                     "(read again, it gave other bytes). Deleting copy."
                                   : "! Copied file is corrupted. Deleting copy."));
        stats_.files_failed += 1;
        mismatched_ += 1;
        return false;
    }
    return true;
}

void Committer::note_mode(const CopyOutcome& o) {
    // The flag is set only when there is an error to report, because && skips the exchange for a
    // copy whose mode was kept.
    if (!o.mode_error.empty() && !std::exchange(mode_warned_, true)) {
        log::warning("Permission bits are not kept on " + log::escape(display_path(dest_base_)) +
                     ": " + log::escape(o.mode_error));
    }
}

void Committer::record(const ScanEntry& e, const Plan& plan, const CopyOutcome& o) {
    // From here decide() finds the name taken when a later file of this job asks through now_.
    committed_.insert(name_key(plan.target));
    const MediaType type = media_type_of(file_extension(platform::path_from_utf8(e.name)));
    // Keeps a pointer to e, so the scan entries must stay in place until the last use of
    // published_.
    published_.push_back(
        Published{&e, plan.target_dir, type, false, plan.target, o.xxh128, o.xxh128_verified});
    if (verify_.copy) {
        log::info("Checksum verified for " + log::escape(e.name) + ". Match successful.");
        stats_.files_verified += 1;
    }
    stats_.count(type) += 1;
    // With a shared set, insert() succeeds only for the first destination to publish this file;
    // the others skip the read.
    if (gps_shared_ == nullptr || gps_shared_->insert(&e).second) {
        gps_.add(e.path);  // read once for all destinations
    }
    log::info("Copied: " + log::escape(e.name));
    stats_.files_copied += 1;
    stats_.bytes_copied += e.size;
    index_.append(index_key(e), IndexEntry{e.mtime, plan.target, e.modified});
}

void Committer::fail_published_below(const fs::path& dir, int error) {
    for (auto& c : published_) {
        // Copies already failed are passed over: when both /b and /b/2024 fail to flush, a copy in
        // /b/2024 is taken off the statistics once.
        if (c.failed || !is_within(absolute_path(c.target_dir), dir)) {
            continue;
        }
        c.failed = true;
        log::error("Failed to copy " + log::escape(c.entry->path.string()) + ": " +
                   platform::errno_text(error, dir));
        // Takes back what record() added for this copy, including the verified count, which was
        // raised only with verification on.
        stats_.files_copied -= 1;
        stats_.bytes_copied -= c.entry->size;
        stats_.count(c.type) -= 1;
        stats_.files_verified -= verify_.copy ? 1 : 0;
        stats_.files_failed += 1;
    }
}

}  // namespace vostrel::engine::detail
