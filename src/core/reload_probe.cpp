#include "core/reload_probe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/quote.h"
#include "core/core_commands.h"
#include "core/files.h"
#include "core/probe_http.h"
#include "runtime/process_registry.h"
#include "system/staged_file.h"
#include "system/temp_dir.h"
#include "system/whole_file.h"

namespace ovelix::core {

namespace {

constexpr std::string_view allowRules = R"({"version":3,"rules":[]})";
constexpr std::string_view blockRules = R"({"version":3,"rules":[{"ip_cidr":["127.0.0.1/32"]}]})";
constexpr std::size_t newConnectionBodyLimit = 1024;
constexpr std::chrono::milliseconds killWait{4000};
// The stream's body is a few bytes; anything near this is not our origin.
constexpr std::size_t streamBodyLimit = 65536;

// Go prints an absent error as "<nil>".
std::string errorText(const std::optional<Error>& e) { return e ? e->text() : "<nil>"; }

// What fills %v when a read succeeded but gave other bytes than expected.
std::string unexpectedReply(std::string_view got) { return "unexpected reply " + quote(got); }

std::string probeConfig(std::uint16_t port, const std::string& rulesPath) {
    using json::Array;
    using json::Object;
    using json::Value;
    Object server;
    server["tag"] = "system";
    server["type"] = "local";
    Object dns;
    dns["final"] = "system";
    dns["servers"] = Array{Value(server)};

    Object inbound;
    inbound["listen"] = "127.0.0.1";
    inbound["listen_port"] = double(port);
    inbound["tag"] = "in";
    inbound["type"] = "mixed";

    Object log;
    log["level"] = "error";

    Object direct;
    direct["tag"] = "direct";
    direct["type"] = "direct";

    Object ruleSet;
    ruleSet["format"] = "source";
    ruleSet["path"] = rulesPath;
    ruleSet["tag"] = "probe";
    ruleSet["type"] = "local";
    Object rule;
    rule["action"] = "reject";
    rule["rule_set"] = Array{Value("probe")};
    Object route;
    route["default_domain_resolver"] = "system";
    route["default_mark"] = 255.0;
    route["final"] = "direct";
    route["rule_set"] = Array{Value(ruleSet)};
    route["rules"] = Array{Value(rule)};

    Object doc;
    doc["dns"] = dns;
    doc["inbounds"] = Array{Value(inbound)};
    doc["log"] = log;
    doc["outbounds"] = Array{Value(direct)};
    doc["route"] = route;
    return json::encode(Value(doc));
}

// The core under the probe: its waiter, and the life limit that kills it.
struct probedCore {
    pid_t pid = -1;
    runtime::doneEvent done;
    std::mutex mu;
    std::condition_variable_any cv;
    std::jthread limit;

