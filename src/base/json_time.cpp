#include "base/json_time.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/time_zone.h"

namespace ovelix::json {

namespace {

using namespace std::chrono;

bool leapYear(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned daysIn(unsigned month, std::int64_t year) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leapYear(year) ? 29 : days[month - 1];
}

// Seconds of Go's zero time since 1970-01-01T00:00:00Z.
const std::int64_t zeroSeconds = tz::daysFromCivil(1, 1, 1) * 86400;

bool digit(char c) { return c >= '0' && c <= '9'; }

// The decimal number of s[from, from+n) when all are digits and it lies in
// [lo, hi].
bool number(std::string_view s, std::size_t from, std::size_t n, unsigned lo, unsigned hi, unsigned& v) {
    v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
        if (!digit(s[i])) return false;
        v = v * 10 + unsigned(s[i] - '0');
    }
    return v >= lo && v <= hi;
}

Error timeError(std::string_view text) {
    return Error(fmt::format("parsing time {} as \"2006-01-02T15:04:05.999999999Z07:00\": cannot parse", quote(text)));
}

}  // namespace

std::string formatTime(timePoint t) {
    if (t == timePoint{}) return "0001-01-01T00:00:00Z";
    const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ns / 1000000000, frac = ns % 1000000000;
    if (frac < 0) {
        frac += 1000000000;
        --secs;
    }
    std::int64_t days = secs / 86400, rest = secs % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    const year_month_day ymd{sys_days{std::chrono::days{days}}};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                  unsigned(ymd.day()), rest / 3600, rest / 60 % 60, rest % 60);
    if (frac != 0) {
        std::string digits = fmt::format("{:09}", frac);
        while (digits.back() == '0') digits.pop_back();
        out += '.';
        out += digits;
    }
    out += 'Z';
    return out;
}

Result<timePoint> parseTime(std::string_view s) {
    const std::string_view text = s;
    if (s.size() < 19) return fail(timeError(text));
    unsigned year, month, day, hour, minute, second;
    bool ok = number(s, 0, 4, 0, 9999, year) && number(s, 5, 2, 1, 12, month) && number(s, 11, 2, 0, 23, hour) &&
              number(s, 14, 2, 0, 59, minute) && number(s, 17, 2, 0, 59, second);
    ok = ok && number(s, 8, 2, 1, daysIn(month, year), day);
    if (!ok || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
        return fail(timeError(text));
    s.remove_prefix(19);
    std::int64_t nanos = 0;
    if (s.size() >= 2 && s[0] == '.' && digit(s[1])) {
        std::size_t n = 1;
        std::int64_t scale = 100000000;
        while (n < s.size() && digit(s[n])) {
            nanos += (s[n] - '0') * scale;
            scale /= 10;
            ++n;
        }
        s.remove_prefix(n);
    }
    std::int64_t offset = 0;
    if (s != "Z") {
        unsigned oh, om;
        if (s.size() != 6 || !(s[0] == '+' || s[0] == '-') || s[3] != ':' || !number(s, 1, 2, 0, 23, oh) ||
            !number(s, 4, 2, 0, 59, om))
            return fail(timeError(text));
        offset = (std::int64_t(oh) * 60 + om) * 60 * (s[0] == '-' ? -1 : 1);
    }
    const std::int64_t secs =
        tz::daysFromCivil(int(year), int(month), int(day)) * 86400 + std::int64_t(hour) * 3600 + minute * 60 + second - offset;
    if (secs == zeroSeconds && nanos == 0) return timePoint{};
    // The clock counts nanoseconds in 64 bits.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
    if (secs > limit || secs < -limit) return fail(timeError(text));
    return timePoint{duration_cast<timePoint::duration>(std::chrono::seconds{secs} + std::chrono::nanoseconds{nanos})};
}

void codec<timePoint>::decode(decoder& d, timePoint& t) {
    token tok = d.peek();
    if (tok == token::null) return d.readNull();
    if (tok != token::string) {
        d.note(Error("Time.UnmarshalJSON: input is not a JSON string"));
        return d.skip();
    }
    auto parsed = parseTime(d.readString());
    if (!parsed) return d.note(parsed.error());
    t = *parsed;
}

}  // namespace ovelix::json
