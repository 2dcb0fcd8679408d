// The router RPC methods on a prepared call: the order of the save's checks
// before its commit, reset's confirmation, the management sections, the
// dial request, and the hooks left empty.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_json.h"
#include "store/rpc.h"
#include "store/rpc_request.h"
#include "unit/store/request_fd.h"

namespace ovelix::store {
namespace {

config::config stored() {
    config::config c;
    c.LAN = "br-lan";
    c.Rules = std::vector<config::rule>{};
    c.Token = "tok<en>";
    c.Users = {{.ID = "u1", .Username = "bob", .Password = "pw"}};
    c.Subscriptions = {{.ID = "s1", .Name = "sub", .URL = "https://example.invalid/s", .UpdateTime = "0300"}};
    c.BlockList = {"ads.example"};
    return c;
}

// A call prepared as rpcCall prepares it, with its request on `input`.
struct preparedCall {
    test::requestInput request;
    rpcContext context;
    preparedCall(std::string_view requestText, config::config c = stored(), bool read = true)
        : request(requestText) {
        context.configuration = std::move(c);
        context.configurationRead = read;
        context.revision = config::configRevision(context.configuration);
        context.input = request.fd;
    }
};

std::string replyText(const Result<rpcReply>& r) { return r ? encodeReply(*r) : "error: " + r.error().text(); }

std::string saveRequestText(const std::string& config, const std::string& revision, const std::string& section = "",
                            const std::string& apply = "") {
    saveRequest r{.Config = config, .Revision = revision, .Section = section, .Apply = apply};
    return json::marshal(json::Value(json::Object{
        {"config", r.Config}, {"revision", r.Revision}, {"section", r.Section}, {"apply", r.Apply}}));
}

// What a save would commit, or its error.
std::string candidateText(const Result<saveCandidate>& c) {
    return c ? "section " + c->section + ": " + config::encodeConfig(c->next) : "error: " + c.error().text();
}

TEST(RpcSave, AStaleRevisionFailsBeforeTheConfigTextIsLookedAt) {
    preparedCall call(saveRequestText("not json at all", "0123"));
    EXPECT_EQ(candidateText(decodeSaveRequest(call.context)),
              "error: configuration changed, reload the page before saving");
}

TEST(RpcSave, OnTheFallbackOnlyAWholeConfigurationGoesOn) {
    const auto fallback = fallbackConfiguration();
    const auto revision = config::configRevision(fallback);
    preparedCall section(saveRequestText("[]", revision, "nodes"), fallback, false);
    EXPECT_EQ(candidateText(decodeSaveRequest(section.context)), "error: 配置不可用，请先导入完整配置或重置");
    preparedCall whole(saveRequestText(R"({"lan":"br-lan"})", revision), fallback, false);
    EXPECT_EQ(candidateText(decodeSaveRequest(whole.context)), R"(section : {"lan":"br-lan","rules":null})");
}

TEST(RpcSave, ConfigTextThatIsNotExactlyOneValueOrThatTheSectionRefusesIsInvalid) {
    const auto revision = config::configRevision(stored());
    struct invalidCase {
        std::string section, text;
    };
    const invalidCase cases[] = {
        {"nodes", ""}, {"nodes", "{} {}"}, {"nodes", "[1,2"}, {"nodes", "[]x"}, {"nodes", "  "}, {"", R"({"lan":"a"} 1)"},
        {"settings", R"({"x":1})"}, {"vpn", R"([{"id":"n","name":"N","mode":"socks"}])"}, {"rules", "[]"},
    };
    for (const auto& c : cases) {
        preparedCall call(saveRequestText(c.text, revision, c.section));
        EXPECT_EQ(candidateText(decodeSaveRequest(call.context)), "error: invalid configuration JSON")
            << c.section << " " << c.text;
    }
}

TEST(RpcSave, ApplyTargetsAreDecodedIntoTheCopyAndABadOneIsRefused) {
    const auto revision = config::configRevision(stored());
    preparedCall refused(saveRequestText("[]", revision, "access", R"({"access":"192.0.2.5"})"));
    EXPECT_EQ(candidateText(decodeSaveRequest(refused.context)), "error: invalid row apply targets");

    preparedCall call(saveRequestText(" [] \n", revision, "access", R"({"access":["192.0.2.5"],"forwards":["f1"]})"));
    auto candidate = decodeSaveRequest(call.context);
    ASSERT_TRUE(candidate) << candidate.error().text();
    EXPECT_EQ(candidate->section, "access");
    EXPECT_EQ(json::marshal(candidate->next.apply), R"({"access":["192.0.2.5"],"forwards":["f1"]})");
    EXPECT_EQ(candidate->next.Users, stored().Users);  // the rest is the stored configuration's
    EXPECT_EQ(call.context.configuration.apply, config::applyTargets{});  // which is untouched
}

TEST(RpcSave, RequestsThatAreNotOneObjectAreInvalid) {
    for (const char* text : {"null", "[]", "", R"({"config":{}})"}) {
        preparedCall call(text);
        EXPECT_EQ(candidateText(decodeSaveRequest(call.context)), "error: invalid save request") << text;
    }
}

// A refused request goes no further than its checks (the reset itself runs
// against a router: tests/system/reset).
TEST(RpcReset, AnythingButExactlyRESETWithTheCurrentRevisionIsRefused) {
    const auto revision = config::configRevision(stored());
    const std::string refused = "error: 重置确认无效或配置已变化，请刷新页面后重试";
    const std::string requests[] = {
        R"({"confirm":"reset","revision":")" + revision + "\"}",
        R"({"confirm":"RESET","revision":"stale"})",
        R"({"confirm":"RESET "","revision":")" + revision + "\"}",
        R"({"confirm":"RESET"})",
        "null",
        "[]",
    };
    for (const auto& r : requests) {
        preparedCall call(r);
        EXPECT_EQ(replyText(resetMethod(call.context)), refused) << r;
    }
}

TEST(RpcManagement, RepliesEachSectionAsStoredWithTheRevision) {
    const auto revision = config::configRevision(stored());
    struct row {
        const char* section;
        std::string config;
    };
    const row rows[] = {
        {"users", R"({"users":[{"id":"u1","username":"bob","password":"pw"}]})"},
        {"api_token", R"({"api_token":"tok\u003cen\u003e"})"},
        {"rule_sets", R"({"block_list":["ads.example"],"direct_list":null,"rule_sets":null})"},
        {"subscriptions",
         R"({"subscriptions":[{"id":"s1","name":"sub","url":"https://example.invalid/s","update_time":"0300"}]})"},
    };
    for (const auto& r : rows) {
        preparedCall call(std::string(R"({"SECTION":")") + r.section + "\"}");
        EXPECT_EQ(replyText(managementView(call.context, rpcHooks{})),
                  R"({"config":)" + r.config + R"(,"revision":")" + revision + "\"}")
            << r.section;
    }
    preparedCall empty(R"({"section":"users"})", fallbackConfiguration(), false);
    EXPECT_EQ(replyText(managementView(empty.context, rpcHooks{})),
              R"({"config":{"users":null},"revision":")" + empty.context.revision + "\"}");
}

