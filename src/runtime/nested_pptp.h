// State of a nested PPTP tunnel as other parts of the controller see it.
// Only the reader lives here; the nested PPTP client (ppp, above runtime)
// writes the state file at nestedPPTPStatusPath.
#pragma once
#include <string>

namespace ovelix::runtime {

inline constexpr const char* nestedPPTPStatusPrefix = "/var/run/ovelix-nested-pptp-";

std::string nestedPPTPStatusPath(const std::string& network);

struct nestedPPTPStatus {
    std::string device;
    std::string address;  // IPv4 address text
    bool pending = false;
};

// Device and address while the worker's pppd runs and its interface is up with
// an IPv4 address; pending while pppd runs without one.
nestedPPTPStatus nestedPPTPState(const std::string& network);

}  // namespace ovelix::runtime
