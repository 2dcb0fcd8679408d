#include "sources/share_link.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/outbound.h"

namespace ovelix::sources {
namespace {

// Test-side base64 encoder, so that the links below show what they carry.
std::string b64(std::string_view s, bool url = false, bool pad = true) {
    const char* letters = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                              : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        unsigned v = unsigned(static_cast<unsigned char>(s[i])) << 16 |
                     unsigned(static_cast<unsigned char>(s[i + 1])) << 8 | static_cast<unsigned char>(s[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out += letters[v >> k & 63];
    }
    if (std::size_t rest = s.size() - i; rest > 0) {
        unsigned v = unsigned(static_cast<unsigned char>(s[i])) << 16 |
                     (rest == 2 ? unsigned(static_cast<unsigned char>(s[i + 1])) << 8 : 0);
        out += letters[v >> 18 & 63];
        out += letters[v >> 12 & 63];
        if (rest == 2) out += letters[v >> 6 & 63];
        if (pad) out += rest == 2 ? "=" : "==";
    }
    return out;
}

struct golden {
    std::string link;
    const char* outbound;  // compact JSON, keys in byte order; nullptr: none
    std::string name;
};

void expectGolden(const std::vector<golden>& cases) {
    for (const golden& c : cases) {
        shareLink got = outboundURI(c.link);
        if (!c.outbound) {
            EXPECT_FALSE(got.outbound) << c.link << "\n gave " << json::encode(got.outbound.value_or(json::Object{}));
            EXPECT_EQ(got.name, "") << c.link;
            continue;
        }
        ASSERT_TRUE(got.outbound) << c.link;
        EXPECT_EQ(json::encode(*got.outbound), c.outbound) << c.link;
        EXPECT_EQ(got.name, c.name) << c.link;
        // What the callers do next: every golden outbound is one the
        // configuration takes.
        auto checked = config::parseOutbound(json::encode(*got.outbound));
        EXPECT_TRUE(checked) << c.link << ": " << (checked ? "" : checked.error().text());
    }
}

TEST(OutboundURI, Socks) {
    const std::string plain = R"({"password":"pass","server":"192.0.2.1","server_port":1080,"type":"socks","username":"user","version":"5"})";
    expectGolden({
        {"socks://user:pass@192.0.2.1:1080#Home", plain.c_str(), "Home"},
        {"SOCKS5://user:pass@192.0.2.1:1080", plain.c_str(), ""},
        {"socks5h://user:pass@192.0.2.1", plain.c_str(), ""},
        // The whole authority as base64, with and without credentials.
        {"socks://" + b64("user:pass@192.0.2.1:1080") + "#Home", plain.c_str(), "Home"},
        {"socks5://" + b64("192.0.2.1:1080") + "?x=1",
         R"({"server":"192.0.2.1","server_port":1080,"type":"socks","version":"5"})", ""},
        // Percent-escaped base64 ("=" as %3D) decodes the same.
        {"socks://MTkyLjAuMi4xOjEwODA%3D",
         R"({"server":"192.0.2.1","server_port":1080,"type":"socks","version":"5"})", ""},
        // The last "@" ends the credentials, the first ":" the user name;
        // both are carried over escaped.
        {"socks://" + b64("us@er:p/ss @192.0.2.1:1080"),
         R"({"password":"p/ss ","server":"192.0.2.1","server_port":1080,"type":"socks","username":"us@er","version":"5"})", ""},
        {"socks://" + b64("solo@192.0.2.1:1080"),
         R"({"password":"","server":"192.0.2.1","server_port":1080,"type":"socks","username":"solo","version":"5"})", ""},
        // An authority without "@" or ":" that is not base64 gives none.
        {"socks5://192.0.2.1", nullptr, ""},
        {"socks://%zz", nullptr, ""},
        {"socks://" + b64("no address"), nullptr, ""},
        // A user part alone that is base64 of "user:password".
        {"socks5://" + b64("user:pass") + "@192.0.2.1:1080", plain.c_str(), ""},
        {"socks5://" + b64("user:pass", true, false) + "@192.0.2.1:1080", plain.c_str(), ""},
        {"socks5://user:@192.0.2.1:1080",
         R"({"password":"","server":"192.0.2.1","server_port":1080,"type":"socks","username":"user","version":"5"})", ""},
        {"socks://:pass@192.0.2.1:1080", R"({"server":"192.0.2.1","server_port":1080,"type":"socks","version":"5"})", ""},
        {"socks://proxy.example:7891", R"({"server":"proxy.example","server_port":7891,"type":"socks","version":"5"})", ""},
    });
}

// Ordinary user names are often valid base64 too; they stay user names unless
// the decoded text is UTF-8 holding ":".
TEST(OutboundURI, SocksUserNameIsNotMistakenForBase64) {
    for (const std::string& user : std::vector<std::string>{"test", "root1234", "admin123", b64("alice")}) {
        const std::string want = R"({"password":"","server":"192.0.2.1","server_port":1080,"type":"socks","username":")" +
                                 user + R"(","version":"5"})";
        expectGolden({{"socks5://" + user + "@192.0.2.1:1080", want.c_str(), ""}});
    }
    // Valid base64 of bytes that are not UTF-8 but hold ":".
    const std::string binary = b64("\xe9:\xe9");
    const std::string want = R"({"password":"","server":"192.0.2.1","server_port":1080,"type":"socks","username":")" +
                             binary + R"(","version":"5"})";
    expectGolden({{"socks5://" + binary + "@192.0.2.1:1080", want.c_str(), ""}});
}

