#include <gtest/gtest.h>

#include "base/quote.h"

namespace ovelix {
namespace {

TEST(Quote, FollowsStrconvQuote) {
    struct quoteCase {
        std::string in;
        const char* out;
    };
    const quoteCase cases[] = {
        {"", R"("")"},
        {"abc def", R"("abc def")"},
        {"say \"hi\" \\", R"("say \"hi\" \\")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
        {"中文网络", "\"中文网络\""},
        {"é<>&'", "\"é<>&'\""},
        {"\u00a0", R"("\u00a0")"},      // no-break space is not printable
        {"\u3000", R"("\u3000")"},      // ideographic space
        {"\ufeff", R"("\ufeff")"},      // byte order mark
        {"\u2028", R"("\u2028")"},
        {"\u200b", R"("\u200b")"},
        {"\u0085", R"("\u0085")"},
        {"\U000e0001", R"("\U000e0001")"},
        {"\U0001f600", "\"\U0001f600\""},
        // Printable since Unicode 15.0: wireless symbol, Kannada sign, CJK Extension H.
        {"\U0001f6dc", "\"\U0001f6dc\""},
        {"\u0cf3", "\"\u0cf3\""},
        {"\U00031350\U000323af", "\"\U00031350\U000323af\""},
        {"\U000323b0", R"("\U000323b0")"},  // just past Extension H, unassigned
        {"\xff", R"("\xff")"},
        {"a\xe4\xb8", R"("a\xe4\xb8")"},
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace ovelix
