#include "wireless/wireless_save.h"

#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/netaddr.h"
#include "base/unicode.h"
#include "config/mark_plan.h"
#include "config/save_hooks.h"
#include "system/command.h"
#include "system/file_restore.h"
#include "system/temp_dir.h"
#include "wireless/wireless_uci.h"

namespace ovelix::wireless {

namespace {

const char* const owned = "1";

// A package under /etc/config is some KiB; the bound keeps a runaway file
// from costing the request its memory.
constexpr std::size_t maxUCIFileBytes = 8 * 1024 * 1024;

std::string configFile(const std::string& name) { return "/etc/config/" + name; }

// What the staging of one save has touched.
struct touches {
    std::set<std::string> configs;  // network, dhcp, firewall, wireless
    std::set<std::string> radios;
};

std::string configOf(const std::string& path) { return path.substr(0, path.find('.')); }

// The sections the staging reads and writes, as the stage holds them. They
// are read in one uci run before the first step and kept up to date with
// every command a step adds, so each step reads what the earlier ones left,
// as it would reading the stage itself; the commands then go to uci in one
// batch on standard input (no value, a key least of all, is ever an
// argument) and are checked by reading the sections back.
struct stagedSections {
    const ppp::uciStage& stage;
    ppp::uciSections sections;
    std::vector<ppp::uciCommand> commands;
    // What must read back after the batch: each written section's type
    // (empty: deleted) and the options set in it.
    std::map<std::string, std::string> types;
    std::map<std::string, ppp::uciOptions> values;
    touches t;

    Status read(const std::vector<std::string>& paths) {
        if (paths.empty()) return {};
        auto read = stage.batch({}, paths);
        if (!read) return fail(read.error());
        sections = std::move(*read);
        return {};
    }

    // What `uci get` would print: the section's type, or the option's value
    // (a list's items joined by blanks). A section or option that does not
    // exist reads as nothing, as a failing get under -q does: uci gives no
    // other sign of a missing entry, and every step reads nothing as "to be
    // made".
    std::string get(const std::string& path) const {
        auto found = sections.find(path);
        return found == sections.end() ? std::string() : found->second.type;
    }
    std::string get(const std::string& path, const std::string& option) const {
        auto found = sections.find(path);
        if (found == sections.end()) return {};
        auto value = found->second.options.find(option);
        if (value == found->second.options.end()) return {};
        std::string out;
        for (const std::string& item : value->second) out += (out.empty() ? "" : " ") + item;
        return out;
    }

    void remove(const std::string& path) {
        commands.push_back({"delete", path});
        sections[path] = {};
        types[path].clear();
        values.erase(path);
        t.configs.insert(configOf(path));
    }
    void create(const std::string& path, const std::string& type, const ppp::uciOptions& options) {
        commands.push_back({"set", path + "=" + type});
        sections[path] = {.type = type, .options = {}};
        types[path] = type;
        values[path].clear();
        for (const auto& [option, value] : options) set(path, option, value);
        t.configs.insert(configOf(path));
    }
    // An empty value is set as nothing after the equals sign, which uci
    // stores as no option.
    void set(const std::string& path, const std::string& option, const std::string& value) {
        commands.push_back({"set", path + "." + option + "=" + value});
        auto& options = sections[path].options;
        if (value.empty()) options.erase(option);
        else options[option] = {value};
        if (!types.contains(path)) types[path] = sections[path].type;
        values[path][option] = value;
        t.configs.insert(configOf(path));
    }

