#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "config/init.h"

namespace ovelix::config {
namespace {

struct nameCase {
    bool (*check)(std::string_view);
    const char* kind;
    std::string text;
    bool valid;
};
void PrintTo(const nameCase& c, std::ostream* os) { *os << c.kind << " " << c.text; }


class NamePattern : public testing::TestWithParam<nameCase> {};

TEST_P(NamePattern, AcceptsExactlyTheSpelledOutNames) {
    init();
    EXPECT_EQ(GetParam().check(GetParam().text), GetParam().valid) << GetParam().kind << " " << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Names, NamePattern,
    testing::Values(nameCase{validInterfaceName, "interface", "br-lan", true},
                    nameCase{validInterfaceName, "interface", "eth0.100_a", true},
                    nameCase{validInterfaceName, "interface", "abcdefghijklmno", true},
                    nameCase{validInterfaceName, "interface", "abcdefghijklmnop", false},
                    nameCase{validInterfaceName, "interface", "", false},
                    nameCase{validInterfaceName, "interface", "br lan", false},
                    nameCase{validInterfaceName, "interface", "br-lan\n", false},
                    nameCase{validIdentifier, "identifier", "node_1", true},
                    nameCase{validIdentifier, "identifier", "node-1", false},
                    nameCase{validIdentifier, "identifier", "a234567890123456", false},
                    nameCase{validPPPName, "ppp", "vpn1", true},
                    nameCase{validPPPName, "ppp", "v123456789", true},
                    nameCase{validPPPName, "ppp", "v1234567890", false},
                    nameCase{validPPPName, "ppp", "1vpn", false},
                    nameCase{validPPPName, "ppp", "_vpn", false},
                    nameCase{validHostName, "host", "example.com", true},
                    nameCase{validHostName, "host", "example.com.", true},
                    nameCase{validHostName, "host", "a", true},
                    nameCase{validHostName, "host", "-a.com", false},
                    nameCase{validHostName, "host", "a-.", false},
                    nameCase{validHostName, "host", std::string(253, 'a'), true},
                    nameCase{validHostName, "host", std::string(254, 'a'), false},
                    nameCase{validHostName, "host", std::string(253, 'a') + ".", true},
                    nameCase{validHostName, "host", "exa mple.com", false},
                    nameCase{validHostName, "host", "example.com\n", false}),
    // "interface_accepts_br_lan": the text's letters and digits, anything else
    // as "_", a long one by its length.
    [](const testing::TestParamInfo<nameCase>& info) {
        const nameCase& c = info.param;
        std::string text;
        if (c.text.empty()) text = "empty";
        else if (c.text.size() > 24) text = c.text.substr(0, 3) + "_" + std::to_string(c.text.size()) + "_bytes";
        else text = c.text;
        for (char& ch : text)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return std::string(c.kind) + (c.valid ? "_accepts_" : "_refuses_") + text;
    });

TEST(LogPatterns, CaptureProcessInterfaceAndMessage) {
    std::string pid, message, iface;
    EXPECT_TRUE(RE2::PartialMatch("Thu daemon.info pppd[1234]: Connect: ppp0 <--> /dev/pts/1", pppdLogPattern(), &pid,
                                  &message));
    EXPECT_EQ(pid, "1234");
    EXPECT_EQ(message, "Connect: ppp0 <--> /dev/pts/1");
    EXPECT_TRUE(RE2::PartialMatch("daemon.notice netifd: vpn_1 (4321): Command failed: Permission denied",
                                  netifdLogPattern(), &iface, &message));
    EXPECT_EQ(iface, "vpn_1");
    EXPECT_EQ(message, "Command failed: Permission denied");
    EXPECT_FALSE(RE2::PartialMatch("netifd: 1vpn (1): x", netifdLogPattern()));
}

TEST(LogPatterns, MessagesThatAreNotUTF8StillMatchByteForByte) {
    std::string pid, message, iface;
    EXPECT_TRUE(RE2::PartialMatch("pppd[7]: peer \xff\xfe name 中文", pppdLogPattern(), &pid, &message));
    EXPECT_EQ(message, "peer \xff\xfe name 中文");
    EXPECT_TRUE(RE2::PartialMatch("netifd: vpn (9): \xc3(", netifdLogPattern(), &iface, &message));
    EXPECT_EQ(message, "\xc3(");
    EXPECT_FALSE(RE2::PartialMatch("pppd[7]: a\nb", pppdLogPattern(), &pid, &message));
}

}  // namespace
}  // namespace ovelix::config