TEST(OutboundURI, HTTP) {
    expectGolden({
        {"http://u:p@192.0.2.2:8080#Office",
         R"({"password":"p","server":"192.0.2.2","server_port":8080,"type":"http","username":"u"})", "Office"},
        {"http://192.0.2.2", R"({"server":"192.0.2.2","server_port":80,"type":"http"})", ""},
        // No base64 step for http: the user part stays as written.
        {"http://" + b64("user:pass") + "@192.0.2.2",
         R"({"password":"","server":"192.0.2.2","server_port":80,"type":"http","username":"dXNlcjpwYXNz"})", ""},
        {"http://192.0.2.2:3128?security=tls&sni=proxy.example",
         R"({"server":"192.0.2.2","server_port":3128,"tls":{"enabled":true,"server_name":"proxy.example"},"type":"http"})", ""},
        {"http://192.0.2.2:3128?security=reality&pbk=K&sid=1",
         R"({"server":"192.0.2.2","server_port":3128,"tls":{"enabled":true,"reality":{"enabled":true,"public_key":"K","short_id":"1"}},"type":"http"})", ""},
        {"https://proxy.example", R"({"server":"proxy.example","server_port":443,"tls":{"enabled":true},"type":"http"})", ""},
        {"HTTPS://u:p@proxy.example:8443?host=front.example",
         R"({"password":"p","server":"proxy.example","server_port":8443,"tls":{"enabled":true,"server_name":"front.example"},"type":"http","username":"u"})", ""},
    });
}

