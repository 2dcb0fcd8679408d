// The checks of a section save that read the router: tunnel states from
// netifd (the ubus stand-in, scripted per test), the PPP protocol handlers
// and the resolver (a DNS server of the test's own on the private loopback).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/config_json.h"
#include "store/commit_section.h"
#include "support/private_kernel.h"
#include "unit/store/config_text.h"

namespace ovelix::store {
namespace {

using ktest::ubusReplies;

config::config parse(const std::string& text) { return test::configFrom(text); }

// Success becomes the empty string, so a case table can hold one expected text for both outcomes.
std::string errorOf(const Status& s) { return s ? "" : s.error().text(); }

// A DNS server on 127.0.0.1:53 that answers A queries for the names it
// knows (NXDOMAIN for others), or answers nothing when silent, and counts
// the queries per name.
class dnsServer {
public:
    // A failed socket or bind leaves bound_ false and starts no thread, so the tests assert
    // bound() first. The thread starts in the body, when the members it uses, mutex_ and counts_
    // among them, have been constructed.
    dnsServer(std::map<std::string, std::string> answers, bool silent) : answers_(std::move(answers)), silent_(silent) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (bound_) thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag ends the loop, the join waits for it, and the socket is closed
    // last, so serve() is not left polling a closed descriptor.
    ~dnsServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return bound_; }
    // Asking for a name not seen yet adds a zero entry, which leaves the sum in allQueries() as it
    // is.
    int queries(const std::string& name) {
        std::lock_guard hold(mutex_);
        return counts_[name];
    }
    int allQueries() {
        std::lock_guard hold(mutex_);
        int n = 0;
        for (const auto& [name, c] : counts_) n += c;
        return n;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms timeout lets an idle loop look at stop_ again. An endless poll would keep
            // the destructor waiting in join().
            if (::poll(&p, 1, 50) <= 0) continue;
            unsigned char q[512];
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            // The DNS header is twelve bytes long, so a shorter packet has no question to read.
            if (n < 12) continue;
            // The question's name, label by label.
            std::string name;
            // For vpn.test the length bytes are at 12 and 16 and the closing zero is at 21, where
            // i ends.
            std::size_t i = 12;
            while (i < std::size_t(n) && q[i] != 0) {
                std::size_t len = q[i];
                if (!name.empty()) name += '.';
                // The length comes from the packet, so the copy is cut at the bytes received. A
                // label that runs past them leaves i beyond n, and the packet is dropped below.
                name.append(reinterpret_cast<const char*>(q + i + 1), std::min(len, std::size_t(n) - i - 1));
                i += len + 1;
            }
            const std::size_t questionEnd = i + 5;  // zero label, type, class
            // Past this check the type bytes at i + 1 and i + 2 are known to be in the packet. For
            // vpn.test questionEnd is 26.
            if (questionEnd > std::size_t(n)) continue;
            {
                // Counted before the silence check, so a query that gets no answer is counted too.
                // The lock is let go before the reply is built and sent.
                std::lock_guard hold(mutex_);
                ++counts_[name];
            }
            if (silent_) continue;
            // The reply starts as a copy of the query's header and question, which keeps the id
            // the resolver matches on, and leaves off whatever followed the question.
            std::string reply(reinterpret_cast<const char*>(q), questionEnd);
            reply[2] = char(0x81);
            auto known = answers_.find(name);
            const bool typeA = q[i + 1] == 0 && q[i + 2] == 1;
            // The low four bits are the response code: 3 for an unknown name, 0 otherwise. A known
            // name asked for another type gets code 0 and no answer, so the name still counts as
            // existing.
            reply[3] = char(known == answers_.end() ? 0x83 : 0x80);
            reply[6] = 0;
            reply[7] = char(known != answers_.end() && typeA ? 1 : 0);
            // The authority and additional counts are cleared because a query may carry an
            // additional record, and that was cut off above.
            reply[8] = reply[9] = reply[10] = reply[11] = 0;
            if (known != answers_.end() && typeA) {
                in_addr addr{};
                inet_pton(AF_INET, known->second.c_str(), &addr);
                // 0xc00c points back to the name at offset 12. Type A, class IN, a lifetime of 60
                // seconds and a data length of 4 follow. For vpn.test the reply comes to 26 + 12 +
                // 4 = 42 bytes.
                const unsigned char answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
                reply.append(reinterpret_cast<const char*>(answer), sizeof answer);
                reply.append(reinterpret_cast<const char*>(&addr), 4);
            }
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        }
    }

