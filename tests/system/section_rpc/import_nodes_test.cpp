// Pasted nodes through the router RPC as the web interface sends them:
// `rpcd-exec call ovelix import_nodes` and `inspect_uri` in a sandboxed
// router, with the controller stopped (a disabled configuration) and
// running (the save goes live). Replies are compared byte for byte, the
// random ids by their shape; an accepted batch leaves a file the router
// reads as valid, a refused one leaves the file as it was.
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <set>

#include "system/save/fixture.h"

namespace ovelix::test::savetest {
namespace {

const std::string homeNode =
    R"({"id":"home","name":"Home","mode":"sbp","outbound":"{\"server\":\"192.0.2.50\",\"server_port\":1080,\"type\":\"socks\"}"})";

// The outbounds as the replies carry them (JSON texts inside a JSON text).
const std::string trojanOut =
    R"("{\"password\":\"secret\",\"server\":\"192.0.2.40\",\"server_port\":8443,)"
    R"(\"tls\":{\"enabled\":true,\"server_name\":\"cdn.example.com\"},\"type\":\"trojan\"}")";
const std::string socksOut =
    R"("{\"password\":\"p\",\"server\":\"192.0.2.41\",\"server_port\":1080,\"type\":\"socks\",\"username\":\"u\",\"version\":\"5\"}")";
const std::string shorthandOut =
    R"("{\"password\":\"pass\",\"server\":\"192.0.2.42\",\"server_port\":1082,\"type\":\"socks\",\"username\":\"user\",\"version\":\"5\"}")";
const std::string httpOut = R"("{\"server\":\"192.0.2.43\",\"server_port\":3128,\"type\":\"http\"}")";

const std::string trojanLink = "trojan://secret@192.0.2.40:8443?sni=cdn.example.com#Office%20%3C1%3E";
// A name of percent-decoded bytes that are not UTF-8: each becomes U+FFFD.
const std::string invalidNameLink = "socks5://u:p@192.0.2.41:1080#Lab%FF%FFroom%FF";
const std::string invalidName = "Lab\uFFFD\uFFFDroom\uFFFD";

struct inspectCase {
    const char* name;
    std::string uri;
    std::string reply;
};
const inspectCase inspectCases[] = {
    {"a share link", trojanLink, R"({"label":"Office \u003c1\u003e","outbound_json":)" + trojanOut + "}\n"},
    {"a name of invalid bytes", invalidNameLink, R"({"label":")" + invalidName + R"(","outbound_json":)" + socksOut + "}\n"},
    {"an outbound object named by its tag", R"( {"type":"http","server":"192.0.2.43","server_port":3128,"tag":"proxy"} )",
     R"({"label":"proxy","outbound_json":)" + httpOut + "}\n"},
    {"a SOCKS shorthand named by its server", "192.0.2.42|1082|user|pass",
     R"({"label":"192.0.2.42","outbound_json":)" + shorthandOut + "}\n"},
    {"an unsupported scheme", "ftp://192.0.2.44/", "{\"error\":\"unsupported node input\"}\n"},
    {"an object cut short", R"({"type":"http")", "{\"error\":\"invalid outbound JSON\"}\n"},
};

// A batch and its reply: the items with each id written "<id>", or an error.
struct importCase {
    const char* name;
    std::string text;
    std::string reply;
    std::size_t added = 0;  // 0: refused
};
const importCase importCases[] = {
    {"a share link", trojanLink,
     R"({"count":1,"items":[{"id":"<id>","label":"Office \u003c1\u003e","outbound_json":)" + trojanOut + "}]}\n", 1},
    {"a pasted batch: blank line, CRLF, a name of invalid bytes, a one-line object",
     invalidNameLink + "\r\n\r\n192.0.2.42|1082|user|pass\r\n" +
         R"({"type":"http","server":"192.0.2.43","server_port":3128,"tag":"proxy"})" + "\n",
     R"({"count":3,"items":[{"id":"<id>","label":")" + invalidName + R"(","outbound_json":)" + socksOut +
         R"(},{"id":"<id>","label":"192.0.2.42","outbound_json":)" + shorthandOut +
         R"(},{"id":"<id>","label":"proxy","outbound_json":)" + httpOut + "}]}\n",
     3},
    {"a batch whose third line fails", trojanLink + "\n\nftp://192.0.2.44/\n" + invalidNameLink,
     "{\"error\":\"第 3 行：unsupported node input\"}\n"},
    // 50 invalid bytes are 150 bytes in the file: above the name limit.
    {"a name of 50 invalid bytes", "socks5://192.0.2.45:1080#" + fmt::format("{}", fmt::join(std::vector<std::string>(50, "%FF"), "")),
     "{\"error\":\"第 1 行：最多导入 256 个节点，名称最多 120 字节\"}\n"},
    {"an empty batch", " \n\t\n", "{\"error\":\"请填写至少一条节点\"}\n"},
};

class ImportRpc : public saveRouter {
protected:
    void TearDown() override { router.run("/etc/init.d/ovelix stop"); }

