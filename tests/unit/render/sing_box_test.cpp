/*
 * Exercises the sing-box JSON document made from access rules and forwards, comparing it with
 * expected documents written out in full or checking single parts of it. The first tests call the
 * builders of outbound chains and DNS servers directly, and later ones render whole fixture
 * configurations. render() parses the result into an nlohmann value, so key order inside objects
 * does not count, but the order of servers, rules and outbounds does. Tags, ports and marks derive
 * from slots, which default to the position of the rule or forward, and the expected literals rest
 * on that.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <map>
#include <set>

#include "base/json.h"
#include "config/mark_plan.h"
#include "config/outbound.h"
#include "fixtures/sing_box_configs.h"
#include "render/sing_box.h"

namespace ovelix::render {
namespace {

using njson = nlohmann::json;
namespace fx = fixtures;

// Slots left out default to the rule's position, so tags start at client-in-0. Because this
// returns a value, a failure can be recorded with ADD_FAILURE but cannot end the test, and the
// caller goes on with a null document. Use it only for configurations that need a document, since
// needed is checked here.
njson render(const config::config& c, std::optional<std::vector<int>> accessSlots = std::nullopt,
            std::optional<std::vector<int>> forwardSlots = std::nullopt, std::uint32_t probeMark = 0) {
    auto doc = singBoxConfig(accessSlots, forwardSlots, probeMark, c);
    if (!doc) {
        ADD_FAILURE() << doc.error().text();
        return njson();
    }
    EXPECT_TRUE(doc->needed);
    return njson::parse(doc->json);
}

// Goes through text to turn the project's JSON value into one that nlohmann can compare without
// regard to key order.
njson inspect(const ovelix::json::Value& v) { return njson::parse(ovelix::json::encode(v)); }

// ---------------------------------------------------------------- outbounds

TEST(ProxyChain, PreNodeDecidesTheShapeOfTheChain) {
    const config::rule exit = fx::socksExit("198.51.100.1", 1080);
    const config::rule l2tp = fx::l2tpNode("tun");
    const config::rule hop = fx::sbpExit(R"({"type":"http","server":"198.51.100.2","server_port":3128})");

    // With no pre-node the chain is a single outbound, and the mark argument 0 leaves no
    // routing_mark.
    auto alone = proxyChain("out", "pre", 0, exit, nullptr);
    ASSERT_TRUE(alone);
    EXPECT_EQ(inspect(*alone), njson::parse(R"([{"tag":"out","type":"socks","version":"5","server":"198.51.100.1","server_port":1080}])"));

    // A tunnel needs no outbound of its own: the mark on the exit is the only trace of it.
    // 0x536000ff is 1398800639 in decimal, the form the JSON carries.
    auto viaTunnel = proxyChain("out", "pre", 0x536000ff, exit, &l2tp);
    ASSERT_TRUE(viaTunnel);
    EXPECT_EQ(inspect(*viaTunnel), njson::parse(R"([{"tag":"out","type":"socks","version":"5","server":"198.51.100.1","server_port":1080,"routing_mark":1398800639}])"));

    // A proxy pre-node becomes an outbound placed before the exit, and the exit's detour names its
    // tag.
    auto viaHop = proxyChain("out", "pre", 0, exit, &hop);
    ASSERT_TRUE(viaHop);
    EXPECT_EQ(inspect(*viaHop), njson::parse(R"([{"tag":"pre","type":"http","server":"198.51.100.2","server_port":3128},{"tag":"out","type":"socks","version":"5","server":"198.51.100.1","server_port":1080,"detour":"pre"}])"));

    // An unreadable pre-node makes the whole chain fail; there is no fallback to the bare exit.
    config::rule broken = fx::sbpExit("not json");
    auto refused = proxyChain("out", "pre", 0, exit, &broken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "invalid sing-box outbound JSON");
}

// ---------------------------------------------------------------- DNS words

TEST(ForwardDNSServer, EveryWordAndOnlyThoseAreKnown) {
    // ok tells a known word from an unknown one, and a server is optional even then: the empty
    // word and default are known but give none.
    struct word {
        const char* dns;
        bool ok;
        const char* server;  // JSON, or nullptr for none
    } cases[] = {
        {"", true, nullptr},
        {"default", true, nullptr},
        {"proxy", true, R"({"tag":"dns-f","type":"https","server":"1.1.1.1","tls":{"server_name":"cloudflare-dns.com"},"detour":"out"})"},
        {"direct", true, R"({"tag":"dns-f","type":"local"})"},
        {"system", true, R"({"tag":"dns-f","type":"local"})"},
        {"ali_udp", true, R"({"tag":"dns-f","type":"udp","server":"223.5.5.5"})"},
        {"ali_https", true, R"({"tag":"dns-f","type":"https","server":"223.5.5.5","tls":{"server_name":"dns.alidns.com"}})"},
        {"google_udp", true, R"({"tag":"dns-f","type":"udp","server":"8.8.8.8"})"},
        {"google_https", true, R"({"tag":"dns-f","type":"https","server":"8.8.8.8","tls":{"server_name":"dns.google"}})"},
        {"cloudflare_udp", true, R"({"tag":"dns-f","type":"udp","server":"1.1.1.1"})"},
        {"cloudflare_https", true, R"({"tag":"dns-f","type":"https","server":"1.1.1.1","tls":{"server_name":"cloudflare-dns.com"}})"},
        {"ali_tcp", false, nullptr},
        {"quad9_udp", false, nullptr},
        {"Proxy", false, nullptr},
    };
    // Words are matched by exact case, as the refused Proxy shows. Only the proxy word brings a
    // detour at this level; in the ForwardDNS test below the rendered document has one for the
    // public resolvers as well.
    for (const auto& c : cases) {
        config::forward f = fx::makeForward("f", "node", 1);
        f.DNS = c.dns;
        auto got = forwardDNSServer("out", f);
        EXPECT_EQ(got.ok, c.ok) << c.dns;
        // Must stop the test on a mismatch, as the next step dereferences the server.
        ASSERT_EQ(got.server.has_value(), c.server != nullptr) << c.dns;
        if (c.server) {
            EXPECT_EQ(inspect(*got.server), njson::parse(c.server)) << c.dns;
        }
    }
}

TEST(ForwardDNSServer, ProxyWordGoesThroughTheNodeOnlyWhenThereIsOne) {
    // An empty node ID leaves no proxy to detour through, yet a server is still given.
    config::forward f = fx::makeForward("f", "", 1);
    f.DNS = "proxy";
    auto got = forwardDNSServer("out", f);
    ASSERT_TRUE(got.server);
    EXPECT_FALSE(got.server->contains("detour"));
}

TEST(AccessDNS, EveryWordGivesItsServersOrNone) {
    struct word {
        const char* dns;
        const char* type;  // nullptr: no DNS servers or inbounds
        const char* v4;
        const char* v6;
        const char* tlsName;  // nullptr: no TLS
    } cases[] = {
        {"", "https", "1.1.1.1", "2606:4700:4700::1111", "cloudflare-dns.com"},
        {"default", "https", "1.1.1.1", "2606:4700:4700::1111", "cloudflare-dns.com"},
        {"proxy", "https", "1.1.1.1", "2606:4700:4700::1111", "cloudflare-dns.com"},
        {"direct", nullptr, nullptr, nullptr, nullptr},
        {"system", nullptr, nullptr, nullptr, nullptr},
        {"ali_udp", "udp", "223.5.5.5", "2400:3200::1", nullptr},
        {"ali_https", "https", "223.5.5.5", "2400:3200::1", "dns.alidns.com"},
        {"google_udp", "udp", "8.8.8.8", "2001:4860:4860::8888", nullptr},
        {"google_https", "https", "8.8.8.8", "2001:4860:4860::8888", "dns.google"},
        {"cloudflare_udp", "udp", "1.1.1.1", "2606:4700:4700::1111", nullptr},
        {"cloudflare_https", "https", "1.1.1.1", "2606:4700:4700::1111", "cloudflare-dns.com"},
    };
    // The table is matched by position with the fixture: entry n is the rule in slot n. The size
    // check catches a word added on one side only, but not a change of order.
    ASSERT_EQ(std::size(cases), fx::dnsWords().size());
    const njson doc = render(fx::accessDNSWords());
    // Indexed by tag so that the checks below do not depend on the order in the document.
    std::map<std::string, njson> servers;
    for (const auto& s : doc["dns"]["servers"]) servers[s["tag"]] = s;
    std::set<std::string> inbounds;
    for (const auto& i : doc["inbounds"]) inbounds.insert(i["tag"]);

    for (std::size_t slot = 0; slot < std::size(cases); ++slot) {
        const auto& c = cases[slot];
        const std::string in = "client-in-" + std::to_string(slot);
        const std::string out = "client-out-" + std::to_string(slot);
        EXPECT_TRUE(inbounds.contains(in)) << c.dns;
        // DNS inbounds and DNS servers go together: direct and system get neither, while the
        // tproxy inbound is there for each word.
        EXPECT_EQ(inbounds.contains("dns-in-" + in + "-v4"), c.type != nullptr) << c.dns;
        EXPECT_EQ(inbounds.contains("dns-in-" + in + "-v6"), c.type != nullptr) << c.dns;
        if (!c.type) {
            EXPECT_FALSE(servers.contains("dns-" + in + "-v4")) << c.dns;
            continue;
        }
        // Both address families leave through the rule's own outbound, so lookups take the same
        // exit as the traffic.
        for (auto [suffix, address] : {std::pair{"-v4", c.v4}, std::pair{"-v6", c.v6}}) {
            njson want = {{"tag", "dns-" + in + suffix}, {"type", c.type}, {"server", address}, {"detour", out}};
            if (c.tlsName) want["tls"] = {{"server_name", c.tlsName}};
            // A missing tag gives a null value from the map, which fails the comparison instead of
            // throwing.
            EXPECT_EQ(servers["dns-" + in + suffix], want) << c.dns << suffix;
        }
    }
}

TEST(ForwardDNS, EveryWordGivesItsServerHijackAndResolver) {
    struct word {
        const char* dns;
        const char* server;  // JSON with %s for the forward id, nullptr: none
        bool hijacked;
    } cases[] = {
        {"", nullptr, false},
        {"default", nullptr, false},
        {"proxy", R"({"tag":"dns-ID","type":"https","server":"1.1.1.1","tls":{"server_name":"cloudflare-dns.com"},"detour":"forward-out-ID"})", true},
        {"direct", R"({"tag":"dns-ID","type":"local"})", false},
        {"system", R"({"tag":"dns-ID","type":"local"})", false},
        {"ali_udp", R"({"tag":"dns-ID","type":"udp","server":"223.5.5.5","detour":"forward-out-ID"})", true},
        {"ali_https", R"({"tag":"dns-ID","type":"https","server":"223.5.5.5","tls":{"server_name":"dns.alidns.com"},"detour":"forward-out-ID"})", true},
        {"google_udp", R"({"tag":"dns-ID","type":"udp","server":"8.8.8.8","detour":"forward-out-ID"})", true},
        {"google_https", R"({"tag":"dns-ID","type":"https","server":"8.8.8.8","tls":{"server_name":"dns.google"},"detour":"forward-out-ID"})", true},
        {"cloudflare_udp", R"({"tag":"dns-ID","type":"udp","server":"1.1.1.1","detour":"forward-out-ID"})", true},
        {"cloudflare_https", R"({"tag":"dns-ID","type":"https","server":"1.1.1.1","tls":{"server_name":"cloudflare-dns.com"},"detour":"forward-out-ID"})", true},
    };
    ASSERT_EQ(std::size(cases), fx::dnsWords().size());
    const njson doc = render(fx::forwardDNSWords());
    std::map<std::string, njson> servers;
    for (const auto& s : doc["dns"]["servers"]) servers[s["tag"]] = s;
    std::set<std::string> hijacked;
    // Rules that only name an outbound have no action, so value() supplies an empty default. The
    // hijack rule of a forward lists a single inbound, which is why the first entry is enough.
    for (const auto& r : doc["route"]["rules"])
        if (r.value("action", "") == "hijack-dns") hijacked.insert(r["inbound"][0]);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string id = "f" + std::to_string(i);
        if (c.server) {
            std::string want = c.server;
            // The letters ID stand for the forward's id, f0 for the first entry. They can occur in
            // the tag and again in the detour, so each place is replaced. The search resumes at
            // the replacement itself, which ends because an id such as f0 does not contain ID.
            for (auto at = want.find("ID"); at != std::string::npos; at = want.find("ID", at)) want.replace(at, 2, id);
            EXPECT_EQ(servers["dns-" + id], njson::parse(want)) << c.dns;
        } else {
            EXPECT_FALSE(servers.contains("dns-" + id)) << c.dns;
        }
        // Client DNS is taken over exactly for the words that give a server of a type other than
        // local.
        EXPECT_EQ(hijacked.contains("forward-in-" + id), c.hijacked) << c.dns;
    }
}

// ---------------------------------------------------------------- documents

TEST(SingBox, NothingToRenderWithoutProxiedRowsOrForwards) {
    // Each entry drops out for a different reason: direct mode, bypass, a node that does not exist
    // and a disabled forward.
    config::config c;
    config::rule direct = fx::accessRule("192.0.2.1", "direct");
    config::rule bypassed = fx::socksExit("198.51.100.1", 1080);
    bypassed.Source = "192.0.2.2";
    bypassed.Bypass = true;
    config::rule missingNode = fx::nodeRule("192.0.2.3", "gone");
    c.Rules = std::vector<config::rule>{direct, bypassed, missingNode};
    config::forward off = fx::makeForward("off", "", 18000);
    off.Disabled = true;
    c.Forwards = {off};
    // Calls singBox() itself because render() insists on a needed document. An unneeded one is a
    // success with empty text, not an error.
    auto doc = singBox(c);
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_FALSE(doc->needed);
    EXPECT_EQ(doc->json, "");
}

TEST(SingBox, SocksRowWithSystemDNSResolvesThroughTheSystem) {
    // System DNS adds no DNS inbounds, no further servers and no hijack rules, and reverse_mapping
    // is false. The block list is split by kind: the domain is rejected in both the DNS and the
    // route rules, the prefix in the route only, where the resolve step before it supplies an
    // address to match.
    const njson want = njson::parse(R"({
      "log": {"timestamp": true},
      "inbounds": [{"tag": "client-in-0", "type": "tproxy", "listen": "::", "listen_port": 41000}],
      "outbounds": [{"tag": "client-out-0", "type": "socks", "version": "5", "server": "198.51.100.1",
                     "server_port": 1080, "username": "u", "password": "p"}],
      "dns": {"servers": [{"type": "local", "tag": "system"}],
              "rules": [{"domain_suffix": ["ads.example"], "inbound": ["client-in-0"], "action": "reject"}],
              "final": "system", "strategy": "prefer_ipv4", "reverse_mapping": false},
      "route": {"default_mark": 255, "default_domain_resolver": "system",
                "rules": [{"action": "sniff", "timeout": "1s"},
                          {"inbound": ["client-in-0"], "action": "resolve", "server": "system", "strategy": "prefer_ipv4"},
                          {"domain_suffix": ["ads.example"], "inbound": ["client-in-0"], "action": "reject"},
                          {"ip_cidr": ["10.0.0.0/8"], "inbound": ["client-in-0"], "action": "reject"},
                          {"inbound": ["client-in-0"], "outbound": "client-out-0"}],
                "rule_set": []}
    })");
    EXPECT_EQ(render(fx::socksSystemDNS()), want);
}

TEST(SingBox, DocumentIsCompactWithSortedKeys) {
    auto doc = singBox(fx::socksSystemDNS());
    ASSERT_TRUE(doc);
    // nlohmann writes objects sorted by key and without spaces, so text that survives parsing and
    // dumping unchanged has both properties.
    EXPECT_EQ(njson::parse(doc->json).dump(), doc->json);
}

TEST(SingBox, SbpRowWithDefaultDNSInterceptsDNSThroughTheNode) {
    // Default DNS for slot 0 listens on 42000 for IPv4 and 42001 for IPv6, with one server each
    // that detours through the rule's outbound. The hijack rules stand before the closing outbound
    // rule, or DNS would leave as ordinary traffic. Queries caught on the tproxy inbound use the
    // IPv4 server.
    const njson want = njson::parse(R"({
      "log": {"timestamp": true},
      "inbounds": [{"tag": "client-in-0", "type": "tproxy", "listen": "::", "listen_port": 41000},
                   {"type": "direct", "tag": "dns-in-client-in-0-v4", "listen": "0.0.0.0", "listen_port": 42000},
                   {"type": "direct", "tag": "dns-in-client-in-0-v6", "listen": "::", "listen_port": 42001}],
      "outbounds": [{"type": "socks", "server": "198.51.100.2", "server_port": 1080, "version": "5",
                     "username": "alice", "password": "pw", "tag": "client-out-0"}],
      "dns": {"servers": [{"type": "local", "tag": "system"},
                          {"tag": "dns-client-in-0-v4", "type": "https", "server": "1.1.1.1",
                           "tls": {"server_name": "cloudflare-dns.com"}, "detour": "client-out-0"},
                          {"tag": "dns-client-in-0-v6", "type": "https", "server": "2606:4700:4700::1111",
                           "tls": {"server_name": "cloudflare-dns.com"}, "detour": "client-out-0"}],
              "rules": [{"inbound": ["dns-in-client-in-0-v4"], "action": "route", "server": "dns-client-in-0-v4"},
                        {"inbound": ["client-in-0"], "action": "route", "server": "dns-client-in-0-v4"},
                        {"inbound": ["dns-in-client-in-0-v6"], "action": "route", "server": "dns-client-in-0-v6"}],
              "final": "system", "strategy": "prefer_ipv4", "reverse_mapping": true},
      "route": {"default_mark": 255, "default_domain_resolver": "system",
                "rules": [{"action": "sniff", "timeout": "1s"},
                          {"inbound": ["dns-in-client-in-0-v4"], "action": "hijack-dns"},
                          {"inbound": ["client-in-0"], "action": "hijack-dns", "protocol": "dns"},
                          {"inbound": ["dns-in-client-in-0-v6"], "action": "hijack-dns"},
                          {"inbound": ["client-in-0"], "outbound": "client-out-0"}],
                "rule_set": []}
    })");
    EXPECT_EQ(render(fx::sbpDefaultDNS(fx::outboundsOfEveryType().front().second)), want);
}

TEST(SingBox, SbpRowCarriesEachOutboundTypeNormalised) {
    for (const auto& [type, outbound] : fx::outboundsOfEveryType()) {
        // The expectation comes from parseOutbound itself, so this checks that the document
        // carries its result plus the tag, not the normalising.
        auto normalised = config::parseOutbound(outbound);
        ASSERT_TRUE(normalised) << type;
        njson want = inspect(*normalised);
        want["tag"] = "client-out-0";
        const njson doc = render(fx::sbpDefaultDNS(outbound));
        ASSERT_EQ(doc["outbounds"].size(), 1u) << type;
        EXPECT_EQ(doc["outbounds"][0], want) << type;
    }
}

TEST(SingBox, SlotsPickTagsPortsAndMarks) {
    const njson doc = render(fx::sbpDefaultDNS(fx::outboundsOfEveryType().front().second), std::vector<int>{7});
    // Slot 7 gives tproxy port 41000 + 7, and DNS ports 42000 + 2 * 7 = 42014 and the next one up,
    // since each slot takes a pair.
    EXPECT_EQ(doc["inbounds"][0], njson::parse(R"({"tag":"client-in-7","type":"tproxy","listen":"::","listen_port":41007})"));
    EXPECT_EQ(doc["inbounds"][1]["listen_port"], 42014);
    EXPECT_EQ(doc["inbounds"][2]["listen_port"], 42015);
    EXPECT_EQ(doc["outbounds"][0]["tag"], "client-out-7");

    const njson ppp = render(fx::pppBound(), std::vector<int>{3, 9, 511});
    // Outbound 2 belongs to the third rule, so its mark must come from slot 511 and not from
    // position 2.
    EXPECT_EQ(ppp["outbounds"][2]["routing_mark"], config::pppAccessMark(511));

    // Once slots are given they must cover the rendered rules; there is no fallback to the index
    // as in accessFlowRules. One slot is given for three rules here, so rule 1 is the first
    // without.
    auto tooFew = singBoxConfig(std::vector<int>{0}, std::nullopt, 0, fx::pppBound());
    ASSERT_FALSE(tooFew);
    EXPECT_EQ(tooFew.error().text(), "no slot for access rule 1");
}

TEST(SingBox, PPPBoundRowsLeaveByTheirAccessMark) {
    // The PPP rows become direct outbounds that differ by tag and mark: 0x536000ff, 0x536001ff and
    // 0x536002ff for slots 0 to 2, a step of 256. Row 1 has no DNS inbounds, yet row 2 still
    // listens on 42004 and 42005, because ports follow the slot and not the number of listeners in
    // use.
    const njson want = njson::parse(R"({
      "log": {"timestamp": true},
      "inbounds": [{"tag": "client-in-0", "type": "tproxy", "listen": "::", "listen_port": 41000},
                   {"type": "direct", "tag": "dns-in-client-in-0-v4", "listen": "0.0.0.0", "listen_port": 42000},
                   {"type": "direct", "tag": "dns-in-client-in-0-v6", "listen": "::", "listen_port": 42001},
                   {"tag": "client-in-1", "type": "tproxy", "listen": "::", "listen_port": 41001},
                   {"tag": "client-in-2", "type": "tproxy", "listen": "::", "listen_port": 41002},
                   {"type": "direct", "tag": "dns-in-client-in-2-v4", "listen": "0.0.0.0", "listen_port": 42004},
                   {"type": "direct", "tag": "dns-in-client-in-2-v6", "listen": "::", "listen_port": 42005}],
      "outbounds": [{"type": "direct", "tag": "client-out-0", "routing_mark": 1398800639},
                    {"type": "direct", "tag": "client-out-1", "routing_mark": 1398800895},
                    {"type": "direct", "tag": "client-out-2", "routing_mark": 1398801151}],
      "dns": {"servers": [{"type": "local", "tag": "system"},
                          {"tag": "dns-client-in-0-v4", "type": "udp", "server": "223.5.5.5", "detour": "client-out-0"},
                          {"tag": "dns-client-in-0-v6", "type": "udp", "server": "2400:3200::1", "detour": "client-out-0"},
                          {"tag": "dns-client-in-2-v4", "type": "https", "server": "8.8.8.8",
                           "tls": {"server_name": "dns.google"}, "detour": "client-out-2"},
                          {"tag": "dns-client-in-2-v6", "type": "https", "server": "8.8.8.8",
                           "tls": {"server_name": "dns.google"}, "detour": "client-out-2"}],
              "rules": [{"inbound": ["dns-in-client-in-0-v4"], "action": "route", "server": "dns-client-in-0-v4"},
                        {"inbound": ["client-in-0"], "action": "route", "server": "dns-client-in-0-v4"},
                        {"inbound": ["dns-in-client-in-0-v6"], "action": "route", "server": "dns-client-in-0-v6"},
                        {"inbound": ["dns-in-client-in-2-v4"], "action": "route", "server": "dns-client-in-2-v4"},
                        {"inbound": ["client-in-2"], "action": "route", "server": "dns-client-in-2-v4"},
                        {"inbound": ["dns-in-client-in-2-v6"], "action": "route", "server": "dns-client-in-2-v6"}],
              "final": "system", "strategy": "prefer_ipv4", "reverse_mapping": true},
      "route": {"default_mark": 255, "default_domain_resolver": "system",
                "rules": [{"action": "sniff", "timeout": "1s"},
                          {"inbound": ["dns-in-client-in-0-v4"], "action": "hijack-dns"},
                          {"inbound": ["client-in-0"], "action": "hijack-dns", "protocol": "dns"},
                          {"inbound": ["dns-in-client-in-0-v6"], "action": "hijack-dns"},
                          {"inbound": ["dns-in-client-in-2-v4"], "action": "hijack-dns"},
                          {"inbound": ["client-in-2"], "action": "hijack-dns", "protocol": "dns"},
                          {"inbound": ["dns-in-client-in-2-v6"], "action": "hijack-dns"},
                          {"inbound": ["client-in-0"], "outbound": "client-out-0"},
                          {"inbound": ["client-in-1"], "outbound": "client-out-1"},
                          {"inbound": ["client-in-2"], "outbound": "client-out-2"}],
                "rule_set": []}
    })");
    EXPECT_EQ(render(fx::pppBound()), want);
}

TEST(SingBox, PreNodeIsReachedByMarkOrByDetour) {
    // Row 0 has a tunnel as pre-node and gets slot 0's PPP mark on its single outbound. Row 1 goes
    // through a proxy, so client-pre-1 comes first and client-out-1 points to it by detour.
    const njson want = njson::parse(R"([
      {"tag": "client-out-0", "type": "socks", "version": "5", "server": "198.51.100.31", "server_port": 1081,
       "routing_mark": 1398800639},
      {"tag": "client-pre-1", "type": "socks", "version": "5", "server": "198.51.100.30", "server_port": 1080,
       "username": "hopper", "password": "pw"},
      {"type": "trojan", "server": "trojan.example", "server_port": 443, "password": "hunter2",
       "tls": {"enabled": true, "server_name": "trojan.example"}, "tag": "client-out-1", "detour": "client-pre-1"}
    ])");
    EXPECT_EQ(render(fx::preNodeChains())["outbounds"], want);
}

TEST(SingBox, ForwardsOfEveryKind) {
    // The forwards differ in their outbound: byp is a plain direct exit, usr a proxy, ppt a direct
    // exit with a mark and chn a proxy behind another proxy. The mark 1397752575 is 0x535002ff,
    // which holds ppt's position 2 above the low eight bits. chn has no DNS server and so neither
    // a hijack nor a DNS rule, while the other three have all of them.
    const njson want = njson::parse(R"({
      "log": {"timestamp": true},
      "inbounds": [{"tag": "forward-in-byp", "type": "mixed", "listen": "192.0.2.1", "listen_port": 18100},
                   {"tag": "forward-in-usr", "type": "mixed", "listen": "0.0.0.0", "listen_port": 18101,
                    "users": [{"username": "carol", "password": "secret"}]},
                   {"tag": "forward-in-ppt", "type": "mixed", "listen": "0.0.0.0", "listen_port": 18102},
                   {"tag": "forward-in-chn", "type": "mixed", "listen": "::", "listen_port": 18103}],
      "outbounds": [{"type": "direct", "tag": "forward-out-byp", "domain_resolver": "dns-byp"},
                    {"tag": "forward-out-usr", "type": "socks", "version": "5", "server": "198.51.100.60",
                     "server_port": 1080, "username": "alice", "password": "pw"},
                    {"type": "direct", "tag": "forward-out-ppt", "routing_mark": 1397752575, "domain_resolver": "dns-ppt"},
                    {"tag": "forward-pre-chn", "type": "socks", "version": "5", "server": "198.51.100.60",
                     "server_port": 1080, "username": "alice", "password": "pw"},
                    {"type": "http", "server": "198.51.100.61", "server_port": 3128, "tag": "forward-out-chn",
                     "detour": "forward-pre-chn"}],
      "dns": {"servers": [{"type": "local", "tag": "system"},
                          {"tag": "dns-byp", "type": "udp", "server": "223.5.5.5"},
                          {"tag": "dns-usr", "type": "https", "server": "1.1.1.1",
                           "tls": {"server_name": "cloudflare-dns.com"}, "detour": "forward-out-usr"},
                          {"tag": "dns-ppt", "type": "udp", "server": "1.1.1.1", "detour": "forward-out-ppt"}],
              "rules": [{"inbound": ["forward-in-byp"], "action": "route", "server": "dns-byp"},
                        {"inbound": ["forward-in-usr"], "action": "route", "server": "dns-usr"},
                        {"inbound": ["forward-in-ppt"], "action": "route", "server": "dns-ppt"}],
              "final": "system", "strategy": "prefer_ipv4", "reverse_mapping": true},
      "route": {"default_mark": 255, "default_domain_resolver": "system",
                "rules": [{"action": "sniff", "timeout": "1s"},
                          {"inbound": ["forward-in-byp"], "action": "hijack-dns", "protocol": "dns"},
                          {"inbound": ["forward-in-usr"], "action": "hijack-dns", "protocol": "dns"},
                          {"inbound": ["forward-in-ppt"], "action": "hijack-dns", "protocol": "dns"},
                          {"inbound": ["forward-in-byp"], "outbound": "forward-out-byp"},
                          {"inbound": ["forward-in-usr"], "outbound": "forward-out-usr"},
                          {"inbound": ["forward-in-ppt"], "outbound": "forward-out-ppt"},
                          {"inbound": ["forward-in-chn"], "outbound": "forward-out-chn"}],
                "rule_set": []}
    })");
    EXPECT_EQ(render(fx::forwardsOfEveryKind()), want);
}

TEST(SingBox, ForwardSlotsAndProbeMarkMarkTheForwardChains) {
    const std::uint32_t probe = config::probeMark;
    // Slots are matched to forwards by position, so ppt at position 2 gets slot 7 and chn at
    // position 3 gets slot 8.
    const njson doc = render(fx::forwardsOfEveryKind(), std::nullopt, std::vector<int>{5, 6, 7, 8, 9, 10}, probe);
    std::map<std::string, njson> outbounds;
    for (const auto& o : doc["outbounds"]) outbounds[o["tag"]] = o;
    // The probe mark goes on the exits of the proxied forwards, usr and chn. The direct exit of
    // byp stays unmarked, ppt keeps the mark of its slot, and the pre-node hop of chn is left
    // without one.
    EXPECT_FALSE(outbounds["forward-out-byp"].contains("routing_mark"));
    EXPECT_EQ(outbounds["forward-out-usr"]["routing_mark"], probe);
    EXPECT_EQ(outbounds["forward-out-ppt"]["routing_mark"], config::forwardMark(7));
    EXPECT_EQ(outbounds["forward-out-chn"]["routing_mark"], probe);
    EXPECT_FALSE(outbounds["forward-pre-chn"].contains("routing_mark"));

    // A pre-node that is a PPP tunnel is reached through the forward's own mark.
    config::config c = fx::forwardsOfEveryKind();
    // Index 3 is the chn forward. With a tunnel in front, its slot mark takes the place of both
    // the probe mark and the detour.
    c.Forwards[3].PreNode = "vpn";
    const njson viaTunnel = render(c, std::nullopt, std::vector<int>{5, 6, 7, 8, 9, 10}, probe);
    for (const auto& o : viaTunnel["outbounds"]) {
        EXPECT_NE(o["tag"], "forward-pre-chn");
        if (o["tag"] == "forward-out-chn") {
            EXPECT_EQ(o["routing_mark"], config::forwardMark(8));
            EXPECT_FALSE(o.contains("detour"));
        }
    }
}

TEST(SingBox, ForwardBindingAProxyListResolvesThroughCloudflare) {
    config::config c = fx::destinationLists(false);
    // Without access rules the only server expected after system is the forward's, so index 1
    // below finds it.
    c.Rules = std::vector<config::rule>{};
    config::forward f = fx::makeForward("lst", "s", 18200);
    // Direct alone would give a local server. Binding a list to proxy overrides that, so the
    // expected server is HTTPS with a detour through the forward's exit.
    f.DNS = "direct";
    f.Lists = config::listSelection{false, false, {{"media", "proxy"}}};
    c.Nodes = {fx::makeNode("s", fx::socksExit("198.51.100.80", 1080))};
    c.Forwards = {f};
    const njson doc = render(c);
    EXPECT_EQ(doc["dns"]["servers"][1],
              njson::parse(R"({"tag":"dns-lst","type":"https","server":"1.1.1.1","tls":{"server_name":"cloudflare-dns.com"},"detour":"forward-out-lst"})"));
}

TEST(SingBox, DestinationListsBecomeRouteAndDNSRules) {
    const njson doc = render(fx::destinationLists(false));
    // Row 0 has its own DNS and so brings its two DNS inbounds into each of its list rules; row 1
    // has just the tproxy inbound.
    const njson row0 = {"client-in-0", "dns-in-client-in-0-v4", "dns-in-client-in-0-v6"};
    const njson row1 = {"client-in-1"};
    // After sniffing come the hijack rules, then each row's list rules behind its resolve step,
    // and the plain outbound rules close. Placed earlier, an outbound rule would match all traffic
    // of its inbound, and the lists would not be reached.
    njson wantRoute = njson::array({
        {{"action", "sniff"}, {"timeout", "1s"}},
        {{"inbound", {"dns-in-client-in-0-v4"}}, {"action", "hijack-dns"}},
        {{"inbound", {"client-in-0"}}, {"action", "hijack-dns"}, {"protocol", "dns"}},
        {{"inbound", {"dns-in-client-in-0-v6"}}, {"action", "hijack-dns"}},
        {{"inbound", row0}, {"action", "resolve"}, {"server", "dns-client-in-0-v4"}, {"strategy", "prefer_ipv4"}},
        {{"domain_suffix", {"ads.example"}}, {"inbound", row0}, {"action", "reject"}},
        {{"rule_set", {"dest-media"}}, {"inbound", row0}, {"outbound", "client-out-0"}},
        {{"domain_suffix", {"intranet.example"}}, {"inbound", row0}, {"outbound", "list-direct"}},
        {{"ip_cidr", {"198.51.100.0/24"}}, {"inbound", row0}, {"outbound", "list-direct"}},
        {{"rule_set", {"dest-src"}}, {"inbound", row0}, {"outbound", "list-direct"}},
        {{"inbound", row1}, {"action", "resolve"}, {"server", "system"}, {"strategy", "prefer_ipv4"}},
        {{"rule_set", {"dest-src"}}, {"inbound", row1}, {"action", "reject"}},
        {{"inbound", {"client-in-0"}}, {"outbound", "client-out-0"}},
        {{"inbound", {"client-in-1"}}, {"outbound", "client-out-1"}},
    });
    EXPECT_EQ(doc["route"]["rules"], wantRoute);

    njson wantDNS = njson::array({
        {{"domain_suffix", {"ads.example"}}, {"inbound", row0}, {"action", "reject"}},
        {{"rule_set", {"destdns-media"}}, {"inbound", row0}, {"action", "route"}, {"server", "dns-client-in-0-v4"}},
        {{"domain_suffix", {"intranet.example"}}, {"inbound", row0}, {"action", "route"}, {"server", "system"}},
        {{"rule_set", {"destdns-src"}}, {"inbound", row0}, {"action", "route"}, {"server", "system"}},
        {{"rule_set", {"destdns-src"}}, {"inbound", row1}, {"action", "reject"}},
        {{"inbound", {"dns-in-client-in-0-v4"}}, {"action", "route"}, {"server", "dns-client-in-0-v4"}},
        {{"inbound", {"client-in-0"}}, {"action", "route"}, {"server", "dns-client-in-0-v4"}},
        {{"inbound", {"dns-in-client-in-0-v6"}}, {"action", "route"}, {"server", "dns-client-in-0-v6"}},
    });
    EXPECT_EQ(doc["dns"]["rules"], wantDNS);

    // Just the bound sets are defined. destdns-src loses the logical rule because its branches
    // match on a port and a prefix, not on domains.
    const njson wantSets = njson::parse(R"([
      {"type": "inline", "tag": "dest-media",
       "rules": [{"domain": ["video.example"]}, {"domain_keyword": ["stream"]}, {"ip_cidr": ["203.0.113.0/24"]}]},
      {"type": "inline", "tag": "destdns-media", "rules": [{"domain": ["video.example"]}, {"domain_keyword": ["stream"]}]},
      {"type": "inline", "tag": "dest-src",
       "rules": [{"domain_regex": ["^cdn[0-9]+\\.example$"]},
                 {"type": "logical", "mode": "and", "rules": [{"port": [443]}, {"ip_cidr": ["192.0.2.128/25"]}]}]},
      {"type": "inline", "tag": "destdns-src", "rules": [{"domain_regex": ["^cdn[0-9]+\\.example$"]}]}
    ])");
    EXPECT_EQ(doc["route"]["rule_set"], wantSets);
    // The shared exit for direct list matches comes last and resolves through the system.
    EXPECT_EQ(doc["outbounds"].back(), njson::parse(R"({"type":"direct","tag":"list-direct","domain_resolver":"system"})"));
}

TEST(SingBox, FileModePointsEveryBoundSetAtItsHotFile) {
    const njson doc = render(fx::destinationLists(true));
    njson want = njson::array();
    // Bound sets come first, each followed by its DNS twin, then both fixed lists, which become
    // rule sets in this mode.
    for (const char* tag : {"dest-media", "destdns-media", "dest-src", "destdns-src", "fixed-block", "dns-fixed-block",
                            "fixed-direct", "dns-fixed-direct"})
        want.push_back({{"type", "local"}, {"tag", tag}, {"format", "source"},
                        {"path", std::string("/var/run/ovelix-rule-sets/") + tag + ".json"}});
    EXPECT_EQ(doc["route"]["rule_set"], want);

    std::vector<njson> fixedRules;
    for (const auto& r : doc["route"]["rules"])
        if (r.contains("rule_set") && r["rule_set"][0].get<std::string>().starts_with("fixed-")) fixedRules.push_back(r);
    // Row 0 is the only one that uses the fixed lists, so one block and one direct rule are
    // expected, in that order.
    ASSERT_EQ(fixedRules.size(), 2u);
    EXPECT_EQ(fixedRules[0]["action"], "reject");
    EXPECT_EQ(fixedRules[1]["outbound"], "list-direct");
}

TEST(SingBox, ListDirectExitOnlyWhenARowUsesIt) {
    for (const auto& [name, c] : fx::representativeConfigs()) {
        const njson doc = render(c);
        bool routed = false;
        for (const auto& r : doc["route"]["rules"]) routed |= r.value("outbound", "") == "list-direct";
        // Counted rather than just looked for, since several rows share this exit and a second
        // outbound with the same tag must fail as well.
        int exits = 0;
        for (const auto& o : doc["outbounds"]) exits += o["tag"] == "list-direct";
        EXPECT_EQ(exits, routed ? 1 : 0) << name;
    }
}

TEST(SingBox, RenderingErrorsAreReturnedUnchanged) {
    config::config badOutbound;
    // The JSON is well formed and only its type is unsupported, so the error has to come from the
    // type check and arrive without anything added.
    config::rule r = fx::sbpExit(R"({"type":"wireguard","server":"192.0.2.1","server_port":1})");
    r.Source = "192.0.2.1";
    badOutbound.Rules = std::vector<config::rule>{r};
    auto got = singBox(badOutbound);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "unsupported sing-box outbound type");

    config::config badList = fx::destinationLists(false);
    // Set 0 is bound by a row, so its bad line ends the rendering with an error that names the
    // set.
    badList.RuleSets[0].Content = "-bad.example";
    auto listed = singBox(badList);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text(), "规则集 Media 第1行域名无效");

    // A set no rendered row binds is not compiled, so its fault does not matter here.
    config::config unbound = fx::destinationLists(false);
    unbound.RuleSets[2].Content = "-bad.example";
    EXPECT_TRUE(singBox(unbound));
}

TEST(SingBox, UnknownDNSWordIsRefusedInsteadOfRenderingAServerlessEntry) {
    config::config access = fx::socksSystemDNS();
    // An access rule is edited through mutableRules(), while Forwards below is changed in place.
    access.mutableRules()[0].DNS = "quad9_udp";
    auto a = singBox(access);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "unsupported DNS setting \"quad9_udp\"");

    config::config forwards = fx::forwardDNSWords();
    // Only one of the fixture's forwards is changed, and that alone must make the whole document
    // fail.
    forwards.Forwards[4].DNS = "ali_tls";
    auto f = singBox(forwards);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), "unsupported DNS setting \"ali_tls\"");
}

}  // namespace
}  // namespace ovelix::render
