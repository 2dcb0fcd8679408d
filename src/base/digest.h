#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nettle/sha2.h>

namespace ovelix {

std::array<std::uint8_t, 32> sha256(std::string_view data);

// SHA-256 over data that arrives in pieces.
struct sha256Stream {
    sha256Stream() { sha256_init(&ctx); }
    void update(const void* data, std::size_t n) { sha256_update(&ctx, n, static_cast<const std::uint8_t*>(data)); }
    // The digest of everything given so far, as bytes or in lower-case
    // hexadecimal; the stream starts again empty.
    std::array<std::uint8_t, 32> digest();
    std::string hex();

    sha256_ctx ctx;
};
// Lower-case hexadecimal SHA-256 (64 characters).
std::string sha256Hex(std::string_view data);
std::string hexLower(const std::uint8_t* data, std::size_t n);

// 32-bit FNV-1a (offset basis 0x811c9dc5, prime 0x01000193).
constexpr std::uint32_t fnv1a32(std::string_view s) {
    std::uint32_t h = 0x811c9dc5u;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x01000193u;
    }
    return h;
}

}  // namespace ovelix
