// A downloaded subscription body. Whatever it gives is an error or 1 to 256
// nodes of the subscription whose ids are their content's, whose names are
// valid UTF-8 of at most 120 bytes and whose outbounds the configuration's
// check accepts again as they stand, free of members that name router files
// or local addresses.
#include <set>
#include <vector>

#include "base/unicode.h"
#include "config/outbound.h"
#include "fuzz.h"
#include "sources/subscriptions.h"

using namespace ovelix;

OVELIX_FUZZ_TARGET(input) {
    auto nodes = sources::decodeSubscription(input, "sub1");
    if (!nodes) {
        fuzz::require(!nodes.error().text().empty(), "a refusal has a text");
        return;
    }
    fuzz::require(!nodes->empty() && nodes->size() <= sources::maxSubscriptionNodes, "1 to 256 nodes");
    std::set<std::string> ids;
    for (const auto& n : *nodes) {
        fuzz::require(ids.insert(n.ID).second, "ids are unique");
        fuzz::require(n.ID == sources::subscriptionNodeID("sub1", n.Outbound), "the id is the content's");
        fuzz::require(n.Mode == "sbp" && n.Subscription == "sub1", "a node of the subscription");
        fuzz::require(n.Name.size() <= 120 && !unicode::trimSpace(n.Name).empty(), "the name limits");
        fuzz::require(unicode::validUTF8(n.Name), "a valid UTF-8 name");
        auto again = config::parseOutbound(n.Outbound);
        fuzz::require(again && json::encode(json::Value(*again)) == n.Outbound, "a normalised outbound");
        // Nothing below names a file: no member ends in "_path".
        std::vector<const json::Value*> pending;
        json::Value whole(*again);
        pending.push_back(&whole);
        while (!pending.empty()) {
            const json::Value* v = pending.back();
            pending.pop_back();
            if (v->isObject()) {
                for (const auto& [key, member] : v->asObject()) {
                    fuzz::require(!std::string_view(key).ends_with("_path"), "no file member");
                    pending.push_back(&member);
                }
            } else if (v->isArray()) {
                for (const auto& element : v->asArray()) pending.push_back(&element);
            }
        }
        fuzz::require(!again->contains("inet4_bind_address") && !again->contains("network_strategy"),
                      "no local address member");
    }
}
