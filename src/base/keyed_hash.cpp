#include "base/keyed_hash.h"

#include <array>
#include <chrono>
#include <cstring>

#include "base/random.h"

namespace ovelix {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct sipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

std::array<std::uint64_t, 2> drawKey() {
    std::array<std::uint64_t, 2> key{};
    if (!randomBytes(std::span(reinterpret_cast<std::uint8_t*>(key.data()), sizeof key))) {
        // Without the kernel's generator the key is at least not the same in
        // every process.
        key[0] ^= std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
        key[1] ^= reinterpret_cast<std::uintptr_t>(&key) * 0x9E3779B97F4A7C15ull;
    }
    return key;
}

const std::array<std::uint64_t, 2>& processKey() {
    static const std::array<std::uint64_t, 2> key = drawKey();
    return key;
}

}  // namespace

std::uint64_t keyedHash(std::string_view data) {
    const auto& k = processKey();
    sipState s{k[0] ^ 0x736f6d6570736575ull, k[1] ^ 0x646f72616e646f6dull, k[0] ^ 0x6c7967656e657261ull,
               k[1] ^ 0x7465646279746573ull};
    const std::size_t n = data.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m;
        std::memcpy(&m, data.data() + i, 8);
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    std::uint64_t last = std::uint64_t(n) << 56;
    for (std::size_t j = 0; i + j < n; ++j) last |= std::uint64_t(static_cast<unsigned char>(data[i + j])) << (8 * j);
    s.v3 ^= last;
    s.round();
    s.v0 ^= last;
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace ovelix
