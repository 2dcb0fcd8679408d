// The live forward listeners: one private proxy-core worker per enabled
// forward, listening on a backend port of its slot (43500 + slot) on
// loopback's family, and one nftables redirect per running listener from the
// forward's public address and port to that backend port. The running set
// follows the configuration: unchanged listeners are kept with their
// connections, changed ones are started again in fresh slots while the old
// ones drain, and listeners whose exit changed or whose forward went away
// are cut at once. A worker that exits is started again by the maintenance
// task.
//
// Floor: controller, above runtime (registry, policy routing, conntrack) and
// render (proxy-core configuration), beside the live access rules, whose
// update runs inside apply; below upgrade and the command line.
//
// Lock order: `mu` here, then the liveAccess mutex (the update step of
// apply), then the process registry's (a leaf).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "runtime/policy.h"
#include "runtime/process_registry.h"

namespace ovelix::controller {

// One listener of a forward. Held by pointer in the lists of liveForwards:
// a kept listener is the same object across updates, and its clean-up
// operations run once.
struct forwardListener {
    std::string id;       // the forward's id
    std::string address;  // backend dial address, also the worker's registry key
    // The forward as configured (`public` is a keyword; the saved form calls it "Public").
    config::forward Public;
    int slot = 0;           // 0-511 in the forward slot space
    std::string data;       // the worker's proxy-core configuration
    std::string signature;  // the same without any destination lists
    std::vector<runtime::policy> routes;
    std::vector<std::function<void()>> cleanup;  // run last-first by close
    // The running worker's exit event; none while the listener is not running.
    runtime::doneEvent done;
    std::chrono::system_clock::time_point retryAt{};  // no restart before; zero: at once
    std::chrono::system_clock::time_point retiredAt{};
    bool stopped = false;  // retired and cut
    bool hotLists = false;
    std::string core;

    // Tests the public address, installs the routes and starts the worker.
    // A failure closes the listener and returns the error.
    Status start();
    // Stops the worker, removes the policies and drops the default routes;
    // closing a closed listener does nothing more.
    void close();
    // Started and its worker has not exited. A listener that was never
    // started, or whose worker exited, is not running: it gets no redirect
    // and is what the maintenance task restarts.
    bool running() const;
};
using forwardListenerPtr = std::shared_ptr<forwardListener>;

// Builds (does not start) the listener of a forward in a slot. A rendering
// error is returned and nothing is built.
Result<forwardListenerPtr> newForwardListener(int slot, const config::config& c, const config::forward& f);

// The node, the pre-node or the bypass flag of a forward differ once both
// are normalised (a bypass forward or one without node is a plain bypass).
bool forwardExitChanged(const config::forward& before, const config::forward& after);

// The text that refills chain forward_redirect: one redirect per running
// listener, in list order.
std::string forwardDispatch(const std::vector<forwardListenerPtr>& listeners);
// The text that refills set forward_backends with the backend ports of all
// listeners of all lists, each once, in order of first appearance.
std::string forwardBackendsText(const std::vector<std::vector<forwardListenerPtr>>& lists);
// Loads forwardBackendsText with nft -f -.
Status protectForwardBackends(const std::vector<std::vector<forwardListenerPtr>>& lists);

inline constexpr std::chrono::milliseconds forwardMaintenancePeriod{2000};
inline constexpr std::chrono::milliseconds forwardRetryDelay{5000};
inline constexpr std::chrono::milliseconds forwardDrainAge{12000};

struct liveForwards {
    std::mutex mu;
    std::vector<forwardListenerPtr> listeners;  // current, in configuration order
    std::vector<forwardListenerPtr> retired;    // replaced or removed, still draining
    // Timings (tests shorten them): the maintenance tick, the wait before a
    // failed restart is tried again, and the least age of a retired listener
    // before it may be dropped.
    std::chrono::milliseconds period = forwardMaintenancePeriod;
    std::chrono::milliseconds retryDelay = forwardRetryDelay;
    std::chrono::milliseconds drainAge = forwardDrainAge;

    // The step that writes the configuration and loads the forward dispatch
    // in its one nftables batch: update of liveAccess.
    using updateStep = std::function<Status(const std::string& forwardText, const config::config& next)>;

    // plan and changedRules read the lists without locking: apply calls them
    // under `mu`; the controller's start calls plan before any task runs.
    //
    // Which listener serves which enabled forward: kept ones, or new ones
    // (built, not started) in free slots.
    Result<std::vector<forwardListenerPtr>> plan(const config::config& c);
    // Ids whose connections are cut at once by an apply of the configuration.
    std::set<std::string> changedRules(const config::config& c) const;

    // Applies a configuration live together with the access rules (the
    // update step); on failure the listeners and rules in force stay.
    Status apply(const updateStep& update, const config::config& c);
    // Closes listeners whose worker exited, refreshes routes, and drops
    // retired listeners that are old enough and carry no connection.
    void refresh();
    // Starts the first not running listener that is due; false when none is.
    bool retryNext(std::chrono::system_clock::time_point now);
    // The maintenance task: refresh and restarts every period until stopped.
    void maintain(std::stop_token stop);
    // Closes every current, then every retired listener.
    void close();
};

}  // namespace ovelix::controller
