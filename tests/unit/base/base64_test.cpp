#include "base/base64.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ovelix::base64 {
namespace {

TEST(Base64Decode, AcceptsAndRefusesAsGoEncodingBase64Does) {
    struct tc {
        const char* in;
        alphabet letters;
        padding pad;
        std::optional<std::string> want;
    };
    const auto S = alphabet::standard, U = alphabet::url;
    const auto P = padding::required, R = padding::none;
    const tc cases[] = {
        {"", S, P, ""},
        {"", S, R, ""},
        {"YWJj", S, P, "abc"},
        {"YWI=", S, P, "ab"},
        {"YQ==", S, P, "a"},
        {"YQ", S, P, std::nullopt},         // padding is required
        {"YQ=", S, P, std::nullopt},        // half of it is not enough
        {"Y===", S, P, std::nullopt},       // one value cannot end a quantum
        {"====", S, P, std::nullopt},
        {"YQ==YQ==", S, P, std::nullopt},   // nothing may follow the padding
        {"YQ==\r\n", S, P, "a"},            // but line breaks may
        {"YW\nJj\r\n", S, P, "abc"},        // anywhere
        {"YQ=\n=", S, P, "a"},
        {"YR==", S, P, "a"},                // bits after the last byte are ignored
        {"YQ", S, R, "a"},
        {"YWI", S, R, "ab"},
        {"Y", S, R, std::nullopt},
        {"YQ==", S, R, std::nullopt},       // the raw forms refuse "="
        {"YW Jj", S, P, std::nullopt},      // a blank is not a line break
        {"-_-_", S, P, std::nullopt},
        {"-_-_", U, P, "\xfb\xff\xbf"},
        {"+/+/", U, P, std::nullopt},
        {"+/+/", S, P, "\xfb\xff\xbf"},
        {"+/8", S, R, "\xfb\xff"},
    };
    for (const tc& c : cases) {
        auto got = decode(c.in, c.letters, c.pad);
        EXPECT_EQ(got, c.want) << '"' << c.in << '"' << int(c.letters) << int(c.pad);
    }
}

TEST(Base64Encode, WritesWhatGoEncodingBase64WritesAndReadsItBack) {
    struct tc {
        std::string in;
        std::string std, rawURL;
    };
    for (const auto& c : std::vector<tc>{
             {"", "", ""},
             {"f", "Zg==", "Zg"},
             {"fo", "Zm8=", "Zm8"},
             {"foo", "Zm9v", "Zm9v"},
             {std::string("\x00\xff\xfe\x10", 4), "AP/+EA==", "AP_-EA"},
         }) {
        EXPECT_EQ(encode(c.in), c.std) << c.in;
        EXPECT_EQ(encode(c.in, alphabet::url, padding::none), c.rawURL) << c.in;
        EXPECT_EQ(decode(c.std, alphabet::standard, padding::required), c.in);
    }
}

}  // namespace
}  // namespace ovelix::base64