TEST(OutboundURI, Shadowsocks) {
    const std::string tokyo = R"({"method":"aes-256-gcm","password":"secret","server":"198.51.100.1","server_port":8388,"type":"shadowsocks"})";
    const std::string symbols = R"({"method":"chacha20-ietf-poly1305","password":"s3cr\u003et?~","server":"198.51.100.1","server_port":8388,"type":"shadowsocks"})";
    expectGolden({
        // SIP002 with base64 user information, and the legacy whole-link form.
        {"ss://" + b64("aes-256-gcm:secret") + "@198.51.100.1:8388#Tokyo", tokyo.c_str(), "Tokyo"},
        {"ss://" + b64("aes-256-gcm:secret@198.51.100.1:8388") + "#Tokyo", tokyo.c_str(), "Tokyo"},
        {"ss://" + b64("aes-256-gcm:secret@198.51.100.1:8388"), tokyo.c_str(), ""},
        {"ss://" + b64("aes-256-gcm:secret@198.51.100.1"), tokyo.c_str(), ""},
        // Unpadded URL-safe base64 ("_" where the standard alphabet has "/").
        {"ss://" + b64("chacha20-ietf-poly1305:s3cr>t?~", true, false) + "@198.51.100.1:8388", symbols.c_str(), ""},
        // The standard alphabet's "/" ends the authority of a URL.
        {"ss://" + b64("chacha20-ietf-poly1305:s3cr>t?~") + "@198.51.100.1:8388", nullptr, ""},
        // A legacy link's credentials are carried over escaped, so a
        // password holding "?", "/" or "#" reads back as written.
        {"ss://" + b64("chacha20-ietf-poly1305:s3cr>t?~@198.51.100.1:8388"), symbols.c_str(), ""},
        {"ss://" + b64("2022-blake3-aes-128-gcm:k/E+y#w==@198.51.100.1:8388") + "#2022",
         R"({"method":"2022-blake3-aes-128-gcm","password":"k/E+y#w==","server":"198.51.100.1","server_port":8388,"type":"shadowsocks"})", "2022"},
        {"ss://aes-128-gcm:pw@198.51.100.1:8443/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dexample.com#x",
         R"({"method":"aes-128-gcm","password":"pw","plugin":"obfs-local","plugin_opts":"obfs=http;obfs-host=example.com","server":"198.51.100.1","server_port":8443,"type":"shadowsocks"})", "x"},
        {"ss://aes-128-gcm:pw@198.51.100.1?plugin=v2ray-plugin",
         R"({"method":"aes-128-gcm","password":"pw","plugin":"v2ray-plugin","plugin_opts":"","server":"198.51.100.1","server_port":8388,"type":"shadowsocks"})", ""},
        // A pair holding a raw ";" is kept (Go's own query reader drops it).
        {"ss://aes-128-gcm:pw@198.51.100.1?plugin=obfs-local;obfs=http",
         R"({"method":"aes-128-gcm","password":"pw","plugin":"obfs-local","plugin_opts":"obfs=http","server":"198.51.100.1","server_port":8388,"type":"shadowsocks"})", ""},
        // Method and password are both needed.
        {"ss://aes-128-gcm@198.51.100.1:8388", nullptr, ""},
        {"ss://" + b64("aes-128-gcm") + "@198.51.100.1:8388", nullptr, ""},
        {"ss://" + b64("aes-128-gcm:") + "@198.51.100.1:8388", nullptr, ""},
        {"ss://:pw@198.51.100.1:8388", nullptr, ""},
        // Legacy text that is not base64 is read as it stands: no method.
        {"ss://198.51.100.1:8388#n", nullptr, ""},
    });
}

TEST(OutboundURI, VMess) {
    const std::string ws = R"({"v":"2","ps":"东京","add":"203.0.113.5","port":"443","id":"b831381d-6324-4d53-ad4f-8cda48b30811","aid":"0","scy":"","net":"ws","type":"none","host":"cdn.example","path":"/ray","tls":"tls","sni":""})";
    const std::string h2 = R"({"add":"203.0.113.5","port":8443,"id":"id2","aid":64,"net":"h2","host":"a.example,b.example","path":"/h2","tls":"1","ps":"h2"})";
    const std::string grpc = R"({"add":"203.0.113.5","id":"id3","net":"grpc","path":"svc","scy":"aes-128-gcm","allowInsecure":1,"alpn":"h2","fp":"firefox","tls":true})";
    const std::string defaults = R"({"add":"203.0.113.5","port":0,"id":"id4","aid":"x","allowInsecure":true,"tls":false,"ps":7.5})";
    std::string wrapped = b64(ws);
    wrapped.insert(40, "\r\n");
    wrapped.insert(10, " ");
    const char* wsWant = R"({"alter_id":0,"security":"auto","server":"203.0.113.5","server_port":443,"tls":{"enabled":true,"server_name":"cdn.example"},"transport":{"headers":{"Host":"cdn.example"},"path":"/ray","type":"ws"},"type":"vmess","uuid":"b831381d-6324-4d53-ad4f-8cda48b30811"})";
    expectGolden({
        {"vmess://" + b64(ws), wsWant, "东京"},
        // Line breaks and blanks inside the base64 change nothing.
        {"vmess://" + wrapped, wsWant, "东京"},
        {"VMESS://" + b64(ws, true, false), wsWant, "东京"},
        // Numbers are read as their decimal text; "h2" is the http transport,
        // whose host is a list.
        {"vmess://" + b64(h2),
         R"({"alter_id":64,"security":"auto","server":"203.0.113.5","server_port":8443,"tls":{"enabled":true,"server_name":"a.example,b.example"},"transport":{"host":["a.example","b.example"],"path":"/h2","type":"http"},"type":"vmess","uuid":"id2"})", "h2"},
        {"vmess://" + b64(grpc),
         R"({"alter_id":0,"security":"aes-128-gcm","server":"203.0.113.5","server_port":443,"tls":{"alpn":["h2"],"enabled":true,"insecure":true,"utls":{"enabled":true,"fingerprint":"firefox"}},"transport":{"service_name":"svc","type":"grpc"},"type":"vmess","uuid":"id3"})", ""},
        // Port 0 and a non-number alter id take their defaults; "true" is not
        // "1" for allowInsecure, and without tls there is no tls object.
        {"vmess://" + b64(defaults),
         R"({"alter_id":0,"security":"auto","server":"203.0.113.5","server_port":443,"type":"vmess","uuid":"id4"})", "7.5"},
        {"vmess://" + b64(R"({"add":"203.0.113.5","port":"x443","id":"i"})"),
         R"({"alter_id":0,"security":"auto","server":"203.0.113.5","server_port":443,"type":"vmess","uuid":"i"})", ""},
        // Not base64 of a JSON object: none, and never read as a URL.
        {"vmess://203.0.113.5:443", nullptr, ""},
        {"vmess://" + b64("hello"), nullptr, ""},
        {"vmess://" + b64("[1]"), nullptr, ""},
        {"vmess://" + b64(ws) + "#name", nullptr, ""},
        // The URL form.
        {"vmess://id5@203.0.113.5:443?security=tls&type=grpc&serviceName=svc&flow=f#n",
         R"({"flow":"f","security":"auto","server":"203.0.113.5","server_port":443,"tls":{"enabled":true},"transport":{"service_name":"svc","type":"grpc"},"type":"vmess","uuid":"id5"})", "n"},
        {"vmess://id5@203.0.113.5", R"({"security":"auto","server":"203.0.113.5","server_port":443,"type":"vmess","uuid":"id5"})", ""},
        {"vmess://@203.0.113.5:443", nullptr, ""},
    });
}

TEST(OutboundURI, VLESSWithRealityAndTransports) {
    expectGolden({
        {"vless://uuid@203.0.113.6:443?security=reality&sni=www.example.com&fp=chrome&pbk=PUBKEY&sid=ab12&flow=xtls-rprx-vision&type=tcp#R",
         R"({"flow":"xtls-rprx-vision","server":"203.0.113.6","server_port":443,"tls":{"enabled":true,"reality":{"enabled":true,"public_key":"PUBKEY","short_id":"ab12"},"server_name":"www.example.com","utls":{"enabled":true,"fingerprint":"chrome"}},"type":"vless","uuid":"uuid"})", "R"},
        {"vless://uuid@203.0.113.6?type=ws&path=%2Fws%3Fed%3D2048&host=cdn.example&security=tls&alpn=h2,http/1.1&allowInsecure=1",
         R"({"server":"203.0.113.6","server_port":443,"tls":{"alpn":["h2","http/1.1"],"enabled":true,"insecure":true,"server_name":"cdn.example"},"transport":{"headers":{"Host":"cdn.example"},"path":"/ws?ed=2048","type":"ws"},"type":"vless","uuid":"uuid"})", ""},
        {"vless://uuid@203.0.113.6?type=ws",
         R"({"server":"203.0.113.6","server_port":443,"transport":{"path":"","type":"ws"},"type":"vless","uuid":"uuid"})", ""},
        {"vless://uuid@203.0.113.6?type=grpc",
         R"({"server":"203.0.113.6","server_port":443,"transport":{"service_name":"","type":"grpc"},"type":"vless","uuid":"uuid"})", ""},
        {"vless://uuid@203.0.113.6?type=httpupgrade&host=up.example&path=/u",
         R"({"server":"203.0.113.6","server_port":443,"transport":{"host":"up.example","path":"/u","type":"httpupgrade"},"type":"vless","uuid":"uuid"})", ""},
        {"vless://uuid@203.0.113.6?type=http&host=a.example,b.example",
         R"({"server":"203.0.113.6","server_port":443,"transport":{"host":["a.example","b.example"],"path":"","type":"http"},"type":"vless","uuid":"uuid"})", ""},
        {"vless://uuid@203.0.113.6?type=httpupgrade",
         R"({"server":"203.0.113.6","server_port":443,"transport":{"path":"","type":"httpupgrade"},"type":"vless","uuid":"uuid"})", ""},
        {"vless://uuid@203.0.113.6?type=quic&security=none",
         R"({"server":"203.0.113.6","server_port":443,"type":"vless","uuid":"uuid"})", ""},
        // insecure=1 wins; otherwise allowInsecure=1; nothing else counts.
        {"vless://uuid@203.0.113.6?security=tls&insecure=0&allowInsecure=1",
         R"({"server":"203.0.113.6","server_port":443,"tls":{"enabled":true,"insecure":true},"type":"vless","uuid":"uuid"})", ""},
        {"vless://uuid@203.0.113.6?security=tls&insecure=true",
         R"({"server":"203.0.113.6","server_port":443,"tls":{"enabled":true},"type":"vless","uuid":"uuid"})", ""},
        // The first value given for a key counts.
        {"vless://uuid@203.0.113.6?security=tls&sni=a.example&sni=b.example",
         R"({"server":"203.0.113.6","server_port":443,"tls":{"enabled":true,"server_name":"a.example"},"type":"vless","uuid":"uuid"})", ""},
        {"vless://203.0.113.6:443", nullptr, ""},
        {"vless://:x@203.0.113.6:443", nullptr, ""},
    });
}

TEST(OutboundURI, TrojanAndAnyTLS) {
    expectGolden({
        {"trojan://secret@203.0.113.7:443?sni=t.example#T",
         R"({"password":"secret","server":"203.0.113.7","server_port":443,"tls":{"enabled":true,"server_name":"t.example"},"type":"trojan"})", "T"},
        {"trojan://203.0.113.7?auth=tok",
         R"({"password":"tok","server":"203.0.113.7","server_port":443,"tls":{"enabled":true},"type":"trojan"})", ""},
        {"trojan://user:pass@203.0.113.7",
         R"({"password":"user:pass","server":"203.0.113.7","server_port":443,"tls":{"enabled":true},"type":"trojan"})", ""},
        {"trojan://203.0.113.7", nullptr, ""},
        {"trojan://:pass@203.0.113.7", nullptr, ""},
        {"anytls://pw@203.0.113.7:8443?type=ws&path=/a",
         R"({"password":"pw","server":"203.0.113.7","server_port":8443,"tls":{"enabled":true},"transport":{"path":"/a","type":"ws"},"type":"anytls"})", ""},
    });
}

TEST(OutboundURI, Hysteria) {
    expectGolden({
        {"hysteria://tok@203.0.113.8:36712?up_mbps=50&down_mbps=0&obfs=salamander#H",
         R"({"auth_str":"tok","server":"203.0.113.8","server_port":36712,"tls":{"enabled":true},"type":"hysteria","up_mbps":50})", "H"},
        {"hysteria://203.0.113.8?auth=tok&up_mbps=x&down_mbps=100&sni=h.example",
         R"({"auth_str":"tok","down_mbps":100,"server":"203.0.113.8","server_port":443,"tls":{"enabled":true,"server_name":"h.example"},"type":"hysteria"})", ""},
        {"hysteria://a:b@203.0.113.8?up_mbps=-5",
         R"({"auth_str":"a:b","server":"203.0.113.8","server_port":443,"tls":{"enabled":true},"type":"hysteria"})", ""},
        {"hysteria://203.0.113.8", nullptr, ""},
    });
}

TEST(OutboundURI, Hysteria2) {
    expectGolden({
        {"hysteria2://pw@203.0.113.9:443?obfs=salamander&obfs-password=op&sni=h.example&insecure=1#H2",
         R"({"obfs":{"password":"op","type":"salamander"},"password":"pw","server":"203.0.113.9","server_port":443,"tls":{"enabled":true,"insecure":true,"server_name":"h.example"},"type":"hysteria2"})", "H2"},
        {"hy2://pw@203.0.113.9",
         R"({"password":"pw","server":"203.0.113.9","server_port":443,"tls":{"enabled":true},"type":"hysteria2"})", ""},
        {"HY2://203.0.113.9:8443?auth=a&obfs=salamander",
         R"({"obfs":{"password":"","type":"salamander"},"password":"a","server":"203.0.113.9","server_port":8443,"tls":{"enabled":true},"type":"hysteria2"})", ""},
        {"hy2://203.0.113.9", nullptr, ""},
    });
}

TEST(OutboundURI, TUIC) {
    expectGolden({
        {"tuic://uuid:pw@203.0.113.10:443?congestion_control=bbr&alpn=h3&sni=t.example&flow=f#T",
         R"({"congestion_control":"bbr","flow":"f","password":"pw","server":"203.0.113.10","server_port":443,"tls":{"alpn":["h3"],"enabled":true,"server_name":"t.example"},"type":"tuic","uuid":"uuid"})", "T"},
        {"tuic://uuid@203.0.113.10",
         R"({"password":"","server":"203.0.113.10","server_port":443,"tls":{"enabled":true},"type":"tuic","uuid":"uuid"})", ""},
        {"tuic://:pw@203.0.113.10", nullptr, ""},
    });
}

TEST(OutboundURI, UnknownSchemesAndBrokenLinksGiveNone) {
    expectGolden({
        {"wireguard://key@203.0.113.11:51820", nullptr, ""},
        {"ssr://abc", nullptr, ""},
        {"://x", nullptr, ""},
        {"trojan://pw@", nullptr, ""},
        {"trojan://pw@:443", nullptr, ""},
        {"trojan://p w@203.0.113.7", nullptr, ""},
        {"trojan://pw@203.0.113.7:https", nullptr, ""},
        {"", nullptr, ""},
    });
}

// One row per reading of Go's net/url (or strings) that decides bytes.
TEST(OutboundURI, GoURLQuirks) {
    auto trojan = [](std::string server, int port, std::string password = "pw", std::string tls = "{\"enabled\":true}") {
        return R"({"password":")" + password + R"(","server":")" + server + R"(","server_port":)" + std::to_string(port) +
               R"(,"tls":)" + tls + R"(,"type":"trojan"})";
    };
    const std::string v6 = trojan("2001:db8::7", 8443), zone = trojan("fe80::1%eth0", 443),
                      defaultPort = trojan("203.0.113.7", 443), top = trojan("203.0.113.7", 65535),
                      plusPassword = trojan("203.0.113.7", 443, "p+w"),
                      blankName = trojan("203.0.113.7", 443, "pw", R"({"enabled":true,"server_name":"a b"})");
    const std::string kelvin = R"({"password":"p","server":"192.0.2.1","server_port":1080,"type":"socks","username":"u","version":"5"})";
    expectGolden({
        // The fragment is split off first: a bad escape in it spoils the link,
        // a control byte in it does not (only the rest is checked for them).
        {"trojan://pw@203.0.113.7#%zz", nullptr, ""},
        {"trojan://pw@203.0.113.7#a%20b", defaultPort.c_str(), "a b"},
        {"trojan://pw@203.0.113.7#a\tb", defaultPort.c_str(), "a\tb"},
        {"trojan://pw@203.0.113.7/\x01", nullptr, ""},
        {"trojan://pw@203.0.113.7?sni=\x7f", nullptr, ""},
        // "+" is a blank in the query only.
        {"trojan://pw@203.0.113.7?sni=a+b", blankName.c_str(), ""},
        {"trojan://p+w@203.0.113.7#a+b", plusPassword.c_str(), "a+b"},
        // Brackets and zones.
        {"trojan://pw@[2001:db8::7]:8443", v6.c_str(), ""},
        {"trojan://pw@[2001:db8::7:8443", nullptr, ""},
        {"trojan://pw@[fe80::1%25eth0]", zone.c_str(), ""},
        {"trojan://pw@[fe80::1%eth0]", nullptr, ""},
        // Ports: empty takes the default; digits only, 1 to 65535, leading
        // zeros read as decimal.
        {"trojan://pw@203.0.113.7:", defaultPort.c_str(), ""},
        {"trojan://pw@203.0.113.7:0", nullptr, ""},
        {"trojan://pw@203.0.113.7:65535", top.c_str(), ""},
        {"trojan://pw@203.0.113.7:65536", nullptr, ""},
        {"trojan://pw@203.0.113.7:0443", defaultPort.c_str(), ""},
        {"trojan://pw@203.0.113.7:+443", nullptr, ""},
        // strings.ToLower maps the Kelvin sign to "k".
        {"SOC\u212AS://u:p@192.0.2.1:1080", kelvin.c_str(), ""},
    });
}

TEST(SocksShorthand, PipeForm) {
    expectGolden({
        {"192.0.2.1|1080|user|pass",
         R"({"password":"pass","server":"192.0.2.1","server_port":1080,"type":"socks","username":"user","version":"5"})", ""},
        // Host and port are trimmed; the credentials are taken as they stand.
        {" proxy.example\t| 1080 |us er| pa ss |extra",
         R"({"password":" pa ss ","server":"proxy.example","server_port":1080,"type":"socks","username":"us er","version":"5"})", ""},
        {"[2001:db8::1]|1080|u|p",
         R"({"password":"p","server":"2001:db8::1","server_port":1080,"type":"socks","username":"u","version":"5"})", ""},
        {"2001:db8::1|1080||",
         R"({"password":"","server":"2001:db8::1","server_port":1080,"type":"socks","username":"","version":"5"})", ""},
        {"fe80::1%eth0|1080|u|p", nullptr, ""},
        {"192.0.2.1|1080|u", nullptr, ""},
        {"192.0.2.1|1080|u|p|x|y", nullptr, ""},
        {"192.0.2.1|0|u|p", nullptr, ""},
        {"-bad-|1080|u|p", nullptr, ""},
    });
}

TEST(SocksShorthand, ColonForms) {
    const char* ip = R"({"password":"pass","server":"192.0.2.1","server_port":1080,"type":"socks","username":"user","version":"5"})";
    expectGolden({
        {"user:pass@proxy.example:1080",
         R"({"password":"pass","server":"proxy.example","server_port":1080,"type":"socks","username":"user","version":"5"})", ""},
        {"user:pass@192.0.2.1:1080", ip, ""},
        {"  user:pass@192.0.2.1:1080\n", ip, ""},
        {"user:pass:192.0.2.1:1080", ip, ""},
        {"192.0.2.1:1080:user:pass", ip, ""},
        {"192.0.2.1:1080:user:pa:ss",
         R"({"password":"pa:ss","server":"192.0.2.1","server_port":1080,"type":"socks","username":"user","version":"5"})", ""},
        {"[2001:db8::1]:1080:user:pass",
         R"({"password":"pass","server":"2001:db8::1","server_port":1080,"type":"socks","username":"user","version":"5"})", ""},
        {"user:pass:[2001:db8::1]:1080",
         R"({"password":"pass","server":"2001:db8::1","server_port":1080,"type":"socks","username":"user","version":"5"})", ""},
        {"a:b@c:d@192.0.2.1:1080",
         R"({"password":"b@c:d","server":"192.0.2.1","server_port":1080,"type":"socks","username":"a","version":"5"})", ""},
        // The user-first and address-first forms take IP addresses only.
        {"user:pass:proxy.example:1080", nullptr, ""},
        {"proxy.example:1080:user:pass", nullptr, ""},
        // Read by two forms at once: none.
        {"192.0.2.1:1080:192.0.2.2:1080", nullptr, ""},
        // Not credentials at all.
        {"192.0.2.1:1080", nullptr, ""},
        {"proxy.example", nullptr, ""},
        {"user@192.0.2.1:1080", nullptr, ""},
        {"user:pass@192.0.2.1:0", nullptr, ""},
        {"user:pass@192.0.2.1:65535",
         R"({"password":"pass","server":"192.0.2.1","server_port":65535,"type":"socks","username":"user","version":"5"})", ""},
        {"user:pass@192.0.2.1:65536", nullptr, ""},
        {"user:pass@[fe80::1%eth0]:1080", nullptr, ""},
        {"user:pass@[2001:db8::1]x:1080", nullptr, ""},
    });
    EXPECT_FALSE(socksShorthand(""));
    EXPECT_TRUE(socksShorthand("192.0.2.1:1080:user:pass"));
}

TEST(DecodeBase64, IsLenientAboutWhiteSpaceAlphabetAndPadding) {
    const std::pair<std::string, std::string> cases[] = {
        {"YWJj", "abc"},
        {"YW\nJj\r\n", "abc"},
        {" Y W\tI = ", "ab"},
        {"YQ\xe3\x80\x80==", "a"},  // U+3000 is white space too
        {"YQ", "a"},
        {"-_-_", "\xfb\xff\xbf"},
        {"-_8", "\xfb\xff"},
        {"+/8=", "\xfb\xff"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(decodeBase64(in), want) << in;
    for (const char* bad : {"Y", "YQ=", "+_8=", "YQ==YQ", "\xff", "Y\xe2\x80\x8bQ=="}) {
        auto got = decodeBase64(bad);
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error().text(), "invalid base64");
    }
}

}  // namespace
}  // namespace ovelix::sources

