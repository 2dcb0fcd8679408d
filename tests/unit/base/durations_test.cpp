// Named waits in one text, as tests of the whole program shorten them.
#include <gtest/gtest.h>

#include "base/durations.h"

namespace ovelix {
namespace {

using namespace std::chrono_literals;

// Names must match whole, so "unready=5" says nothing about ready, and the later of two entries
// counts: "ready=5,ready=7" gives 7ms.
TEST(NamedDuration, TakesThePositiveWholeMillisecondsOfTheNameAndIgnoresTheRest) {
    struct durationCase {
        const char* list;
        const char* name;
        std::optional<std::chrono::milliseconds> found;
    };
    // Zero, a sign, a unit, a fraction and a number too large to hold each give nothing instead of
    // a guess, and empty entries between commas are skipped, so ",,ready=3," still gives 3ms.
    const durationCase cases[] = {
        {"config=600,ready=1000", "ready", 1000ms},
        {"config=600,ready=1000", "config", 600ms},
        {"config=600", "ready", std::nullopt},
        {"ready=5,ready=7", "ready", 7ms},
        {"ready=", "ready", std::nullopt},
        {"ready=0", "ready", std::nullopt},
        {"ready=-5", "ready", std::nullopt},
        {"ready=5s", "ready", std::nullopt},
        {"ready=1.5", "ready", std::nullopt},
        {"ready=99999999999999999999", "ready", std::nullopt},
        {"unready=5", "ready", std::nullopt},
        {"ready", "ready", std::nullopt},
        {",,ready=3,", "ready", 3ms},
        {"", "ready", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(namedDuration(c.list, c.name), c.found) << c.list << " " << c.name;
}

}  // namespace
}  // namespace ovelix
