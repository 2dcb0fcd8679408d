// The service as the router runs it: the package's init script under the
// procd stand-in, and the service-control helpers (run inside the router by
// testbed/cpp/service-control) that find, start, stop and identify the
// controller from outside. The controller of the Service tests is the fake of
// testbed/cpp/fake-controller installed as /usr/bin/ovelix, whose start and
// stop can be made slow, stuck or untidy; ServiceFirewallHook and
// ServiceController run the built executable.
#include <gtest/gtest.h>

#include <string>

#include "support/sandbox.h"

namespace ovelix::test {
namespace {

using namespace std::chrono_literals;

const std::string tools = std::string(OVELIX_BINARY_DIR) + "/testbed/";
const std::string control = tools + "service-control";

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

class Service : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(router.ok()) << router.openError();
        ASSERT_EQ(router.run("install -m 0755 " + tools + "fake-controller /usr/bin/ovelix").status, 0);
        ASSERT_TRUE(router.writeFile("/etc/ovelix.json", R"({"lan":"br-lan","rules":[]})"));
        // Respawn after 50 ms instead of the init script's 5 s.
        ASSERT_TRUE(router.writeFile("/var/run/procd-standin/settings.json", R"({"respawn_timeout_ms": 50})"));
    }
    void behave(const std::string& words) { ASSERT_TRUE(router.writeFile("/etc/fake-controller", words + "\n")); }
    shellResult ctl(const std::string& args, std::chrono::milliseconds limit = 30s) {
        return router.run(control + " " + args, limit);
    }
    std::string out(const std::string& args) { return trimmed(ctl(args).out); }
    // Polls a shell condition every 20 ms, at most `tries` times.
    bool eventually(const std::string& condition, int tries = 500) {
        return router.run("for i in $(seq " + std::to_string(tries) + "); do " + condition +
                              " && exit 0; sleep 0.02; done; exit 1", 60s)
                   .status == 0;
    }
    bool tableLoaded() { return router.run("nft list table inet ovelix").status == 0; }
    std::string calls() { return router.readFile("/run/fake-controller.calls").value_or(""); }
    void scriptServiceList(const std::string& reply) {
        ASSERT_TRUE(router.writeFile("/var/run/ubus-standin/state.json",
                                     R"({"objects": {"service": {"list": )" + reply + "}}}"));
    }

    sandbox router;
};

TEST_F(Service, RuntimePIDTakesTheFirstInstancePIDAboveOneAndNothingElse) {
    struct shape {
        const char* what;
        std::string reply;
        std::string pid;
    };
    const shape shapes[] = {
        {"two instances, pid 1 and 4321", R"({"ovelix": {"instances": {"a": {"pid": 1}, "b": {"pid": 4321}}}})", "4321"},
        {"keys in another case", R"({"ovelix": {"Instances": {"i": {"PID": 4321, "running": true}}}})", "4321"},
        {"no instance", R"({"ovelix": {"instances": {}}})", "0"},
        {"no instances key", R"({"ovelix": {}})", "0"},
        {"instance without pid", R"({"ovelix": {"instances": {"instance1": {"running": false, "exit_code": 1}}}})",
         "0"},
        {"only pid 1 and 0", R"({"ovelix": {"instances": {"a": {"pid": 1}, "b": {"pid": 0}, "c": {"pid": -7}}}})",
         "0"},
        {"other service only", R"({"dnsmasq": {"instances": {"a": {"pid": 4321}}}})", "0"},
        {"pid not a whole number", R"({"ovelix": {"instances": {"a": {"pid": 43.5}}}})", "0"},
        {"pid as text", R"({"ovelix": {"instances": {"a": {"pid": "4321"}}}})", "0"},
        {"pid beyond any PID", R"({"ovelix": {"instances": {"a": {"pid": 9999999999}}}})", "0"},
        {"not JSON", R"({"$raw": "Command failed: Not found\n"})", "0"},
        {"two values", R"({"$raw": "{} {}"})", "0"},
        {"ubus fails", R"({"$error": "Not found", "$code": 4})", "0"},
    };
    for (const auto& s : shapes) {
        scriptServiceList(s.reply);
        EXPECT_EQ(out("pid"), s.pid) << s.what;
    }
    // PID 1 is the router's first process: never asked for a version.
    scriptServiceList(R"({"ovelix": {"instances": {"a": {"pid": 1}}}})");
    auto version = ctl("version", 10s);
    EXPECT_EQ(version.out, "\n");
    EXPECT_FALSE(version.timedOut);
}

