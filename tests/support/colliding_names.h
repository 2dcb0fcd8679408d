// Names that all have one value under the standard library's string hash:
// the input a hash-flooding attack on an unkeyed table would send.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace ovelix::test {

// libstdc++ hashes strings with 64-bit MurmurHash2 (std::_Hash_bytes, seed
// 0xc70f6907). Its per-block step is invertible, so for any first block a
// second block can be solved for that brings the state to one fixed value:
// every name of 16 bytes made that way has the same hash.
namespace murmur {
constexpr std::uint64_t mul = 0xc6a4a7935bd1e995ull;
constexpr std::uint64_t shiftMix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse
constexpr std::uint64_t inverseOf(std::uint64_t a) {
    std::uint64_t x = a;  // Newton's iteration for the inverse of an odd number modulo 2^64
    for (int i = 0; i < 6; ++i) x *= 2 - a * x;
    return x;
}
constexpr std::uint64_t mulInverse = inverseOf(mul);

inline std::uint64_t load(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// A byte that can stand inside a list line: no control character or blank,
// no lead byte of a multi-byte white-space character.
inline bool lineByte(unsigned char c) { return c > 0x20 && c != 0x7f && c != 0xc2 && c != 0xe1 && c != 0xe2 && c != 0xe3; }

}  // namespace murmur

inline std::vector<std::string> collidingNames(std::size_t count) {
    using namespace murmur;
    const std::uint64_t target = 0x0123456789abcdefull;
    const std::uint64_t start = 0xc70f6907ull ^ (16 * mul);
    std::vector<std::string> names;
    for (std::uint64_t i = 0; names.size() < count; ++i) {
        char name[17];
        std::snprintf(name, sizeof name, "c%07llx", static_cast<unsigned long long>(i));
        std::uint64_t h = (start ^ (shiftMix(load(name) * mul) * mul)) * mul;
        // (h ^ d) * mul == target, d = shiftMix(k * mul) * mul
        std::uint64_t d = (target * mulInverse) ^ h;
        std::uint64_t k = shiftMix(d * mulInverse) * mulInverse;
        std::memcpy(name + 8, &k, 8);
        bool usable = true;
        for (int j = 8; j < 16; ++j) usable = usable && lineByte(static_cast<unsigned char>(name[j]));
        if (usable) names.emplace_back(name, 16);
    }
    return names;
}

}  // namespace ovelix::test
