/*
 * Checks a decoded configuration step by step and stops at the first failure, without changing it.
 * validate first builds a table of nodes by ID; access rules and forwards then look up their nodes
 * and pre-nodes in it, so the nodes have to pass before either. Nodes and rules that carry their
 * own exit share validateExit. The table and several duplicate sets only point into the
 * configuration, which must stay in place and unmodified while they are in use.
 */
#include "config/validate.h"

#include <cstdint>
#include <set>
#include <string_view>

#include "base/netaddr.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "base/url.h"
#include "config/derived.h"
#include "config/destination_sets.h"
#include "config/dns_words.h"
#include "config/init.h"
#include "config/outbound.h"

namespace ovelix::config {

namespace {

// Counted in characters, unlike the limits below, which count bytes: 120 Chinese characters fit
// here although they take 360 bytes in UTF-8.
constexpr std::size_t maxRemarkRunes = 120;
constexpr std::size_t maxNameBytes = 120;
constexpr std::size_t maxTokenBytes = 256;
constexpr std::size_t maxCredentialBytes = 255;

// The explicit length keeps the NUL in the set. Built from the bare literal, the view would end at
// its first byte and match nothing.
bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != s.npos; }

// At most 255 bytes and free of NUL, CR and LF; these land in UCI options and
// in pppd option files, one value per line.
bool cleanCredential(std::string_view s) { return s.size() <= maxCredentialBytes && !hasLineBreakOrNul(s); }

// Accepts both address families but refuses a scoped address such as fe80::1%eth0.
bool ipWithoutZone(std::string_view s) {
    auto a = net::parseAddr(s);
    return a && a->zone.empty();
}

bool ipv4(std::string_view s) {
    auto a = net::parseAddr(s);
    return a && a->is4();
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
    for (std::string_view w : words)
        if (s == w) return true;
    return false;
}

// A DNS word the proxy-core generator knows.
bool dnsSettingOK(std::string_view word) { return parseDNSWord(word).has_value(); }

bool hhmm(std::string_view t) { return updateClockTime(t).has_value(); }

// A private IPv4 gateway in address/length form with a usable host address:
// neither the network address nor the broadcast address of its prefix.
bool privateGateway(std::string_view text) {
    auto p = net::parsePrefix(text);
    // A /28 still leaves 14 usable hosts. The range also keeps the shift below between 4 and 16
    // bits.
    if (!p || !p->addr.is4() || p->bits < 16 || p->bits > 28) return false;
    const auto& b = p->addr.bytes;
    // The mask covers 172.16 to 172.31: 31 & 0xf0 is 16 and passes, 32 & 0xf0 is 32 and does not.
    bool isPrivate = b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
    if (!isPrivate) return false;
    std::uint32_t a = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
    std::uint32_t host = (std::uint32_t(1) << (32 - p->bits)) - 1;
    return (a & host) != 0 && (a & host) != host;
}

// The IPv6 gateway of an independent network: an IPv6 address/length.
bool ipv6Gateway(std::string_view text) {
    auto p = net::parsePrefix(text);
    return p && p->addr.is6();
}

// Puts the row's position, counted from 1 by the callers, in front of the cause's text and keeps
// the cause attached.
Error numbered(std::string_view what, std::size_t i, const Error& cause) {
    return withCause(fmt::format("{} {}: {}", what, i, cause.text()), cause);
}

Error nodeError(const node& n, const Error& cause) {
    return withCause(fmt::format("node {}: {}", quote(n.Name), cause.text()), cause);
}

// Runs before the other checks, so the loops over nodes and forwards never see more than 256
// entries. The LAN zone may be empty; one message covers every failure.
Status validateGeneral(const config& c) {
    if (!validInterfaceName(c.LAN) || (!c.LANZone.empty() && !validIdentifier(c.LANZone)) ||
        c.rules().size() > maxRows || c.Nodes.size() > maxRows || c.Forwards.size() > maxRows)
        return fail("invalid LAN device, firewall zone or more than 256 rules");
    return {};
}

// Returns the table only if every node passes, so later checks never work with a partial one.
Result<nodeTable> validateNodes(const config& c) {
    nodeTable nodes;
    for (const node& n : c.Nodes) {
        // A node enters the table at the end of its turn, so a hit here means that an earlier node
        // has the same ID.
        if (!validIdentifier(n.ID) || nodes.contains(n.ID) || unicode::trimSpace(n.Name).empty() ||
            n.Name.size() > maxNameBytes)
            return fail("invalid or duplicate node " + quote(n.ID));
        // validateExit also accepts "direct" and "ppp", which are exits for rules but not for
        // nodes, so the mode is narrowed first.
        if (!oneOf(n.Mode, {"socks", "sbp", "pptp", "l2tp"})) return fail("node " + quote(n.Name) + ": unsupported protocol");
        if (auto st = validateExit(n); !st) return fail(nodeError(n, st.error()));
        nodes.emplace(n.ID, &n);
    }
    return nodes;
}

Status validateAccessRules(const config& c, const nodeTable& nodes) {
    // Holds the selectors rather than the text of Source, so two spellings that yield the same
    // selector count as duplicates.
    std::set<std::string, std::less<>> sources;
    std::size_t i = 0;
    for (const rule& r : accessRules(c)) {
        ++i;
        if (unicode::runeCount(r.Remark) > maxRemarkRunes || hasLineBreakOrNul(r.Remark))
            return fail(fmt::format("rule {}: 备注最多120个字符，且不能换行", i));
        auto sel = selector(r.Source);
        if (!sel) return fail(numbered("rule", i, sel.error()));
        if (!sources.insert(*sel).second) return fail(fmt::format("rule {}: duplicate source", i));
        // Such a rule takes its exit from the node, which validateNodes has already checked, so
        // validateExit is skipped and only the references and the DNS word remain.
        if (r.Mode == "node") {
            auto n = nodes.find(r.Node);
            if (n == nodes.end()) return fail(fmt::format("rule {}: node {} does not exist", i, quote(r.Node)));
            // An empty pre-node means none. A node cannot be its own pre-node, even where its kind
            // would be allowed.
            if (!r.PreNode.empty() && (r.PreNode == r.Node || !allowsPreNode(*n->second, r.PreNode, nodes)))
                return fail(fmt::format("rule {}: invalid pre-node", i));
            if (!dnsSettingOK(r.DNS)) return fail(fmt::format("rule {}: invalid DNS setting", i));
            continue;
        }
        if (auto st = validateExit(r); !st) return fail(numbered("rule", i, st.error()));
        // A direct rule may hold any DNS word; the other modes need a known one.
        if (r.Mode != "direct" && !dnsSettingOK(r.DNS)) return fail(fmt::format("rule {}: invalid DNS setting", i));
    }
    return {};
}

// Fixed destination lists: prefixes and addresses, or host names with at most
// one leading dot.
Status validateFixedList(const std::vector<std::string>& entries) {
    if (entries.size() > maxFixedListEntries) return fail("too many destination list entries");
    for (const std::string& e : entries) {
        if (destinationCIDR(e)) continue;
        std::string_view host = e;
        // ".example.com" is checked as "example.com". A lone "." keeps its dot, and
        // "..example.com" loses only the first, so the host name check sees the rest.
        if (host.size() >= 2 && host.front() == '.') host.remove_prefix(1);
        if (!validHostName(host)) return fail("invalid domain, IP or CIDR: " + quote(e));
    }
    return {};
}

}  // namespace

