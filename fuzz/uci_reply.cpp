// UCI configurations as ubus returns them (their options come from files any
// tool on the router may write) and everything the wireless management
// derives from them without running anything: the option accessors, the view
// and the used subnets.
#include "base/json_record.h"
#include "fuzz.h"
#include "wireless/prepare.h"
#include "wireless/view.h"

using namespace ovelix;

OVELIX_FUZZ_TARGET(input) {
    auto c = wireless::decodeUCIReply(input);
    if (!c) return;
    for (const auto& [name, s] : *c) {
        for (const auto& [option, value] : s.options) {
            std::string text = s.text(option);
            fuzz::require(value.isString() || text.empty(), "only a string has a text");
            for (const std::string& v : s.values(option)) fuzz::require(!v.empty() || value.isArray(), "words are not empty");
        }
        for (const net::Prefix& p : wireless::sectionSubnets(s)) fuzz::require(p.bits <= p.addr.bitLen(), "a used subnet is a prefix");
    }
    // The same configuration as wireless and as network.
    wireless::wirelessView v = wireless::buildView("r", {}, *c, *c);
    fuzz::require(json::checkValid(json::marshal(v)).has_value(), "the view is JSON");
}
