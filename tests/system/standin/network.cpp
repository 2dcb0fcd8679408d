#include "system/standin/network.h"

#include <signal.h>
#include <unistd.h>

namespace standin {

namespace {
std::string suffix() { return "-" + std::to_string(getpid()); }
}  // namespace

testNetwork::testNetwork() : router("sbr" + suffix()), upstream("sbu" + suffix()) {
    auto step = [&](const finished& f) {
        if (f.status != 0 && failure.empty()) failure = f.output;
        return f.status == 0;
    };
    ok = step(runCommand({"/bin/sh", "-c",
                          "set -e; ip netns add " + router + "; ip -n " + router + " link set lo up; ip -n " + router +
                              " link add br-lan type bridge; ip -n " + router +
                              " addr add 198.51.100.1/24 dev br-lan; ip -n " + router +
                              " -6 addr add 2001:db8:1::1/64 dev br-lan nodad; ip -n " + router +
                              " link set br-lan up"})) &&
         step(in(router, {"/bin/sh", "-c",
                          "echo 1 > /proc/sys/net/ipv4/ip_forward && "
                          "echo 1 > /proc/sys/net/ipv6/conf/all/forwarding"})) &&
         step(in(router, {hostsDir + "/upstream", upstream, "wan0", "192.0.2.1/24", "192.0.2.2/24", "-6",
                          "2001:db8:ff::1/64", "2001:db8:ff::2/64", "203.0.113.10", "203.0.113.20", "203.0.113.53",
                          "2001:db8:2::10", "2001:db8:2::20"}));
}

testNetwork::~testNetwork() {
    for (auto& c : children) c->stop(SIGTERM);
    children.clear();
    std::vector<std::string> argv = {hostsDir + "/remove"};
    argv.insert(argv.end(), clients.begin(), clients.end());
    argv.push_back(upstream);
    argv.push_back(router);
    runCommand(argv);
}

std::string testNetwork::addClient(const std::string& tag, const std::string& address) {
    std::string name = "sb" + tag + suffix();
    clients.push_back(name);
    std::string host = address.substr(address.rfind('.') + 1);
    auto f = in(router, {hostsDir + "/lan-client", name, "br-lan", address + "/24", "198.51.100.1",
                         "2001:db8:1::" + host + "/64", "2001:db8:1::1"});
    if (f.status != 0) {
        ok = false;
        failure = f.output;
    }
    return name;
}

bool testNetwork::startServers() {
    std::string ready = dir.file("servers.ready");
    start(upstream, {hostsDir + "/servers", "--ready", ready, "tcp-echo:7", "udp-echo:7", "http:80"});
    return pollUntil([&] { return std::filesystem::exists(ready); });
}

finished testNetwork::in(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/nsenter", "--net=/run/netns/" + ns});
    return runCommand(argv);
}

child& testNetwork::start(const std::string& ns, std::vector<std::string> argv, std::vector<std::string> env) {
    argv.insert(argv.begin(), {"/usr/bin/nsenter", "--net=/run/netns/" + ns});
    children.push_back(std::make_unique<child>(argv, env));
    return *children.back();
}

}  // namespace standin
