#include "store/reset.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "config/config.h"
#include "guard/write_config.h"
#include "ppp/uci_stage.h"
#include "runtime/runtime_table.h"
#include "store/save_config.h"
#include "system/command.h"
#include "system/file_restore.h"
#include "system/temp_dir.h"
#include "upgrade/service_control.h"
#include "wireless/wireless_save.h"

namespace ovelix::store {

namespace {

using namespace std::chrono_literals;

// How long the reset waits for the controller to let its runtime lock go.
constexpr std::chrono::milliseconds resetStopLimit = 40s;

// A package under /etc/config is some KiB; the bound keeps a runaway file
// from costing the request its memory.
constexpr std::size_t maxUCIFileBytes = 8 * 1024 * 1024;

bool ownedSection(const wireless::wirelessSection& s) { return s.text("ovelix_managed") == "1"; }

// A name that is a word for uci and for every shell or path it may reach.
bool safeSectionName(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// The names the owned sections make, which no other section may go on using.
struct ownedNames {
    std::set<std::string> interfaces;
    std::set<std::string> devices;
    std::set<std::string> zones;
};

void addNonEmpty(std::set<std::string>& to, std::string name) {
    if (!name.empty()) to.insert(std::move(name));
}

std::string configFile(const std::string& name) { return "/etc/config/" + name; }

// The services that read the backed-up packages, stopping at the first that
// fails: the network daemon (network and radios) first, then the firewall,
// then the DHCP servers.
Status reloadServices(const std::set<std::string>& backedUp) {
    if (backedUp.contains("network") || backedUp.contains("wireless"))
        if (auto r = system::command("", "ubus", {"call", "network", "reload"}); !r) return fail(r.error());
    const std::pair<const char*, const char*> services[] = {
        {"firewall", "firewall"}, {"dnsmasq", "dhcp"}, {"odhcpd", "dhcp"}};
    for (const auto& [service, package] : services)
        if (backedUp.contains(package))
            if (auto r = wireless::wirelessCommand(std::string("/etc/init.d/") + service, {"reload"}); !r) return r;
    return {};
}

// Everything from the configuration write on; a failure here is rolled back
// by the caller.
Status applyReset(const ppp::uciStage& stage, const std::set<std::string>& backedUp,
                  const std::vector<config::wirelessRule>& removed, const wireless::waitClock& clock) {
    if (auto written = guard::writeConfig(emptyConfiguration()); !written) return written;
    for (const char* name : resetConfigs)
        if (backedUp.contains(name))
            if (auto done = stage.run({"commit", name}); !done) return fail(done.error());
    if (auto reloaded = reloadServices(backedUp); !reloaded) return reloaded;
    if (!removed.empty())
        if (auto down = wireless::waitWirelessUpdate({}, removed, clock); !down) return down;
    return {};
}

}  // namespace

Result<std::vector<std::string>> resetOwnedSections(const uciDump& dump) {
    std::vector<std::string> removal;
    ownedNames owned;
    for (const auto& [package, sections] : dump)
        for (const auto& [name, s] : sections) {
            if (!ownedSection(s)) continue;
            if (!safeSectionName(name) || (package == "wireless" && s.type() != "wifi-iface"))
                return fail(fmt::format("无法安全重置配置 {}.{}", package, name));
            removal.push_back(package + "." + name);
            if (package == "network" && s.type() == "interface") owned.interfaces.insert(name);
            if (package == "network" && s.type() == "device") addNonEmpty(owned.devices, s.text("name"));
            if (package == "wireless") addNonEmpty(owned.devices, s.text("ifname"));
            if (package == "firewall" && s.type() == "zone") addNonEmpty(owned.zones, s.text("name"));
        }

    const std::pair<const char*, const std::set<std::string>*> references[] = {
        {"network", &owned.interfaces}, {"interface", &owned.interfaces}, {"device", &owned.devices},
        {"ifname", &owned.devices},     {"ports", &owned.devices},        {"src", &owned.zones},
        {"dest", &owned.zones},
    };
    for (const auto& [package, sections] : dump)
        for (const auto& [name, s] : sections) {
            if (ownedSection(s)) continue;
            for (const auto& [option, names] : references)
                for (const std::string& value : s.values(option))
                    if (names->contains(value))
                        return fail(fmt::format("系统配置 {}.{} 仍引用插件创建的网络，请先解除引用再重置", package, name));
        }

    std::sort(removal.begin(), removal.end());
    return removal;
}

config::config emptyConfiguration() {
    config::config c;
    c.LAN = "br-lan";
    c.LANZone = "lan";
    c.Rules.emplace();
    c.Disabled = true;
    return c;
}

Status resetConfig(const config::config& current, const wireless::waitClock& clock) {
    uciDump dump;
    for (const char* name : resetConfigs) {
        auto read = wireless::wirelessUCI(name);
        if (!read) return fail(read.error());
        dump[name] = std::move(*read);
    }
    auto removal = resetOwnedSections(dump);
    if (!removal) return fail(removal.error());

    auto dir = system::makeTemporaryDirectory("ov-reset-");
    if (!dir) return fail(dir.error());
    const ppp::stageRemoval stageGoes{*dir};
    const ppp::uciStage stage{*dir};

    // The deletes go to uci in one batch and are checked by reading every
    // section back: nothing reaches /etc/config before the commits.
    std::vector<config::wirelessRule> removed;
    std::set<std::string> radios;
    std::set<std::string> touched;
    std::vector<ppp::uciCommand> deletes;
    for (const std::string& path : *removal) {
        const std::string package = path.substr(0, path.find('.'));
        const std::string section = path.substr(package.size() + 1);
        if (package == "wireless") {
            const wireless::wirelessSection& s = wireless::sectionOf(dump["wireless"], section);
            config::wirelessRule ap;
            ap.Section = section;
            ap.SSID = s.text("ssid");
            ap.Radio = s.text("device");
            // An access point that names no radio runs nowhere.
            if (!ap.Radio.empty()) radios.insert(ap.Radio);
            removed.push_back(std::move(ap));
        }
        touched.insert(package);
        deletes.push_back({"delete", path});
    }
    if (!deletes.empty()) {
        auto after = stage.batch(deletes, *removal);
        if (!after) return fail(after.error());
        for (const std::string& path : *removal)
            if (!after->at(path).type.empty()) return fail("UCI delete failed");
    }
    if (auto ok = wireless::prepareWirelessHotUpdate(stage, radios, {}, removed); !ok) return ok;

    std::vector<system::fileBackup> backups;
    for (const char* name : resetConfigs) {
        if (!touched.contains(name)) continue;
        auto b = system::backupFile(configFile(name), maxUCIFileBytes);
        if (!b) return fail(b.error());
        backups.push_back(std::move(*b));
    }
    // Configuration files the caller could not read stay as they are when
    // the reset is undone: the user may still repair them.
    const std::vector<system::fileBackup> unreadable = unreadableFiles(current);

    // Only a table known to be absent means no controller ran: when nft
    // cannot tell, stopping it would leave a controller that ran stopped
    // after a failed reset.
    auto table = runtime::runtimeTableState();
    if (!table) return fail(table.error());
    const bool ran = *table == runtime::tableState::present;
    if (auto stopped = upgrade::stopServiceWithin(resetStopLimit); !stopped) return stopped;

    auto applied = applyReset(stage, touched, removed, clock);
    if (applied) return {};

    // Every file goes back whole (beside it, flushed, renamed over it), so
    // an interrupted rollback leaves the old bytes or the restored ones,
    // never a truncated package; then the services read them again.
    std::vector<Error> failures = {applied.error()};
    for (const system::fileBackup& b : backups)
        if (auto put = system::restoreFile(b); !put) failures.push_back(put.error());
    if (auto back = guard::writeConfig(current); !back) failures.push_back(back.error());
    for (const system::fileBackup& b : unreadable)
        if (auto put = system::restoreFile(b); !put) failures.push_back(put.error());
    if (auto reloaded = reloadServices(touched); !reloaded) failures.push_back(reloaded.error());
    if (ran)
        if (auto started = upgrade::startService(); !started) failures.push_back(started.error());
    return fail(*join(failures));
}

}  // namespace ovelix::store
