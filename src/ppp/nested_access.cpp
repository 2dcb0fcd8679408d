#include "ppp/nested_access.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/netaddr.h"
#include "base/process.h"
#include "base/unicode.h"
#include "config/mark_plan.h"
#include "ppp/dial.h"
#include "ppp/ipsec.h"
#include "ppp/nested_pptp_client.h"
#include "ppp/ppp_status.h"
#include "system/command.h"

namespace ovelix::ppp {

namespace {

std::mutex timingsLock;
nestedTimings timings;

using clock = std::chrono::system_clock;

constexpr int nestedPPTPSlots = 512;

bool upOrPending(const std::string& network) {
    auto s = pppStatus(network);
    return statusUp(s) || statusPending(s);
}

void logNested(const std::string& network, const Error& e) { logf("隧道嵌套 {}: {}", network, e.text()); }

// The route of a binding with no device: only the block route remains.
void blockOnly(runtime::policy& route) { (void)route.refresh(""); }

std::string fingerprint(const std::string& device) {
    if (device.empty()) return "";
    auto out = system::command("", "ip", {"-o", "-4", "addr", "show", "dev", device});
    if (!out) return device;
    return device + ":" + std::string(unicode::trimSpace(*out));
}

// A pipe whose read end is the worker's standard input, already holding the
// whole request and closed for writing, so the worker reads it to its end
// and no task of ours waits on it.
Result<int> requestPipe(const std::string& text) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return fail(wrap(errnoError(errno), "pipe"));
    if (text.size() > 65536 && ::fcntl(p[1], F_SETPIPE_SZ, int(text.size())) < 0) {
        int e = errno;
        ::close(p[0]);
        ::close(p[1]);
        return fail(wrap(errnoError(e), "pipe size"));
    }
    std::size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = ::write(p[1], text.data() + sent, text.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = errno;
            ::close(p[0]);
            ::close(p[1]);
            return fail(wrap(errnoError(e), "write nested PPTP request"));
        }
        sent += std::size_t(n);
    }
    ::close(p[1]);
    // The worker reads with blocking calls.
    ::fcntl(p[0], F_SETFL, 0);
    return p[0];
}

}  // namespace

nestedTimings currentNestedTimings() {
    std::lock_guard lock(timingsLock);
    return timings;
}

void setNestedTimings(const nestedTimings& t) {
    std::lock_guard lock(timingsLock);
    timings = t;
}

std::string nestedL2TPTableName(std::int64_t localPort) { return fmt::format("ov_nested_{}", localPort); }

std::string nestedL2TPDialTable(const std::string& peer, std::int64_t localPort, std::uint32_t mark) {
    // Priority -169 runs after the runtime dial chain (-170), so this mark
    // overrides the PPP server mark for this inner's L2TP traffic.
    return fmt::format(
        "add table inet {0}\n"
        "add chain inet {0} dial {{ type route hook output priority -169; policy accept; }}\n"
        "add rule inet {0} dial ip daddr {1} udp sport {2} counter meta mark set 0x{3:x}\n",
        nestedL2TPTableName(localPort), peer, localPort, mark);
}

std::string accountInUse(const config::config& c, const config::rule& inner) {
    const std::string self = config::networkName(inner);
    for (const auto& [name, t] : config::tunnels(c)) {
        if (name == self || t.Mode != "l2tp" || t.Peer != inner.Peer || t.Username != inner.Username) continue;
        if (upOrPending(name)) return name;
    }
    return "";
}

