// Rule-set uploads and refreshes as the router's web interface drives them:
// upload_file and refresh_rules through the rpcd-exec harness in a sandboxed
// router, downloads from the scripted content server in an upstream
// namespace, the save pipeline behind them with the stand-in core, uci, ubus
// and procd.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <string>

#include "base/base64.h"
#include "support/content_hosts.h"
#include "support/sandbox.h"
#include "system/save/fixture.h"

namespace ovelix::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string checkCount = "/run/t/core-checks";
// Every download URL carries it; no message may.
const std::string secret = "?token=s3cr3t";

// An empty path leaves "url" out altogether, which makes a set that a refresh of all passes over.
// Name and content go through the JSON library, so quotes and line ends need no escaping by the
// caller.
std::string setJSON(const std::string& id, const std::string& name, const std::string& content,
                    const std::string& path = "") {
    json s = {{"id", id}, {"name", name}, {"format", "text"}, {"content", content}};
    if (!path.empty()) s["url"] = content::url(path) + secret;
    return s.dump();
}

// A save router with the content server beside it. The call log and the check count belong to the
// latest call(), so a test must read them before it makes the next one.
class RuleSets : public savetest::saveRouter {
protected:
    void SetUp() override {
        saveRouter::SetUp();
        must(content::startScript());
    }
    // Run without must(), so a failing stop command does not fail the test.
    void TearDown() override { router.run(content::stopScript()); }

    // Replaces the whole route table: routes of an earlier call are gone. The server is already up
    // by then and is not started again.
    void routes(const json& r) { ASSERT_TRUE(router.writeFile(content::script, json{{"routes", r}}.dump())); }

    // A call as rpcd makes it, with the calls of uci, ubus and fw4 and the
    // core's checks counted; the reply object.
    json call(const std::string& method, const json& arguments) {
        EXPECT_TRUE(router.writeFile(savetest::callLog, ""));
        EXPECT_TRUE(router.writeFile(checkCount, ""));
        auto r = router.run(fmt::format("UCI_STANDIN_LOG={0} UBUS_STANDIN_LOG={0} FW4_STANDIN_LOG={0} "
                                        "SINGBOX_STANDIN_CHECK_COUNT={1} rpcd-exec call ovelix {2} {3}",
                                        savetest::callLog, checkCount, method, shellQuote(arguments.dump())),
                            90s);
        // A refused request also ends with status 0: its message travels in the reply's "error"
        // field, which error() reads. Another status means the call itself broke.
        EXPECT_EQ(r.status, 0) << method << ": " << r.err;
        // Parsing without exceptions turns output that is not JSON into a failed expectation that
        // shows the output.
        auto reply = json::parse(r.out, nullptr, false);
        EXPECT_FALSE(reply.is_discarded()) << r.out;
        return reply;
    }
    // Without an id the request is an empty object, which asks for every set that has a URL.
    json refresh(const std::string& id = "") { return call("refresh_rules", id.empty() ? json::object() : json{{"id", id}}); }
    // A reply without an error gives a text holding the whole reply, so a comparison with the
    // expected message fails and shows what came instead.
    std::string error(const json& reply) { return reply.value("error", std::string("<no error: ") + reply.dump() + ">"); }

    int coreChecks() {
        auto text = file(checkCount);
        return int(std::count(text.begin(), text.end(), '\n'));
    }
    json installedSets() { return json::parse(file("/etc/ovelix.json")).value("rule_sets", json::array()); }

    // A disabled router: a save checks and writes, and starts nothing.
    void installSets(const std::vector<std::string>& sets, bool disabled = true) {
        // Joined with commas by hand; no sets at all give "rule_sets":[].
        std::string list;
        for (const auto& s : sets) list += (list.empty() ? "" : ",") + s;
        install(fmt::format(R"({{"lan":"br-lan","disabled":{},"rules":[],"rule_sets":[{}]}})", disabled, list));
    }
};