// Checks only the fields that the mode uses; what other modes left in the row is ignored. Mode
// names match exactly, and an unknown or empty one fails at the end.
Status validateExit(const rule& r) {
    const std::string& m = r.Mode;
    if (m == "direct") return {};
    if (m == "sbp") {
        // Parsed only to learn whether it can be; the result is dropped.
        if (auto out = parseOutbound(r.Outbound); !out) return fail(out.error());
        return {};
    }
    if (m == "ppp") {
        if (!validInterfaceName(r.Network)) return fail("invalid OpenWrt network");
        return {};
    }
    if (m == "socks") {
        // IPv6 servers are accepted here, while the PPP modes below take IPv4 or a host name. The
        // port has no default, so 0 fails.
        if (!(ipWithoutZone(r.Server) || validHostName(r.Server)) || r.Port < 1 || r.Port > 65535)
            return fail("invalid SOCKS server or port");
        // The comparison is true when exactly one of the two is empty; leaving out both means no
        // authentication.
        if (r.Username.empty() != r.Password.empty() || r.Username.size() > maxCredentialBytes ||
            r.Password.size() > maxCredentialBytes)
            return fail("SOCKS username and password must be set together and fit in 255 bytes");
        return {};
    }
    if (m == "pptp" || m == "l2tp") {
        // An empty network name passes here; only a name that was given must fit the pattern.
        if (!r.Network.empty() && !validPPPName(r.Network))
            return fail("PPP interface name must start with a letter and contain at most 10 letters, digits or underscores");
        if (m == "l2tp" && !cleanCredential(r.PSK)) return fail("invalid L2TP pre-shared key");
        if (m == "pptp" &&
            !oneOf(r.Encryption, {"", "nomppe", "require-mppe", "require-mppe-40", "require-mppe-128", "mppe-stateful"}))
            return fail("unsupported PPTP encryption option");
        if (!(ipv4(r.Server) || validHostName(r.Server)) || !cleanCredential(r.Username) || !cleanCredential(r.Password))
            return fail("PPP requires an IPv4 server or hostname and valid credentials");
        // Port 0 passes for both modes, and for PPTP it is the only value that does.
        if (r.Port < 0 || r.Port > 65535 || (m == "pptp" && r.Port != 0)) return fail("invalid PPP port");
        // Unlike Server, this must be an address literal; a host name is refused.
        if (!r.Peer.empty() && !ipv4(r.Peer)) return fail("invalid resolved PPP server");
        return {};
    }
    return fail("invalid mode " + quote(m));
}

