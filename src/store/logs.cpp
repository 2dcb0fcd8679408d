#include "store/logs.h"

#include <array>
#include <utility>

#include "base/unicode.h"
#include "store/rpc_request.h"
#include "system/command.h"

namespace ovelix::store {

namespace {

struct logScope {
    std::string_view name;
    std::vector<std::string_view> words;
};

const std::array<logScope, 6>& logScopes() {
    static const std::array<logScope, 6> scopes{{
        {"all", {}},
        {"ovelix", {"ovelix", "sing-box"}},
        {"ppp", {"pppd", "pptp", "xl2tpd", "l2tp", "开机拨号", "开机自动连接"}},
        {"ipsec", {"ipsec", "strongswan", "charon"}},
        {"subscription", {"ovelix-subscriptions"}},
        {"network", {"netifd", "firewall", "dnsmasq", "passwall", "odhcpd"}},
    }};
    return scopes;
}

}  // namespace

const std::vector<std::string_view>* logScopeWords(std::string_view scope) {
    for (const auto& s : logScopes())
        if (s.name == scope) return &s.words;
    return nullptr;
}

std::vector<std::string> scopedLogLines(std::string_view logreadOutput, std::string_view scope) {
    std::vector<std::string> kept;
    const auto* words = logScopeWords(scope);
    if (!words) return kept;
    std::string_view rest = unicode::trimSpace(logreadOutput);
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.empty()) continue;
        bool keep = words->empty();
        if (!keep) {
            std::string lower = unicode::toLower(line);
            for (auto w : *words)
                if (lower.find(w) != std::string::npos) {
                    keep = true;
                    break;
                }
        }
        if (keep) kept.emplace_back(line);
    }
    if (kept.size() > logReplyLines) kept.erase(kept.begin(), kept.end() - std::ptrdiff_t(logReplyLines));
    return kept;
}

Result<rpcReply> readRuntimeLogs(std::string_view request) {
    logRequest r;
    if (!decodeRequest(request.substr(0, smallRequestLimit), r)) return fail("invalid log request");
    if (!logScopeWords(r.Scope)) return fail("invalid log scope");
    auto out = system::command("", "logread", {"-l", std::to_string(logReadLines)});
    if (!out) return fail("读取系统日志失败");
    json::Array lines;
    for (auto& l : scopedLogLines(*out, r.Scope)) lines.emplace_back(std::move(l));
    return rpcReply{{"lines", std::move(lines)}};
}

}  // namespace ovelix::store
