// The controller as the router runs it: `ovelix run /etc/ovelix.json` in a
// sandboxed router with two LAN clients (198.51.100.10 through a SOCKS node,
// .11 direct), an upstream host with an echo server on 203.0.113.10:7 and
// the node on 192.0.2.2:1081, the stand-in core behind the core link. Its
// periods are shortened through OVELIX_PERIODS so that draining takes a
// second, not twelve.
#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "controller/access_socket.h"
#include "support/router_lan.h"
#include "support/sandbox.h"

namespace ovelix::test {
namespace {

using namespace std::chrono_literals;

const std::string hosts = std::string(OVELIX_TESTBED_DIR) + "/hosts";
const std::string example = std::string(OVELIX_SOURCE_DIR) + "/examples/router.json";
constexpr const char* events = "/run/t/core-events.jsonl";

std::string readHostFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Controller : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(router.ok()) << router.openError();
        auto lan = setUpRouterLan(router);
        ASSERT_TRUE(lan) << lan.error().text();
        configText = readHostFile(example);
        ASSERT_TRUE(router.writeFile("/etc/ovelix.json", configText, 0600));
    }

    void must(const std::string& script) {
        auto r = router.run(script);
        ASSERT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
    }
    bool poll(const std::string& script, std::chrono::milliseconds limit = 10s) {
        return pollRouter(router, script, limit);
    }

    // Starts `ovelix run` in the background (its exit status goes to
    // /run/t/ovelix.status) and waits for its socket.
    void startController(const std::string& log = "/run/t/ovelix.log", const std::string& env = "") {
        // A killed controller's socket file may still be there: wait for a new one.
        const std::string before = router.run("stat -c %i /var/run/ovelix-access.sock 2>/dev/null").out;
        launch("/etc/ovelix.json", log, env);
        ASSERT_TRUE(poll(fmt::format("test -S /var/run/ovelix-access.sock && "
                                     "[ \"$(stat -c %i /var/run/ovelix-access.sock)\n\" != '{}' ]",
                                     before)))
            << router.readFile(log).value_or("");
    }
    void launch(const std::string& path, const std::string& log, const std::string& env) {
        must(fmt::format("rm -f /run/t/ovelix.status /run/t/ovelix.pid; (env OVELIX_PERIODS=upkeep=100,drain=1000 "
                         "SINGBOX_STANDIN_EVENTS={} {} sh -c 'echo $$ >/run/t/ovelix.pid; exec ovelix run {}' "
                         "</dev/null >{} 2>&1; echo $? >/run/t/ovelix.status) </dev/null >/dev/null 2>&1 & "
                         "n=0; until [ -s /run/t/ovelix.pid ]; do n=$((n+1)); [ $n -lt 200 ] || exit 1; sleep 0.01; done",
                         events, env, path, log));
    }
    std::string exitStatus() {
        (void)poll("test -s /run/t/ovelix.status");
        return router.readFile("/run/t/ovelix.status").value_or("(none)");
    }
    // Signals the controller and waits for its exit; its status.
    int stopController(int sig = SIGTERM) {
        auto r = router.run(fmt::format("pid=$(cat /run/t/ovelix.pid); kill -{} $pid; "
                                        "n=0; while kill -0 $pid 2>/dev/null; do n=$((n+1)); [ $n -lt 400 ] || exit 99; "
                                        "sleep 0.05; done",
                                        sig));
        return r.status;
    }
    std::string controllerLog() { return router.readFile("/run/t/ovelix.log").value_or(""); }

    // PIDs of proxy-core listener workers (their private directories).
    std::string workers() {
        return router
            .run("for p in /proc/[0-9]*; do tr '\\0' ' ' <$p/cmdline 2>/dev/null | grep -q 'run -c [^ ]*/ov-listener[-]' && "
                 "echo ${p#/proc/}; done | sort -n")
            .out;
    }
    std::string echo(const std::string& client, const std::string& text) {
        return router.run(fmt::format("ip netns exec {} {}/probe tcp 203.0.113.10 7 {}", client, hosts, text)).out;
    }
    // Connections the access workers saw from a LAN address.
    std::vector<nlohmann::json> coreEvents(const std::string& kind) {
        std::vector<nlohmann::json> out;
        std::istringstream in(router.readFile(events).value_or(""));
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded() && j.value("event", "") == kind) out.push_back(j);
        }
        return out;
    }
    bool tableLoaded() { return router.run("nft list table inet ovelix").status == 0; }

    // Sends a configuration to the running controller's socket.
    Status saveLive(const std::string& text, std::vector<std::string> applyAccess = {}) {
        auto decoded = config::decodeConfig(text);
        if (decoded.error) return fail(*decoded.error);
        decoded.value.apply.Access = std::move(applyAccess);
        return controller::saveAccessLive(
            decoded.value, {.path = fmt::format("/proc/{}/root/run/ovelix-access.sock", router.initPid())});
    }

    sandbox router;
    std::string configText;
};

