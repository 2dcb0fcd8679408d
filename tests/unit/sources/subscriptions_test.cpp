#include "sources/subscriptions.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "config/config.h"
#include "config/validate.h"
#include "support/share_links.h"

namespace ovelix::sources {
namespace {

using nlohmann::json;

const std::string firstLink = "socks5://u:p@192.0.2.1:1080#first";
const std::string firstOutbound =
    R"({"password":"p","server":"192.0.2.1","server_port":1080,"type":"socks","username":"u","version":"5"})";
using test::links;
using test::repeat;
using test::trojanLink;

// n distinct sing-box outbounds in a document {"outbounds": [...]}.
std::string outboundsDocument(std::size_t n) {
    json list = json::array();
    for (std::size_t i = 0; i < n; ++i)
        list.push_back({{"type", "socks"}, {"server", "192.0.2.7"}, {"server_port", 2000 + i}, {"tag", "o" + std::to_string(i)}});
    return json{{"outbounds", list}}.dump();
}

std::vector<std::string> ids(const std::vector<config::node>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.ID);
    return out;
}

std::string errorOf(const auto& r) { return r ? std::string("(no error)") : r.error().text(); }

TEST(SubscriptionNodeID, IsTheFirstSevenBytesOfTheDigestOverIdZeroAndOutbound) {
    // Worked out apart: sha256("sub1\0" + outbound)[:7], hexadecimal.
    EXPECT_EQ(subscriptionNodeID("sub1", firstOutbound), "s1093932523a7e0");
    auto nodes = decodeSubscription(firstLink, "sub1");
    ASSERT_TRUE(nodes) << errorOf(nodes);
    ASSERT_EQ(nodes->size(), 1u);
    const config::node& n = (*nodes)[0];
    EXPECT_EQ(n.ID, "s1093932523a7e0");
    EXPECT_EQ(n.Subscription, "sub1");
    EXPECT_EQ(n.Mode, "sbp");
    EXPECT_EQ(n.Name, "first");
    EXPECT_EQ(n.Outbound, firstOutbound);
    // The same outbound in another subscription is another node.
    auto other = decodeSubscription(firstLink, "sub2");
    ASSERT_TRUE(other);
    EXPECT_NE((*other)[0].ID, n.ID);
}

TEST(DecodeSubscription, Base64AndPlainListsGiveTheSameNodesWithTheSameIDs) {
    const std::string plain = firstLink + "\n" + trojanLink + "\n";
    auto fromPlain = decodeSubscription(plain, "sub1");
    auto fromBase64 = decodeSubscription(base64::encode(plain), "sub1");
    // Wrapped base64 with white space around it, as providers send it.
    std::string wrapped = base64::encode(plain);
    wrapped.insert(20, "\r\n");
    auto fromWrapped = decodeSubscription("\n  " + wrapped + "\n", "sub1");
    ASSERT_TRUE(fromPlain) << errorOf(fromPlain);
    ASSERT_TRUE(fromBase64) << errorOf(fromBase64);
    ASSERT_TRUE(fromWrapped) << errorOf(fromWrapped);
    ASSERT_EQ(fromPlain->size(), 2u);
    EXPECT_EQ(*fromPlain, *fromBase64);
    EXPECT_EQ(*fromPlain, *fromWrapped);
    EXPECT_EQ((*fromPlain)[1].Name, "Trojan One");
}

TEST(DecodeSubscription, JSONFormsGiveOneNodePerSupportedOutboundNamedByItsTag) {
    const std::string outbounds =
        R"([{"type":"direct","tag":"direct"},)"
        R"({"type":"socks","server":"192.0.2.7","server_port":1080,"tag":"office"},)"
        R"({"type":"selector","tag":"select","outbounds":["office"]},)"
        R"(null,)"
        R"({"type":"http","server":"192.0.2.8","server_port":3128,"tag":7},)"
        R"({"type":"socks","server":"192.0.2.9"}])";
    for (const std::string& body : {R"({"log":{},"OutBounds":)" + outbounds + "}", outbounds}) {
        auto nodes = decodeSubscription(body, "sub1");
        ASSERT_TRUE(nodes) << body << ": " << errorOf(nodes);
        ASSERT_EQ(nodes->size(), 2u) << body;
        EXPECT_EQ((*nodes)[0].Name, "office");
        EXPECT_EQ((*nodes)[0].Outbound, R"({"server":"192.0.2.7","server_port":1080,"type":"socks"})");
        EXPECT_EQ((*nodes)[1].Name, "192.0.2.8") << "a tag that is no text names nothing";
    }
}

TEST(DecodeSubscription, ABodyInNeitherJSONFormIsReadAsLinks) {
    // An array holding a non-object, and an object whose outbounds is not a
    // list: the words are tried as links (none is one here).
    for (std::string body : {std::string(R"([1, {"type":"socks","server":"192.0.2.7","server_port":1080}])"),
                             std::string(R"({"outbounds":"socks5://192.0.2.1:1080"})"),
                             std::string(R"({"outbounds":null})")}) {
        auto nodes = decodeSubscription(body, "sub1");
        EXPECT_EQ(errorOf(nodes), "subscription has no supported nodes or exceeds 256 nodes") << body;
    }
    // A link that happens to follow JSON-looking text is found.
    auto nodes = decodeSubscription("{\"x\": 1} " + firstLink, "sub1");
    ASSERT_TRUE(nodes) << errorOf(nodes);
    EXPECT_EQ(ids(*nodes), std::vector<std::string>{"s1093932523a7e0"});
}

TEST(DecodeSubscription, TheSameNodeTwiceIsOneNodeNamedByItsFirstOccurrence) {
    auto nodes = decodeSubscription(firstLink + "\n" + trojanLink + "\nsocks5://u:p@192.0.2.1:1080#second\n", "sub1");
    ASSERT_TRUE(nodes) << errorOf(nodes);
    ASSERT_EQ(nodes->size(), 2u);
    EXPECT_EQ((*nodes)[0].Name, "first");
    EXPECT_EQ((*nodes)[1].Name, "Trojan One");
}

TEST(DecodeSubscription, LinksAreSplitAtAnyWhiteSpaceIdeographicSpaceIncluded) {
    auto nodes = decodeSubscription(firstLink + "\u3000" + trojanLink + "\t\u00a0socks5://192.0.2.3:1080", "sub1");
    ASSERT_TRUE(nodes) << errorOf(nodes);
    ASSERT_EQ(nodes->size(), 3u);
    EXPECT_EQ((*nodes)[2].Name, "192.0.2.3");
}

TEST(DecodeSubscription, NodeCountLimits) {
    struct tc {
        std::string body;
        std::size_t nodes;  // 0: the error below
        std::string error;
    } cases[] = {
        {links(256), 256, ""},
        {links(257), 0, "subscription contains more than 256 supported nodes"},
        {links(1000), 0, "subscription contains more than 256 supported nodes"},
        // Refused words do not count.
        {links(256) + repeat("vmess://not-base64 ", 300), 256, ""},
        {outboundsDocument(256), 256, ""},
        {outboundsDocument(257), 0, "subscription has no supported nodes or exceeds 256 nodes"},
        {"", 0, "subscription has no supported nodes or exceeds 256 nodes"},
        {"garbage words only", 0, "subscription has no supported nodes or exceeds 256 nodes"},
        {R"({"outbounds":[]})", 0, "subscription has no supported nodes or exceeds 256 nodes"},
    };
    for (const auto& c : cases) {
        auto got = decodeSubscription(c.body, "sub1");
        if (c.nodes == 0) {
            EXPECT_EQ(errorOf(got), c.error) << c.body.substr(0, 80);
        } else {
            ASSERT_TRUE(got) << errorOf(got);
            EXPECT_EQ(got->size(), c.nodes);
        }
    }
}

TEST(DecodeSubscription, NameFallbacks) {
    const std::string longServer = repeat("a", 63) + "." + repeat("b", 63) + ".example";  // 135 bytes
    auto object = [](const std::string& server, const json& tag) {
        json o{{"type", "socks"}, {"server", server}, {"server_port", 1080}};
        if (!tag.is_null()) o["tag"] = tag;
        return json::array({o}).dump();
    };
    struct tc {
        std::string body;
        std::string name;  // "<id>": the node's id
    } cases[] = {
        {object("192.0.2.7", "  \t"), "192.0.2.7"},
        {object("192.0.2.7", " padded "), " padded "},
        {object("192.0.2.7", repeat("n", 120)), repeat("n", 120)},
        {object("192.0.2.7", repeat("n", 121)), "192.0.2.7"},
        {object(longServer, repeat("n", 121)), "<id>"},
        {object(longServer, nullptr), "<id>"},
        // Each invalid byte of a link's name is stored as U+FFFD, three
        // bytes: the limit applies to that form.
        {"socks5://192.0.2.1:1080#" + repeat("a", 81) + repeat("%FF", 13), repeat("a", 81) + repeat("\uFFFD", 13)},
        {"socks5://192.0.2.1:1080#" + repeat("a", 82) + repeat("%FF", 13), "192.0.2.1"},
    };
    for (const auto& c : cases) {
        auto got = decodeSubscription(c.body, "sub1");
        ASSERT_TRUE(got) << c.body << ": " << errorOf(got);
        ASSERT_EQ(got->size(), 1u);
        const config::node& n = (*got)[0];
        EXPECT_EQ(n.Name, c.name == "<id>" ? n.ID : c.name) << c.body;
        EXPECT_LE(n.Name.size(), 120u);
    }
}

TEST(DecodeSubscription, MembersNamingRouterFilesOrLocalAddressesAreDroppedBeforeTheID) {
    const json clean = {{"type", "trojan"},
                        {"server", "192.0.2.7"},
                        {"server_port", 443},
                        {"password", "pw"},
                        {"tls", {{"enabled", true}, {"server_name", "cdn.example.com"}, {"ech", {{"enabled", true}}}}},
                        {"transport", {{"type", "ws"}, {"path", "/ws"}}}};
    json hostile = clean;
    hostile["tls"]["certificate_path"] = "/etc/shadow";
    hostile["tls"]["key_path"] = "/etc/ovelix.json";
    hostile["tls"]["ech"]["config_path"] = "/etc/passwd";
    hostile["transport"]["headers_path"] = "/root/.ssh/id_rsa";
    hostile["extra"] = json::array({json{{"nested_path", "/etc/x"}, {"kept", 1}}});
    hostile["inet4_bind_address"] = "192.168.1.1";
    hostile["inet6_bind_address"] = "::1";
    hostile["network_strategy"] = "fallback";
    hostile["network_type"] = json::array({"wifi"});
    hostile["fallback_network_type"] = json::array({"cellular"});
    hostile["bind_interface"] = "wan";

    json expected = clean;
    expected["extra"] = json::array({json{{"kept", 1}}});
    auto got = decodeSubscription(json::array({hostile}).dump(), "sub1");
    ASSERT_TRUE(got) << errorOf(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(json::parse((*got)[0].Outbound), expected);
    EXPECT_EQ((*got)[0].ID, subscriptionNodeID("sub1", (*got)[0].Outbound));
    auto plain = decodeSubscription(json::array({expected}).dump(), "sub1");
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)[0].ID, (*got)[0].ID) << "the id is that of the outbound as stored";

    // An ssh key file.
    auto ssh = decodeSubscription(
        R"([{"type":"ssh","server":"192.0.2.9","server_port":22,"user":"me","private_key_path":"/root/.ssh/id_ed25519"}])",
        "sub1");
    ASSERT_TRUE(ssh) << errorOf(ssh);
    EXPECT_EQ((*ssh)[0].Outbound, R"({"server":"192.0.2.9","server_port":22,"type":"ssh","user":"me"})");
}

TEST(StripRouterMembers, ReachesAnyDepthWithoutRecursion) {
    // Deeper than any call stack would take per level.
    std::string text;
    const int depth = 9000;
    for (int i = 0; i < depth; ++i) text += R"({"a_path":1,"n":)";
    text += "{}";
    for (int i = 0; i < depth; ++i) text += "}";
    auto v = ovelix::json::parse(text);
    ASSERT_TRUE(v) << v.error().text();
    stripRouterMembers(v->asObject());
    const ovelix::json::Value* at = &*v;
    int levels = 0;
    while (at && at->isObject() && !at->asObject().empty()) {
        EXPECT_EQ(at->find("a_path"), nullptr);
        at = at->find("n");
        ++levels;
    }
    EXPECT_EQ(levels, depth);
}

// A configuration with two subscriptions and what one refresh of each fetched.
class Merge : public ::testing::Test {
protected:
    void SetUp() override {
        c_.LAN = "br-lan";
        c_.LANZone = "lan";
        c_.Subscriptions = {{.ID = "sub1", .Name = "One", .URL = "http://203.0.113.80/one", .UpdateTime = "0405"},
                            {.ID = "sub2", .Name = "Two", .URL = "http://203.0.113.80/two", .UpdateTime = "0405"}};
        one_ = decode(links(3), "sub1");
        two_ = decode(links(2), "sub2");
        config::node manual;
        manual.ID = "manual1";
        manual.Name = "by hand";
        manual.Mode = "socks";
        manual.Server = "192.0.2.200";
        manual.Port = 1080;
        c_.Nodes = one_;
        c_.Nodes.push_back(manual);
        c_.Nodes.insert(c_.Nodes.end(), two_.begin(), two_.end());
        ASSERT_TRUE(config::validate(c_)) << config::validate(c_).error().text();
    }
    static std::vector<config::node> decode(const std::string& body, const std::string& id) {
        auto got = decodeSubscription(body, id);
        EXPECT_TRUE(got) << errorOf(got);
        return got ? *got : std::vector<config::node>{};
    }
    config::config c_;
    std::vector<config::node> one_, two_;
};

TEST_F(Merge, TheSubscriptionsNodesAreReplacedAndAppendedAfterTheOthers) {
    // Node 0 vanished, a new one arrived.
    std::vector<config::node> fetched = decode(links(3).substr(links(1).size()) + "socks5://192.0.2.99:9#new", "sub1");
    auto m = mergeSubscriptionNodes("sub1", fetched, c_);
    EXPECT_EQ(m.added, 3);
    std::vector<std::string> want{"manual1", two_[0].ID, two_[1].ID, one_[1].ID, one_[2].ID, fetched[2].ID};
    EXPECT_EQ(ids(m.nodes), want);
}

TEST_F(Merge, AVanishedNodeStaysWhileARulePreNodeOrDisabledForwardUsesIt) {
    const std::vector<config::node> fetched = decode(links(1), "sub1");  // only node 0 still there
    struct tc {
        std::string name;
        void (*use)(config::config&, const std::string& id);
    } uses[] = {
        {"access rule", [](config::config& c, const std::string& id) {
             config::rule r;
             r.Source = "192.0.2.50";
             r.Mode = "node";
             r.Node = id;
             c.mutableRules().push_back(r);
         }},
        {"pre-node of a rule", [](config::config& c, const std::string& id) {
             config::rule r;
             r.Source = "192.0.2.51";
             r.Mode = "node";
             r.Node = "manual1";
             r.PreNode = id;
             c.mutableRules().push_back(r);
         }},
        {"disabled forward", [](config::config& c, const std::string& id) {
             config::forward f;
             f.ID = "f1";
             f.Name = "fwd";
             f.Port = 1088;
             f.Node = id;
             f.Disabled = true;
             c.Forwards.push_back(f);
         }},
    };
    for (const auto& u : uses) {
        config::config c = config::clone(c_);
        u.use(c, one_[1].ID);
        auto m = mergeSubscriptionNodes("sub1", fetched, c);
        std::vector<std::string> want{one_[1].ID, "manual1", two_[0].ID, two_[1].ID, one_[0].ID};
        EXPECT_EQ(ids(m.nodes), want) << u.name;
        EXPECT_EQ(m.added, 1) << u.name;
        // Once nothing uses it, the next refresh drops it.
        c.Rules.reset();
        c.Forwards.clear();
        auto later = mergeSubscriptionNodes("sub1", fetched, c);
        EXPECT_EQ(ids(later.nodes), (std::vector<std::string>{"manual1", two_[0].ID, two_[1].ID, one_[0].ID}))
            << u.name;
    }
}

TEST_F(Merge, AManualSbpNodeWithAFetchedIDGivesWayOtherManualNodesStay) {
    config::node sbp = one_[0];
    sbp.Subscription.clear();
    sbp.Name = "pasted";
    config::node socks;
    socks.ID = one_[1].ID;
    socks.Name = "same id, not sbp";
    socks.Mode = "socks";
    socks.Server = "192.0.2.201";
    socks.Port = 1080;
    c_.Nodes = {sbp, socks};
    auto m = mergeSubscriptionNodes("sub1", one_, c_);
    ASSERT_EQ(m.nodes.size(), 3u);
    EXPECT_EQ(m.nodes[0].Name, "same id, not sbp");
    EXPECT_EQ(m.nodes[1].ID, one_[0].ID);
    EXPECT_EQ(m.nodes[1].Subscription, "sub1") << "the fetched node took the manual one's place";
    EXPECT_EQ(m.nodes[2].ID, one_[2].ID);
    EXPECT_EQ(m.added, 2) << "a kept node's id is not appended again";
}

TEST_F(Merge, ARefreshThatFindsTheStoredNodesChangesOnlyTheRefreshTime) {
    // With two subscriptions the merge moves the first one's nodes to the
    // end; that is still no change.
    for (const std::string id : {"sub1", "sub2"}) {
        const auto& fetched = id == "sub1" ? one_ : two_;
        auto plan = planRefresh(c_, {.ID = id}, fetched, 1700000000);
        ASSERT_TRUE(plan) << errorOf(plan);
        EXPECT_TRUE(plan->onlyTime) << id;
        EXPECT_EQ(plan->added, int(fetched.size()));
        EXPECT_EQ(plan->next.Nodes, c_.Nodes) << "the stored order is kept";
        for (const auto& s : plan->next.Subscriptions) EXPECT_EQ(s.Updated, s.ID == id ? 1700000000 : 0);
    }
    // A changed node is a change.
    auto changed = decode(links(2) + "socks5://192.0.2.99:9#new", "sub1");
    auto plan = planRefresh(c_, {.ID = "sub1"}, changed, 1700000000);
    ASSERT_TRUE(plan) << errorOf(plan);
    EXPECT_FALSE(plan->onlyTime);
    EXPECT_EQ(plan->next.Nodes.back().ID, changed.back().ID);
    // So is a renamed one.
    auto renamed = one_;
    renamed[0].Name = "renamed";
    auto planRenamed = planRefresh(c_, {.ID = "sub1"}, renamed, 1700000000);
    ASSERT_TRUE(planRenamed);
    EXPECT_FALSE(planRenamed->onlyTime);
}

TEST_F(Merge, ARefreshTheConfigurationRefusesStoresNothing) {
    auto many = decode(links(256), "sub1");
    auto plan = planRefresh(c_, {.ID = "sub1"}, many, 1700000000);
    EXPECT_FALSE(plan) << "259 nodes are more than a configuration holds";
    EXPECT_TRUE(config::validate(c_));
}

TEST(SameNodes, ComparesWithoutRegardToOrder) {
    auto a = decodeSubscription(links(3), "sub1");
    ASSERT_TRUE(a);
    std::vector<config::node> b{(*a)[2], (*a)[0], (*a)[1]};
    EXPECT_TRUE(sameNodes(*a, b));
    b[1].Name = "other";
    EXPECT_FALSE(sameNodes(*a, b));
    b.pop_back();
    EXPECT_FALSE(sameNodes(*a, b));
}

TEST(SubscriptionResultText, KindAndUnitWordsFollowTheName) {
    struct tc {
        std::string name;
        int count;
        Status result;
        std::string text;
    } cases[] = {
        {"sub1", 12, {}, "订阅 sub1 更新成功，12 个节点"},
        {"sub1", 0, fail("subscription HTTP status 404"), "订阅 sub1 更新失败: subscription HTTP status 404"},
        {"rules:ads", 1, {}, "规则集 ads 更新成功，1 份规则集"},
        {"rules:ads", 0, fail("更新 ads: timeout"), "规则集 ads 更新失败: 更新 ads: timeout"},
    };
    for (const auto& c : cases) EXPECT_EQ(subscriptionResultText(c.name, c.count, c.result), c.text);
}

TEST(FetchSubscription, AURLThatCannotFormARequestFailsBeforeAnythingIsSent) {
    for (const char* url : {"http://[::1", "http://203.0.113.80/\x01", "://nothing"}) {
        auto got = fetchSubscription({.ID = "sub1", .URL = url});
        EXPECT_EQ(errorOf(got), "invalid subscription URL") << url;
    }
}

TEST(RefreshSubscriptions, AnUnknownIDIsNotFoundAndNoSubscriptionsIsAnEmptyList) {
    config::config c;
    EXPECT_EQ(errorOf(refreshSubscriptions("nope", c)), "subscription not found");
    auto empty = refreshSubscriptions("", c);
    ASSERT_TRUE(empty) << errorOf(empty);
    EXPECT_EQ(ovelix::json::encode(*empty), R"({"items":[]})");
}

}  // namespace
}  // namespace ovelix::sources
