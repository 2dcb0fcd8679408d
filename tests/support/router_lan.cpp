/*
 * Builds the test network inside an open sandbox in three steps whose order matters: devices and
 * hosts, then the node's configuration file, then the servers that use both. The first step to
 * report a failure ends the set-up and its Status goes to the caller; what was made before stays
 * in the router.
 */
#include "support/router_lan.h"

#include <fmt/format.h>

namespace ovelix::test {

namespace {

Status run(const sandbox& router, const std::string& script) {
    // The limit holds for one script, not for the whole set-up.
    auto r = router.run(script, std::chrono::seconds(30));
    if (r.status != 0) return fail(fmt::format("{}\n{}{}", script, r.out, r.err));
    return {};
}

}  // namespace

Status setUpRouterLan(const sandbox& router, std::chrono::seconds lifetime) {
    const std::string hosts = std::string(OVELIX_TESTBED_DIR) + "/hosts";
    if (auto done = run(router, fmt::format(
            "mkdir -p /run/t && ip link add br-lan type bridge && ip addr add 198.51.100.1/24 dev br-lan && "
            "ip link set br-lan up && sysctl -qw net.ipv4.ip_forward=1 && "
            // Ended connections leave the tracking table at once, as they do after their timeouts.
            "for s in time_wait close fin_wait last_ack close_wait; do "
            "sysctl -qw net.netfilter.nf_conntrack_tcp_timeout_$s=1; done; "
            "{0}/lan-client c10 br-lan 198.51.100.10/24 198.51.100.1 && "
            "{0}/lan-client c11 br-lan 198.51.100.11/24 198.51.100.1 && "
            "{0}/upstream up wan0 192.0.2.1/24 192.0.2.2/24 203.0.113.10",
            hosts));
        !done)
        return done;
    if (auto written = router.writeFile(
            "/run/t/node.json", R"({"inbounds":[{"tag":"in","type":"mixed","listen":"192.0.2.2","listen_port":1081}],)"
                                R"("outbounds":[{"tag":"direct","type":"direct"}],)"
                                R"("route":{"rules":[{"inbound":["in"],"outbound":"direct"}]}})");
        !written)
        return written;
    // The loop looks for the ready file and the listening port up to 200 times, 0.05 s apart:
    // about 10 s, well within the 30 s of run.
    return run(router,
               fmt::format("ip netns exec up timeout {1} {0}/servers --ready /run/t/servers.ready tcp-echo:7 "
                           "</dev/null >/run/t/servers.log 2>&1 & "
                           "ip netns exec up timeout {1} /usr/lib/ovelix/sing-box run -c /run/t/node.json "
                           "</dev/null >/run/t/node.log 2>&1 & "
                           "n=0; until test -e /run/t/servers.ready && "
                           "ip netns exec up ss -Hltn 'sport = :1081' | grep -q LISTEN; do "
                           "n=$((n+1)); [ $n -lt 200 ] || exit 1; sleep 0.05; done",
                           hosts, lifetime.count()));
}

}  // namespace ovelix::test
