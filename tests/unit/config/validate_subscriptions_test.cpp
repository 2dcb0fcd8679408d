/*
 * Checks validateSubscriptions on its own, without a whole configuration around it. Every row
 * starts from a list with one valid entry, applies one change and compares the outcome with the
 * exact message, or with success when the expected text is empty.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/validate.h"

namespace ovelix::config {
namespace {

// The id feeds the name and the URL, so each entry is distinct and a message that quotes "Feed a"
// identifies the entry it refuses.
subscription good(std::string id) {
    subscription s;
    s.ID = id;
    s.Name = "Feed " + id;
    s.URL = "https://feeds.example/" + id;
    s.UpdateTime = "0405";
    return s;
}

TEST(ValidateSubscriptions, RefusesBadEntriesWithTheirMessages) {
    struct tc {
        std::string name;
        // A plain function pointer is enough here because none of the lambdas captures anything.
        void (*change)(std::vector<subscription>&);
        std::string want;  // "" = valid
    };
    // The filler ids come from the current size, s1 up to s32, so they never repeat and the count
    // is the only fault in the row with 33. The repeated-id row renames its second entry, which
    // proves that the later duplicate is the one reported.
    const std::vector<tc> cases = {
        {"valid", [](std::vector<subscription>&) {}, ""},
        {"32 subscriptions", [](std::vector<subscription>& v) { while (v.size() < 32) v.push_back(good("s" + std::to_string(v.size()))); }, ""},
        {"33 subscriptions", [](std::vector<subscription>& v) { while (v.size() < 33) v.push_back(good("s" + std::to_string(v.size()))); }, "too many subscriptions"},
        {"ftp URL", [](std::vector<subscription>& v) { v[0].URL = "ftp://feeds.example/a"; }, "invalid subscription \"Feed a\""},
        {"URL without host", [](std::vector<subscription>& v) { v[0].URL = "http:///a"; }, "invalid subscription \"Feed a\""},
        {"scheme in capitals", [](std::vector<subscription>& v) { v[0].URL = "HTTP://feeds.example/a"; }, ""},
        {"bad id", [](std::vector<subscription>& v) { v[0].ID = "a-b"; }, "invalid subscription \"Feed a\""},
        {"repeated id", [](std::vector<subscription>& v) { v.push_back(good("a")); v[1].Name = "Second"; }, "invalid subscription \"Second\""},
        {"blank name", [](std::vector<subscription>& v) { v[0].Name = "\u3000 "; }, "invalid subscription \"\\u3000 \""},
        {"name of 121 bytes", [](std::vector<subscription>& v) { v[0].Name = std::string(121, 'n'); }, "invalid subscription \"" + std::string(121, 'n') + "\""},
        {"hour 24", [](std::vector<subscription>& v) { v[0].UpdateTime = "2400"; }, "订阅 \"Feed a\" 的更新时间格式为 HHMM，例如 0405"},
        {"three digits", [](std::vector<subscription>& v) { v[0].UpdateTime = "960"; }, "订阅 \"Feed a\" 的更新时间格式为 HHMM，例如 0405"},
        {"minute 60", [](std::vector<subscription>& v) { v[0].UpdateTime = "0060"; }, "订阅 \"Feed a\" 的更新时间格式为 HHMM，例如 0405"},
        {"last minute of the day", [](std::vector<subscription>& v) { v[0].UpdateTime = "2359"; }, ""},
    };
    for (const tc& c : cases) {
        // The list is rebuilt for each row, so v[0] always exists and no change leaks into the
        // next row.
        std::vector<subscription> subs = {good("a")};
        c.change(subs);
        auto st = validateSubscriptions(subs);
        if (c.want.empty()) {
            EXPECT_TRUE(st) << c.name << ": " << st.error().text();
        } else {
            ASSERT_FALSE(st) << c.name;
            EXPECT_EQ(st.error().text(), c.want) << c.name;
        }
    }
}

}  // namespace
}  // namespace ovelix::config
