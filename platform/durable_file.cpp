#include "platform/durable_file.h"

#include <cerrno>
#include <system_error>

#include "platform/host_native.h"
#include "platform/platform_utils.h"

namespace vostrel::platform {
namespace fs = std::filesystem;

namespace {

std::string describe(int error, const fs::path& path) {
    return std::generic_category().message(error) + ": '" + path_to_utf8(path) + "'";
}

}  // namespace

DurableFileError::DurableFileError(Step step, int error, fs::path path)
    : std::runtime_error(describe(error, path)),
      step_(step),
      error_(error),
      path_(std::move(path)) {}

DurableFile::DurableFile(const fs::path& folder, const std::string& temp_prefix)
    : folder_(folder.empty() ? fs::path(".") : folder) {
    if (const int err = native::create_temp_file(folder_, temp_prefix, path_, handle_)) {
        // A file that was made but could not be prepared is already gone again.
        fs::path where = path_.empty() ? folder_ : path_;
        path_.clear();
        throw DurableFileError(DurableFileError::Step::Create, err, std::move(where));
    }
}

DurableFile::~DurableFile() {
    if (handle_ != -1) {
        native::close_file(handle_);
    }
    if (!published_ && !path_.empty()) {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
}

void DurableFile::fail(DurableFileError::Step step, int error, fs::path path) {
    if (handle_ != -1) {
        native::close_file(handle_);
        handle_ = -1;
    }
    std::error_code ignored;
    fs::remove(path_, ignored);
    path_.clear();
    throw DurableFileError(step, error, std::move(path));
}

void DurableFile::write_and_close(const std::string& bytes) {
    int err = native::write_all(handle_, bytes);
    if (err == 0) {
        err = native::sync_file(handle_);
    }
    if (err != 0) {
        fail(DurableFileError::Step::Write, err, path_);
    }
    const std::intptr_t handle = handle_;
    handle_ = -1;
    if ((err = native::close_file(handle)) != 0) {
        fail(DurableFileError::Step::Write, err, path_);
    }
}

void DurableFile::replace(const fs::path& target) {
    if (const int err = native::rename_replacing(path_, target)) {
        fail(DurableFileError::Step::Publish, err, target);
    }
    published_ = true;
    native::sync_folder(folder_);
}

bool DurableFile::publish_new(const fs::path& target) {
    const int err = native::rename_no_replace(path_, target);
    if (err == EEXIST) {
        return false;
    }
    if (err != 0) {
        fail(DurableFileError::Step::Publish, err, target);
    }
    published_ = true;
    native::sync_folder(folder_);
    return true;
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
    for (int counter = 0;; ++counter) {
        fs::path target = folder / name(counter);
        if (file.publish_new(target)) {
            return target;
        }
    }
}

}  // namespace vostrel::platform
