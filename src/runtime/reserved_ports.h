// The slot ports kept out of the kernel's ephemeral use. Every access rule's
// worker binds fixed ports of its slot (the transparent port, the DNS pair)
// and every forward listener its backend port; they lie inside the default
// ephemeral range (32768-60999), so without this an outgoing connection of
// the router (a worker's connection to its node, a DNS query) may be given
// one of them, and the next worker that needs it fails to bind.
//
// Floor: runtime.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ovelix::runtime {

inline constexpr const char* reservedPortsPath = "/proc/sys/net/ipv4/ip_local_reserved_ports";

struct portRange {
    int first = 0;
    int last = 0;
    friend bool operator==(const portRange&, const portRange&) = default;
};

// The slot, DNS and forward backend ranges of the mark plan.
std::vector<portRange> slotPortRanges();

// The kernel's list ("8080,41000-41511", empty for none) merged with
// `wanted`, in the kernel's own form; nothing when it holds them already. A
// text that is not such a list is an error (it is never overwritten).
Result<std::optional<std::string>> mergeReservedPorts(std::string_view current, const std::vector<portRange>& wanted);

// Adds the slot ranges to net.ipv4.ip_local_reserved_ports of this network
// namespace, keeping every range that is there (another program's too);
// writes nothing when they are all there already.
Status reserveSlotPorts(const std::string& path = reservedPortsPath);

}  // namespace ovelix::runtime