TEST(RpcManagement, WirelessGoesToItsHookAndOtherSectionsOrBadRequestsAreRefused) {
    rpcHooks hooks;
    hooks.wirelessManagement = [](rpcContext& c) -> Result<rpcReply> {
        return rpcReply{{"config", json::Object{{"wireless", nullptr}}}, {"revision", c.revision}};
    };
    preparedCall wireless(R"({"section":"wireless"})");
    EXPECT_EQ(replyText(managementView(wireless.context, hooks)),
              R"({"config":{"wireless":null},"revision":")" + wireless.context.revision + "\"}");
    preparedCall unhooked(R"({"section":"wireless"})");
    EXPECT_EQ(replyText(managementView(unhooked.context, rpcHooks{})), "error: not implemented");
    preparedCall nodes(R"({"section":"nodes"})");
    EXPECT_EQ(replyText(managementView(nodes.context, hooks)), "error: invalid management section");
    for (const char* bad : {"null", "[]", R"({"section":1})", ""}) {
        preparedCall call(bad);
        EXPECT_EQ(replyText(managementView(call.context, hooks)), "error: invalid management request") << bad;
    }
}

TEST(RpcDial, OnlyUpDownAndRestartAreActions) {
    for (const char* bad : {R"({"node":"n1","action":"stop"})", R"({"node":"n1","action":"UP"})", R"({"node":"n1"})",
                            "null", "[]", R"({"action":["up"]})"}) {
        preparedCall call(bad);
        EXPECT_EQ(replyText(dialMethod(call.context)), "error: invalid dial request") << bad;
    }
}

