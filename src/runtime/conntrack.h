// Connection tracking of the slot marks: which slots still carry connections,
// and cutting the connections of one slot.
#pragma once
#include <cstdint>
#include <set>

#include "base/error.h"

namespace ovelix::runtime {

// The slot marks (low 12 bits cleared) of every tracked connection, both families.
Result<std::set<std::uint32_t>> trackedSlots();
// Deletes the tracked connections of one slot mark; problems are logged.
void clearRuleFlows(std::uint32_t mark);

}  // namespace ovelix::runtime
