// SHA-256 through OpenSSL's EVP interface, and the errors of the file helpers.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

struct evp_md_ctx_st;

namespace vostrel::engine {

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    // 64 lower-case hexadecimal digits; the object starts afresh afterwards.
    std::string hex_digest();

  private:
    evp_md_ctx_st* ctx_;
};

// An OS error that keeps its errno beside its text.
class OsError : public std::runtime_error {
  public:
    OsError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }

  private:
    int code_;
};

// An OS error in the form "[Errno 2] No such file or directory: '/card/IMG_0001.JPG'".
OsError os_error(int err, const std::filesystem::path& path);
OsError os_error(int err);

}  // namespace vostrel::engine
