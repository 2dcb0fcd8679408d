/*
 * Checks when automatic refreshes run: the daily moment worked out from a four-digit time and a
 * zone, whether an item is due, and how repeated passes work through due items and retry failed
 * ones. The fixture hands schedulerPass a set of lambdas over in-memory state, so a test controls
 * the clock, the lock, the configuration and the outcome of a refresh. A test sets clock_, then
 * calls cycle(), which returns the keys refreshed, in order. Configuration, retries and counters
 * carry over between cycles of one test, so the order of its cycles matters; GoogleTest builds a
 * fresh fixture for the next test.
 */
#include "sources/subscription_scheduler.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ovelix::sources {
namespace {

using namespace std::chrono_literals;

tz::zone shanghai() {
    auto z = loadLocation("Asia/Shanghai");
    // EXPECT does not stop the function, so a failed load is reported here and UTC is returned
    // rather than dereferencing an error.
    EXPECT_TRUE(z) << (z ? "" : z.error().text());
    return z ? *z : tz::utc();
}

// A moment given by its clock time in Shanghai (UTC+8).
timePoint inShanghai(int y, int mo, int d, int h, int mi, int s = 0) {
    // Computed without the zone database, so it checks the scheduler's zone arithmetic
    // independently. Hours before 8 go negative and land on the previous UTC day: 04:05 on 4
    // January becomes 20:05 UTC on the 3rd.
    return timePoint(std::chrono::seconds(tz::daysFromCivil(y, mo, d) * 86400 + (h - 8) * 3600 + mi * 60 + s));
}

std::int64_t unix(timePoint t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

TEST(Scheduled, IsTheUpdateTimeOnTodaysDateInTheZone) {
    const tz::zone z = shanghai();
    // 00:30 in Shanghai is still the day before in UTC.
    const timePoint now = inShanghai(2026, 1, 4, 0, 30);
    EXPECT_EQ(scheduled("0405", now, z), inShanghai(2026, 1, 4, 4, 5));
    EXPECT_EQ(scheduled("2359", now, z), inShanghai(2026, 1, 4, 23, 59));
    // The same instant is 16:30 on 3 January in UTC, so the UTC date is the 3rd; 04:05 UTC that
    // day is 12:05 in Shanghai.
    EXPECT_EQ(scheduled("0405", now, tz::utc()), timePoint(std::chrono::seconds(unix(inShanghai(2026, 1, 3, 12, 5)))));
    // The form is exactly four digits with the hour at most 23 and the minute at most 59;
    // separators, padding and other lengths give no moment.
    for (const char* bad : {"", "405", "04:05", "2400", "0460", "04050", "o405", " 405"})
        EXPECT_FALSE(scheduled(bad, now, z)) << bad;
}

TEST(Due, OnlyWithinTheMinuteAndOnlyOnceADay) {
    const tz::zone z = shanghai();
    const timePoint moment = inShanghai(2026, 1, 4, 4, 5);
    // The updated field is in Unix seconds and is compared with today's moment, not with now: one
    // second before the moment still leaves the item due, the moment itself does not.
    struct tc {
        bool autoRefresh;
        std::int64_t updated;
        timePoint now;
        bool due;
    } cases[] = {
        {true, 0, moment - 1s, false},
        {true, 0, moment, true},
        {true, 0, moment + 59s, true},
        {true, 0, moment + 60s, false},
        {false, 0, moment, false},
        // Refreshed yesterday: due; refreshed by hand at 04:05:30: not again today.
        {true, unix(moment) - 86400, moment + 30s, true},
        {true, unix(moment) - 1, moment + 30s, true},
        {true, unix(moment), moment + 30s, false},
        {true, unix(moment) + 30, moment + 45s, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(due(c.autoRefresh, "0405", c.updated, c.now, z), c.due)
            << (c.now - moment).count() << " updated " << c.updated;
    // A time that does not parse makes the item not due, even with automatic refresh on.
    EXPECT_FALSE(due(true, "bad", 0, moment, z));
}

// The steps of a pass over a configuration held here: refreshes succeed or
// fail as scripted and record what they were asked, the clock is set by the
// test.
class Pass : public ::testing::Test {
protected:
    void SetUp() override {
        zone_ = shanghai();
        stored_.LAN = "br-lan";
        stored_.LANZone = "lan";
        // "off" shares the time of the others, so only its Auto flag keeps it out of the results.
        // "a" must stay first, because a later test removes it by position.
        stored_.Subscriptions = {
            {.ID = "a", .Name = "A", .URL = "http://203.0.113.80/a", .Auto = true, .UpdateTime = "0405"},
            {.ID = "off", .Name = "Off", .URL = "http://203.0.113.80/off", .Auto = false, .UpdateTime = "0405"},
            {.ID = "b", .Name = "B", .URL = "http://203.0.113.80/b", .Auto = true, .UpdateTime = "0405"},
        };
        config::destinationSet set;
        set.ID = "ads";
        set.Auto = true;
        set.UpdateTime = "0405";
        stored_.RuleSets = {set};

        steps_.clock = [this] { return clock_; };
        // A busy lock fails before locks_ is raised, so the counter holds successful locks only
        // and can be compared with unlocks_.
        steps_.lock = [this]() -> Result<system::unlockFn> {
            if (busy_) return fail("ovelix config is busy");
            ++locks_;
            return system::unlockFn([this] { ++unlocks_; });
        };
        // Returns a copy, so a change made to stored_ during a refresh becomes visible to the
        // scheduler at the next pass's read.
        steps_.read = [this]() -> Result<config::config> {
            ++reads_;
            return stored_;
        };
        // Success stamps Updated in stored_, which is what stops the next pass from choosing the
        // item again. Failure leaves Updated alone, so within the same minute only the entry in
        // retries_ holds the item back.
        steps_.refreshSubscription = [this](const config::config&, const config::subscription& s) {
            refreshed_.push_back(s.ID);
            if (failing_.contains(s.ID)) return refreshOutcome{0, fail("subscription fetch failed")};
            for (auto& entry : stored_.Subscriptions)
                if (entry.ID == s.ID) entry.Updated = unix(clock_);
            return refreshOutcome{3, {}};
        };
        // The "rules:" prefix keeps rule sets apart from subscriptions in refreshed_ and failing_,
        // and matches the key the scheduler uses in retries_.
        steps_.refreshRules = [this](std::string_view id, const config::config&) {
            refreshed_.push_back("rules:" + std::string(id));
            if (failing_.contains("rules:" + std::string(id))) return refreshOutcome{0, fail("更新 ads: HTTP 404")};
            for (auto& entry : stored_.RuleSets)
                if (entry.ID == id) entry.Updated = unix(clock_);
            return refreshOutcome{1, {}};
        };
        steps_.log = [this](std::string_view name, int count, const Status& result) {
            logged_.push_back(subscriptionResultText(name, count, result));
        };
    }

    // One cycle at the clock's time: passes until one does no work.
    std::vector<std::string> cycle() {
        refreshed_.clear();
        // The time is fixed for the whole cycle, so all its passes judge the items against the
        // same moment.
        const timePoint now = clock_;
        int passes = 0;
        while (schedulerPass(now, zone_, retries_, steps_)) {
            // Stops a scheduler that keeps reporting work, for example by choosing the same item
            // again and again, from hanging the test run.
            if (++passes > 20) {
                ADD_FAILURE() << "a cycle that never ends";
                break;
            }
        }
        EXPECT_EQ(locks_, unlocks_) << "every pass releases the lock";
        return refreshed_;
    }

    tz::zone zone_;
    config::config stored_;
    schedulerSteps steps_;
    // Keyed by subscription ID, or by "rules:" plus the rule set ID; it must outlive a cycle for
    // the ten-minute wait to work.
    retryMap retries_;
    timePoint clock_;
    bool busy_ = false;
    int locks_ = 0, unlocks_ = 0, reads_ = 0;
    std::set<std::string> failing_;
    std::vector<std::string> refreshed_;
    std::vector<std::string> logged_;
};

using items = std::vector<std::string>;

TEST_F(Pass, ACycleWorksOffEveryDueItemOnceSubscriptionsBeforeRuleSets) {
    clock_ = inShanghai(2026, 1, 4, 4, 5, 10);
    EXPECT_EQ(cycle(), (items{"a", "b", "rules:ads"}));
    // Three passes refresh one item each, and a fourth finds nothing and ends the cycle.
    EXPECT_EQ(reads_, 4) << "each pass reads the configuration again";
    EXPECT_EQ(logged_, (items{"订阅 a 更新成功，3 个节点", "订阅 b 更新成功，3 个节点", "规则集 ads 更新成功，1 份规则集"}));
    // Later in the same minute, and the next minutes: nothing.
    for (auto later : {20s, 50s, 120s}) {
        clock_ = inShanghai(2026, 1, 4, 4, 5, 10) + later;
        EXPECT_EQ(cycle(), items{});
    }
    // The next day, again.
    clock_ = inShanghai(2026, 1, 5, 4, 5, 0);
    EXPECT_EQ(cycle(), (items{"a", "b", "rules:ads"}));
}

TEST_F(Pass, NothingOutsideTheMinuteOfTheRoutersZone) {
    // 04:05 UTC is 12:05 in Shanghai.
    clock_ = timePoint(std::chrono::seconds(tz::daysFromCivil(2026, 1, 4) * 86400 + 4 * 3600 + 5 * 60 + 10));
    EXPECT_EQ(cycle(), items{});
    EXPECT_EQ(cycle(), items{});
    // The two sides of the minute: 04:04:59 is too early and 04:06:00 is already too late.
    clock_ = inShanghai(2026, 1, 4, 4, 4, 59);
    EXPECT_EQ(cycle(), items{});
    clock_ = inShanghai(2026, 1, 4, 4, 6, 0);
    EXPECT_EQ(cycle(), items{});
}

TEST_F(Pass, AFailedItemIsRetriedEveryTenMinutesUntilTheDateChanges) {
    failing_ = {"a"};
    clock_ = inShanghai(2026, 1, 4, 4, 5, 0);
    EXPECT_EQ(cycle(), (items{"a", "b", "rules:ads"})) << "a failure does not hold the others back";
    EXPECT_EQ(logged_.front(), "订阅 a 更新失败: subscription fetch failed");
    // Must be an ASSERT: the index operator below would insert an empty entry if the key were
    // missing.
    ASSERT_TRUE(retries_.contains("a"));
    EXPECT_EQ(retries_["a"].scheduled, inShanghai(2026, 1, 4, 4, 5));
    EXPECT_EQ(retries_["a"].next, inShanghai(2026, 1, 4, 4, 15));

    // The steps depend on each other, since a failed attempt moves the next one ten minutes on.
    // The failure at 23:59:50 puts the next attempt at 00:09:50, yet nothing runs at 00:10:00
    // because the date has changed.
    struct step {
        timePoint at;
        items refreshed;
    } steps[] = {
        {inShanghai(2026, 1, 4, 4, 5, 30), {}},
        {inShanghai(2026, 1, 4, 4, 14, 59), {}},
        {inShanghai(2026, 1, 4, 4, 15, 0), {"a"}},
        {inShanghai(2026, 1, 4, 4, 15, 10), {}},
        {inShanghai(2026, 1, 4, 4, 25, 0), {"a"}},
        {inShanghai(2026, 1, 4, 23, 59, 50), {"a"}},
        // The date changed: the retry is over; the new day's moment is its own.
        {inShanghai(2026, 1, 5, 0, 10, 0), {}},
        {inShanghai(2026, 1, 5, 4, 4, 0), {}},
        {inShanghai(2026, 1, 5, 4, 5, 0), {"a", "b", "rules:ads"}},
    };
    for (const auto& s : steps) {
        clock_ = s.at;
        EXPECT_EQ(cycle(), s.refreshed) << unix(s.at) - unix(inShanghai(2026, 1, 4, 4, 5));
    }
    // A success ends the retries.
    failing_.clear();
    // Ten minutes after the failure at 04:05 on the 5th, so "a" runs as a retry although its due
    // minute has passed.
    clock_ = inShanghai(2026, 1, 5, 4, 15, 0);
    EXPECT_EQ(cycle(), items{"a"});
    EXPECT_FALSE(retries_.contains("a"));
    // This would have been the next retry slot had the entry remained.
    clock_ = inShanghai(2026, 1, 5, 4, 25, 0);
    EXPECT_EQ(cycle(), items{});
}

TEST_F(Pass, RuleSetsRetryUnderTheirOwnKey) {
    failing_ = {"rules:ads"};
    clock_ = inShanghai(2026, 1, 4, 4, 5, 0);
    EXPECT_EQ(cycle(), (items{"a", "b", "rules:ads"}));
    // The error's own text is kept whole after the result prefix, so the item's name appears
    // twice.
    EXPECT_EQ(logged_.back(), "规则集 ads 更新失败: 更新 ads: HTTP 404");
    ASSERT_TRUE(retries_.contains("rules:ads"));
    clock_ = inShanghai(2026, 1, 4, 4, 15, 0);
    // The subscriptions stay out: they succeeded, and 04:15 is outside their minute.
    EXPECT_EQ(cycle(), items{"rules:ads"});
}

TEST_F(Pass, ABusyLockOrAnUnreadableConfigurationIsNoWork) {
    clock_ = inShanghai(2026, 1, 4, 4, 5, 0);
    busy_ = true;
    EXPECT_EQ(cycle(), items{});
    EXPECT_EQ(reads_, 0) << "nothing is read without the lock";
    busy_ = false;
    // This replacement does not count reads; it fails after the lock is taken, and cycle() checks
    // that the lock is still released.
    steps_.read = []() -> Result<config::config> { return fail("configuration unavailable"); };
    EXPECT_EQ(cycle(), items{});
    // Only the second cycle got the lock, and its failed read ended the cycle after one pass.
    EXPECT_EQ(locks_, 1);
}

TEST_F(Pass, RetriesOfItemsNoLongerConfiguredAreForgotten) {
    failing_ = {"a"};
    clock_ = inShanghai(2026, 1, 4, 4, 5, 0);
    cycle();
    ASSERT_TRUE(retries_.contains("a"));
    stored_.Subscriptions.erase(stored_.Subscriptions.begin());
    // The retry is not due until 04:15, so the entry goes because its item has left the
    // configuration, not because an attempt was made.
    clock_ = inShanghai(2026, 1, 4, 4, 6, 0);
    cycle();
    EXPECT_FALSE(retries_.contains("a"));
}

TEST(LoadLocation, NamesOutsideTheDatabaseAreRefused) {
    // Parent steps, absolute paths and backslashes are refused, and so is a double dot inside a
    // plain name.
    for (const char* name : {"../../etc/passwd", "Asia/../../etc/shadow", "/etc/localtime", "\\zone", "a..b"})
        EXPECT_FALSE(loadLocation(name)) << name;
    // Well formed, but no such zone exists, so the lookup itself has to fail.
    EXPECT_FALSE(loadLocation("Nowhere/City"));
    for (const char* name : {"", "UTC"}) {
        auto z = loadLocation(name);
        ASSERT_TRUE(z) << name;
        EXPECT_EQ(tz::lookup(*z, 1700000000).offset, 0);
    }
    auto local = loadLocation("Local");
    ASSERT_TRUE(local);
    // The machine's own zone varies, so the flag is checked instead of an offset.
    EXPECT_TRUE(local->local);
    auto z = loadLocation("Asia/Shanghai");
    ASSERT_TRUE(z);
    // 28800 seconds is 8 hours, the same offset inShanghai() subtracts by hand.
    EXPECT_EQ(tz::lookup(*z, 1700000000).offset, 28800);
}

}  // namespace
}  // namespace ovelix::sources
