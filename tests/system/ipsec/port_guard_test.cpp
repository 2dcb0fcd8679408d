// The IPsec local port allocator and the session guard table, against the
// real kernel of a fresh network namespace: ports held by sockets or by
// registered sessions are skipped, the search wraps around the range, and
// the guard's elements come and go in the real table.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/records.h"
#include "ppp/ipsec.h"
#include "system/ipsec/fixture.h"

namespace ovelix::itest {
namespace {

// The allocator's memory between calls: it starts after the port saved here and, on success,
// writes the new one back. Tests write this file to choose where the next search starts.
const std::string lastPortFile = "/run/ovelix-last-ipsec-port";

// A UDP socket holding a port on all IPv4 addresses while it lives.
struct heldPort {
    int fd = -1;
    explicit heldPort(int port) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(std::uint16_t(port));
        // A failed bind is reported with the port number but does not stop the test; the
        // descriptor, if there is one, is still closed by the destructor.
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << port;
    }
    // Leaves -1 in the source so that just one of the two objects closes the descriptor. A vector
    // of heldPort needs this when it grows, because copying is deleted.
    heldPort(heldPort&& o) noexcept : fd(o.fd) { o.fd = -1; }
    heldPort(const heldPort&) = delete;
    ~heldPort() {
        if (fd >= 0) ::close(fd);
    }
};

// Port is not set here, and the guard's elements then show 1701 for it; a test that wants another
// value sets Port on the result.
config::rule sessionExit(int localPort, const std::string& peer = "198.51.100.1") {
    config::rule r;
    r.Mode = "l2tp";
    r.Network = "vpn";
    r.Peer = peer;
    r.PSK = "k";
    r.LocalPort = localPort;
    return r;
}

std::string setElements(const std::string& set) {
    return ktest::sh("nft list set inet ovelix_ipsec_sessions " + set);
}

class IpsecPorts : public ipsecKernel {};

TEST_F(IpsecPorts, LastPortFileDecidesWhereTheSearchStarts) {
    struct row {
        const char* what;
        std::optional<std::string> file;
        std::int64_t now;
        int expected;
    };
    // A file holding exactly a number in 32213-32724 gives the next port, with 32213 following
    // 32724. Anything else falls back to now modulo the 512 ports of the range: 512007 leaves 7,
    // so 32213 + 7 = 32220, and 511 gives the last port, 32724.
    std::vector<row> rows = {
        {"after the last port", "32300", 0, 32301},
        {"the first port", "32213", 0, 32214},
        {"the end of the range wraps", "32724", 0, 32213},
        {"no file: from the clock", std::nullopt, 512 * 1000 + 7, 32220},
        {"a trailing newline is no number", "32300\n", 5, 32218},
        {"leading white space", " 32300", 5, 32218},
        {"below the range", "32212", 511, 32724},
        {"above the range", "40000", 0, 32213},
        {"not a number", "port", 1, 32214},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Without the removal, the row with no file would find the port saved by the row before
        // it.
        std::filesystem::remove(lastPortFile);
        // The temporary stream is destroyed at the end of this statement, so the text is flushed
        // and the file closed before the allocator reads it.
        if (r.file) std::ofstream(lastPortFile) << *r.file;
        auto port = ppp::allocateIPsecPort(r.now);
        ASSERT_TRUE(port) << port.error().text();
        EXPECT_EQ(*port, r.expected);
        // The exact text matters: a newline at the end would make the allocator reject its own
        // file on the next call, as the trailing newline row shows.
        EXPECT_EQ(ktest::readText(lastPortFile), std::to_string(r.expected));
        struct stat st {};
        ASSERT_EQ(::stat(lastPortFile.c_str(), &st), 0);
        // The stream above creates the file with whatever mode the umask leaves, so 0600 has to
        // hold for a file that already existed as well as for a new one.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(IpsecPorts, SkipsPortsHeldBySocketsAndByRegisteredSessions) {
    std::ofstream(lastPortFile) << "32300";
    heldPort held(32301);
    ASSERT_TRUE(ppp::guardIPsec(true, sessionExit(32302)));
    // The search starts at 32301, which the socket holds, passes 32302, which is in the ready set,
    // and ends at 32303. With now at 0, a start from the clock would have given 32213.
    auto port = ppp::allocateIPsecPort(0);
    ASSERT_TRUE(port) << port.error().text();
    EXPECT_EQ(*port, 32303);
    // The registered port was asked of the table by its own element.
    EXPECT_NE(ktest::nftCalls().find("get element inet ovelix_ipsec_sessions ready { 32302 }\n"), std::string::npos);
}

TEST_F(IpsecPorts, SearchWrapsAroundTheEndOfTheRange) {
    std::ofstream(lastPortFile) << "32722";
    heldPort a(32723), b(32724);
    auto port = ppp::allocateIPsecPort(0);
    ASSERT_TRUE(port);
    EXPECT_EQ(*port, 32213);
}

TEST_F(IpsecPorts, EveryPortTakenFailsAndKeepsTheFile) {
    // Even ports registered as sessions, odd ones bound by other sockets.
    std::string script = ppp::ipsecGuardRules();
    // The sockets must stay open until the allocator has run, so they live in a vector for the
    // whole test. 32213 is odd and 32724 even, which makes 256 bound ports and 256 registered
    // ones.
    std::vector<heldPort> held;
    for (int p = 32213; p <= 32724; ++p) {
        if (p % 2 == 0)
            script += "add element inet ovelix_ipsec_sessions ready { " + std::to_string(p) + " }\n";
        else
            held.emplace_back(p);
    }
    auto loaded = system::command(script, "nft", {"-f", "-"});
    ASSERT_TRUE(loaded) << loaded.error().text();
    std::ofstream(lastPortFile) << "32400";
    // Starting at 32401, the search has to go through 32724 and on from 32213 to 32400 before it
    // can report that no port is left.
    auto port = ppp::allocateIPsecPort(0);
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().text(), "没有可用的 L2TP/IPsec 本地端口");
    EXPECT_EQ(ktest::readText(lastPortFile), "32400");
}

class IpsecGuard : public ipsecKernel {};

TEST_F(IpsecGuard, AddCreatesTheTableFirstThenAddsTheSessionInOneLoad) {
    ktest::resetNftCalls();
    auto added = ppp::guardIPsec(true, sessionExit(32213));
    ASSERT_TRUE(added) << added.error().text();
    // The first call looks for the table; as it is missing, one load creates it and the next adds
    // the session's elements to all three sets.
    EXPECT_EQ(ktest::nftCalls(), "list table inet ovelix_ipsec_sessions\n-f -\n-f -\n");
    // Peer, local port, Port and a number that moves with the local port: 32213 gives 1392541141
    // here and 32214 gives 1392541142 below. The ready set holds the local port alone.
    std::string element = "198.51.100.1 . 32213 . 1701 . 1392541141";
    EXPECT_NE(setElements("inbound").find(element), std::string::npos) << setElements("inbound");
    EXPECT_NE(setElements("outbound").find(element), std::string::npos) << setElements("outbound");
    EXPECT_NE(setElements("ready").find("elements = { 32213 }"), std::string::npos) << setElements("ready");

    // A second session finds the table and only adds its elements.
    ktest::resetNftCalls();
    auto other = sessionExit(32214, "203.0.113.5");
    other.Port = 1702;
    ASSERT_TRUE(ppp::guardIPsec(true, other));
    EXPECT_EQ(ktest::nftCalls(), "list table inet ovelix_ipsec_sessions\n-f -\n");
    EXPECT_NE(setElements("inbound").find("203.0.113.5 . 32214 . 1702 . 1392541142"), std::string::npos);
}

TEST_F(IpsecGuard, DeleteRemovesTheSessionAndKeepsTheTable) {
    ASSERT_TRUE(ppp::guardIPsec(true, sessionExit(32213)));
    ASSERT_TRUE(ppp::guardIPsec(true, sessionExit(32500)));
    auto deleted = ppp::guardIPsec(false, sessionExit(32213));
    ASSERT_TRUE(deleted) << deleted.error().text();
    EXPECT_EQ(setElements("inbound").find("32213"), std::string::npos);
    EXPECT_EQ(setElements("ready").find("32213"), std::string::npos);
    EXPECT_NE(setElements("ready").find("32500"), std::string::npos);
    // Deleting what is not there fails the whole load.
    auto again = ppp::guardIPsec(false, sessionExit(32213));
    // nft refuses to delete an absent element and the guard passes that on, so repeating a delete
    // is an error as long as the table exists.
    EXPECT_FALSE(again);
    ASSERT_TRUE(ppp::guardIPsec(false, sessionExit(32500)));
    EXPECT_EQ(setElements("ready").find("32500"), std::string::npos);
}

TEST_F(IpsecGuard, DeleteWithoutTheTableSucceedsAndRunsNothingElse) {
    ktest::resetNftCalls();
    ASSERT_TRUE(ppp::guardIPsec(false, sessionExit(32213)));
    EXPECT_EQ(ktest::nftCalls(), "list table inet ovelix_ipsec_sessions\n");
}

TEST_F(IpsecGuard, PortOutsideTheIPsecRangeOrABadPeerRunsNoNft) {
    struct row {
        config::rule exit;
        std::string message;
    };
    // The accepted ports are 32213 to 32724, so 32725 is the first one past the end. In an nft
    // script } and ; would close the element and start another command, so such a peer must be
    // refused before any script is run.
    std::vector<row> rows = {
        {sessionExit(0), "L2TP/IPsec 缺少独立本地端口"},
        {sessionExit(31701), "L2TP/IPsec 缺少独立本地端口"},
        {sessionExit(32725), "L2TP/IPsec 缺少独立本地端口"},
        {sessionExit(32213, "198.51.100.1 } ; flush ruleset ; {"),
         "invalid L2TP/IPsec peer \"198.51.100.1 } ; flush ruleset ; {\""},
        {sessionExit(32213, "2001:db8::1"), "invalid L2TP/IPsec peer \"2001:db8::1\""},
    };
    for (const auto& r : rows) {
        // Deleting checks its input just as adding does, and before the table lookup, which is why
        // the call log stays empty both ways.
        for (bool add : {true, false}) {
            ktest::resetNftCalls();
            auto done = ppp::guardIPsec(add, r.exit);
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().text(), r.message);
            EXPECT_EQ(ktest::nftCalls(), "");
        }
    }
}

