// The index of the files already on a destination, for the duplicate test: for each key
// (file name in lower case, size), every (modification time, path) found or added, in that
// order. Kept flat so that an archive of millions fits: each folder once, the names in one
// arena, one record of 32 bytes per entry, and an open-addressing table over the keys. Full
// paths are built only when asked for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_io.h"

namespace vostrel::engine {

// One entry with its path built.
struct IndexEntry {
    double mtime;  // seconds since the epoch, with the file system's fraction
    std::filesystem::path path;
    platform::FileTime modified;  // the same time, exact
};
// (lower-case file name, size)
using IndexKey = std::pair<std::string, std::uintmax_t>;

// The key form of a file name into out: ASCII names are lowered in place, others as the
// job's lower() does. Allocates only when out has to grow.
void fold_name(std::string_view name, std::string& out);

class FileIndex;

// An entry as a lookup hands it out; the path is built on request.
class IndexCandidate {
  public:
    platform::FileTime modified() const;
    double mtime() const;
    std::string name() const;  // the file's name as found
    std::filesystem::path path() const;

  private:
    friend class FileIndex;
    IndexCandidate(const FileIndex* index, std::uint32_t record) : index_(index), record_(record) {}
    const FileIndex* index_;
    std::uint32_t record_;
};

class FileIndex {
  public:
    FileIndex();
    ~FileIndex();
    FileIndex(FileIndex&&) noexcept;
    FileIndex& operator=(FileIndex&&) noexcept;
    // Not copied by accident: a copy of a large index costs as much again.
    FileIndex(const FileIndex&) = delete;
    FileIndex& operator=(const FileIndex&) = delete;

    // An index that starts as base (which must outlive it and stay unchanged): its lookups
    // give base's entries first, its appends stay here.
    static FileIndex layered_on(const FileIndex& base);

    // The entries under a key, in the order found or added; empty when there are none.
    std::vector<IndexCandidate> candidates(const IndexKey& key) const;
    // Adds an entry under a key (after those it has).
    void append(const IndexKey& key, const IndexEntry& entry);
    // 1 when the key has entries, else 0.
    std::size_t count(const IndexKey& key) const;
    std::size_t size() const;  // keys
    bool empty() const { return size() == 0; }
    std::size_t entries() const;  // entries under all keys
    // The entries of a key with their paths; throws std::out_of_range when it has none.
    std::vector<IndexEntry> at(const IndexKey& key) const;

    // For the walk: a folder by its path (the same id for the same path), and a file found in
    // it, under its own name's key or under another key name (folded: a renamed copy is also
    // the card file of its first name).
    std::uint32_t add_folder(const std::filesystem::path& folder);
    void add(std::uint32_t folder, std::string_view name, std::uint64_t size,
             platform::FileTime modified);
    void add(std::uint32_t folder, std::string_view name, std::uint64_t size,
             platform::FileTime modified, std::string_view key_name);

  private:
    friend class IndexCandidate;
    struct Table;
    std::unique_ptr<Table> table_;
    const FileIndex* base_ = nullptr;
};

}  // namespace vostrel::engine
