// Wireless changes reach the radios only as hot updates: the UCI change is
// committed and the network daemon reloaded, and the router's hostapd then
// reconfigures the changed BSSs in place while the other access points keep
// their stations. Before anything is committed, prepareWirelessHotUpdate
// makes sure that this will happen (the firmware reloads single BSSs, every
// touched radio and every access point on it runs exactly as UCI says) and
// pins the interface name of every access point on the touched radios in the
// stage; after the commit and the reloads, waitWirelessUpdate watches the
// changed access points come up as asked. A change that cannot be applied
// this way is refused; a whole radio is never restarted instead.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "config/records.h"
#include "ppp/uci_stage.h"
#include "wireless/wireless_uci.h"

namespace ovelix::wireless {

// The firmware's hostapd script, which the capability check reads.
inline constexpr const char* hostapdScriptPath = "/usr/share/hostap/hostapd.uc";
// What `ucode -e` runs for the driver check, with the phy as its argument
// (ucode itself reads common.uc).
inline constexpr const char* fullMACScript =
    "import { phy_is_fullmac } from '/usr/share/hostap/common.uc'; exit(phy_is_fullmac(ARGV[0]) ? 1 : 0);";

// One running interface of a radio: its UCI section, its name and the
// options it runs with.
struct radioInterface {
    std::string Section;
    std::string Ifname;
    wirelessSection Config;
    friend bool operator==(const radioInterface&, const radioInterface&) = default;
};

// One radio as `network.wireless status` reports it.
struct wirelessRadioStatus {
    bool Up = false;
    bool Pending = false;
    bool Disabled = false;
    wirelessSection Config;  // the radio's running options
    std::vector<radioInterface> Interfaces;
    friend bool operator==(const wirelessRadioStatus&, const wirelessRadioStatus&) = default;
};

const json::recordTable<radioInterface>& jsonTable(const radioInterface*);
const json::recordTable<wirelessRadioStatus>& jsonTable(const wirelessRadioStatus*);

// Radio name -> its running state.
using wirelessStatusMap = std::map<std::string, wirelessRadioStatus>;

// Wireless section -> the interface name its ifname option is to hold.
using interfaceNamePlan = std::map<std::string, std::string>;

// The reply of `network.wireless status` decoded (keys without regard to
// case; a member of the wrong type fails).
Result<wirelessStatusMap> decodeWirelessStatus(std::string_view reply);

// `ubus call network.wireless status`: a failing command or an undecodable
// reply is the error.
Result<wirelessStatusMap> wirelessStatus();

// The safety checks over committed UCI wireless and the running state, and
// the names to pin: every running interface of a touched radio keeps its
// name; a changed row on a touched radio that does not run there yet gets
// its section's ifname option (when the section is already on that radio)
// or the generated name of its section on the row's radio. Removed rows'
// sections are left out. Only the sections of changed and removed rows are
// read of the rows.
Result<interfaceNamePlan> wirelessInterfaceNames(const uciConfig& wireless, const wirelessStatusMap& status,
                                                 const std::set<std::string>& touched,
                                                 const std::vector<config::wirelessRule>& changed,
                                                 const std::vector<config::wirelessRule>& removed);

// Before a commit: checks that the firmware, every touched radio and every
// access point on them take the change as a per-BSS update, then stages
// `set wireless.<section>.ifname=<name>` for the whole plan. With no
// touched radio it does nothing. A refusal stages nothing. The changed rows
// are the saved rows that differ from the stored ones; the removed rows need
// only their section (the reset fills section, SSID and radio of the access
// points it removes and passes no changed rows).
Status prepareWirelessHotUpdate(const ppp::uciStage& stage, const std::set<std::string>& touched,
                                const std::vector<config::wirelessRule>& changed,
                                const std::vector<config::wirelessRule>& removed);

// The time the wait reads and how it sleeps between passes; tests replace
// both.
struct waitClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep;  // empty: std::this_thread::sleep_for
};

inline constexpr std::chrono::milliseconds wirelessWaitLimit{12000};
inline constexpr std::chrono::milliseconds wirelessWaitInterval{200};

// After the commit and the reloads: succeeds once no removed row's section
// runs, no disabled changed row runs and every other changed row runs an
// access point that hostapd reports "ENABLED" with the row's SSID. The first
// pass is made at once, the next ones 200 ms apart; after 12 s it fails with
// "目标无线信号热更新未就绪，已请求恢复原配置" and the caller rolls back.
Status waitWirelessUpdate(const std::vector<config::wirelessRule>& changed,
                          const std::vector<config::wirelessRule>& removed, const waitClock& clock = {});

}  // namespace ovelix::wireless