TEST_F(Controller, RunCarriesEachClientThroughItsExitAndSigtermStopsInOrder) {
    startController();
    const std::string running = workers();
    ASSERT_EQ(std::count(running.begin(), running.end(), '\n'), 1) << running;

    EXPECT_EQ(echo("c10", "proxied"), "proxied\n");
    EXPECT_EQ(echo("c11", "direct"), "direct\n");
    auto seen = coreEvents("connection");
    ASSERT_EQ(seen.size(), 1u) << "only the proxied client passes a worker";
    EXPECT_TRUE(seen[0]["source"].get<std::string>().starts_with("198.51.100.10:"));
    EXPECT_EQ(seen[0]["destination"], "203.0.113.10:7");

    const std::string guard = router.run("nft list table inet ovelix_guard").out;
    ASSERT_FALSE(guard.empty());
    // The stop is timed against the kernel's own record of the table's end.
    must("(nft monitor tables | while read -r line; do echo \"$(date +%s.%N) $line\"; done >/run/t/monitor.log) "
         "</dev/null >/dev/null 2>&1 & echo $! >/run/t/monitor.pid");
    ASSERT_TRUE(poll("pgrep -x nft >/dev/null"));
    EXPECT_EQ(stopController(SIGTERM), 0) << controllerLog();

    EXPECT_FALSE(tableLoaded());
    EXPECT_EQ(router.run("ip -4 rule show | grep -c lookup.4600").out, "0\n");
    EXPECT_EQ(router.run("ip -4 route show table 46000").out, "");
    EXPECT_EQ(workers(), "");
    EXPECT_FALSE(router.exists("/var/run/ovelix-access.sock"));
    // What stays: the guard, the configuration and the hot list files.
    EXPECT_EQ(router.run("nft list table inet ovelix_guard").out, guard);
    EXPECT_EQ(router.readFile("/etc/ovelix.json").value_or(""), configText);
    EXPECT_TRUE(router.exists("/run/ovelix-rule-sets"));

    // The runtime table went before the worker did.
    ASSERT_TRUE(poll("grep -q 'delete table inet ovelix$' /run/t/monitor.log"));
    const std::string deleted = router.run("grep 'delete table inet ovelix$' /run/t/monitor.log | cut -d' ' -f1").out;
    auto exits = coreEvents("exit");
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0]["reason"], "signal");
    EXPECT_LT(std::stod(deleted), exits[0]["time"].get<double>());
}

TEST_F(Controller, LiveUpdateKeepsAnOpenStreamAndARestartedRuleDrainsThenDrops) {
    startController();
    must(fmt::format("(ip netns exec c10 {}/probe tcp-hold 203.0.113.10 7 /run/t/gate >/run/t/stream.out 2>&1; "
                     "echo $? >/run/t/stream.status) </dev/null >/dev/null 2>&1 &",
                     hosts));
    ASSERT_TRUE(poll("grep -q one /run/t/stream.out"));
    const std::string first = workers();

    // A new rule: the proxied one keeps its slot, worker and stream.
    nlohmann::json doc = nlohmann::json::parse(configText);
    doc["rules"].push_back({{"source", "198.51.100.12"}, {"mode", "direct"}});
    auto sent = saveLive(doc.dump());
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(router.run("nft list chain inet ovelix client_2 >/dev/null && echo yes").out, "yes\n");
    EXPECT_EQ(workers(), first);

    // Restarted on request: a new worker in slot 3, the old one drains while
    // the stream is open ...
    sent = saveLive(doc.dump(), {"198.51.100.10"});
    ASSERT_TRUE(sent) << sent.error().text();
    const std::string both = workers();
    EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 2) << both;
    // Several passes past the draining time: the open stream keeps it.
    must("sleep 1.5");
    EXPECT_EQ(router.run("nft list chain inet ovelix client_0 >/dev/null && echo yes").out, "yes\n");
    must("touch /run/t/gate");
    ASSERT_TRUE(poll("test -s /run/t/stream.status"));
    EXPECT_EQ(router.readFile("/run/t/stream.out").value_or(""), "one\ntwo\n");
    EXPECT_EQ(router.readFile("/run/t/stream.status").value_or(""), "0\n");

    // ... and is dropped once its connection has ended.
    EXPECT_TRUE(poll("! nft list chain inet ovelix client_0 >/dev/null 2>&1", 15s)) << controllerLog();
    ASSERT_TRUE(poll("[ $(for p in /proc/[0-9]*; do tr '\\0' ' ' <$p/cmdline 2>/dev/null | "
                     "grep -q '/ov-listener[-]' && echo x; done | wc -l) -eq 1 ]"))
        << workers();
    EXPECT_EQ(echo("c10", "new-slot"), "new-slot\n");
    EXPECT_EQ(stopController(), 0);
}

