/*
 * Unpacks a ZIP archive under path, link and size rules, and builds the shell script that replaces
 * an application bundle. extract_update_archive opens a libarchive reader and a disk writer, then
 * extract_entries takes each entry through one order: name, count, path, kind and links, declared
 * size, new destination, header, data. A broken rule throws through refuse, and the catch block
 * then deletes the folder. The swap functions share no state with the extraction; swap_script
 * builds text that write_swap_script can store.
 */
#include "engine/update/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <vector>

#include "platform/platform_utils.h"

namespace vostrel::engine::update {

namespace fs = std::filesystem;

namespace {

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

[[noreturn]] void refuse(const std::string& entry, const std::string& why) {
    throw std::runtime_error("the update archive's entry \"" + entry + "\" " + why);
}

// Falls back to the raw bytes when the name has no UTF-8 form. A missing name becomes empty text,
// which safe_pieces refuses, so such an entry stops the extraction.
std::string entry_name(archive_entry* entry) {
    if (const char* utf8 = archive_entry_pathname_utf8(entry)) {
        return utf8;
    }
    const char* raw = archive_entry_pathname(entry);
    return raw != nullptr ? raw : "";
}

// The entry's path pieces, or none when the path could leave the folder.
std::optional<std::vector<std::string>> safe_pieces(const std::string& path) {
    if (path.empty() || path[0] == '/' || path[0] == '\\' || (path.size() >= 2 && path[1] == ':')) {
        return std::nullopt;
    }
    std::vector<std::string> pieces;
    std::string piece;
    // The loop runs one step past the end so that the last piece is closed like the others.
    // "a//./b" gives a and b; "a/../b" is refused although it would end up inside.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            if (piece == "..") {
                return std::nullopt;
            }
            if (!piece.empty() && piece != ".") {
                pieces.push_back(piece);
            }
            piece.clear();
        } else {
            piece += path[i];
        }
    }
    // A path such as "./" names nothing below the folder. Refusing it also means that a returned
    // list has at least one piece, which link_stays_inside relies on.
    if (pieces.empty()) {
        return std::nullopt;
    }
    return pieces;
}

// Whether a symbolic link at the entry's pieces pointing to target stays inside the folder.
bool link_stays_inside(const std::vector<std::string>& entry, const std::string& target) {
    if (target.empty() || target[0] == '/' || target[0] == '\\' ||
        (target.size() >= 2 && target[1] == ':')) {
        return false;
    }
    // A relative target starts in the link's own folder, so the link's name is left off. For the
    // entry A/link, the target "../x" goes from [A] to [] to [x] and stays inside, while "../../x"
    // finds the list empty at its second step and fails.
    std::vector<std::string> where(entry.begin(), entry.end() - 1);
    std::string piece;
    for (std::size_t i = 0; i <= target.size(); ++i) {
        if (i == target.size() || target[i] == '/' || target[i] == '\\') {
            if (piece == "..") {
                if (where.empty()) {
                    return false;
                }
                where.pop_back();
            } else if (!piece.empty() && piece != ".") {
                where.push_back(piece);
            }
            piece.clear();
        } else {
            piece += target[i];
        }
    }
    return true;
}

// libarchive takes a path in the host's own form: wide on Windows, bytes elsewhere.
template <typename Char>
void set_native_pathname(archive_entry* entry, const Char* path) {
    if constexpr (std::is_same_v<Char, wchar_t>) {
        archive_entry_copy_pathname_w(entry, path);
    } else {
        archive_entry_copy_pathname(entry, path);
    }
}

template <typename Char>
int open_native(archive* in, const Char* path) {
    constexpr std::size_t kBlock = 65536;
    if constexpr (std::is_same_v<Char, wchar_t>) {
        return archive_read_open_filename_w(in, path, kBlock);
    } else {
        return archive_read_open_filename(in, path, kBlock);
    }
}

void set_destination(archive_entry* entry, const fs::path& path) {
    set_native_pathname(entry, path.c_str());
}

