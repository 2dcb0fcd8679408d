// A pasted node batch. Whatever it gives is an error or 1 to 256 manual sbp
// nodes whose ids fit the identifier pattern, whose names are valid UTF-8 of
// at most 120 bytes and whose outbounds the configuration's check accepts
// again as they stand.
#include <re2/re2.h>

#include "base/unicode.h"
#include "config/outbound.h"
#include "fuzz.h"
#include "sources/node_import.h"

using namespace ovelix;

OVELIX_FUZZ_TARGET(input) {
    auto nodes = sources::parseNodeBatch(input);
    if (!nodes) {
        fuzz::require(!nodes.error().text().empty(), "a refusal has a text");
        return;
    }
    fuzz::require(input.size() <= sources::maxNodeBatchBytes, "the size limit");
    fuzz::require(!nodes->empty() && nodes->size() <= sources::maxBatchNodes, "1 to 256 nodes");
    for (const auto& n : *nodes) {
        fuzz::require(RE2::FullMatch(n.ID, "n[0-9a-f]{14}"), "a new node id");
        fuzz::require(n.Mode == "sbp" && n.Subscription.empty(), "a manual sbp node");
        fuzz::require(n.Name.size() <= sources::maxNodeNameBytes, "the name limit");
        fuzz::require(unicode::validUTF8(n.Name), "a valid UTF-8 name");
        auto again = config::parseOutbound(n.Outbound);
        fuzz::require(again && json::encode(json::Value(*again)) == n.Outbound, "a normalised outbound");
    }
}
