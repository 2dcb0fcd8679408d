// A hash for tables keyed by outside strings (list entries, names from
// uploads and downloads): SipHash-1-3 under a key drawn at random once per
// process, so that nobody can prepare a set of strings that collide in it.
#pragma once

#include <cstdint>
#include <string_view>

namespace ovelix {

std::uint64_t keyedHash(std::string_view data);

}  // namespace ovelix
