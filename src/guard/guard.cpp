#include "guard/guard.h"

#include <cerrno>
#include <cstdio>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/json_record.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "system/command.h"
#include "config/config.h"
#include "config/derived.h"
#include "config/init.h"
#include "config/mark_plan.h"
#include "system/staged_file.h"
#include "guard/passwall.h"
#include "guard/text.h"
#include "runtime/lan_sets.h"
#include "runtime/net_device.h"
#include "runtime/wireless_ingress.h"

namespace ovelix::guard {

const json::recordTable<guardSnapshot>& jsonTable(const guardSnapshot*) {
    static const auto t = json::makeTable<guardSnapshot>("guard.guardSnapshot", {{
        json::member("version", &guardSnapshot::Version, false, "int"),
        json::member("rules", &guardSnapshot::Rules),
        json::member("sha256", &guardSnapshot::SHA256),
    }});
    return t;
}

namespace {

// The ICMPv6 messages a LAN host needs before and besides any flow: router and
// neighbour discovery, multicast listener reports.
constexpr std::string_view icmpv6Control =
    "meta l4proto ipv6-icmp icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, "
    "nd-neighbor-advert, mld-listener-query, mld-listener-report, mld-listener-done, mld2-listener-report } return";

template <class... Args>
void addRule(std::string& out, std::string_view chain, fmt::format_string<Args...> f, Args&&... args) {
    out += fmt::format("add rule inet {} {} ", guardTable, chain);
    out += fmt::format(f, std::forward<Args>(args)...);
    out += '\n';
}

void print(std::FILE* to, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), to);
    std::fflush(to);
}

// Managed tunnel devices ("pptp-" or "l2tp-" and the network name): only
// names the kernel can have, each once, in bytewise order.
std::set<std::string> tunnelDevices(const config::config& c) {
    std::set<std::string> out;
    for (const auto& [network, r] : config::tunnels(c)) {
        std::string device = r.Mode + "-" + network;
        if (config::validInterfaceName(device)) out.insert(std::move(device));
    }
    return out;
}

// A failure whose text is fixed; the cause stays in the chain for callers
// that test it.
Error fixedText(std::string text, const Error& cause) { return Error(std::move(text), ErrorKind::plain, 0, {cause}); }

std::string trimmed(const Result<std::string>& out) {
    return out ? std::string(unicode::trimSpace(*out)) : std::string();
}

// Access point interfaces of the configuration's wireless sources.
Result<wirelessEntries> resolveWireless(bool apply, const config::config& c) {
    wirelessEntries entries;
    std::set<std::string> sources;
    for (const config::rule& r : c.rules())
        if (r.Source.starts_with("wifi:")) sources.insert(r.Source);
    if (sources.empty()) return entries;

    auto shown = system::command("", "uci", {"-q", "-X", "show", "wireless"});
    if (!shown) return fail(fixedText("无法读取无线入口，未解除防泄露保护", shown.error()));
    // Running interfaces, when the wireless status can be had at all.
    std::map<std::string, std::string> running;
    if (auto devices = runtime::wirelessDevices()) running = std::move(*devices);

    constexpr std::string_view head = "wireless.";
    constexpr std::string_view tail = ".mode";
    bool pinned = false;
    for (std::string_view line : splitLines(*shown)) {
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view left = line.substr(0, eq);
        std::string_view right = line.substr(eq + 1);
        if (right != "'ap'" || left.size() < head.size() + tail.size() || !left.starts_with(head) ||
            !left.ends_with(tail))
            continue;
        std::string section(left.substr(head.size(), left.size() - head.size() - tail.size()));
        std::string source = "wifi:ap" + config::wirelessNetwork(section).substr(2);
        if (!sources.contains(source)) continue;

        std::string name = trimmed(system::command("", "uci", {"-q", "get", "wireless." + section + ".ifname"}));
        const bool unnamed = name.empty();
        if (unnamed) {
            if (auto found = running.find(section); found != running.end()) name = found->second;
            if (name.empty()) {
                std::string device =
                    trimmed(system::command("", "uci", {"-q", "get", "wireless." + section + ".device"}));
                name = config::wirelessNetwork(section + ":" + device);
            }
        }
        // Checked before it reaches UCI or the script.
        if (!config::validInterfaceName(name)) return fail("无线入口名无效，未解除防泄露保护");
        if (unnamed && apply) {
            // The generated name becomes the interface's own, so that the
            // radio comes up under the name the guard matches.
            auto set = system::command("", "uci", {"set", "wireless." + section + ".ifname=" + name});
            if (!set) return fail(set.error());
            pinned = true;
        }
        entries[source] = std::move(name);
    }
    if (pinned) {
        auto committed = system::command("", "uci", {"commit", "wireless"});
        if (!committed) return fail(committed.error());
    }
    for (const std::string& source : sources)
        if (!entries.contains(source))
            return fail(errorf("无线访问规则 {} 的入口不存在，未解除防泄露保护", source));
    return entries;
}

}  // namespace

