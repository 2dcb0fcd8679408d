// The distinct entries of a text list, per kind, in first-seen order. An open
// addressing table of (hash, kind, index) keeps a lookup to one probe run over
// a flat array; the strings live only in the per-kind lists. The entries come
// from outside (uploads, downloads), so the hash is keyed per process: nobody
// can choose names that pile up in one probe run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/keyed_hash.h"

namespace ovelix::config {

template <std::size_t Kinds>
struct distinctEntries {
    std::array<std::vector<std::string>, Kinds> values;
    std::size_t count = 0;
    std::size_t longestProbe = 0;  // the longest run of occupied slots a lookup walked

    struct slot {
        std::uint32_t hash = 0;
        std::uint32_t entry = 0;  // kind << 24 | (index + 1); 0 = empty
    };
    std::vector<slot> slots = std::vector<slot>(1024);

    static std::uint64_t hashOf(std::size_t kind, std::string_view v) {
        return keyedHash(v) ^ (kind * 0x9E3779B97F4A7C15ull);
    }

    void place(std::uint32_t entry, std::uint64_t h) {
        const std::size_t m = slots.size() - 1;
        std::size_t i = h & m;
        while (slots[i].entry) i = (i + 1) & m;
        slots[i] = {static_cast<std::uint32_t>(h >> 32), entry};
    }

    void grow() {
        std::vector<slot> old(slots.size() * 2);
        old.swap(slots);
        for (const slot& s : old) {
            if (!s.entry) continue;
            std::size_t kind = s.entry >> 24;
            place(s.entry, hashOf(kind, values[kind][(s.entry & 0xFFFFFF) - 1]));
        }
    }

    // Adds the value unless its kind already holds it.
    void insert(std::size_t kind, std::string value) {
        const std::uint64_t h = hashOf(kind, value);
        const std::size_t m = slots.size() - 1;
        const auto tag = static_cast<std::uint32_t>(h >> 32);
        std::size_t probe = 0;
        for (std::size_t i = h & m; slots[i].entry; i = (i + 1) & m) {
            const slot& s = slots[i];
            if (s.hash == tag && (s.entry >> 24) == kind && values[kind][(s.entry & 0xFFFFFF) - 1] == value) return;
            if (++probe > longestProbe) longestProbe = probe;
        }
        if ((count + 1) * 2 > slots.size()) grow();
        values[kind].push_back(std::move(value));
        ++count;
        place(static_cast<std::uint32_t>(kind << 24 | values[kind].size()), h);
    }
};

}  // namespace ovelix::config
