// The four guard words and remove-passwall-protection as the executable runs
// them in a sandboxed router: exact streams and status for a busy
// configuration lock, an unreadable configuration, a failed render or
// install, and success.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/derived.h"
#include "support/sandbox.h"

namespace ovelix::test {
namespace {

const std::string holder = std::string(OVELIX_BINARY_DIR) + "/testbed/lock-holder";
const std::string goodConfig =
    R"({"lan":"br-lan","rules":[{"source":"198.51.100.10","mode":"socks","server":"192.0.2.50","port":1080}]})";
// A wireless source while the router has no wireless configuration: the
// guard cannot be rendered.
const std::string wifiConfig =
    R"({"lan":"br-lan","rules":[{"source":"wifi:ap0badf00d","mode":"direct"}]})";
// Rendered fine, refused by the nft in front of the real one.
const std::string refusedConfig =
    R"({"lan":"br-lan","rules":[{"source":"198.51.100.99","mode":"socks","server":"192.0.2.50","port":1080}]})";

const std::string recovered = "Recovered protection from /etc/ovelix-guard.json\n";
const std::string nothingUsable =
    "Protection snapshot unavailable: open /etc/ovelix-guard.json: no such file or directory\n"
    "Protection snapshot unavailable: open /etc/ovelix-guard.json.previous: no such file or directory\n"
    "No usable protection snapshot; retaining existing kernel rules. If none exist, traffic remains unprotected.\n";
const std::string unreadable =
    "configuration unavailable: primary: open /etc/none.json: no such file or directory; snapshot: open "
    "/etc/none.json.valid: no such file or directory";
const std::string renderFailure = "无法读取无线入口，未解除防泄露保护";

struct wordCase {
    std::string word;
    int status;
    std::string out;
    std::string err;
};

class GuardCommand : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(router.ok()) << router.openError();
        ASSERT_TRUE(router.writeFile("/etc/ovelix.json", goodConfig));
        ASSERT_TRUE(router.writeFile("/etc/wifi.json", wifiConfig));
        ASSERT_TRUE(router.writeFile("/etc/refused.json", refusedConfig));
        // An nft that refuses any batch naming 198.51.100.99.
        auto moved = router.run("mv /usr/sbin/nft /usr/sbin/nft.real");
        ASSERT_EQ(moved.status, 0) << moved.err;
        ASSERT_TRUE(router.writeFile("/usr/sbin/nft",
                                     "#!/bin/sh\n"
                                     "if [ \"$1\" = -f ] && [ \"$2\" = - ]; then\n"
                                     "  input=$(cat; echo .)\n"
                                     "  case $input in *198.51.100.99*) echo 'Error: refused' >&2; exit 1;; esac\n"
                                     "  printf '%s' \"${input%.}\" | exec /usr/sbin/nft.real \"$@\"\n"
                                     "fi\n"
                                     "exec /usr/sbin/nft.real \"$@\"\n",
                                     0755));
    }

    // A state with one good guard installed and its snapshots saved.
    void baseline() {
        auto r = router.run("rm -f /etc/ovelix-guard.json* /etc/ovelix.json.valid; "
                            "nft delete table inet ovelix_guard 2>/dev/null; ovelix guard /etc/ovelix.json");
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.err, "");
    }

    std::string guardTable() { return router.run("nft list table inet ovelix_guard 2>&1").out; }

    void check(const std::string& path, const std::vector<wordCase>& cases) {
        for (const wordCase& k : cases) {
            SCOPED_TRACE(k.word + " " + path);
            baseline();
            auto r = router.run("ovelix " + k.word + " " + path);
            EXPECT_EQ(r.status, k.status);
            EXPECT_EQ(r.out, k.out);
            EXPECT_EQ(r.err, k.err);
        }
    }

    sandbox router;
};

TEST_F(GuardCommand, ABusyLockFailsEveryWordButTheFirewallHook) {
    auto started = router.run("setsid " + holder + " config >/tmp/holder 2>&1 </dev/null & echo $!");
    ASSERT_EQ(started.status, 0);
    auto said = router.run("for i in $(seq 500); do [ -s /tmp/holder ] && break; sleep 0.01; done; cat /tmp/holder");
    ASSERT_TRUE(said.out.starts_with("locked")) << said.out;
    const std::string before = guardTable();
    for (const wordCase& k : std::vector<wordCase>{{"guard", 1, "", "ovelix config is busy\n"},
                                                   {"guard-render", 1, "", "ovelix config is busy\n"},
                                                   {"guard-fallback", 1, "", "ovelix config is busy\n"},
                                                   {"guard-firewall", 0, "", ""}}) {
        SCOPED_TRACE(k.word);
        auto r = router.run("ovelix " + k.word + " /etc/ovelix.json");
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.out, k.out);
        EXPECT_EQ(r.err, k.err);
    }
    // Nothing was done.
    EXPECT_EQ(guardTable(), before);
    EXPECT_FALSE(router.exists("/etc/ovelix-guard.json"));
}

