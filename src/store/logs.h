// The log view: the recent system-log lines that concern one area of the
// system (the router RPC's logs, the management API's logs resource). Reads
// only; takes no lock.
//
// Module store (floor 8).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/rpc_reply.h"

namespace ovelix::store {

inline constexpr int logReadLines = 1000;  // logread -l
inline constexpr std::size_t logReplyLines = 300;

// The words of a scope (a line matches when its lower-cased text contains
// one of them); nullptr for a name that is not a scope (names match exactly).
// "all" has no words and matches every line.
const std::vector<std::string_view>* logScopeWords(std::string_view scope);

// The lines of logread's output that the scope keeps, oldest first, at most
// the last logReplyLines of them.
std::vector<std::string> scopedLogLines(std::string_view logreadOutput, std::string_view scope);

// The request {"scope": ...} (cut at smallRequestLimit bytes) ->
// {"lines": [...]}. Errors: "invalid log request", "invalid log scope",
// "读取系统日志失败" (logread failed).
Result<rpcReply> readRuntimeLogs(std::string_view request);

}  // namespace ovelix::store
