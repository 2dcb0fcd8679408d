// `ovelix activate-upgrade` against the service as the router runs it: the
// package's init script under the procd stand-in, with the fake controller of
// testbed/cpp/fake-controller installed as /usr/bin/ovelix (a controller
// without an upgrade socket, whose version and handoff-protocol answer are
// set by words), the shipped core bundle built from the stand-in core, and
// the real executable running the activation.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "support/sandbox.h"

namespace ovelix::test {
namespace {

using namespace std::chrono_literals;

const std::string tools = std::string(OVELIX_BINARY_DIR) + "/testbed/";
const std::string makeBundle = std::string(OVELIX_TESTBED_DIR) + "/sing-box/make-bundle";
const std::string ovelix = OVELIX_EXECUTABLE;

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

class Activation : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(router.ok()) << router.openError();
        must("install -m 0755 " + tools + "fake-controller /usr/bin/ovelix");
        ASSERT_TRUE(router.writeFile("/etc/ovelix.json", R"({"lan":"br-lan","rules":[]})", 0600));
        ASSERT_TRUE(router.writeFile("/var/run/procd-standin/settings.json", R"({"respawn_timeout_ms": 50})"));
        must(makeBundle + " /usr/share/ovelix/core --name good >/dev/null");
    }
    void must(const std::string& script) {
        auto r = router.run(script, 60s);
        ASSERT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
    }
    void behave(const std::string& words) { ASSERT_TRUE(router.writeFile("/etc/fake-controller", words + "\n")); }
    void startService() {
        must("/etc/init.d/ovelix start");
        must("n=0; until nft list table inet ovelix >/dev/null 2>&1; do n=$((n+1)); [ $n -lt 200 ] || exit 1; "
             "sleep 0.05; done");
        must(": >/run/fake-controller.calls");
    }
    shellResult activate(const std::string& waits = "") {
        return router.run((waits.empty() ? "" : "OVELIX_ACTIVATION_WAITS=" + waits + " ") + ovelix +
                              " activate-upgrade",
                          90s);
    }
    std::string calls() { return router.readFile("/run/fake-controller.calls").value_or(""); }
    std::string controllerPID() {
        return trimmed(router.run("ubus call service list '{\"name\":\"ovelix\"}' | grep -o '\"pid\": [0-9]*' | "
                                  "grep -o '[0-9]*$'").out);
    }
    std::string coreLink() { return trimmed(router.run("readlink /usr/lib/ovelix/sing-box").out); }

    sandbox router;
};

TEST_F(Activation, AStoppedServiceIsLeftStoppedAndTheCoreIsStillLinked) {
    const std::string before = coreLink();
    auto done = activate();
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out + done.err, "");
    EXPECT_EQ(calls(), "");
    EXPECT_NE(coreLink(), before);
    EXPECT_TRUE(coreLink().starts_with("/var/run/ovelix-core/")) << coreLink();
    EXPECT_NE(router.run("/etc/init.d/ovelix running").status, 0);
}

TEST_F(Activation, NothingHappensToAControllerOfTheInstalledFileOrADisabledOneUnlessTheMarkerAsks) {
    startService();
    auto done = activate();
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(calls(), "") << "no version, protocol or stop asked of the running controller";

    // Disabled: left alone even with the marker.
    must("touch /var/run/ovelix-protocols-restarted");
    ASSERT_TRUE(router.writeFile("/etc/ovelix.json", R"({"lan":"br-lan","disabled":true,"rules":[]})", 0600));
    done = activate();
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(calls(), "");

    // The marker lets it go on: the controller speaks the protocol but has
    // no upgrade socket, so it is kept.
    ASSERT_TRUE(router.writeFile("/etc/ovelix.json", R"({"lan":"br-lan","rules":[]})", 0600));
    done = activate();
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.err,
              "upgrade socket unavailable; kept existing runtime: dial unix /var/run/ovelix-upgrade.sock: connect: "
              "no such file or directory\n");
    EXPECT_EQ(calls(), "handoff-protocol\n");
}

TEST_F(Activation, AControllerOfAnotherFileIsAskedToHandOverAndOneTooOldIsRestarted) {
    startService();
    const std::string pid = controllerPID();
    ASSERT_FALSE(pid.empty());
    // A new file installed: the running controller executes the old one.
    must("cp /usr/bin/ovelix /usr/bin/.new && mv /usr/bin/.new /usr/bin/ovelix");
    auto done = activate();
    EXPECT_EQ(done.status, 1);
    EXPECT_TRUE(done.err.starts_with("upgrade socket unavailable; kept existing runtime: ")) << done.err;
    EXPECT_EQ(controllerPID(), pid);

    // One that does not speak the protocol is stopped and started, and the
    // new one must report this version.
    behave("no-handoff");
    must(": >/run/fake-controller.calls");
    done = activate();
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(calls(), "handoff-protocol\nrun /etc/ovelix.json\nversion\n");
    EXPECT_NE(controllerPID(), pid);

    behave("no-handoff version=0.9.9");
    must("cp /usr/bin/ovelix /usr/bin/.new && mv /usr/bin/.new /usr/bin/ovelix");
    done = activate("ready=1000");
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.err, "Ovelix 0.10.1 did not become ready; check logread\n");
}

TEST_F(Activation, AConfigurationTheCheckRunRefusesLeavesTheControllerUntouched) {
    startService();
    must("cp /usr/bin/ovelix /usr/bin/.new && mv /usr/bin/.new /usr/bin/ovelix");
    // Valid as a file, but two tunnels cannot share one local port.
    ASSERT_TRUE(router.writeFile(
        "/etc/ovelix.json",
        R"({"lan":"br-lan","rules":[)"
        R"({"source":"198.51.100.10","mode":"l2tp","server":"192.0.2.9","username":"u","password":"p","local_port":31701},)"
        R"({"source":"198.51.100.11","mode":"l2tp","server":"192.0.2.8","username":"v","password":"p","local_port":31701}]})",
        0600));
    auto done = activate();
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.err, "cannot activate upgrade: invalid or duplicate L2TP local port 31701\n");
    EXPECT_EQ(calls(), "") << "neither asked for the protocol nor stopped";
}

TEST_F(Activation, ABusyConfigurationLockKeepsEverythingAsItWas) {
    startService();
    must("cp /usr/bin/ovelix /usr/bin/.new && mv /usr/bin/.new /usr/bin/ovelix");
    const std::string before = coreLink();
    must("(flock /run/ovelix-config.lock sleep 5) </dev/null >/dev/null 2>&1 & "
         "n=0; until ! flock -n /run/ovelix-config.lock true; do n=$((n+1)); [ $n -lt 100 ] || exit 1; sleep 0.02; done");
    auto done = activate("config=600");
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.err, "cannot activate upgrade while a configuration update is in progress\n");
    EXPECT_EQ(coreLink(), before);
    EXPECT_EQ(calls(), "");
}

}  // namespace
}  // namespace ovelix::test
