// The VICI message codec: the exact wire form, round trips, and refusals of
// malformed or hostile input. Also the derived IPsec names and the guard
// script.
#include <gtest/gtest.h>

#include "ppp/ipsec.h"
#include "ppp/resolve_ppp.h"
#include "ppp/vici.h"

namespace ovelix::ppp {
namespace {

using namespace std::string_literals;

TEST(ViciCodec, EncodesKeyValuesListsAndSectionsInTheProtocolsBytes) {
    viciMessage m = {
        {"a", "xy"},
        {"l", viciValue::list({"1", ""})},
        {"s", viciMessage{{"k", "v"}}},
    };
    auto wire = encodeVici(m);
    ASSERT_TRUE(wire);
    // The literals are split after some escapes because a hex escape takes in all hex digits that
    // follow: "\x01a" would be one byte, 0x1a. The closing s suffix keeps the zero bytes, where a
    // plain C string would end at the first. A name has a one-byte length and a value a two-byte
    // one, high byte first, so "xy" is preceded by 00 02.
    std::string expected =
        "\x03\x01" "a" "\x00\x02" "xy"                       // key-value
        "\x04\x01" "l" "\x05\x00\x01" "1" "\x05\x00\x00" "\x06"  // list of two items
        "\x01\x01" "s" "\x03\x01" "k" "\x00\x01" "v" "\x02"s;    // section
    EXPECT_EQ(*wire, expected);
    auto back = decodeVici(*wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
}

TEST(ViciCodec, RoundTripsTheConnectionStartSends) {
    auto m = ipsecConnection("ovelix-l2tp-vpn", "198.51.100.1", 32213, 1701);
    auto wire = encodeVici(m);
    ASSERT_TRUE(wire);
    auto back = decodeVici(*wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
    // The connection and its child carry the same name, so the lookup goes through "children" to
    // reach the second one.
    const viciMessage* conn = viciSection(*back, "ovelix-l2tp-vpn");
    ASSERT_NE(conn, nullptr);
    const viciMessage* children = viciSection(*conn, "children");
    ASSERT_NE(children, nullptr);
    const viciMessage* child = viciSection(*children, "ovelix-l2tp-vpn");
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(*viciText(*child, "reqid"), "1392541141");
    EXPECT_EQ(viciText(*conn, "children"), nullptr);  // a section is no text
}

TEST(ViciCodec, RefusesWhatItCannotEncode) {
    // The limits follow from the width of the length fields: 255 bytes for a name and 65535 for a
    // value. The last check sits exactly on both, and an empty name is refused as well.
    EXPECT_FALSE(encodeVici({{std::string(256, 'k'), "v"}}));
    EXPECT_FALSE(encodeVici({{"", "v"}}));
    EXPECT_FALSE(encodeVici({{"k", std::string(65536, 'v')}}));
    EXPECT_TRUE(encodeVici({{std::string(255, 'k'), std::string(65535, 'v')}}));
}

TEST(ViciCodec, RefusesMalformedMessages) {
    struct row {
        const char* what;
        // A std::string with its own length is needed here, since most of these inputs contain
        // zero bytes.
        std::string data;
    };
    std::vector<row> rows = {
        {"key without value", "\x03\x01k"s},
        {"value shorter than its length", "\x03\x01k\x00\x05vv"s},
        {"section never ended", "\x01\x01s\x03\x01k\x00\x01v"s},
        {"section end at the top", "\x02"s},
        {"list never ended", "\x04\x01l\x05\x00\x01x"s},
        {"key-value inside a list", "\x04\x01l\x03\x01k\x00\x01v\x06"s},
        {"unknown element", "\x09"s},
        {"name longer than the message", "\x01\x09s"s},
    };
    for (const auto& r : rows) EXPECT_FALSE(decodeVici(r.data)) << r.what;
}

TEST(ViciCodec, RefusesNestingDeeperThanItsLimitWithoutRecursion) {
    std::string nested;
    // Each level is three bytes: section start, name length 1 and the name. 32 open levels, closed
    // by as many end bytes, are still accepted.
    for (int i = 0; i < 32; ++i) nested += "\x01\x01s"s;
    std::string closed = nested + std::string(32, '\x02');
    EXPECT_TRUE(decodeVici(closed));
    // A million levels cost a refusal, not the stack.
    std::string deep;
    for (int i = 0; i < 1000000; ++i) deep += "\x01\x01s"s;
    // This input never closes its sections, yet the error speaks of nesting: the limit is applied
    // on the way in, before the end of the data is reached.
    auto refused = decodeVici(deep);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "vici: sections nested too deep");
}

TEST(ViciCodec, ReplyStatusReadsSuccessAndErrmsg) {
    EXPECT_TRUE(viciReplyStatus({{"success", "yes"}}));
    // A reply without a "success" key counts as success, as commands need not send one; an
    // explicit "no" fails and passes on the errmsg.
    EXPECT_TRUE(viciReplyStatus({}));
    auto failed = viciReplyStatus({{"success", "no"}, {"errmsg", "no such child"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "command failed: no such child");
}

TEST(IpsecNames, ConnectionNameAndSharedKey) {
    EXPECT_EQ(ipsecName("vpn"), "ovelix-l2tp-vpn");
    viciMessage key = ipsecSharedKey("ovelix-l2tp-vpn", "k", "192.0.2.1");
    viciMessage expected = {
        {"id", "ovelix-l2tp-vpn"}, {"type", "IKE"}, {"data", "k"}, {"owners", viciValue::list({"192.0.2.1"})}};
    EXPECT_EQ(key, expected);
}

TEST(IpsecNames, GuardScriptHasItsTenLines) {
    std::string script = ipsecGuardRules();
    // Counting newlines also checks that the last line is terminated.
    EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 10);
    EXPECT_TRUE(script.starts_with("add table inet ovelix_ipsec_sessions\n"));
    EXPECT_NE(script.find("add rule inet ovelix_ipsec_sessions incoming udp dport 32213-32724 ip saddr . udp dport . "
                          "udp sport . ipsec in reqid @inbound counter return\n"),
              std::string::npos);
    // Rules added to a chain are appended and tried in order, so the drop has to be the last one
    // for the outgoing chain; placed earlier, it would cut off the rules after it. The range
    // 32213-32724 covers 512 local ports.
    EXPECT_TRUE(script.ends_with("add rule inet ovelix_ipsec_sessions outgoing udp sport 32213-32724 counter drop\n"));
}

TEST(ResolvePPP, LiteralsAndNamesGiveIPv4) {
    auto literal = resolvePPP("198.51.100.7");
    ASSERT_TRUE(literal);
    EXPECT_EQ(*literal, "198.51.100.7");
    // /etc/hosts answers for localhost; no query leaves the machine.
    auto local = resolvePPP("localhost");
    ASSERT_TRUE(local) << local.error().text();
    EXPECT_EQ(*local, "127.0.0.1");
    // The mapped address is refused although it contains an IPv4 one, unlike in pptpSockaddr,
    // which unwraps it. "a\0b" has a zero byte inside: taken as a C string it would be cut to "a"
    // and another name would be looked up.
    for (const std::string& bad : {"2001:db8::1"s, "::ffff:192.0.2.1"s, ""s, "a\0b"s}) {
        auto refused = resolvePPP(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_TRUE(refused.error().text().starts_with("could not resolve PPP server \"")) << refused.error().text();
        EXPECT_TRUE(refused.error().text().ends_with("\" to IPv4")) << refused.error().text();
    }
    EXPECT_EQ(resolvePPP("2001:db8::1").error().text(), "could not resolve PPP server \"2001:db8::1\" to IPv4");
}

}  // namespace
}  // namespace ovelix::ppp
