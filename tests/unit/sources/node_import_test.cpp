#include "sources/node_import.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "config/config.h"
#include "config/init.h"
#include "config/save_hooks.h"
#include "config/validate.h"
#include "system/command.h"
#include "support/share_links.h"

namespace ovelix::sources {
namespace {

using nlohmann::json;

using test::links;
using test::repeat;
using test::socksLink;
using test::trojanLink;

std::string errorOf(const auto& r) { return r ? std::string("(no error)") : r.error().text(); }

TEST(NodeInput, ALinkAnObjectOrAShorthandBecomesANormalisedOutboundAndAName) {
    struct tc {
        std::string text;
        std::string outbound;
        std::string name;
    } cases[] = {
        {trojanLink,
         R"({"password":"secret","server":"proxy.example.com","server_port":8443,)"
         R"("tls":{"enabled":true,"server_name":"cdn.example.com"},"type":"trojan"})",
         "Trojan One"},
        // The object's tag names it and is then dropped by normalisation.
        {R"({"type":"socks","server":"192.0.2.7","server_port":1080,"tag":"office","username":"u","password":"p"})",
         R"({"password":"p","server":"192.0.2.7","server_port":1080,"type":"socks","username":"u"})", "office"},
        // Neither fragment nor tag: the server.
        {"socks5://192.0.2.9:1081", R"({"server":"192.0.2.9","server_port":1081,"type":"socks","version":"5"})",
         "192.0.2.9"},
        {"192.0.2.10|1082|user|pass",
         R"({"password":"pass","server":"192.0.2.10","server_port":1082,"type":"socks","username":"user","version":"5"})",
         "192.0.2.10"},
        // Unicode white space around the text, a CR at its end.
        {"\u3000 " + socksLink + "\r",
         R"({"password":"p","server":"192.0.2.1","server_port":1080,"type":"socks","username":"u","version":"5"})",
         "first"},
        // A tag that is not a text gives no name.
        {R"({"type":"http","server":"192.0.2.11","server_port":3128,"tag":7})",
         R"({"server":"192.0.2.11","server_port":3128,"type":"http"})", "192.0.2.11"},
        // Bytes of the fragment that are not UTF-8 become U+FFFD each.
        {"socks5://192.0.2.1:1080#a%FFb%C3", R"({"server":"192.0.2.1","server_port":1080,"type":"socks","version":"5"})",
         "a\uFFFDb\uFFFD"},
        {"socks5://192.0.2.1:1080#<&>", R"({"server":"192.0.2.1","server_port":1080,"type":"socks","version":"5"})",
         "<&>"},
    };
    for (const auto& c : cases) {
        auto got = nodeInput(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().text();
        EXPECT_EQ(json::parse(got->outboundJSON), json::parse(c.outbound)) << c.text;
        EXPECT_EQ(got->name, c.name) << c.text;
        EXPECT_EQ(got->outboundJSON, json::parse(c.outbound).dump()) << "compact, keys in byte order: " << c.text;
    }
}

TEST(NodeInput, RefusalsCarryTheirMessages) {
    struct tc {
        std::string text;
        std::string error;
    } cases[] = {
        {"{", "invalid outbound JSON"},
        {R"({"type":"socks"} trailing)", "invalid outbound JSON"},
        {"[1,2]", "unsupported node input"},
        {"hello world", "unsupported node input"},
        {"192.0.2.1:1080", "unsupported node input"},
        {"", "unsupported node input"},
        {R"({"type":"wireguard","server":"192.0.2.1","server_port":51820})", "unsupported sing-box outbound type"},
        {R"({"type":"socks","server":"192.0.2.1"})", "outbound requires a server and valid port"},
        {R"({"type":"socks","server":"192.0.2.1","server_port":1080,"x":")" + repeat("a", 32768) + "\"}",
         "invalid sing-box outbound JSON"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(nodeInput(c.text)), c.error) << c.text;
}

TEST(NodeBatch, SizeLimitIsCheckedBeforeAnyLine) {
    std::string exact = socksLink + "\n";
    exact += repeat(" ", maxNodeBatchBytes - exact.size());
    ASSERT_EQ(exact.size(), 65536u);
    auto ok = parseNodeBatch(exact);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->size(), 1u);

    std::string over = "not a link\n" + repeat(" ", maxNodeBatchBytes - 10);
    ASSERT_EQ(over.size(), 65537u);
    EXPECT_EQ(errorOf(parseNodeBatch(over)), "节点内容最多 64 KiB");
}

TEST(NodeBatch, LinesAreNumberedFromOneAndBlankLinesKeepTheirNumbers) {
    struct tc {
        std::string text;
        std::string error;
    } cases[] = {
        {socksLink + "\n\n" + trojanLink + "\n" + socksLink + "\nnonsense\n", "第 5 行：unsupported node input"},
        {"\n \t\n\u3000\nnonsense", "第 4 行：unsupported node input"},
        {socksLink + "\r\n{\"type\":\"socks\"}\r\n", "第 2 行：outbound requires a server and valid port"},
        // An object over several lines followed by a link is no whole JSON text.
        {"{\n  \"type\": \"socks\",\n  \"server\": \"192.0.2.1\",\n  \"server_port\": 1080\n}\n" + socksLink,
         "第 1 行：invalid outbound JSON"},
        {"", "请填写至少一条节点"},
        {" \r\n\n\t\n", "请填写至少一条节点"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(parseNodeBatch(c.text)), c.error) << c.text;
}

TEST(NodeBatch, ALineErrorKeepsItsCause) {
    auto r = parseNodeBatch(socksLink + "\n{\"type\":\"wireguard\"}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "第 2 行：unsupported sing-box outbound type");
    EXPECT_TRUE(r.error().contains("unsupported sing-box outbound type"));
}

TEST(NodeBatch, CRLFLinesReadAsLFLines) {
    auto crlf = parseNodeBatch(socksLink + "\r\n" + trojanLink + "\r\n");
    auto lf = parseNodeBatch(socksLink + "\n" + trojanLink + "\n");
    ASSERT_TRUE(crlf && lf);
    ASSERT_EQ(crlf->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ((*crlf)[i].Name, (*lf)[i].Name);
        EXPECT_EQ((*crlf)[i].Outbound, (*lf)[i].Outbound);
    }
    EXPECT_EQ((*crlf)[0].Name, "first");
}

TEST(NodeBatch, APrettyPrintedObjectIsOneNodeAndOneLineObjectsAreOneEach) {
    const std::string pretty =
        "\n  {\n    \"type\": \"shadowsocks\",\n    \"tag\": \"ss one\",\n    \"server\": \"192.0.2.5\",\n"
        "    \"server_port\": 8388,\n    \"method\": \"aes-128-gcm\",\n    \"password\": \"pw\"\n  }\n";
    auto one = parseNodeBatch(pretty);
    ASSERT_TRUE(one) << one.error().text();
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].Name, "ss one");
    EXPECT_EQ((*one)[0].Outbound,
              R"({"method":"aes-128-gcm","password":"pw","server":"192.0.2.5","server_port":8388,"type":"shadowsocks"})");

    auto two = parseNodeBatch("{\"type\":\"socks\",\"server\":\"192.0.2.1\",\"server_port\":1}\n"
                              "{\"type\":\"http\",\"server\":\"192.0.2.2\",\"server_port\":2,\"tag\":\"h\"}\n");
    ASSERT_TRUE(two) << two.error().text();
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0].Name, "192.0.2.1");
    EXPECT_EQ((*two)[1].Name, "h");
}

