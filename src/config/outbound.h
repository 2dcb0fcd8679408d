// A node's proxy-core outbound as the configuration holds it (sbp mode): the
// check validation makes and the form the renderer puts in the proxy core's
// configuration (render/sing_box.h).
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace ovelix::config {

// Checks and normalises a node's outbound JSON: at most 32768 bytes, one
// object of a supported type with a server and a whole port; the members that
// bind it to this router (tag, marks, detours, namespaces, interfaces,
// resolvers) are dropped, and so are empty or placeholder credentials.
Result<json::Object> parseOutbound(std::string_view text);

}  // namespace ovelix::config
