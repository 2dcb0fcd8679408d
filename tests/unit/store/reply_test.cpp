// The reply writer of the router RPC: maps sorted bytewise, records in their
// own order, the HTML and line-separator escapes, one line.
#include <gtest/gtest.h>

#include "config/config_json.h"
#include "store/rpc_reply.h"

namespace ovelix::store {
namespace {

TEST(RpcReply, MapKeysAreSortedBytewiseAtEveryLevel) {
    json::Object inner{{"b", 1}, {"B", 2}, {"\xc3\xa9", 3}, {"a", 4}};
    rpcReply r{{"zeta", inner}, {"Zeta", true}, {"alpha", "x"}, {"_", nullptr}};
    EXPECT_EQ(encodeReply(r), R"({"Zeta":true,"_":null,"alpha":"x","zeta":{"B":2,"a":4,"b":1,"é":3}})");
}

TEST(RpcReply, RecordsKeepTheirOwnKeyOrderAndOmissionRules) {
    config::config c;
    c.LAN = "br-lan";
    c.Token = "t";
    c.Disabled = true;
    config::forwardUser u{.ID = "u1", .Username = "bob"};
    rpcReply inner{{"users", listOrNull(std::vector<config::forwardUser>{u})}, {"api_token", "t"}};
    rpcReply r{{"config", recordJSON(c)}, {"section", nestedReply(inner)}};
    // token before lan, rules null, disabled last: the configuration's order,
    // not the alphabet's.
    EXPECT_EQ(encodeReply(r), R"({"config":{"token":"t","lan":"br-lan","rules":null,"disabled":true},)"
                              R"("section":{"api_token":"t","users":[{"id":"u1","username":"bob"}]}})");
}

TEST(RpcReply, EmptyShapesAreAnEmptyObjectNullForAnAbsentListAndAnEmptyArrayForRecords) {
    rpcReply r{{"map", json::Object{}},
               {"list", listOrNull(std::vector<config::subscription>{})},
               {"lines", json::Array{}},
               {"clients", recordJSON(std::vector<config::forwardUser>{})}};
    EXPECT_EQ(encodeReply(r), R"({"clients":[],"lines":[],"list":null,"map":{}})");
}

TEST(RpcReply, HtmlCharactersAndLineSeparatorsAreEscapedInKeysValuesAndRecords) {
    config::config c;
    c.LAN = "<br>&\u2028\u2029";
    rpcReply r{{"<k>", "a&b"}, {"config", recordJSON(c)}};
    EXPECT_EQ(encodeReply(r), "{\"\\u003ck\\u003e\":\"a\\u0026b\",\"config\":{\"lan\":"
                              "\"\\u003cbr\\u003e\\u0026\\u2028\\u2029\",\"rules\":null}}");
}

TEST(RpcReply, ARecordRepliedWholeGivesItsMembersAsTheReplysOwn) {
    config::forwardUser u{.ID = "u1", .Username = "<bob>"};
    // password and disabled are omitted when empty, as the record writes them.
    EXPECT_EQ(encodeReply(recordReply(u)), R"({"id":"u1","username":"\u003cbob\u003e"})");
    u.Disabled = true;
    EXPECT_EQ(encodeReply(recordReply(u)), R"({"disabled":true,"id":"u1","username":"\u003cbob\u003e"})");
}

TEST(RpcReply, AReplyLineIsOneLineAndAFailureIsAnErrorObject) {
    EXPECT_EQ(replyLine(rpcReply{{"ok", true}}), "{\"ok\":true}\n");
    Result<rpcReply> failed = fail("ovelix config is busy\n<second line>");
    EXPECT_EQ(replyLine(failed), "{\"error\":\"ovelix config is busy\\n\\u003csecond line\\u003e\"}\n");
}

}  // namespace
}  // namespace ovelix::store
