// The list reads and item writes of the API, and the PATCH of the fixed
// destination lists.
//
// Items are replied as follows: a node (nodes, vpn) and a wireless row as an
// object of the record's members and the ones added here ("details" of an
// sbp node, "status" of a PPTP or L2TP node, "source" of a wireless row),
// keys in byte order; an access rule without its secrets and local port,
// and users, forwards, rule sets and subscriptions as stored, each in its
// record's field order.
#include <optional>

#include "api/api_handlers.h"
#include "api/api_mutation.h"
#include "config/config.h"
#include "config/config_json.h"
#include "config/derived.h"
#include "ppp/ppp_status.h"
#include "store/commit_section.h"
#include "store/rpc.h"
#include "wireless/view.h"

namespace ovelix::api {

namespace {

using store::encodedJSON;

// The items of one listing, encoded; PPP log reasons read once, at the first
// VPN node kept.
struct listing {
    const config::config& c;
    std::optional<ppp::logReasons> reasons;
    std::vector<encodedJSON> items;

    encodedJSON node(const config::node& n) {
        apiValue item = store::recordReply(n);
        if (n.Mode == "sbp") item.insert_or_assign("details", store::outboundDetails(n.Outbound));
        if (config::managedPPP(n)) {
            if (!reasons) reasons = ppp::pppLogErrors(c);
            item.insert_or_assign("status", ppp::pppDisplayStatus(*reasons, config::nodeRule(n)));
        }
        return store::nestedReply(item);
    }

    static encodedJSON wirelessRow(const config::wirelessRule& w) {
        apiValue item = store::recordReply(w);
        item.insert_or_assign("source", config::wirelessSource(w));
        return store::nestedReply(item);
    }

    // The rule without the secrets of its exit and its local port.
    static encodedJSON apiRule(config::rule r) {
        r.Password.clear();
        r.PSK.clear();
        r.Peer.clear();
        r.Outbound.clear();
        r.LocalPort = 0;
        return store::recordJSON(r);
    }

    // Keeps the items of `list` that `belongs` takes and, with an id, the
    // first whose key `matches`.
    template <class R, class Belongs, class Matches, class Encode>
    void keep(const std::vector<R>& list, bool one, Belongs belongs, Matches matches, Encode encode) {
        for (const R& item : list) {
            if (!belongs(item) || (one && !matches(item))) continue;
            items.push_back(encode(item));
            if (one) return;
        }
    }
};

encodedJSON joined(const std::vector<encodedJSON>& items) {
    std::size_t room = 2;
    for (const auto& i : items) room += i.bytes.size() + 1;
    encodedJSON out;
    out.bytes.reserve(room);
    out.bytes += '[';
    for (const auto& i : items) {
        if (out.bytes.size() > 1) out.bytes += ',';
        out.bytes += i.bytes;
    }
    out.bytes += ']';
    return out;
}

}  // namespace

apiResponse apiList(std::string_view resource, std::string_view id, const config::config& config) {
    const bool one = !id.empty();
    listing l{config, std::nullopt, {}};
    auto any = [](const auto&) { return true; };
    auto byID = [id](const auto& item) { return item.ID == id; };
    auto record = [](const auto& item) { return store::recordJSON(item); };

    if (resource == "nodes" || resource == "vpn") {
        const bool vpn = resource == "vpn";
        l.keep(
            config.Nodes, one, [vpn](const config::node& n) { return vpn ? config::managedPPP(n) : config::proxy(n); },
            byID, [&l](const config::node& n) { return l.node(n); });
    } else if (resource == "access") {
        const std::string source = config::accessSource(id, config);
        l.keep(
            config.rules(), one, any, [&](const config::rule& r) { return sameAPISource(source, r.Source); },
            listing::apiRule);
    } else if (resource == "wireless") {
        l.keep(config.Wireless, one, any, byID, listing::wirelessRow);
    } else if (resource == "forwards") {
        l.keep(config.Forwards, one, any, byID, record);
    } else if (resource == "users") {
        l.keep(config.Users, one, any, byID, record);
    } else if (resource == "rule_sets") {
        l.keep(config.RuleSets, one, any, byID, record);
    } else if (resource == "subscriptions") {
        l.keep(config.Subscriptions, one, any, byID, record);
    } else {
        return apiError(404, "resource not found");
    }

    if (one) {
        if (l.items.empty()) return apiError(404, "item not found");
        return apiEncodedReply(200, l.items.front());
    }
    std::string revision = config::configRevision(config);
    apiValue reply{{"items", joined(l.items)}};
    if (resource == "wireless") {
        auto view = wireless::wirelessManagement(revision, config);
        if (!view) return apiError(503, view.error().text());
        apiValue members = store::recordReply(*view);
        for (const char* key : {"radios", "bridges", "aps"}) reply.insert_or_assign(key, std::move(members.at(key)));
    }
    reply.insert_or_assign("revision", std::move(revision));
    return apiReply(200, "", reply);
}

apiResponse apiWrite(std::string_view method, std::string_view resource, std::string_view id, const apiBody& body,
                     const config::config& current) {
    auto [result, next] = apiMutation(method, resource, id, body, current);
    if (result.error) return apiError(result.status, result.error->text());
    // The rule or forward changed is restarted even when what the running
    // controller compares of it did not change.
    if (method == "PATCH" && !id.empty()) {
        if (resource == "access") next.apply.Access = {config::accessSource(id, current)};
        if (resource == "forwards") next.apply.Forwards = {std::string(id)};
    }
    if (auto saved = store::commitSection(next, resource, current); !saved) return apiError(409, saved.error().text());

    apiValue reply{{"ok", true}, {"id", result.key}, {"revision", config::configRevision(next)}};
    // The save may have bound the access point to a UCI section, which
    // changes the form of its source.
    if (resource == "wireless" && method != "DELETE") {
        std::string source = "wifi:" + result.key;
        for (const auto& w : next.Wireless)
            if (w.ID == result.key) {
                source = config::wirelessSource(w);
                break;
            }
        reply.insert_or_assign("source", std::move(source));
    }
    return apiReply(result.status, "", reply);
}

apiResponse apiSaveLists(const apiBody& body, const config::config& config) {
    config::config copy = config::clone(config);
    if (auto ok = decodeAPIFields(body, "direct_list block_list", copy); !ok) return apiError(400, ok.error().text());
    auto saved = store::commitSection(copy, "rule_sets", config);
    return apiOutcome(200, apiValue{{"ok", true}}, saved);
}

}  // namespace ovelix::api
