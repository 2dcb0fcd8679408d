// Status of PPP exits: whether one is connected (netifd, or the nested PPTP
// worker for a nested inner), and for the user interface the exit's settings
// with an explanation of a failed connection: the recorded dial error, else
// a reason found in the system log.
//
// Nothing here fails: an unreachable ubus, an unknown interface or an
// unreadable log gives a table without values, no reasons or no error key.
//
// Module floor: ppp (floor 6). Includes base, system, config, render,
// runtime and guard only; the controller and everything above call it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "config/records.h"

namespace ovelix::ppp {

// interface, up, pending, device, errors (from netifd only), ipaddr (absent
// when there is no address); pppDisplayStatus adds auto, ipsec, local_port
// and error.
using pppStatusTable = json::Object;

// Only a boolean true counts.
bool statusUp(const pppStatusTable& s);
bool statusPending(const pppStatusTable& s);

pppStatusTable pppStatus(const std::string& network);

// Network name -> the reason its last attempt failed, read from the system
// log (`logread`); empty without PPP exits or when the log cannot be read.
using logReasons = std::map<std::string, std::string>;
logReasons pppLogErrors(const config::config& c);

// The fixed explanation of a pppd or netifd message; empty when none.
std::string pppLogReason(std::string_view message);

// The full status of one exit for the user interface.
pppStatusTable pppDisplayStatus(const logReasons& reasons, const config::rule& exit);

}  // namespace ovelix::ppp
