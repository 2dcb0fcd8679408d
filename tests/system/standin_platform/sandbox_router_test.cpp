// Inside a sandboxed router the platform stand-ins sit at their router paths
// and meet the router's own system log, configuration and kernel.
#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace ovelix::test {
namespace {

TEST(SandboxRouter, PlatformStandinsWorkAtTheirRouterPaths) {
    sandbox router;
    ASSERT_TRUE(router.ok()) << router.openError();
    ASSERT_TRUE(router.writeFile("/etc/config/network",
                                 "config interface 'lan'\n\toption proto 'static'\n\toption device 'br-lan'\n"));
    ASSERT_TRUE(router.writeFile("/etc/config/firewall", "config zone\n\toption name 'lan'\n"));

    // What reaches /dev/log comes back through logread (bounded poll: the
    // router's first process appends it on its own time).
    auto logged = router.run(
        "logger -t ovelix-test 'hello from the router' && "
        "for i in $(seq 200); do logread -e ovelix-test | grep -q 'user.notice ovelix-test' && exit 0; sleep 0.02; "
        "done; logread; exit 1");
    EXPECT_EQ(logged.status, 0) << logged.out << logged.err;

    auto up = router.run("ifup lan && ubus call network.interface.lan status && logread -l 5");
    EXPECT_EQ(up.status, 0) << up.err;
    EXPECT_NE(up.out.find("\"up\": true"), std::string::npos) << up.out;
    EXPECT_NE(up.out.find("netifd: Interface 'lan' is setting up now"), std::string::npos) << up.out;

    auto firewall = router.run("/sbin/fw4 check && /etc/init.d/firewall reload && nft list chain inet fw4 input");
    EXPECT_EQ(firewall.status, 0) << firewall.err;
    EXPECT_NE(firewall.out.find("hook input"), std::string::npos) << firewall.out;
}

}  // namespace
}  // namespace ovelix::test
