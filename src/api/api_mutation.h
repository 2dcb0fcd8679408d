// Item mutations of the API's list resources: one create (POST), update
// (PATCH) or delete (DELETE) of one item of nodes, vpn, forwards, users,
// access, wireless, rule_sets or subscriptions, applied to a working copy of
// the configuration. Nothing here saves: the caller commits the copy
// (store::commitSection) once, after one mutation (an item write) or many (a
// batch).
//
// Per resource:
//
//   resource       list           key     items of the resource  create template
//   nodes          nodes          id      mode socks or sbp      empty
//   vpn            nodes          id      mode pptp or l2tp      auto = !manual_ppp
//   forwards       forwards       id      all                    empty
//   users          users          id      all                    empty
//   access         rules          source  all                    mode node, dns proxy
//   wireless       wireless       id      all                    encryption psk2
//   rule_sets      rule_sets      id      all                    format text, update_time 0405
//   subscriptions  subscriptions  id      all                    update_time 0405
//
// A body may carry the resource's fields (api_tables.h), a create also the
// key; keys are compared byte for byte, access sources by their nftables
// match. Nodes and vpn share one id space. Arrays in a body replace the
// stored ones with fresh elements; nested objects ("lists") merge member by
// member.
//
// Module api (floor 8).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_request.h"
#include "base/error.h"
#include "base/json_record.h"
#include "config/config_json.h"
#include "config/records.h"

namespace ovelix::api {

// How a body is decoded onto a record: unknown members refused, each array
// replacing its list with fresh elements.
inline constexpr json::decodeOptions apiDecodeOptions{.refuseUnknownKeys = true, .freshElements = true};

// The first member of `body` that is not one of the blank-separated words of
// `allowed`, or whose value is null, refused as `refusal` and the member name
// quoted ("invalid field \"x\""). None: success.
Status checkAPIMembers(const apiBody& body, std::string_view allowed, std::string_view refusal);

// The body as one JSON object again.
std::string encodeAPIBody(const apiBody& body);

// Every member must be one of `allowed` and not null (else `refusal` and
// the member, "invalid field %q"); then the body is decoded onto `target`
// with apiDecodeOptions: members present replace their values, absent ones
// keep them; a decoding error (a value of the wrong type) is returned as the
// decoder words it.
template <json::record R>
Status decodeAPIFields(const apiBody& body, std::string_view allowed, R& target,
                       std::string_view refusal = "invalid field") {
    if (auto ok = checkAPIMembers(body, allowed, refusal); !ok) return ok;
    return json::unmarshal(encodeAPIBody(body), target, apiDecodeOptions);
}

// True when `a` is an access source (config::selector) with the same match
// as `b`; a source that is none never matches.
bool sameAPISource(std::string_view a, std::string_view b);

// The item key of a list resource: "source" for access, "id" for the rest.
std::string_view apiItemKey(std::string_view resource);

// The outcome of one mutation. On success `error` is empty, `status` 201 for
// a create or 200 for an update or delete, and `key` the item's key (an
// access rule's source after the change). On failure `status` is the
// refusal's (400, 404, 405, 409) and `error` its text; the working copy is
// unchanged then.
struct apiMutationResult {
    int status = 0;
    std::string key;
    std::optional<Error> error;
};

// One mutation of `resource` applied onto `working`, a configuration the
// caller owns (a batch applies many onto one copy):
//   - access: the query id and a string "source" of the body in canonical
//     form (config::accessSource of `working`);
//   - the generic steps (updateAPICollection) on the resource's list;
//   - subscriptions: a subscription whose url changed gets updated 0, and
//     the nodes of subscriptions no longer listed are dropped with them.
// `method` is POST, PATCH or DELETE; any other is refused with 405.
apiMutationResult applyAPIMutation(std::string_view method, std::string_view resource, std::string_view id,
                                   const apiBody& body, config::config& working);

// applyAPIMutation on a copy of `current` (config::clone), which is returned
// as the next configuration (equal to `current` on failure).
struct apiMutationOutcome {
    apiMutationResult result;
    config::config next;
};
apiMutationOutcome apiMutation(std::string_view method, std::string_view resource, std::string_view id,
                               const apiBody& body, const config::config& current);

// The generic create, update or delete on one list, for the seven item
// records (node, rule, forward, forwardUser, wirelessRule, destinationSet,
// subscription). `list` is changed in place, and only on success; `keyOf`
// gives an item's key, `belongs` whether an item is one of the resource's;
// `allowed` is the resource's field words. Matching keys: sameAPISource for
// access, equality otherwise.
template <class R>
struct collectionShape {
    std::string_view (*keyOf)(const R&);
    bool (*belongs)(const R&);
    R templateItem;
};
template <class R>
apiMutationResult updateAPICollection(std::string_view method, std::string_view resource, std::string_view id,
                                      std::vector<R>& list, const apiBody& body, std::string_view allowed,
                                      const collectionShape<R>& shape);

}  // namespace ovelix::api
