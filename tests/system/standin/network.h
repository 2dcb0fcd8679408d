// The hosts of one access-path test inside a sandboxed router: the router has
// the LAN bridge br-lan (198.51.100.1/24, 2001:db8:1::1/64) and forwarding
// on; LAN clients sit behind the bridge; the upstream host "up" (192.0.2.2 and
// 2001:db8:ff::2 on the router's wan0, which has .1 and ::1) owns 203.0.113.10,
// 203.0.113.20, 203.0.113.53, 2001:db8:2::10 and 2001:db8:2::20. Everything
// lives and ends with the sandbox, so nothing outlives the test.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/sandbox.h"
#include "system/standin/harness.h"

namespace standin {

inline const std::string hostsDir = std::string(OVELIX_TESTBED_DIR) + "/hosts";
inline const std::string routerCore = "/usr/lib/ovelix/sing-box";
inline const std::string router = "";  // the host name that means the router itself
inline const std::string upstream = "up";

struct testNetwork {
    testNetwork();

    // A LAN client with this address (198.51.100.x/24) and 2001:db8:1::x/64; returns its host name.
    std::string addClient(const std::string& name, const std::string& address);
    // Starts tcp-echo:7, udp-echo:7 and http:80 on the upstream host; false when they did not come up.
    bool startServers();

    // Runs argv (quoted) on a host ("" = the router), with "K=V" environment entries.
    finished in(const std::string& host, const std::vector<std::string>& argv,
                const std::vector<std::string>& env = {}, std::string_view input = "");
    // Starts argv in the background on a host; its output goes to the router file `log`;
    // when it ends its exit status is written to log + ".status".
    void background(const std::string& host, const std::vector<std::string>& argv, const std::string& log,
                    const std::vector<std::string>& env = {});
    // Whether something on the host listens on this TCP port (polled for at most 10 s).
    bool listening(const std::string& host, int port);

    std::string read(const std::string& path);
    void write(const std::string& path, const std::string& content);
    // Replaces a file by rename, as the controller does.
    void replace(const std::string& path, const std::string& content);
    std::vector<nlohmann::json> events(const std::string& path, const std::string& kind);

    ovelix::test::sandbox box;
    bool ok = false;
    std::string failure;
};

}  // namespace standin