    std::map<std::string, std::string> answers_;
    bool silent_;
    int fd_ = -1;
    bool bound_ = false;
    // Set by the test's thread and read by serve(), hence atomic. counts_ is shared in the same
    // way under mutex_, while answers_ and silent_ do not change once the thread runs.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, int> counts_;
};

class SectionChecks : public ktest::privateKernel {
protected:
    static void SetUpTestSuite() {
        // This static function hides the base's, so the base's set-up has to be called by name.
        ktest::privateKernel::SetUpTestSuite();
        // The resolver asks the test's server only: names go to DNS, the
        // server's silence lasts past the lookup limit.
        ASSERT_TRUE(ktest::overlayEtc());
        // Removing first matters if the path is a symbolic link: the stream would otherwise write
        // through it to the target.
        std::filesystem::remove("/etc/resolv.conf");
        std::ofstream("/etc/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:3 attempts:1\n";
        std::filesystem::remove("/etc/nsswitch.conf");
        std::ofstream("/etc/nsswitch.conf") << "hosts: files dns\n";
    }

    // netifd with the PPP handlers, and the given interfaces' status replies.
    void netifd(const std::string& interfaces = "") {
        // The argument holds JSON members without outer braces, several of them joined by commas,
        // and the leading comma is added when there are any. The tests count on a later call
        // replacing the earlier replies, so an interface left out has no status.
        ubusReplies(R"({"network":{"get_proto_handlers":{"pptp":{},"ov_l2tp":{},"l2tp":{}}})" +
                    std::string(interfaces.empty() ? "" : ",") + interfaces + "}");
    }
    static std::string up(const std::string& name, const std::string& proto = "pptp") {
        // The device name follows the protocol: outer1 with the default gets pptp-outer1, and sec1
        // with ov_l2tp gets l2tp-sec1.
        return R"("network.interface.)" + name + R"(":{"status":{"up":true,"pending":false,"proto":")" + proto +
               R"(","l3_device":")" + (proto == "pptp" ? "pptp-" : "l2tp-") + name + R"("}})";
    }
    static std::string pending(const std::string& name) {
        return R"("network.interface.)" + name + R"(":{"status":{"up":false,"pending":true,"proto":"pptp"}})";
    }
};

// Two PPTP nodes, inner1 and outer1, an L2TP node with a PSK and a socks node.
const std::string nodes = R"([
    {"id":"inner","name":"Inner","mode":"pptp","network":"inner1","server":"192.0.2.20","peer":"192.0.2.20","username":"u","password":"p"},
    {"id":"outer","name":"Outer","mode":"pptp","network":"outer1","server":"192.0.2.21","peer":"192.0.2.21","username":"u","password":"p"},
    {"id":"sec","name":"Secure","mode":"l2tp","network":"sec1","server":"192.0.2.22","peer":"192.0.2.22","username":"u","password":"p","psk":"k"},
    {"id":"px","name":"Proxy","mode":"socks","server":"192.0.2.23","port":1080}])";

std::string withRules(const std::string& rules, const std::string& forwards = "[]") {
    return R"({"lan":"br-lan","rules":)" + rules + R"(,"nodes":)" + nodes + R"(,"forwards":)" + forwards + "}";
}

TEST_F(SectionChecks, ANewPPPPreNodeMustBeConnected) {
    const config::config current = parse(withRules(R"([{"source":"192.0.2.10","mode":"node","node":"px"}])"));
    const config::config toOuter =
        parse(withRules(R"([{"source":"192.0.2.10","mode":"node","node":"px","pre_node":"outer"}])"));

    netifd();
    // The text says that the pre-node Outer is not connected. It carries the node's name, while
    // the status is kept under its network, outer1. A missing status and a pending dial are
    // refused alike.
    EXPECT_EQ(errorOf(checkNewPreNodes(current, toOuter)), "前置 PPP Outer 未连接");
    netifd(pending("outer1"));
    EXPECT_EQ(errorOf(checkNewPreNodes(current, toOuter)), "前置 PPP Outer 未连接");
    netifd(up("outer1"));
    EXPECT_EQ(errorOf(checkNewPreNodes(current, toOuter)), "");

    // A pre-node left as it was is not checked, connected or not.
    netifd();
    EXPECT_EQ(errorOf(checkNewPreNodes(toOuter, toOuter)), "");
    // A proxy pre-node needs no tunnel.
    const config::config toProxy = parse(withRules(R"([{"source":"192.0.2.10","mode":"node","node":"outer","pre_node":"px"}])"));
    EXPECT_EQ(errorOf(checkNewPreNodes(current, toProxy)), "");

    // An L2TP pre-node with a PSK also needs its IPsec SA (strongSwan is not
    // running here).
    netifd(up("sec1", "ov_l2tp"));
    const config::config toSecure = parse(withRules(R"([{"source":"192.0.2.10","mode":"node","node":"px","pre_node":"sec"}])"));
    EXPECT_EQ(errorOf(checkNewPreNodes(current, toSecure)), "前置 PPP Secure 未连接");
}

