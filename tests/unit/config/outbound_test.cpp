/*
 * Checks how parseOutbound turns user-supplied JSON text into a cleaned outbound object or an
 * error with a fixed message. One table holds texts that must be refused, a second pairs accepted
 * texts with the members that must remain, and a last test sits exactly on the size limit.
 * Accepted results are encoded and read again by nlohmann::json, so the comparison does not depend
 * on the project's own JSON reader.
 */
#include "config/outbound.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ovelix::config {
namespace {

using njson = nlohmann::json;

// Comparing parsed objects instead of text makes member order and spacing irrelevant, so an
// expected text may list its members in any order.
njson inspect(const ovelix::json::Value& v) { return njson::parse(ovelix::json::encode(v)); }

TEST(ParseOutbound, RefusesWhatTheCoreCannotUse) {
    // The text is well-formed and 58 + 32768 + 2 = 32828 bytes long, so its length is the only
    // reason to refuse it. AcceptsExactly32768Bytes uses the same shape at the limit and passes.
    const std::string oversized =
        R"({"type":"socks","server":"192.0.2.1","server_port":1,"x":")" + std::string(32768, 'a') + R"("})";
    struct refusal {
        const char* name;
        // This is a std::string because the oversized text is built at run time, while the other
        // columns only point at literals.
        std::string text;
        const char* message;
    } cases[] = {
        {"not JSON", "{", "invalid sing-box outbound JSON"},
        {"an array", R"([{"type":"socks"}])", "invalid sing-box outbound JSON"},
        {"a string", R"("socks")", "invalid sing-box outbound JSON"},
        {"trailing data", R"({"type":"socks"} {})", "invalid sing-box outbound JSON"},
        {"over 32768 bytes", oversized, "invalid sing-box outbound JSON"},
        {"no type", R"({"server":"192.0.2.1","server_port":1080})", "unsupported sing-box outbound type"},
        {"type not a text", R"({"type":5,"server":"192.0.2.1","server_port":1080})", "unsupported sing-box outbound type"},
        {"unsupported type", R"({"type":"wireguard","server":"192.0.2.1","server_port":51820})", "unsupported sing-box outbound type"},
        {"type in upper case", R"({"type":"SOCKS","server":"192.0.2.1","server_port":1080})", "unsupported sing-box outbound type"},
        {"no server", R"({"type":"socks","server_port":1080})", "outbound requires a server and valid port"},
        {"server not a text", R"({"type":"socks","server":3221225985,"server_port":1080})", "outbound requires a server and valid port"},
        {"empty server", R"({"type":"socks","server":"","server_port":1080})", "outbound requires a server and valid port"},
        {"bad host name", R"({"type":"socks","server":"-proxy.example","server_port":1080})", "outbound requires a server and valid port"},
        {"host name with a blank", R"({"type":"socks","server":"proxy example","server_port":1080})", "outbound requires a server and valid port"},
        {"no port", R"({"type":"socks","server":"192.0.2.1"})", "outbound requires a server and valid port"},
        {"port zero", R"({"type":"socks","server":"192.0.2.1","server_port":0})", "outbound requires a server and valid port"},
        {"port above 65535", R"({"type":"socks","server":"192.0.2.1","server_port":65536})", "outbound requires a server and valid port"},
        {"fractional port", R"({"type":"socks","server":"192.0.2.1","server_port":443.5})", "outbound requires a server and valid port"},
        {"port as text", R"({"type":"socks","server":"192.0.2.1","server_port":"443"})", "outbound requires a server and valid port"},
        {"negative port", R"({"type":"socks","server":"192.0.2.1","server_port":-1})", "outbound requires a server and valid port"},
    };
    for (const auto& c : cases) {
        auto got = parseOutbound(c.text);
        // This must be fatal, because the next line reads error(), which has a meaning only for a
        // failed result. It also ends the loop, so the rows after a wrongly accepted text are not
        // run.
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().text(), c.message) << c.name;
    }
}

