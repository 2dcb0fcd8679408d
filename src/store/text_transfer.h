// List text import committed through the save pipeline, and the router RPC
// method transfer_file: a list exported as text, or imported from the upload
// staging file an earlier upload_file assembled.
//
// Module store (floor 8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"
#include "config/records.h"
#include "store/rpc_hooks.h"
#include "store/rpc_reply.h"

namespace ovelix::store {

inline constexpr std::size_t transferRequestLimit = 4096;
// The largest upload staging file a list import takes: the list text limit.
inline constexpr std::size_t transferFileLimit = 4194304;

// The reply of a list text import, {"count", "ok", "revision"}.
struct textImportReply {
    std::int64_t count = 0;  // data lines read
    bool ok = true;
    std::string revision;  // of the configuration after the import
};
const json::recordTable<textImportReply>& jsonTable(const textImportReply*);

// Imports `text` into `list` of a copy of `current` and, when a data line
// was read, commits the copy (commitSection, the list as the section,
// `current` as the stored configuration). Errors of the import and of the
// commit pass unchanged. The caller holds the configuration lock.
Result<textImportReply> commitTextRows(std::string_view list, std::string_view text, const config::config& current);

// The argument object of transfer_file: these five members and no other.
struct transferFileRequest {
    std::string Session;  // ubus_rpc_session: accepted, not used
    std::string Section;
    std::string Action;
    std::string Key;
    std::string Revision;
};
const json::recordTable<transferFileRequest>& jsonTable(const transferFileRequest*);

// The first JSON value of a request text into `out`, any member but the five
// refused (the JSON reader's error); `null` fails with "无效的文件操作", as an
// argument that names no action.
Status decodeTransferRequest(std::string_view text, transferFileRequest& out);

// transfer_file on the configuration the call read: reads its argument
// object (at most 4096 bytes) from context.input. "export" replies {"count",
// "revision", "text"}; "import" checks the revision, the key and the staging
// file, takes the file (removed once its checks passed, whatever follows)
// and replies what commitTextRows does; any other action (a `null`
// argument too) fails with "无效的文件操作".
Result<rpcReply> transferFileRPC(rpcContext& context);

}  // namespace ovelix::store
