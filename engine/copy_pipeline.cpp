#include "engine/copy_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "engine/copy_job_fs.h"
#include "engine/copy_progress.h"
#include "engine/hashing.h"
#include "engine/mhl/hash_formats.h"
#include "platform/platform_utils.h"

namespace vostrel::engine::detail {
namespace fs = std::filesystem;
using platform::File;
using platform::FileError;
using platform::FileStatus;

namespace {

constexpr std::size_t kAlign = 4096;

// Thrown inside a copy that its job's stop flag abandoned.
struct Abandoned {};

struct AlignedBuffer {
    explicit AlignedBuffer(std::size_t n)
        : size((n + kAlign - 1) / kAlign * kAlign),
          data(static_cast<char*>(::operator new (size, std::align_val_t{kAlign}))) {}
    ~AlignedBuffer() { ::operator delete (data, std::align_val_t{kAlign}); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    std::size_t size;
    char* data;
};

// Hashes the card's blocks on its own thread while the copying thread reads and writes them.
class BlockHasher {
  public:
    BlockHasher(std::size_t block_size, std::size_t buffers, bool xxh128 = false)
        : lens_(buffers), with_xxh128_(xxh128) {
        for (std::size_t i = 0; i < buffers; ++i) {
            bufs_.push_back(std::make_unique<AlignedBuffer>(block_size));
        }
        thread_ = std::thread([this] { run(); });
    }
    ~BlockHasher() {
        {
            std::lock_guard lock(mu_);
            aborted_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    BlockHasher(const BlockHasher&) = delete;
    BlockHasher& operator=(const BlockHasher&) = delete;

    // The buffer for the next block, once the hasher is done with its earlier content.
    char* acquire() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return filled_ - hashed_ < bufs_.size() || failed_; });
        if (failed_) {
            throw std::runtime_error(error_);
        }
        return bufs_[filled_ % bufs_.size()]->data;
    }
    // Hands the block just read into the buffer of acquire() to the hasher.
    void submit(std::size_t len) {
        {
            std::lock_guard lock(mu_);
            lens_[filled_ % bufs_.size()] = len;
            ++filled_;
        }
        cv_.notify_all();
    }
    // The digest of every block submitted.
    std::string digest() {
        {
            std::lock_guard lock(mu_);
            ended_ = true;
        }
        cv_.notify_all();
        thread_.join();
        if (failed_) {
            throw std::runtime_error(error_);
        }
        return digest_;
    }
    // After digest(): the xxh128 of the same blocks, when asked for.
    const std::string& xxh128() const { return xxh128_; }

  private:
    // The index of the next block to hash once it is there; nullopt at the end or on abort.
    bool wait_for_block(std::size_t j, std::size_t& len) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return aborted_ || ended_ || filled_ > j; });
        if (aborted_ || filled_ <= j) {
            return false;
        }
        len = lens_[j % bufs_.size()];
        return true;
    }

    void run() {
        try {
            Sha256 sha;
            mhl::Xxh128 xxh;
            std::size_t len = 0;
            for (std::size_t j = 0; wait_for_block(j, len); ++j) {
                sha.update(bufs_[j % bufs_.size()]->data, len);
                if (with_xxh128_) {
                    xxh.update(bufs_[j % bufs_.size()]->data, len);
                }
                {
                    std::lock_guard lock(mu_);
                    ++hashed_;
                }
                cv_.notify_all();
            }
            std::lock_guard lock(mu_);
            if (!aborted_) {
                digest_ = sha.hex_digest();
                xxh128_ = with_xxh128_ ? xxh.hex_digest() : "";
            }
        } catch (const std::exception& e) {
            std::lock_guard lock(mu_);
            failed_ = true;
            error_ = e.what();
        }
        cv_.notify_all();
    }

    std::vector<std::unique_ptr<AlignedBuffer>> bufs_;
    std::vector<std::size_t> lens_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t filled_ = 0;
    std::size_t hashed_ = 0;
    bool ended_ = false;
    bool aborted_ = false;
    bool failed_ = false;
    std::string error_;
    std::string digest_;
    bool with_xxh128_;
    std::string xxh128_;
    std::thread thread_;
};

