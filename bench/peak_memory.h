// Peak heap use of a piece of work, for benchmarks that report memory next to
// time: the program's operator new and delete count the bytes they hand out.
// Include from exactly one source file of a benchmark program.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace ovelix::bench {

inline std::atomic<std::size_t> liveBytes{0};
inline std::atomic<std::size_t> peakBytes{0};

inline void noteAllocation(std::size_t n) {
    std::size_t now = liveBytes.fetch_add(n, std::memory_order_relaxed) + n;
    std::size_t peak = peakBytes.load(std::memory_order_relaxed);
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

// The highest number of heap bytes in use at once while `work` ran, above
// what was in use when it began.
template <class F>
std::size_t peakHeapOf(F&& work) {
    const std::size_t base = liveBytes.load();
    peakBytes.store(base);
    work();
    return peakBytes.load() - base;
}

}  // namespace ovelix::bench

// Each block carries its size in front, so that delete can count it back.
// The compiler cannot see that these replace the library's pair: it takes the
// pair as mismatched, and at -O3, once delete is inlined into a destructor,
// it takes the size word in front of the block for an access before the
// object being freed (a false -Warray-bounds).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Warray-bounds"
void* operator new(std::size_t n) {
    auto* p = static_cast<std::size_t*>(std::malloc(n + alignof(std::max_align_t)));
    if (!p) throw std::bad_alloc();
    *p = n;
    ovelix::bench::noteAllocation(n);
    return reinterpret_cast<char*>(p) + alignof(std::max_align_t);
}
void operator delete(void* p) noexcept {
    if (!p) return;
    auto* base = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - alignof(std::max_align_t));
    ovelix::bench::liveBytes.fetch_sub(*base, std::memory_order_relaxed);
    std::free(base);
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop
