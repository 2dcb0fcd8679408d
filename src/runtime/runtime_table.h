// Whether the controller runs, as every other process asks it: table inet
// ovelix exists exactly while a controller runs (its start loads the table
// last, its orderly stop deletes it first).
//
// Module runtime (floor 4): includes base, system, config and render.
#pragma once

#include "base/error.h"

namespace ovelix::runtime {

enum class tableState { present, absent };

// `nft list tables inet`: present when it lists table inet ovelix, absent
// when it lists the family without it. A failing nft (no kernel support,
// no permission, a time-out) is the error: it says nothing either way, and
// only an absent table lets a caller act as if no controller ran.
Result<tableState> runtimeTableState();

// Whether a controller runs, for a status reply: the table is present; an
// nft that fails says no.
bool runtimeActive();

}  // namespace ovelix::runtime
