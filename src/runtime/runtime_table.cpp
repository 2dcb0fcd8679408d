/*
 * Finds out from one nft listing whether the controller's table is loaded, and offers the answer
 * either with the failure kept apart or as a plain yes or no.
 */
#include "runtime/runtime_table.h"

#include <sstream>
#include <string>

#include "base/fields.h"
#include "render/nft_rules.h"
#include "system/command.h"

namespace ovelix::runtime {

Result<tableState> runtimeTableState() {
    auto listed = system::command("", "nft", {"list", "tables", "inet"});
    if (!listed) return fail(listed.error());
    std::istringstream in(*listed);
    for (std::string line; std::getline(in, line);) {
        auto words = fields(line);
        // The name is compared as a whole word, so a table whose name only begins the same does
        // not match.
        if (words.size() == 3 && words[0] == "table" && words[1] == "inet" && words[2] == render::nftTable)
            return tableState::present;
    }
    return tableState::absent;
}

bool runtimeActive() {
    auto table = runtimeTableState();
    return table && *table == tableState::present;
}

}  // namespace ovelix::runtime
