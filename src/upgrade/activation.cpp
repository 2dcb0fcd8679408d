#include "upgrade/activation.h"

#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/durations.h"
#include "config/config.h"
#include "controller/access_socket.h"
#include "controller/controller.h"
#include "core/private_core.h"
#include "render/nft_rules.h"
#include "system/command.h"
#include "system/lock_file.h"
#include "upgrade/service_control.h"
#include "upgrade/upgrade_socket.h"

namespace ovelix::upgrade {

namespace {

using clock = std::chrono::steady_clock;

// The restarted service is there: its access update socket, its table and
// the version of this executable.
bool serviceReady() {
    struct stat st {};
    if (::stat(controller::accessSocketPath, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    if (!system::command("", "nft", {"list", "table", "inet", std::string(render::nftTable)})) return false;
    return runtimeVersion() == config::ovelixVersion;
}

}  // namespace

activationWaits activationWaitsFromEnvironment() {
    activationWaits w;
    constexpr const char* variable = "OVELIX_ACTIVATION_WAITS";
    w.config = durationFromEnvironment(variable, "config", w.config);
    w.handoff = durationFromEnvironment(variable, "handoff", w.handoff);
    w.stop = durationFromEnvironment(variable, "stop", w.stop);
    w.ready = durationFromEnvironment(variable, "ready", w.ready);
    return w;
}

Status activateUpgrade(const activationWaits& waits) {
    // A save, an import or a subscription pass finishes first; any failure
    // to take the lock is tried again.
    const auto by = clock::now() + waits.config;
    auto unlock = system::lockFile("config");
    while (!unlock) {
        if (clock::now() >= by) return fail(Error(activationBusy));
        std::this_thread::sleep_for(waits.interval);
        unlock = system::lockFile("config");
    }
    struct releasing {
        system::unlockFn& f;
        ~releasing() { f(); }
    } release{*unlock};
    return core::withPrivateCore([&waits] { return activateRuntimeUpgrade(waits); });
}

Status activateRuntimeUpgrade(const activationWaits& waits) {
    // 1. A stopped service stays stopped.
    if (!system::command("", serviceScript, {"running"})) return {};

    // 2-5. Nothing to do for a disabled configuration, nor for a controller
    // that already runs the installed file when no restart is asked for.
    auto c = config::readConfig(config::installedConfigPath);
    if (!c) return fail(c.error());
    struct stat st {};
    const bool markerAbsent = ::stat(protocolRestartMarker, &st) != 0 && errno == ENOENT;
    if (c->Disabled) return {};
    if (runtimeMatchesInstalled() && markerAbsent) return {};

    // 6. What the new controller would load must load, before the running
    // one is touched.
    if (auto checked = controller::run(true, config::installedConfigPath, std::move(*c)); !checked)
        return fail(wrap(checked.error(), "cannot activate upgrade"));

    // 7. The hand-over in place.
    auto handed = requestControllerUpgrade({.readyLimit = waits.handoff});
    if (handed.dealt) return handed.result;

    // 8. A controller too old for it: stop and start.
    if (auto stopped = stopServiceWithin(waits.stop); !stopped) return stopped;
    if (auto started = system::command("", serviceScript, {"start"}); !started) return fail(started.error());

    // 9. Ready: checked at once, then every interval.
    const auto by = clock::now() + waits.ready;
    for (;;) {
        if (serviceReady()) return {};
        if (clock::now() >= by) break;
        std::this_thread::sleep_for(waits.interval);
    }
    return fail(errorf("Ovelix {} did not become ready; check logread", config::ovelixVersion));
}

}  // namespace ovelix::upgrade
