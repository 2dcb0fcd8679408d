// transfer_file in process, on every road that ends before the save: the
// argument object, the export reply, and the import's checks of revision,
// key and staging file in their order, with what becomes of the file.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "store/rpc_reply.h"
#include "store/text_transfer.h"
#include "support/tmpdir_as.h"
#include "texttransfer/list_transfer.h"
#include "unit/store/request_fd.h"

namespace ovelix::store {
namespace {

namespace fs = std::filesystem;

// 64 hexadecimal digits, the only form of key the import accepts. Letters of both cases are in it
// because both are valid.
const std::string key = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";

// Builds the same value on each call, so its revision can be computed again wherever it is needed
// and still match.
config::config stored() {
    config::config c;
    c.LAN = "br-lan";
    c.Users = {{.ID = "u1", .Username = "alice", .Password = "pw"}, {.ID = "u2", .Username = "bob", .Password = "x"}};
    return c;
}

// A call on the stored configuration with its request on standard input,
// and a private temporary directory for the staging files.
struct transferCall : ovelix::test::privateTmpdir {
    // The base class is constructed before this member, so path is already set when it is copied.
    std::string dir = path;
    transferCall() : privateTmpdir("ov-transfer-test.") {}
    std::string staging(const std::string& k = key) const { return dir + "/ovelix-upload-" + k; }
    // The stream is a temporary and closes at the end of the statement, so the whole text is in
    // the file before an import reads it. An older staging file is overwritten.
    void stage(const std::string& text) const { std::ofstream(staging(), std::ios::trunc) << text; }

    // Runs the call as the dispatcher would find it: configuration read, its revision known, the
    // request on a descriptor. An error comes back as text with a prefix, so one comparison covers
    // both outcomes.
    std::string reply(const std::string& request, const config::config& c = stored()) const {
        test::requestInput input(request);
        rpcContext context;
        context.configuration = c;
        context.configurationRead = true;
        context.revision = config::configRevision(c);
        // The context gets only the number of the descriptor. The input object owns it and lives
        // until the reply is made.
        context.input = input.fd;
        auto r = transferFileRPC(context);
        return r ? encodeReply(*r) : "error: " + r.error().text();
    }
    // The default revision is that of stored(), the same configuration reply() puts into the
    // context, so it is current unless a case passes another one.
    std::string import(const std::string& k, const std::string& revision = config::configRevision(stored())) const {
        return reply(R"({"action":"import","section":"users","key":")" + k + R"(","revision":")" + revision + "\"}");
    }
};

// A file that cannot be opened reads as "", so whether a file still exists is checked separately.
std::string slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(TransferFile, ExportRepliesTheTextItsCountAndTheRevisionItRead) {
    transferCall call;
    const config::config c = stored();
    auto text = texttransfer::exportTextRows("users", c);
    ASSERT_TRUE(text);
    rpcReply expected{{"text", text->text}, {"count", 2}, {"revision", config::configRevision(c)}};
    // ubus_rpc_session is let through, although another unknown member is refused.
    EXPECT_EQ(call.reply(R"({"ubus_rpc_session":"abc","section":"users","action":"export"})"), encodeReply(expected));
    // Members match without regard to case; the key and revision are not
    // looked at by an export.
    EXPECT_EQ(call.reply(R"({"SECTION":"users","Action":"export","KEY":"-","revision":"old"})"), encodeReply(expected));
    EXPECT_EQ(call.reply(R"({"section":"rule_sets","action":"export"})"), "error: 不支持该列表的文本导出");
}

// The first value decides: null followed by an object is still a request without an action. Member
// names match in any case but the action itself does not, so "Export" is refused. The long
// revision pushes the request past its size limit; it loses its end and fails like an empty one.
TEST(TransferFile, TheArgumentObjectHoldsTheFiveMembersAndNamesAnAction) {
    transferCall call;
    struct row {
        std::string request, reply;
    };
    const row rows[] = {
        {R"({"section":"users","action":"export","extra":1})", "error: json: unknown field \"extra\""},
        {"null", "error: 无效的文件操作"},
        {" null {\"action\":\"export\"}", "error: 无效的文件操作"},
        {"[]", "error: json: cannot unmarshal array into Go value of type store.transferFileRequest"},
        {"\"export\"", "error: json: cannot unmarshal string into Go value of type store.transferFileRequest"},
        {R"({"action":7})",
         "error: json: cannot unmarshal number into Go struct field transferFileRequest.action of type string"},
        {"", "error: unexpected EOF"},
        {R"({"section":"users","action":"export","revision":")" + std::string(4096, 'r') + "\"}",
         "error: unexpected EOF"},
        {"{}", "error: 无效的文件操作"},
        {R"({"action":"Export","section":"users"})", "error: 无效的文件操作"},
        {R"({"action":"delete","section":"users"})", "error: 无效的文件操作"},
    };
    // Only the first 60 characters are printed, because one request is over 4096 bytes long.
    for (const row& r : rows) EXPECT_EQ(call.reply(r.request), r.reply) << r.request.substr(0, 60);
}

