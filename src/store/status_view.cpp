// The status view (the router RPC's get): the configuration with its
// secrets blanked, what is known of them instead, and the state of every PPP
// exit and of the controller.
#include "config/config.h"
#include "config/config_json.h"
#include "config/derived.h"
#include "config/outbound.h"
#include "ppp/ppp_staging.h"
#include "ppp/ppp_status.h"
#include "store/rpc.h"
#include "runtime/runtime_table.h"
#include "upgrade/service_control.h"

namespace ovelix::store {

namespace {

json::Value member(const json::Object& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() ? json::Value() : it->second;
}

}  // namespace

json::Object outboundDetails(std::string_view outbound) {
    json::Object details{{"type", nullptr}, {"server", nullptr}, {"port", nullptr}};
    if (auto o = config::parseOutbound(outbound)) {
        details["type"] = member(*o, "type");
        details["server"] = member(*o, "server");
        details["port"] = member(*o, "server_port");
    }
    return details;
}

Result<rpcReply> statusView(rpcContext& context) {
    // The context's configuration is this call's own: blanked in place.
    config::config& c = context.configuration;
    const auto reasons = ppp::pppLogErrors(c);

    json::Object status;
    for (const auto& r : config::effectiveRules(c))
        if (config::ppp(r)) status[r.Source] = ppp::pppDisplayStatus(reasons, r);

    json::Object hasPassword;
    if (c.Rules)
        for (auto& r : *c.Rules) {
            hasPassword[r.Source] = !r.Password.empty();
            r.Password.clear();
            r.Peer.clear();
            r.PSK.clear();
        }

    json::Object nodeStatus, nodeSecrets, nodeDetails;
    for (auto& n : c.Nodes) {
        if (config::managedPPP(n)) nodeStatus[n.ID] = ppp::pppDisplayStatus(reasons, config::nodeRule(n));
        nodeSecrets[n.ID] = !n.Password.empty();
        if (n.Mode == "sbp") {
            nodeDetails[n.ID] = outboundDetails(n.Outbound);
            n.Outbound.clear();
        }
        n.Password.clear();
        n.PSK.clear();
        n.Peer.clear();
    }

    json::Object forwardSecrets;
    for (const auto& f : c.Forwards) {
        bool secret = false;
        for (const auto& u : c.Users)
            if (u.ID == f.User) {
                secret = !u.Password.empty();
                break;
            }
        forwardSecrets[f.ID] = secret;
    }

    for (auto& u : c.Users) u.Password.clear();
    for (auto& w : c.Wireless) w.Key.clear();
    const bool hasToken = !c.Token.empty();
    c.Token.clear();
    for (auto& s : c.Subscriptions) s.URL.clear();

    const auto protocols = ppp::netifdProtocols();
    return rpcReply{
        {"config", recordJSON(c)},
        {"revision", context.revision},
        {"active", runtime::runtimeActive()},
        {"status", std::move(status)},
        {"has_password", std::move(hasPassword)},
        {"node_status", std::move(nodeStatus)},
        {"node_secrets", std::move(nodeSecrets)},
        {"forward_secrets", std::move(forwardSecrets)},
        {"node_details", std::move(nodeDetails)},
        {"has_token", hasToken},
        {"configuration_warning", c.recovery},
        {"version", config::ovelixVersion},
        {"runtime_version", upgrade::runtimeVersion()},
        {"pptp", protocols.contains("pptp")},
        {"l2tp", protocols.contains("l2tp")},
    };
}

}  // namespace ovelix::store
