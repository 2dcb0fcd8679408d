// The router of one live-forward test: the live-access router (br-lan with
// 198.51.100.1/24 and 2001:db8:1::1/64, the upstream "up" serving
// 203.0.113.10 with an echo server on port 7, an HTTP server on port 80 and
// a SOCKS node on 192.0.2.2:1081) and a controller's access and forward
// state started the way the controller starts them: forwards planned, not
// started, and one batch with the main table, the LAN sets and an empty
// redirect chain.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "controller/live_forwards.h"
#include "fixtures/nodes.h"
#include "system/live_access/fixture.h"

namespace ovelix::controller::fixture {

using fixtures::pptpNode;
using fixtures::socksNode;

// A forward through node n1, or a bypass forward when node is empty.
inline config::forward forwardVia(const std::string& id, int port, const std::string& node = "n1",
                                  const std::string& user = "") {
    config::forward f;
    f.ID = id;
    f.Name = id;
    f.Port = port;
    f.Node = node;
    f.Bypass = node.empty();
    f.DNS = "system";
    f.User = user;
    return f;
}

inline config::config withForwards(std::vector<config::forward> forwards) {
    config::config c = withRules({});
    c.Nodes = {socksNode("n1", 1081), socksNode("n2", 1081)};
    c.Users = {config::forwardUser{.ID = "u1", .Username = "user", .Password = "secret", .Disabled = false}};
    c.Forwards = std::move(forwards);
    return c;
}

// A TCP socket of the test listening on a port (wildcard, IPv4); -1 on failure.
inline int holdPort(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class liveForwardsTest : public liveAccessTest {
protected:
    void SetUp() override {
        liveAccessTest::SetUp();
        if (HasFatalFailure()) return;
        auto v6 = sh("ip addr add 2001:db8:1::1/64 dev br-lan nodad");
        ASSERT_TRUE(v6.ok) << v6.out;
    }

    void TearDown() override {
        if (task.joinable()) {
            task.request_stop();
            task.join();
        }
        forwards.close();
        liveAccessTest::TearDown();
    }

    // The controller's start: forwards planned only, access rules started,
    // one batch with the redirect chain of the plan (no running listener).
    void startAll(const config::config& c) {
        auto planned = forwards.plan(c);
        ASSERT_TRUE(planned) << planned.error().text();
        forwards.listeners = *planned;
        ASSERT_EQ(forwardDispatch(forwards.listeners), forwardText);
        start(c);
    }

    Status apply(config::config c, const config::applyTargets& targets = {}) {
        c.apply = targets;
        return forwards.apply([this](const std::string& text, const config::config& next) {
            return access.update(text, next);
        }, c);
    }

    // The maintenance task's restarts of one pass, without waiting for a tick.
    void startPlanned() {
        const auto now = std::chrono::system_clock::now();
        while (forwards.retryNext(now)) {
        }
    }

    void runMaintenance() {
        task = std::jthread([this](std::stop_token stop) { forwards.maintain(stop); });
    }

    // Upstream hosts and the HTTP server on 203.0.113.10:80.
    void addServers() {
        addUpstream();
        if (HasFatalFailure()) return;
        auto bg = sh(fmt::format("ip netns exec up timeout 120 {}/servers --ready /run/t/http.ready http:80 "
                                 "</dev/null >/run/t/http.log 2>&1 &",
                                 hosts));
        ASSERT_TRUE(bg.ok) << bg.out;
        ASSERT_TRUE(pollUntil([] { return fs::exists("/run/t/http.ready"); })) << readFile("/run/t/http.log");
    }

    forwardListenerPtr listenerOf(const std::string& id) {
        for (const auto& l : forwards.listeners)
            if (l->id == id) return l;
        return nullptr;
    }
    int forwardPid(const forwardListenerPtr& l) {
        auto e = runtime::registeredProcess(l->address);
        return e ? e->PID : 0;
    }

    // Connections the forward workers saw, from the core's event log.
    std::vector<nlohmann::json> coreConnections(const std::string& inbound) {
        std::vector<nlohmann::json> out;
        std::istringstream in(readFile(coreEvents));
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_discarded() || j.value("event", "") != "connection") continue;
            if (j.value("inbound", "") == inbound) out.push_back(j);
        }
        return out;
    }

    liveForwards forwards;
    std::jthread task;
};

}  // namespace ovelix::controller::fixture
