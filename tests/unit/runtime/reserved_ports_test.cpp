#include <gtest/gtest.h>

#include "runtime/reserved_ports.h"

namespace ovelix::runtime {
namespace {

TEST(ReservedPorts, SlotRangesAreTheSlotDnsAndForwardBackendPorts) {
    EXPECT_EQ(slotPortRanges(), (std::vector<portRange>{{41000, 41511}, {42000, 43023}, {43500, 44011}}));
}

TEST(ReservedPorts, MergeKeepsEveryRangeThereAndAddsOnlyWhatIsMissing) {
    const std::vector<portRange> slots = slotPortRanges();
    struct mergeCase {
        const char* current;
        std::optional<std::string> want;  // nothing: already there, nothing to write
    };
    const mergeCase cases[] = {
        {"", "41000-41511,42000-43023,43500-44011"},
        {"\n", "41000-41511,42000-43023,43500-44011"},
        {"8080,48270-48279\n", "8080,41000-41511,42000-43023,43500-44011,48270-48279"},
        {"41000-41511,42000-43023,43500-44011\n", std::nullopt},
        {"40000-50000\n", std::nullopt},
        {"41000-41511,42000-43023,43500-44011,50000\n", std::nullopt},
        // Overlapping and adjacent ranges join.
        {"40990-41005,43024-43100", "40990-41511,42000-43100,43500-44011"},
        {"41511,41512", "41000-41512,42000-43023,43500-44011"},
        {"65535,0", "0,41000-41511,42000-43023,43500-44011,65535"},
    };
    for (const mergeCase& k : cases) {
        SCOPED_TRACE(k.current);
        auto merged = mergeReservedPorts(k.current, slots);
        ASSERT_TRUE(merged) << merged.error().text();
        EXPECT_EQ(*merged, k.want);
    }
}

TEST(ReservedPorts, AListThatCannotBeReadIsNeverOverwritten) {
    for (const char* bad : {"80,,90", "70000", "90-80", "8080 9090", "-5", "1-", "x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(mergeReservedPorts(bad, slotPortRanges()));
    }
}

}  // namespace
}  // namespace ovelix::runtime
