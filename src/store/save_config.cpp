#include "store/save_config.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "config/derived.h"
#include "controller/access_socket.h"
#include "controller/controller.h"
#include "guard/write_config.h"
#include "ppp/ppp_staging.h"
#include "runtime/runtime_table.h"
#include "store/cleanups.h"
#include "system/file_restore.h"
#include "upgrade/service_control.h"

namespace ovelix::store {

namespace {

using namespace std::chrono_literals;

// How long the rollback of a start that failed waits for the service to stop.
constexpr std::chrono::milliseconds rollbackStopLimit = 5s;

// With no controller running: check, stage, write, start; undone on failure.
Status saveStopped(const config::config& current, const config::config& next) {
    // The check run changes nothing: a refusal is returned as it is.
    if (auto checked = controller::run(true, config::installedConfigPath, next); !checked) return checked;
    const std::vector<system::fileBackup> kept = unreadableFiles(current);

    auto staged = ppp::stagePPP(false, current, next);
    if (!staged) return fail(staged.error());
    cleanupStack cleanups;
    cleanups.add(staged->cleanup);

    std::optional<Error> failure;
    if (staged->commit)
        if (auto committed = staged->commit(); !committed) failure = committed.error();
    bool written = false;
    if (!failure) {
        if (auto w = guard::writeConfig(next); w) written = true;
        else failure = w.error();
    }
    if (!failure && !next.Disabled)
        if (auto started = upgrade::startService(); !started) failure = started.error();
    if (!failure) return {};

    std::vector<Error> rollback;
    if (written) {
        // The start failed: whatever runs is stopped, and the previous
        // configuration goes back, whatever the stop gave.
        if (auto stopped = upgrade::stopServiceWithin(rollbackStopLimit); !stopped) rollback.push_back(stopped.error());
        if (auto back = guard::writeConfig(current); !back) rollback.push_back(back.error());
        for (const auto& file : kept)
            if (auto put = system::restoreFile(file); !put) rollback.push_back(put.error());
    }
    if (staged->commit) {
        if (auto back = ppp::stagePPP(false, next, current); !back) {
            rollback.push_back(back.error());
        } else {
            cleanups.add(back->cleanup);
            if (back->commit)
                if (auto committed = back->commit(); !committed) rollback.push_back(committed.error());
        }
    }
    if (rollback.empty()) return fail(*failure);
    const Error undone = *join(rollback);
    return fail(Error(fmt::format("save failed: {}; rollback failed: {}", failure->text(), undone.text()),
                      ErrorKind::plain, 0, {*failure, undone}));
}

}  // namespace

// A file that cannot even be read whole keeps what the write-back gives it.
std::vector<system::fileBackup> unreadableFiles(const config::config& current) {
    std::vector<system::fileBackup> kept;
    if (current.recovery.empty()) return kept;
    for (const std::string path : {config::installedConfigPath, guard::validConfigPath})
        if (auto b = system::backupFile(path, config::maxConfigFileBytes)) kept.push_back(std::move(*b));
    return kept;
}

Status saveConfig(config::config& current, config::config& next) {
    if (auto ports = config::assignL2TPPorts(current); !ports) return ports;
    if (auto ports = config::assignL2TPPorts(next); !ports) return ports;

    // Only a table known to be absent means no controller runs: writing the
    // file and starting the service behind a running one's back would leave
    // two controllers fighting over one router.
    auto table = runtime::runtimeTableState();
    if (!table) return fail(table.error());
    if (*table == runtime::tableState::absent) return saveStopped(current, next);

    return saveTunnelsLive([](const config::config& c) { return controller::saveAccessLive(c); }, current, next);
}

}  // namespace ovelix::store
