// The fixed explanations of pppd and netifd messages.
#include <gtest/gtest.h>

#include "ppp/ppp_status.h"

using namespace ovelix;

// The lookup is a case-sensitive substring search over an ordered table, and no match gives an
// empty string. "CHAP authentication failed" gets a reason, while "Authentication failed" with a
// capital A gets none. A refused control connection also contains the general text of a failed
// one, so "Connection refused" has to be tried before the general entry or its own reason would be
// lost.
TEST(PppLogReason, FirstContainedTextDecidesWithCase) {
    struct testCase {
        const char* message;
        const char* reason;
    };
    const testCase cases[] = {
        {"/usr/sbin/pppd: In file /etc/ppp/options.pptp: unrecognized option 'mppe'",
         "系统 PPTP 选项不兼容：/etc/ppp/options.pptp 含有旧式 mppe 参数"},
        {"MS-CHAP authentication failed: E=691 Authentication failure", "PPP 认证失败，请核对账号、密码及服务端认证方式"},
        {"CHAP authentication failed", "PPP 认证失败，请核对账号、密码及服务端认证方式"},
        {"Could not open control connection to 198.51.100.7: Connection refused",
         "PPTP 服务器拒绝控制连接（TCP 1723）"},
        {"Could not open control connection to 198.51.100.7: No route to host", "PPTP 控制连接失败（TCP 1723）"},
        // The table's order, not the message's, decides.
        {"Connection refused after unrecognized option 'mppe'",
         "系统 PPTP 选项不兼容：/etc/ppp/options.pptp 含有旧式 mppe 参数"},
        {"Authentication failed", ""},
        {"connection refused", ""},
        {"Connection terminated.", ""},
        {"", ""},
    };
    for (const auto& t : cases) EXPECT_EQ(ppp::pppLogReason(t.message), t.reason) << t.message;
}