TEST(NodeBatch, NewNodesAreManualSbpNodesWithDistinctRandomIDs) {
    auto r = parseNodeBatch(socksLink + "\n" + socksLink + "\n" + trojanLink);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 3u);
    std::set<std::string> ids;
    for (const auto& n : *r) {
        EXPECT_TRUE(RE2::FullMatch(n.ID, "n[0-9a-f]{14}")) << n.ID;
        EXPECT_TRUE(config::validIdentifier(n.ID));
        ids.insert(n.ID);
        EXPECT_EQ(n.Mode, "sbp");
        EXPECT_EQ(n.Subscription, "");
        config::node bare;
        bare.ID = n.ID;
        bare.Name = n.Name;
        bare.Mode = n.Mode;
        bare.Outbound = n.Outbound;
        EXPECT_EQ(n, bare) << "every other field empty";
    }
    EXPECT_EQ(ids.size(), 3u) << "the same link twice gives two ids";
    EXPECT_EQ((*r)[0].Outbound, (*r)[1].Outbound);
}

TEST(NodeBatch, AtMost256NodesAndNamesOfAtMost120Bytes) {
    auto full = parseNodeBatch(links(256));
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(full->size(), 256u);
    EXPECT_EQ(errorOf(parseNodeBatch(links(257))), "第 257 行：最多导入 256 个节点，名称最多 120 字节");
    // Blank lines before the 257th keep its number.
    EXPECT_EQ(errorOf(parseNodeBatch("\n\n" + links(257))), "第 259 行：最多导入 256 个节点，名称最多 120 字节");

    const std::string at120 = "socks5://192.0.2.1:1080#" + repeat("n", 120);
    auto named = parseNodeBatch(at120);
    ASSERT_TRUE(named) << named.error().text();
    EXPECT_EQ((*named)[0].Name.size(), 120u);
    EXPECT_EQ(errorOf(parseNodeBatch(socksLink + "\n" + at120 + "n")), "第 2 行：最多导入 256 个节点，名称最多 120 字节");
    // 40 characters of three bytes fill the limit exactly.
    auto wide = parseNodeBatch("socks5://192.0.2.1:1080#" + repeat("%E4%B8%AD", 40));
    ASSERT_TRUE(wide) << wide.error().text();
    EXPECT_EQ((*wide)[0].Name, repeat("中", 40));
}

