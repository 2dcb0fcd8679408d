#include "ppp/dial.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/unicode.h"
#include "config/config.h"
#include "config/derived.h"
#include "config/mark_plan.h"
#include "guard/write_config.h"
#include "ppp/ipsec.h"
#include "ppp/ppp_staging.h"
#include "ppp/ppp_status.h"
#include "ppp/uci_stage.h"
#include "system/command.h"
#include "system/lock_file.h"
#include "system/staged_file.h"
#include "system/temp_dir.h"

namespace ovelix::ppp {

namespace {

std::mutex timingsMutex;
dialTimings timings;

// Go's strconv.Atoi: an optional sign and decimal digits, nothing around them.
std::optional<long long> decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    long long n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

bool ipsecPort(long long port) { return port >= config::ipsecPortFirst && port <= config::ipsecPortLast; }

void writeDialStatus(const std::string& network, const Error& e) {
    (void)system::replaceFile(dialStatusPath(network), e.text(), false);
}

Status dialUnlocked(std::string_view action, const config::config& c, config::rule& exit, const std::string& name) {
    if (action == "down" || action == "restart") {
        if (auto done = stopPPPTunnel(exit); !done) return done;
        if (action == "down") return {};
    }
    const bool ipsec = usesIPsec(exit);
    if (exit.Mode == "l2tp" && !ipsec) {
        if (auto done = ensureL2TPProtocol(exit); !done) return done;
    }

    if (statusUp(pppStatus(name))) {
        if (!ipsec || activeIPsec(name)) return {};
        // Up without its security association: the L2TP session runs in
        // the clear or not at all, so it is dialled anew.
        if (auto done = dial(name, "down"); !done) return done;
    }

    if (ipsec) {
        for (const auto& [other, t] : config::tunnels(c)) {
            if (other == name || !usesIPsec(t) || t.Peer != exit.Peer || t.PSK == exit.PSK) continue;
            auto s = pppStatus(other);
            if (statusUp(s) || statusPending(s))
                return fail(errorf("同一 IPsec 对端的接口 {} 正在使用不同的预共享密钥", other));
        }
        if (exit.Peer.empty()) return fail("缺少已解析的 L2TP/IPsec 对端，请重新保存此连接");
        auto port = allocateIPsecPort();
        if (!port) return fail(port.error());
        exit.LocalPort = *port;
        if (auto done = ensureL2TPProtocol(exit); !done) return done;
        if (auto done = guardIPsec(true, exit); !done) return done;
        if (auto done = startIPsec(exit); !done) {
            (void)guardIPsec(false, exit);
            return done;
        }
    }

    if (auto done = dial(name, "up"); !done) {
        if (ipsec) {
            stopIPsec(name);
            (void)guardIPsec(false, exit);
        }
        return done;
    }
    return {};
}

// The candidates of a dial command: the node of that ID, else the effective
// access rules in order.
std::optional<config::rule> findExit(const std::string& nodeID, const std::string& source, const config::config& c) {
    std::vector<config::rule> candidates;
    if (!nodeID.empty()) {
        for (const auto& n : c.Nodes)
            if (n.ID == nodeID) {
                candidates.push_back(config::nodeRule(n));
                break;
            }
    } else {
        candidates = config::effectiveRules(c);
    }
    for (const auto& r : candidates) {
        if (!config::managedPPP(r)) continue;
        if ((!nodeID.empty() && r.Node == nodeID) || (!source.empty() && r.Source == source)) return r;
    }
    return std::nullopt;
}

}  // namespace

dialTimings currentDialTimings() {
    std::lock_guard lock(timingsMutex);
    return timings;
}

void setDialTimings(const dialTimings& t) {
    std::lock_guard lock(timingsMutex);
    timings = t;
}

std::string dialStatusPath(std::string_view network) {
    return "/var/run/ovelix-ppp-" + std::string(network) + ".status";
}

bool usesIPsec(const config::rule& exit) { return exit.Mode == "l2tp" && !exit.PSK.empty(); }

Status dial(const std::string& network, std::string_view action) {
    if (action == "up") {
        std::string request = "{\"interface\":" + json::encodeString(network) + "}";
        if (system::command("", "ubus", {"call", "network.interface", "up", request})) return {};
        if (auto done = system::command("", "ifup", {network}); !done) return fail(done.error());
        return {};
    }
    if (auto done = system::command("", "ubus", {"call", "network.interface." + network, "down"}); !done)
        return fail(done.error());
    return {};
}

Status stopPPPTunnel(config::rule exit) {
    const std::string name = config::networkName(exit);
    if (auto done = dial(name, "down"); !done) return done;
    if (!usesIPsec(exit)) return {};
    // The session to remove is the one the committed interface used.
    if (int port = currentL2TPPort(name); ipsecPort(port)) exit.LocalPort = port;
    const dialTimings t = currentDialTimings();
    const auto deadline = std::chrono::steady_clock::now() + t.stopLimit;
    for (;;) {
        auto s = pppStatus(name);
        if (!statusUp(s) && !statusPending(s)) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(t.stopPoll);
    }
    stopIPsec(name);
    (void)guardIPsec(false, exit);
    return {};
}

Status dialPPP(std::string_view action, const config::config& c, const config::rule& exit) {
    auto release = system::lockFile("ppp-dial");
    if (!release) return fail(release.error());
    system::heldLock held{std::move(*release)};
    return dialPPPUnlocked(action, c, exit);
}

Status dialPPPUnlocked(std::string_view action, const config::config& c, config::rule exit) {
    const std::string name = config::networkName(exit);
    ::unlink(dialStatusPath(name).c_str());
    auto done = dialUnlocked(action, c, exit, name);
    if (!done) writeDialStatus(name, done.error());
    return done;
}

Status ensureL2TPProtocol(const config::rule& exit) {
    const std::string name = config::networkName(exit);
    const std::string path = "network." + name;
    auto dir = system::makeTemporaryDirectory("ov-l2tp-uci-");
    if (!dir) return fail(dir.error());
    const stageRemoval cleanup{*dir};
    uciStage stage{*dir};
    auto get = [&](const std::string& option) {
        auto out = stage.run({"get", path + "." + option});
        return out ? *out : std::string();
    };

    const std::string proto = get("proto");
    const std::string port = get("ov_local_port");
    const std::string wantedPort = std::to_string(exit.LocalPort);
    if (proto == "ov_l2tp" && port == wantedPort) return {};

    if (!netifdHasProtocol("ov_l2tp")) return fail(errorf("netifd 未加载 {}，请安装插件后重启网络服务", "ov_l2tp"));
    if (get("ovelix_managed") != "1" || (proto != "l2tp" && proto != "ov_l2tp"))
        return fail(errorf("接口 {} 不是Ovelix管理的 L2TP 接口", name));

    auto s = pppStatus(name);
    if (statusUp(s) || statusPending(s)) {
        if (auto done = dial(name, "down"); !done) return done;
    }
    const long long oldPort = decimal(port).value_or(0);
    if (proto == "l2tp" || ipsecPort(oldPort)) {
        config::rule old = exit;
        old.LocalPort = oldPort;
        stopIPsec(name);
        (void)guardIPsec(false, old);
    }
    for (const std::vector<std::string>& step : {std::vector<std::string>{"set", path + ".proto=ov_l2tp"},
                                                  std::vector<std::string>{"set", path + ".ov_local_port=" + wantedPort},
                                                  std::vector<std::string>{"commit", "network"}}) {
        if (auto done = stage.run(step); !done) return fail(done.error());
    }
    if (auto done = system::command("", "ubus", {"call", "network", "reload"}); !done) return fail(done.error());
    return {};
}

int currentL2TPPort(const std::string& network) {
    auto out = system::command("", "uci", {"-q", "get", "network." + network + ".ov_local_port"});
    if (!out) return 0;
    auto n = decimal(unicode::trimSpace(*out));
    if (!n || *n < INT32_MIN || *n > INT32_MAX) return 0;
    return int(*n);
}

automaticAttempt tryAutomaticPPP(const std::string& path, const std::string& network) {
    auto release = system::lockFile("ppp-dial");
    if (!release) return {false, release.error()};
    system::heldLock held{std::move(*release)};

    auto read = config::readConfig(path);
    if (!read) return {false, read.error()};
    config::config& c = *read;
    auto all = config::tunnels(c);
    auto found = all.find(network);
    if (c.Disabled || found == all.end() || !found->second.Auto || config::nestedBindings(c).contains(network))
        return {true, std::nullopt};
    config::rule exit = found->second;
    if (exit.Mode == "l2tp") {
        if (auto done = syncPPPAuth(c); !done) return {false, done.error()};
        if (auto done = config::assignL2TPPorts(c); !done) return {false, done.error()};
        all = config::tunnels(c);
        found = all.find(network);
        if (found == all.end()) return {true, std::nullopt};
        exit = found->second;
    }

    auto s = pppStatus(network);
    if (statusUp(s) && (!usesIPsec(exit) || activeIPsec(network))) {
        logf("{} 开机自动连接已就绪", network);
        return {true, std::nullopt};
    }
    if (statusPending(s)) return {false, std::nullopt};
    if (auto done = dialPPPUnlocked("up", c, exit); !done) return {false, done.error()};
    return {false, std::nullopt};
}

void dialAutomaticPPP(std::stop_token stop, const std::string& path, const config::config& c) {
    std::vector<std::string> ipsec, others;
    for (const auto& [name, exit] : config::tunnels(c)) {
        if (!exit.Auto) continue;
        (usesIPsec(exit) ? ipsec : others).push_back(name);
    }
    // The table is ordered by name already; the groups keep that order.
    std::vector<std::string> pending = std::move(ipsec);
    pending.insert(pending.end(), others.begin(), others.end());

    std::mutex m;
    std::condition_variable_any wake;
    while (!pending.empty()) {
        std::vector<std::string> next;
        for (const auto& name : pending) {
            if (stop.stop_requested()) return;
            auto attempt = tryAutomaticPPP(path, name);
            if (attempt.error) logf("{} 开机拨号失败，稍后重试: {}", name, attempt.error->text());
            if (!attempt.done) next.push_back(name);
        }
        pending = std::move(next);
        if (pending.empty()) return;
        std::unique_lock lock(m);
        if (wake.wait_for(lock, stop, currentDialTimings().automaticPass, [] { return false; })) return;
        if (stop.stop_requested()) return;
    }
}

Status storePPPAuto(bool autoDial, config::config& c, const config::rule& exit) {
    config::rule* target = nullptr;
    if (!exit.Node.empty()) {
        for (auto& n : c.Nodes)
            if (n.ID == exit.Node) {
                target = &n;
                break;
            }
    }
    if (!target && c.Rules) {
        for (auto& r : *c.Rules)
            if (r.Source == exit.Source) {
                target = &r;
                break;
            }
    }
    if (!target) return fail("managed PPP rule not found");
    target->Auto = autoDial;
    return guard::writeConfig(c);
}

Status changePPPDialState(const std::string& nodeID, const std::string& source, std::string_view action,
                          config::config& c) {
    auto exit = findExit(nodeID, source, c);
    if (!exit) return fail("managed PPP rule not found");
    const std::string name = config::networkName(*exit);
    if (config::nestedBindings(c).contains(name))
        return fail(errorf("连接 {} 由隧道嵌套规则控制，请先移除该规则", name));
    if (action != "down") {
        if (!system::command("", "nft", {"list", "table", "inet", "ovelix"})) return fail("start Ovelix before dialing");
    }
    if (action == "up") {
        if (auto done = system::command("", "/etc/init.d/ovelix", {"enable"}); !done) return fail(done.error());
    }
    if (action == "up" || action == "down") {
        const bool wanted = action == "up";
        if (exit->Auto != wanted) {
            if (auto done = storePPPAuto(wanted, c, *exit); !done) return done;
        }
    }
    return dialPPP(action, c, *exit);
}

}  // namespace ovelix::ppp