TEST_F(Service, TheInitScriptRunsTheControllerUnderProcdAndTheHelpersIdentifyIt) {
    behave("version=9.9.9-test");
    auto started = ctl("start 20");
    ASSERT_EQ(started.status, 0) << started.err;
    EXPECT_TRUE(tableLoaded());

    std::string pid = out("pid");
    ASSERT_NE(pid, "0");
    // One instance, `ovelix run /etc/ovelix.json`, child of the supervisor,
    // not of the shell that ran the init script.
    EXPECT_EQ(router.run("tr '\\0' ' ' < /proc/" + pid + "/cmdline").out, "/usr/bin/ovelix run /etc/ovelix.json ");
    std::string parent = trimmed(router.run("awk '/^PPid:/ {print $2}' /proc/" + pid + "/status").out);
    EXPECT_NE(router.run("tr '\\0' ' ' < /proc/" + parent + "/cmdline").out.find("procd serve"), std::string::npos);
    auto list = router.run(R"(ubus call service list '{"name":"ovelix"}')");
    EXPECT_NE(list.out.find("\"term_timeout\": 120"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("\"threshold\": 3600"), std::string::npos) << list.out;
    EXPECT_EQ(router.run("/etc/init.d/ovelix running").status, 0);
    // Its output went to the system log under its own name and PID.
    EXPECT_TRUE(eventually("logread | grep -q 'daemon.info ovelix\\[" + pid + "\\]: running'"));

    // The version comes from the running executable itself.
    EXPECT_EQ(out("version"), "9.9.9-test");
    EXPECT_EQ(out("matches"), "true");
    // A new file at /usr/bin/ovelix (as an upgrade writes it): the running
    // controller still executes the old one.
    ASSERT_EQ(router.run("cp /usr/bin/ovelix /usr/bin/.ovelix-new && mv /usr/bin/.ovelix-new /usr/bin/ovelix").status,
              0);
    EXPECT_EQ(out("matches"), "false");
    EXPECT_EQ(out("version"), "9.9.9-test");
    // A second start leaves the running instance alone.
    ASSERT_EQ(ctl("start 20").status, 0);
    EXPECT_EQ(out("pid"), pid);

    auto stopped = ctl("stop 10000 20");
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_FALSE(tableLoaded());
    EXPECT_EQ(out("pid"), "0");
    EXPECT_EQ(out("version"), "");
    EXPECT_EQ(out("matches"), "false");
    EXPECT_NE(router.run("/etc/init.d/ovelix running").status, 0);
    EXPECT_EQ(calls(), "run /etc/ovelix.json\nversion\nversion\n");
}

TEST_F(Service, StartFailsWhenTheControllerNeverLoadsItsTable) {
    behave("no-table");
    auto started = ctl("start 10");
    EXPECT_EQ(started.status, 1);
    EXPECT_EQ(started.err, "Ovelix did not start; check logread\n");
    // The init script's own failure is returned as the command runner words it.
    ASSERT_EQ(router.run("rm /usr/bin/ovelix").status, 0);
    ASSERT_EQ(ctl("stop 5000 10").status, 0);
    auto missing = ctl("start 10");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err.rfind("/etc/init.d/ovelix start: exit status 1", 0), 0u) << missing.err;
}

TEST_F(Service, StopOfAServiceThatDoesNotRunSucceedsAtOnce) {
    auto stopped = ctl("stop 100 1000");
    EXPECT_EQ(stopped.status, 0) << stopped.err;
}

