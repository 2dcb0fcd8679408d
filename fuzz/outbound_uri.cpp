// Fuzz target outboundURI: any text through the share-link parser. What it
// gives is nothing (and then no name either) or an object with a text
// "type", a text "server" and a numeric "server_port", which the
// configuration's outbound check then accepts or refuses without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "config/outbound.h"
#include "sources/share_link.h"

namespace {

bool member(const ovelix::json::Object& o, const char* key, bool (ovelix::json::Value::*is)() const) {
    auto it = o.find(key);
    return it != o.end() && (it->second.*is)();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ovelix::sources::shareLink link = ovelix::sources::outboundURI(text);
    if (!link.outbound) {
        if (!link.name.empty()) std::abort();
        return 0;
    }
    const ovelix::json::Object& o = *link.outbound;
    if (!member(o, "type", &ovelix::json::Value::isString) || !member(o, "server", &ovelix::json::Value::isString) ||
        !member(o, "server_port", &ovelix::json::Value::isNumber))
        std::abort();
    (void)ovelix::config::parseOutbound(ovelix::json::encode(*link.outbound));
    return 0;
}
