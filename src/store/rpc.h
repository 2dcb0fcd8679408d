// The router RPC: how the router's web interface reads and changes the
// system. rpcd runs `/usr/libexec/rpcd/ovelix`, which runs `ovelix rpc
// list` once to learn the methods and `ovelix rpc call METHOD` per request
// (its arguments as one JSON object on standard input). Every call writes
// exactly one JSON value and a newline, and exits with status 0.
//
// From the configuration lock on, a call runs in a child of its own session
// (system/own_session.h): rpcd kills a plugin at its time limit, and a save
// or a reset cut off there must still finish or roll back.
//
// Module store (floor 8).
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/records.h"
#include "store/rpc_hooks.h"
#include "store/rpc_reply.h"
#include "system/lock_file.h"

namespace ovelix::store {

inline constexpr const char* fallbackRecovery =
    "主配置和有效副本均不可用；防泄露快照保持独立。请导入正确配置或明确重置。";
inline constexpr const char* unknownMethod = "unknown RPC method";

// `ovelix rpc ARGS...`: "list", or "call METHOD"; anything else replies
// {"error":"invalid rpcd invocation"}. Always returns 0 (the exit status).
int rpcMain(std::span<const std::string> args);

// The reply of `rpc list`: each method with its argument names (every
// argument declared as a text, "").
rpcReply methodTable();

// One call, in this process: upload_file and logs at once; every other
// method (an unknown one too) under the configuration lock, on the
// configuration as read and prepared.
Result<rpcReply> rpcCall(std::string_view method);

// True for the methods that take the configuration lock (all but
// upload_file and logs); rpcMain runs these in a child of their own session.
bool takesConfigurationLock(std::string_view method);

// The configuration lock, tried again every `interval` while it is busy
// ("ovelix config is busy") and less than `limit` has passed since the first
// attempt; any other failure, or the busy error after the limit, is returned.
struct lockWait {
    std::chrono::milliseconds limit{3000};
    std::chrono::milliseconds interval{40};
};
Result<system::unlockFn> waitForConfigLock(const lockWait& wait = {});

// The configuration the methods get, get, editor, management, reset and
// save go on with when neither the file nor its valid copy can be read.
config::config fallbackConfiguration();

// Steps after the preparation: the method by name; "unknown RPC method"
// for a name that is none.
Result<rpcReply> dispatchMethod(std::string_view method, rpcContext& context, const rpcHooks& hooks);

// The methods, each on a prepared context.
Result<rpcReply> statusView(rpcContext& context);  // get
// What get shows of an sbp node's outbound: {type, server, port}, each null
// when missing or when the outbound does not parse.
json::Object outboundDetails(std::string_view outbound);
Result<rpcReply> editorView(rpcContext& context);  // editor
Result<rpcReply> managementView(rpcContext& context, const rpcHooks& hooks);
Result<rpcReply> dialMethod(rpcContext& context);
// reset: the confirmation ("RESET") and the revision checked, then resetConfig.
Result<rpcReply> resetMethod(rpcContext& context);
// save, up to the commit: the request read, its revision and section
// checked, the section decoded into a copy of the configuration and the
// apply targets into the copy. Nothing outside has changed.
struct saveCandidate {
    std::string section;
    config::config next;
};
Result<saveCandidate> decodeSaveRequest(rpcContext& context);
// save: the candidate through commitSection (store/commit_section.h), then
// the reply with the configuration as saved and its revision.
Result<rpcReply> saveMethod(rpcContext& context);

}  // namespace ovelix::store
