#include "ppp/ipsec.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include "base/netaddr.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "config/derived.h"
#include "config/mark_plan.h"
#include "ppp/resolve_ppp.h"
#include "system/command.h"
#include "system/staged_file.h"

namespace ovelix::ppp {

namespace {

constexpr int portCount = config::ipsecPortLast - config::ipsecPortFirst + 1;

bool inIPsecRange(std::int64_t port) { return port >= config::ipsecPortFirst && port <= config::ipsecPortLast; }

// The recorded port when the file holds exactly a decimal number of the range.
std::optional<int> lastPort() {
    int fd = ::open(std::string(lastIPsecPortFile).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[32];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0 || n == ssize_t(sizeof buffer)) return std::nullopt;
    std::string_view text(buffer, std::size_t(n));
    if (text.starts_with('+')) text.remove_prefix(1);
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    if (!inIPsecRange(value)) return std::nullopt;
    return value;
}

// Whether a UDP socket on all IPv4 addresses can take the port right now.
bool bindable(int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(std::uint16_t(port));
    bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::string reqID(std::int64_t localPort) { return std::to_string(config::ipsecReqID(int(localPort))); }

Status nftScript(const std::string& script) {
    auto out = system::command(script, "nft", {"-f", "-"});
    if (!out) return fail(out.error());
    return {};
}

// Every event's IKE SAs (the keys holding a section) with their child SAs.
template <class Visit>
void eachChild(const std::vector<viciMessage>& events, Visit&& visit) {
    for (const auto& event : events)
        for (const auto& [ike, sa] : event) {
            if (sa.type != viciValue::kind::section) continue;
            const viciMessage* children = viciSection(sa.section, "child-sas");
            if (!children) continue;
            for (const auto& [key, child] : *children)
                if (child.type == viciValue::kind::section) visit(child.section);
        }
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::string ipsecName(std::string_view network) { return "ovelix-l2tp-" + std::string(network); }

std::string ipsecGuardRules() {
    return fmt::format(
        "add table inet {0}\n"
        "add set inet {0} ready {{ type inet_service; }}\n"
        "add set inet {0} inbound {{ typeof ip saddr . udp dport . udp sport . ipsec in reqid; }}\n"
        "add set inet {0} outbound {{ typeof ip daddr . udp sport . udp dport . ipsec out reqid; }}\n"
        "add chain inet {0} incoming {{ type filter hook input priority -100; policy accept; }}\n"
        "add chain inet {0} outgoing {{ type filter hook postrouting priority -100; policy accept; }}\n"
        "add rule inet {0} incoming udp dport {1}-{2} ip saddr . udp dport . udp sport . ipsec in reqid @inbound "
        "counter return\n"
        "add rule inet {0} incoming udp dport {1}-{2} counter drop\n"
        "add rule inet {0} outgoing udp sport {1}-{2} ip daddr . udp sport . udp dport . ipsec out reqid @outbound "
        "counter return\n"
        "add rule inet {0} outgoing udp sport {1}-{2} counter drop\n",
        ipsecSessionTable, config::ipsecPortFirst, config::ipsecPortLast);
}

Result<int> allocateIPsecPort() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return allocateIPsecPort(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

Result<int> allocateIPsecPort(std::int64_t nowNanoseconds) {
    int start;
    if (auto last = lastPort())
        start = *last == config::ipsecPortLast ? config::ipsecPortFirst : *last + 1;
    else
        start = int(((nowNanoseconds % portCount) + portCount) % portCount) + config::ipsecPortFirst;

    for (int i = 0; i < portCount; ++i) {
        int candidate = (start + i - config::ipsecPortFirst) % portCount + config::ipsecPortFirst;
        // A registered session holds its port even while its socket is closed
        // (between the dial and netifd's handler binding it).
        auto registered = system::command("", "nft",
                                          {"get", "element", "inet", std::string(ipsecSessionTable), "ready",
                                           fmt::format("{{ {} }}", candidate)});
        if (registered) continue;
        if (!bindable(candidate)) continue;
        if (auto written = system::replaceFile(lastIPsecPortFile, std::to_string(candidate), false); !written)
            return fail(written.error());
        return candidate;
    }
    return fail("没有可用的 L2TP/IPsec 本地端口");
}

Status guardIPsec(bool add, const config::rule& exit) {
    if (!inIPsecRange(exit.LocalPort)) return fail("L2TP/IPsec 缺少独立本地端口");
    // The peer is written into an nftables script: only an IPv4 address may
    // get there, in its canonical form.
    auto peer = net::parseAddr(exit.Peer);
    if (!peer || !peer->is4()) return fail(fmt::format("invalid L2TP/IPsec peer {}", quote(exit.Peer)));

    std::string table(ipsecSessionTable);
    if (!system::command("", "nft", {"list", "table", "inet", table})) {
        if (!add) return {};
        if (auto made = nftScript(ipsecGuardRules()); !made)
            return fail(withCause("无法安装 L2TP/IPsec 防明文规则，请检查 nftables XFRM 支持: " + made.error().text(),
                                  made.error()));
    }

    std::string verb = add ? "add" : "delete";
    std::string element = fmt::format("{} . {} . {} . {}", peer->str(), exit.LocalPort, config::pppPort(exit),
                                      reqID(exit.LocalPort));
    std::string script = fmt::format("{0} element inet {1} inbound {{ {2} }}\n"
                                     "{0} element inet {1} outbound {{ {2} }}\n"
                                     "{0} element inet {1} ready {{ {3} }}\n",
                                     verb, table, element, exit.LocalPort);
    return nftScript(script);
}

Result<viciSession> ipsecSession() { return openVici(); }

Status ipsecCommand(viciSession& s, std::string_view command, const viciMessage& message) {
    auto reply = viciRequest(s, command, message);
    if (!reply) return fail(reply.error());
    return viciReplyStatus(*reply);
}

std::vector<viciMessage> listIPsecSAs(viciSession& s, const viciMessage& filter) {
    auto streamed = viciStream(s, "list-sas", "list-sa", filter);
    if (!streamed || !viciReplyStatus(streamed->reply)) return {};
    return std::move(streamed->events);
}

bool installedIPsec(viciSession& s, std::string_view name) {
    bool found = false;
    eachChild(listIPsecSAs(s, {{"child", std::string(name)}}), [&](const viciMessage& child) {
        const std::string* childName = viciText(child, "name");
        const std::string* state = viciText(child, "state");
        const std::string* mode = viciText(child, "mode");
        if (childName && *childName == name && state && *state == "INSTALLED" && mode &&
            equalFoldASCII(*mode, "transport"))
            found = true;
    });
    return found;
}

void clearIPsec(viciSession& s, std::string_view name) {
    std::string n(name);
    auto kept = listIPsecSAs(s, {{"child", n}});
    (void)ipsecCommand(s, "unload-conn", {{"name", n}});
    (void)ipsecCommand(s, "terminate", {{"child", n}, {"timeout", "1500"}});
    (void)ipsecCommand(s, "unload-shared", {{"id", n}});

    for (const auto& event : kept)
        for (const auto& [ike, sa] : event) {
            if (!ike.starts_with("ovelix-l2tp-") || sa.type != viciValue::kind::section) continue;
            const std::string* uniqueID = viciText(sa.section, "uniqueid");
            if (!uniqueID || uniqueID->empty()) continue;
            std::string id = *uniqueID;
            for (const auto& now : listIPsecSAs(s, {{"ike-id", id}})) {
                const viciMessage* current = viciSection(now, ike);
                if (!current) continue;
                const viciMessage* children = viciSection(*current, "child-sas");
                if (children && !children->empty()) continue;
                (void)ipsecCommand(s, "terminate", {{"ike-id", id}, {"timeout", "1500"}, {"force", "yes"}});
            }
        }
}

bool activeIPsec(std::string_view network) {
    auto s = ipsecSession();
    if (!s) return false;
    return installedIPsec(*s, ipsecName(network));
}

void stopIPsec(std::string_view network) {
    auto s = ipsecSession();
    if (!s) return;
    clearIPsec(*s, ipsecName(network));
}

viciMessage ipsecSharedKey(std::string_view name, std::string_view psk, std::string_view peer) {
    return {
        {"id", name},
        {"type", "IKE"},
        {"data", psk},
        {"owners", viciValue::list({std::string(peer)})},
    };
}

viciMessage ipsecConnection(std::string_view name, std::string_view peer, int localPort, int remotePort) {
    viciMessage child = {
        {"mode", "transport"},
        {"start_action", "trap"},
        {"reqid", reqID(localPort)},
        {"local_ts", viciValue::list({fmt::format("dynamic[udp/{}]", localPort)})},
        {"remote_ts", viciValue::list({fmt::format("dynamic[udp/{}]", remotePort)})},
        {"esp_proposals", viciValue::list({"aes128-sha1", "aes256-sha1", "aes128-sha256", "aes256-sha256", "3des-sha1"})},
    };
    viciMessage connection = {
        {"version", "1"},
        {"remote_addrs", viciValue::list({std::string(peer)})},
        {"proposals", viciValue::list({"aes128-sha1-modp2048", "aes256-sha1-modp2048", "aes128-sha256-modp2048",
                                       "aes256-sha256-modp2048", "aes128-sha1-modp1024", "aes256-sha1-modp1024",
                                       "3des-sha1-modp1024"})},
        {"local", viciMessage{{"auth", "psk"}}},
        {"remote", viciMessage{{"auth", "psk"}, {"id", "%any"}}},
        {"children", viciMessage{{std::string(name), std::move(child)}}},
    };
    return {{std::string(name), std::move(connection)}};
}

Status startIPsec(const config::rule& exit) {
    std::string peer = exit.Peer;
    if (peer.empty()) {
        auto resolved = resolvePPP(exit.Server);
        if (!resolved) return fail("无法解析 IPsec 对端");
        peer = *resolved;
    }
    auto session = ipsecSession();
    if (!session) return fail("无法连接 strongSwan，请安装并启动带 VICI 的 swanctl 服务");
    std::string name = ipsecName(config::networkName(exit));

    if (!ipsecCommand(*session, "load-shared", ipsecSharedKey(name, exit.PSK, peer)))
        return fail("strongSwan 无法载入 L2TP 预共享密钥");

    // From here on nothing may stay loaded when the start fails. The clean-up
    // gets a session of its own: the main one may be the thing that failed.
    auto failed = [&](Error e) {
        if (auto cleanup = ipsecSession()) clearIPsec(*cleanup, name);
        session->close();
        return fail(std::move(e));
    };
    if (auto loaded = ipsecCommand(*session, "load-conn",
                                   ipsecConnection(name, peer, int(exit.LocalPort), int(config::pppPort(exit))));
        !loaded)
        return failed(withCause("strongSwan 无法载入 L2TP/IPsec 传输模式配置: " + loaded.error().text(), loaded.error()));
    if (auto initiated = ipsecCommand(*session, "initiate", {{"child", name}, {"timeout", "10000"}}); !initiated)
        return failed(withCause("L2TP/IPsec 协商失败: " + initiated.error().text(), initiated.error()));
    if (!installedIPsec(*session, name)) return failed(Error("未建立可用的 L2TP/IPsec 传输模式安全关联"));
    return {};
}

}  // namespace ovelix::ppp