TEST_F(Service, StopReportsAStaleTableOnceTheSupervisorHasKilledTheController) {
    // A controller that ignores SIGTERM, and a supervisor that kills it
    // after 1 s instead of the package's 120 s.
    behave("ignore-term");
    ASSERT_EQ(router.run("sed -i 's/^TERM_TIMEOUT=.*/TERM_TIMEOUT=1/' /etc/init.d/ovelix").status, 0);
    ASSERT_EQ(ctl("start 20").status, 0);
    auto stopped = ctl("stop 20000 20");
    EXPECT_EQ(stopped.status, 1);
    EXPECT_EQ(stopped.err, "Ovelix left a stale nftables table\n");
    auto events = router.readFile("/var/run/procd-standin/events.jsonl").value_or("");
    EXPECT_NE(events.find("\"event\": \"kill\""), std::string::npos) << events;
    EXPECT_NE(events.find("\"signal\": 9"), std::string::npos) << events;
}

TEST_F(Service, StopReportsAControllerStillStoppingAtTheLimitAndTheStopReturnsBeforeTheExit) {
    behave("stop-delay-ms=2000");
    ASSERT_EQ(ctl("start 20").status, 0);
    auto early = ctl("stop 300 20");
    EXPECT_EQ(early.status, 1);
    EXPECT_EQ(early.err, "previous Ovelix process is still stopping\n");
    EXPECT_TRUE(tableLoaded()) << "the controller is still in its stop";
    auto later = ctl("stop 10000 20");
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_FALSE(tableLoaded());
}

TEST_F(Service, ProcdRespawnsACrashedControllerAndGivesUpOnACrashLoop) {
    ASSERT_EQ(ctl("start 20").status, 0);
    std::string first = out("pid");
    ASSERT_EQ(router.run("kill -KILL " + first).status, 0);
    ASSERT_TRUE(eventually("p=$(" + control + " pid) && [ \"$p\" != 0 ] && [ \"$p\" != " + first + " ]"));
    EXPECT_TRUE(eventually("nft list table inet ovelix >/dev/null 2>&1"));
    EXPECT_TRUE(eventually("logread | grep -q 'removed leftover table inet ovelix'"));
    ASSERT_EQ(ctl("stop 10000 20").status, 0);

    // Between a crash and the respawn the instance has no PID.
    ASSERT_TRUE(router.writeFile("/var/run/procd-standin/settings.json", R"({"respawn_timeout_ms": 60000})"));
    ASSERT_EQ(ctl("start 20").status, 0);
    ASSERT_EQ(router.run("kill -KILL " + out("pid")).status, 0);
    ASSERT_TRUE(eventually(R"(ubus call service list '{"name":"ovelix"}' | grep -q '"running": false')"));
    EXPECT_EQ(out("pid"), "0");
    EXPECT_EQ(out("version"), "");
    // The killed controller left its table behind.
    auto stale = ctl("stop 5000 20");
    EXPECT_EQ(stale.err, "Ovelix left a stale nftables table\n");

    // A controller that ends at once, every time: five respawns, then procd
    // leaves it stopped.
    ASSERT_TRUE(router.writeFile("/var/run/procd-standin/settings.json", R"({"respawn_timeout_ms": 10})"));
    behave("exit-after-ms=0");
    ASSERT_EQ(ctl("start 20").status, 0);
    EXPECT_TRUE(eventually("grep -q crash-loop /var/run/procd-standin/events.jsonl"));
    EXPECT_EQ(trimmed(router.run("grep -c '\"event\": \"respawn\"' /var/run/procd-standin/events.jsonl").out), "6");
}

TEST_F(Service, StartPreparesTheCoreOnlyWhenItsLinkDoesNotResolve) {
    ASSERT_EQ(ctl("start 20").status, 0);
    ASSERT_EQ(ctl("stop 5000 20").status, 0);
    EXPECT_EQ(calls(), "run /etc/ovelix.json\n");

    // After a boot the link points into an empty /var/run.
    ASSERT_EQ(router.run("ln -sfn /var/run/ovelix-core/gone/sing-box /usr/lib/ovelix/sing-box").status, 0);
    ASSERT_EQ(router.run(": > /run/fake-controller.calls").status, 0);
    ASSERT_EQ(ctl("start 20").status, 0);
    ASSERT_EQ(ctl("stop 5000 20").status, 0);
    EXPECT_EQ(calls(), "prepare-core\nrun /etc/ovelix.json\n");

    // An upgrade activation holds the core lock: the start goes on.
    behave("core-busy");
    ASSERT_EQ(router.run(": > /run/fake-controller.calls").status, 0);
    ASSERT_EQ(ctl("start 20").status, 0);
    ASSERT_EQ(ctl("stop 5000 20").status, 0);
    EXPECT_EQ(calls(), "prepare-core\nrun /etc/ovelix.json\n");

    // Any other failure: no controller, and the reason in the system log.
    behave("core-fail");
    ASSERT_EQ(router.run(": > /run/fake-controller.calls").status, 0);
    auto failed = ctl("start 20");
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("prepare-core failed: core bundle damaged"), std::string::npos) << failed.err;
    EXPECT_EQ(calls(), "prepare-core\n");
    EXPECT_EQ(out("pid"), "0");
    EXPECT_TRUE(eventually("logread | grep -q 'daemon.err ovelix: prepare-core failed: core bundle damaged'"));
}

