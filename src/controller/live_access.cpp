#include "controller/live_access.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/log.h"
#include "base/side_by_side.h"
#include "system/command.h"
#include "config/config.h"
#include "config/config_json.h"
#include "config/derived.h"
#include "config/mark_plan.h"
#include "guard/write_config.h"
#include "render/nft_rules.h"
#include "render/rule_sets.h"
#include "render/sing_box.h"
#include "runtime/conntrack.h"
#include "runtime/hot_lists.h"
#include "runtime/lan_sets.h"
#include "runtime/wireless_ingress.h"

namespace ovelix::controller {
namespace {

constexpr const char* slotsExhausted = "访问规则更新未完成，请分批保存后重试";

// Runs on every way out of a scope unless dismissed.
template <class F>
struct onExit {
    F run;
    bool armed = true;
    ~onExit() {
        if (armed) run();
    }
};
template <class F>
onExit(F) -> onExit<F>;

bool transparentMode(std::string_view mode) {
    return mode == "socks" || mode == "sbp" || mode == "ppp" || mode == "pptp" || mode == "l2tp";
}

// The exit of a rule's pre node: the first node with that ID, as its rule
// with Node set; an empty rule when there is none.
config::rule preRule(const config::config& c, const config::rule& r) {
    if (r.PreNode.empty()) return {};
    for (const auto& n : c.Nodes)
        if (n.ID == r.PreNode) return config::nodeRule(n);
    return {};
}

// The worker of a transparent rule still runs.
bool workerAlive(const runningAccessRule& r) { return r.done && !r.done->fired(); }

// A slot whose routing rule, table or ports another holder took: the scan
// skips it and tries the next free one.
bool slotTaken(const Error& e) {
    return e.hasErrno(EADDRINUSE) || e.text().find("is already in use") != std::string::npos;
}

// netifd's interfaces read once for all the starts of a start or update,
// when one of the rules follows a PPP network's device; nothing otherwise,
// or when the dump fails (each start then asks for its network's status).
std::optional<std::map<std::string, std::string>> devicesForStarts(const config::config& c,
                                                                   const std::vector<config::rule>& rules) {
    for (const auto& r : rules)
        for (const auto& p : runtime::accessPolicies(0, r, preRule(c, r)))
            if (!p.network.empty() && !p.blockOnly) return runtime::netifdDevices();
    return std::nullopt;
}

std::string selectorText(const std::string& source) {
    auto s = config::selector(source);
    return s ? *s : std::string();
}

}  // namespace

accessKey accessRuntimeKey(const config::rule& r) {
    accessKey k;
    k.Source = r.Source;
    config::rule& e = k.exit;
    if (r.Mode == "socks" || r.Mode == "sbp") {
        e.Source = r.Source;
        e.Mode = r.Mode;
        e.DNS = r.DNS;
        e.PreNode = r.PreNode;
        e.Outbound = r.Outbound;
        e.Server = r.Server;
        e.Port = r.Port;
        e.Username = r.Username;
        e.Password = r.Password;
    } else if (r.Mode == "direct") {
        e.Source = r.Source;
        e.Mode = r.Mode;
    } else {
        // Every PPP mode is one exit kind: the network it leaves through.
        e.Mode = "ppp";
        e.Source = r.Source;
        e.Network = config::networkName(r);
        e.IPv6 = r.IPv6;
        e.DNS = r.DNS;
        e.PreNode = r.PreNode;
    }
    k.transparent = transparentMode(r.Mode);
    if (k.transparent) {
        k.listMask = render::mask(r.Lists);
        if (r.Lists && !r.Lists->Rules.empty()) k.listRules = json::marshal(r.Lists->Rules);
    }
    return k;
}

void runningAccessRule::close() {
    for (auto& route : routes) (void)route.refresh("");
    for (auto it = cleanup.rbegin(); it != cleanup.rend(); ++it)
        if (*it) (*it)();
    routes.clear();
    cleanup.clear();
    stopped = true;
}

void adoptAccessWorker(runningAccessRule& r) {
    auto worker = runtime::adoptedProcess(fmt::format("[::1]:{}", config::port(r.slot)));
    if (worker.stop) r.cleanup.push_back(std::move(worker.stop));
    r.done = std::move(worker.done);
}

std::string resolvedCore() {
    std::string link(runtime::coreLink);
    char* resolved = ::realpath(link.c_str(), nullptr);
    if (!resolved) return link;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

Result<runtime::listenerWorker> startAccessProxy(int index, int slot, const config::config& c) {
    std::vector<config::rule> configured = config::accessRules(c);
    if (index < 0 || std::size_t(index) >= configured.size()) return fail(errorf("no access rule {}", index));
    // The worker sees its own rule alone, in the configured form, and reads
    // its lists from the hot list files so that list changes need no restart.
    config::config own = config::clone(c);
    own.fileRuleSets = true;
    own.Rules = std::vector<config::rule>{configured[std::size_t(index)]};
    own.Wireless.clear();
    own.Forwards.clear();
    auto document = render::singBoxConfig(std::vector<int>{slot}, std::vector<int>{}, 0, own);
    if (!document) return fail(document.error());
    return runtime::startBoxListener(document->json, fmt::format("[::1]:{}", config::port(slot)));
}

Result<accessRulePtr> startAccessRule(int index, int slot, const config::config& c, const config::rule& r,
                                      const std::map<std::string, std::string>* netifd) {
    auto rule = std::make_shared<runningAccessRule>();
    rule->pre = preRule(c, r);
    rule->key = accessRuntimeKey(r);
    rule->slot = slot;
    rule->routes = runtime::accessPolicies(slot, r, rule->pre);
    rule->hotLists = true;
    rule->core = resolvedCore();
    for (auto& route : rule->routes) {
        auto removal = route.install();
        if (!removal) {
            rule->close();
            return fail(removal.error());
        }
        rule->cleanup.push_back(std::move(*removal));
        if (!route.network.empty() && !route.blockOnly) {
            const std::string device =
                netifd ? runtime::currentDevice(route.network, *netifd) : runtime::currentDevice(route.network);
            if (auto pointed = route.refresh(device); !pointed) {
                rule->close();
                return fail(pointed.error());
            }
        }
    }
    if (rule->key.transparent) {
        auto worker = startAccessProxy(index, slot, c);
        if (!worker) {
            rule->close();
            return fail(worker.error());
        }
        rule->cleanup.push_back(std::move(worker->stop));
        rule->done = worker->done;
    }
    return rule;
}

std::string accessDispatch(const std::vector<accessRulePtr>& active, const std::vector<accessRulePtr>& draining,
                           const std::vector<accessRulePtr>& removed, const config::config& c,
                           const std::set<int>& kept) {
    const std::string_view t = render::nftTable;
    std::string out = fmt::format("flush chain inet {0} clients\nflush chain inet {0} dns_redirect\n", t);
    for (const auto& r : removed)
        for (const char* prefix : {"client_", "client_dns_"})
            fmt::format_to(std::back_inserter(out), "flush chain inet {0} {1}{2}\ndelete chain inet {0} {1}{2}\n", t,
                           prefix, r->slot);
    std::vector<int> slots;
    slots.reserve(active.size());
    for (const auto& r : active) {
        slots.push_back(r->slot);
        // A slot taken by a new rule starts from empty chains, whatever an
        // earlier holder of the slot left in them.
        if (!kept.contains(r->slot))
            for (const char* prefix : {"client_", "client_dns_"})
                fmt::format_to(std::back_inserter(out), "add chain inet {0} {1}{2}\nflush chain inet {0} {1}{2}\n", t,
                               prefix, r->slot);
    }
    std::vector<int> extra;
    for (const auto& r : draining)
        if (!r->stopped) extra.push_back(r->slot);
    if (c.Disabled) {
        config::config none = c;
        none.Rules = std::vector<config::rule>{};
        out += render::accessFlowRules(slots, kept, extra, none);
    } else {
        out += render::accessFlowRules(slots, kept, extra, c);
    }
    return out;
}

std::size_t workerStartsAtOnce() {
    // A start mostly waits (for the core's start-up and the readiness
    // poll), so a few per processor keep the processors busy.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(4 * cores, 8, 32);
}

void closeSideBySide(const std::vector<accessRulePtr>& rules) {
    sideBySide(rules.size(), workerStartsAtOnce(), [&](std::size_t i) { rules[i]->close(); });
}

Status liveAccess::start(const config::config& c) {
    std::lock_guard lock(mu);
    config = c;
    auto staged = ppp::stageNestedAccess({}, c);
    if (!staged) return fail(staged.error());
    nested = std::move(*staged);
    // Side by side, each rule in the slot of its index; the first failure in
    // rule order is the one returned, and nothing is started after it.
    const std::vector<config::rule> effective = config::effectiveRules(c);
    const auto devices = devicesForStarts(c, effective);
    const auto* netifd = devices ? &*devices : nullptr;
    orderedTasks<Result<accessRulePtr>> starts(workerStartsAtOnce());
    std::size_t launched = 0;
    for (;;) {
        while (launched < effective.size() && !starts.full()) {
            const std::size_t i = launched++;
            starts.start(
                [&c, &effective, netifd, i] { return startAccessRule(int(i), int(i), c, effective[i], netifd); },
                !config::transparentAccess(effective[i]));
        }
        if (starts.empty()) break;
        if (!starts.waitOldest(launched < effective.size())) continue;
        auto started = starts.takeOldest();
        if (!started) {
            for (auto& later : starts.drain())
                if (later) rules.push_back(std::move(*later));
            closeSideBySide(rules);
            rules.clear();
            for (auto& [name, binding] : nested) binding->close();
            nested.clear();
            return fail(started.error());
        }
        rules.push_back(std::move(*started));
    }
    return {};
}

Status liveAccess::update(const std::string& forwardText, const config::config& next,
                          const std::function<Status()>& beforeWrite) {
    std::lock_guard lock(mu);

    // 1. Hot list files staged and checked; their temporaries go on every way out.
    auto hot = runtime::prepareHotLists(next);
    if (!hot) return fail(hot.error());
    onExit dropStaged{[&] { hot->cleanup(); }};

    std::vector<accessRulePtr> started;
    auto closeStarted = [&] {
        for (auto& r : started) r->close();
    };

    // 2-4. Nested bindings: none may disappear while an exit still uses its inner.
    const std::map<std::string, config::nestedAccess> bindings = config::nestedBindings(next);
    const std::vector<config::exitReference> references = config::exitReferences(next);
    auto innerInUse = [&](const config::rule& inner) {
        const std::string network = config::networkName(inner);
        for (const auto& ref : references) {
            if (!inner.Node.empty() && (ref.node == inner.Node || ref.pre == inner.Node)) return true;
            if (!network.empty() && ref.network == network) return true;
        }
        return false;
    };
    auto stillNested = [](const std::string& network) {
        return errorf("内层 PPP {} 仍由嵌套连接使用，请先将规则切换到其它出口并等待旧连接结束", network);
    };
    if (!next.Disabled)
        for (const auto& [name, binding] : nested)
            if (!bindings.contains(name) && innerInUse(binding->config.inner)) return fail(stillNested(name));
    ppp::nestedTable candidate = nested;
    for (const auto& ending : endingNested) {
        const std::string name = config::networkName(ending->config.inner);
        auto wanted = bindings.find(name);
        if (wanted != bindings.end() && !next.Disabled && wanted->second.outer.Node == ending->config.outer.Node) {
            candidate[name] = ending;
            continue;
        }
        if (!next.Disabled && innerInUse(ending->config.inner)) return fail(stillNested(name));
    }

    // 5. What the configuration file goes back to when a later step fails.
    auto rollback = config::readConfig(config::installedConfigPath);
    if (!rollback) return fail(rollback.error());

    // 6-9. Budget, slots in use, ports in use, rules to cut.
    const auto deadline = std::chrono::steady_clock::now() + budget;
    std::vector<bool> taken(config::slotCount, false);
    for (const auto& r : retired) taken[std::size_t(r->slot)] = true;
    for (const auto& r : rules) taken[std::size_t(r->slot)] = true;
    // Running rules by key; a later rule with an equal key takes the place of
    // an earlier one, which is then retired with the rest.
    std::vector<accessRulePtr> keyed;
    std::vector<accessRulePtr> shadowed;
    for (const auto& r : rules) {
        bool replaced = false;
        for (auto& k : keyed)
            if (k->key == r->key) {
                shadowed.push_back(k);
                k = r;
                replaced = true;
                break;
            }
        if (!replaced) keyed.push_back(r);
    }
    auto ports = runtime::localPortsInUse();
    if (!ports) return fail(ports.error());
    std::set<std::int64_t> publicPorts;
    for (const auto& f : next.Forwards)
        if (!f.Disabled) publicPorts.insert(f.Port);
    auto portFree = [&](int port) { return !ports->contains(std::uint16_t(port)) && !publicPorts.contains(port); };
    const std::set<std::string> changed = config::changedAccessRules(config, next);

    // 10. Keep or start every effective rule of the new configuration. What
    // is kept does not depend on what starts, so that is settled first.
    std::vector<accessRulePtr> nextRules;
    std::set<int> kept;
    if (!next.Disabled) {
        const std::vector<config::rule> effective = config::effectiveRules(next);
        const std::string core = resolvedCore();
        const std::vector<std::string>& applyAccess = next.apply.Access;
        nextRules.resize(effective.size());
        std::vector<std::size_t> toStart;
        for (std::size_t t = 0; t < effective.size(); ++t) {
            const config::rule& r = effective[t];
            const accessKey key = accessRuntimeKey(r);
            const std::string selector = selectorText(r.Source);
            const config::rule pre = preRule(next, r);

            auto old = std::find_if(keyed.begin(), keyed.end(), [&](const accessRulePtr& k) { return k->key == key; });
            const bool keep =
                old != keyed.end() && !changed.contains(selector) &&
                (!key.transparent || ((*old)->hotLists && (*old)->core == core && workerAlive(**old))) &&
                std::find(applyAccess.begin(), applyAccess.end(), r.Source) == applyAccess.end() &&
                (*old)->pre == pre;
            if (keep) {
                nextRules[t] = *old;
                kept.insert((*old)->slot);
                keyed.erase(old);
            } else {
                toStart.push_back(t);
            }
        }

        // The starts run side by side (those of rules without a worker or a
        // policy, which wait for nothing, right here). Each takes the first
        // free slot as if the starts before it had all succeeded, which is
        // the slot it gets one after another. Outcomes are taken in start
        // order: a slot that turns out to be held elsewhere stays marked and
        // its rule scans again, a failure undoes every start after it, and
        // so does the budget running out while starts remain, so slots and
        // outcomes are those of starts made one at a time.
        auto freeSlot = [&](const std::vector<bool>& flags) {
            int s = 0;
            while (s < config::slotCount &&
                   (flags[std::size_t(s)] || !portFree(config::port(s)) || !portFree(config::dnsPort(s)) ||
                    !portFree(config::dnsPort6(s))))
                ++s;
            return s;
        };
        struct inFlight {
            std::size_t position;  // in toStart
            int slot;
        };
        std::vector<config::rule> starting;
        for (std::size_t t : toStart) starting.push_back(effective[t]);
        const auto devices = devicesForStarts(next, starting);
        const auto* netifd = devices ? &*devices : nullptr;
        std::deque<inFlight> flying;
        std::vector<bool> planned = taken;  // taken, and the slots of the starts under way
        std::size_t position = 0;
        bool exhausted = false;
        orderedTasks<Result<accessRulePtr>> starts(workerStartsAtOnce());
        auto undoLater = [&] {
            std::vector<accessRulePtr> later;
            for (auto& r : starts.drain())
                if (r) later.push_back(std::move(*r));
            closeSideBySide(later);
            flying.clear();
            planned = taken;
            exhausted = false;
        };
        for (;;) {
            while (!exhausted && position < toStart.size() && !starts.full()) {
                const int s = freeSlot(planned);
                if (s >= config::slotCount || std::chrono::steady_clock::now() > deadline) {
                    exhausted = true;
                    break;
                }
                planned[std::size_t(s)] = true;
                flying.push_back({position, s});
                const std::size_t t = toStart[position++];
                starts.start([&next, &effective, netifd, t, s] {
                                 return startAccessRule(int(t), s, next, effective[t], netifd);
                             },
                             !config::transparentAccess(effective[t]));
            }
            if (starts.empty()) break;
            if (!starts.waitOldest(!exhausted && position < toStart.size())) continue;
            auto rule = starts.takeOldest();
            const inFlight done = flying.front();
            flying.pop_front();
            taken[std::size_t(done.slot)] = true;
            const std::size_t t = toStart[done.position];
            if (rule) {
                nextRules[t] = *rule;
                started.push_back(std::move(*rule));
                // One after another, the next start would begin now: past
                // the budget it does not, whatever has already begun.
                if ((!flying.empty() || position < toStart.size()) && std::chrono::steady_clock::now() > deadline) {
                    undoLater();
                    closeStarted();
                    return fail(slotsExhausted);
                }
                continue;
            }
            undoLater();
            if (slotTaken(rule.error())) {
                position = done.position;
                continue;
            }
            closeStarted();
            return fail(withCause(
                fmt::format("应用 {} 的访问规则失败: {}", effective[t].Source, rule.error().text()), rule.error()));
        }
        if (exhausted) {
            closeStarted();
            return fail(slotsExhausted);
        }
    }

    // A kept rule's chains hold what its lists rendered when they were
    // loaded: the direct and block lists of a PPP rule decide there what its
    // proxy core never sees (other protocols, DNS left direct). Where the new
    // configuration renders a kept slot otherwise, the batch empties and
    // fills its chains again; the rule, its worker and its connections stay.
    std::set<int> keptAsLoaded = kept;
    if (!kept.empty()) {
        std::vector<int> slotsBefore, slotsAfter;
        for (const auto& r : rules) slotsBefore.push_back(r->slot);
        for (const auto& r : nextRules) slotsAfter.push_back(r->slot);
        const std::map<int, std::string> before = render::accessSlotRules(slotsBefore, kept, config);
        const std::map<int, std::string> after = render::accessSlotRules(slotsAfter, kept, next);
        for (int slot : kept) {
            auto was = before.find(slot), now = after.find(slot);
            if (was == before.end() || now == after.end() || was->second != now->second) keptAsLoaded.erase(slot);
        }
    }

    // 11. Rules not carried over: cut at once when their own exit changed or
    // their source is gone, else drained.
    std::vector<accessRulePtr> leaving = keyed;
    leaving.insert(leaving.end(), shadowed.begin(), shadowed.end());
    std::vector<accessRulePtr> draining, cut;
    auto sortOut = [&](const accessRulePtr& r) {
        (changed.contains(selectorText(r->key.Source)) ? cut : draining).push_back(r);
    };
    for (const auto& r : retired) sortOut(r);
    for (const auto& r : leaving) sortOut(r);

    // 12. LAN sets, reloaded when their text changed: besides "lan" and the
    // wireless rows, the rules decide which bridges count (a first "wifi:"
    // source brings every bridge in). As at the start, a failure counts only
    // while the LAN device exists; without it the sets loaded last stay.
    std::string batch = forwardText;
    std::optional<std::string> nextSets;
    if (auto lanText = runtime::lanSets(next)) {
        if (*lanText != sets) {
            batch += *lanText;
            nextSets = std::move(*lanText);
        }
    } else if (system::command("", "ip", {"link", "show", "dev", next.LAN})) {
        closeStarted();
        return fail(lanText.error());
    }

    // 13. Nested bindings of the new configuration.
    auto staged = ppp::stageNestedAccess(candidate, next);
    if (!staged) {
        closeStarted();
        return fail(staged.error());
    }
    auto closeNewNested = [&] {
        for (auto& [name, binding] : *staged) {
            auto was = candidate.find(name);
            if (was == candidate.end() || was->second != binding) binding->close();
        }
    };
    auto undoStarts = [&] {
        closeStarted();
        closeNewNested();
    };

    // 14. Wireless ingress, reloaded only when its text changed.
    auto wireless = runtime::wirelessIngress(next);
    if (!wireless) {
        undoStarts();
        return fail(wireless.error());
    }
    // A new text is loaded with this batch; the devices it binds are read
    // just before, so that the upkeep sees any later re-creation.
    std::optional<runtime::wirelessApplied> nextWireless;
    if (*wireless != wirelessNFT.text) {
        batch += runtime::wirelessIngressBatch(*wireless);
        nextWireless = runtime::wirelessApplied{*wireless, runtime::wirelessBindings(*wireless)};
    }

    // 15-16. The configuration file (with its guard), then the hot list files.
    if (beforeWrite)
        if (auto wanted = beforeWrite(); !wanted) {
            undoStarts();
            return fail(wanted.error());
        }
    if (auto written = guard::writeConfig(next); !written) {
        undoStarts();
        return fail(written.error());
    }
    if (auto committed = hot->commit(); !committed) {
        undoStarts();
        std::vector<std::optional<Error>> errors{committed.error()};
        if (auto restored = hot->restore(); !restored) errors.push_back(restored.error());
        if (auto back = guard::writeConfig(*rollback); !back) errors.push_back(back.error());
        return fail(*join(errors));
    }

    // 17. One batch: forwards, LAN sets, wireless ingress and the access chains.
    batch += accessDispatch(nextRules, draining, cut, next, keptAsLoaded);
    if (auto loaded = system::command(batch, "nft", {"-f", "-"}); !loaded) {
        undoStarts();
        std::vector<std::optional<Error>> errors{loaded.error()};
        if (auto restored = hot->restore(); !restored) errors.push_back(restored.error());
        if (auto back = guard::writeConfig(*rollback); !back) errors.push_back(back.error());
        return fail(*join(errors));
    }

    // 18. In force: retire, cut, and take the new state.
    const auto now = std::chrono::system_clock::now();
    for (auto& r : leaving) r->retiredAt = now;
    for (auto& r : cut) {
        r->close();
        runtime::clearRuleFlows(config::accessFlowMark(r->slot));
    }
    retired = std::move(draining);
    if (nextSets) sets = std::move(*nextSets);
    rules = std::move(nextRules);
    config = next;
    if (nextWireless) wirelessNFT = std::move(*nextWireless);
    ppp::nestedTable previous = std::move(nested);
    nested = std::move(*staged);
    std::erase_if(endingNested, [&](const std::shared_ptr<ppp::runningNestedAccess>& b) {
        auto entry = nested.find(config::networkName(b->config.inner));
        return entry != nested.end() && entry->second == b;
    });
    for (const auto& [name, binding] : bindings)
        if (auto entry = nested.find(name); entry != nested.end()) entry->second->takeOver(binding);
    for (const auto& [name, binding] : previous) {
        auto entry = nested.find(name);
        if (entry == nested.end() || entry->second != binding) endingNested.push_back(binding);
    }
    return {};
}

void liveAccess::refresh(runtime::routePass& pass) {
    std::lock_guard lock(mu);

    if (auto failed = runtime::refreshWirelessIngress(config, wirelessNFT)) logLine(failed->text());

    if (auto failed = runtime::refreshLanSets(config, sets)) logLine(failed->text());

    for (auto& r : rules) runtime::refreshRoutes(r->routes, pass);

    for (auto& [name, binding] : nested) binding->refresh(config);

    // An ending binding whose inner tunnel still carries routed traffic is
    // left alone; the others are wound down, over several passes if an inner
    // is slow to stop.
    std::erase_if(endingNested, [](const std::shared_ptr<ppp::runningNestedAccess>& b) {
        if (runtime::tunnelUsedByRoutingPolicy(config::networkName(b->config.inner))) return false;
        return b->close();
    });

    if (retired.empty()) return;

    // Without the tracked marks nothing is known to have drained.
    auto tracked = runtime::trackedSlots();
    const auto now = std::chrono::system_clock::now();
    std::vector<accessRulePtr> staying, dropped;
    for (auto& r : retired) {
        const bool drained = tracked && now - r->retiredAt >= drainAge &&
                             !tracked->contains(config::accessFlowMark(r->slot));
        if (drained) {
            dropped.push_back(r);
        } else {
            runtime::refreshRoutes(r->routes, pass);
            staying.push_back(r);
        }
    }
    if (dropped.empty()) return;

    std::set<int> running;
    for (const auto& r : rules) running.insert(r->slot);
    const std::string batch = accessDispatch(rules, staying, dropped, config, running);
    if (auto loaded = system::command(batch, "nft", {"-f", "-"}); !loaded) {
        logLine(loaded.error().text());
        return;
    }
    for (auto& r : dropped) r->close();
    retired = std::move(staying);
}

}  // namespace ovelix::controller
