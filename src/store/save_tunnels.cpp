// The running road of a save: the live update, and around it the tunnels
// that changed.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/derived.h"
#include "ppp/dial.h"
#include "ppp/ppp_staging.h"
#include "ppp/ppp_status.h"
#include "ppp/same_tunnel.h"
#include "runtime/policy.h"
#include "store/dial_rules.h"
#include "store/cleanups.h"
#include "store/save_config.h"
#include "system/lock_file.h"

namespace ovelix::store {

namespace {

using tunnelMap = std::map<std::string, config::rule>;

std::string lanZone(const config::config& c) { return c.LANZone.empty() ? "lan" : c.LANZone; }

// The tunnel of that name, or an empty exit when there is none.
config::rule tunnelNamed(const tunnelMap& tunnels, const std::string& name) {
    auto found = tunnels.find(name);
    return found == tunnels.end() ? config::rule{} : found->second;
}

// Same names, the same tunnels with the same auto flags, the same zone.
bool nothingToCycle(const tunnelMap& before, const tunnelMap& after, const config::config& current,
                    const config::config& next) {
    if (before.size() != after.size() || lanZone(current) != lanZone(next)) return false;
    for (const auto& [name, exit] : before) {
        auto now = after.find(name);
        if (now == after.end() || !ppp::sameTunnel(exit, now->second) || exit.Auto != now->second.Auto) return false;
    }
    return true;
}

// Dials the tunnels taken down back up; failures are only logged.
void dialBackUp(const std::vector<config::rule>& takenDown, const config::config& current) {
    for (const auto& exit : takenDown)
        if (auto up = ppp::dialPPPUnlocked("up", current, exit); !up) logLine(up.error().text());
}

// Runs a staging's commit step; none means neither side has a tunnel.
Status commitStaging(const ppp::pppStaging& staging) {
    if (!staging.commit) return {};
    return staging.commit();
}

}  // namespace

Status saveTunnelsLive(const liveSaveFn& liveSave, const config::config& current, const config::config& next) {
    const tunnelMap before = config::tunnels(current);
    const tunnelMap after = config::tunnels(next);

    // 1. Nothing of the tunnels changed: only the live update, no lock.
    if (nothingToCycle(before, after, current, next)) return liveSave(next);

    // 2. Neither a manual dial nor the automatic dial task runs in between.
    auto unlock = system::lockFile("ppp-dial");
    if (!unlock) return fail(unlock.error());
    const system::heldLock held{std::move(*unlock)};

    // 3. A changed tunnel that still carries policy routes would drop the
    // connections routed through it: refused before anything changes.
    for (const auto& [name, exit] : before)
        if (!ppp::sameTunnel(exit, tunnelNamed(after, name)) && runtime::tunnelUsedByRoutingPolicy(name))
            return fail(errorf("连接 {} 仍有分流规则或保留中的旧连接，请先切换相关规则并等待旧连接结束", name));

    // 4. The staging, trusting unchanged tunnels.
    auto staged = ppp::stagePPP(true, current, next);
    if (!staged) return fail(staged.error());
    cleanupStack cleanups;
    cleanups.add(staged->cleanup);

    // 5. Changed tunnels that netifd knows go down; those that were up or
    // dialling come back up when the save fails.
    std::vector<config::rule> takenDown;
    for (const auto& [name, exit] : before) {
        if (ppp::sameTunnel(exit, tunnelNamed(after, name))) continue;
        const ppp::pppStatusTable status = ppp::pppStatus(name);
        auto up = status.find("up");
        if (up == status.end() || up->second.isNull()) continue;
        if (ppp::statusUp(status) || ppp::statusPending(status)) takenDown.push_back(exit);
        if (auto down = ppp::dialPPPUnlocked("down", current, exit); !down) {
            dialBackUp(takenDown, current);
            return fail(down.error());
        }
    }

    // 6-7. UCI and the dial chain, then the live update.
    bool dialRulesRewritten = false;
    std::optional<Error> failure;
    if (auto committed = commitStaging(*staged); !committed) {
        failure = committed.error();
    } else if (auto rules = updatePPPDialRules(current, next); !rules) {
        failure = rules.error();
    } else {
        dialRulesRewritten = *rules;
        if (auto saved = liveSave(next); !saved) failure = saved.error();
    }

    // 8. Success: the new or changed tunnels marked auto are dialled.
    if (!failure) {
        for (const auto& [name, exit] : after) {
            if (!exit.Auto || ppp::sameTunnel(tunnelNamed(before, name), exit)) continue;
            if (auto up = ppp::dialPPPUnlocked("up", next, exit); !up) logf("{}: {}", name, up.error().text());
        }
        return {};
    }

    // 9. The rollback: UCI, the dial chain, then the tunnels that were up.
    std::vector<Error> errors{*failure};
    bool rolledBack = true;
    if (auto back = ppp::stagePPP(true, next, current); !back) {
        errors.push_back(back.error());
        rolledBack = false;
    } else {
        cleanups.add(back->cleanup);
        if (auto committed = commitStaging(*back); !committed) {
            errors.push_back(committed.error());
            rolledBack = false;
        }
    }
    if (dialRulesRewritten) {
        if (auto rules = updatePPPDialRules(next, current); !rules) {
            errors.push_back(rules.error());
            rolledBack = false;
        }
    }
    if (rolledBack) dialBackUp(takenDown, current);
    if (errors.size() == 1) return fail(*failure);
    return fail(*join(errors));
}

}  // namespace ovelix::store