TEST_F(IpsecGuard, TableThatCannotBeCreatedGivesTheXfrmMessage) {
    // An nft whose loads fail, as one without XFRM matches would.
    const std::string wrapper = "/run/test-bin/nft";
    // Kept so that the wrapper can be put back before the assertions: a failing ASSERT returns
    // from the test at once and would leave the failing nft in place.
    std::string saved = ktest::readText(wrapper);
    // Truncating keeps the file's mode, so it stays executable. The table lookup fails here too,
    // which the guard takes as a missing table; the error then comes from the load that creates
    // it.
    std::ofstream(wrapper, std::ios::trunc) << "#!/bin/sh\necho 'Error: no ipsec' >&2\nexit 1\n";
    auto added = ppp::guardIPsec(true, sessionExit(32213));
    std::ofstream(wrapper, std::ios::trunc) << saved;
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().text().starts_with("无法安装 L2TP/IPsec 防明文规则，请检查 nftables XFRM 支持: nft -f -: "
                                                 "exit status 1: Error: no ipsec"))
        << added.error().text();
    EXPECT_TRUE(added.error().exitStatus());
}

// The table's own rules in the kernel: L2TP from the IPsec range that does
// not travel inside its SA is dropped on the way out.
TEST_F(IpsecGuard, PlainL2tpFromTheIPsecRangeIsDropped) {
    ASSERT_TRUE(ppp::guardIPsec(true, sessionExit(32213, "127.0.0.1")));
    // Binding to 32213 gives the datagrams a source port in the guarded range. A drop on the way
    // out makes sendto fail with EPERM, which Python raises as PermissionError.
    std::string refused = ktest::sh("python3 -c \"import socket\n"
              "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
              "s.bind(('127.0.0.1', 32213))\n"
              "refused = 0\n"
              "for i in range(3):\n"
              "    try: s.sendto(b'x', ('127.0.0.1', 1701))\n"
              "    except PermissionError: refused += 1\n"
              "print(refused)\"");
    EXPECT_EQ(refused, "3\n");  // the sender sees the drop
    std::string chain = ktest::sh("nft list chain inet ovelix_ipsec_sessions outgoing");
    // The counter agrees with the three datagrams: 20 bytes of IPv4 header, 8 of UDP header and 1
    // of data make 29, and 3 times 29 is 87.
    EXPECT_NE(chain.find("udp sport 32213-32724 counter packets 3 bytes 87 drop"), std::string::npos) << chain;
}

}  // namespace
}  // namespace ovelix::itest