TEST_F(GuardCommand, AnUnreadableConfigurationFallsBackToTheSnapshot) {
    check("/etc/none.json", {{"guard", 0, "", "Protection configuration unavailable: " + unreadable + "\n" + recovered},
                             {"guard-firewall", 0, "", "Protection configuration unavailable: " + unreadable + "\n" + recovered},
                             {"guard-render", 1, "", unreadable + "\n"},
                             {"guard-fallback", 0, "", recovered}});
    // With no snapshot at all the kernel keeps what it has.
    auto r = router.run("rm -f /etc/ovelix-guard.json*; ovelix guard /etc/none.json");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Protection configuration unavailable: " + unreadable + "\n" + nothingUsable);
    EXPECT_NE(guardTable().find("198.51.100.10"), std::string::npos);
}

TEST_F(GuardCommand, AFailedRenderOrInstallFallsBackToTheSnapshot) {
    check("/etc/wifi.json", {{"guard", 0, "", renderFailure + "\n" + recovered},
                             {"guard-firewall", 0, "", renderFailure + "\n" + recovered},
                             {"guard-render", 1, "", renderFailure + "\n"}});
    const std::string refused = "防泄露规则安装失败: nft -f -: exit status 1: Error: refused\n";
    check("/etc/refused.json", {{"guard", 0, "", refused + recovered}, {"guard-firewall", 0, "", refused + recovered}});
    // The old guard is what the kernel holds, and the refused configuration
    // got no valid copy.
    EXPECT_NE(guardTable().find("198.51.100.10"), std::string::npos);
    EXPECT_FALSE(router.exists("/etc/refused.json.valid"));
}

TEST_F(GuardCommand, SuccessInstallsPrintsOrRecovers) {
    // guard-render installs and remembers nothing.
    auto rendered = router.run("ovelix guard-render /etc/ovelix.json");
    EXPECT_EQ(rendered.status, 0);
    EXPECT_EQ(rendered.err, "");
    EXPECT_TRUE(rendered.out.starts_with("add table bridge ovelix_guard\n")) << rendered.out;
    EXPECT_TRUE(rendered.out.ends_with("add rule inet ovelix_guard forward counter drop\n"));
    EXPECT_EQ(router.run("nft list table inet ovelix_guard").status, 1);
    EXPECT_FALSE(router.exists("/etc/ovelix-guard.json"));
    EXPECT_FALSE(router.exists("/etc/ovelix.json.valid"));
    EXPECT_EQ(router.run("sysctl -n net.ipv4.ip_local_reserved_ports").out, "\n");

    // guard installs, saves the snapshot and the valid copy; the tables stay
    // after the process has ended.
    auto installed = router.run("ovelix guard-firewall /etc/ovelix.json");
    EXPECT_EQ(installed.status, 0);
    EXPECT_EQ(installed.out, "");
    EXPECT_EQ(installed.err, "");
    EXPECT_NE(guardTable().find("ip saddr 198.51.100.10 goto source_0"), std::string::npos);
    EXPECT_EQ(router.run("nft list table bridge ovelix_guard").status, 0);
    EXPECT_TRUE(router.exists("/etc/ovelix.json.valid"));
    // At boot this hook comes before the controller: the slot ports are out
    // of ephemeral use from then on.
    EXPECT_EQ(router.run("sysctl -n net.ipv4.ip_local_reserved_ports").out, "41000-41511,42000-43023,43500-44011\n");
    auto snapshot = router.readFile("/etc/ovelix-guard.json");
    ASSERT_TRUE(snapshot);
    // What guard-render printed is exactly what was installed.
    EXPECT_EQ(nlohmann::json::parse(*snapshot)["rules"].get<std::string>(), rendered.out);

    // guard-fallback loads the snapshot whatever the configuration says,
    // and falls back to the older copy when the current one is damaged.
    router.run("nft delete table inet ovelix_guard");
    auto fallback = router.run("ovelix guard-fallback /etc/none.json");
    EXPECT_EQ(fallback.status, 0);
    EXPECT_EQ(fallback.err, recovered);
    EXPECT_EQ(router.run("nft list table inet ovelix_guard").status, 0);
    router.run("printf '{\"version\":1,\"rules\":\"x\",\"sha256\":\"00\"}' > /etc/ovelix-guard.json");
    fallback = router.run("ovelix guard-fallback /etc/ovelix.json");
    EXPECT_EQ(fallback.status, 0);
    EXPECT_EQ(fallback.err, "Protection snapshot unavailable: invalid protection snapshot: /etc/ovelix-guard.json\n"
                            "Recovered protection from /etc/ovelix-guard.json.previous\n");
}

TEST_F(GuardCommand, RemovingPassWallProtectionWithoutPassWallDoesNothing) {
    auto r = router.run("ovelix remove-passwall-protection");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace ovelix::test
