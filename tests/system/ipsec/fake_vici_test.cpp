// The VICI client and the IPsec operations against a scripted daemon: what
// each operation sends, and the failures a real charon does not produce on
// demand (a cut reply, silence until the deadline, a tunnel-mode SA, events
// spread over many reads).
#include <gtest/gtest.h>

#include "config/records.h"
#include "ppp/ipsec.h"
#include "system/ipsec/fixture.h"

namespace ovelix::itest {
namespace {

using nlohmann::json;

// ppp::startIPsec loads everything for an exit of network "vpn" under this one name: the key's id,
// the connection and its child. The expected packets and script keys below depend on that.
const std::string name = "ovelix-l2tp-vpn";

// One list-sas event, keyed by the connection name. Numbers such as the id stay strings because
// toJSON turns a VICI text into a string, so a JSON number here would never compare equal.
json ikeSA(const std::string& ike, const std::string& uniqueID, const json& children) {
    return {{ike, {{"uniqueid", uniqueID}, {"version", "1"}, {"state", "ESTABLISHED"}, {"child-sas", children}}}};
}

// The reqid belongs to the exit of ipsecExit(): 0x53000000 | 32213 = 1392508928 + 32213 =
// 1392541141.
json child(const std::string& childName, const std::string& state, const std::string& mode) {
    return {{"name", childName}, {"state", state}, {"mode", mode}, {"reqid", "1392541141"}};
}

// The installed SA of the exit's connection, as charon lists it.
json installed(const std::string& mode = "TRANSPORT") {
    // The section key "ovelix-l2tp-vpn-4" differs from the "name" field inside it, so a lookup has
    // to compare the field; an exact match on the key would find nothing.
    return ikeSA(name, "3", {{name + "-4", child(name, "INSTALLED", mode)}});
}

class FakeVici : public ipsecKernel {};

TEST_F(FakeVici, StartIPsecLoadsTheKeyAndTheTransportConnectionAndInitiatesIt) {
    // The script key "child=..." mirrors the filter of the list-sas request it answers; "*"
    // further down answers a request without a filter.
    startFake({{"list-sas", {{"child=" + name, {installed()}}}}});
    auto started = ppp::startIPsec(ipsecExit());
    ASSERT_TRUE(started) << started.error().text();

    auto got = received();
    // The whole conversation in order, not only the commands. The SAs arrive as list-sa events, so
    // the client registers for them before it sends list-sas and unregisters afterwards.
    std::vector<json> expected = {
        {{"type", "request"},
         {"name", "load-shared"},
         {"message", {{"id", name}, {"type", "IKE"}, {"data", "shared secret"}, {"owners", {"198.51.100.1"}}}}},
        {{"type", "request"},
         {"name", "load-conn"},
         {"message",
          {{name,
            {{"version", "1"},
             {"remote_addrs", {"198.51.100.1"}},
             {"proposals",
              {"aes128-sha1-modp2048", "aes256-sha1-modp2048", "aes128-sha256-modp2048", "aes256-sha256-modp2048",
               "aes128-sha1-modp1024", "aes256-sha1-modp1024", "3des-sha1-modp1024"}},
             {"local", {{"auth", "psk"}}},
             {"remote", {{"auth", "psk"}, {"id", "%any"}}},
             {"children",
              {{name,
                {{"mode", "transport"},
                 {"start_action", "trap"},
                 {"reqid", "1392541141"},
                 {"local_ts", {"dynamic[udp/32213]"}},
                 {"remote_ts", {"dynamic[udp/1701]"}},
                 {"esp_proposals", {"aes128-sha1", "aes256-sha1", "aes128-sha256", "aes256-sha256", "3des-sha1"}}}}}}}}}}},
        {{"type", "request"}, {"name", "initiate"}, {"message", {{"child", name}, {"timeout", "10000"}}}},
        {{"type", "register"}, {"name", "list-sa"}, {"message", json::object()}},
        {{"type", "request"}, {"name", "list-sas"}, {"message", {{"child", name}}}},
        {{"type", "unregister"}, {"name", "list-sa"}, {"message", json::object()}},
    };
    // Must be an ASSERT: the loop indexes expected by the size of got and would run past its end
    // if more packets had arrived.
    ASSERT_EQ(got.size(), expected.size()) << json(got).dump(1);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << i;
}

TEST_F(FakeVici, StartIPsecTakesTheRemotePortOfTheExit) {
    startFake({{"list-sas", {{"child=" + name, {installed()}}}}});
    auto exit = ipsecExit();
    exit.Port = 1702;
    exit.LocalPort = 32724;
    ASSERT_TRUE(ppp::startIPsec(exit));
    // Packet 0 is load-shared and packet 1 is load-conn. The auto makes a copy, which outlives the
    // temporary vector that received() returns.
    auto conn = received()[1]["message"][name]["children"][name];
    EXPECT_EQ(conn["local_ts"], json({"dynamic[udp/32724]"}));
    EXPECT_EQ(conn["remote_ts"], json({"dynamic[udp/1702]"}));
    // The low 24 bits of 0x53000000 are zero, so the OR acts as an addition: 1392508928 + 32724 =
    // 1392541652. Exits with different local ports therefore get different reqids.
    EXPECT_EQ(conn["reqid"], std::to_string(0x53000000u | 32724u));
}

// Without a stored peer the server is resolved; a literal needs no lookup.
TEST_F(FakeVici, StartIPsecResolvesTheServerWhenNoPeerIsStored) {
    startFake({{"list-sas", {{"child=" + name, {installed()}}}}});
    auto exit = ipsecExit();
    // With Peer empty the address must come from Server; the owner of the loaded key shows which
    // address was used.
    exit.Peer = "";
    exit.Server = "203.0.113.9";
    ASSERT_TRUE(ppp::startIPsec(exit));
    EXPECT_EQ(received()[0]["message"]["owners"], json({"203.0.113.9"}));

    // Peer is still empty, so this literal is what gets resolved. An IPv6 address is refused with
    // the same message as a failed lookup.
    exit.Server = "2001:db8::1";
    auto refused = ppp::startIPsec(exit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "无法解析 IPsec 对端");
}

// Each row: the child SAs that list-sas reports after the initiate. None of
// them is an installed transport SA of the exit's own child, so the start
// fails and everything it loaded is removed again.
TEST_F(FakeVici, StartIPsecRefusesAnythingButAnInstalledTransportSA) {
    struct row {
        const char* what;
        json events;
    };
    // The first three rows each depart from installed() in one respect: the mode, the state or the
    // child. The last row has no event at all.
    std::vector<row> rows = {
        {"tunnel mode", {installed("TUNNEL")}},
        {"not yet installed", {ikeSA(name, "3", {{name + "-4", child(name, "INSTALLING", "TRANSPORT")}})}},
        {"another child", {ikeSA(name, "3", {{"other-4", child("other", "INSTALLED", "TRANSPORT")}})}},
        {"no SA at all", json::array()},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The rows share one fixture. The old daemon must stop before start() overwrites its pid,
        // and the log must go because requests() reads the whole file and would count the previous
        // row's commands too. On the first row stop() returns at once, as pid is -1.
        fake_.stop();
        std::filesystem::remove(fakeLog);
        startFake({{"list-sas", {{"child=" + name, r.events}}}});
        auto started = ppp::startIPsec(ipsecExit());
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().text(), "未建立可用的 L2TP/IPsec 传输模式安全关联");
        // The first four are the start itself, its list-sas being the check that fails. The second
        // list-sas opens the clean-up, which notes the IKE SAs before it removes anything.
        std::vector<std::string> expected = {"load-shared", "load-conn",  "initiate",  "list-sas",
                                             "list-sas",    "unload-conn", "terminate", "unload-shared"};
        // An IKE SA of ours is looked up again by its id.
        if (!r.events.empty()) expected.push_back("list-sas");
        // The script has no entry for "ike-id=3", so that last lookup finds nothing and no forced
        // terminate follows it.
        EXPECT_EQ(requests(), expected);
    }
}

TEST_F(FakeVici, ModeIsComparedWithoutRegardToCase) {
    startFake({{"list-sas", {{"child=" + name, {installed("transport")}}}}});
    auto s = ppp::ipsecSession();
    ASSERT_TRUE(s);
    EXPECT_TRUE(ppp::installedIPsec(*s, name));
    // The script answers only for the exact child name, so this lookup gets no event, and an empty
    // listing counts as not installed.
    EXPECT_FALSE(ppp::installedIPsec(*s, name + "x"));
}

TEST_F(FakeVici, FailedStepsReportTheirOwnMessageAndClearWhatWasLoaded) {
    struct row {
        const char* command;
        json behaviour;
        std::string message;
        std::vector<std::string> requests;
    };
    // The clean-up when list-sas reports no SA: there is no id to look up again, so it ends after
    // these four.
    std::vector<std::string> cleared = {"list-sas", "unload-conn", "terminate", "unload-shared"};
    // Takes its argument by value and appends the clean-up, giving the full request list of a row
    // that fails after the key was loaded.
    auto then = [&](std::vector<std::string> first) {
        first.insert(first.end(), cleared.begin(), cleared.end());
        return first;
    };
    json refused = {{"reply", {{"success", "no"}, {"errmsg", "refused by test"}}}};
    // Only the load-shared message leaves out the daemon's own text; the others append it after a
    // colon. Of the cut replies, 2 ends inside the length bytes and 7 two bytes into the message,
    // and both read as an unexpected EOF.
    std::vector<row> rows = {
        // Nothing was loaded: nothing to clear.
        {"load-shared", refused, "strongSwan 无法载入 L2TP 预共享密钥", {"load-shared"}},
        {"load-conn", refused, "strongSwan 无法载入 L2TP/IPsec 传输模式配置: command failed: refused by test",
         then({"load-shared", "load-conn"})},
        {"initiate", refused, "L2TP/IPsec 协商失败: command failed: refused by test",
         then({"load-shared", "load-conn", "initiate"})},
        // The reply ends inside its packet: the session is dead, the clean-up
        // runs on a fresh one.
        {"load-conn", {{"cut", 7}}, "strongSwan 无法载入 L2TP/IPsec 传输模式配置: unexpected EOF",
         then({"load-shared", "load-conn"})},
        {"initiate", {{"cut", 2}}, "L2TP/IPsec 协商失败: unexpected EOF", then({"load-shared", "load-conn", "initiate"})},
        {"initiate", {{"unknown", true}}, "L2TP/IPsec 协商失败: unknown command initiate",
         then({"load-shared", "load-conn", "initiate"})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.message);
        fake_.stop();
        std::filesystem::remove(fakeLog);
        // Only the row's command is scripted; the fake answers the commands before it with
        // success, so the start gets as far as the step under test.
        startFake({{"commands", {{r.command, r.behaviour}}}});
        auto started = ppp::startIPsec(ipsecExit());
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().text(), r.message);
        EXPECT_EQ(requests(), r.requests);
    }
}