Result<std::shared_ptr<runningNestedAccess>> startNestedAccess(const config::nestedAccess& binding) {
    const config::rule& inner = binding.inner;
    const std::string name = config::networkName(inner);
    if (upOrPending(name)) return fail(errorf("内层连接 {} 仍在线或正在拨号，请先断开", name));
    auto peer = net::parseAddr(inner.Peer);
    if (!peer || !peer->is4()) return fail(errorf("内层连接 {} 缺少 IPv4 对端地址，请重新保存该连接", name));

    auto running = std::make_shared<runningNestedAccess>();
    running->config = binding;
    if (inner.Mode == "pptp") {
        for (int i = 0; i < nestedPPTPSlots; ++i) {
            const int slot = config::nestedPPTPSlot(name, i);
            const std::uint32_t mark = config::nestedPPTPMark(slot);
            runtime::policy route = runtime::markedPPPPolicies(mark, config::nestedPPTPTable(slot),
                                                               config::nestedPPTPPreference(slot), binding.outer)[0];
            auto installed = route.install();
            if (!installed) {
                if (installed.error().text().find("is already in use") != std::string::npos) continue;
                return fail(installed.error());
            }
            running->route = std::move(route);
            running->remove = std::move(*installed);
            running->pptpMark = mark;
            return running;
        }
        return fail("没有可用的内层 PPTP 路由表");
    }

    const int slot = config::nestedL2TPSlot(inner.LocalPort);
    if (slot < 0) return fail(errorf("内层连接 {} 缺少拨号端口，请重新保存该连接", name));
    const std::uint32_t mark = config::nestedL2TPMark(slot);
    runtime::policy route = runtime::markedPPPPolicies(mark, config::nestedL2TPTable(slot),
                                                       config::nestedL2TPPreference(slot), binding.outer)[0];
    auto installed = route.install();
    if (!installed) return fail(installed.error());
    const std::string table = nestedL2TPTableName(inner.LocalPort);
    if (auto loaded = system::command(nestedL2TPDialTable(peer->str(), inner.LocalPort, mark), "nft", {"-f", "-"});
        !loaded) {
        (*installed)();
        return fail(loaded.error());
    }
    running->route = std::move(route);
    running->remove = [table, undo = std::move(*installed)] {
        (void)system::command("", "nft", {"delete", "table", "inet", table});
        undo();
    };
    return running;
}

Result<nestedTable> stageNestedAccess(const nestedTable& current, const config::config& c) {
    nestedTable next;
    if (c.Disabled) return next;
    auto closeStarted = [&] {
        for (auto& [name, binding] : next) {
            auto was = current.find(name);
            if (was == current.end() || was->second != binding) binding->close();
        }
    };
    for (const auto& [name, binding] : config::nestedBindings(c)) {
        if (auto running = current.find(name); running != current.end()) {
            const config::nestedAccess& was = running->second->config;
            const bool changed =
                (binding.inner.Mode == "l2tp" &&
                 config::networkName(was.outer) != config::networkName(binding.outer)) ||
                was.inner.LocalPort != binding.inner.LocalPort || was.inner.Peer != binding.inner.Peer;
            if (changed) {
                closeStarted();
                return fail(errorf("请先移除 {} 的隧道嵌套规则，再更换其拨号路径", name));
            }
            next[name] = running->second;
            continue;
        }
        auto started = startNestedAccess(binding);
        if (!started) {
            closeStarted();
            return fail(started.error());
        }
        next[name] = std::move(*started);
    }
    return next;
}

void runningNestedAccess::refresh(const config::config& c) {
    const std::string inner = config::networkName(config.inner);
    const std::string outerName = config::networkName(config.outer);
    std::string device = runtime::currentDevice(outerName);
    if (usesIPsec(config.outer) && !activeIPsec(outerName)) device.clear();
    const std::string seen = fingerprint(device);
    if (pptpMark != 0) {
        refreshPPTP(device, seen);
        return;
    }
    if (auto pointed = route.refresh(device); !pointed) {
        logNested(inner, pointed.error());
        return;
    }
    if (seen != outer) {
        outer = seen;
        retryAt = {};
        if (upOrPending(inner)) {
            if (auto down = dialPPP("down", c, config.inner); !down) logNested(inner, down.error());
            return;
        }
    }
    if (device.empty() || upOrPending(inner) || clock::now() < retryAt) return;
    retryAt = clock::now() + currentNestedTimings().retry;
    if (auto other = accountInUse(c, config.inner); !other.empty()) {
        logf("隧道嵌套 {} 等待同一服务器账号的连接 {} 释放", inner, other);
        return;
    }
    if (auto up = dialPPP("up", c, config.inner); !up) logNested(inner, up.error());
}

