// IPsec between two charons in network namespaces of the test guest: the
// IKEv1 transport SA the router asks strongSwan for (the connection its
// L2TP/IPsec exits load), and L2TP carried inside it.
#include <gtest/gtest.h>

#include "support/guest.h"

namespace ovelix::test {
namespace {

TEST(ipsecTunnels, IkeV1TransportSaBetweenTwoCharonsCountsEspPackets) {
    OVELIX_REQUIRE_GUEST();
    guestNamespaces ns{"ike-r", "ike-s"};
    ASSERT_EQ(peers("link ike-r 198.51.100.2/24 ike-s 198.51.100.1/24").status, 0);
    auto r = peers("ike-responder ike-s --psk 'shared key'");
    ASSERT_EQ(r.status, 0) << r.err;
    r = peers("ike-initiator ike-r --peer 198.51.100.1 --psk 'shared key' --local-port 32213 --name vpn4");
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    r = guestShell("ip -n ike-r xfrm state");
    EXPECT_NE(r.out.find("proto esp"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("reqid 1392541141"), std::string::npos) << r.out;  // 0x53000000 | 32213
    EXPECT_NE(r.out.find("mode transport"), std::string::npos) << r.out;
    EXPECT_EQ(espPackets("ike-r"), 0);

    // Three datagrams from the SA's own port to L2TP's: they leave as ESP.
    r = guestShell(
        "ip netns exec ike-r python3 -c \"import socket\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.bind(('198.51.100.2', 32213))\n"
        "for i in range(3): s.sendto(b'x', ('198.51.100.1', 1701))\"");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(espPackets("ike-r"), 3);
    EXPECT_EQ(espPackets("ike-s"), 3);

    r = peers("swanctl ike-s --list-sas");
    EXPECT_NE(r.out.find("ESTABLISHED"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("IKEv1"), std::string::npos) << r.out;
}

TEST(ipsecTunnels, L2tpOverIpsecFromTheTunnelsLocalPortTravelsInsideTheSa) {
    OVELIX_REQUIRE_GUEST();
    guestNamespaces ns{"l2s-r", "l2s-s"};
    ASSERT_EQ(peers("link l2s-r 198.51.100.2/24 l2s-s 198.51.100.1/24").status, 0);
    ASSERT_EQ(peers("ike-responder l2s-s --psk k3y").status, 0);
    auto r = peers("l2tp-server l2s-s --user dave --password pw");
    ASSERT_EQ(r.status, 0) << r.err;
    r = peers("ike-initiator l2s-r --peer 198.51.100.1 --psk k3y --local-port 32300 --name vpn5");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = peers("l2tp-client -n l2s-r --server 198.51.100.1 --user dave --password pw --ifname l2tp-vpn5 "
              "--local-port 32300");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    long before = espPackets("l2s-r");
    EXPECT_GT(before, 0);  // the L2TP control exchange itself went through ESP

    r = guestShell("ip netns exec l2s-r ping -c 2 -i 0.2 -W 5 -I l2tp-vpn5 203.0.113.1");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_GE(espPackets("l2s-r"), before + 2);
}

}  // namespace
}  // namespace ovelix::test