// A close before the first byte is a plain "EOF"; once a byte has arrived it is "unexpected EOF".
// The cuts fall before the packet, inside the length, after it, after the type, and inside the key
// "success" (12 of 19 bytes).
TEST_F(FakeVici, ReplyCutMidMessageFailsTheCommand) {
    // The reply packet of {"success": "yes"}: 4 length bytes, the type, then the message.
    for (int cut : {0, 3, 4, 5, 12}) {
        SCOPED_TRACE(cut);
        fake_.stop();
        startFake({{"commands", {{"unload-conn", {{"cut", cut}}}}}});
        auto s = ppp::ipsecSession();
        ASSERT_TRUE(s);
        auto done = ppp::ipsecCommand(*s, "unload-conn", {{"name", name}});
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text(), cut == 0 ? "EOF" : "unexpected EOF");
        // The session is closed: nothing later can read the rest as a reply.
        EXPECT_EQ(s->fd, -1);
        EXPECT_FALSE(ppp::ipsecCommand(*s, "unload-conn", {{"name", name}}));
    }
}

TEST_F(FakeVici, SilentDaemonEndsTheSessionAtItsDeadline) {
    startFake({{"commands", {{"initiate", {{"silent", true}}}, {"list-sas", {{"silent", true}}}}}});
    // The third argument bounds the whole session, not a single read; 300 ms keeps the wait short.
    auto s = ppp::openVici(ppp::viciSocketPath, ppp::viciConnectLimit, std::chrono::milliseconds(300));
    ASSERT_TRUE(s) << s.error().text();
    auto done = ppp::ipsecCommand(*s, "initiate", {{"child", name}});
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().has(ErrorKind::timeout)) << done.error().text();
    EXPECT_EQ(done.error().text(), "read unix /var/run/charon.vici: i/o timeout");

    // The deadline is absolute: a later request on the session fails at once.
    auto again = ppp::listIPsecSAs(*s, {{"child", name}});
    // listIPsecSAs has no error to return: a failed listing looks the same as one without SAs.
    EXPECT_TRUE(again.empty());
    // The first session had already used up its time, so a new one is needed to show that a silent
    // list-sas also ends at the deadline.
    auto fresh = ppp::openVici(ppp::viciSocketPath, ppp::viciConnectLimit, std::chrono::milliseconds(300));
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(ppp::listIPsecSAs(*fresh, {{"child", name}}).empty());
}

