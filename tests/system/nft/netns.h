// Private network namespaces for the kernel tests, each held by a child
// process of the test: the namespace lives exactly as long as its holder, so
// nothing outlives the test, not even after a crash (the holder dies with it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace ovelix::testnet {

struct listenSpec {
    int port = 0;              // 0: no listener
    bool transparent = false;  // IP_TRANSPARENT, as a tproxy listener needs
};

struct netns {
    pid_t pid = -1;
    std::string path() const;  // /proc/PID/ns/net
    netns() = default;
    netns(const netns&) = delete;
    netns& operator=(const netns&) = delete;
    netns(netns&& other) noexcept;
    netns& operator=(netns&&) = delete;
    ~netns();
};

// A fresh network namespace; with a port, its holder listens there on TCP
// and UDP (0.0.0.0) for the whole life of the namespace.
Result<netns> makeNetns(listenSpec listen = {});

// A command run inside the namespace through nsenter (the command runner's
// rules: combined output, error on failure).
Result<std::string> inNetns(const netns& ns, const std::vector<std::string>& args, std::string_view input = {},
                            std::chrono::milliseconds limit = std::chrono::seconds(30));

// From inside the namespace: one TCP connection (up to connect) and one UDP
// datagram from `source` to `destination`:`port`. Fails when the connection
// is not accepted within its bound.
Status sendTcpAndUdp(const netns& ns, const std::string& source, const std::string& destination, int port);

}  // namespace ovelix::testnet
