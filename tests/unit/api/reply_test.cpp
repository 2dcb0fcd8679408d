// The bytes of the API's replies: header lines, the escapes of the JSON
// writer, the list text download, the tables and the schema.
#include <gtest/gtest.h>

#include "api/api.h"
#include "api/api_reply.h"
#include "api/api_tables.h"
#include "config/config_json.h"

namespace ovelix::api {
namespace {

TEST(APIReply, HeaderLinesEndInCRLFAnd401And405CarryTheirHeaders) {
    // The whole reply is compared byte for byte, including the empty line that ends the headers
    // and the newline after the body. A header added or moved in the writer has to be reflected
    // here.
    EXPECT_EQ(apiReply(200, "", {{"ok", true}}).bytes,
              "Status: 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n\r\n{\"ok\":true}\n");
    EXPECT_EQ(apiError(401, "invalid token").bytes,
              "Status: 401 Unauthorized\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
              "WWW-Authenticate: Bearer\r\n\r\n{\"error\":\"invalid token\"}\n");
    // The second argument is the value for the Allow header, passed in by the caller; the check
    // below passes one with status 400 and expects it to be dropped.
    EXPECT_EQ(apiReply(405, "GET, PATCH", store::errorReply("method not allowed")).bytes,
              "Status: 405 Method Not Allowed\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
              "Allow: GET, PATCH\r\n\r\n{\"error\":\"method not allowed\"}\n");
    // Allow only with 405.
    EXPECT_EQ(apiReply(400, "GET", store::errorReply("x")).bytes.find("Allow"), std::string::npos);
}

TEST(APIReply, EveryStatusTheAPIWritesCarriesItsReasonPhrase) {
    // uhttpd ignores a status line without one and answers 200.
    const std::pair<int, const char*> statuses[] = {{200, "OK"},          {201, "Created"},
                                                    {400, "Bad Request"}, {401, "Unauthorized"},
                                                    {404, "Not Found"},   {405, "Method Not Allowed"},
                                                    {409, "Conflict"},    {503, "Service Unavailable"}};
    for (auto [status, reason] : statuses) {
        EXPECT_EQ(reasonPhrase(status), reason);
        // apiError serves for 200 and 201 as well, because only the status line is looked at here
        // and the body does not matter.
        EXPECT_TRUE(apiError(status, "x").bytes.starts_with(fmt::format("Status: {} {}\r\n", status, reason)));
    }
}

TEST(APIReply, MapsAreSortedRecordsKeepTheirOrderAndHtmlCharactersAreEscaped) {
    config::config c;
    c.Token = "<&>";
    c.LAN = "br-lan";
    // The keys are given out of order on purpose. Sorting goes by byte value, so Alpha with its
    // capital comes before config and zeta, and the nested object is sorted as well, giving a
    // before b.
    apiValue v{{"zeta", "a\u2028b"}, {"config", store::recordJSON(c)}, {"Alpha", json::Object{{"b", 1}, {"a", 2}}}};
    const std::string bytes = apiReply(200, "", v).bytes;
    // The config record keeps token, lan, rules in that order, where sorting would put lan first.
    // The unset rule list is written as null and not left out. U+2028 is escaped too, although it
    // is valid inside a JSON string.
    EXPECT_TRUE(bytes.ends_with("\r\n\r\n{\"Alpha\":{\"a\":2,\"b\":1},"
                                "\"config\":{\"token\":\"\\u003c\\u0026\\u003e\",\"lan\":\"br-lan\",\"rules\":null},"
                                "\"zeta\":\"a\\u2028b\"}\n"))
        << bytes;
}

TEST(APIReply, AnOutcomeWithAnErrorIs409WithItsText) {
    // An error takes precedence over the status and value passed with it: the 200 and the ok
    // member vanish from the reply. The next line is the counterpart, where no error lets the
    // given status through.
    EXPECT_EQ(apiOutcome(200, {{"ok", true}}, Error("读取系统日志失败")), apiError(409, "读取系统日志失败"));
    EXPECT_EQ(apiOutcome(201, {{"ok", true}}, std::nullopt), apiReply(201, "", {{"ok", true}}));
    // The overload taking a Result follows the same rule, with the value and the error coming from
    // one object.
    EXPECT_EQ(apiOutcome(200, Result<apiValue>(fail("invalid log scope"))), apiError(409, "invalid log scope"));
    EXPECT_EQ(apiOutcome(200, Result<apiValue>(apiValue{{"lines", json::Array{}}})),
              apiReply(200, "", {{"lines", json::Array{}}}));
}

TEST(APIReply, TheDownloadHasItsFiveHeaderLinesThenTheTextUnchanged) {
    // The text holds quotes and newlines that a JSON body would escape. Here they must arrive as
    // they are, and no newline is added after the last one. The first argument also forms the file
    // name in the header.
    EXPECT_EQ(textDownload("vpn", "abc123", "# ovelix vpn tsv\nid\n\"v1\"\n").bytes,
              "Status: 200 OK\r\n"
              "Content-Type: text/tab-separated-values; charset=utf-8\r\n"
              "Cache-Control: no-store\r\n"
              "Content-Disposition: attachment; filename=ovelix-vpn.txt\r\n"
              "X-Config-Revision: abc123\r\n"
              "\r\n"
              "# ovelix vpn tsv\nid\n\"v1\"\n");
}

TEST(APITables, AllowedMethodsByClassAndAction) {
    EXPECT_EQ(allowedMethods("nodes", ""), "GET, POST, PATCH, DELETE");
    EXPECT_EQ(allowedMethods("rule_sets", ""), "GET, POST, PATCH, DELETE");
    for (const char* r : {"status", "logs", "connections", "schema", "config"}) EXPECT_EQ(allowedMethods(r, ""), "GET");
    EXPECT_EQ(allowedMethods("settings", ""), "GET, PATCH");
    EXPECT_EQ(allowedMethods("lists", ""), "GET, PATCH");
    // With an action the answer changes: the resource itself takes four methods, but the export is
    // read with GET alone.
    EXPECT_EQ(allowedMethods("nodes", "export_text"), "GET");
    EXPECT_EQ(allowedMethods("config", "reset"), "POST");
    EXPECT_TRUE(methodAllowed("GET, POST, PATCH, DELETE", "DELETE"));
    // This text occurs inside the list but is not a method, so a plain substring search would
    // wrongly accept it. The empty string two lines below guards against the same mistake, since
    // it is found in any text.
    EXPECT_FALSE(methodAllowed("GET, POST, PATCH, DELETE", "POST, PATCH"));
    EXPECT_FALSE(methodAllowed("GET, PATCH", "get"));
    EXPECT_FALSE(methodAllowed("GET", ""));
}

TEST(APITables, ListTextActionsAreOnTheSevenTransferListsOnly) {
    for (const char* r : {"nodes", "vpn", "forwards", "users", "access", "wireless", "subscriptions"}) {
        EXPECT_TRUE(acceptsAction(r, "export_text")) << r;
        EXPECT_TRUE(acceptsAction(r, "import_text")) << r;
    }
    for (const char* r : {"rule_sets", "settings", "config", "lists", "status"}) {
        EXPECT_FALSE(acceptsAction(r, "export_text")) << r;
        EXPECT_FALSE(acceptsAction(r, "import_text")) << r;
    }
    EXPECT_TRUE(acceptsAction("settings", "token"));
    EXPECT_FALSE(acceptsAction("lists", "batch"));
    // An empty action stands for the resource itself and does not count as one it accepts.
    EXPECT_FALSE(acceptsAction("nodes", ""));
}

TEST(APISchema, ListsEveryResourceWithItsMethodsFieldsAndActionsInTableOrder) {
    // The schema is compared as one complete string, so a new field, action, resource or version
    // number has to be entered here as well.
    const std::string bytes = store::encodeReply(schemaReply());
    // The pieces below are adjacent literals that the language joins into one, so the commas
    // between members must sit inside the raw strings. Resource names come out sorted, while
    // fields and actions keep their table order, for example source before remark for access.
    EXPECT_EQ(
        bytes,
        R"({"config":"GET; POST action=import/reset with revision and confirmation",)"
        R"("lists":"GET/PATCH direct_list,block_list","read_only":["status","logs","connections","schema"],)"
        R"("resources":{)"
        R"("access":{"actions":["test","batch","direct","proxy","export_text","import_text"],)"
        R"("fields":["source","remark","mode","node","pre_node","dns","bypass","lists"],"methods":["GET","POST","PATCH","DELETE"]},)"
        R"("forwards":{"actions":["test","batch","direct","proxy","enable","disable","export_text","import_text"],)"
        R"("fields":["name","listen","port","node","pre_node","dns","bypass","user","disabled","lists"],"methods":["GET","POST","PATCH","DELETE"]},)"
        R"("nodes":{"actions":["import","test","batch","export_text","import_text"],)"
        R"("fields":["name","mode","outbound","server","port","username","password"],"methods":["GET","POST","PATCH","DELETE"]},)"
        R"("rule_sets":{"actions":["refresh","batch"],)"
        R"("fields":["name","format","content","url","auto","update_time"],"methods":["GET","POST","PATCH","DELETE"]},)"
        R"("subscriptions":{"actions":["refresh","batch","export_text","import_text"],)"
        R"("fields":["name","url","auto","update_time"],"methods":["GET","POST","PATCH","DELETE"]},)"
        R"("users":{"actions":["batch","enable","disable","export_text","import_text"],)"
        R"("fields":["username","password","disabled"],"methods":["GET","POST","PATCH","DELETE"]},)"
        R"("vpn":{"actions":["start","stop","redial","test","batch","export_text","import_text"],)"
        R"("fields":["name","mode","network","server","port","username","password","psk","ipv6","auto","encryption"],"methods":["GET","POST","PATCH","DELETE"]},)"
        R"("wireless":{"actions":["batch","enable","disable","export_text","import_text"],)"
        R"("fields":["ssid","radio","bridge","independent","address","encryption","key","disabled"],"methods":["GET","POST","PATCH","DELETE"]}},)"
        R"("settings":"GET/PATCH; POST action=token","version":"0.10.1"})");
}

}  // namespace
}  // namespace ovelix::api
