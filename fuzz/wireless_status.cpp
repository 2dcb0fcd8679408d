// The running state that network.wireless reports (netifd builds it from
// options any tool on the router may write) and the interface-name plan the
// hot update works out over it: every touched radio, against a UCI
// configuration that matches the first radio's first interface.
#include <set>

#include "config/init.h"
#include "fuzz.h"
#include "wireless/hot_update.h"

using namespace ovelix;

OVELIX_FUZZ_TARGET(input) {
    config::init();
    auto status = wireless::decodeWirelessStatus(input);
    if (!status) return;
    wireless::uciConfig uci;
    std::set<std::string> touched;
    std::vector<config::wirelessRule> changed;
    for (const auto& [name, radio] : *status) {
        touched.insert(name);
        uci[name].options = {{".type", "wifi-device"}, {"type", "mac80211"}};
        for (const char* o : {"channel", "htmode", "country"})
            if (radio.Config.options.contains(o)) uci[name].options[o] = radio.Config.options.at(o);
        for (const auto& i : radio.Interfaces) {
            wireless::wirelessSection& s = uci[i.Section];
            s.options = i.Config.options;
            s.options["mode"] = "ap";
            s.options.erase("mld");
            s.options.erase("mld_id");
            s.options["device"] = name;
            changed.push_back({.ID = "r", .SSID = "s", .Radio = name, .Section = i.Section});
        }
        changed.push_back({.ID = "n", .SSID = "s", .Radio = name, .Section = "new_" + name});
    }
    auto plan = wireless::wirelessInterfaceNames(uci, *status, touched, changed, {});
    if (!plan) return;
    std::set<std::string> running;
    for (const auto& [name, radio] : *status)
        for (const auto& i : radio.Interfaces) running.insert(i.Ifname);
    for (const auto& [section, name] : *plan) {
        fuzz::require(config::validInterfaceName(name), "a planned name is an interface name");
        // A section that does not run gets a name nothing runs under.
        if (section.starts_with("new_") && !uci.contains(section)) fuzz::require(!running.contains(name), "a new name is free");
    }
}