TEST_F(SectionChecks, AForwardsPreNodeCountsOnlyWhenItIsNotBypassedAndHasANode) {
    netifd();
    const config::config current = parse(withRules("[]", R"([{"id":"f","name":"F","port":1080,"node":"px"}])"));
    struct forwardCase {
        const char* name;
        std::string forwards;
        std::string error;
    };
    const forwardCase cases[] = {
        {"new pre-node", R"([{"id":"f","name":"F","port":1080,"node":"px","pre_node":"outer"}])", "前置 PPP Outer 未连接"},
        {"a new forward", R"([{"id":"g","name":"G","port":1081,"node":"px","pre_node":"outer"}])", "前置 PPP Outer 未连接"},
        {"bypassed", R"([{"id":"f","name":"F","port":1080,"node":"px","pre_node":"outer","bypass":true}])", ""},
        {"without node", R"([{"id":"f","name":"F","port":1080,"node":"","pre_node":"outer"}])", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(checkNewPreNodes(current, parse(withRules("[]", c.forwards)))), c.error) << c.name;

    // Stored bypassed with the same pre-node: un-bypassing it makes it new.
    const config::config bypassed =
        parse(withRules("[]", R"([{"id":"f","name":"F","port":1080,"node":"px","pre_node":"outer","bypass":true}])"));
    // cases[0] is the same forward without the bypass, so the pre-node is equal on both sides and
    // the flag alone makes the difference.
    EXPECT_EQ(errorOf(checkNewPreNodes(bypassed, parse(withRules("[]", cases[0].forwards)))), "前置 PPP Outer 未连接");
}

TEST_F(SectionChecks, ATunnelThatBecomesAnInnerMustBeOffline) {
    const config::config current = parse(withRules(R"([{"source":"192.0.2.10","mode":"node","node":"inner"}])"));
    const config::config nested =
        parse(withRules(R"([{"source":"192.0.2.10","mode":"node","node":"inner","pre_node":"outer"}])"));
    // outer1 is up in all the steps here, so the errors come from inner1. They say that it is
    // still online or being dialled and must be disconnected first.
    netifd(up("inner1") + "," + up("outer1"));
    EXPECT_EQ(errorOf(checkNewPreNodes(current, nested)), "内层连接 inner1 仍在线或正在拨号，请先断开");
    netifd(pending("inner1") + "," + up("outer1"));
    EXPECT_EQ(errorOf(checkNewPreNodes(current, nested)), "内层连接 inner1 仍在线或正在拨号，请先断开");
    // inner1 has no status reply now, which counts as offline.
    netifd(up("outer1"));
    EXPECT_EQ(errorOf(checkNewPreNodes(current, nested)), "");
    // An existing inner that stays the same is left alone.
    netifd(up("inner1") + "," + up("outer1"));
    EXPECT_EQ(errorOf(checkNewPreNodes(nested, nested)), "");
}

TEST_F(SectionChecks, AnL2TPInnerMustNotShareAServerAccountThatIsOnline) {
    const std::string l2tpNodes = R"([
        {"id":"li","name":"L2TP inner","mode":"l2tp","network":"li1","server":"192.0.2.30","peer":"192.0.2.30","username":"acct","password":"p"},
        {"id":"lo","name":"L2TP other","mode":"l2tp","network":"lo1","server":"192.0.2.30","peer":"192.0.2.30","username":"acct","password":"p"},
        {"id":"outer","name":"Outer","mode":"pptp","network":"outer1","server":"192.0.2.21","peer":"192.0.2.21","username":"u","password":"p"}])";
    auto cfg = [&](const std::string& rules) {
        return parse(R"({"lan":"br-lan","rules":)" + rules + R"(,"nodes":)" + l2tpNodes + "}");
    };
    const config::config current = cfg(R"([{"source":"192.0.2.10","mode":"node","node":"li"}])");
    const config::config nested = cfg(R"([{"source":"192.0.2.10","mode":"node","node":"li","pre_node":"outer"}])");
    netifd(up("outer1") + "," + up("lo1", "ov_l2tp"));
    EXPECT_EQ(errorOf(checkNewPreNodes(current, nested)), "同一服务器账号的连接 lo1 仍在线，请使用独立的内层 L2TP 连接");
    netifd(up("outer1"));
    EXPECT_EQ(errorOf(checkNewPreNodes(current, nested)), "");
}

