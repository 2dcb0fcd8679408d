// Subscriptions: remote node lists kept current over HTTP. A download is
// decoded into nodes whose ids come from their content, merged into the
// configuration's node list without breaking what still uses old nodes, and
// saved; every refresh leaves one line in the system log. The router RPC's
// refresh_subscription, the HTTP API's refresh on subscriptions and the
// subscriptions process (sources/subscription_scheduler.h) call it, each
// holding the configuration lock.
//
// A provider is a third party, and the proxy core runs as root: members of a
// downloaded outbound that name files of the router or pick its addresses are
// dropped before anything else sees the outbound.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/records.h"
#include "sources/rule_set_refresh.h"

namespace ovelix::sources {

inline constexpr std::chrono::seconds subscriptionFetchLimit{12};
inline constexpr std::size_t maxSubscriptionBody = 2097152;
inline constexpr std::size_t maxSubscriptionNodes = 256;
inline constexpr const char* subscriptionUserAgent = "Ovelix/0.10.1";
inline constexpr const char* subscriptionLogTag = "ovelix-subscriptions";

// Removes, in place, the members a downloaded outbound must not carry: every
// member whose name ends in "_path", at any depth (certificates, keys, an ssh
// key), and the members that choose the router's local address or network
// (inet4_bind_address, inet6_bind_address, network_strategy, network_type,
// fallback_network_type). Walks the tree with a stack of its own.
void stripRouterMembers(json::Object& outbound);

// "s" and the first 7 bytes, as 14 lower-case hexadecimal digits, of the
// SHA-256 over the subscription id, one zero byte and the outbound's stored
// JSON.
std::string subscriptionNodeID(std::string_view subscriptionID, std::string_view outboundJSON);

// A body to nodes of the subscription (mode "sbp", ids from their content),
// in body order: a JSON array of outbounds, an object whose "outbounds"
// (any letter case) is one, or else share links separated by white space,
// the whole text possibly base64. Outbounds that do not normalise and words
// that are no link are skipped; a repeated node keeps its first occurrence.
// "subscription contains more than 256 supported nodes" as soon as a link
// list gives a 257th; "subscription has no supported nodes or exceeds 256
// nodes" for none, or more than 256 from a JSON form.
Result<std::vector<config::node>> decodeSubscription(std::string_view body, std::string_view subscriptionID);

// Downloads the subscription's url (12 s in all, User-Agent
// "Ovelix/0.10.1", at most 2097152 bytes, the proxy variables honoured) and
// decodes it.
Result<std::vector<config::node>> fetchSubscription(const config::subscription& s);

struct mergedNodes {
    std::vector<config::node> nodes;
    int added = 0;  // fetched nodes appended
};

// The configuration's nodes with the subscription's replaced by `fetched`:
// a node of the subscription that is no longer fetched stays while a rule,
// forward or pre-node uses it; a manual sbp node with a fetched id gives way
// to the fetched node.
mergedNodes mergeSubscriptionNodes(std::string_view subscriptionID, const std::vector<config::node>& fetched,
                                   const config::config& c);

// The same nodes, whatever their order, each equal field by field.
bool sameNodes(const std::vector<config::node>& a, const std::vector<config::node>& b);

// What one refresh would store: the next configuration (validated), the
// count of appended nodes and whether only the refresh time changed (then
// the stored node list is kept as it stands).
struct refreshPlan {
    config::config next;
    int added = 0;
    bool onlyTime = false;
};
Result<refreshPlan> planRefresh(const config::config& current, const config::subscription& s,
                                const std::vector<config::node>& fetched, std::int64_t now);

// Fetch, merge, validate; then writes the next configuration directly
// (guard::writeConfig) when only the refresh time changed, or saves it
// through the save pipeline. The count is of appended nodes; a failure
// stores nothing and counts 0 (a failed save keeps the count).
refreshOutcome refreshSubscription(const config::config& current, const config::subscription& s);

// Every subscription (id empty) or the one with this id, in configuration
// order, each logged; the configuration is read again after each success.
// The reply: {"items": [{"id", "ok", "nodes", "error" (on failure)}...]}.
// "subscription not found" for an id no subscription has.
Result<json::Value> refreshSubscriptions(std::string_view id, const config::config& current);

// One line in the system log under the tag "ovelix-subscriptions" through
// logger, else on standard error: "订阅 ID 更新成功，N 个节点" or
// "订阅 ID 更新失败: E"; a name beginning "rules:" is a rule set
// ("规则集 ID ... 份规则集").
void logSubscriptionResult(std::string_view name, int count, const Status& result);
// The line's text.
std::string subscriptionResultText(std::string_view name, int count, const Status& result);

}  // namespace ovelix::sources
