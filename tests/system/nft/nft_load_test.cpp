// Everything the renderer produces must load into a real kernel: each golden
// configuration and a large varied one, loaded with one `nft -f -` into a
// fresh network namespace and listed back chain by chain.
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "system/command.h"
#include "config/derived.h"
#include "config/mark_plan.h"
#include "render/nft_rules.h"
#include "unit/render/nft_cases.h"

namespace ovelix::render {
namespace {

using chainRules = std::map<std::string, int>;

// What the script leaves in table inet ovelix: rules per chain, following
// its add chain, add rule and flush chain commands.
chainRules expectedRules(const std::string& script) {
    chainRules rules;
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string verb, kind, family, table, chain;
        words >> verb >> kind >> family >> table >> chain;
        if (kind != "chain" && kind != "rule") continue;
        if (verb == "add" && kind == "chain") rules.try_emplace(chain, 0);
        if (verb == "add" && kind == "rule") ++rules[chain];
        if (verb == "flush" && kind == "chain") rules[chain] = 0;
    }
    return rules;
}

// Loads the script into a fresh namespace and lists the table back as JSON.
chainRules loadedRules(const std::string& script) {
    Result<std::string> listed = system::command(
        script, "unshare", {"--net", "sh", "-c", "nft -f - && nft -j list table inet ovelix"}, std::chrono::seconds(120));
    EXPECT_TRUE(listed.has_value()) << (listed ? "" : listed.error().text());
    chainRules rules;
    if (!listed) return rules;
    nlohmann::json document = nlohmann::json::parse(*listed);
    for (const nlohmann::json& object : document.at("nftables")) {
        if (object.contains("chain")) rules.try_emplace(object["chain"]["name"].get<std::string>(), 0);
        if (object.contains("rule")) ++rules[object["rule"]["chain"].get<std::string>()];
    }
    return rules;
}

// A script that can be loaded on its own: partial texts go onto the table of
// an empty configuration the way their callers apply them.
std::string loadableScript(const testcases::nftCase& c) {
    using testcases::renderer;
    if (c.kind == renderer::whole) return testcases::renderCase(c);
    config::config base = testcases::lanConfig({});
    std::string script = nftRules(base);
    if (c.kind == renderer::dial) return script + "flush chain inet ovelix dial\n" + testcases::renderCase(c);
    std::set<int> present = c.existing;
    present.insert(c.extra.begin(), c.extra.end());
    for (int slot : present)
        script += fmt::format("add chain inet ovelix client_{0}\nadd chain inet ovelix client_dns_{0}\n", slot);
    return script + "flush chain inet ovelix clients\nflush chain inet ovelix dns_redirect\n" +
           testcases::renderCase(c);
}

class NftLoad : public testing::TestWithParam<testcases::nftCase> {};

TEST_P(NftLoad, KernelHoldsEveryRenderedRule) {
    const std::string script = loadableScript(GetParam());
    EXPECT_EQ(loadedRules(script), expectedRules(script));
}

INSTANTIATE_TEST_SUITE_P(Golden, NftLoad, testing::ValuesIn(testcases::nftCases()),
                         [](const auto& info) { return info.param.name; });

// Every mode, source kind and DNS setting over all 512 slots, with both
// fixed lists.
config::config largeConfig() {
    static const char* modes[] = {"socks", "sbp", "ppp", "pptp", "l2tp", "direct", "node"};
    static const char* dns[] = {"", "system", "direct", "cloudflare_https"};
    config::config c = testcases::lanConfig({});
    config::node tunnel;
    tunnel.ID = "n1";
    tunnel.Mode = "l2tp";
    tunnel.Peer = "203.0.113.1";
    c.Nodes = {tunnel};
    for (int i = 0; i < 16; ++i) {
        c.BlockList.push_back(fmt::format("198.51.100.{}", i));
        c.DirectList.push_back(fmt::format("2001:db8:{:x}::/48", i));
    }
    c.BlockList.push_back("blocked.example");
    for (int i = 0; i < config::slotCount; ++i) {
        std::string source;
        switch (i % 4) {
            case 0: source = fmt::format("192.0.2.{}", i / 4 % 256); break;
            case 1: source = fmt::format("2001:db8::{:x}", i); break;
            case 2: source = fmt::format("02:00:00:00:{:02x}:{:02x}", i / 256, i % 256); break;
            default: source = fmt::format("wifi:ap{}", i); break;
        }
        config::rule r = testcases::accessRule(source, modes[i % 7], dns[i % 4]);
        r.Network = r.Mode == "ppp" ? "wan" : "";
        r.Node = "n1";
        r.IPv6 = i % 2 == 0;
        if (i % 3 == 0) r.Lists = config::listSelection{.Direct = i % 2 == 0, .Block = true};
        if (config::ppp(r) && r.Mode != "ppp") r.Peer = fmt::format("203.0.113.{}", i % 200 + 2);
        c.mutableRules().push_back(r);
    }
    return c;
}

TEST(NftLoad, KernelHoldsALargeConfigurationOverAllSlots) {
    const std::string script = nftRules(largeConfig());
    chainRules want = expectedRules(script);
    ASSERT_EQ(want.count("client_511"), 1u);
    EXPECT_EQ(loadedRules(script), want);
}

}  // namespace
}  // namespace ovelix::render