// The sets are all installed as "text", so a "json" format afterwards can only come from what the
// refresh saw in the body.
TEST_F(RuleSets, ARefreshOfAllTakesEachBodyInTheFormatItShowsAndSkipsSetsWithoutURL) {
    const std::string source = R"({"version":3,"rules":[{"domain_suffix":["bin.example"]}]})";
    ASSERT_TRUE(router.writeFile("/run/t/set.json", source));
    // Compiled inside the router, where the refresh will also have to turn the binary form back
    // into JSON.
    must("/usr/lib/ovelix/sing-box rule-set compile --output /run/t/set.srs /run/t/set.json");
    // Two bodies are awkward on purpose: the JSON one opens with a space, a line end and a tab,
    // and the last holds the lone byte E9, which is not valid UTF-8. Base64 carries that byte
    // through the route script, which is JSON itself.
    routes({{"/text", {{"body", "full:text.example\n"}}},
            {"/json", {{"body", " \n\t{\"version\":3,\"rules\":[{\"domain\":[\"json.example\"]}]}"}}},
            {"/srs", {{"body_file", "/run/t/set.srs"}}},
            {"/latin1", {{"body_base64", base64::encode("# caf\xe9\nfull:cafe.example\n")}}}});
    installSets({setJSON("t", "文本", "full:old.example", "/text"), setJSON("j", "json", "full:old.example", "/json"),
                 setJSON("b", "binary", "full:old.example", "/srs"), setJSON("l", "latin", "", "/latin1"),
                 setJSON("k", "kept", "full:kept.example")});

    auto reply = refresh();
    // Four of the five sets have a URL; the count leaves out the one that was passed over.
    EXPECT_EQ(reply, (json{{"count", 4}, {"ok", true}})) << reply;
    json sets = installedSets();
    ASSERT_EQ(sets.size(), 5u);
    EXPECT_EQ(sets[0]["format"], "text");
    EXPECT_EQ(sets[0]["content"], "full:text.example\n");
    EXPECT_EQ(sets[1]["format"], "json");
    // A JSON body is stored byte for byte, its leading white space included.
    EXPECT_EQ(sets[1]["content"], " \n\t{\"version\":3,\"rules\":[{\"domain\":[\"json.example\"]}]}");
    EXPECT_EQ(sets[2]["format"], "json");
    // Compared as parsed values, because the text made from a binary set need not be laid out like
    // the source.
    EXPECT_EQ(json::parse(sets[2]["content"].get<std::string>()), json::parse(source));
    // The invalid byte E9 has become U+FFFD, the three bytes EF BF BD.
    EXPECT_EQ(sets[3]["content"], "# caf\xef\xbf\xbd\nfull:cafe.example\n");
    // Only a lower bound, as the time comes from the clock. A set without "updated" reads as 0 and
    // fails.
    for (int i = 0; i < 4; ++i) EXPECT_GT(sets[i].value("updated", 0), 1700000000) << i;
    // The set without a URL is equal as a whole, so it has gained no "updated" either.
    EXPECT_EQ(sets[4], json::parse(setJSON("k", "kept", "full:kept.example")));
    EXPECT_EQ(router.run("ls -d /tmp/ovelix-rules-* 2>/dev/null").out, "");
}

TEST_F(RuleSets, TheDownloadsEdgesFailWithTheSetsNameAndNeverTheURL) {
    // The limit for one set is 4 MiB, 4 * 1048576 = 4194304 bytes: a body of exactly that size
    // passes and one byte more is refused, although its status is 200.
    routes({{"/missing", {{"status", 404}}},
            {"/exact", {{"size", 4194304}, {"fill", "full:ab.example\n"}}},
            {"/over", {{"size", 4194305}, {"fill", "full:ab.example\n"}}}});
    struct row {
        std::string path;
        std::string expected;  // "" : refreshed
    };
    for (const row& r : {row{"/missing", "更新 列表A 失败：HTTP 404 或内容过大"}, row{"/exact", ""},
                         row{"/over", "更新 列表A 失败：HTTP 200 或内容过大"}}) {
        installSets({setJSON("a", "列表A", "full:old.example", r.path)});
        // Taken after install(), which rewrites the text it is given, so a failed refresh can be
        // held to the exact bytes on disk.
        const std::string before = file("/etc/ovelix.json");
        auto reply = refresh("a");
        if (r.expected.empty()) {
            EXPECT_EQ(reply, (json{{"count", 1}, {"ok", true}})) << r.path << ": " << reply;
            EXPECT_EQ(installedSets()[0]["content"].get<std::string>().size(), 4194304u) << r.path;
        } else {
            EXPECT_EQ(error(reply), r.expected) << r.path;
            EXPECT_EQ(file("/etc/ovelix.json"), before) << r.path;
        }
    }

    // Nothing listens there: the client's own words, without the address.
    installSets({fmt::format(R"({{"id":"a","name":"列表A","format":"text","url":"http://{}:9/x{}"}})", content::host,
                             secret)});
    std::string refused = error(refresh("a"));
    EXPECT_TRUE(refused.starts_with("更新 列表A: ")) << refused;
    // Something must follow the prefix: a message cut down to the set's name alone would not tell
    // why the download failed.
    EXPECT_GT(refused.size(), std::string("更新 列表A: ").size()) << refused;
    EXPECT_EQ(refused.find(content::host), std::string::npos) << refused;
    EXPECT_EQ(refused.find("s3cr3t"), std::string::npos) << refused;
}

