// libFuzzer target for the list text reader: any bytes as a file of any list.
// The first byte picks the list, so one corpus covers all seven. Every row it
// accepts must be one compact JSON object, and nothing may crash, hang or
// outgrow the reader's bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "texttransfer/tsv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ovelix;
    if (size == 0) return 0;
    const auto& lists = texttransfer::textTransferResources;
    std::string_view list = lists[data[0] % lists.size()];
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    auto rows = texttransfer::parseTextRows(list, text);
    if (!rows) return 0;
    if (rows->size() > texttransfer::maxImportRows) std::abort();
    std::size_t last = 0;
    for (const auto& row : *rows) {
        if (row.number <= last) std::abort();
        last = row.number;
        if (row.value.empty() || row.value.front() != '{' || !json::checkValid(row.value)) std::abort();
    }
    return 0;
}
