#include "config/dns_words.h"

#include <string>

#include <gtest/gtest.h>

namespace ovelix::config {
namespace {

TEST(DNSWord, EveryWordAndOnlyThoseNameSomething) {
    struct word {
        const char* text;
        bool known;
        dnsWordKind kind;
        const char* address;  // resolver words
        const char* transport;
    } cases[] = {
        {"", true, dnsWordKind::none, nullptr, nullptr},
        {"default", true, dnsWordKind::none, nullptr, nullptr},
        {"proxy", true, dnsWordKind::proxy, nullptr, nullptr},
        {"direct", true, dnsWordKind::local, nullptr, nullptr},
        {"system", true, dnsWordKind::local, nullptr, nullptr},
        {"ali_udp", true, dnsWordKind::resolver, "223.5.5.5", "udp"},
        {"google_https", true, dnsWordKind::resolver, "8.8.8.8", "https"},
        {"cloudflare_udp", true, dnsWordKind::resolver, "1.1.1.1", "udp"},
        {"ali_tcp", false, {}, nullptr, nullptr},
        {"ali_", false, {}, nullptr, nullptr},
        {"ali", false, {}, nullptr, nullptr},
        {"aliudp", false, {}, nullptr, nullptr},
        {"quad9_udp", false, {}, nullptr, nullptr},
        {"Proxy", false, {}, nullptr, nullptr},
        {"ali_udp ", false, {}, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto got = parseDNSWord(c.text);
        ASSERT_EQ(got.has_value(), c.known) << c.text;
        if (!got) continue;
        EXPECT_EQ(got->kind, c.kind) << c.text;
        if (c.kind != dnsWordKind::resolver) {
            EXPECT_EQ(got->via, nullptr) << c.text;
            continue;
        }
        ASSERT_NE(got->via, nullptr) << c.text;
        EXPECT_EQ(got->via->address, c.address) << c.text;
        EXPECT_EQ(got->transport, c.transport) << c.text;
    }
}

// The transport outlives the text it was read from.
TEST(DNSWord, TransportDoesNotPointIntoTheWord) {
    std::string text = "google_https";
    auto got = parseDNSWord(text);
    ASSERT_TRUE(got);
    text.assign(text.size(), 'x');
    EXPECT_EQ(got->transport, "https");
}

}  // namespace
}  // namespace ovelix::config
