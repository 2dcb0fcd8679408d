// L2TP over IPsec: an L2TP exit with a pre-shared key travels inside an
// IKEv1 transport-mode SA that strongSwan negotiates. Here: the tunnel's own
// local UDP port, the session guard table that drops L2TP of that port range
// unless it travels inside its own SA, and the strongSwan connection loaded,
// initiated, checked and removed over VICI.
//
// Used by the dialler in this order for an L2TP/IPsec exit:
// allocateIPsecPort (the port becomes the exit's LocalPort), protocol set-up,
// guardIPsec(true), startIPsec (on failure guardIPsec(false)), the netifd up
// (on failure stopIPsec and guardIPsec(false)). Stopping runs stopIPsec and
// guardIPsec(false) and ignores their results. Callers hold the PPP dial
// lock, which serialises allocation and guard changes.
//
// Nothing is kept in memory between calls: every VICI operation opens its
// own session and closes it on every way out.
//
// Module floor: ppp (floor 6). Includes base, system, config, render,
// runtime and guard only; the controller and everything above call it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "ppp/vici.h"

namespace ovelix::ppp {

// The session guard table (family inet). Created on first use, never deleted.
inline constexpr std::string_view ipsecSessionTable = "ovelix_ipsec_sessions";
// The last port handed out, decimal, no newline, mode 0600.
inline constexpr std::string_view lastIPsecPortFile = "/var/run/ovelix-last-ipsec-port";

// "ovelix-l2tp-" + network name: the IKE connection, its one child and the
// shared key all carry it.
std::string ipsecName(std::string_view network);

// The script that creates the session guard table: ready, inbound and
// outbound sets, and the input/postrouting chains that let L2TP of the IPsec
// port range pass only inside a registered session's SA.
std::string ipsecGuardRules();

// A free port of the IPsec range (32213-32724) that no registered session
// holds and that can be bound; recorded in the last-port file. The search
// starts after the recorded port, or at a port derived from the clock
// (nowNanoseconds since the Unix epoch) when there is none.
Result<int> allocateIPsecPort();
Result<int> allocateIPsecPort(std::int64_t nowNanoseconds);

// Adds (add) or deletes the exit's session (peer, local port, remote port,
// reqid) in the session guard table; add creates the table first when it is
// missing, delete with no table succeeds.
Status guardIPsec(bool add, const config::rule& exit);

// A session to strongSwan's VICI socket.
Result<viciSession> ipsecSession();
// One command; fails when the session fails or the reply's "success" is not "yes".
Status ipsecCommand(viciSession& s, std::string_view command, const viciMessage& message);
// The events of a streamed "list-sas"; any failure gives none.
std::vector<viciMessage> listIPsecSAs(viciSession& s, const viciMessage& filter);
// Whether a child SA of that name is installed in transport mode.
bool installedIPsec(viciSession& s, std::string_view name);
// Unloads the connection and the shared key, terminates the child and an
// IKE SA left without children. Failures are ignored.
void clearIPsec(viciSession& s, std::string_view name);

// installedIPsec of the network's connection; false when strongSwan cannot
// be reached.
bool activeIPsec(std::string_view network);
// Loads the shared key and the connection, initiates it and requires an
// installed transport SA; any failure after the key is loaded clears the
// connection again.
Status startIPsec(const config::rule& exit);
// clearIPsec of the network's connection; nothing when strongSwan cannot be
// reached.
void stopIPsec(std::string_view network);

// The messages startIPsec sends, for the exit's connection name, peer and ports.
viciMessage ipsecSharedKey(std::string_view name, std::string_view psk, std::string_view peer);
viciMessage ipsecConnection(std::string_view name, std::string_view peer, int localPort, int remotePort);

}  // namespace ovelix::ppp
