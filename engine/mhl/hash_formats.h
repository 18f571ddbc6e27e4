// The hash formats of media hash lists: streaming digests, the C4 id, lower-case hex.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vostrel::engine::mhl {

enum class HashFormat { Md5, Sha1, C4, Xxh64, Xxh3, Xxh128 };

// The element name of a format ("xxh128"), and the format of an element name.
const char* format_name(HashFormat format);
std::optional<HashFormat> format_named(std::string_view name);

// XXH3 128-bit, seed 0, printed big-endian as xxhsum -H128 does. Cheap to make; the state
// lives on the heap.
class Xxh128 {
  public:
    Xxh128();
    ~Xxh128();
    Xxh128(Xxh128&&) noexcept;
    Xxh128& operator=(Xxh128&&) noexcept;

    void update(const void* data, std::size_t size);
    // 32 lower-case hexadecimal digits of what was given so far.
    std::string hex_digest() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Any format, streaming. The digest of C4 is its id ("c4" and 88 base58 digits).
class Digest {
  public:
    explicit Digest(HashFormat format);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void update(const void* data, std::size_t size);
    std::string text();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

std::string xxh128_hex(std::string_view bytes);
// "c4" followed by the base58 form of the SHA-512 of the bytes, 90 characters.
std::string c4_id(std::string_view bytes);
// The bytes of a hexadecimal text (two digits a byte); nullopt when it is not one.
std::optional<std::string> bytes_of_hex(std::string_view hex);

}  // namespace vostrel::engine::mhl
