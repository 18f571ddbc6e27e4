// The files the wizard carries inside its own executable: Vostrel.exe, vostrel-probe.exe and the
// assets folder.
// Windows builds embed them; the wizard unpacks them into a temporary folder at start, which
// is then its resource directory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

namespace vostrel::setup {

struct PayloadFile {
    const char* name;  // relative, '/' between folders: "Vostrel.exe", "assets/logo.ico"
    const unsigned char* data;
    std::size_t size;
};

// The embedded files; empty in a build that carries none.
std::span<const PayloadFile> embedded_payload();

// Writes every file under folder. Throws std::runtime_error for a name that would leave the
// folder, std::filesystem::filesystem_error when a file cannot be written.
void unpack_payload(std::span<const PayloadFile> files, const std::filesystem::path& folder);

// A new, empty folder under the system's temporary folder, named `prefix` and a number. Throws
// std::filesystem::filesystem_error when none can be made.
std::filesystem::path create_unpack_folder(const std::string& prefix = "Vostrel_Setup-");

// An unpack folder, removed with everything in it when the owner ends (errors ignored).
class UnpackFolder {
  public:
    explicit UnpackFolder(const std::string& prefix = "Vostrel_Setup-")
        : path_(create_unpack_folder(prefix)) {}
    ~UnpackFolder();
    UnpackFolder(const UnpackFolder&) = delete;
    UnpackFolder& operator=(const UnpackFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace vostrel::setup