TEST_F(Controller, ForwardListenerIsStartedAndRestartedByMaintenance) {
    nlohmann::json doc = nlohmann::json::parse(configText);
    doc["forwards"] = {{{"id", "f1"}, {"name", "office"}, {"port", 1080}, {"node", "node1"}}};
    ASSERT_TRUE(router.writeFile("/etc/ovelix.json", doc.dump(), 0600));
    // The PID of the worker whose configuration holds the forward's backend port.
    const std::string forwardWorker =
        "$(for p in /proc/[0-9]*; do c=$(tr '\\0' ' ' <$p/cmdline 2>/dev/null); case \"$c\" in "
        "*/ov-listener[-]*) f=${c##*-c }; f=${f%% *}; grep -q 43500 \"$f\" && echo ${p#/proc/};; esac; done)";
    startController();
    // The redirect is loaded just after the worker listens.
    const std::string redirected = "nft list chain inet ovelix forward_redirect | grep -q 'redirect to :43500'";
    ASSERT_TRUE(poll("ss -Hltn 'sport = :43500' | grep -q LISTEN && " + redirected)) << controllerLog();
    const std::string first = router.run("echo " + forwardWorker).out;
    ASSERT_NE(first, "\n");
    const std::string through =
        fmt::format("ip netns exec c11 {}/probe --socks 198.51.100.1:1080 tcp 203.0.113.10 7 ", hosts);
    // The listener may be up a moment before the batch that dispatches the
    // forward to it is loaded.
    EXPECT_TRUE(poll(through + "forwarded | grep -qx forwarded")) << controllerLog();

    must("kill -9 " + first);
    // A new worker, started by the maintenance task, serves the forward again.
    ASSERT_TRUE(poll(fmt::format("w={}; [ -n \"$w\" ] && [ \"$w\" != {} ] && ss -Hltn 'sport = :43500' | grep -q LISTEN "
                                 "&& {}",
                                 forwardWorker, first.substr(0, first.size() - 1), redirected)))
        << controllerLog();
    EXPECT_TRUE(poll(through + "again | grep -qx again")) << controllerLog();
    EXPECT_EQ(stopController(), 0);
}

TEST_F(Controller, AStopDuringForwardMaintenanceRestartsNothing) {
    nlohmann::json doc = nlohmann::json::parse(configText);
    doc["forwards"] = {{{"id", "f1"}, {"name", "office"}, {"port", 1080}, {"node", "node1"}}};
    ASSERT_TRUE(router.writeFile("/etc/ovelix.json", doc.dump(), 0600));
    // An ip in front of the real one that holds the upkeep pass in its LAN
    // set read while /run/t/hold exists: the stop then waits in that pass.
    const std::string ip = router.run("command -v ip").out;
    ASSERT_FALSE(ip.empty());
    ASSERT_TRUE(router.writeFile("/run/t/bin/ip",
                                 "#!/bin/sh\n"
                                 "if [ -e /run/t/hold ] && [ \"$*\" = '-4 -j route show dev br-lan' ]; then\n"
                                 "  : >/run/t/held\n"
                                 "  n=0; while [ -e /run/t/hold ] && [ $n -lt 200 ]; do n=$((n+1)); sleep 0.05; done\n"
                                 "fi\n"
                                 "exec " + ip.substr(0, ip.size() - 1) + " \"$@\"\n",
                                 0755));
    const std::string forwardWorker =
        "$(for p in /proc/[0-9]*; do c=$(tr '\\0' ' ' <$p/cmdline 2>/dev/null); case \"$c\" in "
        "*/ov-listener[-]*) f=${c##*-c }; f=${f%% *}; grep -q 43500 \"$f\" && echo ${p#/proc/};; esac; done)";
    startController("/run/t/ovelix.log",
                    "PATH=/run/t/bin:/usr/sbin:/usr/bin:/sbin:/bin OVELIX_PERIODS=upkeep=100,drain=1000,forwards=100");
    ASSERT_TRUE(poll("ss -Hltn 'sport = :43500' | grep -q LISTEN")) << controllerLog();
    const std::string first = router.run("echo " + forwardWorker).out;
    ASSERT_NE(first, "\n");

    must("touch /run/t/hold");
    ASSERT_TRUE(poll("test -e /run/t/held")) << controllerLog();
    // The stop is asked for while the upkeep pass is held: the maintenance
    // task ends at once (its thread goes; automatic dialling, with nothing to
    // dial, has ended already), long before the held pass lets the orderly
    // stop begin. Then the forward's worker dies, and nothing restarts it.
    const std::string threads = "ls /proc/$(cat /run/t/ovelix.pid)/task | wc -l";
    const int before = std::stoi(router.run(threads).out);
    must("kill -TERM $(cat /run/t/ovelix.pid)");
    ASSERT_TRUE(poll(fmt::format("[ $({}) -eq {} ]", threads, before - 1))) << router.run(threads).out;
    must("kill -9 " + first);
    // (The dying worker may still show its socket for a moment: only another
    // process listening there would be a restart.)
    const std::string other = fmt::format("ss -Hltnp 'sport = :43500' | grep -v 'pid={},' | grep -q LISTEN",
                                          first.substr(0, first.size() - 1));
    EXPECT_FALSE(poll(other, 1s)) << "restarted during the stop";
    must("rm /run/t/hold");
    EXPECT_EQ(stopController(), 0);
    EXPECT_EQ(exitStatus(), "0\n") << controllerLog();
    EXPECT_EQ(workers(), "");
}

