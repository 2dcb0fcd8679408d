#include "ppp/nested_access.h"

namespace ovelix::ppp {

bool runningNestedAccess::close() {
    route.blockOnly = true;
    (void)route.refresh("");
    if (stopPPTP) {
        stopPPTP();
        if (pptpDone) pptpDone->wait();
        stopPPTP = nullptr;
        pptpDone = nullptr;
    }
    if (remove) {
        auto undo = std::move(remove);
        remove = nullptr;
        undo();
    }
    return true;
}

void runningNestedAccess::switchPPTPOuter(const config::nestedAccess& next) {
    route.blockOnly = true;
    (void)route.refresh("");
    if (stopPPTP) {
        stopPPTP();
        if (pptpDone) pptpDone->wait();
        stopPPTP = nullptr;
        pptpDone = nullptr;
    }
    config = next;
    outer.clear();
    retryAt = {};
    route.network = config::networkName(next.outer);
}

Result<nestedTable> stageNestedAccess(const nestedTable&, const config::config&) {
    // No binding is started yet: a configuration's nested bindings are not
    // dialled through their outer exit.
    return nestedTable{};
}

}  // namespace ovelix::ppp