    std::string reply(const std::string& method, const std::string& arguments) {
        auto r = router.run("rpcd-exec call ovelix " + method + " " + shellQuote(arguments), 90s);
        EXPECT_EQ(r.status, 0) << method << ": " << r.err;
        return r.out;
    }
    nlohmann::json storedNodes() {
        auto stored = nlohmann::json::parse(file("/etc/ovelix.json"), nullptr, false);
        return stored.is_discarded() ? nlohmann::json::array() : stored["nodes"];
    }

    // Every inspection answers as expected and stores nothing.
    void inspectAll() {
        const std::string before = file("/etc/ovelix.json");
        for (const auto& c : inspectCases) {
            EXPECT_EQ(reply("inspect_uri", nlohmann::json{{"uri", c.uri}}.dump()), c.reply) << c.name;
            EXPECT_EQ(file("/etc/ovelix.json"), before) << c.name;
        }
    }

    // Every batch in turn: an accepted one appends its nodes after those
    // stored, with fresh ids, and the file stays valid; a refused one
    // changes nothing.
    void importAll() {
        std::set<std::string> ids{"home"};
        for (const auto& c : importCases) {
            const std::string before = file("/etc/ovelix.json");
            const nlohmann::json nodesBefore = storedNodes();
            std::string answer = reply("import_nodes", nlohmann::json{{"text", c.text}}.dump());
            std::vector<std::string> replyIDs;
            re2::StringPiece rest(answer);
            std::string id;
            while (RE2::FindAndConsume(&rest, R"re("id":"([^"]*)")re", &id)) replyIDs.push_back(id);
            std::string shown = answer;
            RE2::GlobalReplace(&shown, R"re("id":"[^"]*")re", R"("id":"<id>")");
            EXPECT_EQ(shown, c.reply) << c.name;
            ASSERT_EQ(replyIDs.size(), c.added) << c.name << ": " << answer;
            if (c.added == 0) {
                EXPECT_EQ(file("/etc/ovelix.json"), before) << c.name;
                continue;
            }
            for (const auto& i : replyIDs) {
                EXPECT_TRUE(RE2::FullMatch(i, "n[0-9a-f]{14}")) << c.name << ": " << i;
                EXPECT_TRUE(ids.insert(i).second) << c.name << ": " << i << " again";
            }
            // Stored as replied, after the nodes that were there.
            const auto items = nlohmann::json::parse(answer)["items"];
            const nlohmann::json nodes = storedNodes();
            ASSERT_EQ(nodes.size(), nodesBefore.size() + c.added) << c.name << "\n" << file("/etc/ovelix.json");
            // A saved node names itself as its exit's node.
            for (std::size_t i = 0; i < nodesBefore.size(); ++i) {
                auto kept = nodesBefore[i];
                kept["node"] = kept["id"];
                EXPECT_EQ(nodes[i], kept) << c.name;
            }
            for (std::size_t i = 0; i < c.added; ++i) {
                const auto& n = nodes[nodesBefore.size() + i];
                EXPECT_EQ(n, (nlohmann::json{{"id", items[i]["id"]},
                                             {"name", items[i]["label"]},
                                             {"mode", "sbp"},
                                             {"node", items[i]["id"]},
                                             {"outbound", items[i]["outbound_json"]}}))
                    << c.name;
            }
            auto valid = router.run("ovelix validate /etc/ovelix.json");
            EXPECT_EQ(valid.status, 0) << c.name << ": " << valid.err;
            EXPECT_EQ(valid.out, "configuration valid\n") << c.name;
            EXPECT_EQ(valid.err, "") << c.name;
        }
        EXPECT_EQ(storedNodes().size(), 5u);
    }

    // Starts of the controller so far.
    std::size_t starts() {
        std::istringstream in(file("/var/run/procd-standin/events.jsonl"));
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);)
            if (nlohmann::json::parse(line, nullptr, false).value("event", "") == "start") ++n;
        return n;
    }
};

TEST_F(ImportRpc, WithTheControllerStoppedBatchesAreSavedWholeOrNotAtAllAndInspectionStoresNothing) {
    install(configuration({directRule("198.51.100.10")}, {homeNode}, R"(,"disabled":true)"));
    inspectAll();
    importAll();
    EXPECT_FALSE(serviceRunning());  // disabled: saved, not started
    EXPECT_FALSE(tableLoaded());
}

TEST_F(ImportRpc, WithTheControllerRunningBatchesGoLiveWithoutARestart) {
    install(configuration({directRule("198.51.100.10")}, {homeNode}));
    startController();
    const std::size_t started = starts();
    ASSERT_GT(started, 0u) << file("/var/run/procd-standin/events.jsonl");
    inspectAll();
    importAll();
    EXPECT_TRUE(serviceRunning());
    EXPECT_TRUE(tableLoaded());
    EXPECT_EQ(starts(), started) << file("/var/run/procd-standin/events.jsonl");
}

}  // namespace
}  // namespace ovelix::test::savetest
