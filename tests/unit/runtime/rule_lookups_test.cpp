#include <gtest/gtest.h>

#include "runtime/policy.h"

namespace ovelix::runtime {
namespace {

TEST(RuleLookups, GivesPreferenceAndTableOfEachRuleThatLooksUpANumberedTable) {
    const std::string listing = "0:\tfrom all lookup local\n"
                                "11199:\tfrom all fwmark 0x537000ff lookup 45998\n"
                                "11200:\tfrom all oif ppp0 lookup 45999 proto static\n"
                                "12000:\tfrom all goto 13000\n"
                                "32766:\tfrom all lookup main\n"
                                "not a rule\n"
                                "41000:\tfrom all fwmark 0x53000000/0xfffffe00 lookup 47000";
    auto got = ruleLookups(listing);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].pref, 11199);
    EXPECT_EQ(got[0].table, 45998);
    EXPECT_EQ(got[1].pref, 11200);
    EXPECT_EQ(got[1].table, 45999);
    EXPECT_EQ(got[2].pref, 41000);
    EXPECT_EQ(got[2].table, 47000);
    EXPECT_TRUE(ruleLookups("").empty());
}

}  // namespace
}  // namespace ovelix::runtime
