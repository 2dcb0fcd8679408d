// The reads of the API that are not list listings.
#include "api/api.h"
#include "api/api_handlers.h"
#include "api/api_tables.h"
#include "base/digest.h"
#include "config/config.h"
#include "config/config_json.h"
#include "runtime/runtime_table.h"
#include "store/clients.h"
#include "store/logs.h"
#include "upgrade/service_control.h"

namespace ovelix::api {

namespace {

json::Array words(std::span<const std::string_view> list) {
    json::Array out;
    out.reserve(list.size());
    for (auto w : list) out.emplace_back(w);
    return out;
}

apiValue settingsReply(const config::config& c, std::string revision) {
    return {
        {"lan", c.LAN},
        {"lan_zone", c.LANZone},
        {"disabled", c.Disabled},
        {"test_site", c.TestSite},
        {"test_host", c.TestHost},
        {"manual_ppp", c.ManualPPP},
        {"has_token", !c.Token.empty()},
        {"revision", std::move(revision)},
    };
}

apiValue listsReply(const config::config& c, std::string revision) {
    return {
        {"direct_list", store::listOrNull(c.DirectList)},
        {"block_list", store::listOrNull(c.BlockList)},
        {"revision", std::move(revision)},
    };
}

// The revision is the digest of the very bytes replied: one encoding of a
// configuration that may hold megabytes of rule-set contents.
apiValue configReply(const config::config& c) {
    store::encodedJSON compact{config::encodeConfig(c)};
    std::string revision = sha256Hex(compact.bytes);
    return {{"config", std::move(compact)}, {"revision", std::move(revision)}};
}

// The log view's own request, {"scope": ...}, encoded as any request is.
std::string logRequest(std::string_view id) {
    return json::encode(json::Object{{"scope", id.empty() ? std::string("ovelix") : std::string(id)}});
}

}  // namespace

apiValue statusReply(const config::config& c) {
    return {
        {"version", config::ovelixVersion},
        {"runtime_version", upgrade::runtimeVersion()},
        {"enabled", !c.Disabled},
        {"active", runtime::runtimeActive()},
        {"revision", config::configRevision(c)},
        {"configuration_warning", c.recovery},
    };
}

apiValue schemaReply() {
    json::Object resources;
    for (const auto& row : apiFields()) {
        json::Array actions = words(actionsOf(row.resource));
        if (acceptsAction(row.resource, "export_text")) {
            actions.emplace_back("export_text");
            actions.emplace_back("import_text");
        }
        const auto fields = fieldsOf(row.resource);
        resources.emplace(std::string(row.resource),
                          json::Object{
                              {"methods", json::Array{"GET", "POST", "PATCH", "DELETE"}},
                              {"fields", words(fields)},
                              {"actions", std::move(actions)},
                          });
    }
    return {
        {"version", config::ovelixVersion},
        {"resources", std::move(resources)},
        {"read_only", words(readOnlyResources)},
        {"settings", "GET/PATCH; POST action=token"},
        {"lists", "GET/PATCH direct_list,block_list"},
        {"config", "GET; POST action=import/reset with revision and confirmation"},
    };
}

apiResponse apiRead(const apiRequest& request, const config::config& config) {
    const std::string& resource = request.resource;
    const bool list = classOf(resource) == resourceClass::list;
    if (!request.id.empty() && !list && resource != "logs") return apiError(400, "this resource has no id");
    if (list) return apiList(resource, request.id, config);
    if (resource == "status") return apiReply(200, "", statusReply(config));
    if (resource == "schema") return apiReply(200, "", schemaReply());
    if (resource == "logs") return apiOutcome(200, store::readRuntimeLogs(logRequest(request.id)));
    if (resource == "connections") return apiOutcome(200, store::connectionList(config));
    if (resource == "config") return apiReply(200, "", configReply(config));
    const std::string revision = config::configRevision(config);
    if (resource == "settings") return apiReply(200, "", settingsReply(config, revision));
    return apiReply(200, "", listsReply(config, revision));  // lists
}

}  // namespace ovelix::api
