// The seams of the router RPC for the methods whose work lives in other
// parts of the system: each is one typed function slot, filled once by the
// command line (src/cli) before dispatch, or replaced by a direct call where
// the floors allow. A slot left empty answers {"error":"not implemented"} at
// the point where it would be called, after the call's own checks.
//
// Every hook runs inside rpcCall: in the child of its own session, under the
// configuration lock (upload_file alone runs without lock and before any
// configuration is read), with the configuration prepared as below. A hook
// that reads a request of its own reads it from `context.input` (standard
// input) through store/rpc_request.h, with its method's limit.
//
// Module store (floor 8).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/records.h"
#include "store/rpc_reply.h"

namespace ovelix::store {

inline constexpr const char* notImplemented = "not implemented";

// What rpcCall prepared for a method.
struct rpcContext {
    // /etc/ovelix.json as read (or its valid copy), with the L2TP credentials
    // refreshed from UCI and the L2TP ports assigned in memory; the fallback
    // configuration when the file was unreadable and the method goes on.
    config::config configuration;
    // False while `configuration` is the fallback.
    bool configurationRead = false;
    // configRevision of `configuration` as prepared.
    std::string revision;
    // Where the request comes from: standard input.
    int input = 0;
};

struct rpcHooks {
    // probe and inspect_uri (method names the one): reads its own request
    // (probeRequestLimit) and replies the probe result or {label, outbound_json}.
    std::function<Result<rpcReply>(std::string_view method, rpcContext& context)> probeRPC;

    // upload_file: one chunk into the upload staging file; reads its own
    // request from `input`. No lock, no configuration.
    std::function<Result<rpcReply>(int input)> uploadFileChunk;

    // import_nodes, with the text of its request {text}.
    std::function<Result<rpcReply>(std::string_view text, rpcContext& context)> importNodes;

    // refresh_subscription, with the id of its request {id}.
    std::function<Result<rpcReply>(std::string_view id, rpcContext& context)> refreshSubscriptions;

    // refresh_rules: reads its own request.
    std::function<Result<rpcReply>(rpcContext& context)> refreshDestinationRPC;

    // management with section "wireless": the wireless view with
    // context.revision as its revision.
    std::function<Result<rpcReply>(rpcContext& context)> wirelessManagement;
};

// Sets every slot (the command line, once, before dispatch).
void setRpcHooks(rpcHooks hooks);
const rpcHooks& currentRpcHooks();

}  // namespace ovelix::store
