// The list text download's text: not built yet ("not implemented", replied
// 409 as any failure of the export).
#include "api/api_handlers.h"
#include "store/rpc_hooks.h"

namespace ovelix::api {

Result<std::string> exportListText(std::string_view, const config::config&) { return fail(store::notImplemented); }

}  // namespace ovelix::api
