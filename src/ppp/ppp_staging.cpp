#include "ppp/ppp_staging.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/quote.h"
#include "system/command.h"
#include "config/derived.h"
#include "ppp/same_tunnel.h"
#include "ppp/uci_stage.h"
#include "system/staged_file.h"
#include "system/temp_dir.h"

namespace ovelix::ppp {

namespace {

// Stage directories, named for the process that made them.
constexpr std::string_view stagePrefix = "ov-uci-";

const std::string owned = "1";

std::string get(const uciStage& stage, const std::string& path) {
    auto out = stage.run({"get", path});
    return out ? *out : std::string();
}

std::string lanZone(const config::config& c) { return c.LANZone.empty() ? "lan" : c.LANZone; }

std::string selectorText(const std::string& source) {
    auto s = config::selector(source);
    return s ? *s : std::string();
}

uciOptions greRuleOptions(const std::string& name, const config::rule& exit) {
    return {{"ovelix_managed", owned}, {"src", "*"},           {"proto", "gre"},
            {"family", "ipv4"},        {"target", "ACCEPT"},   {"name", "Ovelix PPTP " + name},
            {"src_ip", exit.Peer}};
}

uciOptions egressOptions() {
    return {{"ovelix_managed", owned}, {"name", "ov_egress"}, {"input", "REJECT"}, {"output", "ACCEPT"},
            {"forward", "REJECT"},     {"masq", "1"},         {"mtu_fix", "1"}};
}

Status stageExits(const uciStage& stage, bool trustUnchanged, const config::config& previous,
                  const config::config& next) {
    const auto P = config::tunnels(previous);
    const auto N = config::tunnels(next);

    // A node keeps its section (and what other tools added to it) when its
    // network name changes: the section is renamed.
    std::map<std::string, std::string> nodeNames;
    for (const auto& [name, exit] : P)
        if (!exit.Node.empty()) nodeNames[exit.Node] = name;

    for (const auto& [name, exit] : N) {
        if (!get(stage, "network." + name).empty()) {
            auto was = P.find(name);
            if (was == P.end() || was->second.Node != exit.Node ||
                selectorText(was->second.Source) != selectorText(exit.Source))
                return fail(errorf("OpenWrt interface name {} is already in use", quote(name)));
        }
        if (exit.Node.empty()) continue;
        auto old = nodeNames.find(exit.Node);
        if (old == nodeNames.end() || old->second == name) continue;
        if (get(stage, "network." + old->second + ".ovelix_managed") != owned) continue;
        if (auto done = stage.run({"rename", "network." + old->second + "=" + name}); !done) return fail(done.error());
    }

    for (const auto& [name, exit] : P) {
        auto now = N.find(name);
        if (now == N.end()) {
            if (auto done = stage.section("network." + name, "", {}); !done) return fail(done.error());
        }
        if (exit.Mode == "pptp" && (now == N.end() || now->second.Mode != "pptp")) {
            if (auto done = stage.section("firewall.ov_pptp_" + name, "", {}); !done) return fail(done.error());
        }
    }

    std::vector<std::string> names;
    for (const auto& [name, exit] : N) {
        names.push_back(name);
        if (exit.Mode == "pptp") {
            if (exit.Peer.empty()) return fail(errorf("连接 {} 缺少已解析的 PPTP 对端，请重新保存", name));
            std::string path = "firewall.ov_pptp_" + name;
            uciOptions wanted = greRuleOptions(name, exit);
            bool current = get(stage, path) == "rule" &&
                           std::all_of(wanted.begin(), wanted.end(), [&](const auto& option) {
                               return get(stage, path + "." + option.first) == option.second;
                           });
            if (!current) {
                if (auto done = stage.section(path, "rule", wanted); !done) return fail(done.error());
            }
        }
        auto was = P.find(name);
        if (was != P.end() && sameTunnel(was->second, exit)) {
            if (trustUnchanged) continue;
            std::string protocol = exit.Mode == "l2tp" ? "ov_l2tp" : "pptp";
            if (get(stage, "network." + name + ".ovelix_managed") == owned &&
                get(stage, "network." + name + ".proto") == protocol)
                continue;
        }
        if (auto done = stage.updatePPP("network." + name, exit); !done) return fail(done.error());
    }

    if (N.empty()) {
        if (auto done = stage.section("firewall.ov_forward", "", {}); !done) return fail(done.error());
        return stage.section("firewall.ov_egress", "", {});
    }

    std::string zone = lanZone(next);
    auto shown = stage.run({"show", "firewall"});
    if (!shown || ("\n" + *shown + "\n").find(".name='" + zone + "'\n") == std::string::npos)
        return fail(errorf("OpenWrt firewall zone {} was not found", quote(zone)));

    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : " ") + n;
    if (get(stage, "firewall.ov_egress.network") == joined && get(stage, "firewall.ov_forward.src") == zone &&
        get(stage, "firewall.ov_egress.ovelix_managed") == owned &&
        get(stage, "firewall.ov_forward.ovelix_managed") == owned)
        return {};