    ~probedCore() {
        if (done) {
            (void)proc::pidfdSignal(done->pidfd(), SIGKILL);
            // SIGKILL ends it unless the kernel holds it; never hang on that.
            if (!done->waitFor(killWait)) logLine("sing-box of the core reload probe has not exited after SIGKILL");
        }
        if (limit.joinable()) {
            limit.request_stop();
            limit.join();
        }
    }
};

}  // namespace

Status probeCoreReload(std::string_view core, const reloadProbeLimits& limits) {
    // 1. The work directory, removed on every way out (declared first, so
    // it goes last).
    auto dir = system::makeTemporaryDirectory("ov-core-check-");
    if (!dir) return fail(dir.error());
    const treeRemovedOnExit removeDir{*dir};
    const std::string rulesPath = *dir + "/rules.json";
    const std::string configPath = *dir + "/config.json";

    // 2. The rule set allows everything.
    if (auto written = system::replaceFile(rulesPath, allowRules, false); !written) return written;

    // 3. The origin.
    originServer origin;
    if (auto started = origin.start(); !started) return started;

    // 4. A free port for the core's inbound.
    auto port = freeLoopbackPort();
    if (!port) return fail(port.error());

    // 5. The core's configuration.
    if (auto written = system::writeNewFile(configPath, probeConfig(*port, rulesPath), 0600); !written)
        return written;

    // 6. The core, its output discarded, under its life limit.
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0) return fail(pathError("open", "/dev/null", errno));
    auto options = runOptions(core, configPath);
    options.stdoutFd = devNull;
    options.stderrFd = devNull;
    auto pid = proc::spawn(options);
    ::close(devNull);
    if (!pid) return fail(pid.error());
    probedCore running;
    running.pid = *pid;
    auto watched = runtime::watchChild(*pid);
    if (!watched) {
        ::kill(*pid, SIGKILL);
        proc::waitChild(*pid);
        return fail(watched.error());
    }
    running.done = *watched;
    try {
        running.limit = std::jthread([&running, life = limits.coreLife](std::stop_token stop) {
            std::unique_lock lock(running.mu);
            if (!running.cv.wait_for(lock, stop, life, [] { return false; }) && !stop.stop_requested())
                (void)proc::pidfdSignal(running.done->pidfd(), SIGKILL);
        });
    } catch (const std::system_error& e) {
        return fail(errnoError(e.code().value()));
    }
    const auto& done = running.done;

    // 7. The core listens on the probe port.
    for (auto until = probeClock::now() + limits.listen;;) {
        if (done->fired()) return fail(fmt::format("热更新验证进程启动失败: {}", errorText(done->exitError())));
        if (runtime::processListensTCP(*pid, *port)) break;
        if (probeClock::now() >= until) return fail("热更新验证监听未就绪");
        done->waitFor(limits.listenPoll);
    }

    auto newConnectionAllowed = [&] {
        auto r = proxyGet(*port, origin.port(), "/new", limits.newConnection);
        if (!r || r->status != 200) return false;
        auto body = r->read(newConnectionBodyLimit);
        std::string got = body ? *body : "";
        // The rest of a body that fits the limit.
        while (body && !body->empty() && got.size() < newConnectionBodyLimit) {
            body = r->read(newConnectionBodyLimit - got.size());
            if (body) got += *body;
        }
        return body.has_value() && got == "ok";
    };
    auto stateWait = [&](bool allowed) -> Status {
        for (auto until = probeClock::now() + limits.state; probeClock::now() < until;) {
            if (done->fired()) return fail(fmt::format("热更新验证进程退出: {}", errorText(done->exitError())));
            if (newConnectionAllowed() == allowed) return {};
            done->waitFor(limits.statePoll);
        }
        return fail(fmt::format("核心不支持所需文件热更新行为，期望允许新连接={}", allowed));
    };

    // 8. The stream that has to survive the block.
    auto stream = proxyGet(*port, origin.port(), "/stream", limits.stream);
    if (!stream) return fail(stream.error());
    {
        auto ready = stream->readFull(6);
        if (!ready || *ready != "ready\n")
            return fail(fmt::format("核心连接验证失败: {}", ready ? unexpectedReply(*ready) : ready.error().text()));
    }

    // 9 to 11. Allowed, then blocked for new connections.
    if (auto s = stateWait(true); !s) return s;
    if (auto written = system::replaceFile(rulesPath, blockRules, false); !written) return written;
    if (auto s = stateWait(false); !s) return s;

    // 12. The open stream still ends as the origin ends it.
    origin.finishStreams();
    {
        auto rest = stream->readAll(streamBodyLimit);
        if (!rest || *rest != "end\n")
            return fail(fmt::format("规则热更新中断了已有连接: {}", rest ? unexpectedReply(*rest) : rest.error().text()));
    }

    // 13 and 14. Allowed again.
    if (auto written = system::replaceFile(rulesPath, allowRules, false); !written) return written;
    return stateWait(true);
}

}  // namespace ovelix::core
