// The methods editor, management, dial, reset and save of the router RPC.
#include <string>

#include "config/config.h"
#include "config/config_json.h"
#include "ppp/dial.h"
#include "store/commit_section.h"
#include "store/reset.h"
#include "store/rpc.h"
#include "store/rpc_request.h"
#include "store/section_decode.h"

namespace ovelix::store {

namespace {

constexpr const char* resetRefused = "重置确认无效或配置已变化，请刷新页面后重试";

}  // namespace

Result<rpcReply> editorView(rpcContext& context) {
    return rpcReply{
        {"config", recordJSON(context.configuration)},
        {"revision", context.revision},
        {"configuration_warning", context.configuration.recovery},
    };
}

Result<rpcReply> managementView(rpcContext& context, const rpcHooks& hooks) {
    managementRequest r;
    if (auto ok = readRequest(context.input, smallRequestLimit, r, "invalid management request"); !ok)
        return fail(ok.error());
    const config::config& c = context.configuration;
    rpcReply section;
    if (r.Section == "users") {
        section["users"] = listOrNull(c.Users);
    } else if (r.Section == "api_token") {
        section["api_token"] = c.Token;
    } else if (r.Section == "rule_sets") {
        section["rule_sets"] = listOrNull(c.RuleSets);
        section["block_list"] = listOrNull(c.BlockList);
        section["direct_list"] = listOrNull(c.DirectList);
    } else if (r.Section == "subscriptions") {
        section["subscriptions"] = listOrNull(c.Subscriptions);
    } else if (r.Section == "wireless") {
        if (!hooks.wirelessManagement) return fail(notImplemented);
        return hooks.wirelessManagement(context);
    } else {
        return fail("invalid management section");
    }
    return rpcReply{{"config", nestedReply(section)}, {"revision", context.revision}};
}

Result<rpcReply> dialMethod(rpcContext& context) {
    dialRequest r;
    if (auto ok = readRequest(context.input, smallRequestLimit, r, "invalid dial request"); !ok)
        return fail(ok.error());
    if (r.Action != "up" && r.Action != "down" && r.Action != "restart") return fail("invalid dial request");
    if (auto ok = ppp::changePPPDialState(r.Node, r.Source, r.Action, context.configuration); !ok)
        return fail(ok.error());
    return rpcReply{{"ok", true}};
}

Result<rpcReply> resetMethod(rpcContext& context) {
    resetRequest r;
    if (!readRequest(context.input, smallRequestLimit, r, resetRefused) || r.Confirm != "RESET" ||
        r.Revision != context.revision)
        return fail(resetRefused);
    if (auto ok = resetConfig(context.configuration); !ok) return fail(ok.error());
    return rpcReply{{"ok", true}};
}

Result<saveCandidate> decodeSaveRequest(rpcContext& context) {
    saveRequest r;
    if (auto ok = readRequest(context.input, saveRequestLimit, r, "invalid save request"); !ok)
        return fail(ok.error());
    if (r.Revision != context.revision) return fail("configuration changed, reload the page before saving");
    // Only a whole configuration can replace a file that cannot be read.
    if (!context.configurationRead && !r.Section.empty()) return fail("配置不可用，请先导入完整配置或重置");

    saveCandidate candidate{std::move(r.Section), config::clone(context.configuration)};
    if (!decodeSection(candidate.section, r.Config, candidate.next)) return fail("invalid configuration JSON");
    if (!r.Apply.empty() && !json::unmarshal(r.Apply, candidate.next.apply)) return fail("invalid row apply targets");
    return candidate;
}

Result<rpcReply> saveMethod(rpcContext& context) {
    auto candidate = decodeSaveRequest(context);
    if (!candidate) return fail(candidate.error());
    config::config& next = candidate->next;
    if (auto ok = commitSection(next, candidate->section, context.configuration); !ok) return fail(ok.error());
    return rpcReply{
        {"ok", true},
        {"config", recordJSON(next)},
        {"revision", config::configRevision(next)},
    };
}

}  // namespace ovelix::store