// total runs on across all entries, so the limit holds for the archive as a whole. It counts the
// bytes actually unpacked, whatever size an entry's header declares.
void copy_data(archive* in, archive* out, const std::string& name, std::uint64_t& total,
               const ExtractLimits& limits) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
        const int rc = archive_read_data_block(in, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) {
            return;
        }
        if (rc < ARCHIVE_WARN) {
            refuse(name, std::string("cannot be read: ") + archive_error_string(in));
        }
        // Counted before the write, so the block that crosses the limit never reaches the disk.
        total += size;
        if (total > limits.max_total_bytes) {
            refuse(name, "makes the archive unpack to more than " +
                             std::to_string(limits.max_total_bytes) + " bytes");
        }
        if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN) {
            refuse(name, std::string("cannot be written: ") + archive_error_string(out));
        }
    }
}

// The path below root that the pieces name.
fs::path below(const fs::path& root, const std::vector<std::string>& pieces) {
    fs::path path = root;
    for (const auto& piece : pieces) {
        path /= platform::path_from_utf8(piece);
    }
    return path;
}

// Refuses an entry that is neither a file, a folder nor a link that stays inside the folder;
// points a hard link at its target below root.
// Whether a link target takes a step up. Followed through other links, such a step can leave
// the folder although the target's text stays inside; a bundle's links all point down.
bool link_steps_up(const std::string& target) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= target.size(); ++i) {
        if (i == target.size() || target[i] == '/' || target[i] == '\\') {
            if (i - start == 2 && target.compare(start, 2, "..") == 0) {
                return true;
            }
            start = i + 1;
        }
    }
    return false;
}

void check_kind_and_links(archive_entry* entry, const std::string& name,
                          const std::vector<std::string>& pieces, const fs::path& root) {
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink_utf8(entry);
        if (target == nullptr) {
            target = archive_entry_symlink(entry);
        }
        if (target == nullptr || !link_stays_inside(pieces, target)) {
            refuse(name, "is a link that leads out of the extraction folder");
        }
        if (link_steps_up(target)) {
            refuse(name,
                   "is a link that points upward (update archives take only links that point "
                   "down)");
        }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
        refuse(name, "is neither a file, a folder nor a link");
    }
    // A hard link's target is named from the archive's top, not from the link's folder, so it goes
    // through safe_pieces and gets root in front. Left as it is, the writer would look for it from
    // the process's working folder.
    if (const char* hardlink = archive_entry_hardlink(entry)) {
        const auto link_pieces = safe_pieces(hardlink);
        if (!link_pieces) {
            refuse(name, "is a link that leads out of the extraction folder");
        }
        archive_entry_copy_hardlink(entry,
                                    platform::path_to_utf8(below(root, *link_pieces)).c_str());
    }
}

void extract_entries(archive* in, archive* out, const fs::path& root, const ExtractLimits& limits) {
    std::uint64_t total = 0;
    std::uint64_t count = 0;
    archive_entry* entry = nullptr;
    while (true) {
        const int rc = archive_read_next_header(in, &entry);
        if (rc == ARCHIVE_EOF) {
            return;
        }
        if (rc < ARCHIVE_WARN) {
            throw std::runtime_error(std::string("the update archive cannot be read: ") +
                                     archive_error_string(in));
        }
        const std::string name = entry_name(entry);
        // Folders and links count too. With the default limit the 200000th entry passes and the
        // 200001st is refused.
        if (++count > limits.max_entries) {
            refuse(name, "goes beyond " + std::to_string(limits.max_entries) + " entries");
        }
        const auto pieces = safe_pieces(name);
        if (!pieces) {
            refuse(name, "names a path outside the extraction folder");
        }
        check_kind_and_links(entry, name, *pieces, root);
        // Refuses early by the declared size, before the file is created; copy_data still counts
        // the real bytes. The subtraction cannot wrap because copy_data throws once total passes
        // the limit, whereas a sum could overflow. With a limit of 100 and 70 unpacked, a declared
        // 40 exceeds the remaining 30.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
            static_cast<std::uint64_t>(archive_entry_size(entry)) >
                limits.max_total_bytes - total) {
            refuse(name, "makes the archive unpack to more than " +
                             std::to_string(limits.max_total_bytes) + " bytes");
        }
        set_destination(entry, below(root, *pieces));
        // Drops the set-user-ID, set-group-ID and sticky bits and write access for group and
        // others: 0777 and 04755 become 0755, 0664 becomes 0644.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        if (archive_write_header(out, entry) < ARCHIVE_WARN) {
            refuse(name, std::string("cannot be written: ") + archive_error_string(out));
        }
        if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr) {
            copy_data(in, out, name, total, limits);
        }
        if (archive_write_finish_entry(out) < ARCHIVE_WARN) {
            refuse(name, std::string("cannot be written: ") + archive_error_string(out));
        }
    }
}

}  // namespace

