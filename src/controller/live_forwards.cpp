#include "controller/live_forwards.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/netaddr.h"
#include "base/side_by_side.h"
#include "config/config.h"
#include "config/derived.h"
#include "config/mark_plan.h"
#include "controller/live_access.h"
#include "render/nft_rules.h"
#include "render/sing_box.h"
#include "runtime/conntrack.h"
#include "system/command.h"

namespace ovelix::controller {
namespace {

constexpr const char* slotsExhausted = "代理转发没有空闲监听资源，请等待旧连接自然结束后再保存";

// A bypass forward, or one that names no node, leaves directly: its node,
// pre-node and lists do not matter and its DNS is fixed.
config::forward normalisedExit(const config::forward& f) {
    if (!f.Bypass && !f.Node.empty()) return f;
    config::forward out = f;
    out.Bypass = true;
    out.Node.clear();
    out.PreNode.clear();
    out.DNS = "ali_udp";
    out.Lists = config::listSelection{};
    return out;
}

std::string listenHost(const config::forward& f) { return f.Listen.empty() ? std::string("0.0.0.0") : f.Listen; }

bool listensIPv4(const config::forward& f) {
    auto a = net::parseAddr(listenHost(f));
    return !a || a->is4();
}

// host:port, an IPv6 host in brackets.
std::string joinHostPort(const std::string& host, std::int64_t port) {
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

const config::forwardUser* userOf(const config::config& c, const std::string& id) {
    for (const auto& u : c.Users)
        if (u.ID == id) return &u;
    return nullptr;
}

// The forward or its user is switched off. A user id that names no user
// disables nothing.
bool forwardSwitchedOff(const config::config& c, const config::forward& f) {
    if (f.Disabled) return true;
    const config::forwardUser* u = f.User.empty() ? nullptr : userOf(c, f.User);
    return u && u->Disabled;
}

// A forward that gets no listener: the whole configuration, the forward or
// its user is switched off.
bool forwardOff(const config::config& c, const config::forward& f) { return c.Disabled || forwardSwitchedOff(c, f); }

std::optional<config::node> namedNode(const config::config& c, const std::string& id) {
    for (const auto& n : c.Nodes)
        if (n.ID == id) return n;
    return config::node{};
}

// Listens on the address as the worker will (wildcards on a dual-stack
// socket where the kernel has IPv6, SO_REUSEADDR) and closes at once. The
// cause reads like the worker's own: "listen tcp HOST:PORT: bind: ...".
Status testListen(const config::forward& f) {
    const std::string host = listenHost(f);
    const std::string where = joinHostPort(host, f.Port);
    auto unusable = [&](const Error& cause) {
        return withCause(fmt::format("公开监听地址 {} 无法使用: {}", where, cause.text()), cause);
    };
    auto refused = [&](const char* step, int e) {
        return unusable(Error(fmt::format("listen tcp {}: {}: {}", where, step, errnoText(e)), ErrorKind::errnoValue, e));
    };
    auto addr = net::parseAddr(host);
    if (!addr || !addr->zone.empty() || f.Port < 0 || f.Port > 65535)
        return fail(unusable(errorf("listen tcp {}: invalid address", where)));
    sockaddr_storage storage{};
    socklen_t length = 0;
    int fd = -1;
    if (addr->isUnspecified() || addr->is6()) {
        fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(std::uint16_t(f.Port));
            if (!addr->isUnspecified()) std::memcpy(&a->sin6_addr, addr->bytes.data(), 16);
            length = sizeof *a;
            int only = addr->isUnspecified() ? 0 : 1;
            (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        } else if (addr->is6()) {
            return fail(refused("socket", errno));
        }
    }
    if (fd < 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(refused("socket", errno));
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(std::uint16_t(f.Port));
        std::memcpy(&a->sin_addr, addr->bytes.data(), 4);
        length = sizeof *a;
    }
    int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    Status out;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        out = fail(refused("bind", errno));
    } else if (::listen(fd, 1) != 0) {
        out = fail(refused("listen", errno));
    }
    ::close(fd);
    return out;
}

// The routes of a listener equal another's, whatever device each points at now.
bool sameRoutes(const std::vector<runtime::policy>& a, const std::vector<runtime::policy>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        runtime::policy x = a[i], y = b[i];
        x.device.clear();
        y.device.clear();
        if (!(x == y)) return false;
    }
    return true;
}

// A slot whose policy routing another holder took.
bool routingTaken(const Error& e) { return e.text().find("is already in use") != std::string::npos; }

bool contains(const std::vector<forwardListenerPtr>& list, const forwardListenerPtr& l) {
    return std::find(list.begin(), list.end(), l) != list.end();
}

}  // namespace

