// The share-link parser behind node import, subscriptions and the save of an
// sbp node. Whatever it gives is nothing (and then no name either) or an
// object with a text "type", a text "server" and a numeric "server_port",
// which the configuration's outbound check then accepts or refuses.
#include "base/json.h"
#include "config/outbound.h"
#include "fuzz.h"
#include "sources/share_link.h"

using namespace ovelix;

namespace {

bool has(const json::Object& o, const char* key, bool (json::Value::*is)() const) {
    auto it = o.find(key);
    return it != o.end() && (it->second.*is)();
}

}  // namespace

OVELIX_FUZZ_TARGET(input) {
    sources::shareLink link = sources::outboundURI(input);
    if (!link.outbound) {
        fuzz::require(link.name.empty(), "no outbound, no name");
        return;
    }
    const json::Object& o = *link.outbound;
    fuzz::require(has(o, "type", &json::Value::isString), "a text type");
    fuzz::require(has(o, "server", &json::Value::isString), "a text server");
    fuzz::require(has(o, "server_port", &json::Value::isNumber), "a numeric port");
    (void)config::parseOutbound(json::encode(*link.outbound));
}
