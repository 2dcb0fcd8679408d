// The router RPC save as the web interface makes it: `rpcd-exec call ovelix
// save` in a sandboxed router (the package's plugin entry, the netifd, uci
// and procd stand-ins, the router's own kernel), on the stopped road and
// with the controller running; each reply holds exactly the configuration
// that was installed and its revision.
#include "config/derived.h"
#include "system/save/fixture.h"

namespace ovelix::test::savetest {
namespace {

// The installed configuration as its compact JSON with its revision (as
// the next call will compute it: L2TP ports assigned).
struct installed {
    std::string compact;
    std::string revision;
};
// The ports are assigned before both the text and the revision are made, so the two describe the
// same configuration. Without that step a file with L2TP entries could give a revision other than
// the one the RPC reports.
installed installedOf(const std::string& file) {
    auto decoded = config::decodeConfig(file);
    // The message after << is evaluated only when the expectation fails, so the error is
    // dereferenced only when there is one.
    EXPECT_FALSE(decoded.error) << decoded.error->text() << "\n" << file;
    EXPECT_TRUE(config::assignL2TPPorts(decoded.value));
    return {config::encodeConfig(decoded.value), config::configRevision(decoded.value)};
}

// The config and apply values travel as JSON text inside JSON strings. A malformed text such as
// "[] []" therefore still makes a well-formed request, and it is the save that has to refuse it.
// An empty section means a whole configuration.
std::string saveArguments(const std::string& section, const std::string& config, const std::string& revision,
                          const std::string& apply = "") {
    return nlohmann::json{{"section", section}, {"config", config}, {"revision", revision}, {"apply", apply}}.dump();
}

const std::string storedSocks =
    R"({"source":"198.51.100.20","mode":"socks","dns":"system","server":"192.0.2.2","port":1081,"username":"u","password":"secret"})";
// The first rule has the source of the stored one but no password, and the second is new. A save
// of this list shows both that the secret is kept and that a rule is added.
const std::string sentSocks = R"([{"source":"198.51.100.20","mode":"socks","dns":"system","server":"192.0.2.2","port":1081,"username":"u"},)"
                              R"({"source":"198.51.100.21","mode":"direct"}])";

class RpcSave : public saveRouter {
protected:
    // The lock holder goes first: a test that failed midway may have left it alive, with a save
    // still waiting for its lock.
    void TearDown() override {
        if (holder) router.run("kill " + *holder);
        router.run("/etc/init.d/ovelix stop");
    }
    shellResult call(const std::string& method, const std::string& arguments, const std::string& options = "") {
        return router.run(fmt::format("UCI_STANDIN_LOG={0} UBUS_STANDIN_LOG={0} FW4_STANDIN_LOG={0} rpcd-exec {1} call "
                                      "ovelix {2} {3}",
                                      callLog, options, method, shellQuote(arguments)),
                          90s);
    }
    // The log is emptied before each call, so changingCalls() afterwards tells of the latest call
    // alone. A refused save also exits with status 0; its error is in the reply text.
    std::string reply(const std::string& method, const std::string& arguments) {
        EXPECT_TRUE(router.writeFile(callLog, ""));
        auto r = call(method, arguments);
        EXPECT_EQ(r.status, 0) << method << ": " << r.err;
        return r.out;
    }
    // This is a call of its own and empties the log too. Used as an argument of reply(), it has
    // finished before the save's own log begins.
    std::string revision() { return nlohmann::json::parse(reply("editor", "{}"))["revision"]; }
    // The reply of a save that installed the file now in place.
    std::string savedReply() {
        // The file is read at this moment, so the save must already have been made. The tests keep
        // its answer in a variable first and compare afterwards.
        auto now = installedOf(file("/etc/ovelix.json"));
        return R"({"config":)" + now.compact + R"(,"ok":true,"revision":")" + now.revision + "\"}\n";
    }
    // Built with dump() so that quotes inside a message, as around "Outer", are escaped as in the
    // reply.
    std::string error(const std::string& text) { return nlohmann::json{{"error", text}}.dump() + "\n"; }

