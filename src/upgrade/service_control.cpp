#include "upgrade/service_control.h"

#include <sys/stat.h>

#include <climits>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/unicode.h"
#include "runtime/runtime_table.h"
#include "system/command.h"
#include "system/lock_file.h"

namespace ovelix::upgrade {

namespace {

// The parts of procd's service list that matter: service name ->
// {"instances": {instance name -> {"pid": N}}}; every other key is ignored.
struct serviceInstance {
    std::int64_t pid = 0;
};
struct serviceEntry {
    std::map<std::string, serviceInstance> instances;
};

const json::recordTable<serviceInstance>& jsonTable(const serviceInstance*) {
    static const auto t = json::makeTable<serviceInstance>("upgrade.serviceInstance", {{
        json::member("pid", &serviceInstance::pid),
    }});
    return t;
}

const json::recordTable<serviceEntry>& jsonTable(const serviceEntry*) {
    static const auto t = json::makeTable<serviceEntry>("upgrade.serviceEntry", {{
        json::member("instances", &serviceEntry::instances),
    }});
    return t;
}

std::string exePath(pid_t pid) { return fmt::format("/proc/{}/exe", pid); }

}  // namespace

pid_t runtimePID() {
    auto reply = system::command("", "ubus", {"call", "service", "list", R"({"name":"ovelix"})"});
    if (!reply) return 0;
    std::map<std::string, serviceEntry> services;
    if (!json::unmarshal(*reply, services)) return 0;
    auto it = services.find("ovelix");
    if (it == services.end()) return 0;
    for (const auto& [name, instance] : it->second.instances)
        // A number beyond the PID range names no process.
        if (instance.pid > 1 && instance.pid <= INT_MAX) return pid_t(instance.pid);
    return 0;
}

std::string runtimeVersion() {
    pid_t pid = runtimePID();
    if (pid <= 1) return {};
    auto out = system::command("", exePath(pid), {"version"});
    if (!out) return {};
    return std::string(unicode::trimSpace(*out));
}

bool runtimeMatchesInstalled() {
    struct stat installed {}, running {};
    if (::stat(installedExecutable, &installed) != 0) return false;
    if (::stat(exePath(runtimePID()).c_str(), &running) != 0) return false;
    return installed.st_dev == running.st_dev && installed.st_ino == running.st_ino;
}

Status startService(const servicePolling& polling) {
    if (auto started = system::command("", serviceScript, {"start"}); !started) return fail(started.error());
    for (int i = 0; i < polling.startAttempts; ++i) {
        // A failing nft counts as no table: the start keeps polling.
        if (runtime::runtimeActive()) return {};
        std::this_thread::sleep_for(polling.interval);
    }
    return fail(Error("Ovelix did not start; check logread"));
}

Status stopServiceWithin(std::chrono::milliseconds limit, const servicePolling& polling) {
    if (auto stopped = system::command("", serviceScript, {"stop"}); !stopped) return fail(stopped.error());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto unlock = system::lockFile("runtime");
        if (!unlock) {
            std::this_thread::sleep_for(polling.interval);
            continue;
        }
        // Only a probe: a controller starting right now must get the lock.
        (*unlock)();
        // The orderly stop deletes the table just before it lets the lock go.
        // A failing nft counts as no table: no stale table it did not see.
        if (!runtime::runtimeActive()) return {};
        return fail(Error("Ovelix left a stale nftables table"));
    }
    return fail(Error("previous Ovelix process is still stopping"));
}

}  // namespace ovelix::upgrade
