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

// Reply of a handler not built yet: 503 {"error": "not implemented"}.
apiResponse notImplementedReply();

// GET of a list resource (nodes, vpn, ...): the list, or one item by id.
apiResponse apiList(std::string_view resource, std::string_view id, const config::config& config);

// POST, PATCH or DELETE of a list resource without action.
apiResponse apiWrite(std::string_view method, std::string_view resource, std::string_view id, const apiBody& body,
                     const config::config& config);

// PATCH of the resource lists (direct_list, block_list).
apiResponse apiSaveLists(const apiBody& body, const config::config& config);

// PATCH of the resource settings.
apiResponse apiSaveSettings(const apiBody& body, const config::config& config);

// Every request with an action that is not a GET.
apiResponse apiAction(std::string_view method, std::string_view resource, std::string_view id,
                      std::string_view action, const apiBody& body, const config::config& config);

// The list text of a list of text transfer, exactly as a download carries it;
// a failure is replied 409 with its text.
Result<std::string> exportListText(std::string_view resource, const config::config& config);

}  // namespace ovelix::api