// Judges one hop by the kinds of the two nodes. Callers pass the complete table, so a pre-node may
// stand later in the list than the node that uses it.
bool allowsPreNode(const node& n, std::string_view preNodeID, const nodeTable& nodes) {
    auto it = nodes.find(preNodeID);
    if (it == nodes.end()) return false;
    const rule& pre = *it->second;
    if (proxy(n)) return oneOf(pre.Mode, {"socks", "sbp", "pptp", "l2tp"});
    if (n.Mode == "pptp" || (n.Mode == "l2tp" && n.PSK.empty())) return managedPPP(pre);
    return false;
}

Status validateWireless(const config& c) {
    if (c.Wireless.size() > maxRows) return fail("无线管理最多 256 条");
    // The views refer to strings inside c, which outlives both sets.
    std::set<std::string_view> ids;
    std::set<std::string_view> sections;
    for (const wirelessRule& w : c.Wireless) {
        if (!validIdentifier(w.ID) || !ids.insert(w.ID).second) return fail("无线标识重复，请重新添加该行");
        // The limit is in bytes, so a name of three-byte Chinese characters has room for ten.
        // Blanks alone do not count as a name.
        if (unicode::trimSpace(w.SSID).empty() || w.SSID.size() > 32 || hasLineBreakOrNul(w.SSID) ||
            !validIdentifier(w.Radio) || !validInterfaceName(w.Bridge))
            return fail("无线名称最多 32 字节，并须选择有效射频和网桥");
        // Rows without a section are not compared with each other, so any number of them may leave
        // it empty.
        if (!w.Section.empty() && (!validIdentifier(w.Section) || !sections.insert(w.Section).second))
            return fail("同一个无线接口只能保存一行");
        if (!w.Network.empty() && !validIdentifier(w.Network)) return fail("无线网络接口名称无效");
        if (!oneOf(w.Encryption, {"none", "psk2", "sae", "sae-mixed"})) return fail("无线加密方式无效");
        // The key is written to UCI as it stands, so even an open row's key
        // must be free of line breaks.
        if (w.Encryption != "none" ? (w.Key.size() < 8 || w.Key.size() > 63 || hasLineBreakOrNul(w.Key))
                                   : hasLineBreakOrNul(w.Key))
            return fail("无线密码须为 8 至 63 字节");
        // An independent row's gateways become its network's UCI addresses.
        if (w.Independent && (!privateGateway(w.Address) || (!w.IPv6Address.empty() && !ipv6Gateway(w.IPv6Address))))
            return fail("独立网桥须填写有效私有 IPv4 网关及前缀，例如 192.168.50.1/24");
    }
    return {};
}