// Reads back the copy behind the writer, a segment at a time once the segment is on the disk
// and dropped from the cache; its blocks are hashed on a thread of their own, so that waiting
// for the disk and hashing overlap.
class Verifier {
  public:
    Verifier(File& file, std::size_t block_size, std::uint64_t segment, bool xxh128)
        : file_(file),
          block_size_(block_size),
          segment_(segment),
          with_xxh128_(xxh128),
          thread_([this] { run(); }) {}
    ~Verifier() {
        abort();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;

    void written(std::uint64_t upto) {
        std::lock_guard lock(mu_);
        written_ = upto;
        cv_.notify_all();
    }
    // The writer is done and the file flushed: read back the rest.
    void finish(std::uint64_t total) {
        {
            std::lock_guard lock(mu_);
            written_ = total;
            finished_ = true;
        }
        cv_.notify_all();
    }
    void abort() {
        {
            std::lock_guard lock(mu_);
            aborted_ = true;
        }
        cv_.notify_all();
    }
    // Joins and returns the copy's digest; throws the read-back's error.
    std::string result() {
        thread_.join();
        if (!error_.empty()) {
            throw std::runtime_error(error_);
        }
        return digest_;
    }
    // After result(): the copy's xxh128, when asked for.
    const std::string& xxh128() const { return xxh128_; }

  private:
    // Waits for the next segment (or the end); false on abort.
    bool next(std::uint64_t done, std::uint64_t& upto, bool& last) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return aborted_ || finished_ || written_ >= done + segment_; });
        if (aborted_) {
            return false;
        }
        last = finished_;
        upto = last ? written_ : done + segment_;
        return true;
    }

    void run() {
        try {
            BlockHasher sha(block_size_, 2, with_xxh128_);  // one read while one is hashed
            std::uint64_t done = 0;
            std::uint64_t upto = 0;
            bool last = false;
            while (next(done, upto, last)) {
                if (last) {
                    // Flushed by the writer: drop what is cached and read the rest.
                    file_.drop_cache(done, 0);
                    read_range(sha, done, UINT64_MAX);
                    digest_ = sha.digest();
                    xxh128_ = sha.xxh128();
                    return;
                }
                file_.sync_range(done, upto - done);
                file_.drop_cache(done, upto - done);
                read_range(sha, done, upto);
                done = upto;
            }
        } catch (const std::exception& e) {
            error_ = e.what();
        } catch (...) {
        }
        if (error_.empty() && digest_.empty()) {
            error_ = "read-back failed";
        }
    }

    // Reads [from, to) and hashes it; stops at the end of the file.
    void read_range(BlockHasher& sha, std::uint64_t from, std::uint64_t to) {
        while (from < to) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(block_size_, to - from));
            char* buf = sha.acquire();
            const std::size_t n = file_.pread(buf, want, from);
            if (n == 0) {
                return;
            }
            // A short read is not the end of the file; only a read of nothing is.
            sha.submit(n);
            from += n;
        }
    }

    File& file_;
    std::size_t block_size_;
    std::uint64_t segment_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t written_ = 0;
    bool finished_ = false;
    bool aborted_ = false;
    std::string error_;
    std::string digest_;
    bool with_xxh128_;
    std::string xxh128_;
    std::thread thread_;  // last: starts once the rest is built
};

// One folder a card file is copied into: its temporary file, read back behind the writer on
// a thread of its own (with verification).
struct Target {
    fs::path dir;
    fs::path final_name;
    CopyOutcome out;
    FailStage stage = FailStage::Copy;
    std::unique_ptr<platform::TempFile> temp;
    std::unique_ptr<AlignedBuffer> scratch;  // bytes changed by before_write
    std::unique_ptr<Verifier> verifier;      // last: stops first
    bool live() const { return temp != nullptr; }
};

// Records the failure in hand for one target and drops its copy (call inside a catch block).
void fail_target(Target& t, FailStage stage);