Status loadScript(const std::string& rules) {
    auto loaded = system::command(rules, "nft", {"-f", "-"});
    if (!loaded) return fail(loaded.error());
    return {};
}

std::string guardRules(const wirelessEntries& wireless, std::string_view lanSetText, const config::config& c) {
    const std::string_view T = guardTable;
    std::string out;
    out.reserve(4096 + lanSetText.size());
    // 1-3. Tables and base chains; the inet table is recreated in the same
    // batch, so there is no moment without a guard.
    out += fmt::format("add table bridge {0}\nflush table bridge {0}\n"
                       "add chain bridge {0} ingress {{ type filter hook prerouting priority -300; policy accept; }}\n",
                       T);
    out += fmt::format("add table inet {0}\ndelete table inet {0}\nadd table inet {0}\n", T);
    const std::pair<std::string_view, std::string_view> hooks[] = {
        {"classify", "prerouting"}, {"input", "input"}, {"forward", "forward"}};
    const std::string_view priorities[] = {"-160", "-5", "-5"};
    for (std::size_t i = 0; i < 3; ++i)
        out += fmt::format("add chain inet {} {} {{ type filter hook {} priority {}; policy accept; }}\n", T,
                           hooks[i].first, hooks[i].second, priorities[i]);
    // 4. Traffic the system sends to the main table passes, mark cleared.
    addRule(out, "input", "meta mark {:#x} meta mark set 0 return", config::directMark);
    addRule(out, "forward", "meta mark {:#x} meta mark set 0 return", config::directMark);
    // 5. Flows are classified on their original direction; a flow classified
    // before is classified again from scratch.
    addRule(out, "classify", "ct direction reply return");
    addRule(out, "classify", "ct label & {0} == {0} ct label set ct label ^ {0}", config::classifiedLabel);

    // 6. Nothing to protect.
    const std::vector<config::rule> rules = c.Disabled ? std::vector<config::rule>{} : config::effectiveRules(c);
    if (rules.empty()) return out;

    // 7. Frames of managed access points get their source's mark on the bridge.
    for (const auto& [source, ifname] : wireless)
        out += fmt::format("add rule bridge {} ingress iifname {} ether type {{ ip, ip6 }} meta mark set {:#x}\n", T,
                           quote(ifname), config::wirelessMark(std::string_view(source).substr(5)));

    // 8. Only LAN and wireless flows, never the LAN's own housekeeping.
    addRule(out, "classify", "iifname != {} meta mark & {:#010x} != {:#x} return", quote(c.LAN),
            config::wirelessClassMask, config::wirelessMarkClass);
    addRule(out, "classify", "{}", icmpv6Control);
    addRule(out, "classify", "udp dport {{ 67, 547 }} return");
    addRule(out, "classify", "ip daddr 224.0.0.0/24 udp dport != 53 return");
    addRule(out, "classify", "ip6 daddr ff02::/16 udp dport != 53 return");

    // 9. One chain per source: label 126 for every configured source, label
    // 127 unless its rule goes direct.
    for (std::size_t k = 0; k < rules.size(); ++k) {
        const config::rule& r = rules[k];
        const std::string chain = fmt::format("source_{}", k);
        out += fmt::format("add chain inet {} {}\n", T, chain);
        // A source without a match classifies nothing: an empty match would
        // take every LAN flow.
        if (auto s = config::selector(r.Source)) addRule(out, "classify", "{} goto {}", *s, chain);
        addRule(out, chain, "ct label set ct label | {}", config::classifiedLabel);
        const bool direct = r.Mode == "direct";
        if (!direct) addRule(out, chain, "ct state {{ invalid, untracked }} counter drop");
        if (direct)
            addRule(out, chain, "ct label & {0} == {0} ct label set ct label ^ {0}", config::protectedLabel);
        else
            addRule(out, chain, "ct label set ct label | {}", config::protectedLabel);
        addRule(out, chain, "return");
    }
    // 10. Not a configured source: no protection left over from before.
    addRule(out, "classify", "ct label & {0} == {0} ct label set ct label ^ {0}", config::protectedLabel);

    // 11-13. What the router itself accepts of a protected flow.
    addRule(out, "input", "{}", icmpv6Control);
    addRule(out, "input", "udp dport {{ 67, 547 }} return");
    addRule(out, "input", "ct direction reply return");
    addRule(out, "input", "ct label & {0} != {0} return", config::protectedLabel);
    addRule(out, "forward", "ct direction reply return");
    addRule(out, "forward", "ct label & {0} != {0} return", config::protectedLabel);
    addRule(out, "input", "ct mark & {:#x} == {:#x} meta mark & {:#x} == {:#x} return", config::flowClassMask,
            config::accessFlowClass, config::markClassMask, config::markClass);
    addRule(out, "input", "ct mark & {:#x} == {:#x} meta l4proto {{ tcp, udp }} th dport {}-{} return",
            config::flowClassMask, config::accessFlowClass, config::dnsPort(0), config::dnsPort6(config::slotCount - 1));
    addRule(out, "input", "ct mark & {:#x} == {:#x} tcp dport {}-{} return", config::flowClassMask,
            config::forwardFlowClass, config::forwardBackendPort(0), config::forwardBackendPort(config::slotCount - 1));
    addRule(out, "input", "meta l4proto {{ tcp, udp }} th dport 53 counter drop");
    addRule(out, "input", "ct status dnat counter drop");
    addRule(out, "input", "fib daddr type local return");
    addRule(out, "input", "counter drop");

    // 14. PPP-marked traffic may leave through the managed tunnels only.
    for (const std::string& device : tunnelDevices(c))
        addRule(out, "forward", "meta mark & {:#x} == {:#x} oifname {} return", config::pppAccessClassMask,
                config::pppAccessClass, quote(device));
    // 15. No DNS of a protected flow leaves the router.
    addRule(out, "forward", "meta l4proto {{ tcp, udp }} th dport 53 counter drop");
    // 16-17. The LAN prefixes, filled from the runtime's LAN set script.
    for (std::string_view v : {"4", "6"})
        out += fmt::format("add set inet {} lan{} {{ type ipv{}_addr; flags interval; auto-merge; }}\n", T, v, v);
    std::string sets(lanSetText);
    replaceAll(sets, "inet ovelix ", "inet ovelix_guard ");
    out += sets;
    // 18.
    addRule(out, "forward", "ip daddr @lan4 return");
    addRule(out, "forward", "ip6 daddr @lan6 return");
    addRule(out, "forward", "counter drop");
    return out;
}

