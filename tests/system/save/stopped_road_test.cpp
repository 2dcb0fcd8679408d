// The save with no controller running: the next configuration is checked,
// its tunnels staged into UCI, the file written and the service started, and
// every failing step leaves the files, UCI and the service as they were.
#include "system/save/fixture.h"

namespace ovelix::test::savetest {
namespace {

const std::string before = configuration({directRule("198.51.100.10")});
// A tunnel to stage and a rule that needs the proxy core.
const std::string withTunnel = configuration({socksRule("198.51.100.10")}, {pptpNode("t1", "192.0.2.21")});

class StoppedRoad : public saveRouter {
protected:
    // Everything as before a save: the installed file, UCI, no service.
    void expectUntouched(const std::string& installed) {
        EXPECT_EQ(file("/etc/ovelix.json"), installed);
        EXPECT_EQ(file("/etc/config/network"), ptest::routerNetwork);
        EXPECT_EQ(committed("network.t1"), "<none>");
        EXPECT_EQ(committed("firewall.ov_egress"), "<none>");
        EXPECT_FALSE(serviceRunning());
        EXPECT_FALSE(tableLoaded());
        EXPECT_EQ(leftStages(), "");
    }
};

TEST_F(StoppedRoad, ADisabledConfigurationIsCheckedStagedAndWrittenButNotStarted) {
    install(before);
    const std::string next = configuration({socksRule("198.51.100.10")}, {pptpNode("t1", "192.0.2.21")},
                                           R"(,"disabled":true)");
    auto r = save(next, "SINGBOX_STANDIN_CHECK_COUNT=/run/t/checks");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(file("/run/t/checks").empty(), false) << "the proxy core checked the next configuration";
    EXPECT_EQ(file("/etc/ovelix.json"), installedBytes(next));
    EXPECT_TRUE(router.exists("/etc/ovelix.json.valid"));
    EXPECT_EQ(committed("network.t1.proto"), "pptp\n");
    EXPECT_EQ(committed("firewall.ov_egress.network"), "t1\n");
    EXPECT_FALSE(serviceRunning());
    EXPECT_FALSE(tableLoaded());
    EXPECT_EQ(leftStages(), "");
}

TEST_F(StoppedRoad, AnEnabledConfigurationStartsTheServiceAndLeavesTheConfigurationLockFree) {
    install(before);
    const std::string next = configuration({directRule("198.51.100.10"), directRule("198.51.100.11")});
    auto r = save(next);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(tableLoaded());
    EXPECT_TRUE(serviceRunning());
    EXPECT_EQ(file("/etc/ovelix.json"), installedBytes(next));
    // Neither the controller nor anything the start left holds the lock.
    EXPECT_EQ(router.run("flock -n /var/run/ovelix-config.lock true").status, 0);
    must("/etc/init.d/ovelix stop");
}

TEST_F(StoppedRoad, AFailingCheckRunStagesAndWritesNothing) {
    const std::string installed = installedBytes(before);
    install(before);
    auto r = save(withTunnel, "SINGBOX_STANDIN_CHECK_FAIL=192.0.2.2");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("FATAL"), std::string::npos) << r.err;
    EXPECT_EQ(changingCalls(), std::vector<std::string>{});
    expectUntouched(installed);
}

TEST_F(StoppedRoad, AnNftFailureOtherThanAnAbsentTableChangesNothing) {
    const std::string installed = installedBytes(before);
    install(before);
    ASSERT_TRUE(router.writeFile("/run/t/bin/nft",
                                 "#!/bin/sh\necho 'Error: cache initialization failed: Operation not permitted' >&2\n"
                                 "exit 1\n",
                                 0755));
    auto r = save(withTunnel, "PATH=/run/t/bin:$PATH");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "nft list tables inet: exit status 1: Error: cache initialization failed: Operation not permitted\n");
    EXPECT_EQ(calls(), std::vector<std::string>{}) << "neither checked nor staged";
    expectUntouched(installed);
}

TEST_F(StoppedRoad, AStartThatFailsIsStoppedAndTheFilesAndStagingPutBack) {
    const std::string installed = installedBytes(before);
    install(before);
    coreThatCannotBind();
    auto r = save(withTunnel);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Ovelix did not start; check logread\n");
    auto changes = changingCalls();
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes.front(), "uci commit network") << "the staging was committed first";
    expectUntouched(installed);
}

TEST_F(StoppedRoad, AFailingRollbackStepGivesTheSaveFailedText) {
    const std::string installed = installedBytes(before);
    install(before);
    // Another holder of the runtime lock: no controller can start, and the
    // rollback's stop never sees the lock free.
    must(lockHolder + " runtime >/run/t/holder.out 2>&1 & echo $! >/run/t/holder.pid");
    ASSERT_TRUE(pollRouter(router, "grep -q locked /run/t/holder.out"));
    auto r = save(withTunnel);
    must("kill $(cat /run/t/holder.pid)");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "save failed: Ovelix did not start; check logread; rollback failed: previous Ovelix process is still "
              "stopping\n");
    // The steps after the failing one ran all the same.
    EXPECT_EQ(file("/etc/ovelix.json"), installed);
    EXPECT_EQ(committed("network.t1"), "<none>");
    EXPECT_EQ(leftStages(), "");
}

// The installed configuration came from the valid copy (the main file is
// broken or gone): a failed save puts back those very files, not the
// configuration they were replaced with.
TEST_F(StoppedRoad, AFailedSaveFromTheValidCopyLeavesTheUnreadableFileAsItWas) {
    auto decoded = config::decodeConfig(before);
    auto snapshot = config::configurationSnapshot(decoded.value);
    ASSERT_TRUE(snapshot);
    coreThatCannotBind();
    for (const bool missing : {false, true}) {
        SCOPED_TRACE(missing ? "main file missing" : "main file broken");
        ASSERT_TRUE(router.writeFile("/etc/ovelix.json.valid", snapshot->valid + "\n", 0640));
        if (missing) must("rm -f /etc/ovelix.json");
        else ASSERT_TRUE(router.writeFile("/etc/ovelix.json", "{\"lan\": \"br-lan\", broken", 0644));
        auto r = save(withTunnel);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Ovelix did not start; check logread\n");
        EXPECT_EQ(file("/etc/ovelix.json.valid"), snapshot->valid + "\n");
        EXPECT_EQ(router.run("stat -c %a /etc/ovelix.json.valid").out, "640\n");
        if (missing) {
            EXPECT_FALSE(router.exists("/etc/ovelix.json"));
        } else {
            EXPECT_EQ(file("/etc/ovelix.json"), "{\"lan\": \"br-lan\", broken");
            EXPECT_EQ(router.run("stat -c %a /etc/ovelix.json").out, "644\n");
        }
        EXPECT_EQ(committed("network.t1"), "<none>");
        EXPECT_FALSE(serviceRunning());
    }
}

}  // namespace
}  // namespace ovelix::test::savetest
