// The live access rules: one running rule per effective access rule of the
// applied configuration (its policy routes and, for the transparent modes,
// its own proxy-core worker on the rule's slot ports), started with the
// controller and changed in place when a new configuration arrives. Rules
// whose exit did not change keep running with their connections; changed
// rules move to fresh slots, and the replaced ones drain or are cut.
//
// Floor: controller, above runtime (registry, policy routing, hot lists, LAN
// sets, wireless ingress, conntrack), guard (writeConfig) and ppp (nested
// bindings), below upgrade and the command line.
//
// Lock order: the liveForwards mutex (its apply calls update), then `mu`
// here, then the process registry's (a leaf, inside worker start and stop).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "ppp/nested_access.h"
#include "runtime/policy.h"
#include "runtime/process_registry.h"
#include "runtime/wireless_ingress.h"

namespace ovelix::controller {

// The identity of a running rule: two rules with equal keys are the same
// rule as far as keeping it across an update goes.
struct accessKey {
    std::string Source;
    config::rule exit;         // only the fields that define the exit
    bool transparent = false;  // has a tproxy slot and a proxy-core worker
    int listMask = 0;          // transparent rules only: 3 without lists; 1 direct, 2 block, 4 bindings
    std::string listRules;     // transparent rules with bindings: their compact JSON array
    friend bool operator==(const accessKey&, const accessKey&) = default;
};

accessKey accessRuntimeKey(const config::rule& r);

// One running access rule. Held by pointer in the lists of liveAccess, since
// its clean-up operations run once.
struct runningAccessRule {
    accessKey key;
    config::rule pre;  // the exit of its pre node (Node = the node's ID), or an empty rule
    int slot = 0;
    std::vector<runtime::policy> routes;
    std::vector<std::function<void()>> cleanup;  // run last-first by close
    std::chrono::system_clock::time_point retiredAt{};
    bool stopped = false;
    bool hotLists = false;
    std::string core;
    // The worker's exit event (not part of the saved form: a rule rebuilt by
    // the upgrade hand-over takes it back with adoptAccessWorker). A
    // transparent rule without one, or whose event fired, is started afresh
    // by the next update.
    runtime::doneEvent done;

    // Drops the default routes, stops the worker, removes the policies;
    // idempotent.
    void close();
};
using accessRulePtr = std::shared_ptr<runningAccessRule>;

// A rule rebuilt from a handed-over state takes its worker back from the
// process registry (after restoreProcesses): the worker's stop joins the
// clean-up after the route removals, so closing stops the worker first, and
// its exit event becomes the rule's, so the next update can tell whether the
// worker still runs. A rule whose worker key is not registered gets neither.
void adoptAccessWorker(runningAccessRule& r);

// The resolved target of the core link, or the link itself.
std::string resolvedCore();

// Starts one effective rule in a slot; index is its position among the
// configuration's access rules. A failure leaves nothing of it installed.
// `netifd`, when given, is netifd's interfaces as one dump read them for all
// the rules of a start (runtime::netifdDevices); else each PPP network's
// status is asked for.
Result<accessRulePtr> startAccessRule(int index, int slot, const config::config& c, const config::rule& r,
                                      const std::map<std::string, std::string>* netifd = nullptr);
// Starts the proxy-core worker of a transparent rule.
Result<runtime::listenerWorker> startAccessProxy(int index, int slot, const config::config& c);

// The nftables text that re-points the dispatch chains at the current slots:
// chains of `removed` rules are flushed and deleted, and the chains of active
// slots outside `kept` are emptied before they are filled, so a slot taken
// again never keeps an earlier rule's verdicts.
std::string accessDispatch(const std::vector<accessRulePtr>& active, const std::vector<accessRulePtr>& draining,
                           const std::vector<accessRulePtr>& removed, const config::config& c,
                           const std::set<int>& kept);

// How many rules start (or stop) side by side at most.
std::size_t workerStartsAtOnce();
// Closes the rules side by side, at most workerStartsAtOnce() at a time.
void closeSideBySide(const std::vector<accessRulePtr>& rules);

inline constexpr std::chrono::milliseconds accessUpdateBudget{20000};
// How long a retired rule drains at least before the upkeep may drop it.
inline constexpr std::chrono::milliseconds drainAtLeast{12000};

struct liveAccess {
    std::mutex mu;
    config::config config;
    std::vector<accessRulePtr> rules;    // one per effective rule, in order
    std::vector<accessRulePtr> retired;  // draining
    ppp::nestedTable nested;
    std::vector<std::shared_ptr<ppp::runningNestedAccess>> endingNested;
    std::string sets;         // LAN set text last loaded
    // The wireless ingress text last loaded, with the index of each device
    // its chains bind as read just before that load.
    runtime::wirelessApplied wirelessNFT;
    // Time for starting rules in one update (tests shorten it).
    std::chrono::milliseconds budget = accessUpdateBudget;
    // Least draining time of a retired rule (tests shorten it).
    std::chrono::milliseconds drainAge = drainAtLeast;

    // The controller's start-up: every effective rule in the slot equal to
    // its index. Loads no nftables text.
    Status start(const config::config& c);
    // Applies a new configuration live; on failure nothing of this state,
    // the hot list files or the configuration file has changed. `beforeWrite`
    // runs just before the configuration file is written; its error fails
    // the update there (the caller that asked for it is gone).
    Status update(const std::string& forwardText, const config::config& next,
                  const std::function<Status()>& beforeWrite = {});
    // One upkeep pass, holding `mu` throughout: wireless ingress, LAN sets,
    // routes of the running rules to their PPP devices, nested bindings, and
    // dropping retired rules that have drained. Failures are logged and tried
    // again next pass. `pass` (each PPP network's current device, the
    // kernel's default routes) serves this one pass, so each is read once.
    void refresh(runtime::routePass& pass);
};

}  // namespace ovelix::controller