    // The batch, and the check that every command took effect.
    Status write() {
        if (commands.empty()) return {};
        std::vector<std::string> paths;
        for (const auto& [path, type] : types) paths.push_back(path);
        auto after = stage.batch(commands, paths);
        if (!after) return fail(after.error());
        for (const auto& [path, type] : types) {
            const ppp::uciSection& s = after->at(path);
            if (type.empty() && !s.type.empty()) return fail("UCI delete failed");
            if (s.type != type) return fail("UCI set failed");
            if (auto ok = ppp::checkOptions(path, values[path], &s); !ok) return ok;
        }
        return {};
    }
};

// One owned section of an independent network: created with all its options
// when missing; an existing one must be of its type and carry the ownership
// option, and only the options that differ are set.
Status ensureSection(stagedSections& staged, const ownedSection& want) {
    const std::string type = staged.get(want.path);
    if (type.empty()) {
        staged.create(want.path, want.type, want.options);
        return {};
    }
    if (type != want.type || staged.get(want.path, "ovelix_managed") != owned)
        return fail(fmt::format("网络配置 {} 已被其它服务占用", want.path));
    for (const auto& [option, value] : want.options)
        if (staged.get(want.path, option) != value) staged.set(want.path, option, value);
    return {};
}

// The access point's wifi-iface section, made when missing (owned, mode
// "ap"), then every option the row decides made equal to the row's value.
void stageAccessPoint(stagedSections& staged, const config::wirelessRule& row, const config::wirelessRule* stored) {
    const std::string path = "wireless." + row.Section;
    bool changed = false;
    if (staged.get(path).empty()) {
        staged.create(path, "wifi-iface", {{"ovelix_managed", owned}, {"mode", "ap"}});
        changed = true;
    }
    const std::pair<const char*, std::string> options[] = {
        {"device", row.Radio}, {"ssid", row.SSID}, {"network", row.Network},
        {"encryption", row.Encryption}, {"key", row.Key}, {"disabled", row.Disabled ? "1" : "0"},
    };
    for (const auto& [option, value] : options) {
        if (staged.get(path, option) == value) continue;
        staged.set(path, option, value);
        changed = true;
    }
    if (!changed) return;
    staged.t.radios.insert(row.Radio);
    // An access point moved to another radio changes both.
    if (stored && !stored->Radio.empty()) staged.t.radios.insert(stored->Radio);
}

// A removed row's access point goes, unless it is gone already; one whose
// SSID changed outside is another tool's now.
Status stageRemoval(stagedSections& staged, const config::wirelessRule& row) {
    if (row.Section.empty()) return {};
    const std::string path = "wireless." + row.Section;
    if (staged.get(path).empty()) return {};
    if (staged.get(path, "ssid") != row.SSID) return fail(fmt::format("无线 {} 配置已变化，请刷新后重试", row.SSID));
    staged.remove(path);
    staged.t.radios.insert(row.Radio);
    return {};
}

// Every section the staging of these rows reads, once each.
std::vector<std::string> sectionsRead(const wirelessRowChanges& rows) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    auto add = [&](std::string path) {
        if (seen.insert(path).second) out.push_back(std::move(path));
    };
    for (const config::wirelessRule& row : rows.removed)
        if (!row.Section.empty()) add("wireless." + row.Section);
    for (const config::wirelessRule& row : rows.changed) {
        if (row.Independent)
            for (const ownedSection& s : independentSections(row)) add(s.path);
        add("wireless." + row.Section);
    }
    return out;
}

// A new gateway on an independent network is refused while another
// wireless section is attached to that network: the one row cannot move
// the others' subnet.
Status checkGateways(const wirelessRowChanges& rows, const std::map<std::string, const config::wirelessRule*>& stored) {
    std::optional<uciConfig> wireless;
    for (const config::wirelessRule& row : rows.changed) {
        auto was = stored.find(row.ID);
        if (!row.Independent || was == stored.end() || row.Network != was->second->Network ||
            row.Address == was->second->Address)
            continue;
        if (!wireless) {
            auto read = wirelessUCI("wireless");
            if (!read) return fail(read.error());
            wireless = std::move(*read);
        }
        for (const auto& [name, section] : *wireless) {
            if (name == row.Section) continue;
            for (const std::string& network : section.values("network"))
                if (network == row.Network)
                    return fail(fmt::format("网桥 {} 同时用于其它无线，不能通过单条无线规则修改其网关", row.Bridge));
        }
    }
    return {};
}

std::map<std::string, const config::wirelessRule*> byID(const std::vector<config::wirelessRule>& rows) {
    std::map<std::string, const config::wirelessRule*> out;
    for (const config::wirelessRule& w : rows) out[w.ID] = &w;
    return out;
}

// The services that read the touched configurations, stopping at the first
// that fails.
Status reloadServices(const std::set<std::string>& configs) {
    if (configs.contains("network") || configs.contains("wireless"))
        if (auto r = system::command("", "ubus", {"call", "network", "reload"}); !r) return fail(r.error());
    if (configs.contains("dhcp")) {
        if (auto r = wirelessCommand("/etc/init.d/dnsmasq", {"reload"}); !r) return r;
        if (auto r = wirelessCommand("/etc/init.d/odhcpd", {"reload"}); !r) return r;
    }
    if (configs.contains("firewall"))
        if (auto r = wirelessCommand("/etc/init.d/firewall", {"reload"}); !r) return r;
    return {};
}

// Everything from the first commit on; a failure here is rolled back by the
// caller.
Status applyStage(const ppp::uciStage& stage, const touches& t, const wirelessRowChanges& rows,
                  config::config& current, config::config& next, const waitClock& clock) {
    for (const char* name : wirelessSaveConfigs)
        if (t.configs.contains(name))
            if (auto done = stage.run({"commit", name}); !done) return fail(done.error());
    if (auto reloaded = reloadServices(t.configs); !reloaded) return reloaded;
    if (!t.radios.empty())
        if (auto up = waitWirelessUpdate(rows.changed, rows.removed, clock); !up) return up;
    return config::saveConfig(current, next);
}

}  // namespace

Status wirelessCommand(const std::string& path, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit) {
    auto r = system::commandWithOutput("", path, args, limit);
    if (!r.error) return {};
    return fail(Error(fmt::format("{} 应用失败，请查看系统日志 ({})", path, unicode::trimSpace(r.output)),
                      ErrorKind::plain, 0, {*r.error}));
}