TEST(ParseOutbound, NormalisesMembersAndPlaceholderCredentials) {
    // The credential rows rest on one rule: a password is worth keeping only beside a real login.
    // A missing, empty or placeholder login takes the password with it, and a placeholder password
    // next to a real login goes alone. The login member is "username" for socks and http but
    // "user" for ssh. A trojan outbound has no login, so even the password "password" stays.
    struct normalisation {
        const char* name;
        const char* text;
        // Holds the complete expected object, not just the changed members, so a member that is
        // wrongly dropped or wrongly left behind fails the row.
        const char* want;
    } cases[] = {
        {"router bindings are dropped",
         R"({"type":"vmess","server":"198.51.100.4","server_port":443,"uuid":"x","tag":"t","routing_mark":5,"detour":"d","netns":"n","bind_interface":"eth0","domain_resolver":"r"})",
         R"({"type":"vmess","server":"198.51.100.4","server_port":443,"uuid":"x"})"},
        {"socks without a user name loses its password",
         R"({"type":"socks","server":"192.0.2.1","server_port":1080,"password":"pw"})",
         R"({"type":"socks","server":"192.0.2.1","server_port":1080})"},
        {"empty user name drops both",
         R"({"type":"http","server":"192.0.2.1","server_port":8080,"username":"","password":"pw"})",
         R"({"type":"http","server":"192.0.2.1","server_port":8080})"},
        {"placeholder user name drops both",
         R"({"type":"socks","server":"192.0.2.1","server_port":1080,"username":"username","password":"secret"})",
         R"({"type":"socks","server":"192.0.2.1","server_port":1080})"},
        {"placeholder password alone is dropped",
         R"({"type":"socks","server":"192.0.2.1","server_port":1080,"username":"alice","password":"password"})",
         R"({"type":"socks","server":"192.0.2.1","server_port":1080,"username":"alice"})"},
        {"real credentials stay",
         R"({"type":"socks","server":"192.0.2.1","server_port":1080,"username":"alice","password":"secret"})",
         R"({"type":"socks","server":"192.0.2.1","server_port":1080,"username":"alice","password":"secret"})"},
        {"a type without user names keeps its password",
         R"({"type":"trojan","server":"192.0.2.1","server_port":443,"password":"password"})",
         R"({"type":"trojan","server":"192.0.2.1","server_port":443,"password":"password"})"},
        {"any type with a placeholder user name drops both",
         R"({"type":"shadowsocks","server":"192.0.2.1","server_port":8388,"method":"aes-128-gcm","username":"username","password":"x"})",
         R"({"type":"shadowsocks","server":"192.0.2.1","server_port":8388,"method":"aes-128-gcm"})"},
        {"ssh keeps a password-authenticated login",
         R"({"type":"ssh","server":"192.0.2.1","server_port":22,"user":"admin","password":"secret"})",
         R"({"type":"ssh","server":"192.0.2.1","server_port":22,"user":"admin","password":"secret"})"},
        {"ssh with the placeholder login drops both",
         R"({"type":"ssh","server":"192.0.2.1","server_port":22,"user":"username","password":"secret"})",
         R"({"type":"ssh","server":"192.0.2.1","server_port":22})"},
        {"ssh without a login loses its password",
         R"({"type":"ssh","server":"192.0.2.1","server_port":22,"password":"secret","private_key_path":"/etc/k"})",
         R"({"type":"ssh","server":"192.0.2.1","server_port":22,"private_key_path":"/etc/k"})"},
        {"ssh drops the placeholder password of a real login",
         R"({"type":"ssh","server":"192.0.2.1","server_port":22,"user":"admin","password":"password"})",
         R"({"type":"ssh","server":"192.0.2.1","server_port":22,"user":"admin"})"},
        {"whole port written with a fraction becomes an integer",
         R"({"type":"trojan","server":"trojan.example.","server_port":443.0,"password":"p"})",
         R"({"type":"trojan","server":"trojan.example.","server_port":443,"password":"p"})"},
        {"IPv6 server", R"({"type":"vless","server":"2001:db8::1","server_port":443,"uuid":"x"})",
         R"({"type":"vless","server":"2001:db8::1","server_port":443,"uuid":"x"})"},
    };
    for (const auto& c : cases) {
        auto got = parseOutbound(c.text);
        // The error text is streamed only when the assertion fails, so error() is not called on a
        // successful result.
        ASSERT_TRUE(got) << c.name << ": " << got.error().text();
        EXPECT_EQ(inspect(*got), njson::parse(c.want)) << c.name;
    }
}

// The limit is inclusive. The text also carries an unknown member "x", which shows that extra
// members alone do not cause a refusal.
TEST(ParseOutbound, AcceptsExactly32768Bytes) {
    const std::string head = R"({"type":"socks","server":"192.0.2.1","server_port":1,"x":")";
    // The 2 stands for the closing quote and brace. With a head of 58 bytes the filler is 32768 -
    // 58 - 2 = 32708 characters.
    const std::string text = head + std::string(32768 - head.size() - 2, 'a') + R"("})";
    // Guards the arithmetic above: if the head or tail changes and the length slips, the test
    // stops here instead of passing on a shorter text.
    ASSERT_EQ(text.size(), 32768u);
    EXPECT_TRUE(parseOutbound(text));
}

}  // namespace
}  // namespace ovelix::config
