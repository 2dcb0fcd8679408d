/*
 * Computes SHA-256 with nettle; the one-shot functions run on the same stream type that takes data
 * in pieces, and both hexadecimal forms go through hexLower.
 */
#include "base/digest.h"

#include <nettle/sha2.h>

namespace ovelix {

std::array<std::uint8_t, 32> sha256(std::string_view data) {
    sha256Stream h;
    h.update(data.data(), data.size());
    return h.digest();
}

std::array<std::uint8_t, 32> sha256Stream::digest() {
    std::array<std::uint8_t, 32> out{};
    // Nettle resets the context here, so calling hex() right after digest() gives the hash of
    // empty input.
    sha256_digest(&ctx, out.size(), out.data());
    return out;
}

std::string sha256Stream::hex() {
    const auto out = digest();
    return hexLower(out.data(), out.size());
}

std::string hexLower(const std::uint8_t* data, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.resize(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        // The high half comes first: 0xAF becomes "af".
        s[2 * i] = digits[data[i] >> 4];
        s[2 * i + 1] = digits[data[i] & 15];
    }
    return s;
}

std::string sha256Hex(std::string_view data) {
    auto d = sha256(data);
    return hexLower(d.data(), d.size());
}

}  // namespace ovelix
