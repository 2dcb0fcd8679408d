// The LAN client list: `ip -j neigh` output and the DHCP lease file. The
// input is split at its first NUL byte into the two.
#include "fuzz.h"
#include "store/clients.h"

using namespace ovelix;

OVELIX_FUZZ_TARGET(input) {
    auto cut = input.find('\0');
    std::string_view neighbours = input.substr(0, cut);
    std::string_view leases = cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1);
    auto names = store::leaseNames(leases);
    for (const auto& [mac, name] : names) fuzz::require(!name.empty() && name != "*", "a name is no star");
    auto clients = store::lanClients(neighbours, names);
    if (!clients) return;
    for (const auto& c : *clients) {
        fuzz::require(c.MAC.size() == 17, "six hex pairs");
        fuzz::require(!c.Address.empty(), "an address");
    }
}