// The stages of one card file's copy: the card's blocks into buffers, hashed once on a second
// thread (with verification) and written to every target; a target that fails is dropped and
// the others go on. The slowest target sets the pace: memory stays at a few blocks per target.
class Stages {
  public:
    Stages(std::vector<Target>& targets, Verification verify, const CopyJobOptions& options,
           StopFlags abandon, ProgressMeter* meter)
        : targets_(targets),
          abandon_(abandon),
          meter_(meter),
          block_(std::max<std::size_t>(options.buffer_size, kAlign)),
          segment_(std::max<std::uint64_t>(options.segment_size, block_)),
          options_(options) {
        if (verify.copy) {
            hasher_ = std::make_unique<BlockHasher>(block_, 4, verify.xxh128);
        } else {
            single_ = std::make_unique<AlignedBuffer>(block_);
            if (verify.xxh128) {
                xxh_ = std::make_unique<mhl::Xxh128>();
            }
        }
        for (Target& t : targets_) {
            if (t.live() && verify.copy) {
                t.verifier =
                    std::make_unique<Verifier>(t.temp->file(), block_, segment_, verify.xxh128);
            }
        }
    }

    // Copies every block of the card file; returns the bytes read.
    std::uint64_t copy_all(File& card) {
        std::uint64_t off = 0;
        std::uint64_t announced = 0;
        for (;;) {
            if (abandon_.set()) {
                throw Abandoned{};
            }
            char* data = hasher_ ? hasher_->acquire() : single_->data;
            const std::size_t n = card.read(data, block_);
            if (n == 0) {
                break;
            }
            if (options_.after_read) {
                options_.after_read(card.path(), off, std::span<const char>(data, n));
            }
            if (hasher_) {
                hasher_->submit(n);
            } else if (xxh_) {
                xxh_->update(data, n);
            }
            for (Target& t : targets_) {
                write_block(t, card.path(), data, n, off);
            }
            off += n;
            if (meter_ != nullptr) {
                meter_->read(n);
            }
            if (off - announced >= segment_) {
                for (Target& t : targets_) {
                    written(t, announced, off);
                }
                announced = off;
            }
            if (n < block_) {
                break;
            }
        }
        return off;
    }

    // After the copies are flushed: each copy as read back is compared with the card's one
    // digest and, with a card to read again, the card file is read once more (while the
    // copies' last segments are read back) and must give the same digest.
    void verify(std::uint64_t total, File* reread) {
        for (Target& t : targets_) {
            if (t.live()) {
                t.stage = FailStage::Verify;
                t.verifier->finish(total);
            }
        }
        const std::string card_digest = hasher_->digest();
        const bool card_same = reread == nullptr || reread_digest(*reread) == card_digest;
        xxh128_ = hasher_->xxh128();
        for (Target& t : targets_) {
            if (!t.live()) {
                continue;
            }
            try {
                const std::string copy_digest = t.verifier->result();
                t.out.mismatch = !card_same || copy_digest != card_digest;
                t.out.card_changed = !card_same;
                t.out.xxh128_verified = !xxh128_.empty() && t.verifier->xxh128() == xxh128_;
                t.stage = FailStage::Copy;
            } catch (...) {
                fail_target(t, FailStage::Verify);
            }
        }
    }

    // The card's xxh128 (after verify(), or after copy_all() without verification).
    std::string xxh128() const { return xxh_ ? xxh_->hex_digest() : xxh128_; }

  private:
    void write_block(Target& t, const fs::path& source, char* data, std::size_t n,
                     std::uint64_t off) {
        if (!t.live()) {
            return;
        }
        try {
            const char* out = data;
            if (options_.before_write) {
                char* w = data;
                if (hasher_ || targets_.size() > 1) {  // the block is still read: change a copy
                    if (!t.scratch) {
                        t.scratch = std::make_unique<AlignedBuffer>(block_);
                    }
                    std::memcpy(t.scratch->data, data, n);
                    w = t.scratch->data;
                }
                options_.before_write(source, off, std::span<char>(w, n));
                out = w;
            }
            t.temp->file().pwrite(out, n, off);
        } catch (...) {
            fail_target(t, FailStage::Copy);
        }
    }

    void written(Target& t, std::uint64_t from, std::uint64_t to) {
        if (!t.live()) {
            return;
        }
        try {
            t.temp->file().start_writeback(from, to - from);
            if (t.verifier) {
                t.verifier->written(to);
            }
        } catch (...) {
            fail_target(t, FailStage::Copy);
        }
    }