wirelessRowChanges wirelessChanges(const config::config& current, const config::config& next) {
    wirelessRowChanges out;
    const auto stored = byID(current.Wireless);
    for (const config::wirelessRule& w : next.Wireless) {
        auto was = stored.find(w.ID);
        if (was == stored.end() || !(*was->second == w)) out.changed.push_back(w);
    }
    const auto kept = byID(next.Wireless);
    for (const config::wirelessRule& w : current.Wireless)
        if (!kept.contains(w.ID)) out.removed.push_back(w);
    return out;
}

std::string dhcpLimit(const std::string& address) {
    auto prefix = net::parsePrefix(address);
    int hostBits = prefix ? 32 - prefix->bits : 32;
    // 2^8 - 3 already passes 200; a shorter prefix only adds to it.
    if (hostBits >= 8) return "200";
    long long pool = (1LL << hostBits) - 3;
    return std::to_string(pool < 0 ? 0 : pool);
}

std::vector<ownedSection> independentSections(const config::wirelessRule& row) {
    const std::string& n = row.Network;
    const std::string mark = fmt::format("0x{:x}/0x{:x}", config::pppAccessClass, config::pppAccessClassMask);
    return {
        {"network." + n + "_dev", "device",
         {{"ovelix_managed", owned}, {"type", "bridge"}, {"bridge_empty", "1"}, {"name", row.Bridge}}},
        {"network." + n, "interface",
         {{"ovelix_managed", owned}, {"proto", "static"}, {"ip6assign", "64"}, {"device", row.Bridge},
          {"ipaddr", row.Address}, {"ip6addr", row.IPv6Address}}},
        {"dhcp." + n, "dhcp",
         {{"ovelix_managed", owned}, {"interface", n}, {"start", "2"}, {"limit", dhcpLimit(row.Address)},
          {"leasetime", "12h"}, {"dhcpv4", "server"}, {"dhcpv6", "server"}, {"ra", "server"}, {"ra_default", "1"}}},
        {"firewall." + n, "zone",
         {{"ovelix_managed", owned}, {"name", n}, {"network", n}, {"input", "ACCEPT"}, {"output", "ACCEPT"},
          {"forward", "ACCEPT"}, {"masq", "1"}, {"masq6", "1"}, {"mtu_fix", "1"}}},
        {"firewall." + n + "_wan", "forwarding", {{"ovelix_managed", owned}, {"src", n}, {"dest", "wan"}}},
        {"firewall." + n + "_ppp", "rule",
         {{"ovelix_managed", owned}, {"name", n + " PPP"}, {"src", n}, {"dest", "*"}, {"proto", "all"},
          {"mark", mark}, {"target", "ACCEPT"}}},
    };
}

Status saveWirelessConfig(config::config& current, config::config& next, const waitClock& clock) {
    const wirelessRowChanges rows = wirelessChanges(current, next);
    if (rows.changed.empty() && rows.removed.empty()) return config::saveConfig(current, next);
    const auto stored = byID(current.Wireless);
    if (auto ok = checkGateways(rows, stored); !ok) return ok;

    auto dir = system::makeTemporaryDirectory("ov-wifi-uci-");
    if (!dir) return fail(dir.error());
    const ppp::stageRemoval stageGoes{*dir};
    const ppp::uciStage stage{*dir};

    stagedSections staged{.stage = stage, .sections = {}, .commands = {}, .types = {}, .values = {}, .t = {}};
    if (auto ok = staged.read(sectionsRead(rows)); !ok) return ok;
    for (const config::wirelessRule& row : rows.removed)
        if (auto ok = stageRemoval(staged, row); !ok) return ok;
    for (const config::wirelessRule& row : rows.changed) {
        if (row.Independent)
            for (const ownedSection& s : independentSections(row))
                if (auto ok = ensureSection(staged, s); !ok) return ok;
        auto was = stored.find(row.ID);
        stageAccessPoint(staged, row, was == stored.end() ? nullptr : was->second);
    }
    if (auto ok = staged.write(); !ok) return ok;
    const touches& t = staged.t;
    if (auto ok = prepareWirelessHotUpdate(stage, t.radios, rows.changed, rows.removed); !ok) return ok;

    std::vector<system::fileBackup> backups;
    for (const char* name : wirelessSaveConfigs) {
        if (!t.configs.contains(name)) continue;
        auto b = system::backupFile(configFile(name), maxUCIFileBytes);
        if (!b) return fail(b.error());
        backups.push_back(std::move(*b));
    }

    auto applied = applyStage(stage, t, rows, current, next, clock);
    if (applied) return {};

    // Every file goes back whole (beside it, flushed, renamed over it), so
    // a crash during the rollback leaves the old bytes or the restored ones,
    // never a truncated package; then the services read them again.
    std::vector<Error> failures = {applied.error()};
    for (const system::fileBackup& b : backups)
        if (auto put = system::restoreFile(b); !put) failures.push_back(put.error());
    if (auto reloaded = reloadServices(t.configs); !reloaded) failures.push_back(reloaded.error());
    if (failures.size() == 1) return fail(applied.error());
    return fail(*join(failures));
}

}  // namespace ovelix::wireless
