// The log view's choice of lines: scopes by their words, case-insensitive
// matching of the line, at most the last 300 lines, oldest first.
#include <gtest/gtest.h>

#include <string>

#include "store/logs.h"

namespace ovelix::store {
namespace {

std::string lines(const std::vector<std::string>& l) {
    std::string out;
    for (const auto& x : l) out += x + "|";
    return out;
}

TEST(RuntimeLogs, EachScopeKeepsTheLinesHoldingOneOfItsWordsInAnyCase) {
    const std::string log =
        "\n  Mon daemon.info ovelix[12]: started\n"
        "Mon daemon.notice ovelix-subscriptions: 订阅 更新成功\n"
        "Mon daemon.info sing-box[40]: worker up\n"
        "\n"
        "Mon daemon.info PPPD[7]: Using interface pptp-vpn\n"
        "Mon daemon.info xl2tpd[9]: tunnel\n"
        "Mon user.notice root: 开机拨号 vpn\n"
        "Mon daemon.info charon: 09[IKE] IPsec SA established\n"
        "Mon daemon.notice netifd: Interface 'lan' is now up\n"
        "Mon daemon.info dnsmasq[3]: read /etc/hosts\n"
        "Mon kern.info kernel: unrelated\n  \n";
    struct row {
        const char* scope;
        std::string want;
    };
    const row rows[] = {
        {"ovelix",
         "Mon daemon.info ovelix[12]: started|Mon daemon.notice ovelix-subscriptions: 订阅 更新成功|"
         "Mon daemon.info sing-box[40]: worker up|"},
        {"subscription", "Mon daemon.notice ovelix-subscriptions: 订阅 更新成功|"},
        {"ppp",
         "Mon daemon.info PPPD[7]: Using interface pptp-vpn|Mon daemon.info xl2tpd[9]: tunnel|"
         "Mon user.notice root: 开机拨号 vpn|"},
        {"ipsec", "Mon daemon.info charon: 09[IKE] IPsec SA established|"},
        {"network", "Mon daemon.notice netifd: Interface 'lan' is now up|Mon daemon.info dnsmasq[3]: read /etc/hosts|"},
    };
    for (const auto& r : rows) EXPECT_EQ(lines(scopedLogLines(log, r.scope)), r.want) << r.scope;
    // all: every non-empty line, the outer white space of the output trimmed.
    auto all = scopedLogLines(log, "all");
    ASSERT_EQ(all.size(), 10u);
    EXPECT_EQ(all.front(), "Mon daemon.info ovelix[12]: started");
    EXPECT_EQ(all.back(), "Mon kern.info kernel: unrelated");
}

TEST(RuntimeLogs, KeepsAllOf250MatchingLinesAndTheLast300Of400) {
    auto fixture = [](int matching) {
        std::string log;
        for (int i = 0; i < matching; ++i) {
            log += "daemon.info ovelix: line " + std::to_string(i) + "\n";
            log += "kern.info kernel: noise\n";
        }
        return log;
    };
    auto few = scopedLogLines(fixture(250), "ovelix");
    ASSERT_EQ(few.size(), 250u);
    EXPECT_EQ(few.front(), "daemon.info ovelix: line 0");
    auto many = scopedLogLines(fixture(400), "ovelix");
    ASSERT_EQ(many.size(), 300u);
    EXPECT_EQ(many.front(), "daemon.info ovelix: line 100");
    EXPECT_EQ(many.back(), "daemon.info ovelix: line 399");
    EXPECT_EQ(scopedLogLines(fixture(400), "all").size(), 300u);
}

TEST(RuntimeLogs, ScopesMatchExactlyAndBadRequestsAreRefusedBeforeTheLogIsRead) {
    EXPECT_NE(logScopeWords("ppp"), nullptr);
    for (const char* name : {"PPP", "", "All", " ppp", "wireless"}) EXPECT_EQ(logScopeWords(name), nullptr) << name;
    struct row {
        std::string request;
        const char* error;
    };
    const row rows[] = {
        {R"({"scope":"PPP"})", "invalid log scope"},
        {R"({"scope":""})", "invalid log scope"},
        {"{}", "invalid log scope"},
        {"null", "invalid log request"},
        {R"(["ppp"])", "invalid log request"},
        {R"({"scope":7})", "invalid log request"},
        {R"({"scope":"ppp","pad":")" + std::string(5000, 'x') + "\"}", "invalid log request"},
    };
    for (const auto& r : rows) {
        auto reply = readRuntimeLogs(r.request);
        ASSERT_FALSE(reply) << r.request;
        EXPECT_EQ(reply.error().text(), r.error) << r.request;
    }
}

}  // namespace
}  // namespace ovelix::store
