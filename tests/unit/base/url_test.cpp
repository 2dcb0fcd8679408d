#include "base/url.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ovelix::net {
namespace {

TEST(ParseURL, AcceptsAndRefusesAsGoNetURLDoes) {
    struct tc {
        std::string in;
        bool ok;
        std::string scheme;
        std::string host;
        std::string path;
    };
    const std::vector<tc> cases = {
        {"http://lists.example/a/b.txt", true, "http", "lists.example", "/a/b.txt"},
        {"HTTPS://Lists.Example:8443/a?x=%zz#top", true, "https", "Lists.Example:8443", "/a"},
        {"http://:80", true, "http", ":80", ""},
        {"https:///a", true, "https", "", "/a"},
        {"http://[2001:db8::1]:8080/", true, "http", "[2001:db8::1]:8080", "/"},
        {"http://[fe80::1%25eth0]/", true, "http", "[fe80::1%eth0]", "/"},
        {"http://caf%C3%A9.example/", true, "http", "caf\xC3\xA9.example", "/"},
        {"http://host/a%20b", true, "http", "host", "/a b"},
        {"http:lists.example", true, "http", "", ""},
        {"lists.example/a", true, "", "", "lists.example/a"},
        {"http://a b/", false, "", "", ""},
        {"http://host:port/", false, "", "", ""},
        {"http://[::1/", false, "", "", ""},
        {"http://[::1]x/", false, "", "", ""},
        {"http://%41.example/", false, "", "", ""},
        {"http://host/%zz", false, "", "", ""},
        {"http://host/%4", false, "", "", ""},
        {"http://host/\x01", false, "", "", ""},
        {"http://host/\x7f", false, "", "", ""},
        {"http://host/#%zz", false, "", "", ""},
        {"http://us er@host/", false, "", "", ""},
        {":foo", false, "", "", ""},
        {"1http://x", false, "", "", ""},
    };
    for (const tc& c : cases) {
        auto u = parseURL(c.in);
        ASSERT_EQ(u.has_value(), c.ok) << c.in;
        if (!c.ok) continue;
        EXPECT_EQ(u->scheme, c.scheme) << c.in;
        EXPECT_EQ(u->host, c.host) << c.in;
        EXPECT_EQ(u->path, c.path) << c.in;
    }
}

TEST(ParseURL, ErrorsQuoteWhatGoQuotes) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
        // A failure before the fragment names the input without it...
        {"http://a b/#x", R"(parse "http://a b/": invalid character " " in host name)"},
        // ...one inside the fragment names the whole input.
        {"http://host/#%zz", R"(parse "http://host/#%zz": invalid URL escape "%zz")"},
    };
    for (const auto& [in, text] : cases) {
        auto u = parseURL(in);
        ASSERT_FALSE(u) << in;
        EXPECT_EQ(u.error().text(), text) << in;
    }
}

TEST(ParseURL, SplitsAndUnescapesUserInformation) {
    auto u = parseURL("http://us%40r:p%3Ass@host/");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->username, "us@r");
    EXPECT_EQ(u->password, "p:ss");
    EXPECT_EQ(u->host, "host");
    auto noPassword = parseURL("http://user@host/");
    ASSERT_TRUE(noPassword);
    EXPECT_EQ(noPassword->username, "user");
    EXPECT_FALSE(noPassword->password);
}

TEST(HTTPURL, NeedsAHostAndAnHTTPScheme) {
    EXPECT_TRUE(httpURL("http://lists.example/a"));
    EXPECT_TRUE(httpURL("HTTPS://lists.example"));
    EXPECT_TRUE(httpURL("http://:80"));
    EXPECT_FALSE(httpURL("ftp://lists.example/a"));
    EXPECT_FALSE(httpURL("https:///a"));
    EXPECT_FALSE(httpURL("lists.example/a"));
    EXPECT_FALSE(httpURL(""));
}

}  // namespace
}  // namespace ovelix::net