Result<std::string> guardConfig(bool apply, const config::config& c) {
    wirelessEntries wireless;
    if (!c.Disabled) {
        auto resolved = resolveWireless(apply, c);
        if (!resolved) return fail(resolved.error());
        wireless = std::move(*resolved);
    }
    // The LAN sets only count where the script holds them, and only while
    // the LAN device exists.
    std::string sets;
    if (!c.Disabled && !c.rules().empty()) {
        auto rendered = runtime::lanSets(c);
        if (rendered) sets = std::move(*rendered);
        else if (config::validInterfaceName(c.LAN) && runtime::deviceExists(c.LAN)) return fail(rendered.error());
    }
    std::string script = guardRules(wireless, sets, c);
    if (!apply) return script;

    if (auto protectedPasswall = protectPasswall(true); !protectedPasswall)
        return fail(wrap(protectedPasswall.error(), "PassWall 优先保护安装失败"));
    if (auto loaded = loadScript(script); !loaded) return fail(wrap(loaded.error(), "防泄露规则安装失败"));
    if (auto saved = saveGuardSnapshot(guardSnapshotPath, script); !saved)
        return fail(wrap(saved.error(), "防泄露快照保存失败"));
    return script;
}

// ---------------------------------------------------------------- snapshots

Result<guardSnapshot> readGuardSnapshot(const std::string& path) {
    // The snapshot holds the guard rules of one configuration, which are
    // smaller than the configuration file itself.
    auto data = config::readWholeFile(path, config::maxConfigFileBytes);
    if (!data) return fail(data.error());
    guardSnapshot s;
    if (auto decoded = json::unmarshal(*data, s); !decoded) return fail(decoded.error());
    if (s.Version != 1 || s.Rules.empty() || s.SHA256 != sha256Hex(s.Rules))
        return fail(errorf("invalid protection snapshot: {}", path));
    return s;
}

