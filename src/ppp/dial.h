// Dialling of managed PPP exits through netifd: the up and down requests, the
// preparation an L2TP interface needs first (our own protocol handler and
// local port, and for L2TP over IPsec its IPsec session), the dial status
// files that keep the last dial error for the user, the controller's
// automatic dial of exits marked auto, and the user's dial commands, which
// also store the auto flag in the configuration.
//
// The PPP dial lock ("ppp-dial") serialises dialling between processes; a
// busy lock is an error, never a wait.
//
// Module floor: ppp (floor 6). Includes base, system, config, render,
// runtime and guard only; the controller and everything above call it.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/records.h"

namespace ovelix::ppp {

// The waits of the dialler, in one place. The defaults are the router's;
// tests shorten them.
struct dialTimings {
    std::chrono::milliseconds automaticPass{10000};  // between passes of the automatic dial
    std::chrono::milliseconds stopPoll{100};         // status reads while an L2TP/IPsec exit goes down
    std::chrono::milliseconds stopLimit{4000};       // how long those reads go on at most
};
dialTimings currentDialTimings();
void setDialTimings(const dialTimings& t);

// "/var/run/ovelix-ppp-" + network + ".status": the text of the exit's last
// dial error (mode 0600). Every dial operation removes it first and writes
// it again only when it fails.
std::string dialStatusPath(std::string_view network);

// An L2TP exit with a pre-shared key: carried over IPsec.
bool usesIPsec(const config::rule& exit);

// "up": `ubus call network.interface up {"interface": N}`, and `ifup N` when
// that fails (its error is returned). Any other action:
// `ubus call network.interface.N down`.
Status dial(const std::string& network, std::string_view action);

// Takes the exit down and, for L2TP/IPsec, ends its IPsec session once the
// interface is neither up nor pending (or the stop limit passed).
Status stopPPPTunnel(config::rule exit);

// dialPPPUnlocked under the PPP dial lock, taken without waiting (busy:
// "ovelix ppp-dial is busy", nothing dialled, no status file written).
Status dialPPP(std::string_view action, const config::config& c, const config::rule& exit);

// "up", "down" or "restart" of one exit; the caller holds the PPP dial lock.
// Success means netifd accepted the request. Every error also lands in the
// exit's dial status file.
Status dialPPPUnlocked(std::string_view action, const config::config& c, config::rule exit);

// Makes the exit's committed interface use protocol "ov_l2tp" with the
// exit's local port (commit of network and a netifd reload when it changes).
Status ensureL2TPProtocol(const config::rule& exit);

// The committed ov_local_port of the interface; 0 when absent or not a number.
int currentL2TPPort(const std::string& network);

// One automatic attempt for one exit, under the PPP dial lock.
struct automaticAttempt {
    bool done = false;
    std::optional<Error> error;
};
automaticAttempt tryAutomaticPPP(const std::string& path, const std::string& network);

// The controller's automatic dial task: passes over the exits marked auto
// (L2TP/IPsec first, then the others, each group by name), one pass every
// automaticPass, until every listed exit is done or stop is requested.
void dialAutomaticPPP(std::stop_token stop, const std::string& path, const config::config& c);

// The user's dial command for the PPP exit of a node (nodeID) or of an access
// rule (source). "up" and "down" store the auto flag (the configuration is
// changed in place and written). Callers hold the configuration lock.
Status changePPPDialState(const std::string& nodeID, const std::string& source, std::string_view action,
                          config::config& c);

// Stores the exit's auto flag in its node (by ID) or else its access rule (by
// source), in place, and writes the configuration.
Status storePPPAuto(bool autoDial, config::config& c, const config::rule& exit);

}  // namespace ovelix::ppp
