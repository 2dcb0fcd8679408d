// A sandboxed router for probes: the content hosts (tests/support/
// content_hosts.h) serve both test sites on 203.0.113.80 (the router reaches
// them by their host names through its /etc/hosts, the proxy cores through
// their DNS fixture): "/" answers the client's address as text over HTTP,
// "/json" as JSON over HTTPS. testbed's run-probe runs one probe on
// /etc/ovelix.json under the configuration lock and prints its result.
//
// Optional: a SOCKS node (the stand-in core in the content namespace on
// 203.0.113.80:1080) and a PPP network "vpn" that the netifd stand-in brings
// up on a veth whose far end (100.64.5.2) is in the content namespace, so the
// sites see the tunnel's address 100.64.5.1.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "store/probe.h"
#include "support/content_hosts.h"
#include "support/sandbox.h"

namespace ovelix::test::probetest {

using namespace std::chrono_literals;
using nlohmann::json;

inline const std::string runProbeTool = std::string(OVELIX_BINARY_DIR) + "/testbed/run-probe";
inline const std::string hosts = std::string(OVELIX_TESTBED_DIR) + "/hosts";
inline const std::string dnsFixture = "/run/t/dns.json";
inline const std::string coreEvents = "/run/t/core-events.jsonl";
inline const std::string curlArgs = "/run/t/curl-args.log";

inline std::string hostOf(std::string_view url) {
    auto start = url.find("://") + 3;
    return std::string(url.substr(start, url.find('/', start) - start));
}
inline const std::string plainHost = hostOf(store::plainEchoSite);
inline const std::string jsonHost = hostOf(store::jsonEchoSite);
inline const std::string plainSite(store::plainEchoSite);
inline const std::string jsonSite(store::jsonEchoSite);

inline std::string decoded(const json& result, const char* key) {
    if (!result.contains(key)) return "<absent>";
    return base64::decode(result[key].get<std::string>(), base64::alphabet::standard, base64::padding::required)
        .value_or("<not base64>");
}
inline std::set<std::string> keysOf(const json& j) {
    std::set<std::string> out;
    for (const auto& [k, v] : j.items()) out.insert(k);
    return out;
}
inline std::string list(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
    return "[" + out + "]";
}

// Exits of the configurations these tests write.
inline std::string socksNode(const std::string& id, const std::string& pre = "") {
    return fmt::format(R"({{"id":"{0}","name":"{0}","mode":"socks","dns":"system","server":"203.0.113.80","port":1080{1}}})",
                       id, pre.empty() ? "" : fmt::format(R"(,"pre_node":"{}")", pre));
}
inline std::string pptpNode(const std::string& id, const std::string& network) {
    return fmt::format(R"({{"id":"{0}","name":"{0}","mode":"pptp","network":"{1}","server":"192.0.2.9",)"
                       R"("peer":"192.0.2.9","username":"u","password":"p"}})",
                       id, network);
}

class probeRouter : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(router.ok()) << router.openError();
        must("mkdir -p /run/t");
        must(content::startScript(plainHost + " " + jsonHost));
        ASSERT_TRUE(router.writeFile("/etc/hosts", fmt::format("127.0.0.1 localhost\n{} {} {}\n", content::host,
                                                                plainHost, jsonHost)));
        ASSERT_TRUE(router.writeFile(dnsFixture, json{{plainHost, content::host}, {jsonHost, content::host}}.dump()));
        echoSites();
    }
    void TearDown() override { router.run(content::stopScript()); }

    void must(const std::string& script, std::chrono::milliseconds limit = 30s) {
        auto r = router.run(script, limit);
        ASSERT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
    }

    // The content server's routes: both sites echo by default.
    void routes(const json& r) { ASSERT_TRUE(router.writeFile(content::script, json{{"routes", r}}.dump())); }
    void noRoutes() { routes(json::object()); }  // every path: 404 "not found\n"
    void echoSites() { routes({{"/", {{"echo", "text"}}}, {"/json", {{"echo", "json"}}}}); }

    void install(const std::string& configuration) {
        ASSERT_TRUE(router.writeFile("/etc/ovelix.json", configuration, 0600));
    }
    static std::string configuration(const std::vector<std::string>& rules, const std::vector<std::string>& nodes = {},
                                     const std::string& extra = "") {
        return fmt::format(R"({{"lan":"br-lan"{},"rules":{},"nodes":{}}})", extra, list(rules), list(nodes));
    }

    // The probe's result; a run that fails or prints no JSON fails the test.
    json probe(const std::string& kind, const std::string& id, std::chrono::milliseconds limit = 60s) {
        auto r = router.run(fmt::format("SINGBOX_STANDIN_DNS={} SINGBOX_STANDIN_EVENTS={} {} {} {}", dnsFixture,
                                        coreEvents, runProbeTool, shellQuote(kind), shellQuote(id)),
                            limit);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        auto j = json::parse(r.out, nullptr, false);
        EXPECT_TRUE(j.is_object()) << r.out << r.err;
        return j.is_object() ? j : json::object();
    }

    // What probes left: rules of their preferences, routes of their tables,
    // their directories and any process of a core directory. Empty: nothing.
    std::string leftovers() {
        // The names are put together at run time, so that this script's own
        // command line does not hold them.
        auto r = router.run(R"sh(p=ov-pro; p=${p}be- q=ov-http-pro; q=${q}be-
for f in -4 -6; do
    ip $f rule show | grep -E '^(11199|11200):' | sed "s/^/rule $f: /"
    for t in 45998 45999; do ip $f route show table $t 2>/dev/null | sed "s/^/route $f table $t: /"; done
done
ls -d /tmp/$p* /tmp/$q* 2>/dev/null | sed 's/^/directory: /'
for c in /proc/[0-9]*/cmdline; do
    tr '\0' ' ' < $c 2>/dev/null | grep -q "$p" && echo "process: $(tr '\0' ' ' < $c)"
done
true)sh");
        return r.out + r.err;
    }

    // The stand-in core as a SOCKS/HTTP node in the content namespace.
    void startNode() {
        must(fmt::format(R"(cat > /run/t/node.json <<'EOF'
{{"inbounds":[{{"tag":"node-in","type":"mixed","listen":"203.0.113.80","listen_port":1080}}],
 "outbounds":[{{"tag":"direct","type":"direct"}}],"route":{{"rules":[{{"inbound":["node-in"],"outbound":"direct"}}]}}}}
EOF
SINGBOX_STANDIN_DNS={0} SINGBOX_STANDIN_EVENTS=/run/t/node-events.jsonl ip netns exec content setsid timeout 300 \
    /usr/lib/ovelix/sing-box run -c /run/t/node.json </dev/null >/run/t/node.log 2>&1 &)",
                         dnsFixture));
        ASSERT_TRUE(pollRouter(router, "ip netns exec content ss -Hltn 'sport = :1080' | grep -q LISTEN"))
            << router.readFile("/run/t/node.log").value_or("");
    }
    // The sources of the connections the node saw ("address:port").
    std::vector<std::string> nodeSources() {
        std::vector<std::string> out;
        std::istringstream in(router.readFile("/run/t/node-events.jsonl").value_or(""));
        for (std::string line; std::getline(in, line);) {
            auto j = json::parse(line, nullptr, false);
            if (j.is_object() && j.value("event", "") == "connection") out.push_back(j.value("source", ""));
        }
        return out;
    }

    // The netifd network "vpn" (protocol pptp) up on the veth pptp-vpn,
    // 100.64.5.1 with its peer 100.64.5.2 in the content namespace.
    void tunnelUp() {
        ASSERT_TRUE(router.writeFile("/etc/config/network", "config interface 'vpn'\n\toption proto 'pptp'\n"));
        ASSERT_TRUE(router.writeFile("/var/run/netifd-standin/up.json",
                                     R"({"vpn":{"device":"veth","netns":"content","address":"100.64.5.1",)"
                                     R"("peer":"100.64.5.2"}})"));
        must("ubus call network.interface.vpn up");
        ASSERT_TRUE(pollRouter(router, "ubus call network.interface.vpn status | grep -q '\"l3_device\"'"));
    }

    // A curl on PATH before the real one (/usr/bin/curl): `body` is the
    // shell text run before it hands over with `exec /usr/bin/curl "$@"`.
    void curlWrapper(const std::string& body) {
        ASSERT_TRUE(router.writeFile("/usr/sbin/curl",
                                     "#!/bin/sh\n" + body + "\nexec /usr/bin/curl \"$@\"\n", 0755));
    }

    sandbox router;
};

}  // namespace ovelix::test::probetest
