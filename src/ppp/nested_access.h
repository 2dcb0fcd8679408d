// Nested access: inner PPP tunnels dialled through an outer PPP exit. The
// live access rules own the table of running bindings (by inner network
// name), stage it on every applied configuration and close what leaves it.
//
// Floor: ppp, above runtime (policy routing, process registry) and config.
// So far the staging starts no binding: every table it returns is empty, and
// the live access rules behave as if no configuration had nested bindings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "config/derived.h"
#include "config/records.h"
#include "runtime/policy.h"
#include "runtime/process_registry.h"

namespace ovelix::ppp {

// One running binding. Tables hold bindings by pointer: "the same binding"
// means the same object, not equal contents.
struct runningNestedAccess {
    config::nestedAccess config;                       // as started, or as switched to
    runtime::policy route;                              // IPv4 policy of the nested mark
    std::function<void()> remove;                       // undoes what the start installed
    std::string outer;                                  // outer fingerprint last seen
    std::chrono::system_clock::time_point retryAt{};    // zero: at once
    runtime::stopFunction stopPPTP;                     // empty while no worker runs
    runtime::doneEvent pptpDone;                        // fires when the worker has exited
    std::uint32_t pptpMark = 0;                         // 0 for an L2TP inner

    // Takes the binding down; false while an inner is still stopping (the
    // caller keeps it and closes it again later).
    bool close();
    // Stops the nested PPTP worker, if one runs, and waits for its exit.
    void stopNestedPPTP();
    // The periodic step of the upkeep pass with the configuration in force:
    // follows the outer exit and redials an inner that is due.
    void refresh(const config::config& c);
    // Moves a PPTP binding to another outer exit; the next refresh redials.
    void switchPPTPOuter(const config::nestedAccess& next);
};

using nestedTable = std::map<std::string, std::shared_ptr<runningNestedAccess>>;

// The next table of running bindings for a configuration: bindings whose dial
// path is unchanged are carried over, new ones started. Bindings of `current`
// that are not carried over are the caller's to close.
Result<nestedTable> stageNestedAccess(const nestedTable& current, const config::config& c);

}  // namespace ovelix::ppp