TEST(TransferFile, ImportChecksRevisionThenKeyThenTheStagingFile) {
    transferCall call;
    call.stage("id\tusername\nu3\tcarol\n");
    // Key and revision are both wrong here, and the message is about the revision, which shows
    // that it is checked first.
    EXPECT_EQ(call.import("not-a-key", "stale"), "error: 配置已变化，请重试导入");
    // 63 digits, then 65, then 64 with a g at the end: both the length and each digit count.
    EXPECT_EQ(call.import(key.substr(1)), "error: 文件上传标识无效");
    EXPECT_EQ(call.import(key + "0"), "error: 文件上传标识无效");
    EXPECT_EQ(call.import(key.substr(1) + "g"), "error: 文件上传标识无效");
    EXPECT_EQ(call.import(std::string(64, 'f')), "error: 上传文件不可用");  // no such staging file
    // None of the refusals above touched the staging file, so a retry with the right values can
    // still use it.
    EXPECT_EQ(slurp(call.staging()), "id\tusername\nu3\tcarol\n");
}

// The heading line is 12 bytes long, so the first file has 4194305 bytes, one more than the 4 MiB
// allowed. The link points to a text that would import, so it is refused for being a link. The
// fifo has no writer, and an ordinary blocking open would wait on it for good.
TEST(TransferFile, AStagingFileThatIsNoRegularFileWithinTheLimitStays) {
    transferCall call;
    const std::string target = call.dir + "/target";
    std::ofstream(target) << "id\tusername\nu3\tcarol\n";
    struct row {
        std::string what;
        std::function<void()> make;
    };
    const row rows[] = {
        {"4194305 bytes", [&] { call.stage("id\tusername\n" + std::string(4194305 - 12, '#')); }},
        {"a link to a real file", [&] { fs::create_symlink(target, call.staging()); }},
        {"a fifo", [&] { ASSERT_EQ(::mkfifo(call.staging().c_str(), 0600), 0); }},
        {"a directory", [&] { fs::create_directory(call.staging()); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Clears what the row before left behind. For a link this removes the link and not its
        // target, and a missing path is no error.
        fs::remove_all(call.staging());
        r.make();
        EXPECT_EQ(call.import(key), "error: 上传文件不可用");
        // symlink_status does not follow links, so the link itself is what has to be there.
        EXPECT_TRUE(fs::exists(fs::symlink_status(call.staging())));
    }
    EXPECT_EQ(slurp(target), "id\tusername\nu3\tcarol\n");
}

// Once the file is accepted it is used up, whether the import succeeds or not, so another attempt
// needs a new upload.
TEST(TransferFile, AStagingFileThatPassedItsChecksIsRemovedWhateverFollows) {
    transferCall call;
    // Its text fails to parse.
    call.stage("id\tid\n");
    EXPECT_EQ(call.import(key), "error: 第1行：列名重复");
    EXPECT_FALSE(fs::exists(call.staging()));
    // A wrong list is found only when the text is read.
    call.stage("id\tusername\nu3\tcarol\n");
    // Written out because import() always asks for the section users.
    EXPECT_EQ(call.reply(R"({"action":"import","section":"rule_sets","key":")" + key + R"(","revision":")" +
                         config::configRevision(stored()) + "\"}"),
              "error: 不支持该列表的文本导入");
    EXPECT_FALSE(fs::exists(call.staging()));
    // Exactly at the limit passes the checks (and then fails to parse as one long line).
    call.stage(std::string(4194304, 'x'));
    EXPECT_EQ(call.import(key), "error: 读取文本失败：一行不能超过4MiB");
    EXPECT_FALSE(fs::exists(call.staging()));
}

// Comments, blank lines and the heading are no rows, so the count is 0 and the reply carries the
// revision unchanged.
TEST(TransferFile, AnImportWithoutDataLinesRepliesOkAndCommitsNothing) {
    transferCall call;
    call.stage("# ovelix users tsv\nid\tusername\n\n# nothing else\n");
    // No save pipeline is set in this process: a commit would fail.
    EXPECT_EQ(call.import(key), R"({"count":0,"ok":true,"revision":")" + config::configRevision(stored()) + "\"}");
    EXPECT_FALSE(fs::exists(call.staging()));
}

TEST(CommitTextRows, ImportErrorsPassUnchangedAndNothingIsCommitted) {
    EXPECT_EQ(commitTextRows("users", "id\tusername\n\\N\tx\n", stored()).error().text(), "第2行：记录标识或类型无效");
    auto none = commitTextRows("users", "id\tusername\n", stored());
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_EQ(json::marshal(*none), R"({"count":0,"ok":true,"revision":")" + config::configRevision(stored()) + "\"}");
}

}  // namespace
}  // namespace ovelix::store
