// The namespaces of one access-path test: a router with the LAN bridge br-lan
// (198.51.100.1/24, 2001:db8:1::1/64) and forwarding on, LAN clients behind
// the bridge, and an upstream host (192.0.2.2 and 2001:db8:ff::2 on the
// router's wan0, which has .1 and ::1) that owns 203.0.113.10, 203.0.113.20,
// 203.0.113.53, 2001:db8:2::10 and 2001:db8:2::20 and runs echo and HTTP servers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "system/standin/harness.h"

namespace standin {

inline const std::string hostsDir = std::string(OVELIX_TESTBED_DIR) + "/hosts";

struct testNetwork {
    testNetwork();
    ~testNetwork();
    testNetwork(const testNetwork&) = delete;
    testNetwork& operator=(const testNetwork&) = delete;

    // A LAN client namespace with this address (198.51.100.x/24) and
    // 2001:db8:1::x/64; returns its name.
    std::string addClient(const std::string& tag, const std::string& address);
    // Starts tcp-echo:7, udp-echo:7 and http:80 in the upstream; false when they did not come up.
    bool startServers();

    finished in(const std::string& ns, std::vector<std::string> argv);
    child& start(const std::string& ns, std::vector<std::string> argv, std::vector<std::string> env = {});

    tempDir dir;
    std::string router, upstream;
    std::vector<std::string> clients;
    std::vector<std::unique_ptr<child>> children;
    bool ok = false;  // every namespace was built
    std::string failure;
};

}  // namespace standin
