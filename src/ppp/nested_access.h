// Nested access: inner PPP tunnels dialled through an outer PPP exit. The
// inner's own dial traffic to its server carries a nested mark that policy
// routing sends into the outer's device. An L2TP inner is dialled by netifd
// (its nested dial table re-marks its UDP); a PPTP inner is run by a nested
// PPTP worker, a child of the controller ("/proc/self/exe nested-pptp").
// The live access rules own the table of running bindings (by inner network
// name), stage it on every applied configuration, refresh it on every upkeep
// pass and close what leaves it, one operation at a time under their lock.
//
// Floor: ppp, above runtime (policy routing, process registry) and config.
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

    // Takes the binding down; false while an L2TP inner is still stopping
    // (the caller keeps it, block-only, and closes it again later).
    bool close();
    // Stops the nested PPTP worker, if one runs, and waits for its exit.
    void stopNestedPPTP();
    // One upkeep pass with the configuration in force: follows the outer
    // exit and dials an inner that is due. Errors are logged.
    void refresh(const config::config& c);
    // The PPTP part of a pass: the outer's device and its fingerprint.
    void refreshPPTP(const std::string& device, const std::string& fingerprint);
    // Moves a PPTP binding to another outer exit; the next refresh redials.
    void switchPPTPOuter(const config::nestedAccess& next);
    // Takes over the records of a binding carried into a configuration now
    // in force: a PPTP binding whose outer changed is switched; a PPTP inner
    // whose user name, password, encryption or IPv6 flag changed has its
    // worker stopped, so that the next refresh dials with the new ones. Either
    // way the binding then holds the new inner and outer records.
    void takeOver(const config::nestedAccess& next);
};

using nestedTable = std::map<std::string, std::shared_ptr<runningNestedAccess>>;

// The next table of running bindings for a configuration: bindings whose dial
// path is unchanged are carried over (as they run: the caller has them take
// over the new records with `takeOver` once the configuration is in force),
// new ones started. Bindings of `current` that are not carried over are the
// caller's to close. On an error nothing this call started is left.
Result<nestedTable> stageNestedAccess(const nestedTable& current, const config::config& c);

// Installs the routing of one binding (and an L2TP inner's nested dial
// table); starts no worker.
Result<std::shared_ptr<runningNestedAccess>> startNestedAccess(const config::nestedAccess& binding);

// The network name of another L2TP tunnel, up or pending, on the same server
// account as the inner (same Peer and Username); empty when none.
std::string accountInUse(const config::config& c, const config::rule& inner);

// The nested dial table of an L2TP inner and the text that loads it.
std::string nestedL2TPTableName(std::int64_t localPort);
std::string nestedL2TPDialTable(const std::string& peer, std::int64_t localPort, std::uint32_t mark);

// The waits and the worker program of the nested bindings. The defaults are
// the router's; tests change them.
struct nestedTimings {
    std::chrono::milliseconds retry{15000};      // between dial attempts of one inner
    std::chrono::milliseconds closePoll{100};    // between the tries of an L2TP close
    int closeTries = 10;
    std::string worker = "/proc/self/exe";      // run with the single argument "nested-pptp"
};
nestedTimings currentNestedTimings();
void setNestedTimings(const nestedTimings& t);

}  // namespace ovelix::ppp
