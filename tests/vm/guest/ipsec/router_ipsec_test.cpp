// The router's own IPsec operations against a real IKEv1 responder: the
// kernel of the test guest has ESP, so startIPsec must end with an installed
// transport SA that carries the exit's L2TP port (and that the session guard
// lets through), and stopIPsec must take it all down again.
#include <gtest/gtest.h>

#include <regex>

#include "config/records.h"
#include "ppp/ipsec.h"
#include "support/guest.h"
#include "system/ipsec/fixture.h"

namespace ovelix::test {
namespace {

const std::string routerCharon = "/tmp/ovelix-router-charon";

// The packet count of the busiest ESP state of this namespace; -1 without one.
long espPacketsHere() {
    auto r = guestShell("ip -s xfrm state");
    static const std::regex packets(R"(([0-9]+)\(packets\))");
    if (r.out.find("proto esp") == std::string::npos) return -1;
    long best = -1;
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), packets), end; it != end; ++it)
        best = std::max(best, std::stol((*it)[1]));
    return best;
}

// The router's charon in this namespace, on the default VICI socket (the
// guest's /run is its own).
bool startRouterCharon(itest::daemonProcess& charon) {
    std::filesystem::create_directories(routerCharon);
    std::ofstream(routerCharon + "/strongswan.conf") << itest::charonConf(routerCharon + "/charon.log");
    guestShell("modprobe -a esp4 xfrm_user 2>/dev/null; true");
    if (!charon.start(itest::charonProgram, {}, {"STRONGSWAN_CONF=" + routerCharon + "/strongswan.conf"})) return false;
    return itest::waitForPath(std::string(ppp::viciSocketPath), std::chrono::seconds(30));
}

// Sends three datagrams from the local port to the peer's L2TP port; the
// number the kernel refused.
int sendFrom(int localPort) {
    auto r = guestShell("python3 -c \"import socket\n"
                        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                        "s.bind(('198.51.100.2', " + std::to_string(localPort) + "))\n"
                        "refused = 0\n"
                        "for i in range(3):\n"
                        "    try: s.sendto(b'x', ('198.51.100.1', 1701))\n"
                        "    except PermissionError: refused += 1\n"
                        "print(refused)\"");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.empty() ? -1 : std::stoi(r.out);
}

TEST(routerIpsec, StartInstallsATransportSAThatCarriesTheExitsPortAndStopClearsIt) {
    OVELIX_REQUIRE_GUEST();
    guestNamespaces ns{"rip-s"};
    ASSERT_EQ(peers("link - 198.51.100.2/24 rip-s 198.51.100.1/24").status, 0);
    auto r = peers("ike-responder rip-s --psk 'router key'");
    ASSERT_EQ(r.status, 0) << r.err;
    itest::daemonProcess charon;
    ASSERT_TRUE(startRouterCharon(charon)) << ktest::readText(routerCharon + "/charon.log");

    config::rule exit;
    exit.Mode = "l2tp";
    exit.Network = "vpn7";
    exit.Server = "198.51.100.1";
    exit.Peer = "198.51.100.1";
    exit.PSK = "router key";
    auto port = ppp::allocateIPsecPort();
    ASSERT_TRUE(port) << port.error().text();
    exit.LocalPort = *port;

    // The dialler's order: guard first, then the SA.
    auto guarded = ppp::guardIPsec(true, exit);
    ASSERT_TRUE(guarded) << guarded.error().text();
    auto started = ppp::startIPsec(exit);
    ASSERT_TRUE(started) << started.error().text() << "\n" << ktest::readText(routerCharon + "/charon.log");
    EXPECT_TRUE(ppp::activeIPsec("vpn7"));

    r = guestShell("ip xfrm state");
    EXPECT_NE(r.out.find("proto esp"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("mode transport"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("reqid " + std::to_string(0x53000000u | unsigned(*port))), std::string::npos) << r.out;
    EXPECT_EQ(espPacketsHere(), 0);

    // The exit's own port travels inside the SA, and the guard lets it pass.
    EXPECT_EQ(sendFrom(*port), 0);
    EXPECT_EQ(espPacketsHere(), 3);
    r = guestShell("nft list chain inet ovelix_ipsec_sessions outgoing");
    EXPECT_NE(r.out.find("@outbound counter packets 3 "), std::string::npos) << r.out;
    // Another port of the range has no SA: its plain L2TP is dropped.
    int other = *port == 32724 ? 32213 : *port + 1;
    EXPECT_EQ(sendFrom(other), 3);
    EXPECT_EQ(espPacketsHere(), 3);

    ppp::stopIPsec("vpn7");
    EXPECT_FALSE(ppp::activeIPsec("vpn7"));
    r = guestShell("ip xfrm state; ip xfrm policy");
    EXPECT_EQ(r.out.find("reqid " + std::to_string(0x53000000u | unsigned(*port))), std::string::npos) << r.out;
    auto s = ppp::ipsecSession();
    ASSERT_TRUE(s);
    EXPECT_TRUE(ppp::listIPsecSAs(*s, {}).empty());
    auto removed = ppp::guardIPsec(false, exit);
    EXPECT_TRUE(removed) << removed.error().text();
    // Without its session the exit's port is plain L2TP too: dropped.
    EXPECT_EQ(sendFrom(*port), 3);
}

}  // namespace
}  // namespace ovelix::test
