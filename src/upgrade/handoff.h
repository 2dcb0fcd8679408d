// The handoff file: everything the running controller holds only in memory
// (its configuration, running and retired access rules, forward listeners,
// nested tunnel bindings and the registry of worker processes), written by
// the controller just before it replaces its own process image and read back
// by the new image, which rebuilds the live records without touching the
// kernel state or the workers they describe.
//
// The file is one JSON object and a newline, with Go's encoding/json bytes:
// every key always written, empty lists and tables as null, byte strings as
// standard Base64, times as RFC 3339 with nanoseconds. Its form is fixed
// between versions: an old controller hands over to a new one and back.
//
// Module upgrade (floor 8): includes controller and the modules below it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "config/records.h"
#include "controller/live_access.h"
#include "controller/live_forwards.h"
#include "ppp/nested_access.h"
#include "runtime/policy.h"
#include "runtime/process_registry.h"
#include "system/lock_file.h"

namespace ovelix::upgrade {

using timePoint = std::chrono::system_clock::time_point;

// At most this much of a handoff file is read.
inline constexpr std::size_t handoffLimit = 33554432;

struct savedPolicy {
    std::string Family;
    std::string Mark;
    std::string Table;
    std::string Pref;
    std::string Prefix;
    std::string Network;
    std::string Device;
    bool BlockOnly = false;
    friend bool operator==(const savedPolicy&, const savedPolicy&) = default;
};

struct savedAccess {
    config::rule Exit;
    config::rule Pre;
    std::string Source;
    bool Transparent = false;
    std::uint8_t ListMask = 0;
    std::string ListRules;
    int Slot = 0;
    std::vector<savedPolicy> Routes;
    timePoint RetiredAt{};
    bool Stopped = false;
    bool HotLists = false;
    std::string Core;
};

struct savedForward {
    std::string ID;
    std::string Address;
    config::forward Public;
    int Slot = 0;
    std::string Data;  // bytes
    std::vector<savedPolicy> Routes;
    timePoint RetryAt{};
    timePoint RetiredAt{};
    bool Stopped = false;
    std::string Signature;  // bytes
    bool HotLists = false;
    std::string Core;
};

struct savedNested {
    config::rule Inner;
    config::rule Outer;
    savedPolicy Route;
    std::string Fingerprint;
    timePoint RetryAt{};
    std::uint32_t Mark = 0;
};

struct runtimeHandoff {
    int Protocol = 0;
    int PID = 0;
    int LockFD = 0;
    config::config Config;
    std::string Sets;
    std::string WirelessNFT;
    std::vector<savedAccess> Access;
    std::vector<savedAccess> RetiredAccess;
    std::vector<savedForward> Forwards;
    std::vector<savedForward> RetiredForwards;
    std::map<std::string, savedNested> Nested;
    std::vector<savedNested> EndingNested;
    std::map<std::string, runtime::runtimeProcess> Processes;
    int PreviousFD = 0;
};

const json::recordTable<savedPolicy>& jsonTable(const savedPolicy*);
const json::recordTable<savedAccess>& jsonTable(const savedAccess*);
const json::recordTable<savedForward>& jsonTable(const savedForward*);
const json::recordTable<savedNested>& jsonTable(const savedNested*);
const json::recordTable<runtimeHandoff>& jsonTable(const runtimeHandoff*);

// The document as the file holds it: the JSON object and a newline.
std::string encodeHandoff(const runtimeHandoff& h);

// The worker key of an access rule's proxy-core worker: "[::1]:" and its port.
std::string accessWorkerKey(int slot);
// The worker key of a nested PPTP worker: "pptp:" and the inner's network.
std::string nestedWorkerKey(const config::rule& inner);

savedPolicy savePolicy(const runtime::policy& p);
runtime::policy restorePolicy(const savedPolicy& p);

// A snapshot of the live state. The caller holds the liveForwards mutex and
// then the liveAccess mutex; the registry's is taken inside for the copy.
// PreviousFD is left 0 for the caller to fill in.
runtimeHandoff captureRuntime(const controller::liveAccess& access, const controller::liveForwards& forwards);

// Reads and validates a handoff file: a regular file of mode 0600, not a
// link ("unsafe handoff file"), at most handoffLimit bytes decoded, protocol
// 1, a PID above 1 and a lock descriptor of 3 or more ("unsupported runtime
// handoff"). With workerCheck (the check run of the executable about to take
// over) every registered worker must still be the process the registry
// names, except listener workers and workers only retired rules and
// listeners use, which are dropped from the result instead ("worker %s
// changed during upgrade").
Result<runtimeHandoff> decodeHandoff(const std::string& path, bool workerCheck);

// The live records rebuilt in the new image, before any of its tasks runs.
struct restoredRuntime {
    std::unique_ptr<controller::liveAccess> access;
    std::unique_ptr<controller::liveForwards> forwards;
    // Releases the inherited runtime lock: the last step of the orderly stop.
    system::unlockFn unlockRuntime;
};

// Rebuilds the live records from a handoff written by this same process
// (same PID) before its image was replaced: the process registry, the
// runtime lock, the access rules and forward listeners with the clean-ups
// that remove their routes and stop their workers, and the nested bindings.
// Nothing is started, installed or loaded. Zombie children, registered or
// not, are reaped on the way (no exit event can ever arrive for them).
Result<restoredRuntime> restoreRuntime(const runtimeHandoff& h);

// A nested binding rebuilt with the clean-up it had when it was started.
std::shared_ptr<ppp::runningNestedAccess> restore(const savedNested& saved);

}  // namespace ovelix::upgrade
