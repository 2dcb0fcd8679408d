// Share links: one line of outside text (a URL whose scheme names the proxy
// protocol, a VMess or legacy shadowsocks base64 form, or bare SOCKS5
// credentials) turned into a proxy-core outbound object and a display name.
// Pure: it reads nothing, runs nothing and never fails loudly; a text it
// cannot read gives no outbound, and callers check what it gives with
// config::parseOutbound.
//
// Module floor 7 (src/sources): above the controller's floors, below the
// configuration store, the API and the command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/url.h"

namespace ovelix::sources {

struct shareLink {
    std::optional<json::Object> outbound;  // absent: not a link this parser reads
    std::string name;                      // empty when the link proposes none
};

// The whole parser: socks, socks5, socks5h, http, https, ss (SIP002 and the
// legacy base64 form), vmess (URL and base64 JSON forms), vless, tuic, trojan,
// anytls, hysteria, hysteria2 and hy2 links, and the SOCKS shorthand forms.
shareLink outboundURI(std::string_view text);

// Credentials without a scheme: "host|port|user|password[|...]",
// "user:password@host:port", "user:password:ip:port" and
// "ip:port:user:password"; a text two of the colon forms read is refused.
std::optional<json::Object> socksShorthand(std::string_view text);

// Adds "tls" (when forceTLS or security=tls/reality) and "transport" (ws,
// grpc, http, httpupgrade) to an outbound from a link's parameters.
void proxyTLS(json::Object& outbound, const net::Values& params, bool forceTLS);

// Lenient base64: white space anywhere is ignored, then the standard and the
// URL-safe alphabet are tried, each padded and unpadded. The only error is
// "invalid base64".
Result<std::string> decodeBase64(std::string_view text);

}  // namespace ovelix::sources