TEST_F(RuleSets, WhatToRefreshIsNamedByIdOrIsEverySetWithAURL) {
    routes({{"/a", {{"body", "full:new.example\n"}}}});
    installSets({setJSON("a", "A", "full:old.example", "/a"), setJSON("n", "no-url", "full:n.example")});
    // A set that exists but has no URL gets its own message; an id that matches no set gets the
    // same one as a router with nothing to refresh.
    EXPECT_EQ(error(refresh("n")), "该规则集没有更新URL");
    EXPECT_EQ(error(refresh("x")), "没有可更新的规则集");
    EXPECT_EQ(error(refresh("A")), "没有可更新的规则集");  // the id, exactly
    installSets({setJSON("n", "no-url", "full:n.example")});
    EXPECT_EQ(error(refresh()), "没有可更新的规则集");
    installSets({});
    EXPECT_EQ(error(refresh()), "没有可更新的规则集");
}

// A's route serves a good new body, so the unchanged files show that one failing set also discards
// the sets that did download.
TEST_F(RuleSets, WhenTheSecondSetFailsNothingIsSaved) {
    routes({{"/a", {{"body", "full:new.example\n"}}}, {"/b", {{"status", 500}}}});
    installSets({setJSON("a", "A", "full:old.example", "/a"), setJSON("b", "B", "full:old.example", "/b")});
    // The .valid copy need not exist at this point, so it is kept only if it does.
    must("cp /etc/ovelix.json /run/t/before.json; [ ! -e /etc/ovelix.json.valid ] || cp /etc/ovelix.json.valid "
         "/run/t/before.valid");
    EXPECT_EQ(error(refresh()), "更新 B 失败：HTTP 500 或内容过大");
    must("cmp /etc/ovelix.json /run/t/before.json");
    // Passes when the .valid copy is absent both before and after. Otherwise cmp has to find both
    // files equal, so a copy that appeared or vanished fails as well.
    must("[ ! -e /run/t/before.valid ] && [ ! -e /etc/ovelix.json.valid ] || cmp /etc/ovelix.json.valid "
         "/run/t/before.valid");
    EXPECT_EQ(coreChecks(), 0);
    EXPECT_TRUE(calls().empty());
}

TEST_F(RuleSets, DownloadsThatTogetherExceedWhatTheConfigurationHoldsStopEarly) {
    // Each body of 3 MiB is within the 4 MiB allowed for one set. The running total goes 3, 6, 9
    // and passes 8 MiB at the third.
    json big = {{"size", 3 * 1048576}, {"fill", "full:ab.example\n"}};
    routes({{"/1", big}, {"/2", big}, {"/3", big}, {"/4", big}});
    installSets({setJSON("s1", "1", "", "/1"), setJSON("s2", "2", "", "/2"), setJSON("s3", "3", "", "/3"),
                 setJSON("s4", "4", "", "/4")});
    EXPECT_EQ(error(refresh()), "单份规则集最大4MiB，总计最大8MiB");
    // The third download passed the total: the fourth was never asked for.
    EXPECT_EQ(file(content::requestLog).find("\"/4"), std::string::npos);
}

// A router that uses its list through the proxy core, with no controller
// running: a real save would check, stage, write and start it.
std::string proxiedRouter(const std::string& content, const std::string& extra = "") {
    // The rule names the set by its id, corp, which is what puts the list to use. extra lands just
    // before the closing brace of the whole object, so a text given there must begin with a comma.
    return fmt::format(
        R"({{"lan":"br-lan","rules":[{{"source":"198.51.100.10","mode":"socks","dns":"system","server":"192.0.2.2",)"
        R"("port":1081,"lists":{{"rules":[{{"id":"corp","action":"direct"}}]}}}}],"rule_sets":[{}]{}}})",
        setJSON("corp", "corp", content, "/corp"), extra);
}