// A fragment's invalid bytes are stored as U+FFFD, three bytes each: the limit
// is applied to that form, or the saved file would not load again.
TEST(NodeBatch, NameLimitCountsInvalidBytesAsTheReplacementCharacter) {
    EXPECT_EQ(errorOf(parseNodeBatch("socks5://192.0.2.1:1080#" + repeat("%FF", 50))),
              "第 1 行：最多导入 256 个节点，名称最多 120 字节");
    EXPECT_EQ(errorOf(parseNodeBatch("socks5://192.0.2.1:1080#" + repeat("%FF", 41))),
              "第 1 行：最多导入 256 个节点，名称最多 120 字节");
    auto fits = parseNodeBatch("socks5://192.0.2.1:1080#" + repeat("%FF", 40));
    ASSERT_TRUE(fits) << fits.error().text();
    EXPECT_EQ((*fits)[0].Name, repeat("\uFFFD", 40));
}

// The save pipeline as a test lends it: validation, then the file written as
// the router keeps it, or a scripted refusal.
class ImportNodes : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/ov-import-test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/ovelix.json";
        current_.LAN = "br-lan";
        current_.LANZone = "lan";
        config::setSaveHooks({.commitSection = [this](config::config& next, std::string_view section,
                                                      const config::config& current) -> Status {
            ++commits_;
            section_ = std::string(section);
            currentSeen_ = &current;
            if (refusal_) return fail(*refusal_);
            if (auto ok = config::validate(next); !ok) return ok;
            std::ofstream(path_) << config::encodeConfigIndent(next) << "\n";
            saved_ = next;
            return {};
        }});
    }
    void TearDown() override {
        config::setSaveHooks({});
        std::filesystem::remove_all(dir_);
    }

    void addNodes(std::size_t n) {
        auto made = parseNodeBatch(links(n));
        ASSERT_TRUE(made) << made.error().text();
        current_.Nodes = *made;
    }

    // What the router says of the saved file.
    std::string validateSaved() const {
        auto r = system::command("", OVELIX_EXECUTABLE, {"validate", path_});
        return r ? *r : r.error().text();
    }

    std::string dir_, path_;
    config::config current_;
    config::config saved_;
    int commits_ = 0;
    std::string section_;
    const config::config* currentSeen_ = nullptr;
    std::optional<Error> refusal_;
};

