/*
 * Decides whether a downloaded file may be used: verify_update_file returns normally when every
 * check passes and throws with the reason at the first that does not. The key, the digest text and
 * the signature text are examined first, so malformed values fail before the file is opened. The
 * file is then mapped into memory once, and the SHA-256 digest and the Ed25519 signature are both
 * checked over those same bytes.
 */
#include "app/update/update_signature.h"

#include <openssl/evp.h>

#include <QCryptographicHash>
#include <QFile>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/platform_utils.h"

#ifndef VOSTREL_UPDATE_PUBLIC_KEY
#define VOSTREL_UPDATE_PUBLIC_KEY ""
#endif

namespace vostrel::app {

namespace {

// Sizes in bytes after decoding; as padded base64 text they take 44 and 88 characters.
constexpr int kKeySize = 32;
constexpr int kSignatureSize = 64;

[[noreturn]] void fail(const std::string& reason) {
    throw std::runtime_error(reason);
}

// Surrounding white space is allowed, but a stray character inside makes the whole text fail
// instead of being skipped. Failure gives an empty array, so callers must test the length.
QByteArray decode_base64(const QString& text) {
    const auto result = QByteArray::fromBase64Encoding(text.trimmed().toLatin1(),
                                                       QByteArray::AbortOnBase64DecodingErrors);
    return result ? *result : QByteArray();
}

// The file's bytes, mapped rather than copied: Ed25519 signs the whole message at once.
class MappedFile {
  public:
    explicit MappedFile(const std::filesystem::path& path)
        : file_(QString::fromStdString(platform::path_to_utf8(path))) {
        if (!file_.open(QIODevice::ReadOnly)) {
            fail("cannot read the downloaded file: " + file_.errorString().toStdString());
        }
        // A mapping of zero bytes is not possible, so an empty file leaves data_ null and bytes()
        // returns an empty array, which then goes through the same checks as other content.
        if (file_.size() == 0) {
            return;
        }
        data_ = file_.map(0, file_.size());
        if (data_ == nullptr) {
            fail("cannot read the downloaded file: " + file_.errorString().toStdString());
        }
    }
    // A view of the mapped bytes; valid while this object lives.
    QByteArray bytes() const {
        return data_ ? QByteArray::fromRawData(reinterpret_cast<const char*>(data_),
                                               static_cast<qsizetype>(file_.size()))
                     : QByteArray();
    }

  private:
    // Destroying the QFile also removes the mapping, so no separate unmap is needed.
    QFile file_;
    uchar* data_ = nullptr;
};

bool ed25519_verifies(const QByteArray& key, const QByteArray& signature, const QByteArray& data) {
    // The unique_ptr calls the OpenSSL free function on every way out, including the throws below.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(key.constData()),
                                    static_cast<size_t>(key.size())),
        EVP_PKEY_free);
    if (!pkey) {
        fail("the update signing key built into this program is not usable");
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 does its own hashing, and OpenSSL refuses a
    // digest named here.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        fail("the signature check could not be set up");
    }
    // The call gives 1 for a match, 0 for a mismatch and may give a negative value for other
    // errors; comparing with 1 rejects both of the latter.
    return EVP_DigestVerify(ctx.get(),
                            reinterpret_cast<const unsigned char*>(signature.constData()),
                            static_cast<size_t>(signature.size()),
                            reinterpret_cast<const unsigned char*>(data.constData()),
                            static_cast<size_t>(data.size())) == 1;
}

}  // namespace

// The build supplies the key as base64 text. Text that does not decode comes back empty and is
// turned down by the length test in verify_update_file.
QByteArray built_in_update_key() {
    return decode_base64(QStringLiteral(VOSTREL_UPDATE_PUBLIC_KEY));
}

void verify_update_file(const std::filesystem::path& file, const QString& sha256_hex,
                        const QString& signature_base64, const QByteArray& public_key) {
    if (public_key.size() != kKeySize) {
        fail("no update signing key is built into this program");
    }
    // Lower case, because toHex below writes lower case and the two texts are compared.
    const QString digest_text = sha256_hex.trimmed().toLower();
    if (digest_text.isEmpty()) {
        fail("the update manifest gives no SHA-256 digest for this file");
    }
    const QByteArray expected = QByteArray::fromHex(digest_text.toLatin1());
    // fromHex skips characters that are not hex digits, so the result is written back and
    // compared. A digest of 64 characters with "zz" in it decodes to 31 bytes, comes back as 62
    // characters and is refused.
    if (digest_text.size() != 64 || expected.toHex() != digest_text.toLatin1()) {
        fail("the update manifest's SHA-256 digest is malformed");
    }
    if (signature_base64.trimmed().isEmpty()) {
        fail("the update manifest gives no signature for this file");
    }
    const QByteArray signature = decode_base64(signature_base64);
    if (signature.size() != kSignatureSize) {
        fail("the update manifest's signature is malformed");
    }

    // Must outlive data, which is only a view of the mapping.
    const MappedFile mapped(file);
    const QByteArray data = mapped.bytes();
    // Runs before the signature check so that a damaged download gets its own message. The digest
    // ties the file to the manifest; the signature ties it to the holder of the private key, so
    // both have to pass.
    if (QCryptographicHash::hash(data, QCryptographicHash::Sha256) != expected) {
        fail("the downloaded file's SHA-256 digest does not match the update manifest");
    }
    if (!ed25519_verifies(public_key, signature, data)) {
        fail("the downloaded file's signature does not verify against the maker's key");
    }
}

}  // namespace vostrel::app
