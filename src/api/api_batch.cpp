// Batches: many ids of one list resource in one request. Dialling VPN
// tunnels goes id by id and reports each; every other batch is all or
// nothing, one save.
#include <set>

#include "api/api.h"
#include "api/api_handlers.h"
#include "api/api_mutation.h"
#include "config/config.h"
#include "config/derived.h"
#include "ppp/dial.h"
#include "ppp/ppp_staging.h"
#include "store/commit_section.h"

namespace ovelix::api {

namespace {

inline constexpr std::size_t maxBatchIDs = 256;

struct batchBody {
    std::vector<std::string> IDs;
    std::string Action;
};
const json::recordTable<batchBody>& jsonTable(const batchBody*) {
    // One id past the limit is enough to refuse the list; a 16 MiB body of
    // empty texts must not become millions of strings first.
    static const auto t = json::makeTable<batchBody>("api.batchBody", {{
        json::member("ids", &batchBody::IDs, false, json::listBound<std::string>{.keep = maxBatchIDs + 1}),
        json::member("action", &batchBody::Action),
    }});
    return t;
}

// The configuration file as the next dial of a batch reads it: read again
// (the dial before may have stored its auto flag) and prepared as every
// request prepares it, so that no L2TP exit is dialled without its local
// port.
Result<config::config> preparedAgain() {
    auto c = config::readConfig(config::installedConfigPath);
    if (!c) return fail(c.error());
    if (auto ok = ppp::syncPPPAuth(*c); !ok) return fail(ok.error());
    if (auto ok = config::assignL2TPPorts(*c); !ok) return fail(ok.error());
    return c;
}

apiResponse dialBatch(const batchBody& request, const config::config& config) {
    std::set<std::string_view> seen;
    for (const auto& id : request.IDs)
        if (!seen.insert(id).second || !isVPNNode(id, config)) return apiError(400, "duplicate or unknown VPN id");
    const std::string_view verb = dialVerb(request.Action);
    json::Array items;
    items.reserve(request.IDs.size());
    config::config current = config::clone(config);
    for (std::size_t i = 0; i < request.IDs.size(); ++i) {
        const std::string& id = request.IDs[i];
        auto dialled = ppp::changePPPDialState(id, "", verb, current);
        json::Object item{{"id", id}, {"ok", dialled.has_value()}};
        if (!dialled) item.emplace("error", dialled.error().text());
        items.emplace_back(std::move(item));
        if (i + 1 == request.IDs.size()) break;
        auto next = preparedAgain();
        if (!next) return apiError(503, next.error().text());
        current = std::move(*next);
    }
    return apiReply(200, "", {{"items", std::move(items)}});
}

// The change a batch action makes to each item: the method and the members
// of the mutation, or the refusal of the action on this resource.
struct batchMutation {
    std::string_view method;
    apiBody fields;
};

std::expected<batchMutation, apiResponse> mutationOf(std::string_view resource, std::string_view action) {
    auto member = [](std::string_view key, bool value) {
        return apiBody{{std::string(key), json::rawMessage{value ? "true" : "false"}}};
    };
    if (action == "delete") return batchMutation{"DELETE", {}};
    if (action == "direct" || action == "proxy") {
        if (resource != "access" && resource != "forwards")
            return std::unexpected(apiError(400, "resource has no proxy mode"));
        return batchMutation{"PATCH", member("bypass", action == "direct")};
    }
    if (action == "enable" || action == "disable") {
        const bool enable = action == "enable";
        if (resource == "users" || resource == "wireless" || resource == "forwards")
            return batchMutation{"PATCH", member("disabled", !enable)};
        if (resource == "subscriptions" || resource == "rule_sets")
            return batchMutation{"PATCH", member("auto", enable)};
        return std::unexpected(apiError(400, "resource has no enable switch"));
    }
    return std::unexpected(apiError(400, "batch action must be delete, enable, disable, direct or proxy"));
}

}  // namespace

apiResponse apiBatch(std::string_view resource, const apiBody& body, const config::config& config) {
    batchBody request;
    if (auto ok = decodeAPIFields(body, "ids action", request);
        !ok || request.IDs.empty() || request.IDs.size() > maxBatchIDs)
        return apiError(400, "expected action and 1..256 ids");
    if (resource == "vpn" && (request.Action == "start" || request.Action == "stop" || request.Action == "redial"))
        return dialBatch(request, config);

    auto mutation = mutationOf(resource, request.Action);
    if (!mutation) return mutation.error();
    const bool access = resource == "access";
    // Every id changes the one working copy: a batch costs one copy of the
    // configuration, not one per id.
    config::config next = config::clone(config);
    std::set<std::string> seen;
    for (const auto& given : request.IDs) {
        std::string id = access ? config::accessSource(given, config) : given;
        if (id.empty() || !seen.insert(id).second) return apiError(400, "empty or duplicate id");
        auto applied = applyAPIMutation(mutation->method, resource, id, mutation->fields, next);
        if (applied.error) return apiError(applied.status, applied.error->text());
    }
    if (auto ok = store::commitSection(next, resource, config); !ok) return apiError(409, ok.error().text());
    return apiReply(200, "", {{"ok", true},
                              {"count", request.IDs.size()},
                              {"revision", config::configRevision(next)}});
}

}  // namespace ovelix::api
