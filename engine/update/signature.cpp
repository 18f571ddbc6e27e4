/*
 * Decides whether a downloaded file matches the digest and the Ed25519 signature given for it.
 * verify_update_file checks its text arguments first, then reads the file once into memory and
 * tests digest and signature on those same bytes; it returns normally only when both hold and
 * throws otherwise. decode_base64 and digest_digits report bad text by returning none, which
 * verify_update_file turns into a message.
 */
#include "engine/update/signature.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "engine/hashing.h"
#include "platform/file_io.h"

namespace vostrel::engine::update {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSignatureSize = 64;
constexpr std::size_t kDigestDigits = 64;

[[noreturn]] void fail(const std::string& reason) {
    throw std::runtime_error(reason);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    return c == '+' ? 62 : c == '/' ? 63 : -1;
}

// The digest as 64 lower-case hex digits, or none when it is not one.
std::optional<std::string> digest_digits(std::string_view text) {
    // Brought to lower case because verify_update_file compares the digits as plain text.
    std::string digits(trimmed(text));
    for (char& c : digits) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return std::nullopt;
        }
    }
    if (digits.size() != kDigestDigits) {
        return std::nullopt;
    }
    return digits;
}

// The whole file: Ed25519 signs the whole message at once.
std::string read_whole(const std::filesystem::path& path) {
    try {
        platform::FileStatus status;
        platform::File file = platform::File::open_regular_for_reading(path, status);
        std::string data(status.size, '\0');
        // read may give fewer bytes than status reported; the rest would otherwise stay as zero
        // bytes and be hashed and verified with the file.
        data.resize(file.read(data.data(), data.size()));
        return data;
    } catch (const platform::FileError& e) {
        fail(std::string("cannot read the downloaded file: ") + e.what());
    }
}

bool ed25519_verifies(std::string_view key, std::string_view signature, std::string_view data) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(key.data()), key.size()),
        EVP_PKEY_free);
    if (!pkey) {
        fail("the update signing key built into this program is not usable");
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing; OpenSSL takes it only through the
    // one-shot EVP_DigestVerify, not in updates.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        fail("the signature check could not be set up");
    }
    // Only 1 means verified; 0 and negative results both become false.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                            data.size()) == 1;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
    text = trimmed(text);
    std::size_t padding = 0;
    while (padding < 2 && !text.empty() && text.back() == '=') {
        text.remove_suffix(1);
        ++padding;
    }
    // One digit left over carries 6 bits, too few for a byte. Padding may be left out, but if
    // present it must fill the last group: 86 digits with "==" make 88 and give the 64 bytes of a
    // signature.
    if (text.size() % 4 == 1 || (padding > 0 && (text.size() + padding) % 4 != 0)) {
        return std::nullopt;
    }
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        const int value = base64_value(c);
        if (value < 0) {
            return std::nullopt;
        }
        // "TWE=" has the values 19, 22 and 4. After two digits count is 12, so bits >> 4 gives 77
        // ('M') and 4 bits remain; the third makes it 10, and bits >> 2 masked to 8 bits gives 97
        // ('a'). The last 2 bits are dropped. Older bits shift out at the top, which is well
        // defined for an unsigned value.
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

// VOSTREL_UPDATE_PUBLIC_KEY comes from the build (empty unless the maker's key is set).
std::string built_in_update_key() {
    // A key that does not decode becomes an empty string, which verify_update_file refuses by its
    // length.
    return decode_base64(VOSTREL_UPDATE_PUBLIC_KEY).value_or(std::string());
}

void verify_update_file(const std::filesystem::path& file, std::string_view sha256_hex,
                        std::string_view signature_base64, std::string_view public_key) {
    // The checks from here to the read need no file, so a bad key or manifest fails before the
    // download is loaded.
    if (public_key.size() != kKeySize) {
        fail("no update signing key is built into this program");
    }
    if (trimmed(sha256_hex).empty()) {
        fail("the update manifest gives no SHA-256 digest for this file");
    }
    const std::optional<std::string> expected = digest_digits(sha256_hex);
    if (!expected) {
        fail("the update manifest's SHA-256 digest is malformed");
    }
    if (trimmed(signature_base64).empty()) {
        fail("the update manifest gives no signature for this file");
    }
    const std::optional<std::string> signature = decode_base64(signature_base64);
    if (!signature || signature->size() != kSignatureSize) {
        fail("the update manifest's signature is malformed");
    }

    const std::string data = read_whole(file);
    Sha256 digest;
    digest.update(data.data(), data.size());
    if (digest.hex_digest() != *expected) {
        fail("the downloaded file's SHA-256 digest does not match the update manifest");
    }
    if (!ed25519_verifies(public_key, *signature, data)) {
        fail("the downloaded file's signature does not verify against the maker's key");
    }
}

}  // namespace vostrel::engine::update
