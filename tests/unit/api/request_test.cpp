// The checks of an API request before anything is read or locked: query,
// resource, action, id and method in their order; the bearer token; the
// announced length and the body.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "api/api_request.h"
#include "api/api_tables.h"

namespace ovelix::api {
namespace {

using namespace std::chrono_literals;

// The status and the error text of a reply, or "ok" when the checks passed.
std::string outcome(std::string_view query, std::string_view method) {
    // The result holds either the accepted request or a finished error reply, so one text per row
    // can describe both outcomes.
    auto r = checkRequest(query, method);
    if (r) return "ok " + r->resource + " [" + r->allow + "]";
    const std::string& bytes = r.error().bytes;
    // The reply opens with "Status: ", which is eight characters, so the three digits of the code
    // start at index 8: "Status: 405 ..." gives "405".
    std::string status = bytes.substr(8, 3);
    std::size_t body = bytes.find("\r\n\r\n");
    std::string allow;
    // "Allow: " is seven characters long and its value runs to the next line end, so "Allow: GET,
    // PATCH" gives " [GET, PATCH]". Without the header nothing is appended, which makes the 400
    // and 404 rows also demand that no Allow is sent.
    if (auto at = bytes.find("Allow: "); at != std::string::npos) allow = " [" + bytes.substr(at + 7, bytes.find("\r\n", at) - at - 7) + "]";
    // Four bytes of blank line before the body and one newline after it are left out, hence the 5
    // in the length.
    return status + " " + bytes.substr(body + 4, bytes.size() - body - 5) + allow;
}

// Several rows break two rules at once, and the reply shows which check comes first.
// "resource=nosuch&x=1" gets 400 for x rather than 404 for nosuch; settings with action token, an
// id and GET gets the id error although that action takes POST.
TEST(APIRequest, QueryResourceActionIdAndMethodAreCheckedInThisOrder) {
    struct row {
        const char* query;
        const char* method;
        const char* want;
    };
    // An absent or empty resource means status, and values are compared after percent-decoding, so
    // "sett%69ngs" is settings. A repeated parameter is refused even when its first value is
    // empty. The Allow list belongs to the pair of resource and action: nodes takes four methods
    // without an action, but just POST with test.
    const row rows[] = {
        {"", "GET", "ok status [GET]"},
        {"resource=", "GET", "ok status [GET]"},
        {"resource=&id=&action=", "GET", "ok status [GET]"},
        {"resource=nodes", "DELETE", "ok nodes [GET, POST, PATCH, DELETE]"},
        {"resource=sett%69ngs", "PATCH", "ok settings [GET, PATCH]"},
        {"resource=lists", "PATCH", "ok lists [GET, PATCH]"},
        {"resource=config&action=import", "POST", "ok config [POST]"},
        {"resource=vpn&action=export_text", "GET", "ok vpn [GET]"},
        {"resource=wireless&action=import_text", "POST", "ok wireless [POST]"},
        {"action=token&resource=settings", "POST", "ok settings [POST]"},
        // 1: the query must parse
        {"resource=%zz", "GET", R"(400 {"error":"invalid query string"})"},
        {"resource=status;id=1", "GET", R"(400 {"error":"invalid query string"})"},
        {"x=%&resource=nosuch", "POST", R"(400 {"error":"invalid query string"})"},
        // 2: only resource, id and action, once each, whatever the order
        {"resource=status&resource=status", "GET", R"(400 {"error":"invalid query parameter"})"},
        {"id=1&resource=nodes&id=1", "GET", R"(400 {"error":"invalid query parameter"})"},
        {"resource=&resource=nodes", "GET", R"(400 {"error":"invalid query parameter"})"},
        {"token=x&resource=status", "GET", R"(400 {"error":"invalid query parameter"})"},
        {"resource=status&Resource=status", "GET", R"(400 {"error":"invalid query parameter"})"},
        {"=x", "GET", R"(400 {"error":"invalid query parameter"})"},
        {"resource=nosuch&x=1", "GET", R"(400 {"error":"invalid query parameter"})"},
        // 4: a known resource
        {"resource=nosuch", "GET", R"(404 {"error":"resource not found"})"},
        {"resource=Nodes", "GET", R"(404 {"error":"resource not found"})"},
        {"resource=nosuch&action=test", "GET", R"(404 {"error":"resource not found"})"},
        // 6: an action the resource takes
        {"resource=rule_sets&action=export_text", "GET", R"(400 {"error":"unsupported action for this resource"})"},
        {"resource=status&action=test", "GET", R"(400 {"error":"unsupported action for this resource"})"},
        {"resource=lists&action=token", "POST", R"(400 {"error":"unsupported action for this resource"})"},
        {"resource=nodes&action=Test", "POST", R"(400 {"error":"unsupported action for this resource"})"},
        // 7: no id with an action that refuses one, before the method
        {"resource=nodes&action=export_text&id=n1", "POST", R"(400 {"error":"this action does not accept query id"})"},
        {"resource=settings&action=token&id=x", "GET", R"(400 {"error":"this action does not accept query id"})"},
        {"resource=config&action=reset&id=x", "POST", R"(400 {"error":"this action does not accept query id"})"},
        {"resource=nodes&action=batch&id=x", "POST", R"(400 {"error":"this action does not accept query id"})"},
        {"resource=vpn&action=start&id=v1", "POST", "ok vpn [POST]"},
        // 8: the method, case-sensitive, Allow with the allowed list
        {"resource=nodes&action=test", "GET", R"(405 {"error":"method not allowed"} [POST])"},
        {"resource=status", "POST", R"(405 {"error":"method not allowed"} [GET])"},
        {"", "get", R"(405 {"error":"method not allowed"} [GET])"},
        {"resource=nodes", "PUT", R"(405 {"error":"method not allowed"} [GET, POST, PATCH, DELETE])"},
        {"resource=nodes", "", R"(405 {"error":"method not allowed"} [GET, POST, PATCH, DELETE])"},
        {"resource=nodes", "GET, POST", R"(405 {"error":"method not allowed"} [GET, POST, PATCH, DELETE])"},
        {"resource=settings", "POST", R"(405 {"error":"method not allowed"} [GET, PATCH])"},
        {"resource=config", "PATCH", R"(405 {"error":"method not allowed"} [GET])"},
        {"resource=schema", "HEAD", R"(405 {"error":"method not allowed"} [GET])"},
        {"resource=vpn&action=export_text", "POST", R"(405 {"error":"method not allowed"} [GET])"},
    };
    for (const auto& r : rows) EXPECT_EQ(outcome(r.query, r.method), r.want) << r.query << " " << r.method;
}

TEST(APIRequest, IdAndActionAreTakenDecoded) {
    // The id comes first and carries an encoded slash: decoding must not disturb the split into
    // parameters, and "%2F" has to arrive as "/".
    auto r = checkRequest("id=192.0.2.10%2F32&resource=access&action=direct", "POST");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, "192.0.2.10/32");
    EXPECT_EQ(r->action, "direct");
    EXPECT_EQ(r->method, "POST");
    // A plus sign in the query stands for a blank, as in form encoding.
    auto spaced = checkRequest("resource=nodes&id=a+b", "GET");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->id, "a b");
}