Status validateExtras(const config& c) {
    if (!oneOf(c.TestSite, {"", "plainecho", "ipinfo"})) return fail("invalid test website");
    if (!c.TestHost.empty() && !validHostName(c.TestHost) && !ipWithoutZone(c.TestHost)) return fail("invalid PPP test host");
    // The length of 5 keeps the final NUL in the set of refused characters.
    if (c.Token.size() > maxTokenBytes || c.Token.find_first_of(std::string_view(" \t\r\n\0", 5)) != std::string::npos)
        return fail("invalid token");
    if (auto st = validateFixedList(c.BlockList); !st) return st;
    if (auto st = validateFixedList(c.DirectList); !st) return st;
    if (auto st = validateDestinationSets(c); !st) return st;
    return validateSubscriptions(c.Subscriptions);
}

std::optional<clockTime> updateClockTime(std::string_view t) {
    // Checked first, because the digits are read by fixed index below.
    if (t.size() != 4) return std::nullopt;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    // "0405" gives 4 and 5. "2400" and "0460" consist of digits but fail the range check that
    // follows.
    const int hours = (t[0] - '0') * 10 + (t[1] - '0');
    const int minutes = (t[2] - '0') * 10 + (t[3] - '0');
    if (hours > 23 || minutes > 59) return std::nullopt;
    return clockTime{hours, minutes};
}

Status validateSubscriptions(const std::vector<subscription>& subscriptions) {
    if (subscriptions.size() > maxSubscriptions) return fail("too many subscriptions");
    std::set<std::string_view> ids;
    for (const subscription& s : subscriptions) {
        if (!net::httpURL(s.URL) || !validIdentifier(s.ID) || !ids.insert(s.ID).second ||
            unicode::trimSpace(s.Name).empty() || s.Name.size() > maxNameBytes)
            return fail("invalid subscription " + quote(s.Name));
        if (!hhmm(s.UpdateTime)) return fail("订阅 " + quote(s.Name) + " 的更新时间格式为 HHMM，例如 0405");
    }
    return {};
}

// Compares each inner PPP with every exit reference. It may serve only as an inner exit, and all
// its users must agree on the outer one: if a rule reaches node A through B and a forward reaches
// A through C, the configuration is refused.
Status validateNestedAccess(const config& c) {
    const auto refs = exitReferences(c);
    for (const auto& [inner, binding] : nestedBindings(c)) {
        for (const exitReference& ref : refs) {
            if (ref.pre == binding.inner.Node || ref.network == inner)
                return fail(fmt::format("内层 PPP {} 不能同时作为前置或独立出口", inner));
            // A reference to the inner node without a pre-node also counts as a different choice.
            if (ref.node == binding.inner.Node && ref.pre != binding.outer.Node)
                return fail(fmt::format("访问控制和代理转发共用内层 PPP {} 时，必须选择相同的外层 PPP", inner));
        }
    }
    return {};
}

