// The list text reader and the import over it: any bytes as a file of any
// list (the first byte picks the list, so one corpus covers all seven),
// merged into a small fixed configuration. Nothing may crash or outgrow the
// reader's bounds, every row it accepts is one JSON object, and an import
// that succeeds counts the rows read and adds at most one record per row.
#include "base/json.h"
#include "config/config.h"
#include "fuzz.h"
#include "texttransfer/list_transfer.h"
#include "texttransfer/tsv.h"

using namespace ovelix;

namespace {

const config::config& fixedConfiguration() {
    static const config::config c = [] {
        auto d = config::decodeConfig(R"({
            "subscriptions": [{"id": "sub1", "name": "main", "url": "https://203.0.113.5/s", "update_time": "0400"}],
            "rules": [{"source": "aa:bb:cc:dd:ee:ff", "mode": "direct"}, {"source": "wifi:guest", "mode": "direct"}],
            "wireless": [{"id": "guest", "ssid": "Guest", "radio": "radio0", "bridge": "br-guest", "section": "ovelix_guest"}],
            "nodes": [{"id": "p1", "name": "one", "mode": "socks", "server": "192.0.2.1", "port": 1080},
                      {"id": "v1", "name": "vpn", "mode": "pptp", "server": "192.0.2.2"},
                      {"id": "s1", "name": "sub", "mode": "socks", "server": "192.0.2.3", "port": 1080, "subscription": "sub1"}],
            "forwards": [{"id": "fw1", "name": "web", "port": 8080, "node": "p1"}],
            "users": [{"id": "u1", "username": "alice", "password": "pw"}]})");
        return d.value;
    }();
    return c;
}

std::size_t records(const config::config& c) {
    return c.Nodes.size() + c.rules().size() + c.Forwards.size() + c.Users.size() + c.Wireless.size() +
           c.Subscriptions.size();
}

}  // namespace

OVELIX_FUZZ_TARGET(input) {
    if (input.empty()) return;
    const auto& lists = texttransfer::textTransferResources;
    std::string_view list = lists[static_cast<unsigned char>(input[0]) % lists.size()];
    auto rows = texttransfer::parseTextRows(list, input.substr(1));
    if (!rows) return;
    fuzz::require(rows->size() <= texttransfer::maxImportRows, "at most the row limit");
    std::size_t last = 0;
    for (const auto& row : *rows) {
        fuzz::require(row.number > last, "line numbers in file order");
        last = row.number;
        fuzz::require(!row.value.empty() && row.value.front() == '{', "a row is an object");
        fuzz::require(json::checkValid(row.value).has_value(), "a row is JSON");
    }

    const config::config& current = fixedConfiguration();
    auto imported = texttransfer::importTextRows(list, input.substr(1), current);
    if (!imported) return;
    fuzz::require(imported->count == rows->size(), "the count is the rows read");
    fuzz::require(records(imported->next) <= records(current) + rows->size(), "at most one new record per row");
    fuzz::require(json::checkValid(config::encodeConfig(imported->next)).has_value(), "the next configuration encodes");
}