    if (auto done = stage.section("firewall.ov_egress", "zone", egressOptions()); !done) return fail(done.error());
    for (const auto& n : names) {
        if (auto done = stage.run({"add_list", "firewall.ov_egress.network=" + n}); !done) return fail(done.error());
    }
    return stage.section("firewall.ov_forward", "forwarding",
                         {{"ovelix_managed", owned}, {"dest", "ov_egress"}, {"src", zone}});
}

// Whether the stage holds pending changes of a configuration: a missing or
// empty delta file holds none; any other failure to look is an error.
Result<bool> pending(const std::string& dir, const std::string& name) {
    std::string path = dir + "/" + name;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        return fail(pathError("stat", path, errno));
    }
    return st.st_size > 0;
}

Status commitStage(const uciStage& stage) {
    struct step {
        std::string program;
        std::vector<std::string> args;
    };
    const std::pair<std::string, std::vector<step>> configurations[] = {
        {"network", {{"ubus", {"call", "network", "reload"}}}},
        {"firewall", {{"fw4", {"check"}}, {"/etc/init.d/firewall", {"reload"}}}},
    };
    for (const auto& [name, reloads] : configurations) {
        auto changed = pending(stage.dir, name);
        if (!changed) return fail(changed.error());
        if (!*changed) continue;
        if (auto done = stage.run({"commit", name}); !done) return fail(done.error());
        for (const auto& s : reloads) {
            if (auto done = system::command("", s.program, s.args); !done) return fail(done.error());
        }
    }
    return {};
}

// A UCI option value as netifd's uci reader gives it: a string, else empty.
std::string optionText(const std::map<std::string, json::rawMessage>& section, const std::string& option) {
    auto found = section.find(option);
    if (found == section.end()) return "";
    std::string value;
    if (!json::unmarshal(found->second.bytes, value)) return "";
    return value;
}

struct managedInterfaces {
    std::map<std::string, std::map<std::string, json::rawMessage>> values;
};

const json::recordTable<managedInterfaces>& jsonTable(const managedInterfaces*) {
    static const auto t = json::makeTable<managedInterfaces>("ppp.managedInterfaces", {{
        json::member("values", &managedInterfaces::values),
    }});
    return t;
}

void syncExit(const managedInterfaces& uci, config::rule& exit) {
    if (exit.Mode != "l2tp") return;
    auto found = uci.values.find(config::networkName(exit));
    if (found == uci.values.end()) return;
    const auto& section = found->second;
    std::string proto = optionText(section, "proto");
    if ((proto != "l2tp" && proto != "ov_l2tp") || optionText(section, "ovelix_managed") != owned) return;
    // UCI holds the escaped forms written here; only a value another tool
    // edited differs from them, and is taken over as it stands.
    std::string username = optionText(section, "username");
    if (username != escapeL2TPOption(exit.Username)) exit.Username = username;
    std::string password = optionText(section, "password");
    if (password != escapeL2TPOption(exit.Password)) exit.Password = password;
    exit.PSK = optionText(section, "psk");
}

}  // namespace

Result<pppStaging> stagePPP(bool trustUnchanged, const config::config& previous, const config::config& next) {
    if (config::tunnels(previous).empty() && config::tunnels(next).empty())
        return pppStaging{.commit = {}, .cleanup = [] {}};
    // A stager killed mid-way (a controller stopped during its start) left
    // its stage; it goes before this one is made.
    (void)system::removeAbandonedWriterDirectories(stagePrefix);
    auto dir = system::makeWriterDirectory(stagePrefix);
    if (!dir) return fail(dir.error());
    uciStage stage{*dir};
    if (auto done = stageExits(stage, trustUnchanged, previous, next); !done) {
        removeStage(stage.dir);
        return fail(done.error());
    }
    return pppStaging{.commit = [stage] { return commitStage(stage); },
                      .cleanup = [dir = stage.dir] { removeStage(dir); }};
}

Status syncPPPAuth(config::config& c) {
    if (config::tunnels(c).empty()) return {};
    auto out = system::command(
        "", "ubus", {"call", "uci", "get", R"({"config":"network","type":"interface","match":{"ovelix_managed":"1"}})"});
    if (!out) return fail("could not read saved PPP interface settings");
    managedInterfaces uci;
    if (!json::unmarshal(*out, uci)) return fail("invalid PPP interface settings from UCI");
    if (c.Rules)
        for (auto& r : *c.Rules) syncExit(uci, r);
    for (auto& n : c.Nodes) {
        config::rule exit = config::nodeRule(n);
        syncExit(uci, exit);
        n.Username = exit.Username;
        n.Password = exit.Password;
        n.PSK = exit.PSK;
    }
    return {};
}

namespace {

std::mutex protocolsLock;
std::optional<protocolTable> keptProtocols;  // the last successful read

// Asks netifd; a successful answer is kept. The caller holds protocolsLock.
std::optional<protocolTable> readProtocols() {
    auto out = system::command("", "ubus", {"call", "network", "get_proto_handlers"});
    if (!out) return std::nullopt;
    protocolTable table;
    if (!json::unmarshal(*out, table)) return std::nullopt;
    keptProtocols = std::move(table);
    return keptProtocols;
}

}  // namespace

protocolTable netifdProtocols() {
    std::lock_guard hold(protocolsLock);
    if (keptProtocols) return *keptProtocols;
    return readProtocols().value_or(protocolTable{});
}

bool netifdHasProtocol(const std::string& name) {
    std::lock_guard hold(protocolsLock);
    if (keptProtocols && keptProtocols->contains(name)) return true;
    auto table = readProtocols();
    return table && table->contains(name);
}

}  // namespace ovelix::ppp
