// The flat storage of the destination index.
#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <unordered_map>

#include "engine/copy_index.h"
#include "engine/copy_plan.h"
#include "platform/platform_utils.h"

namespace vostrel::engine {
namespace fs = std::filesystem;

namespace {

// Ends a chain in Record::next and marks an empty Slot. Blocks::push refuses to grow to this many
// items, so no real record number can equal it.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
// Folder ids have to stay below this bit, which add_folder enforces; path() masks it off again
// before using the id.
constexpr std::uint32_t kRenamed = 0x80000000u;  // in Record::folder: the key follows the name

// One entry. Its key's size is the file's size; its key's name is its own name folded, or,
// for a renamed copy, the second string at its name's place in the arena.
struct Record {
    std::int64_t seconds;
    std::uint64_t size;
    std::uint32_t nanoseconds;
    std::uint32_t folder;  // folder id, with kRenamed
    std::uint32_t name;    // arena offset
    std::uint32_t next;    // the entry of the same key added before this one, or kNone
};
// Two 8-byte and four 4-byte fields leave no padding. A new field or a wider one would raise the
// cost of each entry.
static_assert(sizeof(Record) == 32);

// An array grown block by block: nothing moves as it grows, and a block's pages are touched
// only as it fills.
template <typename T, unsigned kShift>
class Blocks {
  public:
    static constexpr std::size_t kBlock = std::size_t{1} << kShift;

    // Returns the item's number, which stays valid for the life of the container because items are
    // not removed or moved.
    std::uint32_t push(const T& value) {
        if (size_ >= kNone) {
            throw std::length_error("destination index full");
        }
        // Also true for the very first push, when both sides are 0, so no block is allocated
        // before it is needed.
        if (size_ == blocks_.size() * kBlock) {
            blocks_.push_back(std::make_unique_for_overwrite<T[]>(kBlock));
        }
        const auto i = static_cast<std::uint32_t>(size_++);
        (*this)[i] = value;
        return i;
    }
    // The high bits pick the block and the low bits the place in it: with kShift 12, item 5000 is
    // place 904 of block 1.
    T& operator[](std::uint32_t i) { return blocks_[i >> kShift][i & (kBlock - 1)]; }
    const T& operator[](std::uint32_t i) const { return blocks_[i >> kShift][i & (kBlock - 1)]; }
    std::size_t size() const { return size_; }

  private:
    std::vector<std::unique_ptr<T[]>> blocks_;
    std::size_t size_ = 0;
};

// Names, each with a length of one byte (below 128) or two, one or two strings per place.
class Arena {
  public:
    std::uint32_t put(std::string_view first, std::string_view second = {}) {
        // An upper bound: 4 covers two lengths of two bytes each. With both strings at kMaxLength
        // it is 65538, so an entry fits in a fresh block of 131072.
        const std::size_t need = 4 + first.size() + second.size();
        if (first.size() > kMaxLength || second.size() > kMaxLength) {
            throw std::length_error("file name too long for the destination index");
        }
        // An entry is kept within one block, so that its strings can be handed out as contiguous
        // views; the tail of the old block stays unused.
        if (blocks_.empty() || used_ + need > kBlock) {
            // With 17 bits for the place in a block, 15 remain for the block number, so 32768
            // blocks are the most a 32-bit offset can reach.
            if (blocks_.size() >= (std::size_t{1} << (32 - kShift))) {
                throw std::length_error("destination index full");
            }
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
            used_ = 0;
        }
        // Block number above, place below: place 10 of block 2 gives 2 * 131072 + 10 = 262154.
        const auto at = static_cast<std::uint32_t>(((blocks_.size() - 1) << kShift) | used_);
        char* p = blocks_.back().get() + used_;
        char* const start = p;
        p = write(p, first);
        if (!second.empty()) {
            p = write(p, second);
        }
        // Counts the bytes written rather than need, which is larger when a length took one byte
        // or there is no second string.
        used_ += static_cast<std::size_t>(p - start);
        return at;
    }
    std::string_view first(std::uint32_t at) const { return read(place(at)).first; }
    // Steps over the first string to reach the second, so it may be called only for a place where
    // put() stored a non-empty second string.
    std::string_view second(std::uint32_t at) const {
        const char* p = read(place(at)).second;
        return read(p).first;
    }

