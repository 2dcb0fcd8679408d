// The dial chain of the runtime table: the rules that let the PPP servers'
// control and data packets leave by the main routes.
//
// Module store (floor 8): may include every module but cli.
#pragma once

#include "base/error.h"
#include "config/records.h"

namespace ovelix::store {

// Nothing when both configurations give the same dial rules; otherwise one
// `nft -f -` that flushes chain inet ovelix dial and adds next's rules, so
// the chain is emptied and refilled in one transaction. True when the chain
// was rewritten; nft's error is the failure.
Result<bool> updatePPPDialRules(const config::config& previous, const config::config& next);

}  // namespace ovelix::store
