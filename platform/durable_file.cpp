/*
 * Writes content to a temporary file in the target's folder and gives it the final name only once
 * its bytes are synced and the file is closed. write_and_close therefore comes before replace, or
 * before publish_new, which can be tried again under another name when it returns false. A
 * FileError in one of these steps removes the temporary file and goes on to the caller.
 */
#include "platform/durable_file.h"

#include "platform/paths.h"

namespace vostrel::platform {
namespace fs = std::filesystem;

namespace {

// A bare file name has an empty parent path, which stands for the current folder.
fs::path folder_or_here(const fs::path& folder) {
    return folder.empty() ? fs::path(".") : folder;
}

TempFile create(const fs::path& folder, const std::string& prefix) {
    try {
        return TempFile(folder, prefix);
    } catch (const FileError& e) {
        throw FileError(FileError::Step::Create, e.error(), folder);
    }
}

}  // namespace

DurableFile::DurableFile(const fs::path& folder, const std::string& temp_prefix)
    : folder_(folder_or_here(folder)), file_(create(folder_, temp_prefix)) {
    file_.file().set_mode(0644);
}

void DurableFile::write_and_close(const std::string& bytes) {
    try {
        file_.file().write(bytes.data(), bytes.size());
        file_.file().sync_data();
        file_.file().close();
    } catch (const FileError&) {
        file_.remove();
        throw;
    }
}

void DurableFile::replace(const fs::path& target) {
    try {
        file_.publish(target, true);
    } catch (const FileError&) {
        file_.remove();
        throw;
    }
    // The new name is kept in the folder's own data, so the folder is synced as well.
    sync_folder(folder_);
}

bool DurableFile::publish_new(const fs::path& target) {
    bool published = false;
    try {
        published = file_.publish(target, false);
    } catch (const FileError&) {
        file_.remove();
        throw;
    }
    if (published) {
        sync_folder(folder_);
    }
    return published;
}

void write_file_replacing(const fs::path& target, const std::string& content) {
    DurableFile file(target.parent_path(), "." + path_to_utf8(target.filename()) + ".tmp-");
    file.write_and_close(content);
    file.replace(target);
}

fs::path write_file_new(const fs::path& folder, const std::string& temp_prefix,
                        const std::string& content, const std::function<fs::path(int)>& name) {
    DurableFile file(folder, temp_prefix);
    file.write_and_close(content);
    // name must give another path for each counter: a fixed name that is already taken would keep
    // this loop running.
    for (int counter = 0;; ++counter) {
        fs::path target = folder / name(counter);
        if (file.publish_new(target)) {
            return target;
        }
    }
}

}  // namespace vostrel::platform