TEST_F(ImportNodes, TheBatchIsAppendedAndCommittedAsTheNodesSection) {
    addNodes(2);
    const auto before = current_;
    auto reply = importNodes(socksLink + "\n\n" + trojanLink + "\nsocks5://192.0.2.1:1080#" + repeat("%FF", 40),
                             current_);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(commits_, 1);
    EXPECT_EQ(section_, "nodes");
    EXPECT_EQ(currentSeen_, &current_);
    EXPECT_EQ(config::encodeConfig(current_), config::encodeConfig(before))
        << "the stored configuration is not changed in place";

    ASSERT_EQ(saved_.Nodes.size(), 5u);
    EXPECT_EQ(saved_.Nodes[0], before.Nodes[0]);
    EXPECT_EQ(saved_.Nodes[1], before.Nodes[1]);
    EXPECT_EQ(saved_.Nodes[2].Name, "first");
    EXPECT_EQ(saved_.Nodes[3].Name, "Trojan One");

    auto j = json::parse(json::parse(std::string(ovelix::json::encode(*reply))).dump());
    ASSERT_EQ(j["count"], 3);
    ASSERT_EQ(j["items"].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& n = saved_.Nodes[2 + i];
        EXPECT_EQ(j["items"][i], (json{{"id", n.ID}, {"label", n.Name}, {"outbound_json", n.Outbound}}));
    }
    EXPECT_EQ(validateSaved(), "configuration valid\n");
}

TEST_F(ImportNodes, TheReplyIsCompactWithKeysInByteOrder) {
    auto reply = importNodes(socksLink, current_);
    ASSERT_TRUE(reply) << reply.error().text();
    const auto& n = saved_.Nodes.at(0);
    EXPECT_EQ(ovelix::json::encode(*reply),
              R"({"count":1,"items":[{"id":")" + n.ID +
                  R"(","label":"first","outbound_json":"{\"password\":\"p\",\"server\":\"192.0.2.1\",)"
                  R"(\"server_port\":1080,\"type\":\"socks\",\"username\":\"u\",\"version\":\"5\"}"}]})");
}

TEST_F(ImportNodes, TheConfigurationHoldsAtMost256NodesAfterTheImport) {
    addNodes(250);
    EXPECT_EQ(errorOf(importNodes(links(7), current_)), "导入后节点总数不能超过 256");
    EXPECT_EQ(commits_, 0);
    auto six = importNodes(links(6), current_);
    ASSERT_TRUE(six) << six.error().text();
    EXPECT_EQ(saved_.Nodes.size(), 256u);
    EXPECT_EQ(validateSaved(), "configuration valid\n");
}

TEST_F(ImportNodes, AFailedCommitIsReturnedUnchangedAndNothingIsStored) {
    refusal_ = wrap(Error("no space left on device"), "write /etc/ovelix.json");
    auto r = importNodes(socksLink, current_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "write /etc/ovelix.json: no space left on device");
    EXPECT_TRUE(current_.Nodes.empty());
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(ImportNodes, ABatchThatFailsAnywhereReachesNoCommit) {
    EXPECT_EQ(errorOf(importNodes(socksLink + "\nbogus", current_)), "第 2 行：unsupported node input");
    EXPECT_EQ(errorOf(importNodes("\n", current_)), "请填写至少一条节点");
    EXPECT_EQ(commits_, 0);
}

TEST_F(ImportNodes, ValidationRefusalsOfTheCommitReachTheCaller) {
    // A node with an id the batch also draws cannot happen; a blank name can:
    // the fragment of white space is a name of only white space.
    auto r = importNodes("socks5://192.0.2.1:1080#%20%20", current_);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), ::testing::StartsWith("invalid or duplicate node"));
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST(SaveHooks, AnUnsetPipelineRefusesPlainly) {
    config::setSaveHooks({});
    config::config c;
    c.LAN = "br-lan";
    c.LANZone = "lan";
    EXPECT_EQ(errorOf(importNodes(socksLink, c)), "save pipeline unavailable");
    config::config next = c;
    EXPECT_EQ(errorOf(config::commitSection(next, "nodes", c)), "save pipeline unavailable");
    EXPECT_EQ(errorOf(config::saveConfig(c, next)), "save pipeline unavailable");
}

}  // namespace
}  // namespace ovelix::sources
