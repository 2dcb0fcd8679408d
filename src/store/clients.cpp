#include "store/clients.h"

#include <algorithm>

#include "base/fields.h"
#include "base/netaddr.h"
#include "base/unicode.h"
#include "config/config.h"
#include "system/command.h"

namespace ovelix::store {

namespace {

using json::makeTable;
using json::member;
using json::omitEmpty;

// One entry of the neighbour table as `ip -j` writes it.
struct neighbour {
    std::string Dst;
    std::string LLAddr;
    std::vector<std::string> State;
};

const json::recordTable<neighbour>& jsonTable(const neighbour*) {
    static const auto t = makeTable<neighbour>("store.neighbour", {{
        member("dst", &neighbour::Dst),
        member("lladdr", &neighbour::LLAddr),
        member("state", &neighbour::State),
    }});
    return t;
}

}  // namespace

const json::recordTable<client>& jsonTable(const client*) {
    static const auto t = makeTable<client>("store.client", {{
        member("address", &client::Address),
        member("mac", &client::MAC),
        member("name", &client::Name, omitEmpty),
        member("state", &client::State, omitEmpty),
    }});
    return t;
}

std::map<std::string, std::string> leaseNames(std::string_view leases) {
    std::map<std::string, std::string> names;
    while (!leases.empty()) {
        std::size_t end = leases.find('\n');
        std::string_view line = leases.substr(0, end);
        leases = end == std::string_view::npos ? std::string_view{} : leases.substr(end + 1);
        auto f = fields(line);
        if (f.size() < 4 || f[3] == "*") continue;
        names[unicode::toLower(f[1])] = std::string(f[3]);
    }
    return names;
}

Result<std::vector<client>> lanClients(std::string_view neighbours, const std::map<std::string, std::string>& names) {
    std::vector<neighbour> entries;
    if (auto ok = json::unmarshal(neighbours, entries); !ok) return fail(ok.error());
    struct placed {
        net::Addr addr;
        client c;
    };
    std::vector<placed> found;
    for (const auto& e : entries) {
        auto addr = net::parseAddr(e.Dst);
        if (!addr || addr->isMulticast()) continue;
        auto hw = net::parseMAC(e.LLAddr);
        if (!hw || hw->size() != 6) continue;
        placed p{*addr, {}};
        p.c.Address = addr->str();
        p.c.MAC = net::macString(*hw);
        if (auto n = names.find(p.c.MAC); n != names.end()) p.c.Name = n->second;
        for (std::size_t i = 0; i < e.State.size(); ++i) {
            if (i) p.c.State += ", ";
            p.c.State += e.State[i];
        }
        found.push_back(std::move(p));
    }
    std::stable_sort(found.begin(), found.end(), [](const placed& a, const placed& b) { return a.addr < b.addr; });
    std::vector<client> out;
    out.reserve(found.size());
    for (auto& p : found) out.push_back(std::move(p.c));
    return out;
}

Result<rpcReply> connectionList(const config::config& c) {
    auto table = system::command("", "ip", {"-j", "neigh", "show", "dev", c.LAN});
    if (!table) return fail(table.error());
    std::map<std::string, std::string> names;
    if (auto leases = config::readWholeFile(dhcpLeasesPath, maxLeaseFileBytes)) names = leaseNames(*leases);
    auto clients = lanClients(*table, names);
    if (!clients) return fail(clients.error());
    return rpcReply{{"clients", recordJSON(*clients)}};
}

}  // namespace ovelix::store
