// The list reads and item mutations of the API: not built yet. Each answers
// 503 "not implemented" after the front's checks, authentication and (for
// writes) the lock.
#include "api/api_handlers.h"

namespace ovelix::api {

apiResponse apiList(std::string_view, std::string_view, const config::config&) { return notImplementedReply(); }

apiResponse apiWrite(std::string_view, std::string_view, std::string_view, const apiBody&, const config::config&) {
    return notImplementedReply();
}

apiResponse apiSaveLists(const apiBody&, const config::config&) { return notImplementedReply(); }

}  // namespace ovelix::api
