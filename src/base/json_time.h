// Points in time in JSON as Go's time.Time writes and reads them: RFC 3339
// text with as many fractional digits as the nanoseconds need (none for a
// whole second) and the zone offset ("Z" for UTC). A time never set is Go's
// zero time, "0001-01-01T00:00:00Z"; here that is the clock's zero point, so
// both directions map one onto the other.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"

namespace ovelix::json {

using timePoint = std::chrono::system_clock::time_point;

// RFC 3339 with nanoseconds, in UTC.
std::string formatTime(timePoint t);
// Go's parseRFC3339: "YYYY-MM-DDTHH:MM:SS", an optional "." and digits
// (beyond nine ignored), then "Z" or "+hh:mm"/"-hh:mm". A time the clock
// cannot hold (outside about 1678-2262) is an error, Go's zero time excepted.
Result<timePoint> parseTime(std::string_view text);

template <>
struct codec<timePoint> {
    static std::string goType() { return "time.Time"; }
    // encoding/json never treats a struct as empty.
    static bool empty(const timePoint&) { return false; }
    static void encode(std::string& out, const timePoint& t) {
        out += '"';
        out += formatTime(t);
        out += '"';
    }
    static void decode(decoder& d, timePoint& t);
};

}  // namespace ovelix::json
