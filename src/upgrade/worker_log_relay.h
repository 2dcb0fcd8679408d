// The worker log relay: keeps the standard error of listener workers flowing
// into the system log while their controller replaces itself. Just before an
// in-place hand-over the activating process opens a second reader on every
// listener worker's own standard error pipe and hands the readers to a
// detached `relay-worker-logs N` process, which copies whatever arrives into
// the system log until every writer of those pipes has gone.
//
// Module upgrade (floor 8): includes base, system and the modules below it;
// never cli.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ovelix::upgrade {

// The most readers one relay takes (descriptors 3 to N+2, the ready pipe at
// N+3).
inline constexpr int maxRelayedLogs = 1024;
inline constexpr std::chrono::milliseconds relayReadyLimit{3000};

// Finds the listener workers of the controller whose standard error is a
// pipe other than the controller's own and not already held by a relay,
// opens one reader on each such pipe and starts `/usr/bin/ovelix
// relay-worker-logs N` with them; returns once the relay reports it can log
// ("worker log relay did not become ready" otherwise, the relay then killed).
// Nothing is started when no worker needs it. The relay is not waited for.
Status preserveWorkerLogs(pid_t controller);

// The relay's body: descriptors 3 to n+2 are the readers, n+3 the ready pipe.
// Returns once every reader has reached its end.
Status relayWorkerLogs(int n);

// A connection to the local system log (/dev/log, else /var/run/syslog or
// /var/run/log, datagram first, then stream) that writes each message as
// "<PRI>Mmm dd hh:mm:ss TAG[PID]: MESSAGE", a newline added when missing.
// A failed write reconnects once and tries again. Writes are serialised.
struct systemLog;
struct systemLogDeleter {
    void operator()(systemLog*) const;
};
using systemLogPtr = std::unique_ptr<systemLog, systemLogDeleter>;

// Facility daemon and severity err are 3 and 3.
Result<systemLogPtr> dialSystemLog(int priority, std::string_view tag);
Status writeSystemLog(systemLog& log, std::string_view message);

}  // namespace ovelix::upgrade
