// The wireless save: brings the router's UCI configuration in line with the
// access points of a new configuration, and only then saves that
// configuration. Every UCI edit is staged in a private delta directory and
// compared with what UCI holds before it is made, so an unchanged access
// point touches nothing; the touched configurations are backed up, committed
// in a fixed order, the services that read them reloaded and the radios
// watched until the changed access points run as asked. A failure from the
// first commit on puts the backed-up files back and reloads again.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "ppp/uci_stage.h"
#include "wireless/hot_update.h"

namespace ovelix::wireless {

// The UCI configurations a wireless save may change, in commit order.
inline constexpr const char* wirelessSaveConfigs[] = {"network", "dhcp", "firewall", "wireless"};

inline constexpr std::chrono::milliseconds wirelessCommandLimit{35000};

// Runs one service action (an init script with "reload") with no standard
// input, its output and errors collected together, killed at the limit. On
// failure: "%s 应用失败，请查看系统日志 (%s)" with the path and the output
// without surrounding white space; the cause itself is not in the text.
Status wirelessCommand(const std::string& path, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit = wirelessCommandLimit);

// The rows a save changes: every row of next that differs in any field from
// the stored row with its id (a new row always does), in next's order, and
// every stored row whose id next lacks, in stored order.
struct wirelessRowChanges {
    std::vector<config::wirelessRule> changed;
    std::vector<config::wirelessRule> removed;
};
wirelessRowChanges wirelessChanges(const config::config& current, const config::config& next);

// One UCI section the save owns: "config.name", its type and the options it
// must hold (ovelix_managed "1" among them).
struct ownedSection {
    std::string path;
    std::string type;
    ppp::uciOptions options;
};

// The DHCP pool size of an independent network's gateway address: 2 to the
// power of its host bits, less 3, at most 200 ("200" for /24 and shorter,
// "13" for /28).
std::string dhcpLimit(const std::string& address);

// The sections of an independent row's network N, in the order they are
// ensured: network.N_dev, network.N, dhcp.N, firewall.N, firewall.N_wan and
// firewall.N_ppp.
std::vector<ownedSection> independentSections(const config::wirelessRule& row);

// Brings UCI and the radios in line with next's wireless rows, then runs
// config::saveConfig(current, next) through the save hooks. current is the
// stored configuration, next the prepared one (prepareWireless has completed
// its rows). With no changed and no removed row only the save runs. A
// failure before the first commit leaves the router as it was; one after it
// restores the backed-up /etc/config files and reloads their services again,
// and its text is followed by every failure of that rollback, one per line.
// The caller holds the configuration lock. `clock` paces the radio wait.
Status saveWirelessConfig(config::config& current, config::config& next, const waitClock& clock = {});

}  // namespace ovelix::wireless