TEST_F(SectionChecks, PPPExitsNeedUniqueNamesAndAreGivenTheirServersAddress) {
    netifd();
    dnsServer dns({{"vpn.test", "198.51.100.40"}, {"other.test", "198.51.100.41"}}, false);
    ASSERT_TRUE(dns.bound());
    config::config c = parse(R"({"lan":"br-lan","rules":[
        {"source":"192.0.2.10","mode":"pptp","server":"vpn.test","username":"u","password":"p"},
        {"source":"192.0.2.11","mode":"l2tp","server":"vpn.test","username":"u","password":"p"},
        {"source":"192.0.2.12","mode":"pptp","server":"192.0.2.99","username":"u","password":"p"},
        {"source":"192.0.2.13","mode":"pptp","server":"other.test","peer":"203.0.113.9","username":"u","password":"p"}],
      "nodes":[{"id":"n","name":"N","mode":"pptp","server":"vpn.test","username":"u","password":"p"}]})");
    ASSERT_EQ(errorOf(resolvePPPExits(c)), "");
    EXPECT_EQ(c.rules()[0].Peer, "198.51.100.40");
    EXPECT_EQ(c.rules()[1].Peer, "198.51.100.40");
    EXPECT_EQ(c.rules()[2].Peer, "192.0.2.99");
    EXPECT_EQ(c.rules()[3].Peer, "203.0.113.9");  // a stored peer is kept
    EXPECT_EQ(c.Nodes[0].Peer, "198.51.100.40");
    // One lookup for the three exits on vpn.test, none for the address and
    // the exit that has its peer.
    EXPECT_EQ(dns.queries("vpn.test"), 1);
    // The total equals the count for vpn.test, so no other name was asked.
    EXPECT_EQ(dns.allQueries(), 1);

    // The name is shared by a rule and a node, and by PPTP and L2TP, so it has to be unique across
    // both lists and both modes. The servers are plain addresses, which keeps DNS out of it.
    config::config twice = parse(R"({"lan":"br-lan","rules":[
        {"source":"192.0.2.10","mode":"pptp","network":"same","server":"192.0.2.1","username":"u","password":"p"}],
      "nodes":[{"id":"n","name":"N","mode":"l2tp","network":"same","server":"192.0.2.1","username":"u","password":"p"}]})");
    EXPECT_EQ(errorOf(resolvePPPExits(twice)), "duplicate PPP interface name: same");
}

TEST_F(SectionChecks, AServerNameThatDoesNotResolveFailsTheSave) {
    netifd();
    {
        // The enclosing block ends this server's life: it holds port 53, and the silent one below
        // could not bind while it does.
        dnsServer dns({}, false);
        ASSERT_TRUE(dns.bound());
        config::config c = parse(R"({"lan":"br-lan","rules":[{"source":"192.0.2.10","mode":"pptp","server":"gone.test","username":"u","password":"p"}]})");
        EXPECT_EQ(errorOf(resolvePPPExits(c)), R"(could not resolve PPP server "gone.test" to IPv4)");
        EXPECT_EQ(c.rules()[0].Peer, "");
    }
    // A server that never answers: the lookup gives up at its limit.
    dnsServer silent({}, true);
    ASSERT_TRUE(silent.bound());
    config::config c = parse(R"({"lan":"br-lan","rules":[
        {"source":"192.0.2.10","mode":"pptp","server":"192.0.2.5","username":"u","password":"p"},
        {"source":"192.0.2.11","mode":"pptp","server":"slow.test","username":"u","password":"p"}]})");
    EXPECT_EQ(errorOf(resolvePPPExits(c)), R"(could not resolve PPP server "slow.test" to IPv4)");
    // The first rule has its peer although the call failed, so after an error the configuration
    // passed in may be partly filled in.
    EXPECT_EQ(c.rules()[0].Peer, "192.0.2.5");
    // One query, in line with attempts:1 in the suite's resolv.conf.
    EXPECT_EQ(silent.queries("slow.test"), 1);
}

}  // namespace
}  // namespace ovelix::store
