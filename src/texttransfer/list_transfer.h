// Export and import of one list of the configuration as list text.
//
// The export writes the records of one list, every stored field included.
// The import is an upsert by record identity: a row replaces the record of
// the same identity whole, a row of a new identity is appended, nothing is
// removed. It works on one copy of the configuration and hands that copy
// back; committing it is the caller's (the store floor, which owns the save
// pipeline).
//
// Module floor 3 (texttransfer): uses base and config.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "texttransfer/tsv.h"

namespace ovelix::texttransfer {

struct textExport {
    std::string text;
    std::size_t count = 0;  // records written
};

// The list's records in configuration order (nodes and vpn both out of the
// one node list, split by mode) as list text; "不支持该列表的文本导出" for a
// list that takes no part in text transfer.
Result<textExport> exportTextRows(std::string_view list, const config::config& c);

// How a list tells its records apart and which records it may hold.
template <class R>
struct listIdentity {
    // The record's identity; empty when it has none.
    std::function<std::string(const R&)> key;
    std::function<bool(const R&)> holds;
};

// Merges the rows into `records` (the caller's copy, moved in and handed
// back): each row decoded strictly into a fresh record (an unknown member
// or a value of the wrong type fails as "第N行：" and the JSON reader's
// error), then by its key put in place of the first record of that key or
// appended. The first failure returns no records. Defined for node, rule,
// forward, forwardUser, wirelessRule and subscription.
template <class R>
Result<std::vector<R>> mergeTextList(std::vector<R> records, std::span<const textRow> rows,
                                     const listIdentity<R>& identity);

struct textImport {
    std::size_t count = 0;  // data lines read, not records changed
    config::config next;    // a copy of the current configuration holding the merged list
};

// Reads the list text, merges its rows into a copy of `current` and applies
// the list's follow-ups (access sources in their stored form; node
// subscriptions kept from the current nodes and checked; a subscription
// whose url changed updated 0).
Result<textImport> importTextRows(std::string_view list, std::string_view text, const config::config& current);

}  // namespace ovelix::texttransfer
