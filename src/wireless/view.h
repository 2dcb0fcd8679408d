// The wireless view: the router's radios, the bridges that carry a logical
// network, the access points configured in UCI with the interface each one
// runs on and how many stations it serves, beside the configuration's own
// wireless rows. It only reads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "config/records.h"
#include "wireless/wireless_uci.h"

namespace ovelix::wireless {

// Members of every record here are written in sorted key order, as the
// replies of the router RPC write object keys.
struct radioEntry {
    std::string id;    // wifi-device section name
    std::string band;  // its option band
    friend bool operator==(const radioEntry&, const radioEntry&) = default;
};

struct bridgeEntry {
    std::string network;  // interface section name
    std::string device;   // its option device, a bridge
    friend bool operator==(const bridgeEntry&, const bridgeEntry&) = default;
};

struct apEntry {
    std::string section;
    std::string ssid;
    std::string radio;   // option device
    std::string source;  // "wifi:ap" and the 8 hex digits of the section's generated name
    std::string bridge;  // the last listed network on a bridge, else empty
    std::string encryption;
    friend bool operator==(const apEntry&, const apEntry&) = default;
};

struct viewConfig {
    std::vector<config::wirelessRule> wireless;  // [] when none
};

struct wirelessView {
    std::vector<apEntry> aps;          // null when empty
    std::vector<bridgeEntry> bridges;  // null when empty
    std::map<std::string, std::int64_t> clients;  // section -> stations
    viewConfig config;
    std::optional<std::map<std::string, std::string>> devices;  // null when the lookup failed
    std::vector<radioEntry> radios;  // null when empty
    std::string revision;
};

const json::recordTable<radioEntry>& jsonTable(const radioEntry*);
const json::recordTable<bridgeEntry>& jsonTable(const bridgeEntry*);
const json::recordTable<apEntry>& jsonTable(const apEntry*);
const json::recordTable<viewConfig>& jsonTable(const viewConfig*);
const json::recordTable<wirelessView>& jsonTable(const wirelessView*);

// The view over UCI configurations already read, without the running state
// (devices null, clients empty).
wirelessView buildView(const std::string& revision, const config::config& c, const uciConfig& wireless,
                       const uciConfig& network);

// The whole view: UCI wireless and network (a failure of either is the
// error), then the running interfaces and their station counts, which only
// leave entries out when they cannot be read. Takes no lock: its callers
// hold the configuration lock.
Result<wirelessView> wirelessManagement(const std::string& revision, const config::config& c);

}  // namespace ovelix::wireless
