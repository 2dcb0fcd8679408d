// PPTP and L2TP tunnels between two network namespaces of the test guest:
// real servers (pptpd, xl2tpd as LNS) and real clients (pppd over pptp-linux,
// xl2tpd as LAC over the kernel's L2TP), each carrying a ping to the far end.
#include <gtest/gtest.h>

#include "support/guest.h"

namespace ovelix::test {
namespace {

TEST(pppTunnels, PptpWithMschapv2AndMppeCarriesPingToTheFarNamespace) {
    OVELIX_REQUIRE_GUEST();
    guestNamespaces ns{"pptp-cli", "pptp-srv"};
    auto r = peers("link pptp-cli 198.51.100.2/24 pptp-srv 198.51.100.1/24");
    ASSERT_EQ(r.status, 0) << r.err;
    r = peers("pptp-server pptp-srv --user alice --password 'pa ss\"word'");
    ASSERT_EQ(r.status, 0) << r.err;
    r = peers("pptp-client -n pptp-cli --server 198.51.100.1 --user alice --password 'pa ss\"word' --ifname pptp-vpn1");
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    r = guestShell("ip -n pptp-cli -o -4 addr show dev pptp-vpn1");
    EXPECT_NE(r.out.find("inet 203.0.113.20 peer 203.0.113.1/32"), std::string::npos) << r.out;
    r = guestShell("ip netns exec pptp-cli ping -c 2 -i 0.2 -W 5 -I pptp-vpn1 203.0.113.1");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("2 received"), std::string::npos) << r.out;
    r = guestShell("cat /tmp/ovelix-peers/client/pptp-vpn1/pppd.log");
    EXPECT_NE(r.out.find("MPPE 128-bit"), std::string::npos) << r.out;
}

TEST(pppTunnels, PptpClientWithWrongPasswordIsRefusedAndSaysSo) {
    OVELIX_REQUIRE_GUEST();
    guestNamespaces ns{"pptp-cli2", "pptp-srv2"};
    ASSERT_EQ(peers("link pptp-cli2 198.51.100.2/24 pptp-srv2 198.51.100.1/24").status, 0);
    ASSERT_EQ(peers("pptp-server pptp-srv2 --user bob --password right").status, 0);
    auto r = peers("pptp-client -n pptp-cli2 --server 198.51.100.1 --user bob --password wrong --ifname pptp-vpn2");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("did not come up as pptp-vpn2"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("MS-CHAP"), std::string::npos) << r.err;  // the client's log explains it
    EXPECT_NE(guestShell("ip -n pptp-cli2 link show pptp-vpn2").status, 0);
}

TEST(pppTunnels, L2tpFromItsOwnLocalPortToAServerPortCarriesPingToTheFarNamespace) {
    OVELIX_REQUIRE_GUEST();
    guestNamespaces ns{"l2tp-cli", "l2tp-srv"};
    ASSERT_EQ(peers("link l2tp-cli 198.51.100.2/24 l2tp-srv 198.51.100.1/24").status, 0);
    // Escaped the way the router's options carry them: a quote and a backslash.
    auto r = peers("l2tp-server l2tp-srv --port 1702 --user 'ca\"rol' --password 'back\\slash'");
    ASSERT_EQ(r.status, 0) << r.err;
    r = peers("l2tp-client -n l2tp-cli --server 198.51.100.1:1702 --user 'ca\"rol' --password 'back\\slash' "
              "--ifname l2tp-vpn3 --local-port 31701");
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    r = guestShell("ip netns exec l2tp-cli ping -c 2 -i 0.2 -W 5 -I l2tp-vpn3 203.0.113.1");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("2 received"), std::string::npos) << r.out;
    // The kernel carries the session (not xl2tpd in user space), between the
    // client's own port and the server's.
    r = guestShell("ip -n l2tp-cli l2tp show tunnel");
    EXPECT_NE(r.out.find("From 198.51.100.2 to 198.51.100.1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("UDP source / dest ports: 31701/1702"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ovelix::test
