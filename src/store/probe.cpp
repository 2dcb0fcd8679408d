#include "store/probe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/process.h"
#include "config/derived.h"
#include "config/mark_plan.h"
#include "core/core_commands.h"
#include "core/files.h"
#include "core/probe_http.h"
#include "ppp/ipsec.h"
#include "render/sing_box.h"
#include "runtime/policy.h"
#include "store/cleanups.h"
#include "system/temp_dir.h"
#include "system/whole_file.h"

namespace ovelix::store {

using json::member;
using json::omitEmpty;

const json::recordTable<probeResult>& jsonTable(const probeResult*) {
    static const auto t = json::makeTable<probeResult>("store.probeResult", {{
        member("ok", &probeResult::OK),
        member("id", &probeResult::ID),
        member("kind", &probeResult::Kind),
        member("url", &probeResult::URL, omitEmpty),
        member("http_code", &probeResult::HTTPCode, omitEmpty),
        member("exit_code", &probeResult::ExitCode, omitEmpty),
        member("latency_ms", &probeResult::LatencyMS),
        member("output_b64", &probeResult::OutputB64, omitEmpty),
        member("headers_b64", &probeResult::HeadersB64, omitEmpty),
        member("stderr_b64", &probeResult::StderrB64, omitEmpty),
        member("error", &probeResult::Error, omitEmpty),
        member("fallback", &probeResult::Fallback, omitEmpty),
        member("scope", &probeResult::Scope, omitEmpty),
        member("tool", &probeResult::Tool, omitEmpty),
    }});
    return t;
}

bool pppConnected(const config::rule& exit) {
    const std::string network = config::networkName(exit);
    if (runtime::currentDevice(network).empty()) return false;
    return !(exit.Mode == "l2tp" && !exit.PSK.empty()) || ppp::activeIPsec(network);
}

namespace {

const config::node* findNode(const config::config& c, std::string_view id) {
    for (const auto& n : c.Nodes)
        if (n.ID == id) return &n;
    return nullptr;
}

probeOutcome failed(Error e) { return {"", std::move(e)}; }

// A forward is probed through its running listener: only what would block
// that listener is examined here.
probeOutcome probeForward(std::string_view id, probeResult& result, const config::config& c) {
    const config::forward* f = nullptr;
    for (const auto& candidate : c.Forwards)
        if (candidate.ID == id) f = &candidate;
    if (!f || f->Disabled) return failed(Error("listener is disabled or missing"));
    const config::forwardUser* user = nullptr;
    for (const auto& u : c.Users)
        if (u.ID == f->User) user = &u;
    if (user && user->Disabled) return failed(errorf("认证用户已停用，监听端口 {} 已暂停", f->Port));
    if (!f->Bypass) {
        const config::node* n = findNode(c, f->Node);
        if (n && config::managedPPP(*n) && runtime::currentDevice(config::networkName(config::nodeRule(*n))).empty())
            return failed(errorf("PPP 隧道未连接，监听端口 {} 的出口已阻断", f->Port));
        const config::node* pre = findNode(c, f->PreNode);
        if (pre && config::managedPPP(*pre) && !pppConnected(config::nodeRule(*pre)))
            return failed(errorf("前置 PPP {} 未连接，监听端口 {} 的代理出口已阻断", pre->Name, f->Port));
    }
    clearStaleProbes();
    return probeWeb(testSites(c), "http://" + config::dialAddress(*f), "", result, user);
}

// The exit a node, VPN or access probe goes through; mode empty when none.
Result<config::rule> chooseExit(std::string_view kind, std::string_view id, probeResult& result,
                                const config::config& c) {
    if (kind == "node" || kind == "vpn") {
        const config::node* n = findNode(c, id);
        if (!n) return fail("node not found");
        return config::nodeRule(*n);
    }
    if (kind == "access") {
        result.Scope = "access-egress";
        for (const auto& r : config::effectiveRules(c))
            if (r.Source == id) return r;
        return config::rule{};
    }
    return fail("invalid probe");
}

// The probe-mark policies of a PPP pre-node: installed, pointed at the
// pre-node's device, and registered for release (device route first, then
// the policy; the IPv6 one before the IPv4 one).
Status installPreNodePolicies(const config::rule& preExit, cleanupStack& cleanups) {
    for (const auto& p : runtime::markedPPPPolicies(config::probeMark, config::probeTable, config::probePreference,
                                                    preExit)) {
        auto remover = p.install();
        if (!remover) return fail(remover.error());
        cleanups.add(*remover);
        if (p.blockOnly) continue;
        auto routed = std::make_shared<runtime::policy>(p);
        cleanups.add([routed] { (void)routed->refresh(""); });
        if (auto refreshed = routed->refresh(runtime::currentDevice(routed->network)); !refreshed)
            return fail(refreshed.error());
    }
    return {};
}

// A proxy exit is probed through a temporary core: behind a PPP pre-node
// under the probe mark, which the pre-node's policies route into its tunnel.
probeOutcome probeProxy(config::rule exit, probeResult& result, const config::config& c, cleanupStack& cleanups) {
    config::node pre;
    if (const config::node* found = findNode(c, exit.PreNode)) pre = *found;
    std::uint32_t mark = 0;
    if (config::managedPPP(pre)) {
        config::rule preExit = config::nodeRule(pre);
        if (!pppConnected(preExit)) return failed(errorf("前置 PPP {} 未连接", pre.Name));
        if (auto installed = installPreNodePolicies(preExit, cleanups); !installed) return failed(installed.error());
        exit.PreNode.clear();
        mark = config::probeMark;
    }
    auto core = startProbeCore(exit, pre, mark, c, cleanups);
    if (!core) return failed(core.error());
    (void)awaitProbeCore(core->port);
    return probeWeb(testSites(c), fmt::format("http://127.0.0.1:{}", core->port), "", result, nullptr);
}

}  // namespace

Result<probeCore> startProbeCore(const config::rule& exit, const config::node& preNode, std::uint32_t mark,
                                 const config::config& c, cleanupStack& cleanups) {
    auto port = core::freeLoopbackPort();
    if (!port) return fail(port.error());

    config::config temporary;
    temporary.LAN = c.LAN;
    config::node probeNode;
    static_cast<config::rule&>(probeNode) = exit;
    probeNode.ID = "probe";
    probeNode.Name = "probe";
    temporary.Nodes.push_back(probeNode);
    if (!exit.PreNode.empty()) temporary.Nodes.push_back(preNode);
    config::forward f;
    f.ID = "probe";
    f.Listen = "127.0.0.1";
    f.Port = *port;
    f.Node = "probe";
    f.DNS = exit.DNS;
    f.PreNode = exit.PreNode;
    temporary.Forwards.push_back(f);
    temporary.BlockList = c.BlockList;
    temporary.DirectList = c.DirectList;
    auto document = render::singBoxConfig(std::nullopt, std::nullopt, mark, temporary);
    if (!document) return fail(document.error());

    auto dir = system::makeTemporaryDirectory(coreDirPrefix);
    if (!dir) return fail(dir.error());
    cleanups.add([path = *dir] { (void)core::removeTree(path); });
    const std::string configPath = *dir + "/config.json";
    if (auto written = system::writeNewFile(configPath, document->json, 0600); !written) return fail(written.error());

    auto options = core::runOptions(core::coreLink, configPath);
    int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) return fail(pathError("open", "/dev/null", errno));
    options.stdoutFd = devNull;
    options.stderrFd = devNull;
    options.parentDeathSignal = SIGKILL;
    auto pid = proc::spawn(options);
    ::close(devNull);
    if (!pid) return fail(pid.error());
    cleanups.add([pid = *pid] {
        ::kill(pid, SIGKILL);
        (void)proc::waitChild(pid);
    });
    // The core's identity, for the probe after this one should this one be
    // killed before it ends the core.
    auto started = proc::processStartTime(*pid);
    if (auto recorded = system::writeNewFile(*dir + "/" + std::string(corePidFile),
                                             fmt::format("{} {}\n", *pid, started.value_or(0)), 0600);
        !recorded)
        return fail(recorded.error());
    return probeCore{.port = *port, .pid = *pid, .dir = *dir};
}

