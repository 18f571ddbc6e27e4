// Integrity of a downloaded update: the SHA-256 digest and the Ed25519 signature that the
// update manifest names for the file, checked against the maker's public key.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vostrel::engine::update {

// The maker's public key built into this program (raw 32 bytes); empty when the build set none.
std::string built_in_update_key();

// The bytes of strict base64 text (surrounding white space ignored); none when it is not.
std::optional<std::string> decode_base64(std::string_view text);

// Checks the file against the manifest's lower- or upper-case hex SHA-256 digest and its
// base64 Ed25519 signature of the whole file. public_key holds the raw 32 key bytes.
// Throws std::runtime_error with the reason when anything is missing, malformed or wrong.
void verify_update_file(const std::filesystem::path& file, std::string_view sha256_hex,
                        std::string_view signature_base64, std::string_view public_key);

}  // namespace vostrel::engine::update