// The scheme word matches in any case, while the credential must match exactly: "BEARER s3cret"
// passes and "Bearer S3cret" does not.
TEST(APIToken, BearerInAnyCaseWithBlanksBeforeTheCredentialOnly) {
    struct row {
        const char* header;
        bool accepted;
    };
    // Blanks around the header value and extra blanks after the scheme are dropped, but a tab or a
    // colon does not end the scheme word. What follows is one credential, so the row with two
    // comma-separated ones fails as a whole.
    const row rows[] = {
        {"Bearer s3cret", true},
        {"bearer s3cret", true},
        {"BEARER s3cret", true},
        {"Bearer  s3cret", true},
        {"  Bearer s3cret \t", true},
        {"Bearer\u3000s3cret", false},  // only a blank cuts
        {"Bearer", false},
        {"Bearer ", false},
        {"Bearer:s3cret", false},
        {"Bearer\ts3cret", false},
        {"Basic s3cret", false},
        {"Bearer s3cret2", false},
        {"Bearer s3cre", false},
        {"Bearer S3cret", false},
        {"Bearer s3cret, Bearer s3cret", false},
        {"", false},
        {"s3cret", false},
    };
    for (const auto& r : rows) EXPECT_EQ(apiAuthenticated("s3cret", r.header), r.accepted) << r.header;
    // Without a configured token nothing authenticates.
    EXPECT_FALSE(apiAuthenticated("", "Bearer "));
    // Even a nonempty credential must fail here; an empty configured token means that access is
    // closed, not open.
    EXPECT_FALSE(apiAuthenticated("", "Bearer x"));
    // A token with blanks inside is compared whole.
    EXPECT_TRUE(apiAuthenticated("a b", "Bearer a b"));
    // The skipping of blanks stops where the credential starts, so the two blanks inside "a  b"
    // are kept and differ from "a b".
    EXPECT_FALSE(apiAuthenticated("a b", "Bearer a  b"));
}

