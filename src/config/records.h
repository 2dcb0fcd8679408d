// The configuration records: one JSON document, /etc/ovelix.json. Member names
// follow the file's schema; the JSON keys, their order and their omission
// rules live in the field tables of config/config_json.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovelix::config {

// One row's choice of a destination rule set and what matching destinations do.
struct listBinding {
    std::string ID;
    std::string Action;  // "block", "proxy" or "direct"
    friend bool operator==(const listBinding&, const listBinding&) = default;
};

// A row's destination list selection. Absent (std::nullopt where it is held)
// and present-but-empty differ: a present one always writes direct and block.
struct listSelection {
    bool Direct = false;
    bool Block = false;
    std::vector<listBinding> Rules;
    friend bool operator==(const listSelection&, const listSelection&) = default;
};

// The access sources and forward ids that a save wants restarted at once.
struct applyTargets {
    std::vector<std::string> Access;
    std::vector<std::string> Forwards;
    friend bool operator==(const applyTargets&, const applyTargets&) = default;
};

// An access rule, and the description of an exit inside a node.
struct rule {
    std::string Remark;
    std::optional<listSelection> Lists;
    std::string PreNode;
    std::string DNS;
    bool Bypass = false;
    std::string Encryption;
    std::string Outbound;
    std::string Source;
    std::string Mode;
    std::string Node;
    std::string Network;
    bool IPv6 = false;
    std::string Server;
    std::int64_t Port = 0;
    std::int64_t LocalPort = 0;
    std::string Username;
    std::string Password;
    std::string PSK;
    std::string Peer;
    bool Auto = false;
    friend bool operator==(const rule&, const rule&) = default;
};

// A named, reusable exit. Its JSON object holds subscription, id, name and then
// every key of the embedded rule.
struct node : rule {
    std::string Subscription;
    std::string ID;
    std::string Name;
    friend bool operator==(const node&, const node&) = default;
};

struct forward {
    std::optional<listSelection> Lists;
    bool Bypass = false;
    std::string ID;
    std::string Name;
    std::string Listen;
    std::int64_t Port = 0;
    std::string Node;
    std::string PreNode;
    std::string DNS;
    std::string User;
    bool Disabled = false;
    friend bool operator==(const forward&, const forward&) = default;
};

struct forwardUser {
    std::string ID;
    std::string Username;
    std::string Password;
    bool Disabled = false;
    friend bool operator==(const forwardUser&, const forwardUser&) = default;
};

struct wirelessRule {
    std::string ID;
    std::string SSID;
    std::string Radio;
    std::string Bridge;
    bool Independent = false;
    std::string Address;
    std::string IPv6Address;
    std::string Encryption;
    std::string Key;
    std::string Section;
    std::string Network;
    bool Disabled = false;
    friend bool operator==(const wirelessRule&, const wirelessRule&) = default;
};

struct destinationSet {
    std::string ID;
    std::string Name;
    std::string Format;  // "text" or "json"
    std::string Content;
    std::string ContentUpload;
    std::string URL;
    bool Auto = false;
    std::string UpdateTime;
    std::int64_t Updated = 0;
    friend bool operator==(const destinationSet&, const destinationSet&) = default;
};

struct subscription {
    std::string ID;
    std::string Name;
    std::string URL;
    bool Auto = false;
    std::string UpdateTime;  // HHMM
    std::int64_t Updated = 0;
    friend bool operator==(const subscription&, const subscription&) = default;
};

// The whole configuration. The first three members are never written and do
// not count for the revision.
struct config {
    std::string recovery;
    applyTargets apply;
    bool fileRuleSets = false;

    std::string TestSite;
    std::string TestHost;
    bool ManualPPP = false;
    std::string Token;
    std::vector<std::string> BlockList;
    std::vector<std::string> DirectList;
    std::vector<destinationSet> RuleSets;
    std::vector<subscription> Subscriptions;
    std::string LAN;
    std::string LANZone;
    // Absent rules are written as null, an empty list as [].
    std::optional<std::vector<rule>> Rules;
    std::vector<wirelessRule> Wireless;
    std::vector<node> Nodes;
    std::vector<forward> Forwards;
    std::vector<forwardUser> Users;
    bool Disabled = false;

    // The access rules as stored (empty when absent).
    const std::vector<rule>& rules() const;
    std::vector<rule>& mutableRules();  // makes an absent list empty
};

}  // namespace ovelix::config
