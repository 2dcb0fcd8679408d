#include "sources/subscription_scheduler.h"

#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <set>

#include "base/durations.h"
#include "base/log.h"
#include "base/unicode.h"
#include "config/config.h"
#include "config/validate.h"
#include "sources/rule_set_refresh.h"
#include "system/command.h"
#include "system/whole_file.h"

namespace ovelix::sources {

namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// Go's zoneinfo directories on Unix, in its order.
const char* const zoneDirectories[] = {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/", "/usr/lib/locale/TZ/",
                                       "/etc/zoneinfo/"};
// Zone files are a few KiB; Go reads at most 10 MiB of one.
constexpr std::size_t maxZoneFileBytes = 10 << 20;

const char* const installedProgram = "/usr/bin/ovelix";
const char* const rulesPrefix = "rules:";

std::int64_t unixSeconds(timePoint t) { return duration_cast<seconds>(t.time_since_epoch()).count(); }
timePoint fromUnix(std::int64_t s) { return timePoint(seconds(s)); }

// Whether the item is to be refreshed in this pass (see the header): due, or,
// after a failure at the same scheduled moment, once its retry time came.
bool ready(bool autoRefresh, std::string_view updateTime, std::int64_t updated, std::string_view key, timePoint now,
           const tz::zone& zone, const retryMap& retries, timePoint current, std::optional<timePoint>& moment) {
    moment = scheduled(updateTime, now, zone);
    if (!moment) return false;
    if (auto it = retries.find(key); it != retries.end() && it->second.scheduled == *moment)
        return autoRefresh && updated < unixSeconds(*moment) && current >= it->second.next;
    return due(autoRefresh, updateTime, updated, now, zone);
}

void noteResult(retryMap& retries, const std::string& key, timePoint moment, const Status& result, timePoint current) {
    if (result) retries.erase(key);
    else retries.insert_or_assign(key, retryTime{moment, current + retryDelay});
}

// Entries of items no longer configured go: the map stays as small as the
// configuration.
void forgetRemoved(retryMap& retries, const config::config& c) {
    std::set<std::string, std::less<>> keys;
    for (const auto& s : c.Subscriptions) keys.insert(s.ID);
    for (const auto& s : c.RuleSets) keys.insert(rulesPrefix + s.ID);
    std::erase_if(retries, [&](const auto& entry) { return !keys.contains(entry.first); });
}

struct fileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool present = false;
    friend bool operator==(const fileIdentity&, const fileIdentity&) = default;
};

fileIdentity identityOf(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) return {};
    return {st.st_dev, st.st_ino, true};
}

void stopSignals(sigset_t& set) {
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
}

// Waits up to `limit` for SIGTERM or SIGINT (blocked, so that they stay
// pending while a pass runs); true when one came.
bool waitForStop(std::chrono::milliseconds limit) {
    sigset_t set;
    stopSignals(set);
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = until - std::chrono::steady_clock::now();
        if (left < std::chrono::steady_clock::duration::zero()) left = std::chrono::steady_clock::duration::zero();
        const auto ns = duration_cast<std::chrono::nanoseconds>(left).count();
        struct timespec wait {
            static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)
        };
        const int got = ::sigtimedwait(&set, nullptr, &wait);
        if (got == SIGTERM || got == SIGINT) return true;
        if (got < 0 && errno == EAGAIN) return false;
        // EINTR (another signal handled): wait for the rest.
    }
}

}  // namespace

std::optional<timePoint> scheduled(std::string_view updateTime, timePoint now, const tz::zone& zone) {
    auto hm = config::updateClockTime(updateTime);
    if (!hm) return std::nullopt;
    tz::civilTime at = tz::civil(zone, unixSeconds(now));
    at.hour = hm->hour;
    at.minute = hm->minute;
    at.second = 0;
    return fromUnix(tz::fromCivil(zone, at));
}

bool due(bool autoRefresh, std::string_view updateTime, std::int64_t updated, timePoint now, const tz::zone& zone) {
    if (!autoRefresh) return false;
    auto moment = scheduled(updateTime, now, zone);
    if (!moment) return false;
    return now >= *moment && now < *moment + dueWindow && updated < unixSeconds(*moment);
}

