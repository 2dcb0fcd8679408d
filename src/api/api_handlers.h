// The handlers the request front dispatches to once a request has passed
// its checks. Each replies itself (through apiReply, apiOutcome or
// apiError) and is called with the configuration as prepared (credentials
// refreshed, L2TP ports assigned); the write handlers run in the child of
// their own session with the configuration lock held, on the configuration
// re-read under it, and get the decoded body (empty for the actions that
// read none).
//
// Module api (floor 8).
#pragma once

#include <string_view>

#include "api/api_reply.h"
#include "api/api_request.h"
#include "base/error.h"
#include "config/records.h"

namespace ovelix::api {

// GET of a list resource (nodes, vpn, ...): the list, or one item by id.
apiResponse apiList(std::string_view resource, std::string_view id, const config::config& config);

// POST, PATCH or DELETE of a list resource without action.
apiResponse apiWrite(std::string_view method, std::string_view resource, std::string_view id, const apiBody& body,
                     const config::config& config);

// PATCH of the resource lists (direct_list, block_list).
apiResponse apiSaveLists(const apiBody& body, const config::config& config);

// PATCH of the resource settings.
apiResponse apiSaveSettings(const apiBody& body, const config::config& config);

// Every request with an action that is not a GET (the front let only POST
// through).
apiResponse apiAction(std::string_view resource, std::string_view id, std::string_view action, const apiBody& body,
                      const config::config& config);

// Import (reset false) or reset (reset true) of the whole configuration: the
// confirmation word ("IMPORT", "RESET"), then the current revision.
apiResponse apiReplaceConfig(const apiBody& body, bool reset, const config::config& config);

// A batch of 1 to 256 ids: from the action batch with the request's body, or
// from a one-item switch with a body of its one id. VPN dialling dials each
// id and replies one item per id; every other batch applies its mutation to
// each id on one working copy and saves once, or refuses and saves nothing.
apiResponse apiBatch(std::string_view resource, const apiBody& body, const config::config& config);

inline constexpr const char* staleRevisionText = "configuration changed, fetch a new revision";

// True when the configuration has a PPTP or L2TP node with this id.
bool isVPNNode(std::string_view id, const config::config& config);
// The dial command of a VPN action: start "up", stop "down", redial "restart".
std::string_view dialVerb(std::string_view action);

}  // namespace ovelix::api
