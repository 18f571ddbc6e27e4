// Files written so that a crash leaves either the old content or the new, never a torn file:
// the bytes go to a temporary file beside the target, are flushed to the disk, and only then
// get the final name.
//
//     platform::write_file_replacing(path, text);             // over whatever was there
//     auto name = platform::write_file_new(folder, ".report.tmp-", bytes,
//                                          [](int n) { return "report_" + std::to_string(n); });
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "platform/file_io.h"

namespace vostrel::platform {

// A failed durable write (FileError::Step::Create with the folder, Write, Sync or Close with
// the temporary file, Rename with the final name). The temporary file is already gone when
// this is thrown.
using DurableFileError = FileError;

// A temporary file in a folder, written, flushed and closed, then published under a final
// name. Removed again unless published.
class DurableFile {
  public:
    // Creates the file, named temp_prefix and a unique suffix, exclusively in folder, readable
    // by all.
    DurableFile(const std::filesystem::path& folder, const std::string& temp_prefix);
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;

    // Writes all bytes, flushes them to the disk and closes the file.
    void write_and_close(const std::string& bytes);
    // Renames the file over target.
    void replace(const std::filesystem::path& target);
    // Gives the file the name target unless that name exists; false when it does.
    bool publish_new(const std::filesystem::path& target);

    const std::filesystem::path& temp_path() const { return file_.path(); }

  private:
    std::filesystem::path folder_;
    TempFile file_;
};

// Writes content over target (".<name>.tmp-XXXXXX" beside it first).
void write_file_replacing(const std::filesystem::path& target, const std::string& content);

// Writes content under the first of name(0), name(1)... in folder that does not exist yet,
// never replacing a file; returns the path used.
std::filesystem::path write_file_new(const std::filesystem::path& folder,
                                     const std::string& temp_prefix, const std::string& content,
                                     const std::function<std::filesystem::path(int)>& name);

}  // namespace vostrel::platform