Status writeGuardSnapshot(const std::string& path, std::int64_t version, const std::string& rules,
                          const std::string& sha256) {
    return system::replaceFile(path, json::marshal(guardSnapshot{version, rules, sha256}), true);
}

std::string guardClassification(std::string_view script) {
    constexpr std::string_view heads[] = {"add rule bridge ovelix_guard ingress ",
                                          "add rule inet ovelix_guard classify ", "add rule inet ovelix_guard source_"};
    std::string out;
    for (std::string_view line : splitLines(script)) {
        for (std::string_view h : heads)
            if (line.starts_with(h)) {
                out += line;
                out += '\n';
                break;
            }
    }
    return out;
}

Status saveGuardSnapshot(const std::string& path, const std::string& script) {
    const std::string previousPath = path + ".previous";
    const std::string sum = sha256Hex(script);
    auto current = readGuardSnapshot(path);
    auto previous = readGuardSnapshot(previousPath);
    const std::string classification = guardClassification(script);

    // .previous keeps the last script that classified flows differently, so
    // a bad classification can be undone from it.
    if ((current && guardClassification(current->Rules) != classification) ||
        (previous && guardClassification(previous->Rules) != classification)) {
        if (auto w = writeGuardSnapshot(previousPath, 1, script, sum); !w) return w;
    } else if (!current) {
        if (!previous)
            if (auto w = writeGuardSnapshot(previousPath, 1, script, sum); !w) return w;
    } else if (current->Rules != script || !previous) {
        if (auto w = writeGuardSnapshot(previousPath, current->Version, current->Rules, current->SHA256); !w) return w;
    }
    if (current && current->Rules == script) return {};
    return writeGuardSnapshot(path, 1, script, sum);
}

bool restoreGuardSnapshot(const std::string& path, const std::function<Status(const std::string&)>& apply) {
    for (const std::string& candidate : {path, path + ".previous"}) {
        auto snapshot = readGuardSnapshot(candidate);
        Status applied = snapshot ? apply(snapshot->Rules) : Status(fail(snapshot.error()));
        if (applied) {
            print(stderr, "Recovered protection from " + candidate + "\n");
            return true;
        }
        print(stderr, "Protection snapshot unavailable: " + applied.error().text() + "\n");
    }
    return false;
}

void recoverGuard() {
    if (!restoreGuardSnapshot(guardSnapshotPath, loadScript))
        print(stderr,
              "No usable protection snapshot; retaining existing kernel rules. If none exist, traffic remains "
              "unprotected.\n");
}

}  // namespace ovelix::guard
