/*
 * Feeds tables of text to the address, prefix, MAC and host:port parsers and compares the printed
 * value or the exact error text. Parsers return a result that is tested before it is dereferenced,
 * so a wrong refusal ends the test with a message. Values that parse then go through the
 * operations built on them, such as masking, overlap, containment and ordering. The tables share
 * no state, so rows can be added or moved freely, except in the ordering test, where position is
 * the expectation.
 */
#include <gtest/gtest.h>

#include "base/netaddr.h"

namespace ovelix::net {
namespace {

struct formatCase {
    const char* in;
    const char* canonical;
};

TEST(Netaddr, ParseAddrAcceptsGoFormsAndPrintsRfc5952) {
    // The canonical column shows how zero groups shrink. In 1:0:0:2:0:0:0:3 the run of three beats
    // the earlier run of two, giving 1:0:0:2::3. A "::" that stands for a single group is accepted
    // on input but written out as 0, so 1:2:3:4:5:6:7:: prints as 1:2:3:4:5:6:7:0.
    const formatCase cases[] = {
        {"1.2.3.4", "1.2.3.4"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"0:0:0:0:0:0:0:0", "::"},
        {"2001:DB8::1", "2001:db8::1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        // equal runs: the first one is shortened; one zero group stays
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
        // mapped addresses keep their dotted tail; other tails are hex
        {"::ffff:192.168.1.2", "::ffff:192.168.1.2"},
        {"::ffff:c0a8:102", "::ffff:192.168.1.2"},
        {"::FFFF:0:0", "::ffff:0.0.0.0"},
        {"::1.2.3.4", "::102:304"},
        {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"::ffff:1.2.3.4%eth0", "::ffff:1.2.3.4%eth0"},
        // eight colon groups of two digits are an IPv6 literal
        {"02:00:5e:10:00:00:00:01", "2:0:5e:10::1"},
    };
    for (const auto& c : cases) {
        auto a = parseAddr(c.in);
        ASSERT_TRUE(a) << c.in << ": " << a.error().text();
        EXPECT_EQ(a->str(), c.canonical) << c.in;
        // The printed form is parsed again and must equal the first value, so printing may not
        // lose anything, the zone included.
        auto again = parseAddr(a->str());
        ASSERT_TRUE(again) << c.in;
        EXPECT_EQ(*again, *a) << c.in;
    }
}

struct errorCase {
    const char* in;
    const char* text;
};

TEST(Netaddr, ParseAddrRefusesWithGoErrorTexts) {
    // The text after "at" is the input left over where parsing stopped. For 1:::2 the parser has
    // taken "1" and "::", so the remainder is ":2", while 1::2::3 stops at the second double colon
    // and reports ":3". Errors about the address as a whole, such as too few fields, carry no
    // remainder.
    const errorCase cases[] = {
        {"", R"(ParseAddr(""): unable to parse IP)"},
        {"abc", R"(ParseAddr("abc"): unable to parse IP)"},
        {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
        {"127.1", R"(ParseAddr("127.1"): IPv4 address too short)"},
        {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
        {"01.2.3.4", R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
        {"256.1.1.1", R"(ParseAddr("256.1.1.1"): IPv4 field has value >255)"},
        {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
        {".1.2.3", R"(ParseAddr(".1.2.3"): IPv4 field must have at least one digit (at ".1.2.3"))"},
        {"0x7f.0.0.1", R"(ParseAddr("0x7f.0.0.1"): unexpected character (at "x7f.0.0.1"))"},
        {"1.2.3.4 ", R"(ParseAddr("1.2.3.4 "): unexpected character (at " "))"},
        {"1.2.3.4%eth0", R"(ParseAddr("1.2.3.4%eth0"): unexpected character (at "%eth0"))"},
        {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
        {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
        {"12345::", R"(ParseAddr("12345::"): each group must have 4 or less digits (at "12345::"))"},
        {"g::", R"(ParseAddr("g::"): each colon-separated field must have at least one digit (at "g::"))"},
        {"1:::2", R"(ParseAddr("1:::2"): each colon-separated field must have at least one digit (at ":2"))"},
        {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
        {"1:2", R"(ParseAddr("1:2"): address string too short)"},
        {"1:", R"(ParseAddr("1:"): colon must be followed by more characters (at ":"))"},
        {"1:2:3:4:5:6:7:8:9", R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
        {"1:2:3:4:5:6:7:8::", R"(ParseAddr("1:2:3:4:5:6:7:8::"): the :: must expand to at least one field of zeros)"},
        {"1:2:3:4:5:6:7:1.2.3.4",
         R"(ParseAddr("1:2:3:4:5:6:7:1.2.3.4"): embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
        {"::ffff:1.2.3", R"(ParseAddr("::ffff:1.2.3"): IPv4 address too short)"},
        {"::ffff:01.2.3.4", R"(ParseAddr("::ffff:01.2.3.4"): IPv4 field has octet with leading zero)"},
    };
    for (const auto& c : cases) {
        auto a = parseAddr(c.in);
        // The streamed text is evaluated only when the assertion fails, which is when a holds a
        // value, so a->str() never reads a refused result.
        ASSERT_FALSE(a) << c.in << " parsed as " << a->str();
        EXPECT_EQ(a.error().text(), c.text);
    }
}

TEST(Netaddr, ClassificationFollowsNetip) {
    struct {
        const char* in;
        bool is4, is4In6, isPrivate, isUnspecified, isLoopback;
    } cases[] = {
        {"10.1.2.3", true, false, true, false, false},
        {"172.16.0.1", true, false, true, false, false},
        {"172.31.255.255", true, false, true, false, false},
        {"172.32.0.1", true, false, false, false, false},
        {"192.168.1.1", true, false, true, false, false},
        {"192.0.2.1", true, false, false, false, false},
        {"fc00::1", false, false, true, false, false},
        {"fd12::1", false, false, true, false, false},
        {"fe80::1", false, false, false, false, false},
        {"::ffff:10.0.0.1", false, true, true, false, false},
        {"0.0.0.0", true, false, false, true, false},
        {"::", false, false, false, true, false},
        {"::%eth0", false, false, false, false, false},
        {"::ffff:0.0.0.0", false, true, false, false, false},
        {"127.0.0.1", true, false, false, false, true},
        {"::1", false, false, false, false, true},
        {"::ffff:127.0.0.1", false, true, false, false, true},
    };
    for (const auto& c : cases) {
        auto a = parseAddr(c.in);
        ASSERT_TRUE(a) << c.in;
        EXPECT_EQ(a->is4(), c.is4) << c.in;
        EXPECT_EQ(a->is4In6(), c.is4In6) << c.in;
        EXPECT_EQ(a->isPrivate(), c.isPrivate) << c.in;
        EXPECT_EQ(a->isUnspecified(), c.isUnspecified) << c.in;
        EXPECT_EQ(a->isLoopback(), c.isLoopback) << c.in;
    }
    // Unmapping has to drop the zone together with the mapping, since the result must equal a
    // plain IPv4 address built from four bytes.
    auto mapped = parseAddr("::ffff:192.0.2.7%eth0");
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->unmap(), Addr::from4(192, 0, 2, 7));
    EXPECT_EQ(mapped->unmap().str(), "192.0.2.7");
}

TEST(Netaddr, AddressesOrderIPv4FirstThenBytesThenZone) {
    const char* sorted[] = {"0.0.0.0", "192.0.2.1", "192.0.2.10", "::", "::ffff:0.0.0.1", "2001:db8::1",
                            "fe80::1", "fe80::1%eth0", "fe80::1%eth1"};
    for (std::size_t i = 0; i + 1 < std::size(sorted); ++i) {
        auto a = parseAddr(sorted[i]), b = parseAddr(sorted[i + 1]);
        ASSERT_TRUE(a && b);
        EXPECT_LT(compare(*a, *b), 0) << sorted[i] << " < " << sorted[i + 1];
        // Swapping the arguments must flip the sign, as a sort or an ordered container relies on
        // both directions agreeing.
        EXPECT_GT(compare(*b, *a), 0);
        EXPECT_EQ(compare(*a, *a), 0);
    }
}

TEST(Netaddr, ParsePrefixKeepsTheAddressAndMasksOnRequest) {
    struct {
        const char* in;
        const char* text;
        const char* masked;
    } cases[] = {
        {"192.0.2.1/24", "192.0.2.1/24", "192.0.2.0/24"},
        {"192.0.2.1/32", "192.0.2.1/32", "192.0.2.1/32"},
        {"198.51.100.77/27", "198.51.100.77/27", "198.51.100.64/27"},
        {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0"},
        {"203.0.113.9/0", "203.0.113.9/0", "0.0.0.0/0"},
        {"2001:db8::1/32", "2001:db8::1/32", "2001:db8::/32"},
        {"2001:db8:ffff::1/35", "2001:db8:ffff::1/35", "2001:db8:e000::/35"},
        {"::/0", "::/0", "::/0"},
        {"::ffff:1.2.3.4/96", "::ffff:1.2.3.4/96", "::ffff:0.0.0.0/96"},
        {"::ffff:1.2.3.4/120", "::ffff:1.2.3.4/120", "::ffff:1.2.3.0/120"},
        {"::ffff:1.2.3.4/128", "::ffff:1.2.3.4/128", "::ffff:1.2.3.4/128"},
    };
    for (const auto& c : cases) {
        auto p = parsePrefix(c.in);
        ASSERT_TRUE(p) << c.in << ": " << p.error().text();
        EXPECT_EQ(p->str(), c.text);
        EXPECT_EQ(p->masked().str(), c.masked);
    }
}

TEST(Netaddr, PrefixesOverlapWhenTheyShareAnAddressAndNeverAcrossFamilies) {
    struct {
        const char *a, *b;
        bool overlap;
    } cases[] = {
        {"192.168.50.1/24", "192.168.50.200/24", true},   // host bits do not matter
        {"192.168.50.1/24", "192.168.51.1/24", false},
        {"192.168.0.1/16", "192.168.249.1/24", true},     // one inside the other
        {"192.168.249.1/24", "192.168.0.1/16", true},
        {"192.168.50.129/25", "192.168.50.1/25", false},  // the two halves of one /24
        {"192.168.50.1/32", "192.168.50.1/32", true},
        {"0.0.0.0/0", "203.0.113.1/32", true},
        {"2001:db8::1/64", "2001:db8::ffff/64", true},
        {"2001:db8::1/64", "2001:db8:0:1::1/64", false},
        {"::/0", "192.168.50.1/24", false},                // IPv4 and IPv6 never
        {"::ffff:192.168.50.1/120", "192.168.50.1/24", false},
    };
    for (const auto& c : cases) {
        auto a = parsePrefix(c.a), b = parsePrefix(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(overlaps(*a, *b), c.overlap) << c.a << " " << c.b;
    }
}

TEST(Netaddr, ParsePrefixRefusesSignsLeadingZerosZonesAndRanges) {
    // The length limit follows the family of the address: 33 is too long for IPv4, 129 for IPv6. A
    // number too large to read is reported as bad bits and not as out of range, as the
    // twenty-digit row shows. When the address part is what fails, its ParseAddr text is nested
    // inside the prefix text, as for 1.2.3/8.
    const errorCase cases[] = {
        {"1.2.3.4", R"(netip.ParsePrefix("1.2.3.4"): no '/')"},
        {"1.2.3.4/33", R"(netip.ParsePrefix("1.2.3.4/33"): prefix length out of range)"},
        {"2001:db8::/129", R"(netip.ParsePrefix("2001:db8::/129"): prefix length out of range)"},
        {"1.2.3.4/024", R"(netip.ParsePrefix("1.2.3.4/024"): bad bits after slash: "024")"},
        {"1.2.3.4/00", R"(netip.ParsePrefix("1.2.3.4/00"): bad bits after slash: "00")"},
        {"1.2.3.4/+8", R"(netip.ParsePrefix("1.2.3.4/+8"): bad bits after slash: "+8")"},
        {"1.2.3.4/-1", R"(netip.ParsePrefix("1.2.3.4/-1"): bad bits after slash: "-1")"},
        {"1.2.3.4/", R"(netip.ParsePrefix("1.2.3.4/"): bad bits after slash: "")"},
        {"1.2.3.4/8a", R"(netip.ParsePrefix("1.2.3.4/8a"): bad bits after slash: "8a")"},
        {"1.2.3.4/99999999999999999999", R"(netip.ParsePrefix("1.2.3.4/99999999999999999999"): bad bits after slash: "99999999999999999999")"},
        {"fe80::1%eth0/64", R"(netip.ParsePrefix("fe80::1%eth0/64"): IPv6 zones cannot be present in a prefix)"},
        {"1.2.3/8", R"(netip.ParsePrefix("1.2.3/8"): ParseAddr("1.2.3"): IPv4 address too short)"},
    };
    for (const auto& c : cases) {
        auto p = parsePrefix(c.in);
        ASSERT_FALSE(p) << c.in;
        EXPECT_EQ(p.error().text(), c.text);
    }
}

TEST(Netaddr, PrefixContainsOnlyItsOwnFamilyWithoutZone) {
    struct {
        const char* prefix;
        const char* addr;
        bool inside;
    } cases[] = {
        {"192.0.2.0/24", "192.0.2.200", true},
        {"192.0.2.77/24", "192.0.2.1", true},
        {"192.0.2.0/24", "198.51.100.1", false},
        {"192.0.2.0/24", "::ffff:192.0.2.1", false},
        {"0.0.0.0/0", "203.0.113.5", true},
        {"2001:db8::/32", "2001:db8:1::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"fe80::/10", "fe80::1%eth0", false},
        {"::/0", "192.0.2.1", false},
    };
    for (const auto& c : cases) {
        auto p = parsePrefix(c.prefix);
        auto a = parseAddr(c.addr);
        ASSERT_TRUE(p && a);
        EXPECT_EQ(p->contains(*a), c.inside) << c.prefix << " " << c.addr;
    }
}

TEST(Netaddr, ParseMACAcceptsTheThreeFormsForSixEightOrTwentyBytes) {
    // Colons and dashes separate groups of two hex digits, dots separate groups of four, so
    // 0011.2233.44Ab is six bytes. Whatever form and case came in, the text going out is lower
    // case with colons.
    struct {
        const char* in;
        const char* text;
    } cases[] = {
        {"00:11:22:33:44:55", "00:11:22:33:44:55"},
        {"AA-BB-CC-DD-EE-FF", "aa:bb:cc:dd:ee:ff"},
        {"0011.2233.44Ab", "00:11:22:33:44:ab"},
        {"02:00:5e:10:00:00:00:01", "02:00:5e:10:00:00:00:01"},
        {"0200.5e10.0000.0001", "02:00:5e:10:00:00:00:01"},
        {"00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01",
         "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"},
    };
    for (const auto& c : cases) {
        auto hw = parseMAC(c.in);
        ASSERT_TRUE(hw) << c.in << ": " << hw.error().text();
        EXPECT_EQ(macString(*hw), c.text);
    }
    // These rows break the form in different ways: no separators, five or seven bytes, mixed
    // separators, a digit outside hex, one-digit groups, a group size that belongs to the other
    // separator, a trailing dot, or an empty group.
    const char* refused[] = {
        "",
        "001122334455",
        "00:11:22:33:44",
        "00:11:22:33:44:55:66",
        "00:11:22-33:44:55",
        "00:11:22:33:44:5g",
        "0:11:22:33:44:55:6",
        "00.11.22.33.44.55",
        "0011.2233.4455.",
        "0011:2233:4455",
        "00::11:22:33:44:55",
    };
    for (const char* in : refused) {
        auto hw = parseMAC(in);
        ASSERT_FALSE(hw) << in;
        // An empty input has nothing to quote, so its error is the bare text without the "address"
        // part.
        EXPECT_EQ(hw.error().text(), *in ? std::string("address ") + in + ": invalid MAC address" : "invalid MAC address");
    }
}

}  // namespace
}  // namespace ovelix::net

namespace ovelix::net {
namespace {

TEST(SplitHostPort, SplitsAndRefusesAsGoNetDoes) {
    struct tc {
        std::string in;
        std::string host;  // or the error text
        std::string port;
        bool ok;
    };
    // Brackets are stripped from the host and a zone inside them is kept. An empty host or an
    // empty port is accepted as long as the colon is there, so "host:" and ":80" both succeed.
    // After a closing bracket the very next character must be the last colon: "[::1]x:80"
    // therefore lacks a port, while "[::1]:80:90" has too many colons.
    const tc cases[] = {
        {"192.0.2.1:1080", "192.0.2.1", "1080", true},
        {"[2001:db8::1]:80", "2001:db8::1", "80", true},
        {"host:", "host", "", true},
        {":80", "", "80", true},
        {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", true},
        {"", "missing port in address", "", false},
        {"host", "address host: missing port in address", "", false},
        {"a:b:c", "address a:b:c: too many colons in address", "", false},
        {"[::1", "address [::1: missing ']' in address", "", false},
        {"[::1]", "address [::1]: missing port in address", "", false},
        {"[::1]x:80", "address [::1]x:80: missing port in address", "", false},
        {"[::1]:80:90", "address [::1]:80:90: too many colons in address", "", false},
        {"a[b:80", "address a[b:80: unexpected '[' in address", "", false},
        {"[a]]:80", "address [a]]:80: missing port in address", "", false},
        {"a]:80", "address a]:80: unexpected ']' in address", "", false},
    };
    for (const tc& c : cases) {
        auto got = splitHostPort(c.in);
        // Comparing with ok catches both a wrong refusal and a wrong acceptance, and it makes the
        // accesses to error() and to the value below valid.
        ASSERT_EQ(got.has_value(), c.ok) << c.in;
        if (!c.ok) {
            EXPECT_EQ(got.error().text(), c.host) << c.in;
            // A refused row has no value to read, so the host and port checks must be skipped.
            continue;
        }
        EXPECT_EQ(got->host, c.host) << c.in;
        EXPECT_EQ(got->port, c.port) << c.in;
    }
}

}  // namespace
}  // namespace ovelix::net