TEST(APIBody, TheAnnouncedLengthIsADecimalFromOneToTheLimit) {
    struct row {
        // Keeps a missing header apart from an empty one; both are refused.
        std::optional<std::string> length;
        long limit;
        long want;  // 0: refused
    };
    // The limit itself is still accepted: 65536 passes and 65537 does not. A plus sign and leading
    // zeros are allowed, and "007" is read as decimal 7. The value of twenty nines does not fit in
    // 64 bits and must be refused, not wrapped into range.
    const row rows[] = {
        {std::nullopt, smallBodyLimit, 0},
        {"", smallBodyLimit, 0},
        {"0", smallBodyLimit, 0},
        {"-1", smallBodyLimit, 0},
        {" 1", smallBodyLimit, 0},
        {"1 ", smallBodyLimit, 0},
        {"1_0", smallBodyLimit, 0},
        {"0x10", smallBodyLimit, 0},
        {"1e3", smallBodyLimit, 0},
        {"+1", smallBodyLimit, 1},
        {"007", smallBodyLimit, 7},
        {"65536", smallBodyLimit, 65536},
        {"65537", smallBodyLimit, 0},
        {"99999999999999999999", smallBodyLimit, 0},
        {"16777216", largeBodyLimit, 16777216},
        {"16777217", largeBodyLimit, 0},
    };
    for (const auto& r : rows) {
        auto n = announcedLength(r.length, r.limit);
        // Zero can mark a refusal because the smallest length ever accepted is 1.
        if (r.want == 0) {
            ASSERT_FALSE(n) << r.length.value_or("(absent)");
            EXPECT_NE(n.error().bytes.find("Status: 400 Bad Request\r\n"), std::string::npos);
            // The message names the limit in force for the request, so the same refusal reads
            // differently for small and large bodies.
            EXPECT_TRUE(n.error().bytes.ends_with("{\"error\":\"expected a JSON object of at most " +
                                                  std::to_string(r.limit) + " bytes\"}\n"))
                << n.error().bytes;
        } else {
            ASSERT_TRUE(n) << *r.length;
            EXPECT_EQ(long(*n), r.want);
        }
    }
}

// The large limit hangs on the resource for rule_sets, on the action for import_text, and on both
// for config: "import" on nodes stays at the small one.
TEST(APIBody, LimitsAreSixteenMebibytesForConfigRuleSetsAndImportTextOnly) {
    EXPECT_EQ(bodyLimit("config", "import"), largeBodyLimit);
    EXPECT_EQ(bodyLimit("rule_sets", ""), largeBodyLimit);
    EXPECT_EQ(bodyLimit("rule_sets", "batch"), largeBodyLimit);
    EXPECT_EQ(bodyLimit("nodes", "import_text"), largeBodyLimit);
    EXPECT_EQ(bodyLimit("nodes", "import"), smallBodyLimit);
    EXPECT_EQ(bodyLimit("settings", ""), smallBodyLimit);
    EXPECT_EQ(bodyLimit("lists", ""), smallBodyLimit);
}

TEST(APIBody, OnlyPatchPostWithoutActionAndTheActionsThatCarryDataReadABody) {
    for (const char* a : {"", "import", "reset", "batch", "import_text"}) EXPECT_TRUE(readsBody("POST", a)) << a;
    // POST alone does not decide: the same method gives true with "reset" above and false with
    // these actions.
    for (const char* a : {"test", "start", "stop", "redial", "direct", "proxy", "enable", "disable", "refresh", "token"})
        EXPECT_FALSE(readsBody("POST", a)) << a;
    EXPECT_TRUE(readsBody("PATCH", ""));
    EXPECT_FALSE(readsBody("DELETE", ""));
    EXPECT_FALSE(readsBody("GET", ""));
}

