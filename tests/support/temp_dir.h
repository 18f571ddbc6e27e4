// A fresh folder under the system's temporary folder, removed with everything below it.
#pragma once

#include <filesystem>
#include <string>

namespace vostrel::test_support {

class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "vostrel-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }
    // The path as UTF-8 text.
    std::string text() const;

  private:
    std::filesystem::path path_;
};

}  // namespace vostrel::test_support