void runningNestedAccess::refreshPPTP(const std::string& device, const std::string& seen) {
    const std::string inner = config::networkName(config.inner);
    if (seen != outer) {
        blockOnly(route);
        stopNestedPPTP();
        outer = seen;
        retryAt = {};
    }
    if (auto pointed = route.refresh(device); !pointed) {
        logNested(inner, pointed.error());
        return;
    }
    if (stopPPTP) {
        if (pptpDone && !pptpDone->fired()) return;
        stopPPTP = nullptr;
        pptpDone = nullptr;
    }
    if (device.empty() || clock::now() < retryAt) return;
    const nestedTimings t = currentNestedTimings();
    retryAt = clock::now() + t.retry;

    auto input = requestPipe(json::marshal(nestedPPTPRequest{config.inner, device, pptpMark}));
    if (!input) {
        logNested(inner, input.error());
        return;
    }
    auto pid = proc::spawn({.program = t.worker, .args = {"nested-pptp"}, .stdinFd = *input});
    ::close(*input);
    if (!pid) {
        logNested(inner, pid.error());
        return;
    }
    auto done = runtime::watchChild(*pid, [inner](const std::optional<Error>& exit) {
        if (exit) logNested(inner, *exit);
    });
    if (!done) {
        // Not pinned, but not reaped either: the PID is still our child's.
        ::kill(*pid, SIGKILL);
        (void)proc::waitChild(*pid);
        logNested(inner, done.error());
        return;
    }
    stopPPTP = runtime::rememberProcess("pptp:" + inner, *pid, "", *done);
    pptpDone = *done;
}

void runningNestedAccess::stopNestedPPTP() {
    if (!stopPPTP) return;
    (void)system::command("", "ip", {"link", "set", "dev", "pptp-" + config::networkName(config.inner), "down"});
    stopPPTP();
    // The registry's stop escalates to SIGKILL; the event fires right after.
    if (pptpDone)
        while (!pptpDone->waitFor(std::chrono::seconds(1))) {}
    stopPPTP = nullptr;
    pptpDone = nullptr;
    // A worker killed on its way out leaves its GRE input rule open.
    ppp::dropNestedPPTPFirewall(config::networkName(config.inner));
}

void runningNestedAccess::switchPPTPOuter(const config::nestedAccess& next) {
    blockOnly(route);
    stopNestedPPTP();
    config = next;
    outer.clear();
    retryAt = {};
    route.network = config::networkName(next.outer);
}

void runningNestedAccess::takeOver(const config::nestedAccess& next) {
    if (pptpMark != 0 && config::networkName(config.outer) != config::networkName(next.outer)) {
        switchPPTPOuter(next);
        return;
    }
    const config::rule& was = config.inner;
    const config::rule& now = next.inner;
    // What the worker dialled with: a running one would keep the old
    // credentials for as long as it lives.
    const bool redial = pptpMark != 0 && (was.Username != now.Username || was.Password != now.Password ||
                                          was.Encryption != now.Encryption || was.IPv6 != now.IPv6);
    if (redial) {
        stopNestedPPTP();
        retryAt = {};
    }
    config = next;
}

bool runningNestedAccess::close() {
    blockOnly(route);
    auto removeAll = [this] {
        if (!remove) return;
        auto undo = std::move(remove);
        remove = nullptr;
        undo();
    };
    if (pptpMark != 0) {
        stopNestedPPTP();
        removeAll();
        return true;
    }
    const std::string inner = config::networkName(config.inner);
    const nestedTimings t = currentNestedTimings();
    for (int i = 0; i < t.closeTries; ++i) {
        if (i > 0) std::this_thread::sleep_for(t.closePoll);
        if (!upOrPending(inner) && runtime::currentDevice(inner).empty()) {
            removeAll();
            return true;
        }
        if (i == 0)
            if (auto down = dial(inner, "down"); !down) logNested(inner, down.error());
    }
    logf("隧道嵌套 {} 仍在停止，保留阻断路由", inner);
    return false;
}

}  // namespace ovelix::ppp
