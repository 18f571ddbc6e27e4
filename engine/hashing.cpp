/*
 * Computes SHA-256 digests of memory and files as hexadecimal text. The file functions feed a
 * Sha256 object through update() and finish with hex_digest(), which also restarts the context for
 * further use.
 */
#include "engine/hashing.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <vector>

#include "platform/file_io.h"

namespace vostrel::engine {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
        // No destructor runs for a constructor that throws, so the context is freed here; the call
        // accepts null.
        EVP_MD_CTX_free(ctx_);
        throw std::runtime_error("SHA-256 is not available");
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(ctx_);
}

void Sha256::update(const void* data, std::size_t size) {
    if (size > 0 && EVP_DigestUpdate(ctx_, data, size) != 1) {
        throw std::runtime_error("SHA-256 update failed");
    }
}

std::string Sha256::hex_digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, md, &len) != 1 ||
        EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 final failed");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(static_cast<std::size_t>(len) * 2, '0');
    for (unsigned int i = 0; i < len; ++i) {
        out[2 * i] = kHex[md[i] >> 4];
        out[2 * i + 1] = kHex[md[i] & 0xf];
    }
    return out;
}

std::string get_header_hash(const std::filesystem::path& path, std::size_t chunk_size) {
    platform::File f = platform::File::open_for_reading(path);
    std::vector<char> buf(chunk_size);
    const std::size_t n = f.read(buf.data(), chunk_size);
    Sha256 sha;
    sha.update(buf.data(), n);
    return sha.hex_digest();
}

std::string get_full_hash(const std::filesystem::path& path, std::size_t chunk_size) {
    // With 0 the test n < chunk_size below could not become true, and the loop would not end.
    if (chunk_size == 0) {
        chunk_size = 65536;
    }
    platform::File f = platform::File::open_for_reading(path);
    f.advise_sequential();
    std::vector<char> buf(chunk_size);
    Sha256 sha;
    for (;;) {
        const std::size_t n = f.read(buf.data(), chunk_size);
        sha.update(buf.data(), n);
        // A short read is taken as the end: 150000 bytes arrive as 65536, 65536 and 18928. An
        // exact multiple takes one more read of 0 bytes, which update() skips.
        if (n < chunk_size) {
            break;
        }
    }
    return sha.hex_digest();
}

}  // namespace vostrel::engine