bool acceptableUser(const forwardUser& u) {
    auto credential = [](const std::string& s) { return !s.empty() && s.size() < 256 && !hasLineBreakOrNul(s); };
    return validIdentifier(u.ID) && credential(u.Username) && credential(u.Password);
}

Status validateForwards(const config& c, const nodeTable& nodes) {
    std::set<std::string_view> users;
    for (const forwardUser& u : c.Users) {
        if (!acceptableUser(u) || !users.insert(u.ID).second)
            return fail(fmt::format("代理转发用户 {} 的用户名、密码或 ID 无效", quote(u.Username)));
    }

    std::set<std::string_view> ids;
    // Keyed by port number alone, so two enabled forwards cannot share a port even on different
    // listen addresses.
    std::set<std::int64_t> ports;
    std::size_t i = 0;
    for (const forward& original : c.Forwards) {
        ++i;
        // A bypass forward, or one without a node, is checked as what it
        // runs as: a direct listener resolving through "ali_udp".
        forward f = original;
        if (f.Bypass || f.Node.empty()) {
            f.Bypass = true;
            f.Node.clear();
            f.PreNode.clear();
            f.DNS = "ali_udp";
            f.Lists = listSelection{};
        }
        // Filled in on the copy only, so that an omitted address passes the check below.
        if (f.Listen.empty()) f.Listen = "0.0.0.0";

        // Port 0 is allowed only while the forward is disabled. 41000 to 41255 and 42000 to 42511
        // are refused even then.
        bool ok = validIdentifier(f.ID) && !ids.contains(f.ID) && f.Name.size() <= maxNameBytes && ipWithoutZone(f.Listen) &&
                  f.Port >= 0 && f.Port <= 65535 && (f.Port != 0 || f.Disabled) && !(f.Port >= 41000 && f.Port <= 41255) &&
                  !(f.Port >= 42000 && f.Port <= 42511);
        // Stays null for a direct listener; the pre-node check tests it before using it.
        const node* exit = nullptr;
        if (ok && !f.Node.empty()) {
            auto n = nodes.find(f.Node);
            ok = n != nodes.end();
            if (ok) exit = n->second;
        }
        if (ok && !f.PreNode.empty()) ok = exit && f.PreNode != f.Node && allowsPreNode(*exit, f.PreNode, nodes);
        if (!ok) return fail(fmt::format("forward {}: invalid listener, node or pre-node", i));

        // The bypass rewrite above leaves User alone, so a direct listener's user must exist too.
        if (!f.User.empty() && !users.contains(f.User))
            return fail(fmt::format("代理转发端口 {} 仍引用该认证用户，请先取消选择或更换用户", f.Port));
        // Disabled forwards are neither compared nor recorded, so they may repeat a port that is
        // in use.
        if (!f.Disabled && ports.contains(f.Port))
            return fail(fmt::format("forward {}: enabled listener port {} is already in use", i, f.Port));
        if (!dnsSettingOK(f.DNS)) return fail(fmt::format("forward {}: unsupported DNS setting", i));

        // The set stores views, so this must be the ID inside c. The copy f ends with this turn of
        // the loop, and a view of its ID would dangle.
        ids.insert(original.ID);
        if (!f.Disabled) ports.insert(f.Port);
    }
    return {};
}

Status validate(const config& c) {
    if (auto st = validateGeneral(c); !st) return st;
    auto nodes = validateNodes(c);
    if (!nodes) return fail(nodes.error());
    if (auto st = validateWireless(c); !st) return st;
    if (auto st = validateAccessRules(c, *nodes); !st) return st;
    if (auto st = validateExtras(c); !st) return st;
    if (auto st = validateNestedAccess(c); !st) return st;
    return validateForwards(c, *nodes);
}

}  // namespace ovelix::config