TEST_F(Service, EnableLinksTheInitScriptForBoot) {
    ASSERT_EQ(router.run("/etc/init.d/ovelix enable").status, 0);
    EXPECT_EQ(router.run("readlink /etc/rc.d/S99ovelix").out, "../init.d/ovelix\n");
    EXPECT_EQ(router.run("/etc/init.d/ovelix enabled").status, 0);
    ASSERT_EQ(router.run("/etc/init.d/ovelix disable").status, 0);
    EXPECT_NE(router.run("/etc/init.d/ovelix enabled").status, 0);
}

// The real executable: the firewall hook puts the guard in force when fw4
// loads its rules, before any controller, and again after a reload.
TEST(ServiceFirewallHook, TheGuardIsInForceAfterTheFirewallStartsAndAfterEveryReload) {
    sandbox router;
    ASSERT_TRUE(router.ok()) << router.openError();
    ASSERT_TRUE(router.writeFile("/etc/config/firewall", "config zone\n\toption name 'lan'\n"));
    ASSERT_TRUE(router.writeFile("/etc/ovelix.json", R"({"lan":"br-lan","rules":[]})"));
    auto defaults = router.run("sh /etc/uci-defaults/99-ovelix && sh /etc/uci-defaults/99-ovelix && uci show firewall");
    ASSERT_EQ(defaults.status, 0) << defaults.err;
    EXPECT_NE(defaults.out.find("firewall.ovelix=include\nfirewall.ovelix.type='script'\n"
                                "firewall.ovelix.path='/usr/share/ovelix/firewall.include'\n"),
              std::string::npos)
        << defaults.out;

    ASSERT_EQ(router.run("/etc/init.d/firewall start").status, 0);
    EXPECT_EQ(router.run("nft list table inet ovelix_guard && nft list table bridge ovelix_guard").status, 0);
    EXPECT_NE(router.run("nft list table inet ovelix").status, 0) << "no controller runs";

    ASSERT_EQ(router.run("nft delete table inet ovelix_guard && nft delete table bridge ovelix_guard").status, 0);
    ASSERT_EQ(router.run("/etc/init.d/firewall reload").status, 0);
    EXPECT_EQ(router.run("nft list table inet ovelix_guard && nft list table bridge ovelix_guard").status, 0);
}