// canonical throws when folder does not exist. That and a failure to open the archive come before
// the try block and delete nothing; once entries are being unpacked, any exception removes the
// folder, including what it held before.
void extract_update_archive(const fs::path& archive_path, const fs::path& folder,
                            const ExtractLimits& limits) {
    // A folder path without links in it, so that the link check below sees only entries.
    const fs::path root = fs::canonical(folder);
    Reader in(archive_read_new(), archive_read_free);
    Writer out(archive_write_disk_new(), archive_write_free);
    if (!in || !out) {
        throw std::runtime_error("the archive reader cannot be created");
    }
    archive_read_support_format_zip(in.get());
    archive_read_support_filter_none(in.get());
    // The writer checks again on disk: it takes no ".." in a path and does not write through a
    // symbolic link that an earlier entry created. ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS would
    // refuse every entry here, because set_destination makes the paths absolute.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    const int opened = open_native(in.get(), archive_path.c_str());
    if (opened != ARCHIVE_OK) {
        throw std::runtime_error(std::string("the update archive cannot be opened: ") +
                                 archive_error_string(in.get()));
    }
    try {
        extract_entries(in.get(), out.get(), root, limits);
    } catch (...) {
        // Both are closed before the removal: freeing the writer still applies postponed folder
        // times and permissions, and Windows may refuse to delete a file that is open.
        in.reset();
        out.reset();
        std::error_code ignored;
        // The error_code form does not throw, so a failed removal cannot replace the error that is
        // rethrown.
        fs::remove_all(root, ignored);
        throw;
    }
}

// /Applications/V.app/Contents/MacOS/V loses one name at a time until V.app is last. With nested
// bundles the innermost one is returned. The test is on text alone: the case of ".app" matters and
// the disk is not asked.
std::optional<fs::path> find_running_bundle(const fs::path& executable) {
    fs::path current = executable;
    while (!current.empty() && current != current.root_path() && current.has_relative_path()) {
        const std::string name = platform::path_to_utf8(current.filename());
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".app") == 0) {
            return current;
        }
        const fs::path parent = current.parent_path();
        if (parent == current) {
            break;
        }
        current = parent;
    }
    return std::nullopt;
}

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote
            // added and the word opened again: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

// The order matters: cp -R onto a folder that still exists would put the new bundle inside the old
// one. "--" ends the options of rm and cp, so a path that begins with "-" is still taken as a
// path.
std::string swap_script(const std::string& running_bundle, const std::string& new_bundle) {
    const std::string running = shell_quote(running_bundle);
    return "#!/bin/bash\n"
           "sleep 1\n"
           "rm -rf -- " +
           running +
           "\n"
           "cp -R -- " +
           shell_quote(new_bundle) + " " + running +
           "\n"
           "open " +
           running + "\n";
}

void write_swap_script(const fs::path& script, const std::string& text) {
    {
        std::ofstream out(script, std::ios::binary | std::ios::trunc);
        out << text;
        // Closing by hand flushes the text while the stream can still report an error; the
        // destructor would drop it. A failed open shows up in the same test.
        out.close();
        if (!out) {
            throw std::runtime_error("cannot write " + platform::path_to_utf8(script));
        }
    }
    fs::permissions(script,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
}

}  // namespace vostrel::engine::update
