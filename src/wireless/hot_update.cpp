/*
 * Decides from the committed UCI options and the live radio state whether a wireless change can go
 * in BSS by BSS, and later polls until it has. prepareWirelessHotUpdate runs the capability,
 * status and driver checks, has wirelessInterfaceNames check the options and build the name plan,
 * and writes to the stage only when all of that has passed. waitWirelessUpdate repeats
 * updateInPlace, which looks at the running devices and at hostapd afresh on each pass. The two
 * halves keep no state between them, so the caller hands the changed and removed rows to both.
 */
#include "wireless/hot_update.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "config/config.h"
#include "config/derived.h"
#include "config/init.h"
#include "runtime/wireless_ingress.h"
#include "system/command.h"

namespace ovelix::wireless {

// The pointer parameter only selects the overload by type and is not read, so a null one does. The
// table is built on the first call and shared by later ones.
const json::recordTable<radioInterface>& jsonTable(const radioInterface*) {
    static const auto t = json::makeTable<radioInterface>("wireless.radioInterface", {{
        json::member("section", &radioInterface::Section),
        json::member("ifname", &radioInterface::Ifname),
        json::member("config", &radioInterface::Config),
    }});
    return t;
}

const json::recordTable<wirelessRadioStatus>& jsonTable(const wirelessRadioStatus*) {
    static const auto t = json::makeTable<wirelessRadioStatus>("wireless.wirelessRadioStatus", {{
        json::member("up", &wirelessRadioStatus::Up),
        json::member("pending", &wirelessRadioStatus::Pending),
        json::member("disabled", &wirelessRadioStatus::Disabled),
        json::member("config", &wirelessRadioStatus::Config),
        json::member("interfaces", &wirelessRadioStatus::Interfaces),
    }});
    return t;
}

namespace {

// What the wait reads of `hostapd.<ifname> get_status`.
struct hostapdStatus {
    std::string status;
    std::string ssid;
};

const json::recordTable<hostapdStatus>& jsonTable(const hostapdStatus*) {
    static const auto t = json::makeTable<hostapdStatus>("wireless.hostapdStatus", {{
        json::member("status", &hostapdStatus::status),
        json::member("ssid", &hostapdStatus::ssid),
    }});
    return t;
}

// hostapd.uc is a script of some tens of KiB; the bound only keeps a broken
// file from costing the request its memory.
constexpr std::size_t maxHostapdScriptBytes = 4 * 1024 * 1024;

constexpr const char* noCapabilityText = "当前固件缺少 hostapd BSS 热更新能力，未应用修改；不会退回整射频重启";

// The router's hostapd reconfigures single BSSs: its ubus object has
// config_set and its script has iface_reload_config.
bool reloadsSingleBSS() {
    // Both halves are needed: the ubus method takes the request and the script function carries it
    // out for one BSS. A failing command or an unreadable script counts as not capable.
    auto listing = system::command("", "ubus", {"-v", "list", "hostapd"});
    if (!listing || listing->find("config_set") == std::string::npos) return false;
    auto script = config::readWholeFile(hostapdScriptPath, maxHostapdScriptBytes);
    return script && script->find("iface_reload_config") != std::string::npos;
}

// The radio's driver (the phy of its first running interface) is not a
// full-MAC one, whose firmware restarts every BSS of the radio at a change.
Status checkDriver(const std::string& radio, const std::string& ifname) {
    std::error_code ec;
    std::filesystem::path phy;
    // The name comes from the network daemon's status and becomes a path.
    if (config::validInterfaceName(ifname))
        phy = std::filesystem::canonical(std::filesystem::path("/sys/class/net") / ifname / "phy80211", ec);
    // A refused interface name leaves phy empty with ec clear, while a missing link sets ec, so
    // both are tested. For a link that resolves to a path ending in ieee80211/phy0, the file name
    // phy0 is what the script gets.
    if (phy.empty() || ec || phy.filename().empty())
        return fail(fmt::format("射频 {} 的驱动状态不可用，未应用修改", radio));
    // The script exits 1 for a full-MAC phy, which makes the command fail. A script that cannot
    // run ends here too, so an unknown driver is refused as well.
    if (!system::command("", "ucode", {"-e", fullMACScript, phy.filename().string()}))
        return fail(fmt::format("射频 {} 的驱动不能保证独立 BSS 更新，未应用修改", radio));
    return {};
}

// The checks of one touched radio; adds its running names to the plan.
Status checkRadio(const std::string& name, const wirelessRadioStatus& radio, const uciConfig& wireless,
                  interfaceNamePlan& plan) {
    const wirelessSection& device = sectionOf(wireless, name);
    // A radio that is down passes only when it has no interfaces: Up false with an empty list is
    // accepted, Up false with one interface is refused.
    if (device.text("type") != "mac80211" || radio.Disabled || radio.Pending || (!radio.Up && !radio.Interfaces.empty()))
        return fail(fmt::format("射频 {} 不支持当前状态下的 BSS 热更新，未应用无线修改", name));
    if (std::string mbssid = device.text("mbssid"); !mbssid.empty() && mbssid != "0")
        return fail(fmt::format("射频 {} 启用了 MBSSID，无法保证其它无线不断线，未应用修改", name));
    // These options belong to the whole radio. If UCI says channel 36 and the radio runs on 40,
    // the reload would bring in that change too and disturb every access point on it.
    for (const char* option : {"channel", "htmode", "country"})
        if (device.text(option) != radio.Config.text(option))
            return fail(fmt::format("射频 {} 有尚未应用的 {} 变更，请先单独处理射频配置", name, option));
    for (const radioInterface& i : radio.Interfaces) {
        const wirelessSection& s = sectionOf(wireless, i.Section);
        if (s.text("mode") != "ap" || !s.text("mld").empty() || !s.text("mld_id").empty())
            return fail(fmt::format("射频 {} 含非普通 AP 接口，不能安全地单独更新无线信号", name));
        // The comparison is with the committed section, not with the requested row, so a
        // difference means an earlier change that was never applied. The reload would carry it
        // along with this one.
        for (const char* option : {"ssid", "encryption", "key"})
            if (s.text(option) != i.Config.text(option))
                return fail(fmt::format("无线 {} 有尚未应用的配置，请刷新并先处理已有变更", i.Section));
        if (s.values("network") != i.Config.values("network") || !config::validInterfaceName(i.Ifname))
            return fail(fmt::format("无线 {} 的网络或接口状态已变化，请刷新后重试", i.Section));
        // Access points that nobody asked to change enter the plan too, so that the reload finds
        // them under the name they already run with.
        plan[i.Section] = i.Ifname;
    }
    return {};
}

// One look at the running state: true when the update is in place.
bool updateInPlace(const std::vector<config::wirelessRule>& changed, const std::vector<config::wirelessRule>& removed) {
    auto devices = runtime::wirelessDevices();
    if (!devices) return false;
    // A section still listed means that the daemon has not taken the access point down yet.
    for (const config::wirelessRule& r : removed)
        if (devices->contains(r.Section)) return false;
    for (const config::wirelessRule& r : changed) {
        auto running = devices->find(r.Section);
        if (r.Disabled) {
            if (running != devices->end()) return false;
            continue;
        }
        if (running == devices->end()) return false;
        // hostapd has one ubus object per interface, so a section running as phy0-ap1 is asked
        // through hostapd.phy0-ap1. A failed call means not yet, and the next pass asks again.
        auto reply = system::command("", "ubus", {"call", "hostapd." + running->second, "get_status"});
        if (!reply || !holdsObject(*reply)) return false;
        hostapdStatus st;
        if (!json::unmarshal(*reply, st) || st.status != "ENABLED" || st.ssid != r.SSID) return false;
    }
    return true;
}

}  // namespace

Result<wirelessStatusMap> decodeWirelessStatus(std::string_view reply) {
    wirelessStatusMap status;
    if (auto st = json::unmarshal(reply, status); !st) return fail(st.error());
    return status;
}

Result<wirelessStatusMap> wirelessStatus() {
    auto reply = system::command("", "ubus", {"call", "network.wireless", "status"});
    if (!reply) return fail(reply.error());
    return decodeWirelessStatus(*reply);
}

Result<interfaceNamePlan> wirelessInterfaceNames(const uciConfig& wireless, const wirelessStatusMap& status,
                                                 const std::set<std::string>& touched,
                                                 const std::vector<config::wirelessRule>& changed,
                                                 const std::vector<config::wirelessRule>& removed) {
    // Checked up front because the loop below walks the status map and would pass over a touched
    // radio that is missing from it.
    for (const std::string& radio : touched)
        if (!status.contains(radio)) return fail(fmt::format("射频 {} 运行状态不可用，未应用无线修改", radio));
    std::set<std::string> used;
    interfaceNamePlan plan;
    for (const auto& [name, radio] : status) {
        // Names are collected before the touched test, since interface names are shared by the
        // whole system and a new one must not collide with an access point on an untouched radio.
        for (const radioInterface& i : radio.Interfaces) used.insert(i.Ifname);
        if (!touched.contains(name)) continue;
        if (auto st = checkRadio(name, radio, wireless, plan); !st) return fail(st.error());
    }
    // Only the plan forgets a removed row. Its name stays in used, so a new access point cannot
    // take it within the same change.
    for (const config::wirelessRule& r : removed) plan.erase(r.Section);
    for (const config::wirelessRule& r : changed) {
        if (!touched.contains(r.Radio)) continue;
        const wirelessSection& s = sectionOf(wireless, r.Section);
        // The section's device is the committed one, so a row being moved to another radio gives
        // false here even while it still runs on the old one.
        bool onRadio = s.text("device") == r.Radio;
        // A running access point that stays on its radio keeps its name.
        if (onRadio && plan.contains(r.Section)) continue;
        std::string name = s.text("ifname");
        // A section moved from radio0 to radio1 gets a name generated from the section and radio1,
        // which replaces the name checkRadio planned for it. Its old ifname option is ignored.
        if (name.empty() || !onRadio) name = config::wirelessNetwork(r.Section + ":" + r.Radio);
        if (!config::validInterfaceName(name) || used.contains(name))
            return fail(fmt::format("无线接口名 {} 已被占用", name));
        // Recorded at once so that two new rows of the same change cannot end up with one name.
        used.insert(name);
        plan[r.Section] = std::move(name);
    }
    return plan;
}

Status prepareWirelessHotUpdate(const ppp::uciStage& stage, const std::set<std::string>& touched,
                                const std::vector<config::wirelessRule>& changed,
                                const std::vector<config::wirelessRule>& removed) {
    if (touched.empty()) return {};
    if (!reloadsSingleBSS()) return fail(noCapabilityText);
    // The committed configuration is compared with what runs; the stage
    // holds the change itself.
    auto wireless = wirelessUCI("wireless");
    if (!wireless) return fail(wireless.error());
    auto status = wirelessStatus();
    if (!status) return fail(status.error());
    for (const std::string& radio : touched) {
        auto it = status->find(radio);
        // The phy is found through a running interface, so a radio without one has no driver
        // check. A radio missing from the status is refused by wirelessInterfaceNames below.
        if (it == status->end() || it->second.Interfaces.empty()) continue;
        if (auto st = checkDriver(radio, it->second.Interfaces.front().Ifname); !st) return st;
    }
    auto plan = wirelessInterfaceNames(*wireless, *status, touched, changed, removed);
    if (!plan) return fail(plan.error());
    for (const auto& [section, name] : *plan)
        if (auto set = stage.run({"set", fmt::format("wireless.{}.ifname={}", section, name)}); !set)
            return fail(set.error());
    return {};
}

Status waitWirelessUpdate(const std::vector<config::wirelessRule>& changed,
                          const std::vector<config::wirelessRule>& removed, const waitClock& clock) {
    const auto deadline = clock.now() + wirelessWaitLimit;
    for (;;) {
        if (updateInPlace(changed, removed)) return {};
        // Tested after the pass, so a state reached during the last sleep still counts. If passes
        // took no time, the one at 12.0 s would not be past the deadline yet and a last one would
        // follow at 12.2 s.
        if (clock.now() > deadline) return fail("目标无线信号热更新未就绪，已请求恢复原配置");
        if (clock.sleep) clock.sleep(wirelessWaitInterval);
        else std::this_thread::sleep_for(wirelessWaitInterval);
    }
}

}  // namespace ovelix::wireless
