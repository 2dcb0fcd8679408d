#include "base/time_zone.h"

#include <time.h>

#include <limits>
#include <optional>

namespace ovelix::tz {

namespace {

constexpr std::int64_t alpha = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t omega = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t secondsPerDay = 86400;
constexpr int secondsPerHour = 3600;
constexpr int secondsPerMinute = 60;

const char* const badData = "malformed time zone information";

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

bool isLeap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysIn(int month, int year) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : days[month - 1];
}

constexpr int daysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

// A reader of the big-endian fields of a zone file.
struct reader {
    std::string_view data;
    bool failed = false;

    std::string_view take(std::size_t n) {
        if (failed || n > data.size()) {
            failed = true;
            return {};
        }
        auto out = data.substr(0, n);
        data.remove_prefix(n);
        return out;
    }
    std::uint64_t big(std::size_t n) {
        std::string_view b = take(n);
        std::uint64_t v = 0;
        for (unsigned char c : b) v = v << 8 | c;
        return v;
    }
    std::uint32_t u32() { return static_cast<std::uint32_t>(big(4)); }
    std::uint8_t u8() { return static_cast<std::uint8_t>(big(1)); }
};

// The POSIX TZ rule language of a zone file's footer (tzset in Go's time
// package, which follows tzcode).
enum class ruleKind { julian, dayOfYear, monthWeekDay };
struct tzRule {
    ruleKind kind = ruleKind::julian;
    int day = 0;
    int week = 0;
    int mon = 0;
    int time = 0;  // seconds after local midnight
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<int> tzsetNum(std::string_view& s, int min, int max) {
    if (s.empty()) return std::nullopt;
    int num = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
        num = num * 10 + (s[i] - '0');
        if (num > max) return std::nullopt;
    }
    if (i == 0 || num < min) return std::nullopt;
    s.remove_prefix(i);
    return num;
}

std::optional<std::string_view> tzsetName(std::string_view& s) {
    if (s.empty()) return std::nullopt;
    if (s[0] != '<') {
        for (std::size_t i = 0; i < s.size(); ++i) {
            char c = s[i];
            if (isDigit(c) || c == ',' || c == '-' || c == '+') {
                if (i < 3) return std::nullopt;
                auto name = s.substr(0, i);
                s.remove_prefix(i);
                return name;
            }
        }
        if (s.size() < 3) return std::nullopt;
        auto name = s;
        s = {};
        return name;
    }
    auto close = s.find('>');
    if (close == std::string_view::npos) return std::nullopt;
    auto name = s.substr(1, close - 1);
    s.remove_prefix(close + 1);
    return name;
}

std::optional<int> tzsetOffset(std::string_view& s) {
    if (s.empty()) return std::nullopt;
    bool neg = false;
    if (s[0] == '+') {
        s.remove_prefix(1);
    } else if (s[0] == '-') {
        s.remove_prefix(1);
        neg = true;
    }
    auto hours = tzsetNum(s, 0, 24 * 7);
    if (!hours) return std::nullopt;
    int off = *hours * secondsPerHour;
    if (!s.empty() && s[0] == ':') {
        s.remove_prefix(1);
        auto mins = tzsetNum(s, 0, 59);
        if (!mins) return std::nullopt;
        off += *mins * secondsPerMinute;
        if (!s.empty() && s[0] == ':') {
            s.remove_prefix(1);
            auto secs = tzsetNum(s, 0, 59);
            if (!secs) return std::nullopt;
            off += *secs;
        }
    }
    return neg ? -off : off;
}

std::optional<tzRule> tzsetRule(std::string_view& s) {
    tzRule r;
    if (s.empty()) return std::nullopt;
    if (s[0] == 'J') {
        s.remove_prefix(1);
        auto jday = tzsetNum(s, 1, 365);
        if (!jday) return std::nullopt;
        r.kind = ruleKind::julian;
        r.day = *jday;
    } else if (s[0] == 'M') {
        s.remove_prefix(1);
        auto mon = tzsetNum(s, 1, 12);
        if (!mon || s.empty() || s[0] != '.') return std::nullopt;
        s.remove_prefix(1);
        auto week = tzsetNum(s, 1, 5);
        if (!week || s.empty() || s[0] != '.') return std::nullopt;
        s.remove_prefix(1);
        auto day = tzsetNum(s, 0, 6);
        if (!day) return std::nullopt;
        r.kind = ruleKind::monthWeekDay;
        r.day = *day;
        r.week = *week;
        r.mon = *mon;
    } else {
        auto day = tzsetNum(s, 0, 365);
        if (!day) return std::nullopt;
        r.kind = ruleKind::dayOfYear;
        r.day = *day;
    }
    if (s.empty() || s[0] != '/') {
        r.time = 2 * secondsPerHour;  // 2am is the default
        return r;
    }
    s.remove_prefix(1);
    auto offset = tzsetOffset(s);
    if (!offset) return std::nullopt;
    r.time = *offset;
    return r;
}

// Seconds from the start of the year (UTC) at which the rule takes effect,
// off being the offset in force before it.
std::int64_t tzruleTime(int year, const tzRule& r, int off) {
    std::int64_t s = 0;
    switch (r.kind) {
    case ruleKind::julian:
        s = std::int64_t(r.day - 1) * secondsPerDay;
        if (isLeap(year) && r.day >= 60) s += secondsPerDay;
        break;
    case ruleKind::dayOfYear:
        s = std::int64_t(r.day) * secondsPerDay;
        break;
    case ruleKind::monthWeekDay: {
        // Zeller's congruence: the weekday of the first day of the month.
        int m1 = (r.mon + 9) % 12 + 1;
        int yy0 = year;
        if (r.mon <= 2) yy0--;
        int yy1 = yy0 / 100;
        int yy2 = yy0 % 100;
        int dow = ((26 * m1 - 2) / 10 + 1 + yy2 + yy2 / 4 + yy1 / 4 - 2 * yy1) % 7;
        if (dow < 0) dow += 7;
        int d = r.day - dow;
        if (d < 0) d += 7;
        for (int i = 1; i < r.week; ++i) {
            if (d + 7 >= daysIn(r.mon, year)) break;
            d += 7;
        }
        d += daysBefore[r.mon - 1];
        if (isLeap(year) && r.mon > 2) d++;
        s = std::int64_t(d) * secondsPerDay;
        break;
    }
    }
    return s + r.time - off;
}

// The footer rule at a moment; nothing when the rule does not parse.
std::optional<offsetSpan> tzset(std::string_view s, std::int64_t lastTxSec, std::int64_t sec) {
    if (!tzsetName(s)) return std::nullopt;
    auto stdParsed = tzsetOffset(s);
    if (!stdParsed) return std::nullopt;
    // TZ offsets are added to local time to get UTC; ours the other way.
    int stdOffset = -*stdParsed;
    if (s.empty() || s[0] == ',') return offsetSpan{stdOffset, lastTxSec, omega};

    if (!tzsetName(s)) return std::nullopt;
    int dstOffset = 0;
    if (s.empty() || s[0] == ',') {
        dstOffset = stdOffset + secondsPerHour;
    } else {
        auto parsed = tzsetOffset(s);
        if (!parsed) return std::nullopt;
        dstOffset = -*parsed;
    }
    std::string_view rules = s.empty() ? std::string_view(",M3.2.0,M11.1.0") : s;  // tzcode's default
    if (rules[0] != ',' && rules[0] != ';') return std::nullopt;
    rules.remove_prefix(1);
    auto startRule = tzsetRule(rules);
    if (!startRule || rules.empty() || rules[0] != ',') return std::nullopt;
    rules.remove_prefix(1);
    auto endRule = tzsetRule(rules);
    if (!endRule || !rules.empty()) return std::nullopt;

    const civilTime date = civilFromUnix(sec);
    const std::int64_t yearStart = daysFromCivil(date.year, 1, 1) * secondsPerDay;
    const std::int64_t ysec = sec - yearStart;
    std::int64_t startSec = tzruleTime(date.year, *startRule, stdOffset);
    std::int64_t endSec = tzruleTime(date.year, *endRule, dstOffset);
    // The southern hemisphere: summer time spans the new year.
    if (endSec < startSec) {
        std::swap(startSec, endSec);
        std::swap(stdOffset, dstOffset);
    }
    // The spans are exact near a change and otherwise the year's (all
    // time.Date needs).
    if (ysec < startSec) return offsetSpan{stdOffset, yearStart, startSec + yearStart};
    if (ysec >= endSec) return offsetSpan{stdOffset, endSec + yearStart, yearStart + 365 * secondsPerDay};
    return offsetSpan{dstOffset, startSec + yearStart, endSec + yearStart};
}

// The type of the moments before the first transition (Go's lookupFirstZone).
std::size_t firstType(const zone& z) {
    bool firstUsed = false;
    for (auto t : z.transitionTypes)
        if (t == 0) firstUsed = true;
    if (!firstUsed) return 0;
    if (!z.transitionTypes.empty() && z.types[z.transitionTypes[0]].dst) {
        for (int i = int(z.transitionTypes[0]) - 1; i >= 0; --i)
            if (!z.types[std::size_t(i)].dst) return std::size_t(i);
    }
    for (std::size_t i = 0; i < z.types.size(); ++i)
        if (!z.types[i].dst) return i;
    return 0;
}

std::int64_t unixOfCivil(const civilTime& t) {
    return daysFromCivil(t.year, t.month, t.day) * secondsPerDay + std::int64_t(t.hour) * secondsPerHour +
           std::int64_t(t.minute) * secondsPerMinute + t.second;
}

}  // namespace

