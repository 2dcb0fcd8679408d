#include "config/validate.h"

#include <set>
#include <string_view>

#include "base/quote.h"
#include "base/unicode.h"
#include "base/url.h"
#include "config/init.h"

namespace ovelix::config {

namespace {

bool hhmm(std::string_view t) {
    if (t.size() != 4) return false;
    for (char c : t)
        if (c < '0' || c > '9') return false;
    int hours = (t[0] - '0') * 10 + (t[1] - '0');
    int minutes = (t[2] - '0') * 10 + (t[3] - '0');
    return hours <= 23 && minutes <= 59;
}

}  // namespace

// Interim: decoding is the only check until the validation stages land.
Status validate(const config&) { return {}; }

Status validateSubscriptions(const std::vector<subscription>& subscriptions) {
    if (subscriptions.size() > 32) return fail("too many subscriptions");
    std::set<std::string_view> ids;
    for (const subscription& s : subscriptions) {
        if (!net::httpURL(s.URL) || !validIdentifier(s.ID) || !ids.insert(s.ID).second ||
            unicode::trimSpace(s.Name).empty() || s.Name.size() > 120)
            return fail("invalid subscription " + quote(s.Name));
        if (!hhmm(s.UpdateTime)) return fail("订阅 " + quote(s.Name) + " 的更新时间格式为 HHMM，例如 0405");
    }
    return {};
}

}  // namespace ovelix::config
