// The write handlers of the API that are not plain item mutations: the
// settings PATCH, the actions (probes, dial control, node import, token
// rotation, refreshes, the one-item switches, list text import) and the
// whole-configuration import and reset.
#include <array>
#include <cstdint>

#include "api/api_handlers.h"
#include "api/api_mutation.h"
#include "base/digest.h"
#include "base/random.h"
#include "config/config.h"
#include "config/config_json.h"
#include "config/derived.h"
#include "ppp/dial.h"
#include "sources/node_import.h"
#include "sources/rule_set_refresh.h"
#include "sources/subscriptions.h"
#include "store/commit_section.h"
#include "store/probe.h"
#include "store/reset.h"
#include "store/text_transfer.h"

namespace ovelix::api {

namespace {

// The member names a settings PATCH hands to decodeAPIFields, separated by spaces; apiSaveSettings
// decodes them straight into a copy of the configuration.
constexpr std::string_view settingsWords = "lan lan_zone disabled test_site test_host manual_ppp token";
constexpr const char* nodeTextText = "expected text containing one node per line";

struct nodeImportBody {
    std::string Text;
};
const json::recordTable<nodeImportBody>& jsonTable(const nodeImportBody*) {
    static const auto t = json::makeTable<nodeImportBody>("api.nodeImportBody", {{
        json::member("text", &nodeImportBody::Text),
    }});
    return t;
}

struct textImportBody {
    std::string Text;
    // Must equal the revision of the configuration read under the lock, or importTextAction
    // answers 409 and imports nothing.
    std::string Revision;
};
const json::recordTable<textImportBody>& jsonTable(const textImportBody*) {
    static const auto t = json::makeTable<textImportBody>("api.textImportBody", {{
        json::member("text", &textImportBody::Text),
        json::member("revision", &textImportBody::Revision),
    }});
    return t;
}

// The body of an import or reset of the whole configuration; the document
// is kept as sent, for decodeConfig.
struct replaceBody {
    std::string Revision;
    // Compared exactly, case included, with "RESET" or "IMPORT".
    std::string Confirm;
    json::rawMessage Config;
};
const json::recordTable<replaceBody>& jsonTable(const replaceBody*) {
    static const auto t = json::makeTable<replaceBody>("api.replaceBody", {{
        json::member("revision", &replaceBody::Revision),
        json::member("confirm", &replaceBody::Confirm),
        json::member("config", &replaceBody::Config),
    }});
    return t;
}

const apiValue okReply{{"ok", true}};

// The kind a probe takes for the resource.
std::string_view probeKind(std::string_view resource) {
    // The list resources are plural and the probe kinds singular, so "nodes" becomes "node". Any
    // other word is returned as the caller's own view, so the result must not outlive the
    // argument.
    if (resource == "nodes") return "node";
    if (resource == "forwards") return "forward";
    return resource;  // vpn, access
}

apiResponse testAction(std::string_view resource, std::string_view id, const config::config& config) {
    if (id.empty()) return apiError(400, "test requires id");
    std::string target(id);
    if (resource == "access") {
        // The rule is probed by the source it is stored under, whatever form
        // of it the query wrote.
        target = config::accessSource(id, config);
        // When no stored rule matches, target stays as accessSource gave it and the probe is run
        // with that.
        for (const auto& r : config.rules()) {
            if (sameAPISource(target, r.Source)) {
                target = r.Source;
                break;
            }
        }
    }
    return apiReply(200, "", store::objectReply(store::runProbe(probeKind(resource), target, config)).value_or(apiValue{}));
}

apiResponse dialAction(std::string_view id, std::string_view action, const config::config& config) {
    // An empty id fails here too, since isVPNNode refuses it, so a dial without id answers 404 and
    // not 400.
    if (!isVPNNode(id, config)) return apiError(404, "vpn not found");
    // The dial command stores the auto flag in the configuration it is given.
    config::config current = config::clone(config);
    auto dialled = ppp::changePPPDialState(std::string(id), "", dialVerb(action), current);
    return apiOutcome(200, okReply, dialled);
}

apiResponse importNodesAction(const apiBody& body, const config::config& config) {
    nodeImportBody request;
    // A body that does not decode and an empty text get the same reply; the decoder's own message
    // is not passed on.
    if (auto ok = decodeAPIFields(body, "text", request); !ok || request.Text.empty())
        return apiError(400, nodeTextText);
    return apiOutcome(201, store::objectReply(sources::importNodes(request.Text, config)));
}

apiResponse tokenAction(const config::config& config) {
    // 32 random bytes become a token of 64 lowercase hex characters. When the random source fails,
    // the request ends with 503 before the stored token is touched.
    std::array<std::uint8_t, 32> bytes{};
    if (auto ok = randomBytes(bytes); !ok) return apiError(503, ok.error().text());
    config::config next = config::clone(config);
    next.Token = hexLower(bytes.data(), bytes.size());
    // The save comes before the reply, so a client is handed the new token only once it has been
    // committed; on a 409 it has to go on using the old one.
    if (auto ok = store::commitSection(next, "settings", config); !ok) return apiError(409, ok.error().text());
    return apiReply(200, "", {{"ok", true}, {"token", next.Token}});
}

apiResponse refreshAction(std::string_view resource, std::string_view id, const config::config& config) {
    // Only "subscriptions" is told apart here; every other resource that gets this far is
    // refreshed as destination sets. The id is handed on as it came, empty included.
    if (resource == "subscriptions") return apiOutcome(200, store::objectReply(sources::refreshSubscriptions(id, config)));
    sources::refreshOutcome done = sources::refreshDestinationSets(id, config);
    // The count is replied only when the status holds no error.
    if (!done.status) return apiError(409, done.status.error().text());
    return apiReply(200, "", {{"ok", true}, {"count", done.count}});
}

// A one-item switch: a batch of its one id.
apiResponse switchAction(std::string_view resource, std::string_view id, std::string_view action,
                         const config::config& config) {
    // apiBatch would refuse an empty id as well, but with a text about duplicates that makes no
    // sense for a single item.
    if (id.empty()) return apiError(400, "action requires id");
    apiBody body;
    // apiBatch decodes its members from raw JSON, so both values are encoded and not pasted
    // between quotes, which keeps an id containing a quote intact. For id "a1" and action
    // "disable" on users the body is ids ["a1"] and action "disable", which apiBatch turns into a
    // PATCH of disabled to true.
    body.emplace("ids", json::rawMessage{json::encode(json::Array{std::string(id)})});
    body.emplace("action", json::rawMessage{json::encode(json::Value(std::string(action)))});
    return apiBatch(resource, body, config);
}

apiResponse importTextAction(std::string_view resource, const apiBody& body, const config::config& config) {
    textImportBody request;
    if (auto ok = decodeAPIFields(body, "text revision", request); !ok) return apiError(400, ok.error().text());
    // Checked before the rows are parsed: a text edited from an older listing would otherwise
    // overwrite changes made since.
    if (request.Revision != config::configRevision(config)) return apiError(409, staleRevisionText);
    auto imported = store::commitTextRows(resource, request.Text, config);
    if (!imported) return apiError(409, imported.error().text());
    return apiReply(200, "", store::recordReply(*imported));
}

}  // namespace

bool isVPNNode(std::string_view id, const config::config& config) {
    if (id.empty()) return false;
    // The first node with the id decides: if it is not a managed PPP node the answer is false, and
    // later nodes are not looked at.
    for (const auto& n : config.Nodes)
        if (n.ID == id) return config::managedPPP(n);
    return false;
}

std::string_view dialVerb(std::string_view action) {
    if (action == "start") return "up";
    if (action == "stop") return "down";
    // Anything but "start" and "stop" ends up here, so callers must first make sure the action is
    // one of start, stop and redial, as apiAction and apiBatch do.
    return "restart";
}

apiResponse apiSaveSettings(const apiBody& body, const config::config& config) {
    // Decoding writes into the copy, so a body refused halfway leaves the configuration passed in
    // as it was, and commitSection can still be given both the new and the previous state.
    config::config next = config::clone(config);
    if (auto ok = decodeAPIFields(body, settingsWords, next); !ok) return apiError(400, ok.error().text());
    if (auto ok = store::commitSection(next, "settings", config); !ok) return apiError(409, ok.error().text());
    // Computed from the saved copy, so the client can send it with its next revision-checked
    // request without reading the configuration again.
    return apiReply(200, "", {{"ok", true}, {"revision", config::configRevision(next)}});
}

apiResponse apiReplaceConfig(const apiBody& body, bool reset, const config::config& config) {
    const std::string_view word = reset ? "RESET" : "IMPORT";
    replaceBody request;
    // A reset names no "config" member, since it carries no document. A decoding failure and a
    // wrong word share one reply, and both are answered before the revision is compared: a request
    // with a wrong word and a stale revision gets 400, not 409.
    auto decoded = decodeAPIFields(body, reset ? "revision confirm" : "revision confirm config", request);
    if (!decoded || request.Confirm != word)
        return apiError(400, std::string("explicit confirmation required: ").append(word));
    if (request.Revision != config::configRevision(config)) return apiError(409, staleRevisionText);
    if (reset) {
        auto done = store::resetConfig(config);
        return apiOutcome(200, okReply, done);
    }
    config::decodedConfig imported = config::decodeConfig(request.Config.bytes);
    // Only the decoded value is used from here on, so the raw document, which holds a whole
    // configuration, is dropped before the save.
    request.Config = {};
    if (imported.error) return apiError(400, imported.error->text());
    // The section name is empty because the import replaces the whole configuration, where a
    // settings save names "settings".
    if (auto ok = store::commitSection(imported.value, "", config); !ok) return apiError(409, ok.error().text());
    return apiReply(200, "", okReply);
}

// Tests the action first and the resource only where one word has two meanings: "import" on config
// replaces the whole configuration, and on any other resource it imports nodes. Which resource may
// take which action is not checked again here, so a new action has to be admitted by the front as
// well as added to this chain.
apiResponse apiAction(std::string_view resource, std::string_view id, std::string_view action, const apiBody& body,
                      const config::config& config) {
    if (action == "test") return testAction(resource, id, config);
    if (action == "start" || action == "stop" || action == "redial") return dialAction(id, action, config);
    if (action == "import") {
        if (resource == "config") return apiReplaceConfig(body, false, config);
        return importNodesAction(body, config);
    }
    if (action == "reset") return apiReplaceConfig(body, true, config);
    if (action == "token") return tokenAction(config);
    if (action == "refresh") return refreshAction(resource, id, config);
    // These four share the batch path, so a single switch and a batch follow the same rules and
    // both commit through apiBatch.
    if (action == "direct" || action == "proxy" || action == "enable" || action == "disable")
        return switchAction(resource, id, action, config);
    if (action == "batch") return apiBatch(resource, body, config);
    if (action == "import_text") return importTextAction(resource, body, config);
    // The front lets no other action through.
    return apiError(400, "unsupported action for this resource");
}

}  // namespace ovelix::api
