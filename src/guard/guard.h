// The leak-protection guard: the tables bridge ovelix_guard and inet
// ovelix_guard, which stay in the kernel whether the controller runs or not,
// so that a LAN flow of a configured access source cannot leave by a route
// its rule forbids. Every installed script is kept as a checksummed snapshot
// (/etc/ovelix-guard.json and one older copy) from which the guard commands
// recover when no configuration can be used.
//
// Floor: src/guard sits above src/runtime (whose LAN sets and wireless device
// lookup it uses), src/render, src/config, src/system and src/base, and below
// src/ppp and src/controller. It includes nothing from the floors above it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/records.h"

namespace ovelix::guard {

inline constexpr std::string_view guardTable = "ovelix_guard";
inline constexpr const char* guardSnapshotPath = "/etc/ovelix-guard.json";

// Access source ("wifi:ap" + 8 hex digits) -> Linux interface name of its
// access point; iterated in bytewise order of the source.
using wirelessEntries = std::map<std::string, std::string>;

// The whole guard script for a configuration: pure text, one command per
// line. `lanSetText` is the runtime's LAN set script (table "ovelix"), which
// the guard loads into its own table.
std::string guardRules(const wirelessEntries& wireless, std::string_view lanSetText, const config::config& c);

// Resolves the access points of the configuration's wireless sources (and,
// only when applying, pins generated interface names in UCI), renders the
// guard and, when `apply` is set, installs the PassWall priority, loads the
// script and saves the snapshot. Success with `apply` means the guard of this
// configuration is in the kernel and in the snapshot. Returns the script.
Result<std::string> guardConfig(bool apply, const config::config& c);

// The snapshot document {"version":1,"rules":...,"sha256":...}.
struct guardSnapshot {
    std::int64_t Version = 0;
    std::string Rules;
    std::string SHA256;
};

// Reads and checks a snapshot; a bad one gives "invalid protection snapshot: <path>".
// Loads a guard script in one batch (`nft -f -`).
Status loadScript(const std::string& rules);

Result<guardSnapshot> readGuardSnapshot(const std::string& path);
// Encodes and replaces the file durably.
Status writeGuardSnapshot(const std::string& path, std::int64_t version, const std::string& rules,
                          const std::string& sha256);
// The lines that decide which flows are classified (bridge ingress, classify
// and the source chains), each with its line feed.
std::string guardClassification(std::string_view script);
// Saves `script` as the current snapshot of `path`, keeping in path.previous
// an older script that classifies differently (or the last current one).
Status saveGuardSnapshot(const std::string& path, const std::string& script);
// Applies the first usable snapshot of path, path.previous; true when one was
// applied. Says on standard error what it did.
bool restoreGuardSnapshot(const std::string& path, const std::function<Status(const std::string&)>& apply);
// Loads the last usable snapshot of /etc/ovelix-guard.json with `nft -f -`;
// the tables already in the kernel stay when none is usable.
void recoverGuard();

// The commands "guard", "guard-firewall" (install the guard of the
// configuration at `path`, else recover from the snapshots), "guard-render"
// (print it) and "guard-fallback" (recover only), each under the
// configuration lock. An error means exit status 1; the installing words
// end with status 0 once they fell back to a snapshot, and "guard-firewall"
// does nothing at all while another process holds the lock.
Status guardCommand(std::string_view word, const std::string& path);

}  // namespace ovelix::guard
