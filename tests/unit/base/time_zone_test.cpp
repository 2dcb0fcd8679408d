#include "base/time_zone.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace ovelix::tz {
namespace {

// A zone file of the system's database (tzdata, installed by scripts/setup).
zone systemZone(const std::string& name) {
    std::ifstream in("/usr/share/zoneinfo/" + name, std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    auto z = parseTZif(name, data.str());
    EXPECT_TRUE(z) << name << ": " << (z ? "" : z.error().text());
    return z ? *z : utc();
}

std::int64_t at(int y, int mo, int d, int h, int mi, int s = 0) {
    return daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(v >> shift & 0xff));
}
void put64(std::string& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(char(v >> shift & 0xff));
}

// A version 2 file as zic -b slim writes one: an empty version 1 block, one
// transition, one type, the rule of later years in its footer.
std::string slimFile(std::int32_t offset, std::string_view footer) {
    std::string f = "TZif2" + std::string(15, '\0');
    for (int i = 0; i < 6; ++i) put32(f, 0);
    f += "TZif2" + std::string(15, '\0');
    put32(f, 0);  // isut
    put32(f, 0);  // isstd
    put32(f, 0);  // leap
    put32(f, 1);  // time
    put32(f, 1);  // type
    put32(f, 4);  // chars
    put64(f, 0);  // the transition at 1970
    f.push_back('\0');
    put32(f, std::uint32_t(offset));
    f.push_back('\0');
    f.push_back('\0');
    f += std::string("CET", 4);
    f += "\n" + std::string(footer) + "\n";
    return f;
}

TEST(Civil, DaysAndDatesRoundTrip) {
    EXPECT_EQ(daysFromCivil(1970, 1, 1), 0);
    EXPECT_EQ(daysFromCivil(2000, 3, 1), 11017);
    EXPECT_EQ(daysFromCivil(1969, 12, 31), -1);
    for (std::int64_t t : {std::int64_t(0), std::int64_t(-1), std::int64_t(951782400), std::int64_t(4102444799),
                           std::int64_t(-62135596800)}) {
        civilTime c = civilFromUnix(t);
        EXPECT_EQ(at(c.year, c.month, c.day, c.hour, c.minute, c.second), t) << t;
    }
    EXPECT_EQ(civilFromUnix(-1), (civilTime{1969, 12, 31, 23, 59, 59}));
    EXPECT_EQ(civilFromUnix(951782400), (civilTime{2000, 2, 29, 0, 0, 0}));
}

TEST(Zone, ShanghaiIsEightHoursEastAllYear) {
    const zone z = systemZone("Asia/Shanghai");
    EXPECT_EQ(civil(z, at(2026, 1, 3, 20, 5)), (civilTime{2026, 1, 4, 4, 5, 0}));
    EXPECT_EQ(fromCivil(z, {2026, 1, 4, 4, 5, 0}), at(2026, 1, 3, 20, 5));
    EXPECT_EQ(fromCivil(z, {2040, 7, 1, 0, 0, 0}), at(2040, 6, 30, 16, 0));
}

TEST(Zone, ChangesOfOffsetResolveAsGoDates) {
    const zone berlin = systemZone("Europe/Berlin");
    EXPECT_EQ(lookup(berlin, at(2024, 1, 15, 12, 0)).offset, 3600);
    EXPECT_EQ(lookup(berlin, at(2024, 7, 15, 12, 0)).offset, 7200);
    // 02:30 on the last Sunday of March does not exist: it becomes 03:30
    // summer time; 02:30 on the last Sunday of October happens twice: the
    // later one, in winter time.
    EXPECT_EQ(fromCivil(berlin, {2024, 3, 31, 2, 30, 0}), at(2024, 3, 31, 1, 30));
    EXPECT_EQ(fromCivil(berlin, {2024, 10, 27, 2, 30, 0}), at(2024, 10, 27, 1, 30));
    EXPECT_EQ(fromCivil(berlin, {2024, 10, 27, 4, 5, 0}), at(2024, 10, 27, 3, 5));
    const zone sydney = systemZone("Australia/Sydney");
    EXPECT_EQ(lookup(sydney, at(2024, 1, 15, 0, 0)).offset, 11 * 3600);
    EXPECT_EQ(lookup(sydney, at(2024, 7, 15, 0, 0)).offset, 10 * 3600);
}

TEST(Zone, TheFooterRuleGovernsAfterTheLastTransition) {
    auto slim = parseTZif("Slim/Berlin", slimFile(3600, "CET-1CEST,M3.5.0,M10.5.0/3"));
    ASSERT_TRUE(slim) << slim.error().text();
    const zone fat = systemZone("Europe/Berlin");
    for (std::int64_t t : {at(2030, 1, 1, 0, 0), at(2030, 3, 31, 0, 59), at(2030, 3, 31, 1, 0), at(2030, 7, 1, 12, 0),
                           at(2030, 10, 27, 0, 59), at(2030, 10, 27, 1, 0), at(2031, 12, 31, 23, 59)})
        EXPECT_EQ(lookup(*slim, t).offset, lookup(fat, t).offset) << t;
    EXPECT_EQ(fromCivil(*slim, {2030, 3, 31, 2, 30, 0}), fromCivil(fat, {2030, 3, 31, 2, 30, 0}));
    // Southern hemisphere, and a rule without daylight saving.
    auto south = parseTZif("Slim/Sydney", slimFile(36000, "AEST-10AEDT,M10.1.0,M4.1.0/3"));
    ASSERT_TRUE(south);
    EXPECT_EQ(lookup(*south, at(2030, 1, 15, 0, 0)).offset, 11 * 3600);
    EXPECT_EQ(lookup(*south, at(2030, 7, 15, 0, 0)).offset, 10 * 3600);
    auto fixed = parseTZif("Slim/Shanghai", slimFile(28800, "<+08>-8"));
    ASSERT_TRUE(fixed);
    EXPECT_EQ(lookup(*fixed, at(2030, 7, 15, 0, 0)).offset, 28800);
    // A footer that does not parse leaves the last transition's type.
    auto broken = parseTZif("Slim/Broken", slimFile(3600, "X"));
    ASSERT_TRUE(broken);
    EXPECT_EQ(lookup(*broken, at(2030, 7, 15, 0, 0)).offset, 3600);
}

TEST(Zone, UTCHasNoOffset) {
    EXPECT_EQ(lookup(utc(), at(2026, 1, 4, 4, 5)).offset, 0);
    EXPECT_EQ(fromCivil(utc(), {2026, 1, 4, 4, 5, 0}), at(2026, 1, 4, 4, 5));
}

TEST(ParseTZif, MalformedDataIsRefused) {
    const std::string good = slimFile(3600, "CET-1");
    auto corrupt = [&](std::size_t offset, char byte) {
        std::string f = good;
        f[offset] = byte;
        return f;
    };
    const std::size_t second = 44;  // the version 2 header
    const std::string cases[] = {
        "",
        "TZif",
        "TZjf2" + good.substr(5),
        corrupt(4, '9'),                                  // unknown version
        good.substr(0, 60),                               // cut in the counts
        good.substr(0, good.size() - 16),                 // cut in the data
        corrupt(second + 20 + 15, char(0xff)),            // time count past the data
        corrupt(second + 20 + 19, 0),                     // no types
        corrupt(second + 44 + 8, 5),                      // transition to a type that does not exist
        corrupt(second + 44 + 8 + 1 + 5, 9),              // designation past the characters
    };
    for (const auto& f : cases) EXPECT_FALSE(parseTZif("x", f)) << f.size();
    EXPECT_TRUE(parseTZif("x", good));
}

}  // namespace
}  // namespace ovelix::tz
