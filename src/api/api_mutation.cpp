#include "api/api_mutation.h"

#include <algorithm>

#include <fmt/format.h>

#include "api/api_tables.h"
#include "base/fields.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "config/config.h"
#include "config/config_json.h"
#include "config/derived.h"

namespace ovelix::api {

namespace {

bool isNull(const json::rawMessage& value) {
    std::string_view v = unicode::trimSpace(value.bytes);
    return v.empty() || v == "null";
}

apiMutationResult refused(int status, std::string text) { return {status, {}, Error(std::move(text))}; }

// Whether a key names an item: access sources by their nftables match
// (computed once for the key), other keys byte for byte.
struct keyMatch {
    bool access = false;
    std::string key;
    std::optional<std::string> match;  // access: the key's selector, if any

    keyMatch(bool bySource, std::string_view k) : access(bySource), key(k) {
        if (!access) return;
        if (auto s = config::selector(key)) match = std::move(*s);
    }
    bool operator()(std::string_view other) const {
        if (!access) return other == key;
        if (!match) return false;
        auto s = config::selector(other);
        return s && *s == *match;
    }
};

std::string_view nodeID(const config::node& n) { return n.ID; }
std::string_view ruleSource(const config::rule& r) { return r.Source; }
template <class R>
std::string_view recordID(const R& r) {
    return r.ID;
}
template <class R>
bool everyItem(const R&) {
    return true;
}

}  // namespace

Status checkAPIMembers(const apiBody& body, std::string_view allowed, std::string_view refusal) {
    const auto words = fields(allowed);
    for (const auto& [name, value] : body)
        if (std::ranges::find(words, name) == words.end() || isNull(value)) return fail(fmt::format("{} {}", refusal, quote(name)));
    return {};
}

std::string encodeAPIBody(const apiBody& body) {
    std::size_t room = 2;
    for (const auto& [name, value] : body) room += name.size() + value.bytes.size() + 4;
    std::string out;
    out.reserve(room);
    out += '{';
    for (const auto& [name, value] : body) {
        if (out.size() > 1) out += ',';
        json::appendEncodedString(out, name);
        out += ':';
        out += value.bytes;
    }
    out += '}';
    return out;
}

bool sameAPISource(std::string_view a, std::string_view b) { return keyMatch(true, a)(b); }

std::string_view apiItemKey(std::string_view resource) { return resource == "access" ? "source" : "id"; }

template <class R>
apiMutationResult updateAPICollection(std::string_view method, std::string_view resource, std::string_view id,
                                      std::vector<R>& list, const apiBody& body, std::string_view allowed,
                                      const collectionShape<R>& shape) {
    const std::string_view keyName = apiItemKey(resource);
    const bool access = resource == "access";
    const bool create = method == "POST";
    if (!create && method != "PATCH" && method != "DELETE") return refused(405, "method not allowed");
    if (create != id.empty())
        return refused(400, fmt::format("create uses {} in the body, update and delete require query id", keyName));

    const keyMatch queried(access, id);
    std::optional<std::size_t> found;
    if (!create)
        for (std::size_t i = 0; i < list.size(); ++i)
            if (shape.belongs(list[i]) && queried(shape.keyOf(list[i]))) {
                found = i;
                break;
            }
    if (!create && !found) return refused(404, "item not found");

    if (method == "DELETE") {
        list.erase(list.begin() + std::ptrdiff_t(*found));
        return {200, std::string(id), std::nullopt};
    }

    // A record owns every part of it (no part is shared with the stored
    // list), so its copy is the item to change.
    R item = create ? shape.templateItem : list[*found];
    const std::string members = create ? fmt::format("{} {}", allowed, keyName) : std::string(allowed);
    if (auto ok = decodeAPIFields(body, members, item, "invalid or immutable field"); !ok)
        return refused(400, ok.error().text());

    std::string key(shape.keyOf(item));
    if (key.empty() || !shape.belongs(item)) return refused(400, fmt::format("invalid {} or protocol", keyName));

    const keyMatch changed(access, key);
    for (const R& other : list) {
        const std::string_view otherKey = shape.keyOf(other);
        if (!create && queried(otherKey)) continue;
        if (changed(otherKey)) return refused(409, "item already exists");
    }

    if (create) {
        list.push_back(std::move(item));
        return {201, std::move(key), std::nullopt};
    }
    list[*found] = std::move(item);
    return {200, std::move(key), std::nullopt};
}

template apiMutationResult updateAPICollection(std::string_view, std::string_view, std::string_view,
                                               std::vector<config::node>&, const apiBody&, std::string_view,
                                               const collectionShape<config::node>&);
template apiMutationResult updateAPICollection(std::string_view, std::string_view, std::string_view,
                                               std::vector<config::rule>&, const apiBody&, std::string_view,
                                               const collectionShape<config::rule>&);
template apiMutationResult updateAPICollection(std::string_view, std::string_view, std::string_view,
                                               std::vector<config::forward>&, const apiBody&, std::string_view,
                                               const collectionShape<config::forward>&);
template apiMutationResult updateAPICollection(std::string_view, std::string_view, std::string_view,
                                               std::vector<config::forwardUser>&, const apiBody&, std::string_view,
                                               const collectionShape<config::forwardUser>&);
template apiMutationResult updateAPICollection(std::string_view, std::string_view, std::string_view,
                                               std::vector<config::wirelessRule>&, const apiBody&, std::string_view,
                                               const collectionShape<config::wirelessRule>&);
template apiMutationResult updateAPICollection(std::string_view, std::string_view, std::string_view,
                                               std::vector<config::destinationSet>&, const apiBody&,
                                               std::string_view, const collectionShape<config::destinationSet>&);
template apiMutationResult updateAPICollection(std::string_view, std::string_view, std::string_view,
                                               std::vector<config::subscription>&, const apiBody&, std::string_view,
                                               const collectionShape<config::subscription>&);

apiMutationResult applyAPIMutation(std::string_view method, std::string_view resource, std::string_view id,
                                   const apiBody& body, config::config& working) {
    const std::string_view allowed = fieldWords(resource);
    auto run = [&](auto& list, const apiBody& sent, std::string_view query, const auto& shape) {
        return updateAPICollection(method, resource, query, list, sent, allowed, shape);
    };

    if (resource == "nodes" || resource == "vpn") {
        const bool vpn = resource == "vpn";
        config::node blank;
        if (vpn) blank.Auto = !working.ManualPPP;
        auto belongs = vpn ? +[](const config::node& n) { return config::managedPPP(n); }
                           : +[](const config::node& n) { return config::proxy(n); };
        return run(working.Nodes, body, id, collectionShape<config::node>{nodeID, belongs, std::move(blank)});
    }
    if (resource == "access") {
        // A wireless row's source names its access point once bound to a
        // UCI section: both forms reach the same rule.
        const std::string query = config::accessSource(id, working);
        apiBody canonical;
        const apiBody* sent = &body;
        if (auto it = body.find("source"); it != body.end() && unicode::trimSpace(it->second.bytes).starts_with('"')) {
            std::string source;
            if (json::unmarshal(it->second.bytes, source)) {
                canonical = body;
                canonical["source"].bytes = json::encodeString(config::accessSource(source, working));
                sent = &canonical;
            }
        }
        config::rule blank;
        blank.Mode = "node";
        blank.DNS = "proxy";
        // An absent list stays absent unless an item is added.
        std::vector<config::rule> none;
        std::vector<config::rule>& rules = working.Rules ? *working.Rules : none;
        auto r = run(rules, *sent, query, collectionShape<config::rule>{ruleSource, everyItem, std::move(blank)});
        if (!r.error && !working.Rules) working.Rules = std::move(none);
        return r;
    }
    if (resource == "forwards") return run(working.Forwards, body, id, collectionShape<config::forward>{recordID, everyItem, {}});
    if (resource == "users") return run(working.Users, body, id, collectionShape<config::forwardUser>{recordID, everyItem, {}});
    if (resource == "wireless") {
        config::wirelessRule blank;
        blank.Encryption = "psk2";
        return run(working.Wireless, body, id, collectionShape<config::wirelessRule>{recordID, everyItem, std::move(blank)});
    }
    if (resource == "rule_sets") {
        config::destinationSet blank;
        blank.Format = "text";
        blank.UpdateTime = "0405";
        return run(working.RuleSets, body, id, collectionShape<config::destinationSet>{recordID, everyItem, std::move(blank)});
    }
    if (resource == "subscriptions") {
        config::subscription blank;
        blank.UpdateTime = "0405";
        // A copy of the list as it was (at most a few dozen records) to
        // compare urls with.
        const std::vector<config::subscription> before = working.Subscriptions;
        auto r = run(working.Subscriptions, body, id, collectionShape<config::subscription>{recordID, everyItem, std::move(blank)});
        if (r.error) return r;
        // A subscription whose url changed is due for a refresh; a deleted
        // one takes its nodes along.
        config::markMovedSubscriptions(working.Subscriptions, before);
        config::dropUnsubscribedNodes(working);
        return r;
    }
    return refused(404, "resource not found");
}

apiMutationOutcome apiMutation(std::string_view method, std::string_view resource, std::string_view id,
                               const apiBody& body, const config::config& current) {
    apiMutationOutcome out{{}, config::clone(current)};
    out.result = applyAPIMutation(method, resource, id, body, out.next);
    return out;
}

}  // namespace ovelix::api
