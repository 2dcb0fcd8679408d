// The subscriptions process: the timed refresh of subscriptions and rule
// sets. Every 10 s it looks up the router's time zone, then runs passes until
// one finds nothing due; each pass takes the configuration lock without
// waiting (busy: no work), reads /etc/ovelix.json and refreshes the first
// due subscription, else the first due rule set. An item is due once a day,
// in the minute of its update_time in the router's zone, unless a refresh
// (also one by hand) already happened since that moment; a failed item is
// tried again every 10 minutes until it succeeds or the date changes.
//
// It runs as a service of its own (package/files/ovelix-subscriptions.init),
// beside the controller's, and ends with status 0 on SIGTERM or SIGINT (a
// pass under way is finished first) or after a cycle in which
// /usr/bin/ovelix became another file (an upgrade): the service manager then
// starts the new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time_zone.h"
#include "config/records.h"
#include "sources/subscriptions.h"
#include "system/lock_file.h"

namespace ovelix::sources {

using timePoint = std::chrono::system_clock::time_point;

inline constexpr std::chrono::seconds schedulerCycle{10};
inline constexpr std::chrono::minutes retryDelay{10};
inline constexpr std::chrono::seconds dueWindow{60};

// The moment of update_time (HHMM, 24-hour, exactly four digits) on the
// calendar date of `now` in the zone; nothing (never due) when it is not
// such a time.
std::optional<timePoint> scheduled(std::string_view updateTime, timePoint now, const tz::zone& zone);
// Auto set, now within the minute from the scheduled moment, and no refresh
// since it (updated, Unix seconds, before it).
bool due(bool autoRefresh, std::string_view updateTime, std::int64_t updated, timePoint now, const tz::zone& zone);

// Go's time.LoadLocation over the system's time-zone database: "" and "UTC"
// are UTC, "Local" the local zone; a name holding ".." or beginning with a
// slash or backslash is refused; otherwise the first of the database
// directories whose file of that name is a zone file.
Result<tz::zone> loadLocation(std::string_view name);
// `uci -q get system.@system[0].zonename`, looked up; the local zone when
// either fails.
tz::zone subscriptionLocation();

// The scheduler's memory of failed attempts, by subscription id or by
// "rules:" and the rule set's id.
struct retryTime {
    timePoint scheduled;  // the scheduled moment of the attempt that failed
    timePoint next;       // the earliest next attempt
};
using retryMap = std::map<std::string, retryTime, std::less<>>;

// What a pass does, as steps (tests replace them).
struct schedulerSteps {
    std::function<timePoint()> clock;
    std::function<Result<system::unlockFn>()> lock;
    std::function<Result<config::config>()> read;
    std::function<refreshOutcome(const config::config&, const config::subscription&)> refreshSubscription;
    std::function<refreshOutcome(std::string_view id, const config::config&)> refreshRules;
    std::function<void(std::string_view name, int count, const Status&)> log;
};
// The system's: the clock, lockFile("config"), readConfig of
// /etc/ovelix.json, refreshSubscription, refreshDestinationSets and
// logSubscriptionResult.
schedulerSteps systemSchedulerSteps();

// One pass at `now` (the cycle's moment, in `zone`); true when it refreshed
// an item, successfully or not.
bool schedulerPass(timePoint now, const tz::zone& zone, retryMap& retries, const schedulerSteps& steps);

// The body of the command word `subscriptions`; its exit status.
int runSubscriptionScheduler();

}  // namespace ovelix::sources