namespace ovelix::net {
namespace {

TEST(URLHostPort, SplitsAsGoHostnameAndPortDo) {
    struct tc {
        std::string in;
        std::string hostname;
        std::string port;
    };
    const tc cases[] = {
        {"x://host:80", "host", "80"},
        {"x://host", "host", ""},
        {"x://host:", "host", ""},
        {"x://[2001:db8::1]:8443", "2001:db8::1", "8443"},
        {"x://[2001:db8::1]", "2001:db8::1", ""},
        {"x://[fe80::1%25eth0]:1", "fe80::1%eth0", "1"},
        {"x://user:pw@host:0080/p", "host", "0080"},
        {"x://:80", "", "80"},
        {"x://a:1:2", "a:1", "2"},
    };
    for (const tc& c : cases) {
        auto u = parseURL(c.in);
        ASSERT_TRUE(u) << c.in;
        EXPECT_EQ(hostname(*u), c.hostname) << c.in;
        EXPECT_EQ(port(*u), c.port) << c.in;
    }
}

TEST(URLUnescape, PathKeepsPlusAndQueryMakesItABlank) {
    EXPECT_EQ(pathUnescape("a+b%20c%2F"), "a+b c/");
    EXPECT_EQ(queryUnescape("a+b%20c%2B"), "a b c+");
    auto bad = pathUnescape("ab%zz");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), R"(invalid URL escape "%zz")");
    EXPECT_FALSE(queryUnescape("%4"));
}

TEST(URLEscapeUserinfo, EscapesWhatUserinfoCannotHoldAndRoundTrips) {
    EXPECT_EQ(escapeUserinfo("azAZ09-._~$&+,;="), "azAZ09-._~$&+,;=");
    EXPECT_EQ(escapeUserinfo("a@b/c?d:e f!*'()%"), "a%40b%2Fc%3Fd%3Ae%20f%21%2A%27%28%29%25");
    EXPECT_EQ(escapeUserinfo("\xe4\xb8\x9c"), "%E4%B8%9C");
    const std::string user = "us@er:/? \x01\xff", password = "p:@ss";
    auto u = parseURL("x://" + escapeUserinfo(user) + ":" + escapeUserinfo(password) + "@host");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->username, user);
    EXPECT_EQ(u->password, password);
}

TEST(URLQuery, ParsesAsGoQueryDoes) {
    auto q = parseQuery("a=1&b=x+y%21&a=2&&=e&c&d=%zz&%zz=1&k=v=w");
    EXPECT_EQ(q.get("a"), "1");
    EXPECT_EQ(q.pairs.at("a"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(q.get("b"), "x y!");
    EXPECT_EQ(q.pairs.at(""), std::vector<std::string>{"e"});
    EXPECT_TRUE(q.pairs.contains("c"));
    EXPECT_EQ(q.get("c"), "");
    EXPECT_FALSE(q.pairs.contains("d"));  // a pair that does not unescape is dropped
    EXPECT_EQ(q.pairs.size(), 5u);
    EXPECT_EQ(q.get("k"), "v=w");
    EXPECT_EQ(q.get("absent"), "");
}

TEST(URLQuery, DropsOrKeepsAPairHoldingASemicolon) {
    auto dropped = parseQuery("plugin=obfs-local;obfs=http&x=1");
    EXPECT_FALSE(dropped.pairs.contains("plugin"));
    EXPECT_EQ(dropped.get("x"), "1");
    auto kept = parseQuery("plugin=obfs-local;obfs=http&x=1", semicolons::keep);
    EXPECT_EQ(kept.get("plugin"), "obfs-local;obfs=http");
    EXPECT_EQ(kept.get("x"), "1");
}

TEST(URLQuery, CheckedParsingFailsOnTheFirstPairGoRefuses) {
    struct row {
        const char* query;
        const char* error;  // "" when it parses
    };
    const row rows[] = {
        {"", ""},
        {"resource=nodes&&id=a+b%20c", ""},
        {"=x&resource", ""},
        {"resource=%zz", "invalid URL escape \"%zz\""},
        {"%4=1", "invalid URL escape \"%4\""},
        {"resource=nodes;id=1", "invalid semicolon separator in query"},
        {"a=%zz&b=;", "invalid semicolon separator in query"},
    };
    for (const auto& r : rows) {
        auto q = parseQueryChecked(r.query);
        if (*r.error == 0) {
            EXPECT_TRUE(q) << r.query << ": " << q.error().text();
        } else {
            ASSERT_FALSE(q) << r.query;
            EXPECT_EQ(q.error().text(), r.error) << r.query;
        }
    }
    auto q = parseQueryChecked("resource=nodes&&id=a+b%20c");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->get("id"), "a b c");
    EXPECT_EQ(q->pairs.size(), 2u);
}

}  // namespace
}  // namespace ovelix::net
