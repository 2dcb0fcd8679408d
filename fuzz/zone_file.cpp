// A zone file of the time-zone database, with its footer rule. Whatever
// parses gives spans that begin by the moment looked up, calendar dates and
// conversions that never fail, at moments of the years a schedule can name.
#include "base/time_zone.h"
#include "fuzz.h"

using namespace ovelix;

OVELIX_FUZZ_TARGET(input) {
    auto z = tz::parseTZif("fuzz", input);
    if (!z) return;
    for (std::int64_t t : {std::int64_t(-2208988800), std::int64_t(0), std::int64_t(1700000000),
                           std::int64_t(2145916800), std::int64_t(4102444800)}) {
        auto span = tz::lookup(*z, t);
        fuzz::require(span.start <= t, "the span begins by the moment");
        const tz::civilTime c = tz::civil(*z, t);
        fuzz::require(c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= 31, "a calendar date");
        (void)tz::fromCivil(*z, {c.year, c.month, c.day, 4, 5, 0});
    }
}
