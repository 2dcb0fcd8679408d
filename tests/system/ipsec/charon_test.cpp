// The IPsec operations against strongSwan's real charon. This kernel has
// XFRM policies but no ESP states, so charon accepts every command, installs
// the connection's trap policies and negotiates IKE with a real responder,
// but cannot install the child SA itself: the start must then fail and leave
// nothing behind (the SA itself is tested in the tunnel lane).
#include <gtest/gtest.h>

#include "config/records.h"
#include "ppp/ipsec.h"
#include "system/ipsec/fixture.h"

namespace ovelix::itest {
namespace {

const std::string name = "ovelix-l2tp-vpn";
const std::string peerDir = "/run/test-peer";

// Names listed by a "get-conns" or "get-shared" reply under key.
std::vector<std::string> listed(ppp::viciSession& s, const std::string& command, const std::string& key) {
    auto reply = ppp::viciRequest(s, command, {});
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().text());
    if (!reply) return {};
    auto it = reply->find(key);
    if (it == reply->end()) return {};
    return it->second.items;
}

class RealCharon : public ipsecKernel {
protected:
    void TearDown() override {
        responder_.stop();
        ipsecKernel::TearDown();
    }

    // A second charon in the network namespace "ike-peer" at 198.51.100.1,
    // the IKEv1 L2TP responder with the same key; this namespace is
    // 198.51.100.2. Its /run is /run/test-peer, so its pid file and VICI
    // socket stay apart from the router's charon.
    void startResponder() {
        ktest::sh("ip netns add ike-peer && ip link add v0 type veth peer name v1 && ip link set v1 netns ike-peer && "
                  "ip addr add 198.51.100.2/24 dev v0 && ip link set v0 up && "
                  "ip -n ike-peer addr add 198.51.100.1/24 dev v1 && ip -n ike-peer link set v1 up && "
                  "ip -n ike-peer link set lo up");
        std::filesystem::create_directories(peerDir);
        std::ofstream(peerDir + "/strongswan.conf") << charonConf("/run/charon.log");
        std::ofstream(peerDir + "/swanctl.conf")
            << "connections { l2tp { version = 1\n local_addrs = 198.51.100.1\n"
               " proposals = aes256-sha256-modp2048\n local { auth = psk }\n remote { auth = psk }\n"
               " children { l2tp { mode = transport\n esp_proposals = aes256-sha256\n"
               " local_ts = dynamic[udp/1701]\n remote_ts = dynamic[udp] } } } }\n"
               "secrets { ike-1 { secret = \"shared secret\" } }\n";
        ASSERT_TRUE(responder_.start(
            "ip", {"netns", "exec", "ike-peer", "sh", "-c",
                   "mount --bind " + peerDir + " /run && STRONGSWAN_CONF=/run/strongswan.conf exec " + charonProgram}));
        ASSERT_TRUE(waitForPath(peerDir + "/charon.vici")) << "the responder did not listen";
        ktest::sh("swanctl --load-all --file " + peerDir + "/swanctl.conf --uri unix://" + peerDir +
                  "/charon.vici >/dev/null 2>&1");
    }

    daemonProcess responder_;
};

TEST_F(RealCharon, AcceptsTheKeyAndTheTransportConnectionAsSentAndClearRemovesThem) {
    startCharon();
    auto s = ppp::ipsecSession();
    ASSERT_TRUE(s) << s.error().text();
    auto loaded = ppp::ipsecCommand(*s, "load-shared", ppp::ipsecSharedKey(name, "shared secret", "198.51.100.1"));
    ASSERT_TRUE(loaded) << loaded.error().text();
    loaded = ppp::ipsecCommand(*s, "load-conn", ppp::ipsecConnection(name, "198.51.100.1", 32213, 1701));
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(listed(*s, "get-conns", "conns"), std::vector<std::string>{name});
    EXPECT_EQ(listed(*s, "get-shared", "keys"), std::vector<std::string>{name});

    // charon read it as meant: IKEv1, a transport child between the two
    // L2TP ports, trapped in the kernel under the port's reqid.
    std::string conns = ktest::sh("swanctl --list-conns 2>/dev/null");
    EXPECT_NE(conns.find(name + ": IKEv1"), std::string::npos) << conns;
    EXPECT_NE(conns.find(name + ": TRANSPORT"), std::string::npos) << conns;
    EXPECT_NE(conns.find("local:  dynamic[udp/32213]"), std::string::npos) << conns;
    EXPECT_NE(conns.find("remote: dynamic[udp/l2f]"), std::string::npos) << conns;  // 1701 by its service name
    std::string policies = ktest::sh("ip xfrm policy");
    EXPECT_NE(policies.find("dst 198.51.100.1/32 proto udp sport 32213 dport 1701"), std::string::npos) << policies;
    EXPECT_NE(policies.find("proto esp reqid 1392541141 mode transport"), std::string::npos) << policies;

    // Nothing is negotiated yet.
    EXPECT_TRUE(ppp::listIPsecSAs(*s, {{"child", name}}).empty());
    EXPECT_FALSE(ppp::installedIPsec(*s, name));
    EXPECT_FALSE(ppp::activeIPsec("vpn"));

    ppp::clearIPsec(*s, name);
    EXPECT_TRUE(listed(*s, "get-conns", "conns").empty());
    EXPECT_TRUE(listed(*s, "get-shared", "keys").empty());
    EXPECT_EQ(ktest::sh("ip xfrm policy").find("reqid 1392541141"), std::string::npos);
}

TEST_F(RealCharon, RefusalsCarryCharonsOwnMessage) {
    startCharon();
    auto s = ppp::ipsecSession();
    ASSERT_TRUE(s);
    // A child nobody loaded: charon answers with success "no" and its errmsg.
    auto refused = ppp::ipsecCommand(*s, "terminate", {{"child", name}, {"timeout", "1500"}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("command failed: ")) << refused.error().text();
    EXPECT_GT(refused.error().text().size(), std::string("command failed: ").size());
    // The session goes on after a refusal.
    auto version = ppp::viciRequest(*s, "version", {});
    ASSERT_TRUE(version) << version.error().text();
    EXPECT_NE(ppp::viciText(*version, "daemon"), nullptr);
}

TEST_F(RealCharon, StartAgainstARealResponderFailsOnThisKernelAndLeavesNothingLoaded) {
    startResponder();
    startCharon();
    ktest::sh("nft add table inet keep");  // unrelated state stays
    auto started = ppp::startIPsec(ipsecExit());
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().text().starts_with("L2TP/IPsec 协商失败: command failed: ")) << started.error().text() << "\n" << charonLog();

    // IKE was agreed on our proposals and quick mode on our ESP proposals;
    // only the kernel could not take the SA.
    std::string log = charonLog();
    EXPECT_NE(log.find("IKE_SA " + name + "[1] established"), std::string::npos) << log;
    EXPECT_NE(log.find("unable to install inbound and outbound IPsec SA (SAD) in kernel"), std::string::npos) << log;

    // The clean-up removed the connection, the key and the IKE SA left
    // without its child.
    auto s = ppp::ipsecSession();
    ASSERT_TRUE(s);
    EXPECT_TRUE(listed(*s, "get-conns", "conns").empty());
    EXPECT_TRUE(listed(*s, "get-shared", "keys").empty());
    EXPECT_TRUE(ppp::listIPsecSAs(*s, {}).empty());
    EXPECT_EQ(ktest::sh("ip xfrm policy").find("reqid 1392541141"), std::string::npos);
    EXPECT_FALSE(ppp::activeIPsec("vpn"));
}

}  // namespace
}  // namespace ovelix::itest