TEST_F(Controller, ASecondSigtermDuringTheStopDoesNotInterruptIt) {
    // The worker ignores SIGTERM, so the stop spends its 4 s on it before SIGKILL.
    startController("/run/t/ovelix.log", "SINGBOX_STANDIN_FAULTS=41000:ignore-sigterm");
    const std::string worker = workers();
    ASSERT_EQ(std::count(worker.begin(), worker.end(), '\n'), 1) << worker;
    must("kill -TERM $(cat /run/t/ovelix.pid)");
    // The runtime table goes before the rules are closed: the stop is under way.
    ASSERT_TRUE(poll("! nft list table inet ovelix >/dev/null 2>&1"));
    must("kill -TERM $(cat /run/t/ovelix.pid)");
    EXPECT_EQ(stopController(SIGTERM), 0);
    EXPECT_EQ(exitStatus(), "0\n") << controllerLog();
    EXPECT_EQ(workers(), "") << "the worker was killed after its time";
    EXPECT_EQ(router.run("ip -4 rule show | grep -c lookup.4600").out, "0\n");
    EXPECT_FALSE(router.exists("/var/run/ovelix-access.sock"));
    // The lock went last: the next controller starts.
    startController("/run/t/ovelix-2.log");
    EXPECT_EQ(echo("c10", "next"), "next\n");
    EXPECT_EQ(stopController(), 0);
    EXPECT_EQ(exitStatus(), "0\n");
}

TEST_F(Controller, RunOnAnotherPathRunsTheRulesWithoutTheSockets) {
    must("cp /etc/ovelix.json /run/t/copy.json");
    // An empty handoff variable is no handoff.
    launch("/run/t/copy.json", "/run/t/ovelix.log", "OVELIX_HANDOFF=");
    ASSERT_TRUE(poll("nft list table inet ovelix >/dev/null 2>&1")) << controllerLog();
    ASSERT_TRUE(poll("ss -Hltn 'sport = :41000' | grep -q LISTEN")) << controllerLog();
    EXPECT_EQ(echo("c10", "proxied"), "proxied\n");
    EXPECT_EQ(echo("c11", "direct"), "direct\n");
    EXPECT_FALSE(router.exists("/var/run/ovelix-access.sock"));
    EXPECT_FALSE(router.exists("/var/run/ovelix-upgrade.sock"));
    EXPECT_EQ(stopController(), 0);
    EXPECT_EQ(exitStatus(), "0\n") << controllerLog();
    EXPECT_FALSE(tableLoaded());
    EXPECT_EQ(workers(), "");
}

TEST_F(Controller, SecondRunIsBusyAndCheckReplacesNothingWhileItRuns) {
    startController();
    const std::string table = router.run("nft list table inet ovelix").out;
    const std::string running = workers();
    const std::string guard = router.run("nft -s list table inet ovelix_guard").out;
    const std::string snapshot = router.readFile("/etc/ovelix-guard.json").value_or("");
    ASSERT_NE(guard.find("198.51.100.10"), std::string::npos) << guard;

    // Refused runs of other configurations (one without the proxied client,
    // one disabled) leave the running controller's guard and snapshot alone.
    nlohmann::json other = nlohmann::json::parse(configText);
    other["rules"].erase(other["rules"].begin());
    nlohmann::json disabled = nlohmann::json::parse(configText);
    disabled["disabled"] = true;
    ASSERT_TRUE(router.writeFile("/run/t/other.json", other.dump(), 0600));
    ASSERT_TRUE(router.writeFile("/run/t/disabled.json", disabled.dump(), 0600));
    for (const char* path : {"/etc/ovelix.json", "/run/t/other.json", "/run/t/disabled.json"}) {
        SCOPED_TRACE(path);
        auto second = router.run(std::string("ovelix run ") + path);
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(second.err, "ovelix runtime is busy\n");
        EXPECT_EQ(router.run("nft -s list table inet ovelix_guard").out, guard);
        EXPECT_EQ(router.readFile("/etc/ovelix-guard.json").value_or(""), snapshot);
    }

    auto check = router.run("ovelix check /etc/ovelix.json");
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, "nftables and required sing-box configuration checks passed\n");
    EXPECT_EQ(router.run("nft list table inet ovelix").out, table);
    EXPECT_EQ(workers(), running);
    EXPECT_EQ(echo("c10", "still"), "still\n");
    EXPECT_EQ(stopController(), 0);

    // After the stop the proxied client is still guarded: it cannot leave directly.
    EXPECT_EQ(router.run("nft -s list table inet ovelix_guard").out, guard);
    EXPECT_EQ(router.readFile("/etc/ovelix-guard.json").value_or(""), snapshot);
    // (A direct connection is answered at once; the guard drops it, so the
    // probe is given a few seconds only.)
    auto leaked = router.run(fmt::format("ip netns exec c10 timeout 3 {}/probe tcp 203.0.113.10 7 leaked", hosts));
    EXPECT_NE(leaked.status, 0);
    EXPECT_EQ(leaked.out, "");
    EXPECT_EQ(echo("c11", "direct"), "direct\n");
}

