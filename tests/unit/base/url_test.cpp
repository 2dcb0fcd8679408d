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