Result<forwardListenerPtr> newForwardListener(int slot, const config::config& c, const config::forward& f) {
    config::forward backend = normalisedExit(f);
    backend.Port = config::forwardBackendPort(slot);
    backend.Listen = listensIPv4(f) ? "0.0.0.0" : "::";

    // The worker sees this forward alone and reads its lists from the hot
    // list files, so that list changes need no restart.
    config::config own = config::clone(c);
    own.fileRuleSets = true;
    own.Rules = std::vector<config::rule>{};
    own.Wireless.clear();
    own.Forwards = {backend};
    auto data = render::singBoxConfig(std::vector<int>{}, std::vector<int>{slot}, 0, own);
    if (!data) return fail(data.error());
    own.BlockList.clear();
    own.DirectList.clear();
    own.RuleSets.clear();
    own.Forwards[0].Lists.reset();
    auto signature = render::singBoxConfig(std::vector<int>{}, std::vector<int>{slot}, 0, own);
    if (!signature) return fail(signature.error());

    auto l = std::make_shared<forwardListener>();
    l->id = f.ID;
    l->address = config::dialAddress(backend);
    l->Public = f;
    l->slot = slot;
    l->data = std::move(data->json);
    l->signature = std::move(signature->json);
    l->core = resolvedCore();
    l->hotLists = true;
    l->routes = runtime::forwardPolicies(slot, f, namedNode(c, f.Node), namedNode(c, f.PreNode));
    return l;
}

bool forwardListener::running() const { return done && !done->fired(); }

Status forwardListener::start() {
    if (auto usable = testListen(Public); !usable) return fail(usable.error());
    for (auto& route : routes) {
        auto removal = route.install();
        if (!removal) {
            close();
            return fail(removal.error());
        }
        cleanup.push_back(std::move(*removal));
        if (!route.blockOnly) {
            if (auto pointed = route.refresh(runtime::currentDevice(route.network)); !pointed) {
                close();
                return fail(pointed.error());
            }
        }
    }
    auto worker = runtime::startBoxListener(data, address);
    if (!worker) {
        close();
        return fail(worker.error());
    }
    cleanup.push_back(std::move(worker->stop));
    done = worker->done;
    retryAt = {};
    return {};
}

void forwardListener::close() {
    for (auto it = cleanup.rbegin(); it != cleanup.rend(); ++it)
        if (*it) (*it)();
    cleanup.clear();
    done = nullptr;
    // A default route through a device outlives the removal of the rule.
    for (auto& route : routes) (void)route.refresh("");
}

bool forwardExitChanged(const config::forward& before, const config::forward& after) {
    const config::forward a = normalisedExit(before), b = normalisedExit(after);
    return a.Node != b.Node || a.PreNode != b.PreNode || a.Bypass != b.Bypass;
}

std::string forwardDispatch(const std::vector<forwardListenerPtr>& listeners) {
    const std::string_view t = render::nftTable;
    std::string out = fmt::format("flush chain inet {} forward_redirect\n", t);
    for (const auto& l : listeners) {
        // A stopped listener gets no line: one not running, whether never
        // started or with an exited worker.
        if (!l->running()) continue;
        const std::string host = listenHost(l->Public);
        auto addr = net::parseAddr(host);
        std::string match;
        if (addr && addr->isUnspecified()) {
            match = addr->is4() ? "meta nfproto ipv4" : "meta nfproto ipv6";
        } else if (addr) {
            match = fmt::format("{} daddr {}", addr->is4() ? "ip" : "ip6", addr->str());
        } else {
            continue;  // validation admits no such forward; never a rule without an address match
        }
        fmt::format_to(std::back_inserter(out),
                       "add rule inet {} forward_redirect {} tcp dport {} ct mark set (ct mark & 0x{:08x}) | 0x{:08x} "
                       "counter redirect to :{}\n",
                       t, match, l->Public.Port, 0x00000fffu, config::forwardFlowMark(l->slot),
                       config::forwardBackendPort(l->slot));
    }
    return out;
}