TEST_F(FakeVici, StreamedEventsArriveOverManyReads) {
    json first = installed();
    json second = ikeSA("ovelix-l2tp-other", "9", {{"c-1", child("ovelix-l2tp-other", "INSTALLED", "TUNNEL")}});
    json third = ikeSA("foreign", "10", json::object());
    // One byte per write: every packet is put together from many reads.
    startFake({{"chunk", 1}, {"list-sas", {{"*", {first, second, third}}}}});
    auto s = ppp::ipsecSession();
    ASSERT_TRUE(s);
    auto events = ppp::listIPsecSAs(*s, {});
    ASSERT_EQ(events.size(), 3u);
    // Order and content must both survive. Without a filter the listing also returns SAs of other
    // names, and the empty "child-sas" of the third stays an empty section instead of vanishing.
    EXPECT_EQ(toJSON(events[0]), first);
    EXPECT_EQ(toJSON(events[1]), second);
    EXPECT_EQ(toJSON(events[2]), third);
    // The same session serves a command afterwards.
    EXPECT_TRUE(ppp::ipsecCommand(*s, "unload-conn", {{"name", name}}));
}

TEST_F(FakeVici, ClearLeavesAnIkeSAWithChildrenAndForcesOneWithout) {
    std::string lonely = "ovelix-l2tp-lonely";
    startFake({{"list-sas",
                {{"child=" + name,
                  {ikeSA(name, "3", {{name + "-4", child(name, "INSTALLED", "TRANSPORT")}}),
                   ikeSA(lonely, "5", json::object()), ikeSA("foreign", "6", json::object())}},
                 // After the child went: 3 still carries another child, 5 has none.
                 {"ike-id=3", {ikeSA(name, "3", {{"other-7", child("other", "INSTALLED", "TRANSPORT")}})}},
                 {"ike-id=5", {json{{lonely, {{"uniqueid", "5"}}}}}}}}});
    auto s = ppp::ipsecSession();
    ASSERT_TRUE(s);
    ppp::clearIPsec(*s, name);

    // Each request becomes a one-key object, command to message, so order and arguments are
    // compared together. The register and unregister packets are left out.
    std::vector<json> sent;
    for (const auto& p : received())
        if (p["type"] == "request") sent.push_back({{p["name"], p["message"]}});
    // The ids are collected first because a listing by child no longer leads to an IKE SA whose
    // child is gone. Id 3 still has a child and is kept; id 5 comes back without any "child-sas"
    // and is terminated by force; id 6, named "foreign", is not even looked up.
    std::vector<json> expected = {
        {{"list-sas", {{"child", name}}}},
        {{"unload-conn", {{"name", name}}}},
        {{"terminate", {{"child", name}, {"timeout", "1500"}}}},
        {{"unload-shared", {{"id", name}}}},
        {{"list-sas", {{"ike-id", "3"}}}},
        {{"list-sas", {{"ike-id", "5"}}}},
        {{"terminate", {{"ike-id", "5"}, {"timeout", "1500"}, {"force", "yes"}}}},
    };
    EXPECT_EQ(sent, expected);
}

