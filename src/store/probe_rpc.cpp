// The router RPC's entry to probes and to the inspection of a share link.
#include "base/json_record.h"
#include "sources/node_import.h"
#include "store/probe.h"
#include "store/rpc_request.h"

namespace ovelix::store {

Result<rpcReply> probeRPC(std::string_view method, rpcContext& context) {
    auto text = readLimited(context.input, probeRequestLimit);
    if (!text) return fail(text.error());
    std::string_view object;
    if (auto found = decodeFirstObject(*text, object); !found) {
        if (found.error().contains(requestNotObject)) return fail(invalidProbeRequest);
        return fail(found.error());
    }
    probeRequest request;
    if (auto decoded = json::decodeChecked(object, request); !decoded) return fail(decoded.error());

    if (method == "inspect_uri") {
        auto node = sources::nodeInput(request.URI);
        if (!node) return fail(node.error());
        rpcReply reply;
        reply.emplace("label", node->name);
        reply.emplace("outbound_json", node->outboundJSON);
        return reply;
    }
    return objectReply(runProbe(request.Kind, request.ID, context.configuration));
}

}  // namespace ovelix::store
