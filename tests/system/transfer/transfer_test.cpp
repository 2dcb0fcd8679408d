// transfer_file as the web interface calls it, `ovelix rpc call
// transfer_file` in a sandboxed router, on a disabled configuration (the
// save takes the stopped road and starts nothing): the export, the import of
// an upload staging file in /tmp through the save pipeline, and the staging
// files that are refused, kept or consumed.
#include <nlohmann/json.hpp>

#include "system/save/fixture.h"

namespace ovelix::test::transfertest {
namespace {

using namespace std::chrono_literals;
using savetest::installedBytes;

const std::string key(64, 'c');
const std::string stagingPath = "/tmp/ovelix-upload-" + key;

const std::string installedConfig =
    R"({"lan":"br-lan","disabled":true,"rules":[],)"
    R"("users":[{"id":"u1","username":"alice","password":"pw"}],)"
    R"("nodes":[{"id":"p1","name":"proxy","mode":"socks","server":"192.0.2.2","port":1080}]})";

// The revision a call computes of the installed file.
std::string revisionOf(const std::string& text) {
    auto decoded = config::decodeConfig(text);
    EXPECT_FALSE(decoded.error) << decoded.error->text();
    return config::configRevision(decoded.value);
}

class TransferFile : public savetest::saveRouter {
protected:
    void SetUp() override {
        saveRouter::SetUp();
        install(installedConfig);
    }
    shellResult call(const std::string& arguments, std::chrono::milliseconds limit = 60s) {
        return router.run("ovelix rpc call transfer_file", limit, arguments);
    }
    std::string reply(const std::string& arguments) {
        auto r = call(arguments);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    std::string importArguments(const std::string& revision, const std::string& k = key,
                                const std::string& section = "users") {
        return R"({"ubus_rpc_session":"s","section":")" + section + R"(","action":"import","key":")" + k +
               R"(","revision":")" + revision + "\"}";
    }
    void stage(const std::string& text) { ASSERT_TRUE(router.writeFile(stagingPath, text, 0600)); }
    std::string installed() { return file("/etc/ovelix.json"); }
};

TEST_F(TransferFile, AnExportedListComesBackThroughTheStagingFileAsAnUpsert) {
    const std::string revision = revisionOf(installed());
    auto exported = nlohmann::json::parse(reply(R"({"section":"users","action":"export"})"));
    EXPECT_EQ(exported["count"], 1);
    EXPECT_EQ(exported["revision"], revision);
    const std::string text = exported["text"];
    EXPECT_EQ(text, "# ovelix users tsv\nid\tusername\tpassword\tdisabled:bool\nu1\talice\tpw\t\\N\n");

    // The file as the administrator edited it: alice disabled, carol added.
    stage(text.substr(0, text.rfind("\\N\n")) + "true\nu2\tcarol\tsecret\t\\N\n");
    auto imported = nlohmann::json::parse(reply(importArguments(revision)));
    EXPECT_EQ(imported["ok"], true) << imported.dump();
    EXPECT_EQ(imported["count"], 2);
    EXPECT_FALSE(router.exists(stagingPath));
    const std::string after = installed();
    EXPECT_EQ(imported["revision"], revisionOf(after));
    auto saved = nlohmann::json::parse(after);
    EXPECT_EQ(saved["users"], nlohmann::json::parse(R"([{"id":"u1","username":"alice","password":"pw","disabled":true},
                                                       {"id":"u2","username":"carol","password":"secret"}])"));
    EXPECT_EQ(saved["nodes"].size(), 1u);
    EXPECT_FALSE(serviceRunning());

    // The new revision is the one the next call reads.
    auto again = nlohmann::json::parse(reply(R"({"section":"users","action":"export"})"));
    EXPECT_EQ(again["revision"], imported["revision"]);
    EXPECT_EQ(again["count"], 2);
}

TEST_F(TransferFile, RefusedImportsKeepTheStagingFileUntilItsChecksPass) {
    const std::string before = installed();
    const std::string revision = revisionOf(before);
    const std::string good = "id\tusername\nu3\tdave\n";
    ASSERT_TRUE(router.writeFile("/root/target", good, 0600));
    struct row {
        std::string what;
        std::string make;  // shell that puts something at the staging path
        std::string arguments;
        std::string reply;
        bool stays;
    };
    const row rows[] = {
        {"a stale revision", "", importArguments("stale"), "{\"error\":\"配置已变化，请重试导入\"}\n", true},
        {"a 63-digit key", "", importArguments(revision, key.substr(1)), "{\"error\":\"文件上传标识无效\"}\n", true},
        {"4194305 bytes", "head -c 4194305 /dev/zero | tr '\\000' '#' >" + stagingPath, importArguments(revision),
         "{\"error\":\"上传文件不可用\"}\n", true},
        {"a link to a real file", "ln -s /root/target " + stagingPath, importArguments(revision),
         "{\"error\":\"上传文件不可用\"}\n", true},
        {"a fifo", "mkfifo " + stagingPath, importArguments(revision), "{\"error\":\"上传文件不可用\"}\n", true},
        {"a sixth member", "", R"({"section":"users","action":"import","key":")" + key + R"(","revision":")" +
                                   revision + R"(","offset":0})",
         "{\"error\":\"json: unknown field \\\"offset\\\"\"}\n", true},
        {"null", "", "null", "{\"error\":\"无效的文件操作\"}\n", true},
        {"text that does not parse", "", importArguments(revision), "{\"error\":\"第2行：记录标识或类型无效\"}\n",
         false},
        {"a row the save refuses", "", importArguments(revision, key, "nodes"),
         "{\"error\":\"node \\\"no server\\\": invalid SOCKS server or port\"}\n", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        must("rm -f " + stagingPath);
        if (r.make.empty())
            stage(r.what == "text that does not parse" ? "id\tusername\n\\N\tnobody\n"
                  : r.what == "a row the save refuses" ? "id\tname\tmode\tport:number\np2\tno server\tsocks\t1080\n"
                                                        : good);
        else
            must(r.make);
        // A fifo must be refused at once, not wait for a writer: the call's
        // limit here stands for rpcd's.
        auto result = call(r.arguments, 20s);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, r.reply);
        EXPECT_EQ(router.run("[ -e " + stagingPath + " ] || [ -L " + stagingPath + " ]").status == 0, r.stays);
        EXPECT_EQ(installed(), before);
    }
    // The link and its target are as they were.
    must("rm -f " + stagingPath + " && ln -s /root/target " + stagingPath);
    EXPECT_EQ(call(importArguments(revision)).out, "{\"error\":\"上传文件不可用\"}\n");
    EXPECT_EQ(router.run("readlink " + stagingPath).out, "/root/target\n");
    EXPECT_EQ(file("/root/target"), good);
}

}  // namespace
}  // namespace ovelix::test::transfertest
