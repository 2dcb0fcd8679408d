// Probes of proxy forwards: through the listener the running controller
// serves, with the forward's user handed to curl on its standard input; and
// the messages of forwards whose listener is blocked.
#include <regex>

#include "system/probe/fixture.h"

namespace ovelix::test::probetest {
namespace {

class Forwards : public probeRouter {
protected:
    // Quotes, a backslash, a blank and a colon: all must reach the listener
    // intact through curl's configuration syntax.
    static constexpr std::string_view password = R"(pa"ss w\o:rd)";

    static std::string forwards(const std::string& extraNodes = "") {
        return fmt::format(
            R"({{"lan":"br-lan","rules":[],"nodes":[{}{}],)"
            R"("forwards":[{{"id":"f1","name":"f1","listen":"127.0.0.1","port":18080,"node":"n1","dns":"system","user":"u1"}},)"
            R"({{"id":"f2","name":"f2","port":18082,"node":"n1","dns":"system"}},)"
            R"({{"id":"f3","name":"f3","listen":"127.0.0.1","port":18083,"node":"n1","user":"u2"}}{}],)"
            R"("users":[{{"id":"u1","username":"alice","password":{}}},)"
            R"({{"id":"u2","username":"bob","password":"x","disabled":true}}]}})",
            socksNode("n1"), extraNodes.empty() ? "" : "," + extraNodes,
            extraNodes.empty() ? ""
                               : R"(,{"id":"f4","name":"f4","port":18084,"node":"v1"},)"
                                 R"({"id":"f5","name":"f5","port":18085,"node":"n1","pre_node":"v1"},)"
                                 R"({"id":"f6","name":"f6","port":18086,"node":"v1","bypass":true})",
            json(std::string(password)).dump());
    }
};

TEST_F(Forwards, AForwardIsProbedThroughTheControllersListenerWithItsUserNeverOnCurlsCommandLine) {
    startNode();
    if (HasFatalFailure()) return;
    must("ip link add br-lan type bridge && ip link set br-lan up");
    install(forwards());
    must(fmt::format("SINGBOX_STANDIN_DNS={} setsid ovelix run /etc/ovelix.json </dev/null >/run/t/ovelix.log 2>&1 & "
                     "echo $! > /run/t/ovelix.pid",
                     dnsFixture));
    // The public ports are redirected to the workers' own: both answer once
    // the worker behind them runs (the one with a user asks for it).
    const std::string answers = "curl -s -o /dev/null --max-time 2 -w '%{http_code}' -x http://127.0.0.1:";
    ASSERT_TRUE(pollRouter(router, answers + "18080 http://" + plainHost + "/ | grep -q 407 && " + answers + "18082 http://" + plainHost + "/ | grep -q 200", 20s))
        << router.readFile("/run/t/ovelix.log").value_or("");
    curlWrapper(fmt::format("printf '%s\\n' \"$@\" >> {}; echo == >> {}", curlArgs, curlArgs));

    auto withUser = probe("forward", "f1");
    EXPECT_EQ(withUser["ok"], true) << withUser.dump() << decoded(withUser, "stderr_b64");
    EXPECT_EQ(withUser["kind"], "forward");
    EXPECT_EQ(withUser["id"], "f1");
    EXPECT_FALSE(withUser.contains("scope"));
    EXPECT_EQ(decoded(withUser, "output_b64"), "203.0.113.80\n");
    auto args = router.readFile(curlArgs).value_or("");
    EXPECT_EQ(std::regex_replace(args, std::regex("ov-http-probe-[0-9]+"), "ov-http-probe-X"), fmt::format("-sS\n-L\n--connect-timeout\n6\n--max-time\n8\n--noproxy\n\n--proxy\n"
                                "http://127.0.0.1:18080\n-K\n-\n-o\n/tmp/ov-http-probe-X/body\n-D\n"
                                "/tmp/ov-http-probe-X/headers\n-w\n%{{http_code}}|%{{time_total}}\n{}\n==\n",
                                plainSite))
        << args;
    EXPECT_EQ(args.find("pa\"ss"), std::string::npos) << args;
    EXPECT_EQ(args.find("alice"), std::string::npos) << args;
    EXPECT_NE(args.find("-K\n-\n"), std::string::npos) << args;

    // Without a user: no credentials at all; the wildcard listener is dialled on loopback.
    must(fmt::format(": > {}", curlArgs));
    auto plain = probe("forward", "f2");
    EXPECT_EQ(plain["ok"], true) << plain.dump();
    args = router.readFile(curlArgs).value_or("");
    EXPECT_NE(args.find("--proxy\nhttp://127.0.0.1:18082\n"), std::string::npos) << args;
    EXPECT_EQ(args.find("-K"), std::string::npos) << args;
    EXPECT_EQ(leftovers(), "");
    must("kill -TERM $(cat /run/t/ovelix.pid)");
}

TEST_F(Forwards, BlockedListenersGiveTheirMessagesWithThePortWhileTheControllerIsStopped) {
    ASSERT_TRUE(router.writeFile("/etc/config/network", "config interface 'vpn'\n\toption proto 'pptp'\n"));
    install(forwards(pptpNode("v1", "vpn")));
    struct blocked {
        const char* id;
        const char* error;
    };
    for (auto [id, error] : {blocked{"f3", "认证用户已停用，监听端口 18083 已暂停"},
                             blocked{"f4", "PPP 隧道未连接，监听端口 18084 的出口已阻断"},
                             blocked{"f5", "前置 PPP v1 未连接，监听端口 18085 的代理出口已阻断"}}) {
        auto r = probe("forward", id);
        EXPECT_EQ(r["ok"], false) << id;
        EXPECT_EQ(r["error"], error) << r.dump();
        EXPECT_FALSE(r.contains("tool")) << id;
    }
    // A bypass forward is not blocked by its node's tunnel: it is tried, and
    // nothing listens.
    auto bypass = probe("forward", "f6");
    EXPECT_EQ(bypass["exit_code"], 7) << bypass.dump();
    EXPECT_EQ(router.readFile(content::requestLog).value_or("?"), "");
}

}  // namespace
}  // namespace ovelix::test::probetest
