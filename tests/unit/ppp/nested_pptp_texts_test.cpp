// The pure texts of the nested PPTP client: pppd's argument list, the private
// options file, the kernel socket address and the control message framing.
#include <gtest/gtest.h>

#include "ppp/nested_pptp_client.h"

using namespace ovelix;
using namespace ovelix::ppp;

namespace {

// Encryption and IPv6 stay at their defaults here, so a test that depends on either sets it on its
// own copy.
config::rule inner() {
    config::rule r;
    r.Mode = "pptp";
    r.Node = "in";
    r.Peer = "198.51.100.7";
    r.Username = "user";
    r.Password = "secret";
    return r;
}

// The loop variable is unsigned because a plain char may be signed: a byte such as 0xc0 would then
// shift to a negative index into the digits. As written, 0xc0 gives "c0".
std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace

// The base holds 31 words and the encryption word is the 32nd. An empty Encryption still yields
// "nomppe", so the count does not depend on it; IPv6 appends "+ipv6" as the 33rd.
TEST(NestedPPPDArguments, ThirtyTwoInOrderAndIPv6AddsTheThirtyThird) {
    const std::vector<std::string> base = {
        "nodetach", "nopersist", "ifname", "pptp-x", "nodefaultroute", "lcp-echo-interval", "5",
        "lcp-echo-failure", "4", "mtu", "1360", "mru", "1360", "ip-up-script", "/bin/true", "ip-down-script",
        "/bin/true", "ipv6-up-script", "/bin/true", "ipv6-down-script", "/bin/true", "plugin", "pptp.so",
        "pptp_client", "198.51.100.7", "pptp_sock", "3", "file", "/etc/ppp/options.pptp", "file",
        "/tmp/ov-pptp-1/options",
    };
    struct row {
        std::string encryption;
        bool ipv6;
        // "mppe required" stays a single element in spite of its space: the list holds finished
        // arguments, which are not split into words again.
        std::vector<std::string> tail;
    } rows[] = {
        {"", false, {"nomppe"}},
        {"require-mppe-128", false, {"require-mppe-128"}},
        {"", true, {"nomppe", "+ipv6"}},
        {"mppe required", true, {"mppe required", "+ipv6"}},
    };
    for (const auto& r : rows) {
        auto exit = inner();
        exit.Encryption = r.encryption;
        exit.IPv6 = r.ipv6;
        auto want = base;
        // The full list is compared, so order counts as well as content. The private options file
        // has to follow the system one, and the encryption word comes after both.
        want.insert(want.end(), r.tail.begin(), r.tail.end());
        auto got = nestedPPPDArguments("x", exit, "/tmp/ov-pptp-1/options");
        EXPECT_EQ(got, want) << r.encryption << " " << r.ipv6;
        EXPECT_EQ(got.size(), r.ipv6 ? 33u : 32u);
    }
}

TEST(NestedPPTPOptions, CredentialsQuotedAndEscapedForPPPD) {
    auto exit = inner();
    EXPECT_EQ(nestedPPTPOptions(exit), "user \"user\"\npassword \"secret\"\n");
    // Inside the double quotes a quote and a backslash each gain a backslash, so a"b\c becomes
    // a\"b\\c, while the space in the password stays as it is.
    exit.Username = "a\"b\\c";
    exit.Password = "p w\"";
    EXPECT_EQ(nestedPPTPOptions(exit), "user \"a\\\"b\\\\c\"\npassword \"p w\\\"\"\n");
}

TEST(PPTPSockaddr, PackedPPPoXAddressWithHostOrderCallID) {
    // 0x1234 has two different bytes, so the order shows: host order on a little-endian machine
    // stores 34 12. The fields are packed, so the protocol starts at byte 2 with no alignment gap.
    auto a = pptpSockaddr(net::parseAddr("192.0.2.9").value(), 0x1234);
    std::string bytes(a.begin(), a.end());
    // family 24 and protocol 2 in host (little-endian) order, call ID in host
    // order, two bytes of padding, the address in network order.
    EXPECT_EQ(hex(bytes), "1800" "02000000" "3412" "0000" "c0000209" "00000000000000000000000000000000");
    // No address gives four zero bytes in the same 30-byte layout, so the size does not change.
    auto none = pptpSockaddr(std::nullopt, 0);
    EXPECT_EQ(hex(std::string(none.begin(), none.end())),
              "1800" "02000000" "0000" "0000" "00000000" "00000000000000000000000000000000");
    // An IPv4-mapped IPv6 address is reduced to its IPv4 part. It starts at byte 10, after family
    // (2), protocol (4), call ID (2) and padding (2).
    auto mapped = pptpSockaddr(net::parseAddr("::ffff:203.0.113.5").value(), 7);
    EXPECT_EQ(hex(std::string(mapped.begin() + 10, mapped.begin() + 14)), "cb007105");
}

TEST(PPTPPacket, HeaderCarriesLengthTypeAndCookie) {
    // The length field counts the 12-byte header too: a 4-byte request body gives 16 (0x0010) and
    // the 8-byte reply body gives 20 (0x0014).
    EXPECT_EQ(hex(pptpPacket(pptpEchoRequest, pptpEchoRequestBody(1))),
              "0010" "0001" "1a2b3c4d" "0005" "0000" "00000001");
    EXPECT_EQ(hex(pptpPacket(pptpEchoReply, pptpEchoReplyBody(0xa0b0c0d0))),
              "0014" "0001" "1a2b3c4d" "0006" "0000" "a0b0c0d0" "01" "00" "0000");
}

TEST(NestedPPTPFirewallTexts, DialTableAndInputRule) {
    // "@th,48,16" reads 16 bits from bit 48 of the transport header, which is where PPTP's GRE
    // header has its call ID. The ID is printed in decimal, so 4660 is 0x1234, while the mark is
    // printed in hex.
    EXPECT_EQ(nestedPPTPDialTable("x", "198.51.100.7", 4660, 0x538a01ff),
              "add table inet ov_nested_pptp_x\n"
              "add chain inet ov_nested_pptp_x dial { type route hook output priority -169; policy accept; }\n"
              "add rule inet ov_nested_pptp_x dial ip daddr 198.51.100.7 ip protocol gre @th,48,16 4660 "
              "counter meta mark set 0x538a01ff\n");
    EXPECT_EQ(nestedPPTPInputComment("x", 17), "ov nested PPTP x 17");
    // "insert" puts the rule at the head of the chain, ahead of rules already there that might
    // decide the packet first. The direction is inbound, so the server's address is the source.
    EXPECT_EQ(nestedPPTPInputRule("ppp-out", "198.51.100.7", "10.0.0.2", 17, "ov nested PPTP x 17"),
              "insert rule inet fw4 input iifname \"ppp-out\" ip saddr 198.51.100.7 ip daddr 10.0.0.2 "
              "ip protocol gre @th,48,16 17 counter accept comment \"ov nested PPTP x 17\"\n");
}