    // The digest of the card file read from its start, past the cache.
    std::string reread_digest(File& card) {
        card.drop_cache(0, 0);
        AlignedBuffer buf(block_);
        Sha256 sha;
        std::uint64_t off = 0;
        for (;;) {
            if (abandon_.set()) {
                throw Abandoned{};
            }
            const std::size_t n = card.pread(buf.data, block_, off);
            if (n == 0) {
                break;
            }
            sha.update(buf.data, n);
            off += n;
        }
        return sha.hex_digest();
    }

    std::vector<Target>& targets_;
    StopFlags abandon_;
    ProgressMeter* meter_;
    std::size_t block_;
    std::uint64_t segment_;
    const CopyJobOptions& options_;
    std::unique_ptr<BlockHasher> hasher_;
    std::unique_ptr<AlignedBuffer> single_;
    std::unique_ptr<mhl::Xxh128> xxh_;  // without verification
    std::string xxh128_;
};

// Whether a file's status shows no change of its content between two looks. The change
// time is left out: some file systems of phones and cameras (FUSE) make it up on every look.
bool same_file_state(const FileStatus& a, const FileStatus& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified == b.modified;
}

// The card file, open, and its status as opened; anything but a regular file is refused
// (a name that has become a pipe since the scan must not hang the job).
File open_card_file(const fs::path& path, FileStatus& at_open) {
    File f = File::open_regular_for_reading(path, at_open);
    f.advise_sequential();
    return f;
}

platform::TempFile create_temp(const fs::path& dir, const std::string& name) {
    try {
        return platform::TempFile(dir, partial_prefix(name));
    } catch (const FileError& e) {
        throw FileError(e.step(), e.error(), dir / platform::path_from_utf8(name));
    }
}

// Gives the copy the card file's permission bits where the destination keeps them. A file
// system that has none (FAT through FUSE, some network shares) refuses with ENOSYS, EPERM or
// ENOTSUP: the copy then keeps the destination's own and the refusal is returned.
std::string set_mode_if_supported(File& copy, std::uint32_t mode) {
    try {
        copy.set_mode(mode);
    } catch (const FileError& e) {
        const std::error_condition why(e.error(), std::generic_category());
        if (why != std::errc::function_not_supported && why != std::errc::operation_not_permitted &&
            why != std::errc::not_supported && why != std::errc::operation_not_supported) {
            throw;
        }
        return platform::errno_text(e.error());
    }
    return {};
}

// The bytes read are the card file only if it stayed as it was while they were read.
void check_unchanged(File& card, const FileStatus& at_open, std::uint64_t copied) {
    const FileStatus at_end = card.status();
    const FileStatus by_name = platform::file_status(card.path());
    if (!same_file_state(at_open, at_end) || !same_file_state(at_open, by_name) ||
        copied != at_open.size) {
        throw std::runtime_error("File changed while it was copied: '" + card.path().string() +
                                 "'");
    }
}

// Records the failure in hand (call inside a catch block). An error of the temporary file is
// told with the file's own name: the hidden name means nothing to the reader of the log.
void record_failure(CopyOutcome& out, FailStage stage, const fs::path& temp = {},
                    const fs::path& final_name = {}) {
    out.failed = stage;
    try {
        throw;
    } catch (const Abandoned&) {
        out.abandoned = true;
        out.error = "stopped";
    } catch (const FileError& e) {
        out.error = !temp.empty() && e.path() == temp ? platform::errno_text(e.error(), final_name)
                                                      : e.what();
        out.error_code = e.error();
    } catch (const std::system_error& e) {
        out.error = e.what();
        out.error_code = e.code().category() == std::generic_category() ? e.code().value() : 0;
    } catch (const std::exception& e) {
        out.error = e.what();
    } catch (...) {
        out.error = "unknown error";
    }
}

void fail_target(Target& t, FailStage stage) {
    record_failure(t.out, stage, t.temp ? t.temp->path() : fs::path(), t.final_name);
    if (t.verifier) {
        t.verifier->abort();
    }
    t.verifier.reset();
    t.temp.reset();  // removes the copy
}

