/*
 * Compares a folder with what its history says it should hold. verify_folder reads the history,
 * expected_files reduces it to one expected hash per path, and check_one hashes each of those
 * files and sorts the outcome into the shared VerifyResult. A walk of the folder then finds files
 * without an expectation, and the new generation is written last. A stop request skips both of
 * these steps. exit_code and problem_lines translate the finished result for the caller.
 */
#include "engine/mhl/verify.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "engine/copy_job_fs.h"
#include "engine/copy_pipeline.h"
#include "engine/mhl/history.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::engine::mhl {
namespace fs = std::filesystem;

namespace {

// What a recorded file should hash to: the latest value that was not a failure, in the
// format this program prefers among those its record holds.
struct Expected {
    std::string path;
    // When the record has no size, only the hash is compared.
    std::optional<std::uint64_t> size;
    HashValue hash;
};

// The first usable entry is kept and gives way only to an xxh128 one when it is of another format
// itself. Another format, then xxh128 A, then xxh128 B gives A. A record holding nothing but
// failures gives nullopt.
std::optional<HashValue> best_hash(const FileRecord& f) {
    std::optional<HashValue> best;
    for (const auto& h : f.hashes) {
        if (h.action == Action::Failed) {
            continue;
        }
        if (!best || (h.format == HashFormat::Xxh128 && best->format != HashFormat::Xxh128)) {
            best = h;
        }
    }
    return best;
}

std::vector<Expected> expected_files(const History& h) {
    std::map<std::string, Expected> latest;
    for (const auto& g : h.generations) {
        for (const auto& f : g.files) {
            // Later generations overwrite earlier ones, but a record with only failures changes
            // nothing. If the first generation has A and the second a failed B, A stays expected,
            // so a damaged file does not become the new reference. A file absent from later
            // generations is still expected too.
            if (auto best = best_hash(f)) {
                latest[f.path] = Expected{f.path, f.size, *best};
            }
        }
    }
    std::vector<Expected> out;
    for (auto& [path, e] : latest) {
        out.push_back(std::move(e));
    }
    return out;
}

// The '/'-separated UTF-8 form of a path below folder.
std::string relative_text(const fs::path& folder, const fs::path& file) {
    std::string out;
    for (const auto& part : file.lexically_relative(folder)) {
        out += (out.empty() ? "" : "/") + platform::path_to_utf8(part);
    }
    return out;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is the name. The
// history folder is matched only at the top of the verified folder.
bool ignored(const std::string& rel) {
    const std::string name = rel.substr(rel.rfind('/') + 1);
    return rel.starts_with(std::string(kHistoryFolder) + "/") || name == ".DS_Store" ||
           detail::is_partial_name(name);
}

// Reports progress at most once per interval.
class Meter {
  public:
    // Keeps a reference to the options, which must outlive the meter. Files recorded without a
    // size add 0 to the byte total, so bytes done can pass it.
    Meter(const VerifyOptions& o, const fs::path& folder, const std::vector<Expected>& files)
        : options_(o), start_(std::chrono::steady_clock::now()) {
        p_.label = platform::path_to_utf8(folder.lexically_normal().filename());
        p_.destination = folder;
        p_.files_total = static_cast<std::int64_t>(files.size());
        for (const auto& f : files) {
            p_.bytes_total += f.size.value_or(0);
        }
        report(true);
    }
    void bytes(std::uint64_t n) {
        p_.bytes_done += n;
        report(false);
    }
    void file_done() {
        p_.files_done += 1;
        report(false);
    }
    void finish() {
        p_.finished = true;
        report(true);
    }

  private:
    // Passing true skips the interval test, so the first and the finished report are not held
    // back.
    void report(bool now) {
        if (!options_.progress) {
            return;
        }
        const auto t = std::chrono::steady_clock::now();
        if (!now && t - last_ < options_.progress_interval) {
            return;
        }
        last_ = t;
        const double s = std::chrono::duration<double>(t - start_).count();
        // The rate is the average since the start and stays 0 for the first second, when the
        // divisor is too small to mean much. 3,000 bytes after 1.5 seconds give 2,000 per second.
        p_.rate = s > 1.0 ? static_cast<double>(p_.bytes_done) / s : 0.0;
        // An exception from the callback is dropped so that a failing display cannot end the
        // verification.
        try {
            options_.progress(p_);
        } catch (...) {
        }
    }

    const VerifyOptions& options_;
    CopyProgress p_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_{};
};

// The file's digest in the format given; throws platform::FileError.
std::string digest_of(const fs::path& path, HashFormat format, Meter& meter,
                      const std::atomic<bool>* stop) {
    platform::FileStatus at_open;
    platform::File f = platform::File::open_regular_for_reading(path, at_open);
    f.advise_sequential();
    Digest d(format);
    std::vector<char> buf(std::size_t{1} << 20);
    for (std::size_t n; (n = f.read(buf.data(), buf.size())) > 0;) {
        d.update(buf.data(), n);
        meter.bytes(n);
        // Leaving here makes the digest cover only part of the file, so check_one must look at the
        // stop flag before it compares.
        if (stop != nullptr && stop->load()) {
            break;
        }
    }
    return d.text();
}

}  // namespace

// Tests run from the highest code down: one modified and two missing files give kVerifyModified.
int exit_code(const VerifyResult& r) {
    if (!r.history_usable()) {
        return kVerifyHistory;
    }
    if (!r.modified.empty()) {
        return kVerifyModified;
    }
    if (!r.missing.empty()) {
        return kVerifyMissing;
    }
    return r.added.empty() ? kVerifyOk : kVerifyNew;
}

std::vector<std::string> problem_lines(const VerifyResult& r) {
    std::vector<std::string> out;
    // With an unusable history verify_folder returns before checking files, so the history line
    // then stands alone.
    if (!r.has_history) {
        out.push_back("history: no ascmhl folder");
    } else if (!r.history_error.empty()) {
        out.push_back("history: " + r.history_error);
    }
    for (const auto& p : r.missing) {
        out.push_back("missing: " + p);
    }
    for (const auto& p : r.modified) {
        out.push_back("modified: " + p);
    }
    for (const auto& p : r.added) {
        out.push_back("new: " + p);
    }
    return out;
}

namespace {

// Whether a status failure means the file is not there.
bool is_gone(int error) {
    return error == ENOENT || error == ENOTDIR;
}

// Hashes one recorded file again; its record for the new generation, or nullopt when it is
// missing or unreadable.
std::optional<FileRecord> check_one(const fs::path& folder, const Expected& e, Meter& meter,
                                    const VerifyOptions& o, VerifyResult& r) {
    const fs::path path = folder / platform::path_from_utf8(e.path);
    int error = 0;
    const auto st = platform::try_file_status(path, true, &error);
    // Something other than a regular file at the path counts as missing, as does a path that is
    // gone. Any other status error counts as modified, since the content could not be confirmed.
    if (!st || st->type != platform::FileType::Regular) {
        (st || is_gone(error) ? r.missing : r.modified).push_back(e.path);
        return std::nullopt;
    }
    HashValue h{e.hash.format, "", Action::Verified, xml_date(now())};
    try {
        h.value = digest_of(path, e.hash.format, meter, o.stop);
    } catch (const platform::FileError& ex) {
        log::error("Could not read " + log::escape(path.string()) + ": " + log::escape(ex.what()));
        r.modified.push_back(e.path);
        return std::nullopt;
    }
    // Has to come before the comparison: a digest cut short would not match and would report an
    // intact file as modified.
    if (o.stop != nullptr && o.stop->load()) {
        r.stopped = true;
        return std::nullopt;
    }
    // Either difference is a failure. The failed record keeps the value just computed, and
    // best_hash passes over it in the next run.
    if (h.value != e.hash.value || (e.size && *e.size != st->size)) {
        h.action = Action::Failed;
        r.modified.push_back(e.path);
    } else {
        r.verified += 1;
    }
    return FileRecord{e.path, st->size, xml_date(st->modified), {h}};
}

std::vector<std::string> unrecorded_files(const fs::path& folder,
                                          const std::vector<Expected>& files) {
    std::set<std::string> known;
    for (const auto& e : files) {
        known.insert(e.path);
    }
    std::vector<std::string> out;
    detail::walk_files(folder, [&](const fs::path& p, const platform::FileStatus&) {
        const std::string rel = relative_text(folder, p);
        // Both sides use '/'-separated UTF-8 text, so they compare directly. New files are only
        // listed; they are not hashed or put into the new generation.
        if (!ignored(rel) && !known.count(rel)) {
            out.push_back(rel);
        }
    });
    std::sort(out.begin(), out.end());
    return out;
}

void write_generation(const fs::path& folder, Generation& g, VerifyResult& r) {
    // A failed write leaves the findings in r intact and is reported beside them.
    try {
        r.generation = add_generation(folder, g);
    } catch (const std::exception& e) {
        r.write_error = e.what();
        log::error("Failed to write media hash list: " + log::escape(r.write_error));
    }
}

}  // namespace

VerifyResult verify_folder(const fs::path& folder, const VerifyOptions& options) {
    VerifyResult r;
    r.has_history = has_history(folder);
    if (!r.has_history) {
        return r;
    }
    History h;
    try {
        h = read_history(folder);
    } catch (const std::exception& e) {
        r.history_error = e.what();
        return r;
    }
    // A history that reads without error but holds nothing is unusable too; the message tells a
    // missing chain file from an empty history.
    if (h.generations.empty()) {
        const fs::path chain = folder / kHistoryFolder / kChainFile;
        r.history_error = platform::path_exists(chain)
                              ? "the history has no generation"
                              : "the history has no chain file " + chain.string();
        return r;
    }
    // Made before any hashing, so its creation date marks the start of the run, while check_one
    // dates each hash separately.
    Generation g = new_generation(Process::InPlace);
    const std::vector<Expected> files = expected_files(h);
    Meter meter(options, folder, files);
    for (const auto& e : files) {
        // Covers a stop between files; check_one sets r.stopped itself when the stop comes during
        // one.
        if (options.stop != nullptr && options.stop->load()) {
            r.stopped = true;
        }
        if (r.stopped) {
            break;
        }
        // Missing and unreadable files add no record, so their older records keep them expected
        // next time.
        if (auto rec = check_one(folder, e, meter, options, r)) {
            g.files.push_back(std::move(*rec));
        }
        meter.file_done();
    }
    // After a stop the records gathered so far are discarded, and r.added stays empty because the
    // walk did not run.
    if (!r.stopped) {
        r.added = unrecorded_files(folder, files);
        write_generation(folder, g, r);
    }
    // Outside the condition, so a stopped run also sends its final report.
    meter.finish();
    return r;
}

}  // namespace vostrel::engine::mhl