TEST_F(Controller, CheckPassesOrReportsTheCoresRefusalAndChangesNothing) {
    auto check = router.run("ovelix check /etc/ovelix.json");
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, "nftables and required sing-box configuration checks passed\n");

    auto refused = router.run("SINGBOX_STANDIN_CHECK_FAIL=192.0.2.2 ovelix check /etc/ovelix.json");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("192.0.2.2"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("check -c"), std::string::npos) << refused.err;

    // A LAN device that does not exist leaves the LAN sets empty, no more.
    nlohmann::json doc = nlohmann::json::parse(configText);
    doc["lan"] = "br-missing";
    ASSERT_TRUE(router.writeFile("/run/t/missing-lan.json", doc.dump(), 0600));
    check = router.run("ovelix check /run/t/missing-lan.json");
    EXPECT_EQ(check.status, 0) << check.err;

    // A check installs nothing: no guard, no table, no lock, no temporary files.
    EXPECT_EQ(router.run("nft list tables").out, "");
    EXPECT_FALSE(router.exists("/var/run/ovelix-runtime.lock"));
    EXPECT_EQ(router.run("ls /tmp | grep -c ovelix-").out, "0\n");
}

// A start that fails at one of its steps: the command ends with that step's
// error, and what the start had set up is taken down again, so that the
// next start (the fault gone) comes up as usual.
struct startFailure {
    const char* name;
    bool check;          // `check` instead of `run`
    std::string arrange; // shell commands in the router before the start
    std::string error;   // part of the error printed
    friend void PrintTo(const startFailure& c, std::ostream* os) { *os << c.name; }
};

class ControllerStartFailure : public Controller, public ::testing::WithParamInterface<startFailure> {};

// Programs in front of the real ones (PATH=/run/t/bin first): an nft that
// refuses the dry run, or the one batch holding the runtime table, and a
// conntrack that fails.
const std::string refuseDryRun = "#!/bin/sh\n[ \"$1\" = -c ] && { echo 'Error: refused by the test' >&2; exit 1; }\n"
                                 "exec /usr/sbin/nft \"$@\"\n";
const std::string refuseTableLoad =
    "#!/bin/sh\nif [ \"$1\" = -f ] && [ \"$2\" = - ]; then\n  in=$(cat; echo .)\n"
    "  if printf '%s' \"$in\" | grep -qx 'add table inet ovelix'; then echo 'Error: refused by the test' >&2; exit 1; fi\n"
    "  printf '%s' \"${in%.}\" | exec /usr/sbin/nft \"$@\"\nfi\nexec /usr/sbin/nft \"$@\"\n";