TEST(RpcDispatch, EditorRepliesTheWholeConfigurationAndUnknownNamesAreRefused) {
    auto c = stored();
    c.recovery = config::recoveryNotice;
    preparedCall call("", c);
    EXPECT_EQ(replyText(dispatchMethod("editor", call.context, rpcHooks{})),
              R"({"config":)" + config::encodeConfig(c) + R"(,"configuration_warning":")" + config::recoveryNotice +
                  R"(","revision":")" + call.context.revision + "\"}");
    for (const char* name : {"nosuch", "Get", "logs", "upload_file", ""})
        EXPECT_EQ(replyText(dispatchMethod(name, call.context, rpcHooks{})), "error: unknown RPC method") << name;
}

TEST(RpcDispatch, EveryEmptyHookAnswersNotImplementedAfterItsOwnRequestChecks) {
    struct row {
        const char* method;
        std::string request;
        const char* error;
    };
    const row rows[] = {
        {"probe", "{}", "not implemented"},
        {"inspect_uri", "{}", "not implemented"},
        {"refresh_rules", "{}", "not implemented"},
        {"import_nodes", R"({"text":"x"})", "not implemented"},
        {"import_nodes", "null", "invalid import request"},
        {"import_nodes", "{\"text\":\"" + std::string(importRequestLimit, 'x') + "\"}", "invalid import request"},
        {"refresh_subscription", R"({"id":"s1"})", "not implemented"},
        {"refresh_subscription", "[]", "invalid subscription request"},
    };
    for (const auto& r : rows) {
        preparedCall call(r.request);
        EXPECT_EQ(replyText(dispatchMethod(r.method, call.context, rpcHooks{})), std::string("error: ") + r.error)
            << r.method << " " << r.request.substr(0, 40);
    }
    // A filled hook gets the request's value and the prepared call.
    rpcHooks hooks;
    hooks.importNodes = [](std::string_view text, rpcContext& c) -> Result<rpcReply> {
        return rpcReply{{"text", text}, {"same", c.revision == config::configRevision(c.configuration)}};
    };
    preparedCall call(R"({"TEXT":"vless://x"})");
    EXPECT_EQ(replyText(dispatchMethod("import_nodes", call.context, hooks)), R"({"same":true,"text":"vless://x"})");
}

TEST(RpcMethods, TheListNamesFifteenMethodsWithTheirArgumentsAsTexts) {
    EXPECT_EQ(encodeReply(methodTable()),
              R"({"connections":{},"dial":{"action":"","node":"","source":""},"editor":{},"get":{},)"
              R"("import_nodes":{"text":""},"inspect_uri":{"uri":""},"logs":{"scope":""},)"
              R"("management":{"section":""},"probe":{"id":"","kind":""},"refresh_rules":{"id":""},)"
              R"("refresh_subscription":{"id":""},"reset":{"confirm":"","revision":""},)"
              R"("save":{"apply":"","config":"","revision":"","section":""},)"
              R"("transfer_file":{"action":"","key":"","revision":"","section":""},)"
              R"("upload_file":{"data":"","key":"","offset":""}})");
    EXPECT_FALSE(takesConfigurationLock("logs"));
    EXPECT_FALSE(takesConfigurationLock("upload_file"));
    EXPECT_TRUE(takesConfigurationLock("get"));
    EXPECT_TRUE(takesConfigurationLock("nosuch"));
}

}  // namespace
}  // namespace ovelix::store

namespace ovelix::store {
namespace {

TEST(RpcStatus, NodeDetailsOfAnOutboundThatDoesNotParseAreNull) {
    EXPECT_EQ(json::encode(outboundDetails(R"({"type":"vless","server":"198.51.100.20","server_port":443,"uuid":"x"})")),
              R"({"port":443,"server":"198.51.100.20","type":"vless"})");
    for (const char* bad : {"", "not json", R"({"type":"nope","server":"a","server_port":1})", "[]",
                            R"({"type":"socks","server":"198.51.100.20","server_port":0})"})
        EXPECT_EQ(json::encode(outboundDetails(bad)), R"({"port":null,"server":null,"type":null})") << bad;
}

}  // namespace
}  // namespace ovelix::store
