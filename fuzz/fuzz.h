// What every fuzz target shares: the entry point libFuzzer calls, and a check
// that stops the program on a broken promise (a sanitizer or the fuzzer then
// reports the input that broke it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define OVELIX_FUZZ_TARGET(input)                                                      \
    static void fuzzOne(std::string_view input);                                       \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
        fuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));           \
        return 0;                                                                      \
    }                                                                                  \
    static void fuzzOne(std::string_view input)

namespace ovelix::fuzz {

inline void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

}  // namespace ovelix::fuzz