std::string forwardBackendsText(const std::vector<std::vector<forwardListenerPtr>>& lists) {
    const std::string_view t = render::nftTable;
    std::string out = fmt::format("flush set inet {} forward_backends\n", t);
    std::vector<int> slots;
    for (const auto& list : lists)
        for (const auto& l : list)
            if (std::find(slots.begin(), slots.end(), l->slot) == slots.end()) slots.push_back(l->slot);
    if (slots.empty()) return out;
    std::string ports;
    for (int s : slots) {
        if (!ports.empty()) ports += ", ";
        ports += std::to_string(config::forwardBackendPort(s));
    }
    fmt::format_to(std::back_inserter(out), "add element inet {} forward_backends {{ {} }}\n", t, ports);
    return out;
}

Status protectForwardBackends(const std::vector<std::vector<forwardListenerPtr>>& lists) {
    auto loaded = system::command(forwardBackendsText(lists), "nft", {"-f", "-"});
    if (!loaded) return fail(loaded.error());
    return {};
}

Result<std::vector<forwardListenerPtr>> liveForwards::plan(const config::config& c) {
    auto ports = runtime::localPortsInUse();
    if (!ports) return fail(ports.error());

    std::vector<bool> taken(config::slotCount, false);
    for (const auto& f : c.Forwards) {
        const std::int64_t s = f.Port - config::forwardBackendPort(0);
        if (s >= 0 && s < config::slotCount) taken[std::size_t(s)] = true;
    }
    for (const auto& l : retired) taken[std::size_t(l->slot)] = true;
    std::map<std::string, forwardListenerPtr> current;
    for (const auto& l : listeners) {
        taken[std::size_t(l->slot)] = true;
        current.emplace(l->id, l);
    }

    const std::string core = resolvedCore();
    const std::vector<std::string>& targets = c.apply.Forwards;
    std::vector<forwardListenerPtr> out;
    for (const auto& f : c.Forwards) {
        if (forwardOff(c, f)) continue;

        if (auto found = current.find(f.ID); found != current.end()) {
            const forwardListenerPtr& old = found->second;
            if (!forwardExitChanged(old->Public, f) && old->Public.Port == f.Port &&
                listenHost(old->Public) == listenHost(f)) {
                auto candidate = newForwardListener(old->slot, c, f);
                if (!candidate) return fail(candidate.error());
                if (old->hotLists && old->core == core &&
                    std::find(targets.begin(), targets.end(), f.ID) == targets.end() &&
                    old->Public.Lists == f.Lists && old->signature == (*candidate)->signature &&
                    sameRoutes(old->routes, (*candidate)->routes)) {
                    out.push_back(old);
                    current.erase(found);
                    continue;
                }
            }
        }

        // A fresh slot: free in our own books, its backend port unused, and
        // its policy routing not held by anyone else (a stale rule left by
        // another program must not block a forward for good).
        forwardListenerPtr built;
        for (int s = 0; s < config::slotCount && !built; ++s) {
            if (taken[std::size_t(s)] || ports->contains(std::uint16_t(config::forwardBackendPort(s)))) continue;
            taken[std::size_t(s)] = true;
            auto candidate = newForwardListener(s, c, f);
            if (!candidate) return fail(candidate.error());
            bool free = true;
            for (const auto& route : (*candidate)->routes) {
                auto available = route.available();
                if (available) continue;
                if (!routingTaken(available.error())) return fail(available.error());
                free = false;
                break;
            }
            if (free) built = std::move(*candidate);
        }
        if (!built) return fail(slotsExhausted);
        out.push_back(std::move(built));
    }
    return out;
}

std::set<std::string> liveForwards::changedRules(const config::config& c) const {
    std::map<std::string, const config::forward*> configured;
    for (const auto& f : c.Forwards) configured.emplace(f.ID, &f);
    std::set<std::string> cut;
    // Switching the whole configuration off is no cut: its listeners are
    // retired by the plan and drain, as the access rules do.
    auto gone = [&](const forwardListener& l) {
        auto found = configured.find(l.id);
        return found == configured.end() || forwardSwitchedOff(c, *found->second);
    };
    for (const auto& l : listeners) {
        auto found = configured.find(l->id);
        if (found != configured.end() && forwardExitChanged(l->Public, *found->second)) cut.insert(l->id);
        if (gone(*l)) cut.insert(l->id);
    }
    for (const auto& l : retired)
        if (gone(*l)) cut.insert(l->id);
    return cut;
}