TEST_F(FakeVici, ClearIgnoresFailingCommands) {
    json refused = {{"reply", {{"success", "no"}, {"errmsg", "no"}}}};
    startFake({{"commands", {{"unload-conn", refused}, {"terminate", refused}, {"unload-shared", refused}}}});
    auto s = ppp::ipsecSession();
    ASSERT_TRUE(s);
    ppp::clearIPsec(*s, name);
    // Each refusal is passed over and the next command still goes out, so one failed step does not
    // keep the rest loaded.
    EXPECT_EQ(requests(), (std::vector<std::string>{"list-sas", "unload-conn", "terminate", "unload-shared"}));
}

TEST_F(FakeVici, ActiveAndStopUseTheNetworksConnection) {
    startFake({{"list-sas", {{"child=" + name, {installed()}}}}});
    EXPECT_TRUE(ppp::activeIPsec("vpn"));
    EXPECT_FALSE(ppp::activeIPsec("other"));
    // Drops the packets of the two activeIPsec calls, so that the indexes below count from the
    // first packet of stopIPsec.
    std::filesystem::remove(fakeLog);
    ppp::stopIPsec("vpn");
    auto got = requests();
    ASSERT_FALSE(got.empty());
    // The two indexes count different things. received() includes the register packet, so its
    // entry 1 is list-sas; requests() holds commands only, so its entry 1 is unload-conn.
    EXPECT_EQ(received()[1]["message"], json({{"child", name}}));
    EXPECT_EQ(got[1], "unload-conn");
}

// A plain TEST: the path does not exist, so neither a private kernel nor a daemon is needed.
TEST(ViciConnect, AMissingSocketFailsWithTheDialError) {
    auto s = ppp::openVici("/nonexistent/charon.vici");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "dial unix /nonexistent/charon.vici: connect: no such file or directory");
}

TEST_F(FakeVici, StrongSwanNotRunning) {
    // No daemon at all on this router's socket.
    auto started = ppp::startIPsec(ipsecExit());
    ASSERT_FALSE(started);
    // startIPsec replaces the dial error of openVici with its own advice to the user.
    EXPECT_EQ(started.error().text(), "无法连接 strongSwan，请安装并启动带 VICI 的 swanctl 服务");
    EXPECT_FALSE(ppp::activeIPsec("vpn"));
    // Returns nothing to check; the call only has to come back when there is no daemon to talk to.
    ppp::stopIPsec("vpn");
}

}  // namespace
}  // namespace ovelix::itest