// Folders made and temporary files created for every target; a target that cannot have them
// fails alone.
void open_targets(std::vector<Target>& targets, const fs::path& source) {
    const std::string name = platform::path_to_utf8(source.filename());
    for (Target& t : targets) {
        t.final_name = t.dir / source.filename();
        try {
            make_dirs(t.dir, &t.out.created_dirs);
        } catch (...) {
            record_failure(t.out, FailStage::MakeDir);
            continue;
        }
        try {
            t.temp = std::make_unique<platform::TempFile>(create_temp(t.dir, name));
        } catch (...) {
            fail_target(t, FailStage::Copy);
        }
    }
}

// The card's side failed: every target still going fails with it.
void fail_live(std::vector<Target>& targets) {
    for (Target& t : targets) {
        if (t.live()) {
            fail_target(t, t.stage);
        }
    }
}

// Flushes, verifies and finishes every target still going; the card side throws.
void finish_targets(std::vector<Target>& targets, Stages& stages, File& card,
                    const FileStatus& at_open, std::uint64_t copied, Verification verify) {
    check_unchanged(card, at_open, copied);
    for (Target& t : targets) {
        try {
            if (t.live()) {
                t.temp->file().sync_data();
            }
        } catch (...) {
            fail_target(t, FailStage::Copy);
        }
    }
    if (verify.copy) {
        stages.verify(copied, verify.reread_source ? &card : nullptr);
    }
    for (Target& t : targets) {
        if (t.live()) {
            t.out.xxh128 = stages.xxh128();
        }
    }
}

// Gives a verified copy the card file's mode and times and hands it over.
void release_target(Target& t, const FileStatus& at_open) {
    if (!t.live()) {
        return;
    }
    if (t.out.mismatch) {
        t.verifier.reset();
        t.temp.reset();  // the copy goes
        return;
    }
    try {
        t.verifier.reset();
        t.out.mode_error = set_mode_if_supported(t.temp->file(), at_open.mode);
        t.temp->file().set_times(at_open.accessed, at_open.modified);
        t.out.temp = t.temp->release();
        t.temp.reset();
    } catch (...) {
        fail_target(t, FailStage::Copy);
    }
}

}  // namespace

std::string partial_prefix(const std::string& name) {
    // Within the file system's limit of 255 bytes, cut between two characters: a name that
    // is not UTF-8 is refused by exFAT, NTFS and APFS.
    constexpr std::size_t kMaxStem = 200;
    std::size_t cut = std::min(name.size(), kMaxStem);
    while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return "." + name.substr(0, cut) + std::string(kPartialMarker);
}

bool is_partial_name(const std::string& name) {
    constexpr std::size_t kUnique = 6;
    const std::size_t tail = kPartialMarker.size() + kUnique;
    if (name.size() < tail + 2 || name[0] != '.') {
        return false;
    }
    const std::size_t at = name.size() - tail;
    if (name.compare(at, kPartialMarker.size(), kPartialMarker) != 0) {
        return false;
    }
    return std::all_of(name.end() - kUnique, name.end(), [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
}

std::vector<CopyOutcome> copy_to_temps(const CopySource& source,
                                       const std::vector<fs::path>& target_dirs,
                                       Verification verify, const CopyJobOptions& options,
                                       StopFlags abandon, ProgressMeter* meter) {
    std::vector<Target> targets(target_dirs.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        targets[i].dir = target_dirs[i];
    }
    open_targets(targets, source.path);
    if (std::any_of(targets.begin(), targets.end(), [](const Target& t) { return t.live(); })) {
        try {
            FileStatus at_open;
            File card = open_card_file(source.path, at_open);
            {
                Stages stages(targets, verify, options, abandon, meter);
                const std::uint64_t copied = stages.copy_all(card);
                finish_targets(targets, stages, card, at_open, copied, verify);
            }
            for (Target& t : targets) {
                release_target(t, at_open);
            }
        } catch (...) {
            fail_live(targets);
        }
    }
    std::vector<CopyOutcome> out;
    out.reserve(targets.size());
    for (Target& t : targets) {
        out.push_back(std::move(t.out));
    }
    return out;
}

CopyOutcome copy_to_temp(const CopySource& source, const fs::path& target_dir, Verification verify,
                         const CopyJobOptions& options, StopFlags abandon, ProgressMeter* meter) {
    return std::move(copy_to_temps(source, {target_dir}, verify, options, abandon, meter)[0]);
}

}  // namespace vostrel::engine::detail
