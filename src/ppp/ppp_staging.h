// Staging of the PPP exits of a configuration into UCI (network interfaces,
// firewall zone, forwarding and GRE rules), the credential sync back from
// UCI, and netifd's protocol table.
//
// Module floor: ppp (floor 6). Includes base, system, config, render,
// runtime and guard only; the controller and everything above call it.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/error.h"
#include "base/json_record.h"
#include "config/records.h"

namespace ovelix::ppp {

// The result of stagePPP. When neither configuration has a PPP exit, commit
// is empty and cleanup does nothing. Callers run commit at most once and
// cleanup on every way out (also after a commit); commit does not remove the
// stage.
struct pppStaging {
    // network then firewall: commit through the stage, then
    // `ubus call network reload`, resp. `fw4 check` and
    // `/etc/init.d/firewall reload`; a missing or empty delta file skips its
    // configuration, the first failure ends the commit.
    std::function<Status()> commit;
    std::function<void()> cleanup;
};

// Stages next's PPP exits (interfaces, the GRE rules of PPTP exits, the
// ov_egress zone and ov_forward forwarding) over what previous left, in a
// fresh "ov-uci-<pid>-<start>-<random>" directory under TMPDIR ("/tmp" when
// unset); the stages of stagers that no longer run are removed first. On an
// error the stage is already removed and nothing was committed.
//
// Callers: the controller's start (installed configuration only; previous
// and next the very same configuration object, trustUnchanged false), the
// save with the controller stopped (trustUnchanged false) and the live tunnel
// save (trustUnchanged true); both saves roll back by staging from next back
// to previous and committing that.
//
// With trustUnchanged, an exit that is the same tunnel in P and N
// (sameTunnel: by content, auto flag ignored) is left alone; without it, it
// is rewritten unless its section is owned and has the wanted protocol.
Result<pppStaging> stagePPP(bool trustUnchanged, const config::config& previous, const config::config& next);

// Copies L2TP credentials edited in UCI back into the configuration (access
// rules and nodes whose interface is owned with proto l2tp or ov_l2tp): user
// name and password where UCI differs from their escaped form, the PSK always.
Status syncPPPAuth(config::config& c);

// netifd's protocol handlers: name -> properties (raw JSON, never read).
using protocolTable = std::map<std::string, json::rawMessage>;

// `ubus call network get_proto_handlers`, read on first use. A successful
// read is kept for the life of the process; a failed one gives an empty
// table and is asked again next time (one failed call at start must not
// disable L2TP dialling until a restart). Safe from any thread.
protocolTable netifdProtocols();

// Whether netifd has the protocol handler. The kept table answers when it
// lists the name; otherwise netifd is asked again, so a handler installed
// later (with the network service restarted, as the dial's error asks)
// counts without a restart of this process. A successful answer replaces
// the kept table. Safe from any thread.
bool netifdHasProtocol(const std::string& name);

}  // namespace ovelix::ppp