TEST_F(RuleSets, AnUnchangedListIsWrittenWithItsNewTimeAndNothingElseRuns) {
    routes({{"/corp", {{"body", "domain:corp.example\n"}}}});
    // The same text the server hands out, so only the time can differ after the refresh.
    install(proxiedRouter("domain:corp.example\n"));
    json before = json::parse(file("/etc/ovelix.json"));
    auto reply = refresh("corp");
    EXPECT_EQ(reply, (json{{"count", 1}, {"ok", true}})) << reply;
    json after = json::parse(file("/etc/ovelix.json"));
    EXPECT_GT(after["rule_sets"][0].value("updated", 0), 1700000000);
    // With the new time taken out, the rest of the configuration must be equal, not just the list.
    after["rule_sets"][0].erase("updated");
    EXPECT_EQ(after, before);
    // install() writes /etc/ovelix.json alone, not this copy.
    EXPECT_TRUE(router.exists("/etc/ovelix.json.valid"));
    // No check, no staging, no start.
    EXPECT_EQ(coreChecks(), 0);
    // The streamed part is evaluated only when the expectation fails, so front() is never called
    // on an empty list.
    EXPECT_TRUE(calls().empty()) << calls().front();
    EXPECT_FALSE(serviceRunning());

    // A changed list takes the whole save: checked, and the service started.
    routes({{"/corp", {{"body", "domain:corp.example\ndomain:new.example\n"}}}});
    reply = refresh("corp");
    EXPECT_EQ(reply, (json{{"count", 1}, {"ok", true}})) << reply;
    EXPECT_GE(coreChecks(), 1);
    EXPECT_EQ(installedSets()[0]["content"], "domain:corp.example\ndomain:new.example\n");
    // Polled, as the service may come up a little after the reply.
    EXPECT_TRUE(pollRouter(router, "/etc/init.d/ovelix running", 20s));
    must("/etc/init.d/ovelix stop");
}

// The list changes under a live controller, and both the rule-set file and the process id are
// compared before and after.
TEST_F(RuleSets, AChangedListIsSavedLiveToARunningController) {
    routes({{"/corp", {{"body", "domain:changed.example\n"}}}});
    install(proxiedRouter("domain:corp.example\n"));
    startController();
    const std::string ruleSetFile = "/var/run/ovelix-rule-sets/dest-corp.json";
    // The old list has to be in place first; only then does finding the new one below show an
    // update.
    ASSERT_TRUE(pollRouter(router, "grep -q corp.example " + ruleSetFile, 10s)) << file(ruleSetFile);
    const std::string pid = router.run("pidof ovelix").out;

    auto reply = refresh("corp");
    EXPECT_EQ(reply, (json{{"count", 1}, {"ok", true}})) << reply;
    EXPECT_EQ(installedSets()[0]["content"], "domain:changed.example\n");
    EXPECT_TRUE(pollRouter(router, "grep -q changed.example " + ruleSetFile, 10s)) << file(ruleSetFile);
    EXPECT_TRUE(serviceRunning());
    EXPECT_EQ(router.run("pidof ovelix").out, pid);  // updated in place, not restarted
    must("/etc/init.d/ovelix stop");
}

// ---------------------------------------------------------------- uploads

const std::string key = std::string(48, 'a') + std::string(16, 'F');

// offset is a JSON value rather than an integer so that a test can also send a fraction.
json chunk(const std::string& k, json offset, const std::string& bytes) {
    return {{"key", k}, {"offset", offset}, {"data", base64::encode(bytes)}};
}

TEST_F(RuleSets, UploadChunksAssembleTheStagingFileEvenWhileTheConfigurationIsLocked) {
    // The holder stays in the background with the configuration lock while the chunks are sent,
    // and its process id is kept for the kill below.
    must(savetest::lockHolder + " config >/run/t/holder.out 2>&1 & echo $! >/run/t/holder.pid");
    // Without this wait the uploads could run before the lock is taken and would prove nothing.
    ASSERT_TRUE(pollRouter(router, "grep -q locked /run/t/holder.out"));
    EXPECT_EQ(call("upload_file", chunk(key, 0, "domain:")), (json{{"ok", true}}));
    // "domain:" is 7 bytes long, so 7 is where the file ends. This chunk adds 11 bytes and moves
    // the end to 18, which is why the same offset is refused next.
    EXPECT_EQ(call("upload_file", chunk(key, 7, "up.example\n")), (json{{"ok", true}}));
    EXPECT_EQ(error(call("upload_file", chunk(key, 7, "again"))), "上传偏移不匹配");
    EXPECT_EQ(error(call("upload_file", chunk(key, 1.5, "x"))),
              "json: cannot unmarshal number 1.5 into Go struct field uploadRequest.offset of type int64");
    // The key has 48 + 16 = 64 characters; with the first one dropped, 63 are left.
    EXPECT_EQ(error(call("upload_file", chunk(key.substr(1), 0, "x"))), "上传参数无效");
    must("kill $(cat /run/t/holder.pid)");
    // The three refused chunks have added nothing.
    EXPECT_EQ(file("/tmp/ovelix-upload-" + key), "domain:up.example\n");
    EXPECT_EQ(router.run("stat -c %a /tmp/ovelix-upload-" + key).out, "600\n");
}

