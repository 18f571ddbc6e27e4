// SHA-256 through OpenSSL's EVP interface, of memory and of files.
#pragma once

#include <cstddef>
#include <filesystem>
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

// SHA-256 of a file's first chunk_size bytes (the whole file when shorter), and of the whole
// file. Throw platform::FileError when the file cannot be read.
std::string get_header_hash(const std::filesystem::path& path, std::size_t chunk_size = 131072);
std::string get_full_hash(const std::filesystem::path& path, std::size_t chunk_size = 65536);

}  // namespace vostrel::engine
