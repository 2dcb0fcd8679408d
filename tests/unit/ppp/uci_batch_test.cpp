// The batch text the stage hands uci and the reading of `uci show` output
// that checks what a batch did.
#include <gtest/gtest.h>

#include "ppp/uci_stage.h"

using namespace ovelix;

// A single quote cannot be escaped inside single quotes, so it is written as '\'': close, escaped
// quote, reopen. The newline stays raw, so one command may cover two lines of the batch.
TEST(UciBatchText, QuotesEveryWordAndKeepsNewlinesInsideTheQuotes) {
    EXPECT_EQ(ppp::uciBatchText({{"set", "network.vpn=interface"}, {"set", "network.vpn.password=it's #a\nb"}}),
              "'set' 'network.vpn=interface'\n'set' 'network.vpn.password=it'\\''s #a\nb'\n");
    EXPECT_EQ(ppp::uciBatchText({{"set", "network.vpn.x="}}), "'set' 'network.vpn.x='\n");
    EXPECT_EQ(ppp::uciBatchText({}), "");
}

TEST(ParseUciShow, ReadsSectionsOptionsListsAndValuesAcrossLines) {
    auto shown = ppp::parseUciShow(
        "network.vpn=interface\nnetwork.vpn.password='it'\\''s\nsecond'\nnetwork.vpn.dns='a b' 'c'\n"
        "network.vpn.empty=''\nfirewall.ov_egress=zone\n");
    ASSERT_TRUE(shown) << shown.error().text();
    ASSERT_EQ(shown->size(), 2u);
    // value() gives an empty string for an empty option, an absent one and a list of two alike. A
    // caller that must tell these apart has to look in options.
    const auto& vpn = shown->at("network.vpn");
    EXPECT_EQ(vpn.type, "interface");
    EXPECT_EQ(vpn.value("password"), "it's\nsecond");
    EXPECT_EQ(vpn.options.at("dns"), (std::vector<std::string>{"a b", "c"}));
    EXPECT_EQ(vpn.value("dns"), "") << "a list of two is no single value";
    EXPECT_EQ(vpn.value("empty"), "");
    EXPECT_EQ(vpn.value("absent"), "");
    EXPECT_EQ(shown->at("firewall.ov_egress").type, "zone");
    EXPECT_TRUE(ppp::parseUciShow("")->empty());
}

TEST(ParseUciShow, RefusesWhatShowDoesNotPrint) {
    // An option line needs its section line before it, so a lone network.vpn.proto is refused. So
    // are an open quote, a name with too few or too many parts, an unquoted space and an empty
    // first part.
    for (const char* bad : {"uci: Entry not found\n", "network.vpn.proto='pptp'\n", "network.vpn='open\n",
                            "network=interface\n", "network.vpn.a.b='x'\n", "network.vpn=a b\n", ".vpn=interface\n"})
        EXPECT_FALSE(ppp::parseUciShow(bad)) << bad;
}