  private:
    static constexpr unsigned kShift = 17;
    static constexpr std::size_t kBlock = std::size_t{1} << kShift;
    // The 15 bits left for a two-byte length once its top bit is used as the marker.
    static constexpr std::size_t kMaxLength = 0x7FFF;

    static char* write(char* p, std::string_view s) {
        // A length of 300 (0x12C) is written as 0x81 0x2C; read() sees the top bit, takes 1 from
        // the first byte and gets 1 * 256 + 44 = 300.
        if (s.size() < 0x80) {
            *p++ = static_cast<char>(s.size());
        } else {
            *p++ = static_cast<char>(0x80 | (s.size() >> 8));
            *p++ = static_cast<char>(s.size() & 0xFF);
        }
        std::memcpy(p, s.data(), s.size());
        return p + s.size();
    }
    // The string at p and the place after it.
    static std::pair<std::string_view, const char*> read(const char* p) {
        // Without the unsigned cast, a marker byte would be negative where char is signed and turn
        // into a huge length.
        std::size_t n = static_cast<unsigned char>(*p++);
        if (n >= 0x80) {
            n = ((n & 0x7F) << 8) | static_cast<unsigned char>(*p++);
        }
        // The view points into the block itself and stays valid while the arena lives, since
        // adding blocks moves only the pointers to them.
        return {std::string_view(p, n), p + n};
    }
    const char* place(std::uint32_t at) const {
        return blocks_[at >> kShift].get() + (at & (kBlock - 1));
    }

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = 0;
};

// The hash is kept so that find() can pass over most other keys without reading their records, and
// grow() can place slots again without rebuilding keys.
struct Slot {
    std::uint32_t record = kNone;  // the key's newest entry
    std::uint32_t hash = 0;
};

// The shifts and multiplications spread name and size over the whole value, because the table
// picks the slot from the low bits alone.
std::uint32_t key_hash(std::string_view name, std::uint64_t size) {
    std::uint64_t h = std::hash<std::string_view>{}(name) ^ (size * 0x9E3779B97F4A7C15ull);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace

void fold_name(std::string_view name, std::string& out) {
    out.resize(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if ((static_cast<unsigned char>(c) & 0x80) != 0) {
            // One byte outside ASCII discards what was lowered so far and starts again from the
            // whole original name.
            out = detail::lower(std::string(name));
            return;
        }
        out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
}

struct FileIndex::Table {
    Blocks<Record, 12> records;  // blocks of 128 KiB: a small index stays small
    Arena names;
    std::vector<fs::path> folders;
    std::unordered_map<fs::path::string_type, std::uint32_t> folder_ids;
    // The number of slots has to be a power of two, as find() and grow() wrap with size - 1;
    // doubling keeps it so.
    std::vector<Slot> slots = std::vector<Slot>(1024);
    std::size_t keys = 0;
    std::string key_buf;  // for add
    // Separate from key_buf because the key passed to insert() is a view of key_buf, and find()
    // folds stored names here while comparing with it.
    std::string cmp_buf;  // for add

    // The result may view buf, so it holds only until buf is used again.
    std::string_view key_of(const Record& r, std::string& buf) const {
        if ((r.folder & kRenamed) != 0) {
            return names.second(r.name);
        }
        fold_name(names.first(r.name), buf);
        return buf;
    }

    // The slot of a key: its own, or the empty one where it would go.
    std::size_t find(std::string_view key, std::uint64_t size, std::uint32_t hash,
                     std::string& buf) const {
        const std::size_t mask = slots.size() - 1;
        // Linear probing that wraps at the end. It stops because insert() keeps at least a quarter
        // of the slots empty.
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& s = slots[i];
            if (s.record == kNone) {
                return i;
            }
            if (s.hash == hash) {
                // The newest entry stands for the whole chain, as entries in a chain share one
                // key. Size is compared first, which saves folding the name.
                const Record& r = records[s.record];
                if (r.size == size && key_of(r, buf) == key) {
                    return i;
                }
            }
        }
    }

    void grow() {
        // Allocated before the swap, so a failed allocation leaves the table as it was.
        std::vector<Slot> old(slots.size() * 2);
        old.swap(slots);
        const std::size_t mask = slots.size() - 1;
        for (const Slot& s : old) {
            if (s.record != kNone) {
                std::size_t i = s.hash & mask;
                // Keys in the old table are distinct, so the first empty slot will do without
                // comparing. Chains move along with their newest record.
                while (slots[i].record != kNone) {
                    i = (i + 1) & mask;
                }
                slots[i] = s;
            }
        }
    }

    void insert(std::string_view key, Record r) {
        // Must come before find(), since growing would invalidate the slot reference below. With
        // 1024 slots, the insert that finds 768 keys present doubles the table (769 * 4 > 3072).
        if ((keys + 1) * 4 > slots.size() * 3) {
            grow();
        }
        const std::uint32_t hash = key_hash(key, r.size);
        Slot& s = slots[find(key, r.size, hash, cmp_buf)];
        // The new entry becomes the chain's head. After records 0 and 1 under one key, the slot
        // holds 1, record 1 points to 0, and record 0 to kNone.
        r.next = s.record;
        if (s.record == kNone) {
            s.hash = hash;
            keys += 1;
        }
        s.record = records.push(r);
    }

    // The entries of a key, oldest first.
    void collect(std::string_view key, std::uint64_t size, std::vector<std::uint32_t>& out) const {
        std::string buf;
        const std::size_t at = find(key, size, key_hash(key, size), buf);
        const std::size_t from = out.size();
        for (std::uint32_t r = slots[at].record; r != kNone; r = records[r].next) {
            out.push_back(r);
        }
        // The chain runs from newest to oldest, so only the part appended here is turned round;
        // what out already held keeps its place.
        std::reverse(out.begin() + static_cast<std::ptrdiff_t>(from), out.end());
    }
};

// These members are defined here because unique_ptr needs the complete Table to destroy it. A
// moved-from index has no table and may only be assigned to or destroyed.
FileIndex::FileIndex() : table_(std::make_unique<Table>()) {}
FileIndex::~FileIndex() = default;
FileIndex::FileIndex(FileIndex&&) noexcept = default;
FileIndex& FileIndex::operator=(FileIndex&&) noexcept = default;

FileIndex FileIndex::layered_on(const FileIndex& base) {
    FileIndex index;
    index.base_ = &base;
    return index;
}

std::uint32_t FileIndex::add_folder(const fs::path& folder) {
    // The id offered is the folder's coming position in folders; for a known path try_emplace
    // ignores it and returns the first id.
    const auto [it, added] = table_->folder_ids.try_emplace(
        folder.native(), static_cast<std::uint32_t>(table_->folders.size()));
    if (added) {
        if (table_->folders.size() >= kRenamed) {
            // Takes back the id just entered, which would otherwise name a folder that is not in
            // the list.
            table_->folder_ids.erase(it);
            throw std::length_error("destination index full");
        }
        table_->folders.push_back(folder);
    }
    return it->second;
}

// The folder id must come from add_folder of this same index; a layered index numbers its folders
// apart from its base.
void FileIndex::add(std::uint32_t folder, std::string_view name, std::uint64_t size,
                    platform::FileTime modified) {
    Table& t = *table_;
    fold_name(name, t.key_buf);
    t.insert(t.key_buf, Record{modified.seconds, size, modified.nanoseconds, folder,
                               t.names.put(name), kNone});
}

void FileIndex::add(std::uint32_t folder, std::string_view name, std::uint64_t size,
                    platform::FileTime modified, std::string_view key_name) {
    Table& t = *table_;
    fold_name(name, t.key_buf);
    // key_name must already be folded. "IMG_1.JPG" under "img_1.jpg" needs no second string, while
    // "IMG_1_2.JPG" under "img_1.jpg" stores both.
    if (t.key_buf == key_name) {
        add(folder, name, size, modified);
        return;
    }
    t.key_buf.assign(key_name);
    t.insert(t.key_buf, Record{modified.seconds, size, modified.nanoseconds, folder | kRenamed,
                               t.names.put(name, key_name), kNone});
}

// The entry's mtime is not stored: lookups work it out again from modified. The size recorded is
// the key's.
void FileIndex::append(const IndexKey& key, const IndexEntry& entry) {
    const std::uint32_t folder = add_folder(entry.path.parent_path());
    add(folder, platform::path_to_utf8(entry.path.filename()), key.second, entry.modified,
        key.first);
}

std::vector<IndexCandidate> FileIndex::candidates(const IndexKey& key) const {
    std::vector<IndexCandidate> out;
    if (base_ != nullptr) {
        // These candidates keep pointing at the base, so their record numbers are resolved in its
        // table and not in this one.
        out = base_->candidates(key);
    }
    std::vector<std::uint32_t> records;
    table_->collect(key.first, key.second, records);
    for (const std::uint32_t r : records) {
        out.push_back(IndexCandidate(this, r));
    }
    return out;
}

std::size_t FileIndex::count(const IndexKey& key) const {
    std::string buf;
    const Table& t = *table_;
    const std::size_t at = t.find(key.first, key.second, key_hash(key.first, key.second), buf);
    if (t.slots[at].record != kNone) {
        return 1;
    }
    return base_ != nullptr ? base_->count(key) : 0;
}

std::size_t FileIndex::size() const {
    if (base_ == nullptr) {
        return table_->keys;
    }
    std::size_t n = base_->size();
    std::string buf;
    for (const Slot& s : table_->slots) {
        if (s.record != kNone) {
            const Record& r = table_->records[s.record];
            // A key present in both layers counts once: 10 keys in the base and 3 here, one of
            // them shared, give 12. This walks the whole slot table, unlike the plain case above.
            n += base_->count({std::string(table_->key_of(r, buf)), r.size}) == 0 ? 1 : 0;
        }
    }
    return n;
}

std::size_t FileIndex::entries() const {
    // A plain sum, because entries under a shared key stay separate records in each layer.
    return table_->records.size() + (base_ != nullptr ? base_->entries() : 0);
}

std::vector<IndexEntry> FileIndex::at(const IndexKey& key) const {
    std::vector<IndexEntry> out;
    for (const IndexCandidate& c : candidates(key)) {
        out.push_back(IndexEntry{c.mtime(), c.path(), c.modified()});
    }
    if (out.empty()) {
        throw std::out_of_range("no such key in the destination index");
    }
    return out;
}

platform::FileTime IndexCandidate::modified() const {
    // The record is looked up by number on each call, so later additions do no harm, but the index
    // must not be moved or destroyed while its candidates are in use.
    const Record& r = index_->table_->records[record_];
    return platform::FileTime{r.seconds, r.nanoseconds};
}

double IndexCandidate::mtime() const {
    const platform::FileTime t = modified();
    // For present-day times a double resolves only about a quarter of a microsecond; modified()
    // keeps the exact value.
    return static_cast<double>(t.seconds) + static_cast<double>(t.nanoseconds) / 1e9;
}

std::string IndexCandidate::name() const {
    const Record& r = index_->table_->records[record_];
    return std::string(index_->table_->names.first(r.name));
}

fs::path IndexCandidate::path() const {
    const FileIndex::Table& t = *index_->table_;
    const Record& r = t.records[record_];
    // Uses the name as found, also for a renamed copy, whose key name belongs to another file name
    // and would give a wrong path.
    return t.folders[r.folder & ~kRenamed] / platform::path_from_utf8(t.names.first(r.name));
}

}  // namespace vostrel::engine
