/*
 * Answers questions about the HTTP API from two constant tables, one of list resources with their
 * body members and one of query actions. The class of a resource, and through it the allowed
 * methods, follows from the first table plus a few names spelled out in the functions, so a new
 * row in fieldRows makes its resource a list. No function changes any state, and the views and
 * spans handed out stay valid while the program runs. Lookups are linear and compare names
 * exactly.
 */
#include "api/api_tables.h"

#include <algorithm>
#include <array>

#include "base/fields.h"
#include "texttransfer/tsv.h"

namespace ovelix::api {

namespace {

constexpr std::array<apiFieldRow, 8> fieldRows{{
    {"nodes", "name mode outbound server port username password"},
    {"vpn", "name mode network server port username password psk ipv6 auto encryption"},
    {"forwards", "name listen port node pre_node dns bypass user disabled lists"},
    {"users", "username password disabled"},
    {"access", "source remark mode node pre_node dns bypass lists"},
    {"wireless", "ssid radio bridge independent address encryption key disabled"},
    {"rule_sets", "name format content url auto update_time"},
    {"subscriptions", "name url auto update_time"},
}};

const std::vector<apiActionRow>& actionRows() {
    // Built on the first call, since the vectors in the rows need the heap. Later calls share the
    // same rows, and their being const keeps the spans from actionsOf valid.
    static const std::vector<apiActionRow> rows{
        {"nodes", {"import", "test", "batch"}},
        {"vpn", {"start", "stop", "redial", "test", "batch"}},
        {"access", {"test", "batch", "direct", "proxy"}},
        {"forwards", {"test", "batch", "direct", "proxy", "enable", "disable"}},
        {"users", {"batch", "enable", "disable"}},
        {"wireless", {"batch", "enable", "disable"}},
        {"subscriptions", {"refresh", "batch"}},
        {"rule_sets", {"refresh", "batch"}},
        {"settings", {"token"}},
        {"config", {"import", "reset"}},
    };
    return rows;
}

bool contains(std::span<const std::string_view> words, std::string_view w) {
    return std::find(words.begin(), words.end(), w) != words.end();
}

}  // namespace

std::span<const apiFieldRow> apiFields() { return fieldRows; }

std::span<const apiActionRow> apiActions() { return actionRows(); }

resourceClass classOf(std::string_view resource) {
    for (const auto& row : fieldRows)
        if (row.resource == resource) return resourceClass::list;
    if (contains(readOnlyResources, resource)) return resourceClass::readOnly;
    if (resource == "settings" || resource == "lists" || resource == "config") return resourceClass::fixed;
    return resourceClass::none;
}

std::string_view fieldWords(std::string_view resource) {
    for (const auto& row : fieldRows)
        if (row.resource == resource) return row.fields;
    return {};
}

std::vector<std::string_view> fieldsOf(std::string_view resource) { return fields(fieldWords(resource)); }

std::span<const std::string_view> actionsOf(std::string_view resource) {
    for (const auto& row : actionRows())
        if (row.resource == resource) return row.actions;
    return {};
}

bool acceptsAction(std::string_view resource, std::string_view action) {
    // These two actions are absent from actionRows; the text transfer module decides which
    // resources have them. An empty action matches no row and gives false.
    if ((action == "export_text" || action == "import_text") && texttransfer::isTextTransferResource(resource))
        return true;
    return contains(actionsOf(resource), action);
}

std::string_view allowedMethods(std::string_view resource, std::string_view action) {
    // The action is looked at before the resource and overrides its class: "users" alone allows
    // four methods, "users" with "batch" only POST. Whether the resource accepts the action is a
    // separate question, answered by acceptsAction.
    if (action == "export_text") return "GET";
    if (!action.empty()) return "POST";
    switch (classOf(resource)) {
    case resourceClass::list:
        return "GET, POST, PATCH, DELETE";
    case resourceClass::fixed:
        return resource == "config" ? "GET" : "GET, PATCH";
    // Read-only and unknown resources both end here, so the result does not tell whether the
    // resource exists; classOf does.
    default:
        return "GET";
    }
}

bool methodAllowed(std::string_view allowed, std::string_view method) {
    while (true) {
        std::size_t sep = allowed.find(", ");
        // At the last entry sep is npos and substr takes the whole rest. For "GET, PATCH" and the
        // method "PATCH", the first turn compares "GET" and the second "PATCH".
        if (allowed.substr(0, sep) == method) return true;
        if (sep == std::string_view::npos) return false;
        allowed = allowed.substr(sep + 2);
    }
}

bool refusesID(std::string_view action) {
    static constexpr std::string_view refusing[] = {"import", "reset", "token", "batch", "export_text", "import_text"};
    return contains(refusing, action);
}

bool readsBody(std::string_view method, std::string_view action) {
    if (method == "PATCH") return true;
    if (method != "POST") return false;
    static constexpr std::string_view withBody[] = {"import", "reset", "batch", "import_text"};
    // A POST with another action, such as "start" or "enable", counts as having no body to read.
    return action.empty() || contains(withBody, action);
}

long bodyLimit(std::string_view resource, std::string_view action) {
    if (resource == "config" || resource == "rule_sets" || action == "import_text") return largeBodyLimit;
    return smallBodyLimit;
}

}  // namespace ovelix::api
