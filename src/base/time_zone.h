// Time zones as Go's time package keeps them: the data of one zone file of the
// system's time-zone database (TZif, versions 1 to 4, with the POSIX TZ rule
// of its footer for the times after its last transition), UTC, and the C
// library's local zone. g++ 12 has no time-zone database of its own, so the
// files are read here directly (the reading of a file by its name is the
// caller's: this header only interprets bytes).
//
// Conversions follow Go: a moment to its calendar date and clock time in a
// zone, and a calendar date and clock time back to a moment as time.Date does
// (a time that a change of offset skips or repeats takes the offset Go's
// algorithm finds: the one in force just before the change, then checked
// once).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ovelix::tz {

// A calendar date and clock time (no zone): month 1-12, day 1-31.
struct civilTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    friend bool operator==(const civilTime&, const civilTime&) = default;
};

struct zoneType {
    std::int32_t offset = 0;  // seconds east of UTC
    bool dst = false;
    friend bool operator==(const zoneType&, const zoneType&) = default;
};

struct zone {
    std::string name;
    // The C library's local zone (localtime_r, mktime): what TZ or the
    // system's local-time file gives this process.
    bool local = false;
    // Without types: UTC.
    std::vector<zoneType> types;
    std::vector<std::int64_t> transitions;  // UTC seconds, ascending
    std::vector<std::uint8_t> transitionTypes;  // index into types, one per transition
    // The footer's POSIX TZ rule, for the times from the last transition on
    // (empty: none; a rule that does not parse is ignored, as Go does).
    std::string extend;
};

zone utc();
zone localZone();

// The offset in force at a moment, and the span of moments [start, end) in
// which it holds (the whole range when it never changes).
struct offsetSpan {
    std::int32_t offset = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// Go's LoadLocationFromTZData: "malformed time zone information" for data
// that is not a well-formed TZif file, "unsupported time zone file version"
// for an unknown version byte. Counts are checked against the data before
// anything is allocated for them.
Result<zone> parseTZif(std::string_view name, std::string_view data);

offsetSpan lookup(const zone& z, std::int64_t unix);
civilTime civil(const zone& z, std::int64_t unix);
// time.Date(year, month, day, hour, minute, second, 0, z).Unix() for a valid
// date and clock time.
std::int64_t fromCivil(const zone& z, const civilTime& t);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(int year, int month, int day);
civilTime civilFromUnix(std::int64_t unix);  // UTC

}  // namespace ovelix::tz
