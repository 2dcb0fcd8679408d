// The actions, batches, settings and configuration replace of the API: not
// built yet. Each answers 503 "not implemented" after the front's checks,
// authentication and the lock.
#include "api/api_handlers.h"

namespace ovelix::api {

apiResponse apiSaveSettings(const apiBody&, const config::config&) { return notImplementedReply(); }

apiResponse apiAction(std::string_view, std::string_view, std::string_view, std::string_view, const apiBody&,
                      const config::config&) {
    return notImplementedReply();
}

}  // namespace ovelix::api
