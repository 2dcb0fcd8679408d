#include "config/outbound.h"

#include <cmath>
#include <set>

#include "base/netaddr.h"
#include "config/init.h"

namespace ovelix::config {

namespace {

constexpr std::size_t maxOutboundBytes = 32768;

bool hostName(std::string_view s) { return validHostName(s); }

}  // namespace

Result<json::Object> parseOutbound(std::string_view text) {
    const Error invalid("invalid sing-box outbound JSON");
    if (text.size() > maxOutboundBytes) return fail(invalid);
    auto parsed = json::parse(text);
    if (!parsed || !parsed->isObject()) return fail(invalid);
    json::Object out = std::move(parsed->asObject());

    static const std::set<std::string, std::less<>> types{
        "socks", "http", "shadowsocks", "vmess", "vless", "trojan",
        "hysteria", "hysteria2", "tuic", "anytls", "ssh", "shadowtls"};
    auto type = out.find("type");
    if (type == out.end() || !type->second.isString() || !types.contains(type->second.asString()))
        return fail("unsupported sing-box outbound type");
    const std::string kind = type->second.asString();

    auto server = out.find("server");
    auto port = out.find("server_port");
    bool serverOK = server != out.end() && server->second.isString() &&
                    (net::parseAddr(server->second.asString()) || hostName(server->second.asString()));
    bool portOK = false;
    if (port != out.end() && port->second.isNumber()) {
        double n = port->second.asNumber();
        portOK = n >= 1 && n <= 65535 && std::floor(n) == n;
    }
    if (!serverOK || !portOK) return fail("outbound requires a server and valid port");

    for (const char* key : {"tag", "routing_mark", "detour", "netns", "bind_interface", "domain_resolver"})
        out.erase(key);

    // Share links and templates carry "username"/"password" as placeholders.
    // sing-box names the ssh login "user", so that is the name an ssh node is
    // judged by.
    const std::string userKey = kind == "ssh" ? "user" : "username";
    if (out.contains(userKey) || kind == "socks" || kind == "http" || kind == "ssh") {
        auto user = out.find(userKey);
        const std::string name =
            user != out.end() && user->second.isString() ? user->second.asString() : std::string();
        if (name.empty() || name == "username") {
            out.erase(userKey);
            out.erase("password");
        } else {
            auto password = out.find("password");
            if (password != out.end() && password->second.isString() && password->second.asString() == "password")
                out.erase(password);
        }
    }
    return out;
}

}  // namespace ovelix::config
