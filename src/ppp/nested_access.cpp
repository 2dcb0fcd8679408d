#include "ppp/nested_access.h"

#include "system/command.h"

namespace ovelix::ppp {

void runningNestedAccess::stopNestedPPTP() {
    if (!stopPPTP) return;
    (void)system::command("", "ip", {"link", "set", "dev", "pptp-" + config::networkName(config.inner), "down"});
    stopPPTP();
    // The registry stop has waited (bounded) for the exit already.
    if (pptpDone) (void)pptpDone->waitFor(std::chrono::seconds(10));
    stopPPTP = nullptr;
    pptpDone = nullptr;
}

bool runningNestedAccess::close() {
    route.blockOnly = true;
    (void)route.refresh("");
    stopNestedPPTP();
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
    stopNestedPPTP();
    config = next;
    outer.clear();
    retryAt = {};
    route.network = config::networkName(next.outer);
}

void runningNestedAccess::refresh(const config::config&) {
    // Nothing is dialled through an outer exit yet (the staging starts no
    // binding), so there is no inner to follow or redial.
}

Result<nestedTable> stageNestedAccess(const nestedTable&, const config::config&) {
    // No binding is started yet: a configuration's nested bindings are not
    // dialled through their outer exit.
    return nestedTable{};
}

}  // namespace ovelix::ppp