    // Holds the PID text of the lock holder only while that process needs killing; TearDown acts
    // on it when set.
    std::optional<std::string> holder;
};

TEST_F(RpcSave, AnAccessSaveKeepsTheStoredPasswordOnTheStoppedRoad) {
    install(configuration({storedSocks}));
    const std::string answer = reply("save", saveArguments("access", sentSocks, revision()));
    EXPECT_EQ(answer, savedReply());
    auto saved = nlohmann::json::parse(file("/etc/ovelix.json"));
    ASSERT_EQ(saved["rules"].size(), 2u);
    EXPECT_EQ(saved["rules"][0]["password"], "secret");
    // The test never started the controller, so it was the save that brought the service up.
    EXPECT_TRUE(serviceRunning());
    EXPECT_TRUE(tableLoaded());
}

TEST_F(RpcSave, AnAccessSaveKeepsTheStoredPasswordOnTheRunningRoad) {
    install(configuration({storedSocks}));
    startController();
    // The apply argument names the row to apply by its source address.
    const std::string answer = reply("save", saveArguments("access", sentSocks, revision(), R"({"access":["198.51.100.20"]})"));
    EXPECT_EQ(answer, savedReply());
    auto saved = nlohmann::json::parse(file("/etc/ovelix.json"));
    ASSERT_EQ(saved["rules"].size(), 2u);
    EXPECT_EQ(saved["rules"][0]["password"], "secret");
    EXPECT_EQ(saved["rules"][1]["source"], "198.51.100.21");
    // The controller took it live and holds the new rule.
    EXPECT_NE(router.run("nft list table inet ovelix").out.find("198.51.100.21"), std::string::npos);
}

TEST_F(RpcSave, AWholeConfigurationSaveReplacesTheFallbackAndDropsUnknownKeys) {
    // Neither the file nor its valid copy: the fallback configuration.
    const std::string editor = reply("editor", "{}");
    auto view = nlohmann::json::parse(editor);
    EXPECT_EQ(view["config"], nlohmann::json::parse(R"({"lan":"br-lan","lan_zone":"lan","rules":null,"disabled":true})"));
    const std::string fallbackRevision = view["revision"];

    // The revision is the right one here, yet a single section cannot be saved on top of the
    // fallback.
    EXPECT_EQ(reply("save", saveArguments("access", "[]", fallbackRevision)), error("配置不可用，请先导入完整配置或重置"));
    EXPECT_FALSE(router.exists("/etc/ovelix.json"));

    const std::string whole = R"({"lan":"br-lan","disabled":true,"legacy_key":{"kept":false},"rules":[)" +
                              directRule("198.51.100.10") + "]}";
    // The refused save changed nothing, so the same revision is still accepted for a whole
    // configuration.
    const std::string answer = reply("save", saveArguments("", whole, fallbackRevision));
    EXPECT_EQ(answer, savedReply());
    EXPECT_EQ(file("/etc/ovelix.json").find("legacy_key"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(reply("editor", "{}"))["configuration_warning"], "");
    EXPECT_FALSE(serviceRunning());  // disabled
}

TEST_F(RpcSave, AStaleRevisionOrASecondValueChangesNothing) {
    const std::string text = configuration({storedSocks});
    install(text);
    const std::string before = file("/etc/ovelix.json");
    // Read once for all cases: it stays current because each refusal leaves the file as it was.
    const std::string current = revision();
    struct refusedCase {
        const char* name;
        std::string arguments;
        std::string error;
    };
    // The stale case also sends a config that is not JSON and still expects the revision error,
    // which pins the order of the two checks.
    const refusedCase cases[] = {
        {"stale revision", saveArguments("access", "not even JSON", std::string(64, '0')),
         "configuration changed, reload the page before saving"},
        {"a second value", saveArguments("access", "[] []", current), "invalid configuration JSON"},
        {"a second whole configuration", saveArguments("", R"({"lan":"br-lan","rules":[]} {"lan":"x"})", current),
         "invalid configuration JSON"},
        {"an unknown key of a section", saveArguments("access", R"([{"source":"198.51.100.20","mode":"direct","colour":1}])", current),
         "invalid configuration JSON"},
        {"a node of the other category", saveArguments("vpn", R"([{"id":"x","name":"X","mode":"socks"}])", current),
         "invalid configuration JSON"},
        {"bad apply targets", saveArguments("access", "[]", current, R"({"access":"198.51.100.20"})"),
         "invalid row apply targets"},
        {"an invalid request", R"({"config":1})", "invalid save request"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reply("save", c.arguments), error(c.error)) << c.name;
        EXPECT_EQ(file("/etc/ovelix.json"), before) << c.name;
        EXPECT_EQ(changingCalls(), std::vector<std::string>{}) << c.name;
    }
    EXPECT_FALSE(serviceRunning());
}

TEST_F(RpcSave, ChecksAgainstTheRouterFailBeforeAnythingChanges) {
    const std::string outer =
        R"({"id":"outer","name":"Outer","mode":"pptp","network":"outer1","server":"192.0.2.21","username":"u","password":"p"})";
    install(configuration({storedSocks}, {outer}));
    const std::string before = file("/etc/ovelix.json");
    // A PPP pre-node that netifd does not have up.
    const std::string viaOuter =
        R"([{"source":"198.51.100.20","mode":"socks","dns":"system","server":"192.0.2.2","port":1081,"username":"u","pre_node":"outer"}])";
    EXPECT_EQ(reply("save", saveArguments("access", viaOuter, revision())), error("前置 PPP Outer 未连接"));
    EXPECT_EQ(file("/etc/ovelix.json"), before);
    // A node still in use.
    const std::string used = configuration({R"({"source":"198.51.100.22","mode":"node","node":"outer","dns":"system"})"}, {outer});
    install(used);
    const std::string usedBefore = file("/etc/ovelix.json");
    EXPECT_EQ(reply("save", saveArguments("vpn", "[]", revision())),
              error(R"(节点或连接 "Outer" 正被访问控制 198.51.100.22使用，请先更换该规则的出口后再删除)"));
    EXPECT_EQ(file("/etc/ovelix.json"), usedBefore);
    // netifd without the PPTP handler.
    must("mkdir -p /var/run/netifd-standin && printf 'dhcp static ov_l2tp\\n' >/var/run/netifd-standin/protocols");
    // Outer is sent back unchanged, so the check for nodes in use has nothing to refuse and the
    // missing handler is what fails.
    EXPECT_EQ(reply("save", saveArguments("vpn", "[" + outer + "]", revision())),
              error("netifd has not registered pptp; install its dependencies and restart the network service"));
    EXPECT_EQ(file("/etc/ovelix.json"), usedBefore);
    EXPECT_EQ(changingCalls(), std::vector<std::string>{});
}

// rpcd kills a plugin at its time limit: a save that has begun goes on in its
// own session and installs the configuration.
TEST_F(RpcSave, ASaveWhosePluginIsKilledMidwayStillCompletes) {
    install(configuration({storedSocks}));
    const std::string current = revision();
    // The save waits for the configuration lock, held here.
    must(lockHolder + " config >/run/t/holder.out 2>&1 & echo $! >/run/t/holder.pid");
    // Without this wait the save could take the lock before the holder does and finish within its
    // time limit.
    ASSERT_TRUE(pollRouter(router, "grep -q locked /run/t/holder.out"));
    holder = file("/run/t/holder.pid");

    // Uses call() and not reply(), which expects status 0.
    auto killed = call("save", saveArguments("access", sentSocks, current), "--timeout 0.3");
    EXPECT_EQ(killed.status, 5) << killed.out << killed.err;  // no response: the plugin was killed
    // The lock is still held, so the new rule cannot be there yet; its later arrival must come
    // from the save that outlived its plugin.
    EXPECT_EQ(file("/etc/ovelix.json").find("198.51.100.21"), std::string::npos);
    must("kill " + *holder);
    // Cleared so that TearDown does not signal a PID that has ended and may belong to another
    // process.
    holder.reset();
    // The new rule in the file shows the installation, and the free lock shows that the save has
    // let go of it. With -n a busy lock fails at once and the poll tries again.
    ASSERT_TRUE(pollRouter(router, "grep -q 198.51.100.21 /etc/ovelix.json && flock -n /var/run/ovelix-config.lock true", 30s))
        << file("/etc/ovelix.json");
    auto saved = nlohmann::json::parse(file("/etc/ovelix.json"));
    EXPECT_EQ(saved["rules"][0]["password"], "secret");
}

}  // namespace
}  // namespace ovelix::test::savetest
