#include "sources/share_link.h"

#include <array>
#include <charconv>
#include <limits>

#include "base/base64.h"
#include "base/netaddr.h"
#include "base/unicode.h"
#include "config/init.h"

namespace ovelix::sources {

namespace {

using json::Object;

// strconv.Atoi: an optional sign, then decimal digits, within int64.
std::optional<long long> atoi(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    unsigned long long magnitude = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        if (magnitude > (std::numeric_limits<unsigned long long>::max() - 9) / 10) return std::nullopt;
        magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    }
    constexpr auto top = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    if (magnitude > top + (negative ? 1 : 0)) return std::nullopt;
    if (negative) return magnitude == top + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
    return static_cast<long long>(magnitude);
}

std::optional<int> portNumber(std::string_view s) {
    auto n = atoi(s);
    if (!n || *n < 1 || *n > 65535) return std::nullopt;
    return static_cast<int>(*n);
}

std::pair<std::string_view, std::string_view> cut(std::string_view s, char sep) {
    std::size_t i = s.find(sep);
    if (i == std::string_view::npos) return {s, {}};
    return {s.substr(0, i), s.substr(i + 1)};
}

bool contains(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

json::Array splitList(std::string_view s) {
    json::Array out;
    for (;;) {
        std::size_t i = s.find(',');
        out.emplace_back(s.substr(0, i));
        if (i == std::string_view::npos) return out;
        s.remove_prefix(i + 1);
    }
}

// The candidate check of the shorthand forms; strict forms take IP addresses
// only, and a zoned IPv6 address is never a proxy server.
std::optional<Object> socksCandidate(std::string_view address, std::string_view user, std::string_view password,
                                     bool strict) {
    auto split = net::splitHostPort(address);
    if (!split) return std::nullopt;
    const std::string& host = split->host;
    auto port = portNumber(split->port);
    if (!port) return std::nullopt;
    auto addr = net::parseAddr(host);
    if (addr && !addr->zone.empty()) return std::nullopt;
    if (!addr && (strict || !config::validHostName(host))) return std::nullopt;
    return Object{{"type", "socks"},         {"version", "5"},      {"server", host},
                  {"server_port", *port},    {"username", user},    {"password", password}};
}

std::optional<Object> pipeForm(std::string_view text) {
    std::array<std::string_view, 5> fields;
    std::size_t count = 0;
    for (std::string_view rest = text;;) {
        std::size_t bar = rest.find('|');
        if (count == fields.size()) return std::nullopt;
        fields[count++] = rest.substr(0, bar);
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
    if (count < 4) return std::nullopt;
    std::string_view host = unicode::trimSpace(fields[0]);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string_view port = unicode::trimSpace(fields[1]);
    // Appended piece by piece: "[" + string trips g++ 12's -Wrestrict false
    // positive under -O3.
    std::string address;
    const bool bracketed = contains(host, ':');
    if (bracketed) address += '[';
    address += host;
    if (bracketed) address += ']';
    address += ':';
    address += port;
    return socksCandidate(address, fields[2], fields[3], false);
}

std::optional<Object> atForm(std::string_view text) {
    std::size_t at = text.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view credentials = text.substr(0, at);
    if (!contains(credentials, ':')) return std::nullopt;
    auto [user, password] = cut(credentials, ':');
    return socksCandidate(text.substr(at + 1), user, password, false);
}

std::optional<Object> userFirstForm(std::string_view text) {
    auto [user, rest] = cut(text, ':');
    if (!contains(text, ':') || !contains(rest, ':')) return std::nullopt;
    auto [password, address] = cut(rest, ':');
    return socksCandidate(address, user, password, true);
}

std::optional<Object> addressFirstForm(std::string_view text) {
    std::size_t hostEnd = text.find(':');
    if (text.starts_with('[')) {
        std::size_t close = text.find("]:");
        hostEnd = close == std::string_view::npos ? std::string_view::npos : close + 1;
    }
    if (hostEnd == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(hostEnd + 1);
    std::size_t portEnd = rest.find(':');
    if (portEnd == std::string_view::npos) return std::nullopt;
    std::string_view port = rest.substr(0, portEnd);
    rest.remove_prefix(portEnd + 1);
    std::size_t userEnd = rest.find(':');
    if (userEnd == std::string_view::npos) return std::nullopt;
    std::string address = std::string(text.substr(0, hostEnd)) + ":" + std::string(port);
    return socksCandidate(address, rest.substr(0, userEnd), rest.substr(userEnd + 1), true);
}

// A JSON member of a VMess link as text: strings as they are, numbers in
// their shortest decimal form, true as "true", anything else empty.
std::string memberText(const json::Object& o, std::string_view key) {
    auto it = o.find(std::string(key));
    if (it == o.end()) return {};
    const json::Value& v = it->second;
    if (v.isString()) return v.asString();
    if (v.isBool()) return v.asBool() ? "true" : "";
    if (v.isNumber()) {
        std::array<char, 400> buf;
        auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v.asNumber(), std::chars_format::fixed);
        if (ec != std::errc()) return {};
        return std::string(buf.data(), end);
    }
    return {};
}

shareLink vmessJSON(std::string_view encoded) {
    auto decoded = decodeBase64(encoded);
    if (!decoded) return {};
    auto parsed = json::parse(*decoded);
    if (!parsed || !parsed->isObject()) return {};
    const Object& o = parsed->asObject();

    auto port = atoi(memberText(o, "port"));
    auto alterID = atoi(memberText(o, "aid"));
    std::string security = memberText(o, "scy");
    Object out{{"type", "vmess"},
               {"server", memberText(o, "add")},
               {"server_port", port && *port != 0 ? *port : 443},
               {"uuid", memberText(o, "id")},
               {"security", security.empty() ? "auto" : security},
               {"alter_id", alterID ? *alterID : 0}};

    net::Values params;
    auto set = [&](const std::string& key, std::string value) { params.pairs[key] = {std::move(value)}; };
    std::string network = memberText(o, "net");
    set("type", network == "h2" ? "http" : network);
    std::string tls = memberText(o, "tls");
    set("security", tls == "1" || tls == "true" ? "tls" : tls);
    set("path", memberText(o, "path"));
    set("serviceName", memberText(o, "path"));
    for (const char* key : {"host", "sni", "fp", "alpn", "allowInsecure"}) set(key, memberText(o, key));
    proxyTLS(out, params, false);
    return {std::move(out), memberText(o, "ps")};
}

// A decoded "user:password@address" as the authority of a URL: the last "@"
// ends the credentials and the first ":" the user name, and both are escaped
// so that a password holding "/", "?" or "#" still reads back as written.
std::string withCredentials(std::string_view decoded) {
    std::size_t at = decoded.rfind('@');
    if (at == std::string_view::npos) return std::string(decoded);
    auto [user, password] = cut(decoded.substr(0, at), ':');
    return net::escapeUserinfo(user) + ":" + net::escapeUserinfo(password) + "@" + std::string(decoded.substr(at + 1));
}

// Rewrites a SOCKS link whose authority is base64 of "user:password@address"
// (or of a bare address) into the plain URL form. Nothing when it is not.
std::optional<std::string> socksLink(const std::string& scheme, std::string_view rest) {
    std::size_t end = rest.find_first_of("?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    std::string link = scheme + "://";
    if (contains(authority, '@') || contains(authority, ':')) return link + std::string(rest);
    auto unescaped = net::pathUnescape(authority);
    if (!unescaped) return std::nullopt;
    auto decoded = decodeBase64(*unescaped);
    if (!decoded) return std::nullopt;
    return link + withCredentials(*decoded) + std::string(tail);
}

struct scheme {
    const char* name;
    const char* type;
    int defaultPort;
};

constexpr scheme schemes[] = {
    {"socks", "socks", 1080},        {"socks5", "socks", 1080},  {"socks5h", "socks", 1080},
    {"http", "http", 80},            {"https", "http", 443},     {"ss", "shadowsocks", 8388},
    {"vless", "vless", 443},         {"vmess", "vmess", 443},    {"tuic", "tuic", 443},
    {"trojan", "trojan", 443},       {"anytls", "anytls", 443},  {"hysteria", "hysteria", 443},
    {"hysteria2", "hysteria2", 443}, {"hy2", "hysteria2", 443},
};

const scheme* findScheme(std::string_view name) {
    for (const scheme& s : schemes)
        if (name == s.name) return &s;
    return nullptr;
}

void setWhenNotEmpty(Object& out, const char* key, std::string value) {
    if (!value.empty()) out[key] = std::move(value);
}

// The user name and password of a socks or http link, both only with a user.
void credentials(Object& out, const std::string& user, const std::string& password) {
    if (user.empty()) return;
    out["username"] = user;
    out["password"] = password;
}

// By scheme, the members a link's credentials and parameters give; false
// when the link lacks what its protocol needs.
bool schemeMembers(Object& out, const scheme& s, std::string user, const std::optional<std::string>& passwordPart,
                   const net::Values& params) {
    const std::string_view name = s.name;
    std::string password = passwordPart.value_or("");
    if (name.starts_with("socks")) {
        out["version"] = "5";
        // A user part alone may be base64 of "user:password"; ordinary user
        // names such as "admin123" are valid base64 too, so only a decoded
        // text that reads as such a pair is taken.
        if (!passwordPart) {
            auto decoded = decodeBase64(user);
            if (decoded && unicode::validUTF8(*decoded) && contains(*decoded, ':')) {
                auto [u, p] = cut(*decoded, ':');
                user = std::string(u);
                password = std::string(p);
            }
        }
        credentials(out, user, password);
        return true;
    }
    if (name == "http" || name == "https") {
        credentials(out, user, password);
        proxyTLS(out, params, name == "https");
        return true;
    }
    if (name == "ss") {
        if (password.empty()) {
            if (auto decoded = decodeBase64(user)) {
                auto [m, p] = cut(*decoded, ':');
                password = std::string(p);
                user = std::string(m);
            }
        }
        if (user.empty() || password.empty()) return false;
        out["method"] = user;
        out["password"] = password;
        if (std::string plugin = params.get("plugin"); !plugin.empty()) {
            auto [p, opts] = cut(plugin, ';');
            out["plugin"] = p;
            out["plugin_opts"] = opts;
        }
        return true;
    }
    if (name == "vless" || name == "vmess" || name == "tuic") {
        if (user.empty()) return false;
        out["uuid"] = user;
        if (name == "vmess") out["security"] = "auto";
        if (name == "tuic") out["password"] = password;
        setWhenNotEmpty(out, "flow", params.get("flow"));
        if (name == "tuic") setWhenNotEmpty(out, "congestion_control", params.get("congestion_control"));
        proxyTLS(out, params, name == "tuic");
        return true;
    }
    // trojan, anytls, hysteria, hysteria2, hy2: one credential.
    std::string credential = user.empty() ? params.get("auth") : user;
    if (credential.empty()) return false;
    if (!password.empty()) credential = user + ":" + password;
    if (name == "hysteria") {
        out["auth_str"] = credential;
        for (const char* key : {"up_mbps", "down_mbps"})
            if (auto n = atoi(params.get(key)); n && *n > 0) out[key] = *n;
    } else {
        out["password"] = credential;
    }
    if (std::string obfs = params.get("obfs"); !obfs.empty() && (name == "hysteria2" || name == "hy2"))
        out["obfs"] = Object{{"type", obfs}, {"password", params.get("obfs-password")}};
    proxyTLS(out, params, true);
    return true;
}

}  // namespace

Result<std::string> decodeBase64(std::string_view text) {
    std::string compact;
    compact.reserve(text.size());
    while (!text.empty()) {
        auto [r, size] = unicode::decodeRune(text);
        bool invalid = r == unicode::replacementChar && size == 1;
        if (invalid || !unicode::isSpace(r)) compact.append(text.substr(0, size));
        text.remove_prefix(size);
    }
    for (auto letters : {base64::alphabet::standard, base64::alphabet::url})
        for (auto pad : {base64::padding::required, base64::padding::none})
            if (auto decoded = base64::decode(compact, letters, pad)) return std::move(*decoded);
    return fail("invalid base64");
}

void proxyTLS(json::Object& out, const net::Values& params, bool forceTLS) {
    const std::string security = params.get("security");
    if (forceTLS || security == "tls" || security == "reality") {
        Object tls{{"enabled", true}};
        std::string serverName = params.get("sni");
        if (serverName.empty()) serverName = params.get("host");
        setWhenNotEmpty(tls, "server_name", std::move(serverName));
        if (params.get("insecure") == "1" || params.get("allowInsecure") == "1") tls["insecure"] = true;
        if (std::string alpn = params.get("alpn"); !alpn.empty()) tls["alpn"] = splitList(alpn);
        if (std::string fp = params.get("fp"); !fp.empty())
            tls["utls"] = Object{{"enabled", true}, {"fingerprint", fp}};
        if (security == "reality")
            tls["reality"] = Object{{"enabled", true}, {"public_key", params.get("pbk")}, {"short_id", params.get("sid")}};
        out["tls"] = std::move(tls);
    }
    const std::string type = params.get("type");
    const std::string host = params.get("host");
    if (type == "ws") {
        Object transport{{"type", "ws"}, {"path", params.get("path")}};
        if (!host.empty()) transport["headers"] = Object{{"Host", host}};
        out["transport"] = std::move(transport);
    } else if (type == "grpc") {
        out["transport"] = Object{{"type", "grpc"}, {"service_name", params.get("serviceName")}};
    } else if (type == "http" || type == "httpupgrade") {
        Object transport{{"type", type}, {"path", params.get("path")}};
        if (!host.empty()) transport["host"] = type == "http" ? json::Value(splitList(host)) : json::Value(host);
        out["transport"] = std::move(transport);
    }
}

std::optional<json::Object> socksShorthand(std::string_view text) {
    if (contains(text, '|'))
        if (auto piped = pipeForm(text)) return piped;
    std::optional<Object> found;
    int accepted = 0;
    for (auto form : {atForm, userFirstForm, addressFirstForm}) {
        if (auto o = form(text)) {
            ++accepted;
            found = std::move(o);
        }
    }
    if (accepted != 1) return std::nullopt;
    return found;
}

shareLink outboundURI(std::string_view text) {
    if (contains(text, '|'))
        if (auto o = socksShorthand(text)) return {std::move(o), {}};
    std::size_t sep = text.find("://");
    if (sep == std::string_view::npos) return {socksShorthand(unicode::trimSpace(text)), {}};
    const std::string schemeName = unicode::toLower(text.substr(0, sep));
    const std::string_view rest = text.substr(sep + 3);
    std::string link = schemeName + "://" + std::string(rest);

    if (schemeName == "socks" || schemeName == "socks5" || schemeName == "socks5h") {
        auto rewritten = socksLink(schemeName, rest);
        if (!rewritten) return {};
        link = std::move(*rewritten);
    }
    if (schemeName == "vmess" && !contains(rest, '@')) return vmessJSON(rest);
    if (schemeName == "ss" && !contains(rest, '@')) {
        auto [encoded, fragment] = cut(rest, '#');
        if (auto decoded = decodeBase64(encoded)) link = "ss://" + withCredentials(*decoded) + "#" + std::string(fragment);
    }

    auto u = net::parseURL(link);
    if (!u) return {};
    const std::string host = net::hostname(*u);
    if (host.empty()) return {};
    int port = 0;
    if (std::string portText = net::port(*u); !portText.empty()) {
        auto n = portNumber(portText);
        if (!n) return {};
        port = *n;
    }
    const scheme* s = findScheme(schemeName);
    if (!s) return {};
    Object out{{"type", s->type}, {"server", host}, {"server_port", port}};
    const net::Values params = net::parseQuery(u->rawQuery, net::semicolons::keep);
    if (!schemeMembers(out, *s, u->username.value_or(""), u->password, params)) return {};
    if (port == 0) out["server_port"] = s->defaultPort;
    return {std::move(out), u->fragment};
}

}  // namespace ovelix::sources