TEST_F(RuleSets, ASaveOfTheRuleSetsTakesTheStagedUploadsAndConvertsABinaryOne) {
    const std::string source = R"({"version":3,"rules":[{"domain_suffix":["uploaded.example"]}]})";
    ASSERT_TRUE(router.writeFile("/run/t/set.json", source));
    must("/usr/lib/ovelix/sing-box rule-set compile --output /run/t/set.srs /run/t/set.json");
    // Base64 is applied twice to the binary set: here, as the form the staged file holds, and
    // again in chunk() for the transport, which the upload undoes.
    const std::string binary = base64::encode(file("/run/t/set.srs"));
    const std::string textKey(64, '1'), binaryKey(64, '2');
    // In chunks of 16 KiB at most, as the web interface sends them.
    auto upload = [&](const std::string& k, const std::string& bytes) {
        // The test on at == 0 lets an empty file through as well, as one empty chunk that still
        // creates the staged file.
        for (std::size_t at = 0; at < bytes.size() || at == 0; at += 16384) {
            auto r = call("upload_file", chunk(k, at, bytes.substr(at, 16384)));
            ASSERT_EQ(r, (json{{"ok", true}})) << r;
            if (bytes.empty()) break;
        }
    };
    // 14 + 22 + 20001 = 20037 bytes, more than one chunk holds: 16384 go at offset 0 and the other
    // 3653 at offset 16384.
    const std::string list = "# from a file\nfull:uploaded.example\n" + std::string(20000, '#') + "\n";
    upload(textKey, list);
    upload(binaryKey, binary);
    installSets({setJSON("t", "text", "full:old.example"), setJSON("b", "binary", "full:old.example")});

    // Read after installSets(), so the save names the configuration it is about to replace.
    const std::string revision = call("editor", json::object())["revision"];
    // content_upload gives the key of a staged file in place of the content itself.
    json sets = json::array({{{"id", "t"}, {"name", "text"}, {"format", "text"}, {"content_upload", textKey}},
                             {{"id", "b"}, {"name", "binary"}, {"format", "srs"}, {"content_upload", binaryKey}}});
    auto saved = call("save", {{"section", "rule_sets"},
                               {"config", json{{"rule_sets", sets}}.dump()},
                               {"revision", revision},
                               {"apply", ""}});
    EXPECT_EQ(saved.value("ok", false), true) << saved;
    json stored = installedSets();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["content"], list);
    EXPECT_EQ(stored[0]["format"], "text");
    // The key is only a means of transport and must not reach the stored configuration.
    EXPECT_FALSE(stored[0].contains("content_upload"));
    EXPECT_EQ(stored[1]["format"], "json");
    EXPECT_EQ(json::parse(stored[1]["content"].get<std::string>()), json::parse(source));
    EXPECT_FALSE(router.exists("/tmp/ovelix-upload-" + textKey));
    EXPECT_FALSE(router.exists("/tmp/ovelix-upload-" + binaryKey));
    EXPECT_EQ(router.run("ls -d /tmp/ovelix-rules-* 2>/dev/null").out, "");

    // The uploads were taken: the same save again finds nothing to take.
    const std::string again = call("editor", json::object())["revision"];
    auto repeated = call("save", {{"section", "rule_sets"},
                                  {"config", json{{"rule_sets", sets}}.dump()},
                                  {"revision", again},
                                  {"apply", ""}});
    EXPECT_EQ(error(repeated), "规则集上传内容不可用，请重新选择文件");
}

TEST_F(RuleSets, AnUploadNeverAppendsThroughAPlantedLink) {
    // The link's target is 11 bytes long, and the chunk below is sent with offset 11. The offset
    // fits, so it cannot be the reason for the refusal.
    must("printf 'root:x:0:0\\n' > /etc/victim && ln -s /etc/victim /tmp/ovelix-upload-" + key);
    // The open itself stops at the link, with the system's text for ELOOP.
    EXPECT_EQ(error(call("upload_file", chunk(key, 11, "owned\n"))),
              "open /tmp/ovelix-upload-" + key + ": too many levels of symbolic links");
    EXPECT_EQ(file("/etc/victim"), "root:x:0:0\n");
}

}  // namespace
}  // namespace ovelix::test