std::int64_t daysFromCivil(int year, int month, int day) {
    // Howard Hinnant's days_from_civil.
    const std::int64_t y = std::int64_t(year) - (month <= 2 ? 1 : 0);
    const std::int64_t era = floorDiv(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (month + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

civilTime civilFromUnix(std::int64_t unix) {
    const std::int64_t days = floorDiv(unix, secondsPerDay);
    const std::int64_t rest = unix - days * secondsPerDay;
    const std::int64_t z = days + 719468;
    const std::int64_t era = floorDiv(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    civilTime t;
    t.day = int(doy - (153 * mp + 2) / 5 + 1);
    t.month = int(mp < 10 ? mp + 3 : mp - 9);
    t.year = int(yoe + era * 400 + (t.month <= 2 ? 1 : 0));
    t.hour = int(rest / secondsPerHour);
    t.minute = int(rest % secondsPerHour / secondsPerMinute);
    t.second = int(rest % secondsPerMinute);
    return t;
}

zone utc() {
    zone z;
    z.name = "UTC";
    return z;
}

zone localZone() {
    zone z;
    z.name = "Local";
    z.local = true;
    return z;
}

Result<zone> parseTZif(std::string_view name, std::string_view data) {
    reader r{data};
    if (r.take(4) != "TZif") return fail(badData);
    const std::uint8_t version = r.u8();
    if (r.failed || (version != 0 && version != '2' && version != '3' && version != '4')) return fail(badData);
    r.take(15);

    struct counts {
        std::uint32_t utLocal, stdWall, leap, time, type, chars;
    };
    auto readCounts = [&] {
        counts c{};
        c.utLocal = r.u32();
        c.stdWall = r.u32();
        c.leap = r.u32();
        c.time = r.u32();
        c.type = r.u32();
        c.chars = r.u32();
        return c;
    };
    counts n = readCounts();
    std::size_t timeSize = 4;
    if (version != 0) {
        // The version 1 block, with 32-bit times, is followed by the whole
        // file again with 64-bit times: that one is used.
        const std::uint64_t skip = std::uint64_t(n.time) * 5 + std::uint64_t(n.type) * 6 + n.chars +
                                   std::uint64_t(n.leap) * 8 + n.stdWall + n.utLocal;
        if (skip > r.data.size()) return fail(badData);
        r.take(std::size_t(skip));
        if (r.take(4) != "TZif") return fail(badData);
        r.take(16);
        n = readCounts();
        timeSize = 8;
    }
    if (r.failed) return fail(badData);
    // Every count is checked against what the file holds before any vector
    // is sized by it.
    const std::uint64_t need = std::uint64_t(n.time) * (timeSize + 1) + std::uint64_t(n.type) * 6 + n.chars +
                               std::uint64_t(n.leap) * (timeSize + 4) + n.stdWall + n.utLocal;
    if (need > r.data.size()) return fail(badData);
    if (n.type == 0 || (n.stdWall != 0 && n.stdWall != n.type) || (n.utLocal != 0 && n.utLocal != n.type))
        return fail(badData);

    zone z;
    z.name = std::string(name);
    z.transitions.reserve(n.time);
    for (std::uint32_t i = 0; i < n.time; ++i) {
        const std::uint64_t raw = r.big(timeSize);
        std::int64_t t = timeSize == 8 ? std::int64_t(raw) : std::int64_t(std::int32_t(std::uint32_t(raw)));
        if (!z.transitions.empty() && t <= z.transitions.back()) return fail(badData);
        z.transitions.push_back(t);
    }
    z.transitionTypes.reserve(n.time);
    for (std::uint32_t i = 0; i < n.time; ++i) {
        const std::uint8_t t = r.u8();
        if (t >= n.type) return fail(badData);
        z.transitionTypes.push_back(t);
    }
    z.types.reserve(n.type);
    for (std::uint32_t i = 0; i < n.type; ++i) {
        zoneType t;
        t.offset = std::int32_t(r.u32());
        const std::uint8_t dst = r.u8();
        const std::uint8_t designation = r.u8();
        if (designation >= n.chars) return fail(badData);
        t.dst = dst != 0;
        z.types.push_back(t);
    }
    r.take(n.chars);
    r.take(std::size_t(n.leap) * (timeSize + 4));
    r.take(n.stdWall);
    r.take(n.utLocal);
    if (r.failed) return fail(badData);
    if (version != 0 && r.data.size() > 2 && r.data.front() == '\n' && r.data.back() == '\n')
        z.extend = std::string(r.data.substr(1, r.data.size() - 2));
    return z;
}

offsetSpan lookup(const zone& z, std::int64_t unix) {
    if (z.local) {
        const time_t t = time_t(unix);
        struct tm tm {};
        if (::localtime_r(&t, &tm) == nullptr) return {0, alpha, omega};
        // The span is not known here; fromCivil does not need it for the
        // local zone.
        return {std::int32_t(tm.tm_gmtoff), unix, unix + 1};
    }
    if (z.types.empty()) return {0, alpha, omega};
    if (z.transitions.empty() || unix < z.transitions.front()) {
        return {z.types[firstType(z)].offset, alpha, z.transitions.empty() ? omega : z.transitions.front()};
    }
    // The last transition at or before the moment.
    std::size_t lo = 0, hi = z.transitions.size();
    std::int64_t end = omega;
    while (hi - lo > 1) {
        const std::size_t m = lo + (hi - lo) / 2;
        if (unix < z.transitions[m]) {
            end = z.transitions[m];
            hi = m;
        } else {
            lo = m;
        }
    }
    offsetSpan out{z.types[z.transitionTypes[lo]].offset, z.transitions[lo], end};
    if (lo == z.transitions.size() - 1 && !z.extend.empty())
        if (auto rule = tzset(z.extend, out.start, unix)) return *rule;
    return out;
}

civilTime civil(const zone& z, std::int64_t unix) { return civilFromUnix(unix + lookup(z, unix).offset); }

std::int64_t fromCivil(const zone& z, const civilTime& t) {
    std::int64_t unix = unixOfCivil(t);
    if (z.local) {
        struct tm tm {};
        tm.tm_year = t.year - 1900;
        tm.tm_mon = t.month - 1;
        tm.tm_mday = t.day;
        tm.tm_hour = t.hour;
        tm.tm_min = t.minute;
        tm.tm_sec = t.second;
        tm.tm_isdst = -1;
        const time_t made = ::mktime(&tm);
        return made == time_t(-1) ? unix : std::int64_t(made);
    }
    // Go's time.Date: the offset at the clock time read as UTC, checked once
    // against the span it holds for.
    const offsetSpan first = lookup(z, unix);
    std::int32_t offset = first.offset;
    if (offset != 0) {
        const std::int64_t utcGuess = unix - offset;
        if (utcGuess < first.start || utcGuess >= first.end) offset = lookup(z, utcGuess).offset;
        unix -= offset;
    }
    return unix;
}

}  // namespace ovelix::tz
