// The list text reader: any bytes as a file of any list (the first byte picks
// the list, so one corpus covers all seven). Nothing may crash or outgrow the
// reader's bounds, and every row it accepts is one JSON object.
#include "base/json.h"
#include "fuzz.h"
#include "texttransfer/tsv.h"

using namespace ovelix;

OVELIX_FUZZ_TARGET(input) {
    if (input.empty()) return;
    const auto& lists = texttransfer::textTransferResources;
    std::string_view list = lists[static_cast<unsigned char>(input[0]) % lists.size()];
    auto rows = texttransfer::parseTextRows(list, input.substr(1));
    if (!rows) return;
    fuzz::require(rows->size() <= texttransfer::maxImportRows, "at most the row limit");
    std::size_t last = 0;
    for (const auto& row : *rows) {
        fuzz::require(row.number > last, "line numbers in file order");
        last = row.number;
        fuzz::require(!row.value.empty() && row.value.front() == '{', "a row is an object");
        fuzz::require(json::checkValid(row.value).has_value(), "a row is JSON");
    }
}
