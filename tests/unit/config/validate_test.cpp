/*
 * Checks validate() against a configuration that uses every exit mode and is valid as a whole.
 * base() builds it, and each row of the large table applies one small change to a fresh copy and
 * states the exact message expected, or none. Small accessors find rules by enforcement number and
 * nodes by id, and fill helpers grow the lists to their limits. Some rows break several things at
 * once to fix the order of the stages. Two short tests cover validateExit on its own and the cause
 * kept inside a wrapped error.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/derived.h"
#include "config/validate.h"

namespace ovelix::config {
namespace {

// Leaves server, port and credentials at their defaults, so the caller must fill in what the
// chosen mode needs before the node can pass.
node makeNode(std::string id, std::string name, std::string mode) {
    node n;
    n.ID = std::move(id);
    n.Name = std::move(name);
    n.Mode = std::move(mode);
    return n;
}

// Sets only who the rule applies to and how it leaves. That is already a complete rule for mode
// "direct", which fillRules relies on.
rule makeRule(std::string source, std::string mode) {
    rule r;
    r.Source = std::move(source);
    r.Mode = std::move(mode);
    return r;
}

// The result is an enabled forward without node, user or listen address. It passes validation like
// this, as the row with 256 forwards shows, so callers add only what they want to test.
forward makeForward(std::string id, std::int64_t port) {
    forward f;
    f.ID = id;
    f.Name = "Forward " + id;
    f.Port = port;
    return f;
}

// The smallest outbound that passes: a supported type, a server and a port. The node sbp1 and rule
// 6 share it.
const char* vless = R"({"type":"vless","server":"proxy.example","server_port":443})";

// One of everything, valid: every exit mode, a nested binding (l2tp2 inside
// pptp1) shared by a rule and a forward, an independent access point, lists,
// a rule set, a subscription, users and forwards.
config base() {
    config c;
    // The LAN device must be present, while the zone may be empty; a zone that is set has to be a
    // plain identifier, so "lan-1" fails.
    c.LAN = "br-lan";
    c.LANZone = "lan";
    c.TestSite = "ipinfo";
    // May be a host name or an address, IPv6 included, but without a zone suffix: "2001:db8::53"
    // passes and "fe80::1%eth0" does not.
    c.TestHost = "probe.example";
    c.Token = "t0ken";
    c.BlockList = {"198.51.100.0/24", ".ads.example"};
    c.DirectList = {"203.0.113.7", "intranet.example"};
    // The id "ads" is what the list selection of rule 6 refers to. The content matters only to
    // some actions: with no content, a selection set to "proxy" is refused because the set is not
    // loaded.
    c.RuleSets = {destinationSet{.ID = "ads", .Name = "Ads", .Format = "text", .Content = "ads.example\n"}};
    c.Subscriptions = {subscription{.ID = "feed", .Name = "Feed", .URL = "https://feed.example/sub", .UpdateTime = "0405"}};

    node socks = makeNode("socks1", "Socks", "socks");
    socks.Server = "192.0.2.10";
    socks.Port = 1080;
    node sbp = makeNode("sbp1", "SBP", "sbp");
    sbp.Outbound = vless;
    node pptp = makeNode("pptp1", "PPTP", "pptp");
    pptp.Server = "vpn.example";
    pptp.Username = "user";
    pptp.Password = "pass";
    // Checked apart from Server: Server may be a host name, but a peer that is set must be an IPv4
    // address.
    pptp.Peer = "192.0.2.20";
    node l2tp = makeNode("l2tp1", "L2TP", "l2tp");
    l2tp.Server = "192.0.2.30";
    // The key decides where this node may be used. An L2TP node with a key refuses a pre-node, so
    // l2tp1 cannot be the inner tunnel, and l2tp2 below is left without one.
    l2tp.PSK = "secret";
    // L2TP accepts a port of its own within 0 to 65535. PPTP accepts none, and even its standard
    // port 1723 is refused when written out.
    l2tp.Port = 1701;
    // Has no Network set, so its interface name is derived from the node. The test that expects
    // this name in a message has to compute it.
    node inner = makeNode("l2tp2", "Inner", "l2tp");
    inner.Server = "192.0.2.40";
    c.Nodes = {socks, sbp, pptp, l2tp, inner};

    // An independent row needs its own private IPv4 gateway, while a bridged row ignores Address
    // entirely. The key has 8 bytes, the shortest that passes with encryption on; the longest is
    // 63. With encryption "none" the key may be empty, though a line break in it is still refused.
    c.Wireless = {wirelessRule{.ID = "guest", .SSID = "Guest", .Radio = "radio0", .Bridge = "br-guest", .Independent = true,
                               .Address = "192.168.50.1/24", .IPv6Address = "fd72:1234:5678::1/64",
                               .Encryption = "psk2", .Key = "12345678", .Section = "ovw_guest", .Network = "ow12345678"}};

    // Enforcement order: the wifi rule configured first is rule 7.
    rule wifi = makeRule("wifi:guest", "direct");
    rule viaNode = makeRule("192.168.1.10", "node");
    viaNode.Node = "socks1";
    // A proxy node may run through a tunnel, as here, or through another proxy such as sbp1. The
    // reverse does not hold: a PPTP node refuses a proxy as its pre-node.
    viaNode.PreNode = "pptp1";
    viaNode.DNS = "cloudflare_https";
    // A MAC source must be unicast, which means the lowest bit of its first byte is 0. 0xaa is
    // 10101010 in binary and passes; 01:00:5e:00:00:01 has the bit set and is refused.
    rule viaSocks = makeRule("aa:bb:cc:dd:ee:ff", "socks");
    // User name and password are both left empty, which is allowed. Setting only one of them is an
    // error.
    viaSocks.Server = "socks.example";
    viaSocks.Port = 1080;
    viaSocks.DNS = "ali_udp";
    rule viaPPP = makeRule("2001:db8::10", "ppp");
    // Names an existing OpenWrt network instead of describing a tunnel. It must not be the
    // interface of an inner tunnel, since that tunnel cannot also serve as an independent exit.
    viaPPP.Network = "wan6";
    viaPPP.DNS = "direct";
    rule viaPPTP = makeRule("192.168.1.11", "pptp");
    viaPPTP.Server = "192.0.2.60";
    // Stricter than the network of a "ppp" rule: it names the PPP interface to use, so it must
    // start with a letter and has at most 10 characters. "officeline1" has 11 and fails.
    viaPPTP.Network = "office";
    viaPPTP.Encryption = "require-mppe-128";
    // Binds the inner tunnel l2tp2 to the outer pptp1. The forward fw2 uses the same pair, and the
    // two must agree, because one inner tunnel can have only one outer.
    rule nested = makeRule("192.168.1.12", "node");
    nested.Node = "l2tp2";
    nested.PreNode = "pptp1";
    rule viaSBP = makeRule("192.168.1.13", "sbp");
    viaSBP.Outbound = vless;
    // Switches on the direct and block lists and gives the set "ads" the action "block". Rows of
    // the table change this action through Lists->Rules[0], so the entry must stay first.
    viaSBP.Lists = listSelection{.Direct = true, .Block = true, .Rules = {{"ads", "block"}}};
    c.Rules = std::vector<rule>{wifi, viaNode, viaSocks, viaPPP, viaPPTP, nested, viaSBP};

    c.Users = {forwardUser{.ID = "alice", .Username = "alice", .Password = "pw"}};
    // fw1 is the forward with everything set: a node, an authenticated user and a DNS choice. The
    // rows on missing users, unknown DNS and port clashes start from its port 8080.
    forward office = makeForward("fw1", 8080);
    office.Node = "socks1";
    office.User = "alice";
    office.DNS = "google_https";
    forward shared = makeForward("fw2", 8081);
    shared.Listen = "::";
    shared.Node = "l2tp2";
    // Must name the same outer tunnel as rule 5. Clearing it or choosing l2tp1 breaks the shared
    // binding, and that is reported before any fault in the forwards themselves.
    shared.PreNode = "pptp1";
    forward bypass = makeForward("fw3", 8082);
    // A bypass forward has its node, pre-node and DNS ignored, so even unknown names in them are
    // accepted.
    bypass.Bypass = true;
    // Port 0 is accepted only because this forward is disabled. Disabled forwards may also share a
    // port with any other forward, but reserved ports stay forbidden to them and their node still
    // counts in the nesting check.
    forward off = makeForward("fw4", 0);
    off.Node = "sbp1";
    off.Disabled = true;
    c.Forwards = {office, shared, bypass, off};
    return c;
}

// Rules are edited through mutableRules(), not through the Rules member that base() assigns as a
// whole.
std::vector<rule>& rules(config& c) { return c.mutableRules(); }
// Rule i of the enforcement order (1-based); the base's wifi rule is rule 7.
rule& ruleNo(config& c, int i) { return i == 7 ? rules(c)[0] : rules(c)[i]; }
// Returns a reference into c.Nodes, so it must not be kept across a change to the number of nodes.
node& nodeID(config& c, std::string_view id) {
    for (node& n : c.Nodes)
        if (n.ID == id) return n;
    // A mistyped id throws here, so the row fails at once instead of testing an unchanged
    // configuration.
    throw std::logic_error("no node " + std::string(id));
}

void fillRules(config& c, std::size_t n) {
    for (int i = 0; rules(c).size() < n; ++i) rules(c).push_back(makeRule("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), "direct"));
}
void fillNodes(config& c, std::size_t n) {
    for (int i = 0; c.Nodes.size() < n; ++i) {
        // Only the id differs between the added nodes. The 256-node row passes with them, so names
        // may repeat.
        node x = makeNode("extra" + std::to_string(i), "Extra", "socks");
        x.Server = "192.0.2.1";
        x.Port = 1;
        c.Nodes.push_back(x);
    }
}
void fillForwards(config& c, std::size_t n) {
    // Ports start at 10000, clear of 8080 to 8082 in base(), and rise by one, so no two enabled
    // forwards collide. Filling 4 forwards up to 257 uses ports 10000 to 10252.
    for (int i = 0; c.Forwards.size() < n; ++i) c.Forwards.push_back(makeForward("more" + std::to_string(i), 10000 + i));
}
void fillWireless(config& c, std::size_t n) {
    // These rows have no Section. An empty one is not treated as a repeat, otherwise the second
    // added row would already be refused.
    for (int i = 0; c.Wireless.size() < n; ++i)
        c.Wireless.push_back(wirelessRule{.ID = "w" + std::to_string(i), .SSID = "AP", .Radio = "radio1", .Bridge = "br-lan",
                                          .Encryption = "none"});
}

// A row of the table: a change applied to the valid base and the message it must cause. An empty
// message means the changed configuration still has to pass, which is how the values just inside a
// limit are tested.
struct validationCase {
    std::string name;
    // Needs std::function instead of a function pointer, because the row that reuses the inner
    // tunnel's network captures innerNet.
    std::function<void(config&)> change;
    std::string want;  // "" = valid
};

TEST(Validate, EveryCheckRefusesItsMinimalFailureWithItsExactMessage) {
    config plain = base();
    // Derived with the project's own functions instead of a literal, so a change in how names are
    // built does not break these rows. They test the nesting rule, not the name.
    const std::string innerNet = networkName(nodeRule(nodeID(plain, "l2tp2")));
    // The text speaks only of rules, yet the same message also answers more than 256 nodes or more
    // than 256 forwards.
    const std::string general = "invalid LAN device, firewall zone or more than 256 rules";
    const std::string gateway = "独立网桥须填写有效私有 IPv4 网关及前缀，例如 192.168.50.1/24";
    const std::string pppName = "PPP interface name must start with a letter and contain at most 10 letters, digits or underscores";
    // One message covers both halves, server and credentials. An IPv6 or empty server, a user name
    // with a line break and a password of 256 bytes all lead to it.
    const std::string pppServer = "PPP requires an IPv4 server or hostname and valid credentials";
    // The limit counts characters, not bytes: 120 Chinese characters take 360 bytes in UTF-8 and
    // pass, while 121 ASCII letters fail. Names of nodes and forwards are limited to 120 bytes
    // instead.
    const std::string remark = "备注最多120个字符，且不能换行";
    // Shared by every basic fault of a forward: id, name, listen address, port, node or pre-node.
    // A row that uses it cannot tell which check fired, so it should contain one fault only.
    const std::string listener = "invalid listener, node or pre-node";
    // The quoted text is the user name, not the id; the row with 256 letters therefore builds its
    // own expected message.
    const std::string badUser = "代理转发用户 \"alice\" 的用户名、密码或 ID 无效";
    // The limit of 255 bytes is inclusive. It matches the single length byte that SOCKS5 password
    // authentication gives to each field.
    const std::string socksCreds = "SOCKS username and password must be set together and fit in 255 bytes";
    const std::string hhmm = "订阅 \"Feed\" 的更新时间格式为 HHMM，例如 0405";

    // Rows with two or more faults fix the order of the stages: general limits come first, nodes
    // before wireless rows, rules before the extras, and nested bindings before forwards. Moving a
    // stage changes which message the user sees first. Rule numbers in the messages follow
    // enforcement order, so the wifi rule is reported as rule 7 although it is configured first.
    const std::vector<validationCase> cases = {
        {"base configuration is valid", [](config&) {}, ""},

        // General limits.
        {"LAN device with a blank", [](config& c) { c.LAN = "br lan"; }, general},
        {"empty LAN device", [](config& c) { c.LAN.clear(); }, general},
        {"LAN zone with a hyphen", [](config& c) { c.LANZone = "lan-1"; }, general},
        {"empty LAN zone", [](config& c) { c.LANZone.clear(); }, ""},
        {"256 rules", [](config& c) { fillRules(c, 256); }, ""},
        {"257 rules", [](config& c) { fillRules(c, 257); }, general},
        {"256 nodes", [](config& c) { fillNodes(c, 256); }, ""},
        {"257 nodes", [](config& c) { fillNodes(c, 257); }, general},
        {"256 forwards", [](config& c) { fillForwards(c, 256); }, ""},
        {"257 forwards", [](config& c) { fillForwards(c, 257); }, general},
        {"first failing stage wins", [](config& c) { c.LAN.clear(); c.Nodes[0].ID.clear(); c.Forwards[0].Port = 1; }, general},

        // Nodes.
        {"node id with a hyphen", [](config& c) { c.Nodes[0].ID = "socks-1"; }, "invalid or duplicate node \"socks-1\""},
        {"node id repeated", [](config& c) { c.Nodes[1].ID = "socks1"; }, "invalid or duplicate node \"socks1\""},
        {"node name blank", [](config& c) { c.Nodes[0].Name = " \t"; }, "invalid or duplicate node \"socks1\""},
        {"node name of 121 bytes", [](config& c) { c.Nodes[0].Name = std::string(121, 'n'); }, "invalid or duplicate node \"socks1\""},
        {"node name of 120 bytes", [](config& c) { c.Nodes[0].Name = std::string(120, 'n'); }, ""},
        {"node of mode direct", [](config& c) { c.Nodes[0].Mode = "direct"; }, "node \"Socks\": unsupported protocol"},
        {"node of mode ppp", [](config& c) { c.Nodes[0].Mode = "ppp"; }, "node \"Socks\": unsupported protocol"},
        {"node exit failure carries the node name", [](config& c) { c.Nodes[0].Port = 0; }, "node \"Socks\": invalid SOCKS server or port"},
        {"nodes before wireless", [](config& c) { c.Nodes[0].Port = 0; c.Wireless[0].ID.clear(); }, "node \"Socks\": invalid SOCKS server or port"},

        // Wireless rows.
        {"256 wireless rows", [](config& c) { fillWireless(c, 256); }, ""},
        {"257 wireless rows", [](config& c) { fillWireless(c, 257); }, "无线管理最多 256 条"},
        {"wireless id repeated", [](config& c) { fillWireless(c, 2); c.Wireless[1].ID = "guest"; }, "无线标识重复，请重新添加该行"},
        {"wireless id empty", [](config& c) { c.Wireless[0].ID.clear(); }, "无线标识重复，请重新添加该行"},
        {"SSID of 33 bytes", [](config& c) { c.Wireless[0].SSID = std::string(33, 's'); }, "无线名称最多 32 字节，并须选择有效射频和网桥"},
        {"SSID of 32 bytes", [](config& c) { c.Wireless[0].SSID = std::string(32, 's'); }, ""},
        {"SSID blank", [](config& c) { c.Wireless[0].SSID = "\u3000"; }, "无线名称最多 32 字节，并须选择有效射频和网桥"},
        {"SSID with a line break", [](config& c) { c.Wireless[0].SSID = "Gu\nest"; }, "无线名称最多 32 字节，并须选择有效射频和网桥"},
        {"radio not an identifier", [](config& c) { c.Wireless[0].Radio = "radio 0"; }, "无线名称最多 32 字节，并须选择有效射频和网桥"},
        {"bridge not an interface name", [](config& c) { c.Wireless[0].Bridge = "br-guest;reboot"; }, "无线名称最多 32 字节，并须选择有效射频和网桥"},
        {"section repeated", [](config& c) { fillWireless(c, 2); c.Wireless[1].Section = "ovw_guest"; }, "同一个无线接口只能保存一行"},
        {"section not an identifier", [](config& c) { c.Wireless[0].Section = "ovw.guest"; }, "同一个无线接口只能保存一行"},
        {"wireless network not an identifier", [](config& c) { c.Wireless[0].Network = "ow-1"; }, "无线网络接口名称无效"},
        {"wireless encryption empty", [](config& c) { c.Wireless[0].Encryption.clear(); }, "无线加密方式无效"},
        {"wireless encryption unknown", [](config& c) { c.Wireless[0].Encryption = "wep"; }, "无线加密方式无效"},
        {"open row without a key", [](config& c) { c.Wireless[0].Encryption = "none"; c.Wireless[0].Key.clear(); }, ""},
        {"open row with a line break in its key", [](config& c) { c.Wireless[0].Encryption = "none"; c.Wireless[0].Key = "x\ny"; }, "无线密码须为 8 至 63 字节"},
        {"key of 7 bytes", [](config& c) { c.Wireless[0].Key = "1234567"; }, "无线密码须为 8 至 63 字节"},
        {"key of 63 bytes", [](config& c) { c.Wireless[0].Key = std::string(63, 'k'); }, ""},
        {"key of 64 bytes", [](config& c) { c.Wireless[0].Key = std::string(64, 'k'); }, "无线密码须为 8 至 63 字节"},
        {"key with a line break", [](config& c) { c.Wireless[0].Key = "12345678\n"; }, "无线密码须为 8 至 63 字节"},
        {"independent gateway is the network address", [](config& c) { c.Wireless[0].Address = "192.168.50.0/24"; }, gateway},
        {"independent gateway is the broadcast address", [](config& c) { c.Wireless[0].Address = "192.168.50.255/24"; }, gateway},
        {"independent gateway of /29", [](config& c) { c.Wireless[0].Address = "192.168.50.1/29"; }, gateway},
        {"independent gateway of /16 and /28", [](config& c) { c.Wireless[0].Address = "172.16.0.1/16"; fillWireless(c, 2); c.Wireless[1] = c.Wireless[0]; c.Wireless[1].ID = "g2"; c.Wireless[1].Section.clear(); c.Wireless[1].Address = "10.1.2.17/28"; }, ""},
        {"independent gateway public", [](config& c) { c.Wireless[0].Address = "203.0.113.1/24"; }, gateway},
        {"independent gateway without length", [](config& c) { c.Wireless[0].Address = "192.168.50.1"; }, gateway},
        {"independent gateway not an address", [](config& c) { c.Wireless[0].Address = "abc"; }, gateway},
        {"independent gateway an IPv6 prefix whose first bytes read as 10.0.0.1/24", [](config& c) { c.Wireless[0].Address = "a00:1::1/24"; }, gateway},
        {"independent IPv6 gateway not an address", [](config& c) { c.Wireless[0].IPv6Address = "fd72::1/64\nlist dns 1"; }, gateway},
        {"bridged row ignores its address", [](config& c) { c.Wireless[0].Independent = false; c.Wireless[0].Address = "bogus"; }, ""},

        // Access rules, numbered in enforcement order.
        {"remark of 120 Chinese characters", [](config& c) { std::string s; for (int i = 0; i < 120; ++i) s += "备"; ruleNo(c, 1).Remark = s; }, ""},
        {"remark of 121 characters", [](config& c) { ruleNo(c, 1).Remark = std::string(121, 'r'); }, "rule 1: " + remark},
        {"remark with a line break", [](config& c) { ruleNo(c, 1).Remark = "a\nb"; }, "rule 1: " + remark},
        {"wifi rule configured first is numbered last", [](config& c) { ruleNo(c, 7).Remark = "a\rb"; }, "rule 7: " + remark},
        {"multicast source", [](config& c) { ruleNo(c, 1).Source = "01:00:5e:00:00:01"; }, "rule 1: expected IPv4, IPv6 or unicast MAC"},
        {"wifi source of 16 characters", [](config& c) { ruleNo(c, 7).Source = "wifi:" + std::string(16, 'a'); }, "rule 7: expected IPv4, IPv6 or unicast MAC"},
        {"duplicate source", [](config& c) { ruleNo(c, 2).Source = "192.168.1.10"; }, "rule 2: duplicate source"},
        {"duplicate source in another spelling", [](config& c) { ruleNo(c, 2).Source = "::ffff:192.168.1.10"; }, "rule 2: duplicate source"},
        {"rule node missing", [](config& c) { ruleNo(c, 1).Node = "nope"; }, "rule 1: node \"nope\" does not exist"},
        {"pre-node equal to the node", [](config& c) { ruleNo(c, 1).PreNode = "socks1"; }, "rule 1: invalid pre-node"},
        {"pre-node unknown", [](config& c) { ruleNo(c, 1).PreNode = "ghost"; }, "rule 1: invalid pre-node"},
        {"L2TP node with a key refuses a pre-node", [](config& c) { ruleNo(c, 5).Node = "l2tp1"; }, "rule 5: invalid pre-node"},
        {"PPTP node refuses a proxy pre-node", [](config& c) { ruleNo(c, 5).Node = "pptp1"; ruleNo(c, 5).PreNode = "sbp1"; c.Forwards[1].PreNode.clear(); c.Forwards[1].Node = "socks1"; }, "rule 5: invalid pre-node"},
        {"proxy node through a proxy pre-node", [](config& c) { ruleNo(c, 1).PreNode = "sbp1"; }, ""},
        {"rule of mode node with an unknown DNS", [](config& c) { ruleNo(c, 1).DNS = "quad9_udp"; }, "rule 1: invalid DNS setting"},
        {"rule of empty mode", [](config& c) { ruleNo(c, 2).Mode.clear(); }, "rule 2: invalid mode \"\""},
        {"socks server with a zone", [](config& c) { ruleNo(c, 2).Server = "fe80::1%eth0"; }, "rule 2: invalid SOCKS server or port"},
        {"socks port 65536", [](config& c) { ruleNo(c, 2).Port = 65536; }, "rule 2: invalid SOCKS server or port"},
        {"socks user name alone", [](config& c) { ruleNo(c, 2).Username = "u"; }, "rule 2: " + socksCreds},
        {"socks password of 256 bytes", [](config& c) { ruleNo(c, 2).Username = "u"; ruleNo(c, 2).Password = std::string(256, 'p'); }, "rule 2: " + socksCreds},
        {"socks password of 255 bytes", [](config& c) { ruleNo(c, 2).Username = "u"; ruleNo(c, 2).Password = std::string(255, 'p'); }, ""},
        {"socks rule with an unknown DNS", [](config& c) { ruleNo(c, 2).DNS = "bogus"; }, "rule 2: invalid DNS setting"},
        {"direct rule DNS is not checked", [](config& c) { ruleNo(c, 7).DNS = "bogus"; }, ""},
        {"ppp network with a blank", [](config& c) { ruleNo(c, 3).Network = "wan 6"; }, "rule 3: invalid OpenWrt network"},
        {"ppp network empty", [](config& c) { ruleNo(c, 3).Network.clear(); }, "rule 3: invalid OpenWrt network"},
        {"PPP name starting with a digit", [](config& c) { ruleNo(c, 4).Network = "1office"; }, "rule 4: " + pppName},
        {"PPP name of 11 characters", [](config& c) { ruleNo(c, 4).Network = "officeline1"; }, "rule 4: " + pppName},
        {"PPTP encryption unknown", [](config& c) { ruleNo(c, 4).Encryption = "mppe"; }, "rule 4: unsupported PPTP encryption option"},
        {"PPP server IPv6", [](config& c) { ruleNo(c, 4).Server = "2001:db8::1"; }, "rule 4: " + pppServer},
        {"PPP server empty", [](config& c) { ruleNo(c, 4).Server.clear(); }, "rule 4: " + pppServer},
        {"PPP user name with a line break", [](config& c) { ruleNo(c, 4).Username = "u\nplugin x.so"; }, "rule 4: " + pppServer},
        {"PPP password of 256 bytes", [](config& c) { ruleNo(c, 4).Password = std::string(256, 'p'); }, "rule 4: " + pppServer},
        {"PPTP with port 1723 set", [](config& c) { ruleNo(c, 4).Port = 1723; }, "rule 4: invalid PPP port"},
        {"PPP peer IPv6", [](config& c) { ruleNo(c, 4).Peer = "2001:db8::1"; }, "rule 4: invalid resolved PPP server"},
        {"sbp outbound not JSON", [](config& c) { ruleNo(c, 6).Outbound = "{"; }, "rule 6: invalid sing-box outbound JSON"},
        {"sbp outbound of unknown type", [](config& c) { ruleNo(c, 6).Outbound = R"({"type":"wireguard","server":"a.example","server_port":1})"; }, "rule 6: unsupported sing-box outbound type"},
        {"sbp outbound port 0", [](config& c) { ruleNo(c, 6).Outbound = R"({"type":"vless","server":"a.example","server_port":0})"; }, "rule 6: outbound requires a server and valid port"},
        {"L2TP key with a line break", [](config& c) { nodeID(c, "l2tp1").PSK = "se\ncret"; }, "node \"L2TP\": invalid L2TP pre-shared key"},
        {"L2TP port 65536", [](config& c) { nodeID(c, "l2tp1").Port = 65536; }, "node \"L2TP\": invalid PPP port"},
        {"L2TP port -1", [](config& c) { nodeID(c, "l2tp1").Port = -1; }, "node \"L2TP\": invalid PPP port"},
        {"rules before extras", [](config& c) { ruleNo(c, 2).Mode.clear(); c.TestSite = "x"; }, "rule 2: invalid mode \"\""},

        // Extras.
        {"test site unknown", [](config& c) { c.TestSite = "google"; }, "invalid test website"},
        {"test site plainecho", [](config& c) { c.TestSite = "plainecho"; }, ""},
        {"test host with a blank", [](config& c) { c.TestHost = "probe example"; }, "invalid PPP test host"},
        {"test host with a zone", [](config& c) { c.TestHost = "fe80::1%eth0"; }, "invalid PPP test host"},
        {"test host an address", [](config& c) { c.TestHost = "2001:db8::53"; }, ""},
        {"token with a blank", [](config& c) { c.Token = "a b"; }, "invalid token"},
        {"token of 257 bytes", [](config& c) { c.Token = std::string(257, 't'); }, "invalid token"},
        {"token of 256 bytes", [](config& c) { c.Token = std::string(256, 't'); }, ""},
        {"block list of 257 entries", [](config& c) { c.BlockList.assign(257, "192.0.2.1"); }, "too many destination list entries"},
        {"block list of 256 entries", [](config& c) { c.BlockList.assign(256, "192.0.2.1"); }, ""},
        {"direct list of 257 entries", [](config& c) { c.DirectList.assign(257, "192.0.2.1"); }, "too many destination list entries"},
        {"list entry with a keyword prefix", [](config& c) { c.DirectList.push_back("full:a.example"); }, "invalid domain, IP or CIDR: \"full:a.example\""},
        {"list entry a lone dot", [](config& c) { c.DirectList.push_back("."); }, "invalid domain, IP or CIDR: \".\""},
        {"list entry a dot and one character", [](config& c) { c.DirectList.push_back(".x"); }, ""},
        {"list entry with two leading dots", [](config& c) { c.DirectList.push_back("..a.example"); }, "invalid domain, IP or CIDR: \"..a.example\""},
        {"block list checked before direct list", [](config& c) { c.DirectList.push_back("d d"); c.BlockList.push_back("b b"); }, "invalid domain, IP or CIDR: \"b b\""},
        {"list entry a prefix with host bits", [](config& c) { c.BlockList.push_back("10.1.2.3/8"); }, ""},
        {"rule set id with a hyphen", [](config& c) { c.RuleSets[0].ID = "a-b"; }, "规则集名称或ID无效"},
        {"rule set bound for proxy without rules", [](config& c) { c.RuleSets[0].Content.clear(); ruleNo(c, 6).Lists->Rules[0].Action = "proxy"; }, "设为强制代理的列表 Ads 尚未加载"},
        {"33 subscriptions", [](config& c) { for (int i = 0; i < 32; ++i) c.Subscriptions.push_back(subscription{.ID = "s" + std::to_string(i), .Name = "S", .URL = "http://s.example/", .UpdateTime = "0000"}); }, "too many subscriptions"},
        {"subscription over ftp", [](config& c) { c.Subscriptions[0].URL = "ftp://feed.example/sub"; }, "invalid subscription \"Feed\""},
        {"subscription URL without host", [](config& c) { c.Subscriptions[0].URL = "http:///sub"; }, "invalid subscription \"Feed\""},
        {"subscription scheme in capitals", [](config& c) { c.Subscriptions[0].URL = "HTTPS://feed.example/sub"; }, ""},
        {"subscription id repeated", [](config& c) { c.Subscriptions.push_back(c.Subscriptions[0]); c.Subscriptions[1].Name = "Second"; }, "invalid subscription \"Second\""},
        {"subscription name blank", [](config& c) { c.Subscriptions[0].Name = "\u3000"; }, "invalid subscription \"\\u3000\""},
        {"subscription at hour 24", [](config& c) { c.Subscriptions[0].UpdateTime = "2400"; }, hhmm},
        {"subscription time of three digits", [](config& c) { c.Subscriptions[0].UpdateTime = "960"; }, hhmm},
        {"subscription at minute 60", [](config& c) { c.Subscriptions[0].UpdateTime = "0060"; }, hhmm},
        {"subscription at 2359", [](config& c) { c.Subscriptions[0].UpdateTime = "2359"; }, ""},

        // Nested bindings.
        {"inner tunnel used as a pre-node", [](config& c) { ruleNo(c, 1).PreNode = "l2tp2"; }, "内层 PPP " + innerNet + " 不能同时作为前置或独立出口"},
        {"inner tunnel's network used on its own", [=](config& c) { ruleNo(c, 3).Network = innerNet; }, "内层 PPP " + innerNet + " 不能同时作为前置或独立出口"},
        {"inner tunnel used without its outer", [](config& c) { c.Forwards[1].PreNode.clear(); }, "访问控制和代理转发共用内层 PPP " + innerNet + " 时，必须选择相同的外层 PPP"},
        {"inner tunnel used through another outer", [](config& c) { c.Forwards[1].PreNode = "l2tp1"; }, "访问控制和代理转发共用内层 PPP " + innerNet + " 时，必须选择相同的外层 PPP"},
        {"disabled forward still counts for nesting", [](config& c) { c.Forwards[3].Node = "l2tp2"; }, "访问控制和代理转发共用内层 PPP " + innerNet + " 时，必须选择相同的外层 PPP"},
        {"nesting checked before forwards", [](config& c) { c.Forwards[1].PreNode.clear(); c.Forwards[0].Port = 41000; }, "访问控制和代理转发共用内层 PPP " + innerNet + " 时，必须选择相同的外层 PPP"},

        // Forward users.
        {"user id with a hyphen", [](config& c) { c.Users[0].ID = "al-ice"; }, badUser},
        {"user id repeated", [](config& c) { c.Users.push_back(c.Users[0]); }, badUser},
        {"user without password", [](config& c) { c.Users[0].Password.clear(); }, badUser},
        {"user name of 256 bytes", [](config& c) { c.Users[0].Username = std::string(256, 'a'); }, "代理转发用户 \"" + std::string(256, 'a') + "\" 的用户名、密码或 ID 无效"},
        {"user password of 255 bytes", [](config& c) { c.Users[0].Password = std::string(255, 'p'); }, ""},
        {"user password with a line break", [](config& c) { c.Users[0].Password = "p\nw"; }, badUser},

        // Forwards.
        {"forward id repeated", [](config& c) { c.Forwards[1].ID = "fw1"; }, "forward 2: " + listener},
        {"forward id empty", [](config& c) { c.Forwards[0].ID.clear(); }, "forward 1: " + listener},
        {"forward name of 121 bytes", [](config& c) { c.Forwards[0].Name = std::string(121, 'f'); }, "forward 1: " + listener},
        {"forward listen not an address", [](config& c) { c.Forwards[0].Listen = "localhost"; }, "forward 1: " + listener},
        {"forward listen with a zone", [](config& c) { c.Forwards[0].Listen = "fe80::1%br-lan"; }, "forward 1: " + listener},
        {"forward port 65536", [](config& c) { c.Forwards[0].Port = 65536; }, "forward 1: " + listener},
        {"enabled forward on port 0", [](config& c) { c.Forwards[0].Port = 0; }, "forward 1: " + listener},
        {"forward port 65535", [](config& c) { c.Forwards[0].Port = 65535; }, ""},
        {"forward port 40999", [](config& c) { c.Forwards[0].Port = 40999; }, ""},
        {"forward port 41000", [](config& c) { c.Forwards[0].Port = 41000; }, "forward 1: " + listener},
        {"forward port 41255", [](config& c) { c.Forwards[0].Port = 41255; }, "forward 1: " + listener},
        {"forward port 41256", [](config& c) { c.Forwards[0].Port = 41256; }, ""},
        {"forward port 41999", [](config& c) { c.Forwards[0].Port = 41999; }, ""},
        {"forward port 42000", [](config& c) { c.Forwards[0].Port = 42000; }, "forward 1: " + listener},
        {"forward port 42511", [](config& c) { c.Forwards[0].Port = 42511; }, "forward 1: " + listener},
        {"forward port 42512", [](config& c) { c.Forwards[0].Port = 42512; }, ""},
        {"disabled forward in the reserved range", [](config& c) { c.Forwards[3].Port = 41100; }, "forward 4: " + listener},
        {"forward node missing", [](config& c) { c.Forwards[0].Node = "ghost"; }, "forward 1: " + listener},
        {"forward pre-node equal to its node", [](config& c) { c.Forwards[0].PreNode = "socks1"; }, "forward 1: " + listener},
        {"forward pre-node not allowed", [](config& c) { c.Forwards[0].Node = "l2tp1"; c.Forwards[0].PreNode = "pptp1"; }, "forward 1: " + listener},
        {"bypass forward ignores node, pre-node and DNS", [](config& c) { c.Forwards[2].Node = "ghost"; c.Forwards[2].PreNode = "ghost"; c.Forwards[2].DNS = "bogus"; }, ""},
        {"forward user missing", [](config& c) { c.Forwards[0].User = "bob"; }, "代理转发端口 8080 仍引用该认证用户，请先取消选择或更换用户"},
        {"two enabled forwards on one port", [](config& c) { c.Forwards[1].Port = 8080; }, "forward 2: enabled listener port 8080 is already in use"},
        {"two disabled forwards on one port", [](config& c) { c.Forwards[0].Disabled = true; c.Forwards[1].Disabled = true; c.Forwards[1].Port = 8080; }, ""},
        {"disabled forward on an enabled one's port", [](config& c) { c.Forwards[3].Port = 8080; }, ""},
        {"enabled forward on a disabled one's port", [](config& c) { c.Forwards[0].Disabled = true; c.Forwards[1].Port = 8080; }, ""},
        {"forward with an unknown DNS", [](config& c) { c.Forwards[0].DNS = "bogus"; }, "forward 1: unsupported DNS setting"},
    };

    for (const validationCase& tc : cases) {
        // A new base for each row keeps the changes apart; several rows clear fields or append
        // entries that would spoil the rows after them.
        config c = base();
        tc.change(c);
        auto st = validate(c);
        if (tc.want.empty()) {
            // The error is read only if the expectation fails, so a valid result never has error()
            // called on it.
            EXPECT_TRUE(st) << tc.name << ": " << st.error().text();
        } else if (st) {
            // Handled as a branch of its own because error() must not be read on success. The
            // failure is not fatal, so one run reports every wrong row.
            ADD_FAILURE() << tc.name << ": accepted, want " << tc.want;
        } else {
            EXPECT_EQ(st.error().text(), tc.want) << tc.name;
        }
    }
}

TEST(Validate, ExitOfModeNodeOrUnknownIsAnInvalidMode) {
    // "node" is only a reference to a stored node, and validate() looks that node up for the rule.
    // validateExit expects the resolved exit, so it refuses "node" just as it refuses an unknown
    // mode.
    for (std::string mode : {"node", "wireguard"}) {
        auto st = validateExit(makeRule("192.0.2.1", mode));
        ASSERT_FALSE(st) << mode;
        EXPECT_EQ(st.error().text(), "invalid mode \"" + mode + "\"");
    }
}

TEST(Validate, WrappedExitErrorKeepsItsCause) {
    config c = base();
    // This is well-formed JSON but an array, so it fails because an outbound must be an object.
    ruleNo(c, 6).Outbound = "[]";
    auto st = validate(c);
    ASSERT_FALSE(st);
    // The rule number is put in front of the message on the way out. The original message must
    // still be found in the wrapped error.
    EXPECT_TRUE(st.error().contains("invalid sing-box outbound JSON"));
}

}  // namespace
}  // namespace ovelix::config
