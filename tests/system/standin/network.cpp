/*
 * Builds a small routed network inside a sandbox and runs programs on its hosts. The constructor
 * sets up the LAN bridge and the upstream host, addClient attaches clients to the bridge, and both
 * report trouble through ok and failure instead of throwing, so callers check ok after each.
 * Commands are turned into quoted shell scripts and run on the router when the host name is empty,
 * otherwise on the named host. Background programs are followed through files: a log, a status
 * file written at their end, and event logs read back as JSON.
 */
#include "system/standin/network.h"

#include <unistd.h>

namespace standin {

using ovelix::test::shellQuote;

namespace {

// Each word is quoted separately, so spaces and shell characters in arguments arrive unchanged.
// The env prefix limits the extra variables to this one command.
std::string command(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::string s;
    if (!env.empty()) {
        s = "env";
        for (const auto& e : env) s += " " + shellQuote(e);
        s += " ";
    }
    for (size_t i = 0; i < argv.size(); ++i) s += (i ? " " : "") + shellQuote(argv[i]);
    return s;
}

}  // namespace

testNetwork::testNetwork() {
    if (!box.ok()) {
        failure = box.openError();
        return;
    }
    auto step = [&](const std::string& script) {
        auto r = box.run(script);
        // Keeps the first failure together with its script.
        if (r.status != 0 && failure.empty()) failure = script + ": " + r.out + r.err;
        return r.status == 0;
    };
    // The bridge must exist before anything is attached to it, and && skips the upstream step when
    // this one fails. nodad makes the IPv6 address usable at once instead of after duplicate
    // address detection.
    ok = step("ip link add br-lan type bridge && ip addr add 198.51.100.1/24 dev br-lan && "
              "ip -6 addr add 2001:db8:1::1/64 dev br-lan nodad && ip link set br-lan up && "
              "echo 1 > /proc/sys/net/ipv4/ip_forward && echo 1 > /proc/sys/net/ipv6/conf/all/forwarding") &&
         step(command({hostsDir + "/upstream", upstream, "wan0", "192.0.2.1/24", "192.0.2.2/24", "-6",
                       "2001:db8:ff::1/64", "2001:db8:ff::2/64", "203.0.113.10", "203.0.113.20", "203.0.113.53",
                       "2001:db8:2::10", "2001:db8:2::20"},
                      {}));
}

std::string testNetwork::addClient(const std::string& name, const std::string& address) {
    std::string host = address.substr(address.rfind('.') + 1);
    auto r = box.run(command({hostsDir + "/lan-client", name, "br-lan", address + "/24", "198.51.100.1",
                              "2001:db8:1::" + host + "/64", "2001:db8:1::1"},
                             {}));
    if (r.status != 0) {
        ok = false;
        failure = r.out + r.err;
    }
    return name;
}

bool testNetwork::startServers() {
    background(upstream, {hostsDir + "/servers", "--ready", "/tmp/servers.ready", "tcp-echo:7", "udp-echo:7", "http:80"},
               "/tmp/servers.log");
    // 500 rounds of 20 ms give the servers about 10 s.
    for (int i = 0; i < 500; ++i) {
        if (box.exists("/tmp/servers.ready")) return true;
        usleep(20000);
    }
    return false;
}

finished testNetwork::in(const std::string& host, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, std::string_view input) {
    auto script = command(argv, env);
    auto r = host.empty() ? box.run(script, std::chrono::seconds(30), input)
                          : box.runOn(host, script, std::chrono::seconds(30), input);
    return {r.status, r.out + r.err};
}

void testNetwork::background(const std::string& host, const std::vector<std::string>& argv, const std::string& log,
                             const std::vector<std::string>& env) {
    // The inner redirection takes only the program's output, and $? is its exit status. The outer
    // ones detach the subshell from the caller's streams, so the call need not wait for it. Since
    // the status file is written last, its status means that the program has ended.
    std::string script = "(" + command(argv, env) + " >" + shellQuote(log) + " 2>&1; echo $? >" +
                         shellQuote(log + ".status") + ") </dev/null >/dev/null 2>&1 &";
    if (host.empty()) box.run(script);
    else box.runOn(host, script);
}

bool testNetwork::listening(const std::string& host, int port) {
    // The pipeline's status is that of grep, so it is 0 only when ss printed a LISTEN row.
    std::string script = "ss -Hltn 'sport = :" + std::to_string(port) + "' | grep -q LISTEN";
    return pollUntil([&] { return (host.empty() ? box.run(script) : box.runOn(host, script)).status == 0; });
}

std::string testNetwork::read(const std::string& path) {
    auto r = box.readFile(path);
    // An unreadable file reads as empty, which lets callers poll for one that does not exist yet.
    return r ? *r : std::string();
}

void testNetwork::write(const std::string& path, const std::string& content) { (void)box.writeFile(path, content); }

void testNetwork::replace(const std::string& path, const std::string& content) {
    // The new file is written beside the old one, so the rename stays within one directory and a
    // reader opening the path gets either the old or the new content, never a part.
    write(path + ".new", content);
    box.run("mv -f " + shellQuote(path + ".new") + " " + shellQuote(path));
}

std::vector<nlohmann::json> testNetwork::events(const std::string& path, const std::string& kind) {
    std::vector<nlohmann::json> out;
    std::string text = read(path);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without a newline is tried too; if it is incomplete, the parser discards it.
        if (end == std::string::npos) end = text.size();
        auto j = nlohmann::json::parse(text.substr(at, end - at), nullptr, false);
        if (!j.is_discarded() && j.value("event", "") == kind) out.push_back(j);
        at = end + 1;
    }
    return out;
}

}  // namespace standin
