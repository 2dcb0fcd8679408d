#include "store/dial_rules.h"

#include <string>

#include "render/nft_rules.h"
#include "system/command.h"

namespace ovelix::store {

Result<bool> updatePPPDialRules(const config::config& previous, const config::config& next) {
    const std::string rules = render::pppDialRules(next);
    if (rules == render::pppDialRules(previous)) return false;
    auto loaded = system::command("flush chain inet ovelix dial\n" + rules, "nft", {"-f", "-"});
    if (!loaded) return fail(loaded.error());
    return true;
}

}  // namespace ovelix::store
