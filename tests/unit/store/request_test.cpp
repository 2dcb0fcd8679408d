// Requests of the router RPC: first value only, an object only, keys in any
// case, unknown keys ignored, cut at the method's limit.
#include <gtest/gtest.h>

#include "store/rpc_request.h"
#include "unit/store/request_fd.h"

namespace ovelix::store {
namespace {

TEST(RpcRequest, DecodesTheFirstObjectWithKeysInAnyCaseAndIgnoresTheRest) {
    struct row {
        const char* what;
        std::string text;
        std::string source, node, action;
    };
    const row rows[] = {
        {"plain", R"({"source":"192.0.2.10","action":"up"})", "192.0.2.10", "", "up"},
        {"upper-case keys", R"({"SOURCE":"s","Node":"n","aCtIoN":"down"})", "s", "n", "down"},
        {"unknown keys, rpcd's session", R"({"ubus_rpc_session":"abc","node":"n","extra":[1,{}]})", "", "n", ""},
        {"trailing bytes after the value", R"( {"action":"restart"} garbage [)", "", "", "restart"},
        {"a second object after it", R"({"action":"up"}{"action":"down"})", "", "", "up"},
        {"a repeated key: the later one", R"({"action":"up","action":"down"})", "", "", "down"},
        {"null keeps a text", R"({"action":"up","ACTION":null})", "", "", "up"},
    };
    for (const auto& r : rows) {
        dialRequest d;
        auto ok = decodeRequest(r.text, d);
        ASSERT_TRUE(ok) << r.what << ": " << ok.error().text();
        EXPECT_EQ(d.Source, r.source) << r.what;
        EXPECT_EQ(d.Node, r.node) << r.what;
        EXPECT_EQ(d.Action, r.action) << r.what;
    }
}

TEST(RpcRequest, RefusesWhatIsNoObjectOrDoesNotDecode) {
    const char* refused[] = {
        "",                          // nothing at all
        "   \n",                     // white space only
        "null",                      // Go would take null as an empty request
        "[]",
        R"("section")",
        "5",
        "true",
        R"({"section":)",            // cut short
        R"({"section":"users")",     // no closing brace
        R"({"section":5})",          // wrong type
        R"({"section":["users"]})",
        "\xef\xbb\xbf{}",            // a byte order mark is a syntax error
        R"({section:"users"})",
    };
    for (const char* text : refused) {
        managementRequest m;
        EXPECT_FALSE(decodeRequest(text, m)) << text;
    }
}

TEST(RpcRequest, ARequestLongerThanItsLimitIsCutThereAndNoLongerParses) {
    const std::string padded = R"({"section":"users","pad":")" + std::string(5000, 'x') + R"("})";
    managementRequest m;
    test::requestInput in(padded);
    auto cut = readRequest(in.fd, smallRequestLimit, m, "invalid management request");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text(), "invalid management request");

    // The same request within a larger limit is read whole.
    test::requestInput again(padded);
    ASSERT_TRUE(readRequest(again.fd, importRequestLimit, m, "invalid"));
    EXPECT_EQ(m.Section, "users");

    // Exactly at the limit is still whole; the reader leaves the rest unread.
    std::string exact = R"({"section":"users"})";
    test::requestInput edge(exact + "tail");
    auto text = readLimited(edge.fd, exact.size());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, exact);
}

TEST(RpcRequest, EachRecordNamesItsKeys) {
    saveRequest s;
    ASSERT_TRUE(decodeRequest(R"({"config":"{}","revision":"r","section":"nodes","apply":"{\"access\":[]}"})", s));
    EXPECT_EQ(s.Config, "{}");
    EXPECT_EQ(s.Revision, "r");
    EXPECT_EQ(s.Section, "nodes");
    EXPECT_EQ(s.Apply, R"({"access":[]})");
    resetRequest r;
    ASSERT_TRUE(decodeRequest(R"({"Confirm":"RESET","Revision":"abc"})", r));
    EXPECT_EQ(r.Confirm, "RESET");
    EXPECT_EQ(r.Revision, "abc");
    importRequest i;
    ASSERT_TRUE(decodeRequest(R"({"text":"ss://..."})", i));
    EXPECT_EQ(i.Text, "ss://...");
    subscriptionRequest sub;
    ASSERT_TRUE(decodeRequest(R"({"ID":"s1"})", sub));
    EXPECT_EQ(sub.ID, "s1");
    logRequest l;
    ASSERT_TRUE(decodeRequest(R"({"scope":"ppp"})", l));
    EXPECT_EQ(l.Scope, "ppp");
}

}  // namespace
}  // namespace ovelix::store