TEST_P(ControllerStartFailure, EndsWithTheStepsErrorAndLeavesNothingRunning) {
    const startFailure& c = GetParam();
    must(c.arrange);
    auto r = router.run(std::string("PATH=/run/t/bin:/usr/sbin:/usr/bin:/sbin:/bin ovelix ") +
                        (c.check ? "check" : "run") + " /etc/ovelix.json");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_FALSE(tableLoaded());
    EXPECT_EQ(workers(), "");
    EXPECT_EQ(router.run("ip -4 rule show | grep -c lookup.4600").out, "0\n");
    if (c.check) {
        EXPECT_EQ(router.run("nft list tables").out, "") << "a check installs nothing";
    }

    // Without the fault the next start comes up: lock free, no table left.
    must("rm -rf /run/t/bin /var/run/ovelix-access.sock");
    startController("/run/t/ovelix-2.log");
    EXPECT_EQ(echo("c10", "after"), "after\n");
    EXPECT_EQ(stopController(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ControllerStartFailure,
    testing::Values(
        startFailure{"CheckDryRunRefused", true, "mkdir -p /run/t/bin && cat >/run/t/bin/nft <<'EOF'\n" + refuseDryRun +
                                                     "EOF\nchmod 755 /run/t/bin/nft",
                     "nft -c -f -: exit status 1: Error: refused by the test"},
        startFailure{"FinalLoadRefused", false,
                     "mkdir -p /run/t/bin && cat >/run/t/bin/nft <<'EOF'\n" + refuseTableLoad +
                         "EOF\nchmod 755 /run/t/bin/nft",
                     "nft -f -: exit status 1: Error: refused by the test"},
        startFailure{"AccessServerCannotStart", false, "mkdir -p /var/run/ovelix-access.sock/keep",
                     "listen unix /var/run/ovelix-access.sock"},
        startFailure{"ConntrackFails", false,
                     "mkdir -p /run/t/bin && printf '#!/bin/sh\\necho conntrack broken >&2\\nexit 2\\n' "
                     ">/run/t/bin/conntrack && chmod 755 /run/t/bin/conntrack",
                     "conntrack -D -f ipv4 --mark 0xa5000000/0xffe00000: exit status 2: conntrack broken"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Controller, DisabledConfigurationInstallsTheGuardAndExits) {
    nlohmann::json doc = nlohmann::json::parse(configText);
    doc["disabled"] = true;
    ASSERT_TRUE(router.writeFile("/etc/ovelix.json", doc.dump(), 0600));
    auto r = router.run("ovelix run /etc/ovelix.json");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(router.run("nft list table inet ovelix_guard >/dev/null && echo yes").out, "yes\n");
    EXPECT_FALSE(tableLoaded());
    EXPECT_EQ(workers(), "");
}

TEST_F(Controller, StartAfterAKilledControllerRemovesOnlyItsOwnLeftovers) {
    // Another program's rule, routes and table; processes that look like
    // workers but are not this router's: one in another network namespace,
    // one whose directory is not in the temporary directory.
    must("ip -4 rule add pref 9000 fwmark 0x1 lookup 100 && ip -4 route add blackhole 203.0.113.99 table 100 && "
         "nft add table inet other");
    // The router RPC's probes route through their own table and preference
    // without the runtime lock: one may be running while a controller starts.
    must("ip -4 rule add pref 11199 fwmark 0x537000ff lookup 45998 && ip -4 route add blackhole 203.0.113.98 table 45998 "
         "&& ip -6 rule add pref 11200 fwmark 0x537000fe lookup 45999 && "
         "ip -6 route add blackhole 2001:db8::98 table 45999");
    must("mkdir -p /tmp/ov-listener-7 /run/t/elsewhere/ov-listener-8 && ip netns add other && "
         "(ip netns exec other timeout 60 sh -c 'sleep 60; true' /tmp/ov-listener-7/sing-box.json & "
         "timeout 60 sh -c 'sleep 60; true' /run/t/elsewhere/ov-listener-8/sing-box.json &) "
         "</dev/null >/dev/null 2>&1");
    const std::string lookalikes = "pgrep -f 'sleep 6[0]; true /' | sort -n";
    ASSERT_TRUE(poll("[ $(pgrep -fc 'sleep 6[0]; true /') -eq 4 ]"));  // each under its timeout
    const std::string others = router.run(lookalikes).out;
    startController();
    const std::string killed = workers();
    ASSERT_EQ(stopController(SIGKILL), 0);
    ASSERT_TRUE(tableLoaded()) << "a killed controller leaves its table";
    ASSERT_EQ(workers(), killed) << "and its worker";

    startController("/run/t/ovelix-2.log");
    const std::string log = router.readFile("/run/t/ovelix-2.log").value_or("");
    EXPECT_NE(log.find("removed leftover table inet ovelix"), std::string::npos) << log;
    EXPECT_NE(log.find("removed leftover policy rule -4 pref 10100 lookup 46000"), std::string::npos) << log;
    EXPECT_NE(log.find("stopped leftover worker " + killed.substr(0, killed.size() - 1)), std::string::npos) << log;
    const std::string now = workers();
    EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 1) << now;
    EXPECT_NE(now, killed);
    EXPECT_EQ(router.run("ip -4 rule show | grep -c 'lookup 46000'").out, "1\n");
    EXPECT_EQ(echo("c10", "after-crash"), "after-crash\n");

    // Nothing of the other program was touched.
    EXPECT_EQ(router.run("ip -4 rule show pref 9000").out, "9000:\tfrom all fwmark 0x1 lookup 100\n");
    EXPECT_EQ(router.run("ip -4 route show table 100").out, "blackhole 203.0.113.99 \n");
    EXPECT_EQ(router.run("nft list table inet other >/dev/null && echo yes").out, "yes\n");
    EXPECT_EQ(router.run("ip -4 rule show pref 11199").out, "11199:\tfrom all fwmark 0x537000ff lookup 45998\n");
    EXPECT_EQ(router.run("ip -4 route show table 45998").out, "blackhole 203.0.113.98 \n");
    EXPECT_EQ(router.run("ip -6 rule show pref 11200").out, "11200:\tfrom all fwmark 0x537000fe lookup 45999\n");
    EXPECT_NE(router.run("ip -6 route show table 45999").out.find("blackhole 2001:db8::98"), std::string::npos);
    EXPECT_EQ(router.run(lookalikes).out, others);
    EXPECT_TRUE(router.exists("/tmp/ov-listener-7"));
    EXPECT_EQ(stopController(), 0);
    must("kill " + std::regex_replace(others, std::regex("\n"), " ") + "; ip netns delete other");
}

TEST_F(Controller, SlotPortsStayOutOfEphemeralUseSoTheStartAfterAKillSucceeds) {
    // An ephemeral range of five ports, one of them slot 0's transparent
    // port, and a range another program reserved.
    must("sysctl -qw net.ipv4.ip_local_port_range='40996 41000' && sysctl -qw net.ipv4.ip_local_reserved_ports=8080");
    startController();
    EXPECT_EQ(router.run("sysctl -n net.ipv4.ip_local_reserved_ports").out,
              "8080,41000-41511,42000-43023,43500-44011\n");
    // The controller and its worker killed: nothing holds the slot's port.
    const std::string killed = workers();
    ASSERT_EQ(stopController(SIGKILL), 0);
    must("kill -9 " + std::regex_replace(killed, std::regex("\n"), " "));
    ASSERT_TRUE(poll("! ss -Hltn 'sport = :41000' | grep -q ."));

    // The router's own connections take what the range gives them: five
    // held streams to the upstream (those that get no port fail).
    for (int i = 0; i < 5; ++i)
        must(fmt::format("({}/probe tcp-hold 203.0.113.10 7 /run/t/gate >/run/t/own-{}.out 2>&1) "
                         "</dev/null >/dev/null 2>&1 &",
                         hosts, i));
    ASSERT_TRUE(poll("[ $(cat /run/t/own-*.out | grep -c -e '^one$' -e '^probe:') -eq 5 ]")) << router.run("cat /run/t/own-*.out").out;
    const std::string ports = router.run("ss -Htn state established dst 203.0.113.10 | awk '{print $3}' | "
                                         "sed 's/.*://' | sort -n | tr '\\n' ' '").out;
    // Whatever else of the router holds one of the free ports for a moment,
    // the streams that got one got it below the slot's port.
    EXPECT_TRUE(std::regex_match(ports, std::regex("(4099[6-9] )+"))) << ports << ": no connection has a slot port";

    startController("/run/t/ovelix-2.log");
    EXPECT_EQ(router.run("cat /run/t/ovelix.status 2>/dev/null").out, "") << controllerLog();
    EXPECT_TRUE(poll("ss -Hltn 'sport = :41000' | grep -q LISTEN")) << router.readFile("/run/t/ovelix-2.log").value_or("");
    EXPECT_EQ(echo("c10", "after-kill"), "after-kill\n");
    must("touch /run/t/gate");
    EXPECT_EQ(stopController(), 0);
}

TEST_F(Controller, TheStartRemovesStagingFilesOfWritersThatAreGone) {
    // A writer killed before its rename, one of an earlier version (its name
    // says no writer), one still at work, and a file that is not ours.
    must("sleep 60 </dev/null >/dev/null 2>&1 & echo $! >/run/t/live.pid");
    const std::string live = router.run("p=$(cat /run/t/live.pid); echo /etc/.ovelix-$p-$(cut -d' ' -f22 /proc/$p/stat)-1")
                                 .out;
    must("sh -c 'echo /etc/.ovelix-$$-$(cut -d\" \" -f22 /proc/$$/stat)-2 >/run/t/dead.name'");
    const std::string dead = router.readFile("/run/t/dead.name").value_or("");
    ASSERT_FALSE(dead.empty());
    for (const std::string& f : {dead, live, std::string("/etc/.ovelix-12345\n"), std::string("/etc/.ovelix-mine\n")})
        must("echo '{\"lan\": \"br-' >" + f.substr(0, f.size() - 1));
    startController();
    for (const std::string& f : {dead, std::string("/etc/.ovelix-12345\n")}) {
        EXPECT_FALSE(router.exists(f.substr(0, f.size() - 1))) << f;
        EXPECT_NE(controllerLog().find("removed abandoned staging file " + f), std::string::npos) << controllerLog();
    }
    EXPECT_TRUE(router.exists(live.substr(0, live.size() - 1)));
    EXPECT_TRUE(router.exists("/etc/.ovelix-mine"));
    EXPECT_EQ(stopController(), 0);
    must("kill $(cat /run/t/live.pid)");
}

TEST_F(Controller, CleanStartRemovesLeftHandoffFilesAndNothingElseOfTheirDirectory) {
    // A failed resume leaves its file; the next start holds the runtime lock,
    // so no resume can still need it.
    ASSERT_TRUE(router.writeFile("/var/run/ovelix-handoff-1234.json", R"({"Protocol":1,"PID":4242,"LockFD":3})", 0600));
    ASSERT_TRUE(router.writeFile("/var/run/ovelix-handoff-notes.txt", "kept", 0600));
    ASSERT_TRUE(router.writeFile("/var/run/other-handoff-1.json", "kept", 0600));
    startController();
    const std::string log = controllerLog();
    EXPECT_NE(log.find("removed leftover handoff file /var/run/ovelix-handoff-1234.json"), std::string::npos) << log;
    EXPECT_FALSE(router.exists("/var/run/ovelix-handoff-1234.json"));
    EXPECT_TRUE(router.exists("/var/run/ovelix-handoff-notes.txt"));
    EXPECT_TRUE(router.exists("/var/run/other-handoff-1.json"));
    EXPECT_EQ(stopController(), 0);
}

TEST_F(Controller, StartAfterAKilledControllerEndsItsNestedPPTPWorkersAndRemovesTheirTables) {
    // What a killed controller's nested tunnels leave: a worker (blocked on
    // its request here), a pppd named by its PID file, the nested dial
    // tables of an L2TP and a PPTP inner, and fw4 input rules of the worker.
    ASSERT_TRUE(router.writeFile("/run/t/leftovers", R"(
set -e
sleep 120 </dev/null 2>/dev/null | (exec -a /proc/self/exe ovelix nested-pptp >/dev/null 2>&1) &
echo $! >/run/t/worker.pid
(exec -a /usr/sbin/pppd /bin/sh -c 'while :; do sleep 0.05; done' nodetach ifname pptp-inner) \
    </dev/null >/dev/null 2>&1 &
echo $! >/run/t/pppd.pid
cp /run/t/pppd.pid /var/run/ovelix-nested-pptp-inner
# A stale PID file naming a process that is not its pppd.
sleep 120 </dev/null >/dev/null 2>&1 &
echo $! >/run/t/other.pid
cp /run/t/other.pid /var/run/ovelix-nested-pptp-gone
# One naming a PID with another start time: a reused PID.
sleep 120 </dev/null >/dev/null 2>&1 &
echo $! >/run/t/reused.pid
echo "$(cat /run/t/reused.pid) 1" >/var/run/ovelix-nested-pptp-reused
nft add table inet ov_nested_31701
nft add table inet ov_nested_pptp_inner
nft add table inet ov_nested_mine
nft add table inet fw4
nft add chain inet fw4 input '{ type filter hook input priority 0; }'
nft add rule inet fw4 input ip protocol gre counter accept comment '"ov nested PPTP inner 17"'
nft add rule inet fw4 input ip protocol gre counter accept comment '"ov nested PPTP inner 18"'
nft add rule inet fw4 input tcp dport 22 accept comment '"ssh"'
)"));
    must("bash /run/t/leftovers");
    const std::string worker = router.readFile("/run/t/worker.pid").value_or("");
    const std::string pppd = router.readFile("/run/t/pppd.pid").value_or("");
    ASSERT_TRUE(poll("tr '\\0' ' ' </proc/" + worker.substr(0, worker.size() - 1) +
                     "/cmdline | grep -qx '/proc/self/exe nested-pptp '"));

    startController();
    const std::string log = controllerLog();
    EXPECT_NE(log.find("stopped leftover nested PPTP worker " + worker.substr(0, worker.size() - 1)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("stopped leftover nested PPTP pppd " + pppd.substr(0, pppd.size() - 1) + " (inner)"),
              std::string::npos)
        << log;
    EXPECT_TRUE(poll("! kill -0 $(cat /run/t/worker.pid) 2>/dev/null && ! kill -0 $(cat /run/t/pppd.pid) 2>/dev/null"));
    EXPECT_EQ(router.run("ls /var/run | grep -c ovelix-nested-pptp-").out, "0\n");
    EXPECT_EQ(router.run("kill -0 $(cat /run/t/other.pid) && echo alive").out, "alive\n");
    EXPECT_EQ(router.run("kill -0 $(cat /run/t/reused.pid) && echo alive").out, "alive\n");
    const std::string tables = router.run("nft list tables").out;
    EXPECT_EQ(tables.find("ov_nested_31701"), std::string::npos) << tables;
    EXPECT_EQ(tables.find("ov_nested_pptp_inner"), std::string::npos) << tables;
    EXPECT_NE(tables.find("ov_nested_mine"), std::string::npos) << tables;
    const std::string input = router.run("nft list chain inet fw4 input").out;
    EXPECT_EQ(input.find("ov nested PPTP"), std::string::npos) << input;
    EXPECT_NE(input.find("comment \"ssh\""), std::string::npos) << input;
    EXPECT_EQ(stopController(), 0);
}

TEST(ControllerDemo, ExampleShowsEachClientTakingItsExitAndStopsCleanly) {
    sandbox router;
    ASSERT_TRUE(router.ok()) << router.openError();
    auto r = router.run(std::string(OVELIX_SOURCE_DIR) + "/examples/demo", 60s);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("laptop: the web server saw the request come from 203.0.113.10"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("printer: the web server saw the request come from 198.51.100.11"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("controller stopped cleanly\nruntime table removed\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ovelix::test
