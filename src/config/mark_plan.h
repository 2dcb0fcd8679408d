// The fixed numbering of packet marks, conntrack marks, ports, routing tables
// and rule preferences that every process uses identically. Access rules and
// forward listeners each have their own space of 512 slots.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/digest.h"

namespace ovelix::config {

inline constexpr int slotCount = 512;

// tproxy mark of an access slot; class test: mark & 0xfffffe00 == 0x53420000.
constexpr std::uint32_t mark(int slot) { return 0x53420000u + std::uint32_t(slot); }
inline constexpr std::uint32_t markClassMask = 0xfffffe00u;
inline constexpr std::uint32_t markClass = 0x53420000u;
constexpr int markPreference(int slot) { return 10100 + slot; }
constexpr int markTable(int slot) { return 46000 + slot; }

// Mark of an access slot whose exit is a PPP device; class test:
// mark & 0xfffe00ff == 0x536000ff.
constexpr std::uint32_t pppAccessMark(int slot) { return 0x536000ffu + std::uint32_t(slot) * 256u; }
inline constexpr std::uint32_t pppAccessClassMask = 0xfffe00ffu;
inline constexpr std::uint32_t pppAccessClass = 0x536000ffu;
constexpr int pppAccessPreference(int slot) { return 11500 + slot; }
constexpr int pppAccessTable(int slot) { return 47000 + slot; }

// Routing mark the proxy core of a forward slot puts on its traffic.
constexpr std::uint32_t forwardMark(int slot) { return 0x535000ffu + std::uint32_t(slot) * 256u; }
constexpr int forwardPreference(int slot) { return 12500 + slot; }
constexpr int forwardTable(int slot) { return 48000 + slot; }

// Nested tunnels: an L2TP inner by its plain local port, a PPTP inner by the
// slot its policy installed in.
constexpr std::uint32_t nestedL2TPMark(int n) { return 0x538000ffu + std::uint32_t(n) * 256u; }
constexpr int nestedL2TPPreference(int n) { return 14000 + n; }
constexpr int nestedL2TPTable(int n) { return 49000 + n; }
constexpr std::uint32_t nestedPPTPMark(int n) { return 0x538800ffu + std::uint32_t(n) * 256u; }
constexpr int nestedPPTPPreference(int n) { return 14600 + n; }
constexpr int nestedPPTPTable(int n) { return 50000 + n; }
// Packets with a nested PPTP mark are left alone by the dial chain:
// mark & 0xfffe0000 == 0x53880000.
inline constexpr std::uint32_t nestedPPTPClassMask = 0xfffe0000u;
inline constexpr std::uint32_t nestedPPTPClass = 0x53880000u;
// The nested slot of an L2TP inner: its local port counted from the first
// plain L2TP port; -1 for a port outside the plain range (IPsec or none).
constexpr int nestedL2TPSlot(std::int64_t localPort) {
    return localPort >= 31701 && localPort <= 32212 ? int(localPort - 31701) : -1;
}
// Candidate i (0, 1, ...) for the nested slot of a PPTP inner: tried in
// order until one whose policy installs.
constexpr int nestedPPTPSlot(std::string_view network, int i) {
    return int(((fnv1a32(network) & 511u) + std::uint32_t(i)) % 512u);
}

// Probes.
inline constexpr std::uint32_t probeMark = 0x537000ffu;
inline constexpr int probePreference = 11199;
inline constexpr int probeTable = 45998;
inline constexpr int pppProbePreference = 11200;
inline constexpr int pppProbeTable = 45999;

// Traffic left to the main routing table.
inline constexpr std::uint32_t directMark = 0x7e000000u;
// The proxy core's default mark, and the mark of traffic towards PPP servers.
inline constexpr std::uint32_t coreMark = 0xffu;

// Conntrack slot marks, set as (ct mark & 0x00000fff) | slot mark; a slot is
// compared under 0xfffff000, the flow class under 0xffe00000.
constexpr std::uint32_t accessFlowMark(int slot) { return 0xa5000000u + (std::uint32_t(slot) << 12); }
constexpr std::uint32_t forwardFlowMark(int slot) { return 0xa5800000u + (std::uint32_t(slot) << 12); }
inline constexpr std::uint32_t flowSlotMask = 0xfffff000u;
// Bits of the connection mark that setting a slot mark leaves untouched.
inline constexpr std::uint32_t flowKeepMask = 0x00000fffu;
inline constexpr std::uint32_t flowClassMask = 0xffe00000u;
inline constexpr std::uint32_t accessFlowClass = 0xa5000000u;
inline constexpr std::uint32_t forwardFlowClass = 0xa5800000u;
// The nftables statement that gives a flow its slot mark and keeps the low
// twelve bits of the connection mark.
inline std::string trackFlow(std::uint32_t slotMark) {
    return fmt::format("ct mark set (ct mark & 0x{:08x}) | 0x{:08x}", flowKeepMask, slotMark);
}

// Conntrack label bits set by the leak-protection guard.
inline constexpr int classifiedLabel = 126;
inline constexpr int protectedLabel = 127;

// Ports of a slot.
constexpr int port(int slot) { return 41000 + slot; }
constexpr int dnsPort(int slot) { return 42000 + 2 * slot; }      // IPv4
constexpr int dnsPort6(int slot) { return 42001 + 2 * slot; }     // IPv6
constexpr int forwardBackendPort(int slot) { return 43500 + slot; }

// Local tunnel ports.
inline constexpr int l2tpPortFirst = 31701;
inline constexpr int l2tpPortLast = 32212;
inline constexpr int ipsecPortFirst = 32213;
inline constexpr int ipsecPortLast = 32724;
constexpr std::uint32_t ipsecReqID(int localPort) { return 0x53000000u | std::uint32_t(localPort); }

// Wireless source marks: 0x72000000 | (hash & 0xfff) << 12 (see wirelessMark).
// One source is matched under wirelessSourceMask, any wireless source by
// mark & wirelessClassMask == wirelessMarkClass.
inline constexpr std::uint32_t wirelessMarkClass = 0x72000000u;
inline constexpr std::uint32_t wirelessClassMask = 0xff000000u;
inline constexpr std::uint32_t wirelessSourceMask = 0xfffff000u;

// Policy tables of PPP exits hold a blackhole default at this metric and,
// while the device is up, a default through it at pppDeviceMetric.
inline constexpr int blackholeMetric = 32760;
inline constexpr int pppDeviceMetric = 10;

}  // namespace ovelix::config