Status liveForwards::apply(const updateStep& update, const config::config& c) {
    std::lock_guard lock(mu);

    // 1. What is cut at once, and the plan.
    const std::set<std::string> cut = changedRules(c);
    auto planned = plan(c);
    if (!planned) return fail(planned.error());

    // 2. Every backend port in use now or after the update is closed to
    // direct connections before any new worker listens.
    if (auto protectedNow = protectForwardBackends({listeners, retired, *planned}); !protectedNow)
        return fail(protectedNow.error());

    std::vector<forwardListenerPtr> started;
    auto undo = [&] {
        for (auto& l : started) l->close();
        // The set goes back to the ports of the listeners that stay.
        if (auto back = protectForwardBackends({listeners, retired}); !back) logf("{}", back.error().text());
    };

    // 3. New listeners, in plan order.
    for (const auto& l : *planned) {
        if (contains(listeners, l)) continue;
        if (auto ok = l->start(); !ok) {
            undo();
            return fail(withCause(fmt::format("启动代理转发 {} 失败: {}", l->address, ok.error().text()), ok.error()));
        }
        started.push_back(l);
    }

    // 4. The configuration and one batch with the forward dispatch and the access rules.
    if (auto updated = update(forwardDispatch(*planned), c); !updated) {
        undo();
        return fail(updated.error());
    }

    // 5. Listeners out of the plan keep running for their connections.
    const auto now = std::chrono::system_clock::now();
    for (const auto& l : listeners) {
        if (contains(*planned, l)) continue;
        l->retiredAt = now;
        retired.push_back(l);
    }

    // 6. Those whose exit changed or whose forward is gone are cut.
    for (const auto& l : retired) {
        if (!cut.contains(l->id) || l->stopped) continue;
        l->close();
        l->routes.clear();
        l->stopped = true;
        runtime::clearRuleFlows(config::forwardFlowMark(l->slot));
    }

    // 7.
    listeners = std::move(*planned);
    return {};
}

void liveForwards::refresh() {
    std::lock_guard lock(mu);
    runtime::routePass pass;
    for (const auto& l : listeners) {
        if (l->done && l->done->fired()) {
            l->close();
            logf("代理转发 {} 已退出，等待重新启动", l->address);
        } else if (l->running()) {
            runtime::refreshRoutes(l->routes, pass);
        }
    }
    if (retired.empty()) return;

    auto marks = runtime::trackedSlots();
    const auto now = std::chrono::system_clock::now();
    std::vector<forwardListenerPtr> staying;
    bool dropped = false;
    for (const auto& l : retired) {
        if (marks && now - l->retiredAt >= drainAge && !marks->contains(config::forwardFlowMark(l->slot))) {
            l->close();
            dropped = true;
            continue;
        }
        runtime::refreshRoutes(l->routes, pass);
        staying.push_back(l);
    }
    if (!dropped) return;
    retired = std::move(staying);
    (void)protectForwardBackends({listeners, retired});
}

bool liveForwards::retryNext(std::chrono::system_clock::time_point now) {
    std::lock_guard lock(mu);
    // "Stopped" here means not running: never started, or its worker exited.
    forwardListenerPtr due;
    for (const auto& l : listeners)
        if (!l->running() && l->retryAt <= now) {
            due = l;
            break;
        }
    if (!due) return false;

    if (auto protectedNow = protectForwardBackends({listeners, retired}); !protectedNow) {
        due->retryAt = now + retryDelay;
        logf("{}", protectedNow.error().text());
        return true;
    }
    // An exited worker not yet seen by refresh still holds its routes.
    if (due->done) due->close();
    Status outcome = due->start();
    if (outcome) {
        if (auto loaded = system::command(forwardDispatch(listeners), "nft", {"-f", "-"}); !loaded)
            outcome = fail(loaded.error());
    }
    if (!outcome) {
        due->close();
        due->retryAt = std::chrono::system_clock::now() + retryDelay;
        logf("启动代理转发 {} 失败，稍后重试: {}", due->address, outcome.error().text());
    }
    return true;
}

void liveForwards::maintain(std::stop_token stop) {
    std::mutex waitMu;
    std::condition_variable_any wake;
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
        refresh();
        const auto now = std::chrono::system_clock::now();
        while (!stop.stop_requested() && retryNext(now)) {
        }
        next += period;
        const auto present = std::chrono::steady_clock::now();
        // Like a ticker: a pass that overran its period does not queue more than one tick.
        if (next < present) next = present;
        std::unique_lock wait(waitMu);
        wake.wait_until(wait, stop, next, [] { return false; });
    }
}

void liveForwards::close() {
    std::lock_guard lock(mu);
    // Side by side: each close mostly waits for its worker to exit.
    for (const auto* list : {&listeners, &retired})
        sideBySide(list->size(), workerStartsAtOnce(), [&](std::size_t i) { (*list)[i]->close(); });
}

}  // namespace ovelix::controller
