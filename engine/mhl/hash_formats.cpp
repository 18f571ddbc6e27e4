/*
 * Computes media hash list digests in one pass over streamed data and converts between bytes and
 * their text forms. Digest sends each block to the one hash state its format needs: OpenSSL for
 * MD5, SHA-1 and the SHA-512 behind C4, xxHash for the rest. text() then prints hex or, for C4,
 * the base-58 id. The one-call helpers at the end wrap the same streaming classes.
 */
#include "engine/mhl/hash_formats.h"

#include <array>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "platform/hex_digit.h"

namespace vostrel::engine::mhl {

namespace {

constexpr std::array<std::pair<HashFormat, const char*>, 6> kNames{{
    {HashFormat::Md5, "md5"},
    {HashFormat::Sha1, "sha1"},
    {HashFormat::C4, "c4"},
    {HashFormat::Xxh64, "xxh64"},
    {HashFormat::Xxh3, "xxh3"},
    {HashFormat::Xxh128, "xxh128"},
}};

std::string hex_of(const unsigned char* data, std::size_t size) {
    static const char* const digits = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 15];
    }
    return out;
}

// The C4 id of a SHA-512 digest: the 512-bit number in base 58, padded with '1' to 88 digits.
std::string c4_of_sha512(const unsigned char* digest) {
    // The first symbol, '1', stands for zero, which is why padding with '1' does not change the
    // number.
    static const char* const alphabet =
        "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    std::vector<unsigned char> number(digest, digest + 64);
    // 88 digits are the fewest that hold any 512-bit number: 58^87 is below 2^512 and 58^88 above
    // it.
    std::string digits(88, '1');
    // Repeated division yields the lowest digit first, so the text is filled from its end.
    for (std::size_t at = 88; at-- > 0;) {
        unsigned remainder = 0;
        for (auto& byte : number) {  // number /= 58, big-endian
            const unsigned value = remainder * 256 + byte;
            // The quotient fits a byte: the remainder is at most 57, so value is at most 57 * 256
            // + 255 = 14847, and 14847 / 58 is 255.
            byte = static_cast<unsigned char>(value / 58);
            remainder = value % 58;
        }
        digits[at] = alphabet[remainder];
    }
    return "c4" + digits;
}

// Owns one OpenSSL context; copying is deleted because two owners would free it twice.
struct EvpContext {
    explicit EvpContext(const EVP_MD* md) : ctx(EVP_MD_CTX_new()) {
        if (ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
            // A constructor that throws gets no destructor call, so the context is freed here;
            // EVP_MD_CTX_free accepts null.
            EVP_MD_CTX_free(ctx);
            throw std::runtime_error("digest could not start");
        }
    }
    ~EvpContext() { EVP_MD_CTX_free(ctx); }
    EvpContext(const EvpContext&) = delete;
    EvpContext& operator=(const EvpContext&) = delete;
    EVP_MD_CTX* ctx;
};

const EVP_MD* evp_of(HashFormat f) {
    switch (f) {
        case HashFormat::Md5:
            return EVP_md5();
        case HashFormat::Sha1:
            return EVP_sha1();
        // Reached for C4, which is built on SHA-512; callers ask only for formats that is_evp
        // accepts.
        default:
            return EVP_sha512();
    }
}

bool is_evp(HashFormat f) {
    return f == HashFormat::Md5 || f == HashFormat::Sha1 || f == HashFormat::C4;
}

}  // namespace

const char* format_name(HashFormat format) {
    for (const auto& [f, name] : kNames) {
        if (f == format) {
            return name;
        }
    }
    return "";
}

std::optional<HashFormat> format_named(std::string_view name) {
    for (const auto& [f, n] : kNames) {
        if (name == n) {
            return f;
        }
    }
    return std::nullopt;
}

// Defined here so that the header needs no xxHash include; the destructor and moves are defaulted
// below, where State is complete.
struct Xxh128::State {
    XXH3_state_t xxh;
};

Xxh128::Xxh128() : state_(std::make_unique<State>()) {
    XXH3_128bits_reset(&state_->xxh);
}
Xxh128::~Xxh128() = default;
Xxh128::Xxh128(Xxh128&&) noexcept = default;
Xxh128& Xxh128::operator=(Xxh128&&) noexcept = default;

void Xxh128::update(const void* data, std::size_t size) {
    XXH3_128bits_update(&state_->xxh, data, size);
}

// Digesting does not alter the state, so more data may follow and a later call covers all of it.
std::string Xxh128::hex_digest() const {
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(&state_->xxh));
    return hex_of(canonical.digest, sizeof canonical.digest);
}

struct Digest::State {
    explicit State(HashFormat f) : format(f) {
        // Only the states the format uses are started. For the OpenSSL formats x64 and x3 stay
        // uninitialised, and for the others evp stays null, so update and text must branch on the
        // same format.
        if (is_evp(f)) {
            evp = std::make_unique<EvpContext>(evp_of(f));
        } else {
            XXH64_reset(&x64, 0);
            XXH3_64bits_reset(&x3);
        }
    }
    HashFormat format;
    std::unique_ptr<EvpContext> evp;
    Xxh128 x128;
    XXH64_state_t x64;
    XXH3_state_t x3;
};

Digest::Digest(HashFormat format) : state_(std::make_unique<State>(format)) {}
Digest::~Digest() = default;

void Digest::update(const void* data, std::size_t size) {
    switch (state_->format) {
        case HashFormat::Xxh128:
            state_->x128.update(data, size);
            return;
        case HashFormat::Xxh64:
            XXH64_update(&state_->x64, data, size);
            return;
        case HashFormat::Xxh3:
            XXH3_64bits_update(&state_->x3, data, size);
            return;
        default:
            EVP_DigestUpdate(state_->evp->ctx, data, size);
    }
}

std::string Digest::text() {
    switch (state_->format) {
        case HashFormat::Xxh128:
            return state_->x128.hex_digest();
        case HashFormat::Xxh64: {
            // The canonical form is big-endian, which gives the same text on every host.
            XXH64_canonical_t c;
            XXH64_canonicalFromHash(&c, XXH64_digest(&state_->x64));
            return hex_of(c.digest, sizeof c.digest);
        }
        case HashFormat::Xxh3: {
            XXH64_canonical_t c;
            XXH64_canonicalFromHash(&c, XXH3_64bits_digest(&state_->x3));
            return hex_of(c.digest, sizeof c.digest);
        }
        default:
            break;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int size = 0;
    // Finalising ends the OpenSSL context, so for MD5, SHA-1 and C4 text() is called once, after
    // the last update.
    EVP_DigestFinal_ex(state_->evp->ctx, md.data(), &size);
    return state_->format == HashFormat::C4 ? c4_of_sha512(md.data()) : hex_of(md.data(), size);
}

std::string xxh128_hex(std::string_view bytes) {
    Xxh128 x;
    x.update(bytes.data(), bytes.size());
    return x.hex_digest();
}

std::string c4_id(std::string_view bytes) {
    Digest d(HashFormat::C4);
    d.update(bytes.data(), bytes.size());
    return d.text();
}

// Accepts whole bytes only: "0aff" gives the two bytes 10 and 255, while "", "abc" and "0g" give
// nullopt.
std::optional<std::string> bytes_of_hex(std::string_view hex) {
    if (hex.empty() || hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string out(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = platform::hex_digit_value(hex[2 * i]);
        const int lo = platform::hex_digit_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out[i] = static_cast<char>(hi * 16 + lo);
    }
    return out;
}

}  // namespace vostrel::engine::mhl
