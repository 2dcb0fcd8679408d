// Reset: removes what the system created in the router's UCI configuration
// and leaves the system unconfigured. Every section that carries the
// ownership option (ovelix_managed "1") in wireless, network, dhcp or
// firewall is removed, the controller is stopped and an empty, disabled
// configuration is installed. A section that cannot be named safely, or a
// section of another owner that still refers to an interface, device or zone
// the reset would remove, refuses the reset before anything changed. Once the
// controller has been stopped, any failure puts the configuration files, the
// UCI packages and the service back as they were.
//
// Only those four packages are scanned: the system creates sections nowhere
// else, so nothing it owns is left behind and no other package's file is
// changed. A section of another package (mwan3, ddns, ...) that names a
// removed interface keeps its data.
//
// Module store (floor 8): may include every module but cli.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "wireless/hot_update.h"
#include "wireless/wireless_uci.h"

namespace ovelix::store {

// The UCI packages a reset scans, in the order they are read and committed.
inline constexpr const char* resetConfigs[] = {"wireless", "network", "dhcp", "firewall"};

// Package name -> its sections.
using uciDump = std::map<std::string, wireless::uciConfig>;

// The owned sections to remove, "config.section" each, sorted bytewise.
// Fails with "无法安全重置配置 %s.%s" for an owned section whose name is
// empty or holds anything but ASCII letters, digits and "_", or an owned
// wireless section that is not a wifi-iface; and with "系统配置 %s.%s
// 仍引用插件创建的网络，请先解除引用再重置" for a section not owned whose
// network or interface names an owned interface, whose device, ifname or
// ports names an owned device, or whose src or dest names an owned zone.
Result<std::vector<std::string>> resetOwnedSections(const uciDump& dump);

// The configuration a reset installs: lan "br-lan", lan_zone "lan", rules
// [] (written as an empty list), disabled, nothing else.
config::config emptyConfiguration();

// Resets the router from `current` (the configuration installed now, as the
// caller read it). The caller holds the configuration lock and has checked
// the confirmation. On success the owned sections are gone, the services
// that read them reloaded, removed access points down, the empty
// configuration installed and the service stopped. A refusal or a failure
// up to the stop changes nothing; a later one is rolled back and its text
// is followed by the rollback's failures, one per line. `clock` paces the
// wait for removed access points.
Status resetConfig(const config::config& current, const wireless::waitClock& clock = {});

}  // namespace ovelix::store