bool awaitProbeCore(std::uint16_t port) {
    for (int attempt = 0; attempt < coreReadyAttempts; ++attempt) {
        if (core::loopbackAccepts(port, coreReadyStep)) return true;
        std::this_thread::sleep_for(coreReadyStep);
    }
    return false;
}

std::vector<std::string> testSites(const config::config& c) {
    if (c.TestSite == "ipinfo") return {std::string(jsonEchoSite), std::string(plainEchoSite)};
    return {std::string(plainEchoSite), std::string(jsonEchoSite)};
}

probeOutcome probe(std::string_view kind, std::string_view id, probeResult& result, const config::config& c) {
    if (kind == "forward") return probeForward(id, result, c);
    auto exit = chooseExit(kind, id, result, c);
    if (!exit) return failed(exit.error());
    if (exit->Mode.empty()) return failed(Error("rule not found"));

    // Released last-first once the requests are done, on every way out.
    cleanupStack cleanups;
    if (config::ppp(*exit)) {
        const std::string network = config::networkName(*exit);
        const std::string device = runtime::currentDevice(network);
        if (device.empty()) return failed(Error("PPP 隧道未连接"));
        if (exit->Mode == "l2tp" && !exit->PSK.empty() && !ppp::activeIPsec(network))
            return failed(Error("L2TP/IPsec 安全关联未建立"));
        clearStaleProbes();
        auto undo = addPPPProbeRoutes(device);
        if (!undo) return failed(undo.error());
        cleanups.add(*undo);
        return probeWeb(testSites(c), "", device, result, nullptr);
    }
    clearStaleProbes();
    if (config::proxy(*exit)) return probeProxy(*exit, result, c, cleanups);
    return probeWeb(testSites(c), "", "", result, nullptr);
}

json::Value runProbe(std::string_view kind, std::string_view id, const config::config& c) {
    const auto start = std::chrono::steady_clock::now();
    probeResult result;
    result.ID = std::string(id);
    result.Kind = std::string(kind);
    auto outcome = probe(kind, id, result, c);
    if (!result.latencySet)
        result.LatencyMS =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    result.OK = !outcome.error;
    if (!outcome.body.empty()) result.OutputB64 = base64::encode(outcome.body);
    if (outcome.error) result.Error = outcome.error->text();
    // Through the generic value, so that the keys come out sorted like
    // those of every other reply.
    auto value = json::parse(json::marshal(result));
    return value ? *value : json::Value(json::Object{});
}

}  // namespace ovelix::store
