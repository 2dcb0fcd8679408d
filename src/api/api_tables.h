// What the HTTP management API serves: its resources by class, the members a
// create or update of a list item may carry, the actions each resource takes
// and the methods each allows. Fixed for the life of the program.
//
// Module api (floor 8): includes store and everything below it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovelix::api {

enum class resourceClass {
    none,      // not a resource
    list,      // nodes, vpn, ... (apiFields)
    readOnly,  // status, logs, connections, schema
    fixed,     // settings, lists, config
};

// A list resource and the blank-separated body members its items take.
struct apiFieldRow {
    std::string_view resource;
    std::string_view fields;
};
// In the order the schema lists them.
std::span<const apiFieldRow> apiFields();

// A resource and the query actions it accepts, in this order.
struct apiActionRow {
    std::string_view resource;
    std::vector<std::string_view> actions;
};
std::span<const apiActionRow> apiActions();

inline constexpr std::string_view readOnlyResources[] = {"status", "logs", "connections", "schema"};

resourceClass classOf(std::string_view resource);

// The blank-separated fields of a list resource ("" for any other).
std::string_view fieldWords(std::string_view resource);
// The same as words (none for any other resource).
std::vector<std::string_view> fieldsOf(std::string_view resource);
// The actions of apiActions for the resource (none without a row).
std::span<const std::string_view> actionsOf(std::string_view resource);

// True when the resource accepts the action: its apiActions row, and for a
// list of list text transfer also export_text and import_text.
bool acceptsAction(std::string_view resource, std::string_view action);

// The Allow list of the resource ("GET, POST, PATCH, DELETE" ...), replaced
// by "GET" for export_text and "POST" for any other action.
std::string_view allowedMethods(std::string_view resource, std::string_view action);

// True when `method` is one of the comma-blank separated `allowed` (exact,
// case-sensitive).
bool methodAllowed(std::string_view allowed, std::string_view method);

// Actions that reject a query id.
bool refusesID(std::string_view action);

// Whether the request carries a body that is read: PATCH, POST without
// action, POST with import, reset, batch or import_text.
bool readsBody(std::string_view method, std::string_view action);

// The body limit of the request in bytes: 16 MiB for config, rule_sets and
// import_text, 64 KiB for the rest.
inline constexpr long smallBodyLimit = 65536;
inline constexpr long largeBodyLimit = 16777216;
long bodyLimit(std::string_view resource, std::string_view action);

}  // namespace ovelix::api