// The real controller as the router runs it: the firewall hook puts the guard
// in force at firewall start, before the service starts; the init script
// starts `ovelix run /etc/ovelix.json` through procd, the helpers find and
// identify it; a firewall reload leaves it running and the guard in force;
// procd respawns it after a crash and the new one clears what the killed one
// left; the stop ends it in order.
TEST(ServiceController, TheControllerRunsAsAServiceBehindTheGuardAndIsRespawnedAfterACrash) {
    sandbox router;
    ASSERT_TRUE(router.ok()) << router.openError();
    auto ctl = [&](const std::string& args) { return router.run(control + " " + args, 60s); };
    auto pidNow = [&] { return trimmed(ctl("pid").out); };
    auto guarded = [&] {
        return router.run("nft list table inet ovelix_guard && nft list table bridge ovelix_guard").status == 0;
    };
    auto tableLoaded = [&] { return router.run("nft list table inet ovelix").status == 0; };
    auto eventually = [&](const std::string& condition) {
        return router.run("for i in $(seq 1000); do " + condition + " && exit 0; sleep 0.02; done; exit 1", 60s)
                   .status == 0;
    };
    ASSERT_EQ(router.run("ip link add br-lan type bridge && ip addr add 198.51.100.1/24 dev br-lan && "
                         "ip link set br-lan up").status,
              0);
    ASSERT_TRUE(router.writeFile("/etc/config/firewall", "config zone\n\toption name 'lan'\n"));
    ASSERT_TRUE(router.writeFile(
        "/etc/ovelix.json", R"({"lan":"br-lan","rules":[{"source":"198.51.100.10","mode":"direct"}]})", 0600));
    ASSERT_TRUE(router.writeFile("/var/run/procd-standin/settings.json", R"({"respawn_timeout_ms": 50})"));
    ASSERT_EQ(router.run("sh /etc/uci-defaults/99-ovelix").status, 0);

    // While an upgrade activation holds the core lock, prepare-core says
    // exactly what the init script waits for to go on with a start.
    ASSERT_EQ(router.run(tools + "lock-holder core </dev/null >/run/core-holder.out 2>&1 & echo $! >/run/core-holder.pid")
                  .status,
              0);
    ASSERT_TRUE(eventually("grep -q locked /run/core-holder.out"));
    auto busy = router.run("/usr/bin/ovelix prepare-core");
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.out + busy.err, "ovelix core is busy\n");
    ASSERT_EQ(router.run("kill $(cat /run/core-holder.pid)").status, 0);

    // Boot: the firewall first, the service after it.
    ASSERT_EQ(router.run("/etc/init.d/firewall start").status, 0);
    EXPECT_TRUE(guarded());
    EXPECT_FALSE(tableLoaded());
    EXPECT_EQ(pidNow(), "0");
    auto started = ctl("start");
    ASSERT_EQ(started.status, 0) << started.err << router.run("logread").out;
    EXPECT_TRUE(tableLoaded());
    const std::string pid = pidNow();
    ASSERT_NE(pid, "0");
    EXPECT_EQ(router.run("tr '\\0' ' ' < /proc/" + pid + "/cmdline").out, "/usr/bin/ovelix run /etc/ovelix.json ");
    EXPECT_EQ(trimmed(ctl("version").out), "0.10.1");
    EXPECT_EQ(trimmed(ctl("matches").out), "true");

    // A firewall reload (the guard table removed first, to see it come back)
    // puts the guard in force again and leaves the controller alone.
    ASSERT_EQ(router.run("nft delete table inet ovelix_guard && nft delete table bridge ovelix_guard").status, 0);
    ASSERT_EQ(router.run("/etc/init.d/firewall reload").status, 0);
    EXPECT_TRUE(guarded());
    EXPECT_TRUE(tableLoaded());
    EXPECT_EQ(pidNow(), pid);

    // A crash: procd starts a new controller, which removes the table the
    // killed one left and loads its own.
    ASSERT_EQ(router.run("kill -KILL " + pid).status, 0);
    ASSERT_TRUE(eventually("p=$(" + control + " pid) && [ \"$p\" != 0 ] && [ \"$p\" != " + pid + " ]"));
    const std::string respawned = pidNow();
    EXPECT_TRUE(eventually("logread | grep -q 'ovelix\\[" + respawned + "\\]: .*removed leftover table inet ovelix'"))
        << router.run("logread").out;
    EXPECT_TRUE(eventually("nft list table inet ovelix >/dev/null 2>&1"));
    EXPECT_EQ(trimmed(ctl("version").out), "0.10.1");

    // An upgrade writes a new file: the running controller no longer matches it.
    ASSERT_EQ(router.run("cp /usr/bin/ovelix /usr/bin/.ovelix-new && mv /usr/bin/.ovelix-new /usr/bin/ovelix").status,
              0);
    EXPECT_EQ(trimmed(ctl("matches").out), "false");

    auto stopped = ctl("stop 40000");
    EXPECT_EQ(stopped.status, 0) << stopped.err << router.run("logread").out;
    EXPECT_FALSE(tableLoaded());
    EXPECT_TRUE(guarded()) << "the guard outlives the controller";
    EXPECT_EQ(pidNow(), "0");
    EXPECT_EQ(trimmed(ctl("version").out), "");
    EXPECT_EQ(router.run("pgrep -f '^/usr/bin/ovelix run'").out, "");
}

}  // namespace
}  // namespace ovelix::test