namespace ovelix::sources {
namespace {

// Whatever a text gives is either nothing (with no name) or an object with
// the members every outbound has, which the configuration's check then takes
// or refuses.
void expectWellFormed(std::string_view text) {
    shareLink got = outboundURI(text);
    if (!got.outbound) {
        EXPECT_EQ(got.name, "") << text;
        return;
    }
    const json::Object& o = *got.outbound;
    auto member = [&](const char* key) { auto it = o.find(key); return it == o.end() ? nullptr : &it->second; };
    const json::Value* type = member("type");
    const json::Value* server = member("server");
    const json::Value* port = member("server_port");
    ASSERT_TRUE(type && type->isString()) << text;
    ASSERT_TRUE(server && server->isString()) << text;
    ASSERT_TRUE(port && port->isNumber()) << text;
    (void)config::parseOutbound(json::encode(*got.outbound));
}

TEST(OutboundURI, AnyTextGivesNothingOrAWellFormedOutbound) {
    const std::vector<std::string> seeds = {
        "socks://user:pass@192.0.2.1:1080#Home",
        "socks5://" + b64("us@er:p/ss@192.0.2.1:1080") + "?x#y",
        "socks5://" + b64("user:pass") + "@[2001:db8::1]:1080",
        "https://u:p@proxy.example:8443?host=a,b&type=http&security=reality",
        "ss://" + b64("aes-256-gcm:secret@198.51.100.1:8388") + "#T",
        "ss://" + b64("aes-256-gcm:secret", true, false) + "@198.51.100.1:8388/?plugin=a;b#n",
        "vmess://" + b64(R"({"add":"203.0.113.5","port":8443,"id":"i","aid":64,"net":"h2","host":"a,b","tls":"1","ps":"p"})"),
        "vless://uuid@203.0.113.6:443?security=reality&sni=s&fp=chrome&pbk=K&sid=1&type=ws&path=%2F&host=h",
        "trojan://pw@[fe80::1%25eth0]:443?auth=a&type=grpc&serviceName=s#%E4%B8%9C",
        "hysteria://tok@203.0.113.8:36712?up_mbps=50&down_mbps=7",
        "hy2://pw@203.0.113.9?obfs=salamander&obfs-password=op",
        "tuic://uuid:pw@203.0.113.10?congestion_control=bbr&alpn=h3,h2",
        " proxy.example | 1080 |us er| pa ss ",
        "[2001:db8::1]:1080:user:pass",
        "user:pass:192.0.2.1:1080",
    };
    const std::string specials = "%@:/?#&;=[]|+ .\t\n\r\x01\x7f\xff\xe4{}\"\\-_";
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    auto next = [&](std::uint64_t bound) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return bound ? state % bound : 0;
    };
    int checked = 0;
    for (const std::string& seed : seeds) {
        expectWellFormed(seed);
        for (int round = 0; round < 1500; ++round) {
            std::string text = seed;
            for (std::uint64_t edits = 1 + next(4); edits > 0 && !text.empty(); --edits) {
                std::size_t at = next(text.size());
                switch (next(5)) {
                case 0: text[at] = specials[next(specials.size())]; break;
                case 1: text.insert(at, 1, specials[next(specials.size())]); break;
                case 2: text.erase(at, 1 + next(8)); break;
                case 3: text.insert(at, text.substr(next(text.size()), 1 + next(16))); break;
                default: text.resize(at); break;
                }
            }
            expectWellFormed(text);
            ++checked;
            if (::testing::Test::HasFailure()) return;
        }
    }
    EXPECT_EQ(checked, int(seeds.size()) * 1500);
}

TEST(OutboundURI, LongTextsOfSeparatorsEndWithoutAnOutbound) {
    for (const char* unit : {"|", ":", "@", "[", "%", "a:", "=", "vmess://", "ss://"}) {
        std::string text;
        while (text.size() < 200000) text += unit;
        EXPECT_FALSE(outboundURI(text).outbound) << unit;
    }
}

}  // namespace
}  // namespace ovelix::sources
