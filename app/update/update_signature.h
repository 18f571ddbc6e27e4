// Integrity of a downloaded update: the SHA-256 digest and the Ed25519 signature that the
// update manifest names for the file, checked against the maker's public key.
#pragma once

#include <QByteArray>
#include <QString>
#include <filesystem>

namespace vostrel::app {

// The maker's public key built into this program (raw 32 bytes); empty when the build set none.
QByteArray built_in_update_key();

// Checks the file against the manifest's lower- or upper-case hex SHA-256 digest and its
// base64 Ed25519 signature of the whole file. public_key holds the raw 32 key bytes.
// Throws std::runtime_error with the reason when anything is missing, malformed or wrong.
void verify_update_file(const std::filesystem::path& file, const QString& sha256_hex,
                        const QString& signature_base64, const QByteArray& public_key);

}  // namespace vostrel::app