TEST(APIBody, OneObjectWithMembersIsTheOnlyBodyTaken) {
    // Some of these are valid JSON, such as "{}", "[]" and "null", yet they get the same error as
    // broken text. A byte order mark before the object is not skipped either.
    const char* refused[] = {"null", "[]", "{}", " {} ", "{}x", "{\"a\":1}x", "{\"a\":1}{}", "\"text\"", "1", "",
                             "\xef\xbb\xbf{\"a\":1}", "{\"a\":}", "{\"a\":1", "[{\"a\":1}]"};
    for (const char* text : refused) {
        auto b = decodeBody(text);
        ASSERT_FALSE(b) << text;
        EXPECT_TRUE(b.error().bytes.ends_with("{\"error\":\"expected one nonempty JSON object\"}\n")) << text;
    }
    // Blanks around the object are fine, and the escape in the first value is there to be kept
    // undecoded until a member is really used.
    auto b = decodeBody(" {\"name\" : \"a\\u0062\", \"port\":443.0,\"lists\":{\"direct\":true},\"name\":null}\n");
    ASSERT_TRUE(b);
    // Four pairs are sent but "name" occurs twice, which leaves three members.
    ASSERT_EQ(b->size(), 3u);
    // Every member's JSON as sent; a key given twice keeps its last value.
    EXPECT_EQ(b->at("name").bytes, "null");
    // The number keeps its fraction; passing it through a generic value would have turned it into
    // 443.
    EXPECT_EQ(b->at("port").bytes, "443.0");
    EXPECT_EQ(b->at("lists").bytes, "{\"direct\":true}");
}

// A pipe whose writer sends `text` and then keeps it open until released.
struct heldPipe {
    // A value of -1 means that the end is not open, and the destructor then leaves it alone.
    int read = -1, write = -1;
    explicit heldPipe(std::string_view text) {
        int p[2];
        // Both ends stay at -1 when no pipe could be made.
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        read = p[0];
        write = p[1];
        (void)!::write(write, text.data(), text.size());
    }
    // The object owns both descriptors, so a test that closes one early has to set its field to
    // -1.
    ~heldPipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
};

TEST(APIBody, ExactlyTheAnnouncedBytesAreReadAndAShortOrStalledBodyIsRefused) {
    {
        // Fifteen bytes are waiting in the pipe: seven of the object and eight of "TRAILING".
        heldPipe p("{\"a\":1}TRAILING");
        auto b = readBody(p.read, 7, 2s);
        ASSERT_TRUE(b);
        EXPECT_EQ(*b, "{\"a\":1}");
        char rest[16] = {};
        EXPECT_EQ(::read(p.read, rest, sizeof rest), 8);  // never more than announced
    }
    {
        heldPipe p("{\"a\":1}");
        ::close(p.write);
        // Stops the destructor from closing this number again, when it may already belong to
        // another file.
        p.write = -1;
        // Eight bytes are announced but the pipe ends after seven. The object is complete by
        // itself, so the refusal comes from the length alone.
        auto b = readBody(p.read, 8, 2s);  // ends early
        ASSERT_FALSE(b);
        EXPECT_TRUE(b.error().bytes.ends_with("{\"error\":\"expected one nonempty JSON object\"}\n"));
    }
    {
        // Five of seven bytes arrive and the open write end prevents an end of file, so just the
        // 200ms bound can finish this read.
        heldPipe p("{\"a\":");  // the writer stays, silent
        auto b = readBody(p.read, 7, 200ms);
        ASSERT_FALSE(b);
        EXPECT_TRUE(b.error().bytes.starts_with("Status: 400 Bad Request\r\n"));
    }
    {
        // Bytes that keep coming, each within the stall bound, are waited for.
        heldPipe p("{\"a\":");
        // Declared after the pipe, so it is destroyed, and thereby joined, before the pipe closes
        // the descriptor it writes to.
        std::jthread later([&] {
            std::this_thread::sleep_for(100ms);
            (void)!::write(p.write, "1}", 2);
        });
        // The first read can get no more than five bytes, so readBody has to go on for the two
        // that come 100ms later.
        auto b = readBody(p.read, 7, 2s);
        ASSERT_TRUE(b);
        EXPECT_EQ(*b, "{\"a\":1}");
    }
}

}  // namespace
}  // namespace ovelix::api