Result<tz::zone> loadLocation(std::string_view name) {
    if (name.empty() || name == "UTC") return tz::utc();
    if (name == "Local") return tz::localZone();
    // No zone name holds a dot pair or starts with a slash: such a name
    // would lead out of the database.
    if (name.find("..") != std::string_view::npos || name.front() == '/' || name.front() == '\\')
        return fail("time: invalid location name");
    for (const char* dir : zoneDirectories) {
        auto data = system::readWholeFile(std::string(dir) + std::string(name), maxZoneFileBytes);
        if (!data) continue;
        if (auto z = tz::parseTZif(name, *data)) return z;
    }
    return fail(fmt::format("unknown time zone {}", name));
}

tz::zone subscriptionLocation() {
    auto out = system::command("", "uci", {"-q", "get", "system.@system[0].zonename"});
    if (!out) return tz::localZone();
    auto z = loadLocation(unicode::trimSpace(*out));
    if (!z) return tz::localZone();
    return std::move(*z);
}

schedulerSteps systemSchedulerSteps() {
    schedulerSteps steps;
    steps.clock = [] { return std::chrono::system_clock::now(); };
    steps.lock = [] { return system::lockFile("config"); };
    steps.read = [] { return config::readConfig(config::installedConfigPath); };
    steps.refreshSubscription = [](const config::config& c, const config::subscription& s) {
        return refreshSubscription(c, s);
    };
    steps.refreshRules = [](std::string_view id, const config::config& c) { return refreshDestinationSets(id, c); };
    steps.log = [](std::string_view name, int count, const Status& result) {
        logSubscriptionResult(name, count, result);
    };
    return steps;
}

bool schedulerPass(timePoint now, const tz::zone& zone, retryMap& retries, const schedulerSteps& steps) {
    auto release = steps.lock();
    if (!release) return false;
    struct unlockAtEnd {
        system::unlockFn& unlock;
        ~unlockAtEnd() {
            if (unlock) unlock();
        }
    } unlock{*release};

    auto c = steps.read();
    if (!c) return false;
    forgetRemoved(retries, *c);

    std::optional<timePoint> moment;
    for (const auto& s : c->Subscriptions) {
        if (!ready(s.Auto, s.UpdateTime, s.Updated, s.ID, now, zone, retries, steps.clock(), moment)) continue;
        refreshOutcome r = steps.refreshSubscription(*c, s);
        steps.log(s.ID, r.count, r.status);
        noteResult(retries, s.ID, *moment, r.status, steps.clock());
        return true;
    }
    for (const auto& set : c->RuleSets) {
        const std::string key = rulesPrefix + set.ID;
        if (!ready(set.Auto, set.UpdateTime, set.Updated, key, now, zone, retries, steps.clock(), moment)) continue;
        refreshOutcome r = steps.refreshRules(set.ID, *c);
        steps.log(key, r.count, r.status);
        noteResult(retries, key, *moment, r.status, steps.clock());
        return true;
    }
    return false;
}

int runSubscriptionScheduler() {
    // The stop signals stay blocked for good: they wait, pending, until the
    // pass under way has ended, and are taken at the next check. Children
    // start with an empty mask (base/process).
    sigset_t set;
    stopSignals(set);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);

    const auto cycle = durationFromEnvironment("OVELIX_PERIODS", "subscriptions", schedulerCycle);
    const schedulerSteps steps = systemSchedulerSteps();
    // The program this process runs, and what /usr/bin/ovelix named when it
    // began: another file there since is an installed upgrade.
    const fileIdentity running = identityOf("/proc/self/exe");
    const fileIdentity installedAtStart = identityOf(installedProgram);

    retryMap retries;
    bool stopped = false;
    auto stopAsked = [&] {
        if (!stopped) stopped = waitForStop(std::chrono::milliseconds(0));
        return stopped;
    };
    for (;;) {
        const timePoint now = steps.clock();
        const tz::zone zone = subscriptionLocation();
        while (!stopAsked() && schedulerPass(now, zone, retries, steps)) {
        }
        if (stopAsked()) return 0;
#ifdef __GLIBC__
        // A pass reads the whole configuration (up to some 9 MiB) and frees
        // it; the process then waits most of its life, and gives that back.
        (void)::malloc_trim(0);
#endif
        const fileIdentity installed = identityOf(installedProgram);
        if (installed.present && installed != running && installed != installedAtStart) {
            logLine("ovelix-subscriptions: /usr/bin/ovelix was replaced; ending for the new program");
            return 0;
        }
        if (waitForStop(cycle)) return 0;
    }
}

}  // namespace ovelix::sources
