// State of a nested PPTP tunnel as other parts of the controller see it.
// Only the reader lives here; the nested PPTP client (ppp, above runtime)
// writes the state file at nestedPPTPStatusPath.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ovelix::runtime {

inline constexpr const char* nestedPPTPStatusPrefix = "/var/run/ovelix-nested-pptp-";

std::string nestedPPTPStatusPath(const std::string& network);

// The PID file names pppd by PID and start time (field 22 of /proc/PID/stat),
// "PID STARTED\n", so that a PID reused after a killed worker is not taken
// for its pppd. A file of an earlier version holds the PID alone.
struct nestedPPTPProcess {
    pid_t pid = 0;
    std::string started;  // empty: a PID-only file
};
std::string nestedPPTPPidText(pid_t pid, std::uint64_t started);
// The process the file at `path` names; none for a missing, unreadable or
// malformed file or a PID of 1 or less.
std::optional<nestedPPTPProcess> readNestedPPTPPid(const std::string& path);
// Whether the recorded process is still the network's nested pppd: its start
// time matches, or, for a PID-only file, it runs pppd with "ifname"
// "pptp-<network>".
bool nestedPPTPAlive(const nestedPPTPProcess& p, const std::string& network);

struct nestedPPTPStatus {
    std::string device;
    std::string address;  // IPv4 address text
    bool pending = false;
};

// Device and address while the worker's pppd runs and its interface is up with
// an IPv4 address; pending while pppd runs without one.
nestedPPTPStatus nestedPPTPState(const std::string& network);

}  // namespace ovelix::runtime
